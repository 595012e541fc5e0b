#!/usr/bin/env bash
# The programs of the signature rows, from the ones the build delivers:
#
#   make-signed-variants.sh OUT_DIR CA_DIR AGENT_EXE SETUP_EXE
#
# OUT_DIR gets velmo-agent-other.exe (signed by "Other Test Publisher"),
# velmo-agent-unsigned.exe, velmo-agent-untrusted.exe ("Velmo Test
# Publisher" from a CA nobody trusts), velmo-agent-unstartable.exe (signed
# by the wizard's own key, but marked for another processor, so that its
# service cannot start) and velmo-setup-unsigned.exe (the wizard of a
# developer build). The test keys are made in CA_DIR when missing.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="$1" ca="$2" agent="$3" setup="$4"
mkdir -p "$out"
bash "$root/scripts/make-test-codesign.sh" "$ca" >/dev/null

# unsigned SOURCE TARGET: the program without its signature, if it has one.
unsigned() {
  rm -f "$2"
  if ! osslsigncode remove-signature -in "$1" -out "$2" >/dev/null 2>&1; then
    cp "$1" "$2"
  fi
}

# sign_as KEY CHAIN FILE
sign_as() {
  env -u VELMO_SIGN_PKCS11_MODULE -u VELMO_SIGN_KEY -u VELMO_SIGN_TIMESTAMP_URL \
    VELMO_SIGN_PFX="$ca/$1.pfx" VELMO_SIGN_PASSWORD_FILE="$ca/$1.pass" VELMO_SIGN_CERTS="$ca/$2" \
    bash "$root/scripts/sign.sh" "$3" >/dev/null
}

unsigned "$agent" "$out/velmo-agent-unsigned.exe"
cp "$out/velmo-agent-unsigned.exe" "$out/velmo-agent-other.exe"
sign_as other-publisher velmo-codesign-ca.crt "$out/velmo-agent-other.exe"
cp "$out/velmo-agent-unsigned.exe" "$out/velmo-agent-untrusted.exe"
sign_as untrusted-publisher untrusted-codesign-ca.crt "$out/velmo-agent-untrusted.exe"
cp "$out/velmo-agent-unsigned.exe" "$out/velmo-agent-unstartable.exe"
# The PE header's machine field (after "PE\0\0" at e_lfanew) set to ARM.
pe="$(od -An -t u4 -j 60 -N 4 "$out/velmo-agent-unstartable.exe" | tr -d ' ')"
printf '\xc4\x01' | dd of="$out/velmo-agent-unstartable.exe" bs=1 seek=$((pe + 4)) conv=notrunc status=none
sign_as velmo-publisher velmo-codesign-ca.crt "$out/velmo-agent-unstartable.exe"
unsigned "$setup" "$out/velmo-setup-unsigned.exe"
