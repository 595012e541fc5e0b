# Sourced by the test and demo scripts: a Wine session of our own, never ~/.wine.
#   wine_session_start DIR   fresh prefix in DIR/prefix, Xvfb display, persistent wineserver
#   wine_trust_ca CERT...    the prefix (only) trusts the test CAs in the CERT files
#   wine_session_stop        ends wineserver and the Xvfb this session started
# Without a DISPLAY a private Xvfb is started; the first Wine process fixes the
# screen size for the whole session, so the display comes first.

WINE_SCREEN="${WINE_SCREEN:-1280x1024x24}"
_velmo_xvfb_pid=""

wine_session_start() {
  local dir="$1"
  export WINEPREFIX="$dir/prefix"
  export WINEDEBUG="${WINEDEBUG:--all}"
  export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono/Gecko install prompts
  export WINEARCH=win64
  rm -rf "$WINEPREFIX"
  mkdir -p "$dir"
  if [ -z "${DISPLAY:-}" ] || [ "${VELMO_FORCE_XVFB:-0}" = 1 ]; then
    local n
    for n in $(seq 90 140); do
      [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break
    done
    Xvfb ":$n" -screen 0 "$WINE_SCREEN" -nolisten tcp >"$dir/xvfb.log" 2>&1 &
    _velmo_xvfb_pid=$!
    export DISPLAY=":$n"
    local i
    for i in $(seq 1 50); do
      [ -e "/tmp/.X11-unix/X$n" ] && break
      sleep 0.1
    done
  fi
  # The persistent server comes first, so the prefix's system processes
  # (services.exe, winedevice.exe ...) start under wineboot with its output
  # file, and live for the whole session. Started later by a test, they
  # would inherit the test runner's output pipe and keep it open forever.
  mkdir -p "$WINEPREFIX"
  wineserver -p >/dev/null 2>&1 || true
  wineboot -i >"$dir/wineboot.log" 2>&1 </dev/null || { echo "wineboot failed, see $dir/wineboot.log" >&2; return 1; }
  # A Wine virtual desktop draws Windows' own window frames, so screenshots
  # show the title bar and borders even without a window manager.
  wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1 </dev/null
  wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d "${WINE_SCREEN%x*}" /f >/dev/null 2>&1 </dev/null
  # The service manager that set the prefix up cannot start services created
  # later in the session (msiexec's StartServices fails with 1627): start the
  # session afresh on the finished prefix, again under a persistent server
  # and with the system processes' output going to the log.
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  wineserver -p >/dev/null 2>&1 || true
  wineboot >>"$dir/wineboot.log" 2>&1 </dev/null || { echo "wineboot failed, see $dir/wineboot.log" >&2; return 1; }
  # Wine ships none of the fonts the wallpaper number is drawn with: Liberation
  # Sans Bold (fonts-liberation) has Arial Bold's metrics and takes its name.
  cp /usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf "$WINEPREFIX/drive_c/windows/Fonts/arialbd.ttf" ||
    { echo "fonts-liberation is missing: run scripts/bootstrap.sh" >&2; return 1; }
}

# wine_trust_ca CERT...: the prefix of this session trusts the CAs in the
# CERT files (PEM), through the machine's Root store in the prefix's
# registry; WinHTTP under Wine verifies against it as well as against the
# host's store, and so do the signature checks. The host's store is left as
# it is, and another tree's prefix is not affected. VELMO_WINE_TRUSTED_CA
# names the first (the TLS CA). Needs trust-ca.exe from the Windows build.
wine_trust_ca() {
  local cert root tool
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  tool="$root/build/windows/tools/trust-ca/trust-ca.exe"
  if [ ! -f "$tool" ]; then
    echo "wine_trust_ca: $tool is missing (build the windows preset first)" >&2
    return 1
  fi
  for cert in "$@"; do
    wine "$tool" "$(winepath -w "$cert" 2>/dev/null)" >/dev/null </dev/null || return 1
  done
  export VELMO_WINE_TRUSTED_CA="$1"
}

wine_session_stop() {
  if [ -n "${WINEPREFIX:-}" ]; then wineserver -k 2>/dev/null || true; fi
  if [ -n "$_velmo_xvfb_pid" ]; then
    kill "$_velmo_xvfb_pid" 2>/dev/null || true
    wait "$_velmo_xvfb_pid" 2>/dev/null || true
    _velmo_xvfb_pid=""
  fi
}
