#!/usr/bin/env bash
# Times the start-up of tavrimo-decode on short elementary streams (one picture, and the test
# fixtures: a second of sound or a few pictures): the whole process, against the decode alone
# on the same file, against a process that only loads the same libraries (the decode alone
# without arguments, which ends at its usage text), and against ffmpeg.
#
#   bench/startup.sh [-r REPETITIONS] [-b BUILD_DIR] [-p BUILD_DIR] [-c CPU]
#
#   -r  timed repetitions of every command (default 41)
#   -b  a Release build with the host programs and the benchmarks (default: build-bench next
#       to this folder)
#   -p  another such build, an earlier state of the code, timed in the same repetitions
#   -c  the CPU every program is pinned to (default: the last)
#
# Every repetition runs every command once, in the opposite order from one repetition to the
# next; the table gives the median wall-clock time of each, in milliseconds, and goes to
# standard output and to BUILD_DIR/bench-results/startup.md.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=common.sh
source "$here/common.sh"
build=$root/build-bench
previous=
reps=41
cpu=$(($(nproc --all) - 1))
while getopts "r:b:p:c:h" opt; do
  case $opt in
    r) reps=$OPTARG ;;
    b) build=$(cd "$OPTARG" && pwd) ;;
    p) previous=$(cd "$OPTARG" && pwd) ;;
    c) cpu=$OPTARG ;;
    *) sed -n '2,13s/^# \{0,1\}//p' "$0"; exit 2 ;;
  esac
done
die() { echo "startup.sh: $*" >&2; exit 1; }
[[ $reps =~ ^[1-9][0-9]*$ ]] || die "-r needs a positive number"
[[ $cpu =~ ^[0-9]+$ ]] || die "-c needs a CPU number"
command -v taskset >/dev/null || die "taskset not found (apt-get install util-linux)"
command -v ffmpeg >/dev/null || die "ffmpeg not found (apt-get install ffmpeg)"
alone=$build/bench/tavrimo_decode_alone
[[ -x $alone ]] || die "$alone not built (-DTAVRIMO_BUILD_BENCH=ON)"
for b in "$build" $previous; do
  [[ -x $b/host/app/tavrimo-decode && -x $b/host/regsvr/tavrimo-regsvr && -f $b/source/Transform.ax ]] ||
    die "$b has no Release build of the host programs"
done
[[ $build$previous$root != *[[:space:]]* ]] || die "the paths must not contain blanks"

results=$build/bench-results
mkdir -p "$results"
register_modules

fixtures=$root/tests/fixtures/data
# One 720x480 picture, made once: what is left of the video case is start-up alone.
streams=$build/bench-streams
mkdir -p "$streams"
if [[ ! -s $streams/v480_1.m2v ]]; then
  ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=720x480:rate=25" \
    -frames:v 1 -c:v mpeg2video -q:v 4 -flags:v +bitexact -map_metadata -1 -fflags +bitexact \
    -f mpeg2video "$streams/v480_1.m2v.part"
  mv "$streams/v480_1.m2v.part" "$streams/v480_1.m2v"
fi
# label|file|tavrimo-decode's output option
cases=("m2v 1 picture|$streams/v480_1.m2v|--video-out" "m2v 480i|$fixtures/m2v_480i.m2v|--video-out"
  "mp2 48 kHz|$fixtures/mp2_48k.mp2|--audio-out" "mp3 44.1 kHz|$fixtures/mp3_44k_stereo.mp3|--audio-out"
  "ac3 5.1|$fixtures/ac3_51.ac3|--audio-out")
for c in "${cases[@]}"; do
  IFS='|' read -r _ file _ <<<"$c"
  [[ -s $file ]] || die "$file missing: run tests/fixtures/make_fixtures.sh"
done

pin="taskset -c $cpu"
commands_of() { # case -> key<TAB>command lines
  local label file out
  IFS='|' read -r label file out <<<"$1"
  local k=${label// /_}
  printf '%s\t%s\n' "$k:ours" "env TAVRIMO_REGISTRY=$results/registry.json $pin $build/host/app/tavrimo-decode --quiet $file $out /dev/null"
  [[ -n $previous ]] && printf '%s\t%s\n' "$k:earlier" "env TAVRIMO_REGISTRY=$results/registry-previous.json $pin $previous/host/app/tavrimo-decode --quiet $file $out /dev/null"
  printf '%s\t%s\n' "$k:alone" "$pin $alone $file"
  printf '%s\t%s\n' "$k:ffmpeg" "$pin ffmpeg -hide_banner -nostdin -loglevel error -threads 1 -i $file -f null -"
  return 0
}

samples=$results/startup-samples.txt
: >"$samples"
for ((rep = 1; rep <= reps; rep++)); do
  lines=()
  for c in "${cases[@]}"; do mapfile -t -O "${#lines[@]}" lines < <(commands_of "$c"); done
  lines+=("libraries"$'\t'"$pin $alone")
  if ((rep % 2)); then
    reverse_lines
  fi
  for l in "${lines[@]}"; do
    key=${l%%$'\t'*}
    start=$EPOCHREALTIME
    ${l#*$'\t'} >/dev/null 2>&1 || [[ $key == libraries ]] || die "'${l#*$'\t'}' failed"
    end=$EPOCHREALTIME
    awk -v k="$key" -v s="$start" -v e="$end" 'BEGIN { printf "%s %.2f\n", k, (e - s) * 1000 }' >>"$samples"
  done
  printf '\rstartup.sh: repetition %d/%d ' "$rep" "$reps" >&2
done
echo >&2

# A key's median in milliseconds.
ms() {
  local m
  m=$(median "$1" 2)
  [[ -n $m ]] && printf '%.1f' "$m" || printf -- '-'
}
table=$results/startup.md
{
  echo "Machine: $(nproc --all) CPUs; $reps repetitions, medians in ms; $(date -u '+%Y-%m-%d %H:%M UTC');" \
    "every program pinned to CPU $cpu. \"libraries\": a process that loads the decode alone's" \
    "libraries (libavformat, libavcodec and what they need) and ends: $(ms libraries) ms."
  echo
  head="| stream | ours ms |"
  rule="|---|---|"
  [[ -n $previous ]] && head+=" earlier ms |" && rule+="---|"
  echo "$head alone ms | ffmpeg ms | ours - alone ms | ours - libraries ms |"
  echo "$rule---|---|---|---|"
  for c in "${cases[@]}"; do
    IFS='|' read -r label _ _ <<<"$c"
    k=${label// /_}
    o=$(ms "$k:ours")
    row="| $label | $o |"
    [[ -n $previous ]] && row+=" $(ms "$k:earlier") |"
    a=$(ms "$k:alone")
    row+=" $a | $(ms "$k:ffmpeg") | $(awk -v o="$o" -v a="$a" 'BEGIN { printf "%.1f", o - a }') |"
    row+=" $(awk -v o="$o" -v l="$(ms libraries)" 'BEGIN { printf "%.1f", o - l }') |"
    echo "$row"
  done
} | tee "$table"
