#!/usr/bin/env bash
# CTest's emulator for Windows test programs: runs one under the Wine session
# that scripts/test.sh prepared (WINEPREFIX, DISPLAY and wineserver are set).
set -euo pipefail
if [ -z "${WINEPREFIX:-}" ]; then
  echo "wine-run: WINEPREFIX is not set; run the Windows tests through scripts/test.sh" >&2
  exit 2
fi
export WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
exec wine "$@"
