#!/usr/bin/env bash
# Re-runnable benchmark of the wizard's responsiveness and memory, measured
# from outside its process under Wine (Xvfb) by tools/bench/ui-bench.cpp:
# velmo-sim's big-1000 world (1,000 clients, 300 cards) and its big world
# (10,000 clients, 3,000 cards) with a whole enrolment under the demo plan,
# BGInfo left out so the wizard stamps the wallpaper itself, on a 3840x2160
# photo-like wallpaper. Each world gets a fresh Wine session.
#   ROUNDS=3 scripts/bench-ui.sh [--record]
# --record appends the figures to docs/BENCHMARKS.md.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
rounds="${ROUNDS:-3}"
# Builds share the machine: two jobs unless JOBS says otherwise.
jobs="${JOBS:-2}"

bash scripts/bootstrap.sh
# The test CA, and the test key the programs are signed with (only the
# bench's Wine prefixes trust it), before the Windows build is configured:
# the run checks signatures as on a customer's PC.
bash scripts/make-test-ca.sh "$root/build/test-ca" >/dev/null
unset VELMO_SIGN_PKCS11_MODULE VELMO_SIGN_KEY VELMO_SIGN_TIMESTAMP_URL
export VELMO_SIGN_PFX="$root/build/test-ca/velmo-publisher.pfx" \
       VELMO_SIGN_PASSWORD_FILE="$root/build/test-ca/velmo-publisher.pass" \
       VELMO_SIGN_CERTS="$root/build/test-ca/velmo-codesign-ca.crt"
echo "==> building (signed with the test key)"
cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs" --target velmo-sim >/dev/null
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs" --target velmo-setup ui-bench stand-in-browser velmo-agent-dist trust-ca \
  stand-in-desktop-tools stand-in-monitoring >/dev/null
export VELMO_SIM_AGENT="$root/build/windows/agent/dist/velmo-agent.exe"

out="$root/build/bench/ui"
rm -rf "$out"
mkdir -p "$out"
# The load worlds with the demo's plan and files; the stand-in tools are the
# real packages of this build, as in the demo.
python3 - "$out" <<'PY'
import json, sys
out = sys.argv[1]
demo = json.load(open("tools/velmo-sim/scenarios/demo.json", encoding="utf-8"))
for name in ("big", "big-1000"):
    world = json.load(open(f"tools/velmo-sim/scenarios/{name}.json", encoding="utf-8"))
    world["deploy"] = dict(demo["deploy"], bginfo=False)
    world["files"] = [f for f in demo["files"] if "bginfo" not in f["path"]]
    json.dump(world, open(f"{out}/{name}-plan.json", "w", encoding="utf-8"), ensure_ascii=False)
PY
for name in big big-1000; do
  python3 tools/velmo-sim/with-files.py "$out/$name-plan.json" "$out/$name.json" \
    /files/rustdesk/rustdesk-x86_64.msi=build/windows/tools/stand-in-desktop-tools/velmo-standin-rustdesk.msi \
    /files/vnc/tightvnc-x64.msi=build/windows/tools/stand-in-desktop-tools/velmo-standin-tightvnc.msi \
    /files/zabbix/zabbix_agent2-x64.msi=build/windows/tools/stand-in-monitoring/velmo-standin-zabbix-agent2.msi \
    /files/smartmontools/smartmontools-win32-setup.exe=build/windows/tools/stand-in-monitoring/stand-in-smartctl.exe
done
# A photo-like 4K wallpaper (as scripts/bench-wallpaper.sh makes it).
convert -seed 7 -size 3840x2160 plasma:fractal -attenuate 0.3 +noise Gaussian -quality 90 "$out/photo.jpg"

# Each session starts its own Xvfb unless a display was given.
given_display="${DISPLAY:-}"
# shellcheck source=wine-env.sh
source scripts/wine-env.sh
# shellcheck source=sim-env.sh
source scripts/sim-env.sh
cleanup() {
  sim_stop
  wine_session_stop
}
trap cleanup EXIT

# run NAME ARGS...: one world in a fresh session; the driver's lines in $out/NAME.txt.
run() {
  local name="$1"
  shift
  mkdir -p "$out/$name"
  if [ -z "$given_display" ]; then unset DISPLAY; fi
  wine_session_start "$out/$name/wine"
  wine_trust_ca "$root/build/test-ca/velmo-test-ca.crt" "$root/build/test-ca/velmo-codesign-ca.crt"
  local dir="$WINEPREFIX/drive_c/velmo-bench"
  mkdir -p "$dir"
  cp build/windows/tools/stand-in-browser/stand-in-browser.exe "$dir/chrome.exe"
  cp "$out/photo.jpg" "$dir/photo.jpg"
  wine reg add 'HKCU\Software\Microsoft\Windows\Shell\Associations\UrlAssociations\https\UserChoice' \
    /v ProgId /d VelmoBenchBrowser /f >/dev/null 2>&1 </dev/null
  wine reg add 'HKLM\Software\Classes\VelmoBenchBrowser\shell\open\command' \
    /ve /d '"C:\velmo-bench\chrome.exe" -- "%1"' /f >/dev/null 2>&1 </dev/null
  wine reg add 'HKCU\Control Panel\Desktop' /v Wallpaper /d 'C:\velmo-bench\photo.jpg' /f >/dev/null 2>&1 </dev/null
  if [ "${THEME:-on}" = off ]; then
    # Diagnostic: Wine's own visual style off, so scroll bars and buttons
    # are drawn the classic way (see docs/BENCHMARKS.md on their cost).
    wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\ThemeManager' /v ThemeActive /d 0 /f \
      >/dev/null 2>&1 </dev/null
  fi
  sim_start "$out/$name" "$out/$name.json"
  echo "==> $name: load $(cut -d' ' -f1-3 /proc/loadavg)"
  VELMO_API="$SIM_URL" VELMO_BROWSER_FETCH=1 wine build/windows/tools/bench/ui-bench.exe \
    "$(winepath -w build/windows/app/velmo-setup.exe)" "$(winepath -w "$out/$name/sim.out")" \
    "клиническая больница №1" big --rounds "$rounds" "$@" </dev/null | tr -d '\r' | tee "$out/$name.txt"
  sim_stop
  wine_session_stop
}

load_before=$(cut -d' ' -f1 /proc/loadavg)
run big-1000
# SKIP_BIG=1: the small world alone, for a quick look while working.
[ "${SKIP_BIG:-0}" = 1 ] && exit 0
run big --enrol ПК-9001
load_after=$(cut -d' ' -f1 /proc/loadavg)

# One table row from both runs.
line=$(python3 - "$out" "$load_before" "$load_after" "$rounds" <<'PY'
import re, sys, datetime
out, before, after, rounds = sys.argv[1:]
def fig(name, pattern):
    text = open(f"{out}/{name}.txt", encoding="utf-8").read()
    m = re.search(pattern, text)
    return m.group(1) if m else "—"
k = r"keys word=all keys=\d+ median_ms=([\d.]+) p95_ms=([\d.]+)"
def keys(name):
    text = open(f"{out}/{name}.txt", encoding="utf-8").read()
    m = re.search(k, text)
    return f"{m.group(1)} / {m.group(2)} ms" if m else "—"
cells = [
    datetime.date.today().isoformat(),
    keys("big-1000"), keys("big"),
    fig("big-1000", r"clients rows=\d+ answer_to_shown_ms=([\d.]+)") + " / " + fig("big", r"clients rows=\d+ answer_to_shown_ms=([\d.]+)") + " ms",
    fig("big-1000", r"cards rows=\d+ answer_to_shown_ms=([\d.]+)") + " / " + fig("big", r"cards rows=\d+ answer_to_shown_ms=([\d.]+)") + " ms",
    fig("big", r"stall max_ms=([\d.]+)") + " ms (" + fig("big", r"stall max_ms=[\d.]+ phase=(\S+)") + "), " + fig("big", r"over_50ms=(\d+)") + " over 50",
    " / ".join(fig("big", rf"memory page={p} peak_mib=([\d.]+)") for p in ("sign-in", "clients", "devices", "done")) + " MiB",
    fig("big", r"enrolment end=(\S+)"),
    f"{before}–{after}", rounds,
]
print("| " + " | ".join(cells) + " |")
PY
)
echo "$line"
if [ "${1:-}" = "--record" ]; then
  python3 - "$line" <<'PY'
import sys
p = "docs/BENCHMARKS.md"
s = open(p, encoding="utf-8").read()
mark = "<!-- ui rows end -->"
s = s.replace(mark, sys.argv[1] + "\n" + mark, 1)
open(p, "w", encoding="utf-8").write(s)
PY
  echo "recorded in docs/BENCHMARKS.md"
fi
