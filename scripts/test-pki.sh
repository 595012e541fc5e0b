# shellcheck shell=bash
# Sourced by make-test-ca.sh and make-test-codesign.sh: making and keeping the
# test run's certificates in the current folder. The sourcing script defines
# the extension functions; messages carry its name.
#   pki_make_ca NAME SUBJECT EXT_FN    a self-signed CA, kept while usable
#   pki_current CA NAME                NAME.crt/.key usable and issued by CA
#   pki_issue CA NAME SUBJECT EXT_FN KIND   a new key and certificate from CA
#   pki_make_leaf CA NAME SUBJECT EXT_FN KIND   the current one, or a new one
# Usable: present and valid for at least another day. A new CA has a new key,
# so what the old one issued no longer verifies and is issued again.

PKI_NAME="$(basename "$0" .sh)"
readonly PKI_NAME
readonly PKI_CA_DAYS=3650
readonly PKI_LEAF_DAYS=825
readonly PKI_MIN_VALID_SECONDS=86400

pki_usable() {
  [ -s "$1" ] && openssl x509 -in "$1" -noout -checkend "$PKI_MIN_VALID_SECONDS" >/dev/null 2>&1
}

pki_make_ca() {
  local name="$1" subject="$2" ext="$3"
  if pki_usable "$name.crt" && [ -s "$name.key" ]; then
    return 0
  fi
  echo "$PKI_NAME: new CA $PWD/$name.crt"
  openssl req -x509 -new -newkey rsa:2048 -nodes -sha256 -days "$PKI_CA_DAYS" \
    -subj "$subject" -keyout "$name.key" -out "$name.crt" \
    -extensions v3_ca -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n[v3_ca]\n'; "$ext") \
    2>/dev/null
}

pki_current() {
  local ca="$1" name="$2"
  pki_usable "$name.crt" && [ -s "$name.key" ] &&
    openssl verify -CAfile "$ca.crt" -purpose any "$name.crt" >/dev/null 2>&1
}

pki_issue() {
  local ca="$1" name="$2" subject="$3" ext="$4" kind="$5"
  echo "$PKI_NAME: new $kind $PWD/$name.crt"
  openssl req -new -newkey rsa:2048 -nodes -sha256 -subj "$subject" \
    -keyout "$name.key" -out "$name.csr" 2>/dev/null
  openssl x509 -req -in "$name.csr" -CA "$ca.crt" -CAkey "$ca.key" \
    -CAcreateserial -CAserial "$ca.srl" -sha256 -days "$PKI_LEAF_DAYS" \
    -extfile <("$ext") -out "$name.crt" 2>/dev/null
  rm -f "$name.csr"
}

pki_make_leaf() {
  if pki_current "$1" "$2"; then
    return 0
  fi
  pki_issue "$@"
}
