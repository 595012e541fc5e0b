#!/usr/bin/env bash
# The fuzz targets under fuzz/ (libFuzzer with ASan and UBSan, built by the
# "fuzz" preset with Debian's clang).
#
#   scripts/fuzz.sh [SECONDS]   fuzz every target for SECONDS (default 600)
#   scripts/fuzz.sh --regress   run every target once over its corpus (seconds)
#
# Seeds live in fuzz/corpus/<target>/ and are never changed by a run; what a
# run finds new goes to build/fuzz/corpus/<target>/, and an input that breaks
# a target to build/fuzz/findings/<target>/ (fix the fault, then add the input
# to the seeds). A summary of the run (target, seconds, executions, findings)
# is printed and kept in build/fuzz/last-run.md. Exits non-zero on a finding.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

mode=fuzz
seconds=600
case "${1:-}" in
  --regress) mode=regress ;;
  "") ;;
  *[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS | --regress]" >&2; exit 2 ;;
  *) seconds="$1" ;;
esac

cmake --preset fuzz >/dev/null || exit 1
cmake --build --preset fuzz -j "${FUZZ_BUILD_JOBS:-2}" >/dev/null || { echo "fuzz: build failed" >&2; exit 1; }

out="$root/build/fuzz"
# FUZZ_TARGETS="a b" limits a run to those targets.
targets=()
for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
if [ -n "${FUZZ_TARGETS:-}" ]; then read -r -a targets <<<"$FUZZ_TARGETS"; fi

# Answers and error bodies are read up to 1 MiB, but mutating inputs that
# long makes each run slow; 32 KiB still nests 16,000 levels deep, and the
# seeds hold the longer cases.
max_len() {
  case "$1" in
    api_answer|error_detail) echo 32768 ;;
    number_drawing) echo 524288 ;;  # a whole font file
    picture_header) echo 65536 ;;
    *) echo 4096 ;;
  esac
}

summary="$out/last-run.md"
{
  echo "| Target | Seconds | Executions | Findings |"
  echo "|---|---|---|---|"
} >"$summary"
failed=0
for t in "${targets[@]}"; do
  exe="$out/fuzz/fuzz_$t"
  if [ ! -x "$exe" ]; then
    echo "fuzz: $t has seeds but no target ($exe)" >&2
    failed=1
    continue
  fi
  log="$out/logs/$t.log"
  mkdir -p "$out/logs" "$out/corpus/$t" "$out/findings/$t"
  start=$(date +%s)
  if [ "$mode" = regress ]; then
    "$exe" -runs=0 -timeout=10 -rss_limit_mb=4096 -artifact_prefix="$out/findings/$t/" "fuzz/corpus/$t" >"$log" 2>&1
  else
    "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len="$(max_len "$t")" \
      -print_final_stats=1 -artifact_prefix="$out/findings/$t/" "$out/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1
  fi
  rc=$?
  took=$(( $(date +%s) - start ))
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  [ -n "$runs" ] || runs="$(sed -n 's/.*Done \([0-9]*\) runs.*/\1/p' "$log" | tail -n 1)"
  [ -n "$runs" ] || runs="$(find "fuzz/corpus/$t" -type f | wc -l) inputs"
  findings=0
  if [ "$rc" -ne 0 ]; then
    findings=1
    failed=1
    echo "fuzz: $t FAILED, see $log" >&2
    grep -m 5 -E 'ERROR|check failed|SUMMARY' "$log" >&2 || tail -n 20 "$log" >&2
  fi
  echo "| $t | $took | $runs | $findings |" >>"$summary"
  printf '%-14s %5ss  %s executions  %s findings\n' "$t" "$took" "$runs" "$findings"
done
exit "$failed"
