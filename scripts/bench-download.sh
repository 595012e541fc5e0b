#!/usr/bin/env bash
# Download benchmark (not a test). The deployment's `download` under Wine
# fetches a 256 MiB file from velmo-sim over HTTPS; curl fetches the same
# file in the same run, and so does a bare synchronous WinHTTP loop (the
# platform's own ceiling under Wine). Both Windows downloads write to the
# same disk as curl. Memory: the download process's peak working set for a
# 16 MiB and a 256 MiB file. Prints medians over RUNS runs (default 5) and,
# with --record, adds them as a row to docs/BENCHMARKS.md.
#
#   RUNS=5 scripts/bench-download.sh [--record]
#
# NATIVE_BUILD and WINDOWS_BUILD name other build folders for the two
# presets (default build/native and build/windows).
#
# Run it when the machine is otherwise idle (see `uptime`): the figures are
# times on a shared CPU.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
runs="${RUNS:-5}"
readonly SMALL=$((16 * 1024 * 1024)) LARGE=$((256 * 1024 * 1024))
readonly RUN_LIMIT=300     # seconds for one download, curl or Wine

bash scripts/bootstrap.sh
bash scripts/make-test-ca.sh "$root/build/test-ca" >/dev/null
# The host trusts the test CA once; only a changed CA needs trusting again.
cmp -s "$root/build/test-ca/velmo-test-ca.crt" /usr/local/share/ca-certificates/velmo-test-ca.crt ||
  bash scripts/trust-test-ca.sh "$root/build/test-ca" >/dev/null
native="${NATIVE_BUILD:-build/native}"
windows="${WINDOWS_BUILD:-build/windows}"
cmake --preset native -B "$native" >/dev/null
cmake --build "$native" --target velmo-sim >/dev/null
cmake --preset windows -B "$windows" >/dev/null
cmake --build "$windows" --target download-bench >/dev/null

work="$root/build/bench/download"
rm -rf "$work"
mkdir -p "$work/files"
cat >"$work/scenario.json" <<EOF
{"signin": "never", "clients": [],
 "files": [{"path": "/files/small.bin", "size": $SMALL}, {"path": "/files/large.bin", "size": $LARGE}]}
EOF

# shellcheck source=wine-env.sh
source scripts/wine-env.sh
# shellcheck source=sim-env.sh
source scripts/sim-env.sh
cleanup() {
  wine_session_stop
  sim_stop
}
trap cleanup EXIT

ca="$root/build/test-ca"
VELMO_SIM_EXE="$native/tools/velmo-sim/velmo-sim" sim_start "$work" "$work/scenario.json" "$ca"
url="$SIM_URL"

wine_session_start "$work/wine" >/dev/null
bench="$windows/tools/bench/download-bench.exe"
target="$(winepath -w "$work/files/bench.bin" 2>/dev/null)"

# field NAME LINE: the value of NAME=... in a download-bench line.
field() { tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p"; }
# mibs BYTES SECONDS: MiB/s with one decimal.
mibs() { awk -v b="$1" -v s="$2" 'BEGIN {printf "%.1f", b / s / 1048576}'; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
win() { timeout "$RUN_LIMIT" wine "$bench" "$@" 2>&1 | tr -d '\r'; }

echo "load before: $(uptime)"
: >"$work/results"
for i in $(seq 1 "$runs"); do
  curl_s=$(timeout "$RUN_LIMIT" curl -sS --cacert "$ca/velmo-test-ca.crt" -o "$work/files/curl.bin" \
             -w '%{time_total}' "$url/files/large.bin")
  rm -f "$work/files/curl.bin"
  ours=$(win "$url/files/large.bin" "$target")
  bare=$(win --bare "$url/files/large.bin" "$target")
  small=$(win "$url/files/small.bin" "$target")
  for l in "$ours" "$bare" "$small"; do
    [[ "$l" == bytes=* ]] || { echo "run $i failed: $l" >&2; exit 1; }
  done
  [ "$(field bytes "$ours")" = "$LARGE" ] && [ "$(field bytes "$small")" = "$SMALL" ] ||
    { echo "run $i: wrong size" >&2; exit 1; }
  c=$(mibs "$LARGE" "$curl_s"); o=$(mibs "$LARGE" "$(field seconds "$ours")"); b=$(mibs "$LARGE" "$(field seconds "$bare")")
  # Both Windows downloads of the run in turn: the ratio of the pair.
  pair=$(awk -v a="$o" -v b="$b" 'BEGIN {printf "%.3f", a / b}')
  cpu=$(awk -v a="$(field cpu_seconds "$ours")" -v b="$(field cpu_seconds "$bare")" 'BEGIN {printf "%.3f", a / b}')
  echo "$c $o $b $(field peak_working_set "$small") $(field peak_working_set "$ours") $pair $cpu" >>"$work/results"
  echo "run $i: curl $c MiB/s, download $o MiB/s, bare WinHTTP $b MiB/s (download/bare $pair," \
       "processor time $cpu of bare's); peak working set 16 MiB: $(field peak_working_set "$small") B," \
       "256 MiB: $(field peak_working_set "$ours") B"
done
echo "load after: $(uptime)"

col() { awk -v c="$1" '{print $c}' "$work/results" | median; }
curl_m=$(col 1); ours_m=$(col 2); bare_m=$(col 3)
peak_small=$(col 4); peak_large=$(col 5); pair_m=$(col 6); cpu_m=$(col 7)
ratio=$(awk -v a="$ours_m" -v b="$curl_m" 'BEGIN {printf "%.2f", a / b}')
ratio_bare=$(awk -v a="$ours_m" -v b="$bare_m" 'BEGIN {printf "%.2f", a / b}')
mib() { awk -v b="$1" 'BEGIN {printf "%.1f", b / 1048576}'; }
load=$(cut -d' ' -f1 /proc/loadavg)
row="| $(date -u +%Y-%m-%d) | $curl_m MiB/s | $ours_m MiB/s | ${ratio} | $bare_m MiB/s | ${ratio_bare} | $(printf %.2f "$pair_m") | $(printf %.2f "$cpu_m") | $(mib "$peak_small") MiB | $(mib "$peak_large") MiB | $load | $runs |"
echo "medians over $runs runs: curl $curl_m MiB/s; download $ours_m MiB/s (${ratio} of curl, ${ratio_bare} of bare WinHTTP," \
     "$pair_m in pairs, processor time $cpu_m of bare's);" \
     "peak working set $(mib "$peak_small") MiB for 16 MiB, $(mib "$peak_large") MiB for 256 MiB"
echo "$row"
if [ "${1:-}" = "--record" ]; then
  # Rows go above the marker that ends the download table.
  marker='<!-- download rows end -->'
  grep -qF "$marker" docs/BENCHMARKS.md || { echo "docs/BENCHMARKS.md has no download table" >&2; exit 1; }
  awk -v row="$row" -v m="$marker" '$0 == m {print row} {print}' docs/BENCHMARKS.md >"$work/doc" &&
    cat "$work/doc" >docs/BENCHMARKS.md
  echo "recorded in docs/BENCHMARKS.md"
fi
