#!/usr/bin/env bash
# Test certificates for velmo-sim: a local CA with a server certificate for the
# DNS name "localhost", plus a second, untrusted CA with its own "localhost"
# certificate for the tests that expect a certificate to be refused; then the
# test code-signing keys (make-test-codesign.sh) in the same folder.
#
#   scripts/make-test-ca.sh [DIR]        (default: build/test-ca of this tree)
#
# Idempotent: a CA that is present, valid for at least another day and whose
# server certificate still verifies is kept, so a CA already imported into a
# trust store stays the same. Nothing here is committed; DIR lives under build/.
#
# The CA carries name constraints (DNS "localhost", IPv4 loopback), so even
# though its key sits on disk next to the build, trusting it cannot vouch for
# any real host name.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$root/build/test-ca}"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
cd "$dir"
umask 077

# shellcheck source=test-pki.sh
source "$root/scripts/test-pki.sh"

ca_ext() {
  cat <<'EOF'
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
nameConstraints = critical, permitted;DNS:localhost, permitted;IP:127.0.0.0/255.0.0.0
EOF
}

leaf_ext() {
  cat <<'EOF'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
}

pki_make_ca velmo-test-ca "/CN=Velmo Test CA/O=velmo-sim" ca_ext
pki_make_leaf velmo-test-ca localhost /CN=localhost leaf_ext "server certificate"
pki_make_ca untrusted-ca "/CN=Velmo Untrusted Test CA/O=velmo-sim" ca_ext
pki_make_leaf untrusted-ca untrusted-localhost /CN=localhost leaf_ext "server certificate"

# Certificates are public; keys stay readable by their owner only.
chmod 644 ./*.crt
chmod 600 ./*.key
echo "make-test-ca: ready in $dir"

# The code-signing keys of the test run live beside the TLS ones.
bash "$root/scripts/make-test-codesign.sh" "$dir"
