#!/usr/bin/env bash
# Unattended enrolment benchmark (not a test). velmo-sim serves the demo plan
# (every tool, as the stand-ins the demo installs, and the agent of this
# build); a key is issued for the demo's first client and written as the
# wizard writes its file; then, in a fresh Wine prefix each run,
# `velmo-setup.exe /unattended /keyfile ...` enrols the machine (first run,
# timed from start to exit) and runs again (second run: already enrolled,
# nothing sent). The watch runs with its real 5 s interval. Prints medians
# over RUNS runs (default 3) and, with --record, adds them as a row to
# docs/BENCHMARKS.md.
#
#   RUNS=3 scripts/bench-unattended.sh [--record]
#
# Run it when the machine is otherwise idle (see `uptime`): the figures are
# wall times on a shared CPU.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
runs="${RUNS:-3}"
readonly RUN_LIMIT=1800  # seconds: the run's own bound

bash scripts/bootstrap.sh
bash scripts/make-test-ca.sh "$root/build/test-ca" >/dev/null
cmake --preset native >/dev/null
cmake --build --preset native --target velmo-sim >/dev/null
cmake --preset windows >/dev/null
cmake --build --preset windows --target velmo-setup velmo-agent-dist trust-ca stand-in-desktop-tools \
  stand-in-monitoring >/dev/null
export VELMO_SIM_AGENT="$root/build/windows/agent/dist/velmo-agent.exe"

work="$root/build/bench/unattended"
rm -rf "$work"
mkdir -p "$work"
# The demo world with its tools as the stand-ins of this build.
python3 tools/velmo-sim/with-files.py tools/velmo-sim/scenarios/demo.json "$work/demo.json" \
  /files/rustdesk/rustdesk-x86_64.msi=build/windows/tools/stand-in-desktop-tools/velmo-standin-rustdesk.msi \
  /files/vnc/tightvnc-x64.msi=build/windows/tools/stand-in-desktop-tools/velmo-standin-tightvnc.msi \
  /files/bginfo/Bginfo64.exe=build/windows/tools/stand-in-desktop-tools/Bginfo64.exe \
  /files/zabbix/zabbix_agent2-x64.msi=build/windows/tools/stand-in-monitoring/velmo-standin-zabbix-agent2.msi \
  /files/smartmontools/smartmontools-win32-setup.exe=build/windows/tools/stand-in-monitoring/stand-in-smartctl.exe

# shellcheck source=wine-env.sh
source scripts/wine-env.sh
# shellcheck source=sim-env.sh
source scripts/sim-env.sh
cleanup() {
  wine_session_stop
  sim_stop
}
trap cleanup EXIT

ca="$root/build/test-ca"
sim_start "$work" "$work/demo.json" "$ca"
url="$SIM_URL"
# Every call carries a body: a POST without one (no Content-Length) makes
# the server wait for the body until its read timeout.
ctl() { curl -sS --fail --cacert "$ca/velmo-test-ca.crt" -H 'Content-Type: application/json' "$@"; }

exe="$root/build/windows/app/velmo-setup.exe"
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
# timed KEYFILE LOG: seconds from start to exit of one unattended run; the
# exit code goes to $work/code.
timed() {
  local start end rc=0
  start=$(date +%s.%N)
  timeout "$RUN_LIMIT" wine "$exe" /unattended /keyfile "$1" /log "$2" >/dev/null 2>&1 </dev/null || rc=$?
  end=$(date +%s.%N)
  echo "$rc" >"$work/code"
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.1f", b - a}'
}

echo "load before: $(uptime)"
: >"$work/results"
for i in $(seq 1 "$runs"); do
  ctl -X POST -d "{}" "$url/_sim/reset" >/dev/null
  session=$(ctl -X POST -d "{}" "$url/_sim/session" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
  issued=$(ctl -X POST "$url/api/v1/setup/rollout-keys" -H "Authorization: Bearer $session" -d '{"client_id": "101", "expires_in_hours": 24, "max_uses": 10}')
  wine_session_start "$work/wine" >/dev/null
  wine_trust_ca "$ca/velmo-test-ca.crt"
  mkdir -p "$WINEPREFIX/drive_c/velmo-bench"
  python3 - "$issued" "$url" "$WINEPREFIX/drive_c/velmo-bench/key.json" <<'PY'
import json, sys
issued, api, path = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3]
doc = {"velmo_rollout": 1, "api": api, "key": issued["key"], "client_id": "101",
       "client_title": "ООО Ромашка-Сервис", "expires_at": issued["expires_at"], "kind": "pc",
       "tariff": "ws", "wallpaper": True, "replace_found": True, "numbers": {}}
with open(path, "w", encoding="utf-8") as f:
    json.dump(doc, f, ensure_ascii=False)
PY
  first=$(timed 'C:\velmo-bench\key.json' 'C:\velmo-bench\first.log')
  [ "$(cat "$work/code")" = 0 ] || { echo "run $i: the first run ended with $(cat "$work/code")" >&2;
                                     tail -n 5 "$WINEPREFIX/drive_c/velmo-bench/first.log" >&2; exit 1; }
  second=$(timed 'C:\velmo-bench\key.json' 'C:\velmo-bench\second.log')
  [ "$(cat "$work/code")" = 0 ] || { echo "run $i: the second run ended with $(cat "$work/code")" >&2; exit 1; }
  grep -q "уже в системе" "$WINEPREFIX/drive_c/velmo-bench/second.log" ||
    { echo "run $i: the second run was not a no-op" >&2; exit 1; }
  echo "$first $second" >>"$work/results"
  echo "run $i: first run ${first} s, second run ${second} s"
  wine_session_stop
done
echo "load after: $(uptime)"

col() { awk -v c="$1" '{print $c}' "$work/results" | median; }
first_m=$(col 1); second_m=$(col 2)
load=$(cut -d' ' -f1 /proc/loadavg)
row="| $(date -u +%Y-%m-%d) | ${first_m} s | ${second_m} s | $load | $runs |"
echo "medians over $runs runs: enrolment $first_m s, second (no-op) run $second_m s"
echo "$row"
if [ "${1:-}" = "--record" ]; then
  marker='<!-- unattended rows end -->'
  grep -qF "$marker" docs/BENCHMARKS.md || { echo "docs/BENCHMARKS.md has no unattended table" >&2; exit 1; }
  awk -v row="$row" -v m="$marker" '$0 == m {print row} {print}' docs/BENCHMARKS.md >"$work/doc" &&
    cat "$work/doc" >docs/BENCHMARKS.md
  echo "recorded in docs/BENCHMARKS.md"
fi
