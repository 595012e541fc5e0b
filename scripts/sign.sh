#!/usr/bin/env bash
# Signs each FILE in place with an Authenticode signature (SHA-256), through
# osslsigncode. PE programs and Windows Installer packages alike.
#
#   scripts/sign.sh FILE...
#
# The key, from the environment (paths and names only, never a secret):
#   VELMO_SIGN_PKCS11_MODULE + VELMO_SIGN_KEY   a key in hardware: the PKCS#11
#       module (.so) and the key's PKCS#11 URI; VELMO_SIGN_CERTS must then hold
#       the signing certificate followed by its chain. A PIN, if the token
#       wants one, is read from VELMO_SIGN_PASSWORD_FILE.
#   VELMO_SIGN_PFX + VELMO_SIGN_PASSWORD_FILE   a PKCS#12 file and the file
#       holding its password (first line).
#   VELMO_SIGN_CERTS          the chain (PEM): with a PFX, the intermediate
#                             certificates added to the signature
#   VELMO_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamp server; without it the
#                             signature carries no time stamp
# Without a key the files are left as they are, and the script says so and
# succeeds: developer builds are unsigned. A half-given key is an error.
set -euo pipefail

readonly DESCRIPTION="Velmo"

say() { echo "sign: $*"; }
fail() {
  echo "sign: $*" >&2
  exit 1
}

if [ "$#" -eq 0 ]; then
  fail "usage: sign.sh FILE..."
fi
# A password in a variable shows in process listings and build logs.
if [ -n "${VELMO_SIGN_PASSWORD:-}" ]; then
  fail "VELMO_SIGN_PASSWORD is not read: put the password in a file (mode 600) and name it in VELMO_SIGN_PASSWORD_FILE"
fi

module="${VELMO_SIGN_PKCS11_MODULE:-}"
key="${VELMO_SIGN_KEY:-}"
pfx="${VELMO_SIGN_PFX:-}"
passfile="${VELMO_SIGN_PASSWORD_FILE:-}"
certs="${VELMO_SIGN_CERTS:-}"
tsa="${VELMO_SIGN_TIMESTAMP_URL:-}"

if [ -z "$module$key$pfx" ]; then
  for f in "$@"; do
    say "$(basename "$f") NOT signed: no key configured (VELMO_SIGN_PFX or VELMO_SIGN_PKCS11_MODULE, see README)"
  done
  exit 0
fi

args=(sign -h sha256 -n "$DESCRIPTION")
if [ -n "$module$key" ]; then
  [ -z "$pfx" ] || fail "give either VELMO_SIGN_PFX or VELMO_SIGN_PKCS11_MODULE with VELMO_SIGN_KEY, not both"
  [ -n "$module" ] && [ -n "$key" ] || fail "VELMO_SIGN_PKCS11_MODULE and VELMO_SIGN_KEY go together"
  [ -r "$module" ] || fail "PKCS#11 module $module cannot be read"
  [ -n "$certs" ] && [ -r "$certs" ] ||
    fail "VELMO_SIGN_CERTS must name the signing certificate and its chain (PEM) for a PKCS#11 key"
  args+=(-pkcs11module "$module" -key "$key" -certs "$certs")
  if [ -n "$passfile" ]; then
    [ -r "$passfile" ] || fail "VELMO_SIGN_PASSWORD_FILE $passfile cannot be read"
    args+=(-readpass "$passfile")
  fi
  how="the PKCS#11 key"
else
  [ -r "$pfx" ] || fail "VELMO_SIGN_PFX $pfx cannot be read"
  [ -n "$passfile" ] || fail "VELMO_SIGN_PFX needs VELMO_SIGN_PASSWORD_FILE, the file holding its password"
  [ -r "$passfile" ] || fail "VELMO_SIGN_PASSWORD_FILE $passfile cannot be read"
  args+=(-pkcs12 "$pfx" -readpass "$passfile")
  if [ -n "$certs" ]; then
    [ -r "$certs" ] || fail "VELMO_SIGN_CERTS $certs cannot be read"
    args+=(-ac "$certs")
  fi
  how="$(basename "$pfx")"
fi
if [ -n "$tsa" ]; then
  args+=(-ts "$tsa")
fi

command -v osslsigncode >/dev/null || fail "osslsigncode is not installed (apt-get install osslsigncode)"

for f in "$@"; do
  [ -f "$f" ] || fail "$f: no such file"
  tmp="$f.signing"
  rm -f "$tmp"
  # osslsigncode's own messages name files and certificates, never the password.
  if ! out="$(osslsigncode "${args[@]}" -in "$f" -out "$tmp" 2>&1)"; then
    rm -f "$tmp"
    fail "$(basename "$f") could not be signed: $out"
  fi
  mv -f "$tmp" "$f"
  if [ -n "$tsa" ]; then
    say "$(basename "$f") signed with $how, time-stamped by $tsa"
  else
    say "$(basename "$f") signed with $how, without a time stamp"
  fi
done
