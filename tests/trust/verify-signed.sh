#!/usr/bin/env bash
# The delivered programs' signatures, checked from outside with osslsigncode:
# velmo-setup.exe and velmo-agent.exe as built, and the agent as velmo-sim
# delivers it (at least 1 MiB), verify against the test code-signing CA;
# a copy with one byte changed does not.
#
#   verify-signed.sh SETUP_EXE AGENT_EXE CA_DIR SIM_EXE SCENARIO
#
# Exit 77 (reported as skipped) when the build was configured without a key.
set -euo pipefail

setup="$1" agent="$2" ca="$3" sim="$4" scenario="$5"
readonly MIN_AGENT_BYTES=1048576
readonly SKIP=77

work="$(mktemp -d)"
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if ! osslsigncode extract-signature -in "$setup" -out "$work/signature.der" >/dev/null 2>&1; then
  echo "velmo-setup.exe is not signed: this build was configured without a key (see README, Signing)"
  exit "$SKIP"
fi

verify() {  # verify FILE: 0 when the signature checks out against the test CA
  osslsigncode verify -in "$1" -CAfile "$ca/velmo-codesign-ca.crt" >"$work/verify.out" 2>&1
}

failed=0
for f in "$setup" "$agent"; do
  if verify "$f"; then
    echo "ok: $(basename "$f") verifies against the test CA"
  else
    echo "FAIL: $f does not verify:"; cat "$work/verify.out"; failed=1
  fi
done

# One changed byte in the middle of the program.
cp "$setup" "$work/changed.exe"
size=$(stat -c %s "$work/changed.exe")
byte=$(od -An -tu1 -j $((size / 2)) -N1 "$work/changed.exe" | tr -d ' ')
printf "$(printf '\\%03o' $(((byte + 1) % 256)))" |
  dd of="$work/changed.exe" bs=1 seek=$((size / 2)) conv=notrunc status=none
if verify "$work/changed.exe"; then
  echo "FAIL: a copy with one byte changed still verifies"; failed=1
else
  echo "ok: a copy with one byte changed does not verify"
fi

# The agent as the simulator delivers it.
"$sim" --port 0 --scenario "$scenario" --cert "$ca/localhost.crt" \
  --key "$ca/localhost.key" --agent "$agent" >"$work/sim.out" 2>"$work/sim.err" </dev/null &
sim_pid=$!
url=""
for _ in $(seq 1 100); do
  line="$(head -n 1 "$work/sim.out" 2>/dev/null || true)"
  if [[ "$line" == "listening on "* ]]; then url="${line#listening on }"; break; fi
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "FAIL: velmo-sim did not start:"; cat "$work/sim.err"; exit 1
fi
curl -sS --fail --max-time 60 --cacert "$ca/velmo-test-ca.crt" -o "$work/delivered.exe" \
  "$url/dist/velmo-agent.exe"
delivered=$(stat -c %s "$work/delivered.exe")
if [ "$delivered" -lt "$MIN_AGENT_BYTES" ]; then
  echo "FAIL: the delivered agent is $delivered bytes, under $MIN_AGENT_BYTES"; failed=1
elif verify "$work/delivered.exe"; then
  echo "ok: the agent as delivered ($delivered bytes) verifies against the test CA"
else
  echo "FAIL: the delivered agent does not verify:"; cat "$work/verify.out"; failed=1
fi
exit "$failed"
