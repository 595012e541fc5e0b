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

readonly CA_DAYS=3650
readonly LEAF_DAYS=825
readonly MIN_VALID_SECONDS=86400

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

# usable CERT: exists and is valid for at least another day.
usable() {
  [ -s "$1" ] && openssl x509 -in "$1" -noout -checkend "$MIN_VALID_SECONDS" >/dev/null 2>&1
}

# make_ca NAME SUBJECT LEAF: the LEAF it signed is dropped when the CA is new.
make_ca() {
  local name="$1" subject="$2"
  if usable "$name.crt" && [ -s "$name.key" ]; then
    return 0
  fi
  echo "make-test-ca: new CA $dir/$name.crt"
  openssl req -x509 -new -newkey rsa:2048 -nodes -sha256 -days "$CA_DAYS" \
    -subj "$subject" -keyout "$name.key" -out "$name.crt" \
    -extensions v3_ca -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n[v3_ca]\n'; ca_ext) \
    2>/dev/null
  # A new CA invalidates every certificate it signed before.
  rm -f "$3.crt" "$3.key"
}

# make_leaf CA NAME: server certificate for localhost signed by CA.
make_leaf() {
  local ca="$1" name="$2"
  if usable "$name.crt" && [ -s "$name.key" ] &&
     openssl verify -CAfile "$ca.crt" "$name.crt" >/dev/null 2>&1; then
    return 0
  fi
  echo "make-test-ca: new server certificate $dir/$name.crt"
  openssl req -new -newkey rsa:2048 -nodes -sha256 -subj "/CN=localhost" \
    -keyout "$name.key" -out "$name.csr" 2>/dev/null
  openssl x509 -req -in "$name.csr" -CA "$ca.crt" -CAkey "$ca.key" \
    -CAcreateserial -CAserial "$ca.srl" -sha256 -days "$LEAF_DAYS" \
    -extfile <(leaf_ext) -out "$name.crt" 2>/dev/null
  rm -f "$name.csr"
}

make_ca velmo-test-ca "/CN=Velmo Test CA/O=velmo-sim" localhost
make_leaf velmo-test-ca localhost
make_ca untrusted-ca "/CN=Velmo Untrusted Test CA/O=velmo-sim" untrusted-localhost
make_leaf untrusted-ca untrusted-localhost

# Certificates are public; keys stay readable by their owner only.
chmod 644 ./*.crt
chmod 600 ./*.key
echo "make-test-ca: ready in $dir"

# The code-signing keys of the test run live beside the TLS ones.
bash "$root/scripts/make-test-codesign.sh" "$dir"
