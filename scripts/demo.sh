#!/usr/bin/env bash
# The main job: the wizard against the server simulator, under Wine.
#
# Starts velmo-sim with the demo scenario (a few clients with their cards),
# makes the stand-in browser the Wine prefix's default browser (it loads the
# sign-in page the way a person signing in to the portal would) and opens the
# wizard against the simulator.
# The simulator serves the real velmo-agent.exe of this build.
#   With DISPLAY set: the wizard opens on that display; sign in, pick the
#   client, describe a new computer with its number and install: the agent
#   is downloaded, installed as a service and reports, and the wizard ends
#   with "Готово". Closing the window stops everything this script started.
#   Without DISPLAY: a private Xvfb is used, the script walks the same way by
#   itself and prints where the screenshots and the stamped wallpaper are.
# The demo plan asks for every tool, BGInfo included, and with BGInfo the
# number is BGInfo's to draw (the wizard stamps nothing and says so);
# VELMO_DEMO_BGINFO=0 leaves BGInfo out of the plan, so the wizard stamps
# the wallpaper itself.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/bootstrap.sh
# The test CA, and the test key the demo's programs are signed with (only
# the demo's Wine prefix trusts it), before the Windows build is configured.
bash scripts/make-test-ca.sh "$root/build/test-ca" >/dev/null
unset VELMO_SIGN_PKCS11_MODULE VELMO_SIGN_KEY VELMO_SIGN_TIMESTAMP_URL
export VELMO_SIGN_PFX="$root/build/test-ca/velmo-publisher.pfx" \
       VELMO_SIGN_PASSWORD_FILE="$root/build/test-ca/velmo-publisher.pass" \
       VELMO_SIGN_CERTS="$root/build/test-ca/velmo-codesign-ca.crt"
echo "==> building the simulator and the wizard (signed with the test key)"
cmake --preset native >/dev/null
cmake --build --preset native --target velmo-sim >/dev/null
cmake --preset windows >/dev/null
cmake --build --preset windows --target velmo-setup demo-driver stand-in-browser velmo-agent-dist trust-ca >/dev/null
# The agent built from this tree is what the simulator delivers.
export VELMO_SIM_AGENT="$root/build/windows/agent/dist/velmo-agent.exe"
# The tools the plan names, as stand-ins served by the simulator.
cmake --build --preset windows --target stand-in-desktop-tools stand-in-monitoring >/dev/null

out="$root/build/demo"
rm -rf "$out/screens"
mkdir -p "$out/screens"

headless=0
[ -z "${DISPLAY:-}" ] && headless=1
# shellcheck source=wine-env.sh
source scripts/wine-env.sh
# shellcheck source=sim-env.sh
source scripts/sim-env.sh
cleanup() {
  sim_stop
  wine_session_stop
}
trap cleanup EXIT

echo "==> starting velmo-sim (demo scenario)"
python3 tools/velmo-sim/with-files.py tools/velmo-sim/scenarios/demo.json "$out/demo.json" \
  /files/rustdesk/rustdesk-x86_64.msi=build/windows/tools/stand-in-desktop-tools/velmo-standin-rustdesk.msi \
  /files/vnc/tightvnc-x64.msi=build/windows/tools/stand-in-desktop-tools/velmo-standin-tightvnc.msi \
  /files/bginfo/Bginfo64.exe=build/windows/tools/stand-in-desktop-tools/Bginfo64.exe \
  /files/zabbix/zabbix_agent2-x64.msi=build/windows/tools/stand-in-monitoring/velmo-standin-zabbix-agent2.msi \
  /files/smartmontools/smartmontools-win32-setup.exe=build/windows/tools/stand-in-monitoring/stand-in-smartctl.exe
if [ "${VELMO_DEMO_BGINFO:-1}" = 0 ]; then
  # Without BGInfo the wizard stamps the number on the wallpaper itself.
  python3 - "$out/demo.json" <<'PY'
import json, sys
path = sys.argv[1]
with open(path, encoding="utf-8") as f:
    doc = json.load(f)
def drop(v):
    if isinstance(v, dict):
        for k in v:
            if k == "bginfo":
                v[k] = False
            else:
                drop(v[k])
    elif isinstance(v, list):
        for x in v:
            drop(x)
drop(doc)
with open(path, "w", encoding="utf-8") as f:
    json.dump(doc, f, ensure_ascii=False, indent=1)
PY
fi
sim_start "$out" "$out/demo.json"
api="$SIM_URL"
echo "    $api"

echo "==> preparing a fresh Wine prefix in $out/wine"
wine_session_start "$out/wine"
wine_trust_ca "$root/build/test-ca/velmo-test-ca.crt" "$root/build/test-ca/velmo-codesign-ca.crt"
browser_dir="$WINEPREFIX/drive_c/velmo-demo"
mkdir -p "$browser_dir"
cp build/windows/tools/stand-in-browser/stand-in-browser.exe "$browser_dir/chrome.exe"
wine reg add 'HKCU\Software\Microsoft\Windows\Shell\Associations\UrlAssociations\https\UserChoice' \
  /v ProgId /d VelmoDemoBrowser /f >/dev/null 2>&1 </dev/null
wine reg add 'HKLM\Software\Classes\VelmoDemoBrowser\shell\open\command' \
  /ve /d '"C:\velmo-demo\chrome.exe" -- "%1"' /f >/dev/null 2>&1 </dev/null

export VELMO_API="$api" VELMO_BROWSER_FETCH=1
exe="$root/build/windows/app/velmo-setup.exe"
echo "==> velmo-setup.exe: $exe"
if [ "$headless" = 0 ]; then
  echo "    the window is open on $DISPLAY; close it to stop the demo"
  wine "$exe" >"$out/wizard.log" 2>&1 </dev/null
  exit 0
fi

wine "$exe" >"$out/wizard.log" 2>&1 </dev/null &
# The session's end takes it down; no job report ("Killed") for it then.
disown
if ! wine build/windows/tools/demo-driver/demo-driver.exe walk "$(winepath -w "$out/screens")" \
     >"$out/driver.log" 2>&1 </dev/null; then
  echo "the demo walk failed:" >&2
  cat "$out/driver.log" >&2
  exit 1
fi
echo "==> screenshots"
for bmp in "$out"/screens/*.bmp; do
  convert "$bmp" "${bmp%.bmp}.png" && rm -f "$bmp"
  echo "    ${bmp%.bmp}.png"
done
wallpaper="$(sed -n 's/^wallpaper //p' "$out/driver.log" | tr -d '\r')"
bginfo="$(sed -n 's/^bginfo //p' "$out/driver.log" | tr -d '\r')"
if [ -n "$wallpaper" ]; then
  echo "==> the stamped wallpaper"
  png="$out/screens/wallpaper.png"
  convert "$(winepath -u "$wallpaper" 2>/dev/null)" -resize 1280x1280 "$png" 2>/dev/null || true
  echo "    $(winepath -u "$wallpaper" 2>/dev/null)"
  [ -s "$png" ] && echo "    $png (reduced copy)"
else
  echo "==> the number is BGInfo's to draw (the plan asks for BGInfo); its Run value:"
  echo "    $bginfo"
  echo "    VELMO_DEMO_BGINFO=0 bash scripts/demo.sh plans the other tools and stamps the wallpaper"
fi
