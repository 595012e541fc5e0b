#!/usr/bin/env bash
# Copies of one program and one Windows Installer package, signed each way
# the checks must tell apart, with the test code-signing keys:
#
#   make-fixtures.sh OUT_DIR CA_DIR PROGRAM PACKAGE
#
# OUT_DIR gets program-<kind>.exe and package-<kind>.msi, <kind> being
#   unsigned   as built
#   signed     by "Velmo Test Publisher" (the key the test build signs with)
#   renewed    the same subject, another key (a renewed certificate)
#   other      by "Other Test Publisher", the same CA
#   untrusted  "Velmo Test Publisher" from a CA nobody trusts
#   tampered   signed, then one byte changed
# The keys are made in CA_DIR when missing (scripts/make-test-codesign.sh).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="$1" ca="$2" program="$3" package="$4"
mkdir -p "$out"
bash "$root/scripts/make-test-codesign.sh" "$ca" >/dev/null

# sign_as KEY CHAIN FILE
sign_as() {
  env -u VELMO_SIGN_PKCS11_MODULE -u VELMO_SIGN_KEY -u VELMO_SIGN_TIMESTAMP_URL \
    VELMO_SIGN_PFX="$ca/$1.pfx" VELMO_SIGN_PASSWORD_FILE="$ca/$1.pass" VELMO_SIGN_CERTS="$ca/$2" \
    bash "$root/scripts/sign.sh" "$3" >/dev/null
}

# flip FILE MARKER: changes one byte of the first MARKER in FILE, so that the
# file still parses and only its content differs from what was signed.
flip() {
  python3 - "$1" "$2" <<'PY'
import sys
path, marker = sys.argv[1], sys.argv[2].encode()
data = bytearray(open(path, "rb").read())
at = data.find(marker)
if at < 0:
    sys.exit(f"{path}: {sys.argv[2]} not found")
data[at] ^= 0x20
open(path, "wb").write(data)
PY
}

make_set() {  # make_set SOURCE NAME EXT MARKER
  local src="$1" base="$out/$2" ext="$3" marker="$4"
  cp "$src" "$base-unsigned.$ext"
  cp "$src" "$base-signed.$ext" && sign_as velmo-publisher velmo-codesign-ca.crt "$base-signed.$ext"
  cp "$src" "$base-renewed.$ext" && sign_as velmo-publisher-renewed velmo-codesign-ca.crt "$base-renewed.$ext"
  cp "$src" "$base-other.$ext" && sign_as other-publisher velmo-codesign-ca.crt "$base-other.$ext"
  cp "$src" "$base-untrusted.$ext" && sign_as untrusted-publisher untrusted-codesign-ca.crt "$base-untrusted.$ext"
  cp "$base-signed.$ext" "$base-tampered.$ext" && flip "$base-tampered.$ext" "$marker"
}

make_set "$program" program exe "VelmoTrustFixture"
make_set "$package" package msi "VelmoTrustFixture"
