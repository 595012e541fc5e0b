#!/usr/bin/env bash
# Runs every test: the portable modules natively (plain and under ASan/UBSan),
# then the Windows build under a fresh Wine prefix with its own Xvfb.
# Installs what it needs first. Exits non-zero when anything fails.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/bootstrap.sh || exit 1

jobs="$(nproc 2>/dev/null || echo 2)"
failed=()

step() {  # step NAME COMMAND...
  local name="$1"; shift
  echo "==> $name"
  local start=$SECONDS
  if ! "$@"; then
    failed+=("$name")
    echo "<== $name: failed after $((SECONDS - start)) s (run $SECONDS s)"
    return 1
  fi
  # Each step's time, so a slow run shows where it went.
  echo "<== $name: $((SECONDS - start)) s (run $SECONDS s)"
}

# The test CA and the simulator's certificate, made on this machine. Only the
# Wine prefix of this run trusts the CA (below); the host's store is not
# touched.
if [ -x scripts/make-test-ca.sh ]; then
  step "test CA" bash scripts/make-test-ca.sh "$root/build/test-ca"
fi
export VELMO_TEST_CA_DIR="$root/build/test-ca"
# The Windows build signs its programs with the test key (made beside the
# test CA), so that the signature checks run as they do on a customer's PC;
# only this run's Wine prefix trusts the test code-signing CA.
test_signing() {
  env -u VELMO_SIGN_PKCS11_MODULE -u VELMO_SIGN_KEY -u VELMO_SIGN_TIMESTAMP_URL \
    VELMO_SIGN_PFX="$VELMO_TEST_CA_DIR/velmo-publisher.pfx" \
    VELMO_SIGN_PASSWORD_FILE="$VELMO_TEST_CA_DIR/velmo-publisher.pass" \
    VELMO_SIGN_CERTS="$VELMO_TEST_CA_DIR/velmo-codesign-ca.crt" "$@"
}

for preset in native native-asan; do
  step "configure $preset" cmake --preset "$preset" >/dev/null &&
    step "build $preset" cmake --build --preset "$preset" -j "$jobs" &&
    step "test $preset" ctest --preset "$preset" -j "$jobs"
done

# Every fuzz target once over its seeds (clang, libFuzzer): seconds.
step "fuzz regression" bash scripts/fuzz.sh --regress

if step "configure windows" test_signing cmake --preset windows >/dev/null &&
   step "build windows" test_signing cmake --build --preset windows -j "$jobs"; then
  # shellcheck source=wine-env.sh
  source scripts/wine-env.sh
  trap wine_session_stop EXIT
  step "wine prefix" wine_session_start "$root/build/windows/wine" &&
    step "trust test CAs in the prefix" wine_trust_ca "$root/build/test-ca/velmo-test-ca.crt" \
      "$root/build/test-ca/velmo-codesign-ca.crt" &&
    step "test windows" ctest --preset windows
  wine_session_stop
fi

echo
if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all test suites passed"
