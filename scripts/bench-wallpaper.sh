#!/usr/bin/env bash
# Wallpaper benchmark (not a test). One stamping of a 3840x2160 JPEG as Apply
# does it (decode, box, number, JPEG encode to disk) by tools/bench/
# wallpaper-bench.exe under Wine, against ImageMagick's convert doing the
# same work on the same picture: decode, a black box at 110/255 coverage, the
# number in Liberation Sans Bold at 90 px, a quality-92 encode. The two run
# interleaved in the same run (the order alternating), so a busy machine
# slows both alike; the figures that count are the ratios.
#
# Measured for each side, by /usr/bin/time: wall time and maximum resident
# set of the whole process. For the Wine side that is the Windows process
# itself, Wine's loader and system DLLs included; the persistent wineserver
# and the prefix's system processes were started before and are not counted.
# wallpaper-bench also reports the stamping alone (time inside the process,
# and its peak working set against its working set at start).
# Wine's JPEG encoder ignores the quality asked for and encodes at libjpeg's
# default 75, so ImageMagick also runs at quality 75 in each run: the
# like-for-like figure under Wine. The goal is set against quality 92.
#
#   RUNS=7 scripts/bench-wallpaper.sh [--record]
#
# WINDOWS_BUILD names another build folder for the windows preset.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
runs="${RUNS:-7}"
readonly RUN_LIMIT=120   # seconds for one stamping, either side
readonly FONT=/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf
readonly NUMBER=0042
# Where the stamping puts box and text for NUMBER on 3840x2160 (font size 90,
# margin 36; tests/wallpaper/draw_test.cpp checks the same figures):
# box from (3532, 54) to (3804, 192) exclusive, text origin (3568, 154).
readonly IM_BOX="rectangle 3532,54 3803,191" IM_TEXT="+3568+154"

bash scripts/bootstrap.sh >/dev/null
windows="${WINDOWS_BUILD:-build/windows}"
cmake --preset windows -B "$windows" >/dev/null
cmake --build "$windows" --target wallpaper-bench >/dev/null

work="$root/build/bench/wallpaper"
mkdir -p "$work"
src="$work/source-3840x2160.jpg"
if [ ! -s "$src" ]; then
  # A photo-like picture: smooth colour fields with fine detail.
  convert -seed 7 -size 3840x2160 plasma:fractal -attenuate 0.3 +noise Gaussian -quality 90 "$src"
fi

# shellcheck source=wine-env.sh
source scripts/wine-env.sh
trap wine_session_stop EXIT
wine_session_start "$work/wine" >/dev/null
bench="$windows/tools/bench/wallpaper-bench.exe"
wsrc="$(winepath -w "$src" 2>/dev/null)"
wout="$(winepath -w "$work/ours.jpg" 2>/dev/null)"
wine "$bench" "$wsrc" "$wout" "$NUMBER" >/dev/null 2>&1 || true  # warm the session's DLLs once

field() { tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p"; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

magick() {  # magick QUALITY TIMEFILE
  /usr/bin/time -f '%e %M' -o "$2" timeout "$RUN_LIMIT" \
    convert "$src" -fill 'rgba(0,0,0,0.43137)' -draw "$IM_BOX" \
      -font "$FONT" -pointsize 90 -density 72 -fill white -annotate "$IM_TEXT" "$NUMBER" \
      -quality "$1" "$work/magick.jpg"
}
ours() {
  /usr/bin/time -f '%e %M' -o "$work/time-ours" timeout "$RUN_LIMIT" \
    wine "$bench" "$wsrc" "$wout" "$NUMBER" 2>/dev/null | tr -d '\r' >"$work/ours.out"
  [[ "$(cat "$work/ours.out")" == seconds=* ]] || { echo "wallpaper-bench failed: $(cat "$work/ours.out")" >&2; exit 1; }
}

echo "load before: $(uptime)"
: >"$work/results"
for i in $(seq 1 "$runs"); do
  if ((i % 2)); then magick 92 "$work/time-im"; ours; magick 75 "$work/time-im75"
  else magick 75 "$work/time-im75"; ours; magick 92 "$work/time-im"; fi
  read -r im_s im_kb <"$work/time-im"
  read -r im75_s _ <"$work/time-im75"
  read -r our_s our_kb <"$work/time-ours"
  line="$(cat "$work/ours.out")"
  inner_s=$(field seconds "$line")
  inner_mb=$(awk -v p="$(field peak_working_set "$line")" -v s="$(field start_working_set "$line")" \
               'BEGIN {printf "%.1f", (p - s) / 1048576}')
  echo "$im_s $im_kb $our_s $our_kb $inner_s $inner_mb $im75_s" >>"$work/results"
  echo "run $i: ImageMagick ${im_s} s, ${im_kb} KiB (quality 75: ${im75_s} s); ours ${our_s} s, ${our_kb} KiB" \
       "(stamping alone ${inner_s} s, +${inner_mb} MiB over the process at start)"
done
echo "load after: $(uptime)"

col() { awk -v c="$1" '{print $c}' "$work/results" | median; }
im_s=$(col 1); im_kb=$(col 2); our_s=$(col 3); our_kb=$(col 4); inner_s=$(col 5); inner_mb=$(col 6)
# Ratios per run, then their median: each pair ran side by side.
ratio_col() { awk -v a="$1" -v b="$2" '{printf "%.3f\n", $a / $b}' "$work/results" | median; }
t_ratio=$(ratio_col 3 1); m_ratio=$(ratio_col 4 2); t75_ratio=$(ratio_col 3 7); im75_s=$(col 7)
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
row="| $(date -u +%Y-%m-%d) | ${im_s} s | $(mib "$im_kb") MiB | ${our_s} s | $(mib "$our_kb") MiB | $(printf '%.2f' "$t_ratio")× | $(printf '%.2f' "$m_ratio")× | ${im75_s} s, $(printf '%.2f' "$t75_ratio")× | ${inner_s} s, +${inner_mb} MiB | $runs |"
echo "medians over $runs runs: ImageMagick ${im_s} s, $(mib "$im_kb") MiB; ours ${our_s} s, $(mib "$our_kb") MiB;" \
     "time ratio ${t_ratio}, memory ratio ${m_ratio}; ImageMagick at quality 75 ${im75_s} s, time ratio ${t75_ratio}"
echo "$row"
if [ "${1:-}" = "--record" ]; then
  marker='<!-- wallpaper rows end -->'
  grep -qF "$marker" docs/BENCHMARKS.md || { echo "docs/BENCHMARKS.md has no wallpaper table" >&2; exit 1; }
  awk -v row="$row" -v m="$marker" '$0 == m {print row} {print}' docs/BENCHMARKS.md >"$work/doc" &&
    cat "$work/doc" >docs/BENCHMARKS.md
  echo "recorded in docs/BENCHMARKS.md"
fi
