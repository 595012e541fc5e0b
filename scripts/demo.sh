#!/usr/bin/env bash
# The main job: builds velmo-setup.exe and opens the wizard under Wine.
# With DISPLAY set it opens on that display and returns when the window is
# closed; without one it runs under a private Xvfb, saves a screenshot and
# prints its path.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/bootstrap.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target velmo-setup demo-driver

out="$root/build/demo"
mkdir -p "$out"
headless=0
[ -z "${DISPLAY:-}" ] && headless=1

# shellcheck source=wine-env.sh
source scripts/wine-env.sh
trap wine_session_stop EXIT
echo "==> preparing a fresh Wine prefix in $out/wine"
wine_session_start "$out/wine"

exe="$root/build/windows/app/velmo-setup.exe"
echo "==> velmo-setup.exe: $exe"
if [ "$headless" = 0 ]; then
  wine "$exe" >"$out/wizard.log" 2>&1
  exit 0
fi

wine "$exe" >"$out/wizard.log" 2>&1 &
wizard=$!
shot="$out/wizard.png"
if wine build/windows/tools/demo-driver/demo-driver.exe screenshot "$(winepath -w "$out/wizard.bmp")" \
     >"$out/driver.log" 2>&1; then
  convert "$out/wizard.bmp" "$shot"
  echo "window: $(tr -d '\r' <"$out/driver.log" | tail -n 1)"
  echo "screenshot: $shot"
else
  cat "$out/driver.log" >&2
  kill "$wizard" 2>/dev/null || true
  exit 1
fi
kill "$wizard" 2>/dev/null || true
