#!/usr/bin/env bash
# Runs one test command between two velmo-sim instances: one with the trusted
# test CA's certificate, one with the untrusted CA's. The Windows test under
# Wine cannot start the Linux simulator itself, so this driver does:
#
#   run-with-sim.sh SIM_EXE CA_DIR SCENARIO COMMAND...
#
# The command sees VELMO_SIM_URL and VELMO_SIM_UNTRUSTED_URL
# (https://localhost:PORT). VELMO_SIM_EXE and VELMO_TEST_CA_DIR in the
# environment take precedence over the arguments; VELMO_SIM_AGENT, when set,
# is the file the simulators serve as /dist/velmo-agent.exe.
set -euo pipefail

readonly START_TRIES=100   # x 0.1 s: the simulator prints its address at once
readonly STOP_TRIES=50     # x 0.1 s before it is killed outright

sim="${VELMO_SIM_EXE:-$1}"
ca="${VELMO_TEST_CA_DIR:-$2}"
scenario="$3"
shift 3

if [ ! -x "$sim" ]; then
  echo "run-with-sim: velmo-sim is not built at $sim (build the native preset first)" >&2
  exit 1
fi
for f in localhost.crt localhost.key untrusted-localhost.crt untrusted-localhost.key; do
  if [ ! -s "$ca/$f" ]; then
    echo "run-with-sim: $ca/$f is missing (run scripts/make-test-ca.sh)" >&2
    exit 1
  fi
done

# WinHTTP under Wine verifies against the host's trust store. Only one test
# CA fits there at a time, so another tree's test run may have replaced ours:
# say so plainly instead of letting every test fail with a TLS error.
readonly HOST_BUNDLE=/etc/ssl/certs/ca-certificates.crt
if [ -r "$HOST_BUNDLE" ] &&
   ! openssl verify -CAfile "$HOST_BUNDLE" "$ca/localhost.crt" >/dev/null 2>&1; then
  echo "run-with-sim: the test CA in $ca is not in the host trust store" >&2
  echo "run-with-sim: (another tree's test run may have replaced it) run: scripts/trust-test-ca.sh $ca" >&2
  exit 1
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  local pid i
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for i in $(seq 1 "$STOP_TRIES"); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# start NAME CERT_BASE: starts one simulator; its URL is left in $url.
start() {
  local name="$1" cert="$2" i line
  local extra=()
  if [ -n "${VELMO_SIM_AGENT:-}" ]; then extra=(--agent "$VELMO_SIM_AGENT"); fi
  "$sim" --port 0 --scenario "$scenario" --cert "$ca/$cert.crt" --key "$ca/$cert.key" "${extra[@]}" \
    >"$work/$name.out" 2>"$work/$name.err" </dev/null &
  pids+=("$!")
  for i in $(seq 1 "$START_TRIES"); do
    line="$(head -n 1 "$work/$name.out" 2>/dev/null || true)"
    if [[ "$line" == "listening on "* ]]; then
      url="${line#listening on }"
      return 0
    fi
    sleep 0.1
  done
  echo "run-with-sim: velmo-sim ($name) did not start:" >&2
  cat "$work/$name.err" >&2
  return 1
}

start trusted localhost
export VELMO_SIM_URL="$url"
start untrusted untrusted-localhost
export VELMO_SIM_UNTRUSTED_URL="$url"

rc=0
"$@" || rc=$?
if [ "$rc" -ne 0 ]; then
  echo "--- velmo-sim output (trusted) ---" >&2
  tail -n 40 "$work/trusted.out" >&2 || true
fi
exit "$rc"
