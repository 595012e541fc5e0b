#!/usr/bin/env bash
# Adds the velmo-sim test CA to this Debian host's trust store, which is also
# what Wine's WinHTTP verifies against, so the wizard under Wine accepts
# https://localhost:PORT from the simulator.
#
#   scripts/trust-test-ca.sh [DIR]          trust DIR/velmo-test-ca.crt
#   scripts/trust-test-ca.sh --remove       take it out of the trust store again
#
# DIR defaults to build/test-ca of this tree (see make-test-ca.sh). Root only.
# Idempotent: an unchanged certificate leaves the store alone. The CA is name
# constrained to localhost and loopback addresses, so trusting it does not
# let it vouch for any other host.
set -euo pipefail

readonly TARGET=/usr/local/share/ca-certificates/velmo-test-ca.crt

if [ "$(id -u)" -ne 0 ]; then
  echo "trust-test-ca: run as root (it changes the host trust store)" >&2
  exit 1
fi

if [ "${1:-}" = "--remove" ]; then
  if [ -e "$TARGET" ]; then
    rm -f "$TARGET"
    # Only --fresh drops the links to a removed certificate; its rehash
    # warnings about the bundle file are expected noise.
    update-ca-certificates --fresh >/dev/null 2>&1
    echo "trust-test-ca: removed $TARGET"
  else
    echo "trust-test-ca: not installed"
  fi
  exit 0
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$root/build/test-ca}"
cert="$dir/velmo-test-ca.crt"

if [ ! -s "$cert" ]; then
  echo "trust-test-ca: $cert is missing; run scripts/make-test-ca.sh first" >&2
  exit 1
fi
# Only a CA certificate belongs in the store, never a key or a leaf.
if ! openssl x509 -in "$cert" -noout -ext basicConstraints 2>/dev/null | grep -q 'CA:TRUE'; then
  echo "trust-test-ca: $cert is not a CA certificate" >&2
  exit 1
fi

if [ -e "$TARGET" ] && cmp -s "$cert" "$TARGET"; then
  echo "trust-test-ca: already trusted"
  exit 0
fi

install -m 644 "$cert" "$TARGET"
# The bundle is rebuilt on every run, so a regenerated CA replaces the old
# one; the rehash warning about the bundle file itself is expected noise.
update-ca-certificates >/dev/null 2>&1
echo "trust-test-ca: trusted $TARGET"
