#!/usr/bin/env bash
# Runs every test: the portable modules natively under ASan/UBSan,
# then the Windows build under a fresh Wine prefix with its own Xvfb.
# Installs what it needs first. Exits non-zero when anything fails.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/bootstrap.sh || exit 1

jobs="$(nproc 2>/dev/null || echo 2)"
readonly DISPLAY_WAIT_TRIES=300  # x 0.1 s for the first Wine session's Xvfb

subshell() { ( "$@" ); }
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

# The portable modules' tests run once, under ASan/UBSan. Of the plain
# native build only the simulator is needed, which the Wine tests talk to.
step "configure native" cmake --preset native >/dev/null &&
  step "build simulator" cmake --build --preset native -j "$jobs" --target velmo-sim
step "configure native-asan" cmake --preset native-asan >/dev/null &&
  step "build native-asan" cmake --build --preset native-asan -j "$jobs" &&
  step "test native-asan" ctest --preset native-asan -j "$jobs"

# Every fuzz target once over its seeds (clang, libFuzzer): seconds.
step "fuzz regression" bash scripts/fuzz.sh --regress

if step "configure windows" test_signing cmake --preset windows >/dev/null &&
   step "build windows" test_signing cmake --build --preset windows -j "$jobs"; then
  # The Wine tests run in two sessions at once, each with a prefix and an
  # Xvfb of its own, so neither sees the other's registry, services, files or
  # windows: the longest test in one, the rest in the other. Most of a Wine
  # test's time is spent waiting on the machine it drives.
  wine_group() {  # wine_group NAME CTEST-ARGS...
    local name="$1"; shift
    # shellcheck source=wine-env.sh
    source scripts/wine-env.sh
    trap wine_session_stop EXIT
    export VELMO_FORCE_XVFB=1
    wine_session_start "$root/build/windows/wine-$name" &&
      wine_trust_ca "$root/build/test-ca/velmo-test-ca.crt" "$root/build/test-ca/velmo-codesign-ca.crt" &&
      ctest --preset windows "$@"
  }
  solo='^enrol_test$'
  rest_log="$root/build/windows/wine-rest.log"
  rm -f "$root/build/windows/wine-rest/xvfb.log"
  echo "==> test windows: all but ${solo} in a second session, its log follows at the end"
  ( wine_group rest -E "$solo" ) >"$rest_log" 2>&1 &
  rest=$!
  # The second session picks its display once the first has taken one.
  for _ in $(seq 1 "$DISPLAY_WAIT_TRIES"); do
    [ -e "$root/build/windows/wine-rest/xvfb.log" ] && break
    sleep 0.1
  done
  sleep 2
  step "test windows ${solo}" subshell wine_group solo -R "$solo"
  wait "$rest"
  rest_rc=$?
  cat "$rest_log"
  if ((rest_rc != 0)); then
    failed+=("test windows (all but ${solo})")
    echo "<== test windows (all but ${solo}): failed"
  fi
fi

echo
if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all test suites passed"
