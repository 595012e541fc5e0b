# Sourced by the demo and the benchmarks: one velmo-sim of our own.
#   sim_start LOGDIR SCENARIO [CA_DIR]   starts it on a free port; sets SIM_URL
#   sim_stop                             ends it
# VELMO_SIM_EXE names another build of the simulator; VELMO_SIM_AGENT, when
# set, is the file it serves as /dist/velmo-agent.exe.
# The simulator prints its address as its first line; scripts read it there.

readonly SIM_START_TRIES=100  # x 0.1 s
SIM_URL=""
_velmo_sim_pid=""

sim_start() {
  local logdir="$1" scenario="$2" ca="${3:-$root/build/test-ca}" line extra=()
  if [ -n "${VELMO_SIM_AGENT:-}" ]; then extra=(--agent "$VELMO_SIM_AGENT"); fi
  "${VELMO_SIM_EXE:-$root/build/native/tools/velmo-sim/velmo-sim}" --port 0 --scenario "$scenario" \
    --cert "$ca/localhost.crt" --key "$ca/localhost.key" "${extra[@]}" \
    >"$logdir/sim.out" 2>"$logdir/sim.err" </dev/null &
  _velmo_sim_pid=$!
  for _ in $(seq 1 "$SIM_START_TRIES"); do
    line="$(head -n 1 "$logdir/sim.out" 2>/dev/null || true)"
    if [[ "$line" == "listening on "* ]]; then
      SIM_URL="${line#listening on }"
      return 0
    fi
    sleep 0.1
  done
  echo "velmo-sim did not start:" >&2
  cat "$logdir/sim.err" >&2
  return 1
}

sim_stop() {
  if [ -n "$_velmo_sim_pid" ]; then
    kill "$_velmo_sim_pid" 2>/dev/null || true
    wait "$_velmo_sim_pid" 2>/dev/null || true
    _velmo_sim_pid=""
  fi
}
