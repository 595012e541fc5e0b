#!/usr/bin/env bash
# Re-runnable benchmark: the stripped size of velmo-setup.exe, and its time
# from start to a visible window under Wine against a bare Win32 window
# program measured in the same run. Appends the figures to docs/BENCHMARKS.md
# when given --record.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
runs="${RUNS:-15}"

bash scripts/bootstrap.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target velmo-setup bare-window startup-timer >/dev/null

exe="build/windows/app/velmo-setup.exe"
stripped="$(mktemp)"
x86_64-w64-mingw32-strip -o "$stripped" "$exe"
size=$(stat -c %s "$stripped")
rm -f "$stripped"

# shellcheck source=wine-env.sh
source scripts/wine-env.sh
trap wine_session_stop EXIT
wine_session_start "$root/build/bench/wine"
# One warm-up round: the first start in a fresh session also brings up
# Wine's desktop and services.
wine build/windows/tools/bench/startup-timer.exe 1 "$(winepath -w build/windows/tools/bench/bare-window.exe)" \
  "$(winepath -w "$exe")" >/dev/null 2>&1 || true
echo "load before: $(uptime)"
# The two programs take turns, so a change in load falls on both alike.
out=$(wine build/windows/tools/bench/startup-timer.exe "$runs" \
        "$(winepath -w build/windows/tools/bench/bare-window.exe)" \
        "$(winepath -w "$exe")" | tr -d '\r')
echo "$out"
bare=$(echo "$out" | awk '/bare-window/ {sub("median_ms=","",$2); print $2}')
wiz=$(echo "$out" | awk '/velmo-setup/ {sub("median_ms=","",$2); print $2}')
paired=$(echo "$out" | awk '/paired/ {sub("median_ratio=","",$2); print $2}')
ratio=$(awk -v a="$wiz" -v b="$bare" 'BEGIN {printf "%.2f", a/b}')
load=$(cut -d' ' -f1 /proc/loadavg)
# Where the time goes: the same again with Wine's DLL-load trace, each run
# lined up with the trace by its process (tools/bench/startup-phases.py).
trace="$root/build/bench/startup-trace"
WINEDEBUG=+timestamp,+loaddll wine build/windows/tools/bench/startup-timer.exe --ticks "$runs" \
    "$(winepath -w build/windows/tools/bench/bare-window.exe)" "$(winepath -w "$exe")" 2>"$trace.err" |
  tr -d '\r' >"$trace.out"
python3 tools/bench/startup-phases.py "$trace.out" "$trace.err"
echo "load after: $(uptime)"
line="| $(date -u +%Y-%m-%d) | $size bytes ($(awk -v s="$size" 'BEGIN {printf "%.2f", s/1048576}') MiB) | $bare ms | $wiz ms | ${ratio}× | ${paired}× | $load | $runs |"
echo "stripped size: $size bytes; start to window: bare $bare ms, wizard $wiz ms (${ratio}×, in pairs ${paired}×)"
if [ "${1:-}" = "--record" ]; then
  # Rows go at the end of the start-up table.
  python3 - "$line" <<'PY'
import sys
p = "docs/BENCHMARKS.md"
s = open(p, encoding="utf-8").read()
mark = "<!-- startup rows end -->"
s = s.replace(mark, sys.argv[1] + "\n" + mark, 1)
open(p, "w", encoding="utf-8").write(s)
PY
  echo "recorded in docs/BENCHMARKS.md"
fi
