#!/usr/bin/env bash
# Times tavrimo-decode against ffmpeg with its default threads on 1, 2, 4 and 8 cores, on an
# interlaced 1080 stream of 250 pictures, and prints a table of median times and their ratio.
#
#   bench/scaling.sh [-r REPETITIONS] [-b BUILD_DIR] [-p BUILD_DIR] [-c FIRST_CPU] [-n "1 2 4 8"]
#                    [-f "i420 yuy2 uyvy rgb32"]
#
#   -r  timed repetitions of every command (default 5)
#   -b  a Release build with the host programs (default: build-bench next to this folder)
#   -p  another such build, an earlier state of the code, timed in the same repetitions
#   -c  the first of the CPUs the programs are pinned to: N cores are FIRST_CPU to FIRST_CPU+N-1
#       (default: the last CPUs, as many as the largest count, away from CPU 0, where a shared
#       machine's other work gathers)
#   -n  the core counts (default "1 2 4 8")
#   -f  the formats (default "i420 yuy2 uyvy rgb32")
#
# Both programs run under the same taskset: ffmpeg counts the cores it may use and starts as
# many decoder and scaler threads, tavrimo-decode as many slice and conversion threads. The
# stream is made once into BUILD_DIR/bench-streams; the table goes to standard output and to
# BUILD_DIR/bench-results/scaling.md. Every repetition runs every command once, the two programs
# in the opposite order from one repetition to the next, so that a slow spell of the machine
# falls on both alike. Before anything is timed, our output must be ffmpeg's very bytes.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=common.sh
source "$here/common.sh"
build=$root/build-bench
previous=
reps=5
first_cpu=
core_counts="1 2 4 8"
formats="i420 yuy2 uyvy rgb32"
while getopts "r:b:p:c:n:f:h" opt; do
  case $opt in
    r) reps=$OPTARG ;;
    b) build=$(cd "$OPTARG" && pwd) ;;
    p) previous=$(cd "$OPTARG" && pwd) ;;
    c) first_cpu=$OPTARG ;;
    n) core_counts=$OPTARG ;;
    f) formats=$OPTARG ;;
    *) sed -n '2,17s/^# \{0,1\}//p' "$0"; exit 2 ;;
  esac
done

die() { echo "scaling.sh: $*" >&2; exit 1; }
[[ $reps =~ ^[1-9][0-9]*$ ]] || die "-r needs a positive number"
declare -A pix=([i420]=yuv420p [yuy2]=yuyv422 [uyvy]=uyvy422 [rgb32]=bgra)
for f in $formats; do [[ -n ${pix[$f]:-} ]] || die "unknown format $f"; done
choose_cores

decode=$build/host/app/tavrimo-decode
for b in "$build" $previous; do
  [[ -x $b/host/app/tavrimo-decode && -x $b/host/regsvr/tavrimo-regsvr && -f $b/source/Transform.ax ]] ||
    die "$b has no Release build of the host programs (cmake -DCMAKE_BUILD_TYPE=Release, then ninja)"
done
command -v ffmpeg >/dev/null || die "ffmpeg not found (apt-get install ffmpeg)"
command -v taskset >/dev/null || die "taskset not found (apt-get install util-linux)"
[[ -x /usr/bin/time ]] || die "/usr/bin/time not found (apt-get install time)"
# Commands are kept as words below, so the paths must not hold blanks.
[[ $build$previous != *[[:space:]]* ]] || die "the build directories' paths must not contain blanks"

streams=$build/bench-streams
results=$build/bench-results
mkdir -p "$streams" "$results"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
register_modules

# The interlaced 1080 stream of run.sh, 250 pictures (10 s at 25 frames a second).
stream=$streams/v1080i_250.mpg
if [[ ! -s $stream ]]; then
  echo "scaling.sh: making $(basename "$stream")" >&2
  ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi \
    -i "testsrc2=size=1920x1080:rate=50,interlace=scan=tff" -frames:v 250 -c:v mpeg2video \
    -q:v 4 -g 12 -bf 2 -profile:v 4 -level:v 4 -flags:v +bitexact+ildct+ilme -top 1 \
    -aspect 16:9 -map_metadata -1 -fflags +bitexact -f vob "$stream.part"
  mv "$stream.part" "$stream"
fi

ours() { echo "$decode --quiet $stream --video-out $2 --format $1"; }
earlier() {
  echo "env TAVRIMO_REGISTRY=$results/registry-previous.json $previous/host/app/tavrimo-decode" \
    "--quiet $stream --video-out $2 --format $1"
}
peer() {
  echo "ffmpeg -hide_banner -nostdin -loglevel error -i $stream -map 0:v:0 -f rawvideo" \
    "-pix_fmt ${pix[$1]} -y $2"
}
pinned() { echo "taskset -c $first_cpu-$((first_cpu + $1 - 1))"; }

# ---- Output check: the very bytes, on the most cores and on one --------------------------------
for f in $formats; do
  for n in 1 "$most"; do
    read -r ours_sum ours_len _ < <($(pinned "$n") $(ours "$f" -) --raw 2>"$work/err" | cksum)
    read -r peer_sum peer_len _ < <($(pinned "$n") $(peer "$f" -) | cksum)
    if [[ $ours_sum != "$peer_sum" || $ours_len != "$peer_len" || $ours_len == 0 ]]; then
      die "$f on $n cores: $ours_len bytes against ffmpeg's $peer_len, not the same bytes $(head -c 200 "$work/err")"
    fi
  done
  echo "check $f: same bytes" >&2
done

# ---- Timing ------------------------------------------------------------------------------------
samples=$results/scaling-samples.txt
: >"$samples"

echo "scaling.sh: $reps repetitions, formats $formats on $core_counts cores from CPU $first_cpu" >&2
for ((rep = 1; rep <= reps; rep++)); do
  for f in $formats; do
    for n in $core_counts; do
      lines=("ours|$(pinned "$n") $(ours "$f" /dev/null)" "peer|$(pinned "$n") $(peer "$f" /dev/null)")
      if [[ -n $previous ]]; then lines+=("previous|$(pinned "$n") $(earlier "$f" /dev/null)"); fi
      if ((rep % 2 == 0)); then
        reverse_lines
      fi
      for l in "${lines[@]}"; do run_timed "$f:$n:${l%%|*}" "${l#*|}"; done
    done
  done
  printf '\rscaling.sh: repetition %d/%d ' "$rep" "$reps" >&2
done
echo >&2

# ---- Table -------------------------------------------------------------------------------------

table=$results/scaling.md
{
  echo "Machine: $(machine);" \
    "$reps repetitions, medians; $(date -u '+%Y-%m-%d %H:%M UTC'). 1080i, 250 pictures."
  echo "Peer: ffmpeg $(ffmpeg_version)," \
    "default threads; both pinned to the same cores from CPU $first_cpu. Ratios are our time / ffmpeg's."
  if [[ -n $previous ]]; then echo "Earlier build: $previous (\"earlier\" columns)."; fi
  echo
  head="|" rule="|"
  columns format cores "ours s" "ffmpeg s" ratio
  if [[ -n $previous ]]; then columns "earlier s" "earlier ratio"; fi
  columns "ours CPU s" "ffmpeg CPU s" "ours MiB" "ffmpeg MiB"
  if [[ -n $previous ]]; then columns "earlier MiB"; fi
  echo "$head"
  echo "$rule"
  for f in $formats; do
    for n in $core_counts; do
      o=$(median "$f:$n:ours" 2); p=$(median "$f:$n:peer" 2)
      row="| ${f^^} | $n | $(secs "$o") | $(secs "$p") | $(ratio "$o" "$p") |"
      if [[ -n $previous ]]; then
        e=$(median "$f:$n:previous" 2)
        row+=" $(secs "$e") | $(ratio "$e" "$p") |"
      fi
      row+=" $(median "$f:$n:ours" 3) | $(median "$f:$n:peer" 3) | $(mib "$(median "$f:$n:ours" 4)") | $(mib "$(median "$f:$n:peer" 4)") |"
      if [[ -n $previous ]]; then row+=" $(mib "$(median "$f:$n:previous" 4)") |"; fi
      echo "$row"
    done
  done
} | tee "$table"
