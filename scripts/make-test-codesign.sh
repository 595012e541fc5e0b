#!/usr/bin/env bash
# Test code-signing keys, for signing the programs and the stand-in packages
# of the test run and the demo (scripts/sign.sh), never a real release:
#
#   scripts/make-test-codesign.sh [DIR]   (default: build/test-ca of this tree)
#
# DIR gets:
#   velmo-codesign-ca.crt/.key   a CA that may issue code-signing certificates only
#   velmo-publisher.pfx/.pass    "Velmo Test Publisher", the key the test build signs with
#   velmo-publisher-renewed.*    the same subject with a new key (a renewed certificate)
#   other-publisher.*            "Other Test Publisher", issued by the same CA
#   untrusted-codesign-ca.*      a second code-signing CA that nobody trusts
#   untrusted-publisher.*        "Velmo Test Publisher" again, issued by that one
# Each .pfx holds the certificate and its key and is protected by a random
# password in the .pass file beside it (mode 600): the password is never on a
# command line or in a variable (osslsigncode reads it with -readpass).
#
# Idempotent like make-test-ca.sh: what is present, valid for another day and
# issued by the CA beside it is kept, so a CA trusted in a prefix stays valid.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$root/build/test-ca}"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
cd "$dir"
umask 077

# shellcheck source=test-pki.sh
source "$root/scripts/test-pki.sh"
readonly PASSWORD_BYTES=24

ca_ext() {
  cat <<'EOF'
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
EOF
}

leaf_ext() {
  cat <<'EOF'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
}

# make_publisher CA NAME SUBJECT: certificate, key and password-protected PFX.
make_publisher() {
  local ca="$1" name="$2" subject="$3"
  if pki_current "$ca" "$name" && [ -s "$name.pfx" ] && [ -s "$name.pass" ]; then
    return 0
  fi
  pki_issue "$ca" "$name" "$subject" leaf_ext "code-signing certificate ($subject)"
  openssl rand -hex "$PASSWORD_BYTES" >"$name.pass"
  chmod 600 "$name.pass"
  openssl pkcs12 -export -inkey "$name.key" -in "$name.crt" -name "$subject" \
    -passout "file:$name.pass" -out "$name.pfx"
}

pki_make_ca velmo-codesign-ca "/CN=Velmo Test Code Signing CA/O=velmo-sim" ca_ext
make_publisher velmo-codesign-ca velmo-publisher "/CN=Velmo Test Publisher/O=velmo-sim"
make_publisher velmo-codesign-ca velmo-publisher-renewed "/CN=Velmo Test Publisher/O=velmo-sim"
make_publisher velmo-codesign-ca other-publisher "/CN=Other Test Publisher/O=velmo-sim"
pki_make_ca untrusted-codesign-ca "/CN=Velmo Untrusted Code Signing CA/O=velmo-sim" ca_ext
make_publisher untrusted-codesign-ca untrusted-publisher "/CN=Velmo Test Publisher/O=velmo-sim"

chmod 644 ./*.crt
chmod 600 ./*.key ./*.pfx ./*.pass
echo "make-test-codesign: ready in $dir"
