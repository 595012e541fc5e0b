#!/usr/bin/env bash
# Re-runnable benchmark: the stripped size of velmo-setup.exe, and its time
# from start to a visible window under Wine against a bare Win32 window
# program measured in the same run; a third program, the bare window with
# common controls 6, shows what that library's start costs by itself.
# Appends the figures to docs/BENCHMARKS.md when given --record.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
runs="${RUNS:-15}"

bash scripts/bootstrap.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target velmo-setup bare-window bare-window-comctl startup-timer >/dev/null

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
bare_exe="$(winepath -w build/windows/tools/bench/bare-window.exe)"
comctl_exe="$(winepath -w build/windows/tools/bench/bare-window-comctl.exe)"
wiz_exe="$(winepath -w "$exe")"
wine build/windows/tools/bench/startup-timer.exe 1 "$bare_exe" "$comctl_exe" "$wiz_exe" >/dev/null 2>&1 || true
echo "load before: $(uptime)"
# The programs take turns, so a change in load falls on all alike.
out=$(wine build/windows/tools/bench/startup-timer.exe "$runs" "$bare_exe" "$comctl_exe" "$wiz_exe" | tr -d '\r')
echo "$out"
median() { echo "$out" | awk -v n="$1" '$1 == n {sub("median_ms=","",$2); print $2}'; }
bare=$(median bare-window.exe)
comctl=$(median bare-window-comctl.exe)
wiz=$(median velmo-setup.exe)
paired=$(echo "$out" | awk '$1 == "paired" && $2 == "velmo-setup.exe" {sub("median_ratio=","",$3); print $3}')
ratio=$(awk -v a="$wiz" -v b="$bare" 'BEGIN {printf "%.2f", a/b}')
comctl_ratio=$(awk -v a="$comctl" -v b="$bare" 'BEGIN {printf "%.2f", a/b}')
load=$(cut -d' ' -f1 /proc/loadavg)
# Where the time goes: the same again with Wine's DLL-load trace, each run
# lined up with the trace by its process (tools/bench/startup-phases.py).
trace="$root/build/bench/startup-trace"
WINEDEBUG=+timestamp,+loaddll wine build/windows/tools/bench/startup-timer.exe --ticks "$runs" \
    "$bare_exe" "$comctl_exe" "$wiz_exe" 2>"$trace.err" |
  tr -d '\r' >"$trace.out"
python3 tools/bench/startup-phases.py "$trace.out" "$trace.err"
echo "load after: $(uptime)"
line="| $(date -u +%Y-%m-%d) | $size bytes ($(awk -v s="$size" 'BEGIN {printf "%.2f", s/1048576}') MiB) | $bare ms | $comctl ms (${comctl_ratio}×) | $wiz ms | ${ratio}× | ${paired}× | $load | $runs |"
echo "stripped size: $size bytes; start to window: bare $bare ms, bare with common controls $comctl ms (${comctl_ratio}×), wizard $wiz ms (${ratio}×, in pairs ${paired}×)"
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
