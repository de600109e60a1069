#!/usr/bin/env bash
# Times tavrimo-decode against the decode alone (bench/DecodeAlone.cpp: the module's parser and
# decoder with its settings, nothing written), ffmpeg, libmpeg2's mpeg2dec and mpg123 on the
# same streams, every program pinned to the same 1, 2, 4 or 8 cores, and prints a table of
# median times, their ratios and the peak memory of each program.
#
#   bench/run.sh [-r REPETITIONS] [-b BUILD_DIR] [-p BUILD_DIR] [-k] [-n "1 2 4 8"] [-c FIRST_CPU]
#                [-s REGEX]
#
#   -r  timed repetitions of every command (default 5)
#   -b  a Release build with the host programs and the benchmarks (default: build-bench next
#       to this folder)
#   -p  another build of tavrimo-decode, an earlier state of the code, timed in the same
#       repetitions ("earlier" columns)
#   -k  keep going when the output check finds a difference (default: stop)
#   -n  the core counts (default "1 2 4 8"); sound is timed on the first and the last only
#   -c  the first CPU: N cores are FIRST_CPU to FIRST_CPU+N-1 (default: the last CPUs)
#   -s  only the cases whose label matches (as "I420|mp3")
#
# The streams are made once with ffmpeg into BUILD_DIR/bench-streams (not committed); the table
# goes to standard output and to BUILD_DIR/bench-results/table.md.
#
# Repetitions alternate: every repetition runs every command once, and the order of the programs
# within a case is reversed from one repetition to the next, so that a slow spell of the machine
# falls on all programs alike. Times are wall-clock, read around /usr/bin/time -v, which gives
# the peak memory (maximum resident set size) and the CPU time. On one core every program runs
# one thread of decoding (ffmpeg -threads 1; ours and the decode alone count the cores they
# may use); on more, ffmpeg runs its default threads, and so do the others. The second peers
# (mpeg2dec, mpg123) run one thread and are timed on one core only.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=common.sh
source "$here/common.sh"
build=$root/build-bench
reps=5
keep_going=0
core_counts="1 2 4 8"
first_cpu=
only=
previous=
while getopts "r:b:p:kn:c:s:h" opt; do
  case $opt in
    r) reps=$OPTARG ;;
    b) build=$(cd "$OPTARG" && pwd) ;;
    k) keep_going=1 ;;
    n) core_counts=$OPTARG ;;
    c) first_cpu=$OPTARG ;;
    s) only=$OPTARG ;;
    p) previous=$(cd "$OPTARG" && pwd) ;;
    *) sed -n '2,23s/^# \{0,1\}//p' "$0"; exit 2 ;;
  esac
done
[[ $reps =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: -r needs a positive number" >&2; exit 2; }

die() { echo "run.sh: $*" >&2; exit 1; }

decode=$build/host/app/tavrimo-decode
regsvr=$build/host/regsvr/tavrimo-regsvr
module=$build/source/Transform.ax
alone=$build/bench/tavrimo_decode_alone
[[ -x $decode ]] || die "$decode not built (cmake -DCMAKE_BUILD_TYPE=Release -DTAVRIMO_BUILD_BENCH=ON, then ninja)"
[[ -x $regsvr ]] || die "$regsvr not built"
[[ -f $module ]] || die "$module not built"
[[ -x $alone ]] || die "$alone not built (-DTAVRIMO_BUILD_BENCH=ON)"
command -v ffmpeg >/dev/null || die "ffmpeg not found (apt-get install ffmpeg)"
[[ -x /usr/bin/time ]] || die "/usr/bin/time not found (apt-get install time)"
have_mpeg2dec=0
command -v mpeg2dec >/dev/null && have_mpeg2dec=1
have_mpg123=0
command -v mpg123 >/dev/null && have_mpg123=1
command -v taskset >/dev/null || die "taskset not found (apt-get install util-linux)"
choose_cores
first_count=${core_counts%% *}

# Commands are kept as words in a table below, so the paths must not hold blanks.
[[ $build != *[[:space:]]* ]] || die "the build directory's path must not contain blanks"
streams=$build/bench-streams
results=$build/bench-results
mkdir -p "$streams" "$results"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [[ -n $previous ]]; then
  [[ -x $previous/host/app/tavrimo-decode && -f $previous/source/Transform.ax ]] ||
    die "$previous has no Release build of the host programs"
  [[ $previous != *[[:space:]]* ]] || die "the earlier build's path must not contain blanks"
fi
register_modules

# ---- Streams ---------------------------------------------------------------------------------
# The same kind of sources and encoder settings as tests/fixtures/make_fixtures.sh, only long
# enough to time. A stream is made only when it is missing; a new version of a stream gets a
# new file name.
ff() { ffmpeg -hide_banner -nostdin -loglevel error -y "$@"; }
exact=(-map_metadata -1 -fflags +bitexact -flags:a +bitexact)
interlaced_coding=(-flags:v +bitexact+ildct+ilme -top 1)
stereo_src() { echo "aevalsrc=0.4*sin(2*PI*(300*t+200*t*t))|0.3*sin(2*PI*660*t)*(0.6+0.4*sin(2*PI*3*t)):s=$1:d=$2"; }
surround_src() {
  echo "aevalsrc=0.3*sin(2*PI*440*t)|0.3*sin(2*PI*554*t)|0.3*sin(2*PI*660*t)|0.3*sin(2*PI*60*t)|0.3*sin(2*PI*330*t)|0.3*sin(2*PI*880*t):s=$1:d=$2:c=5.1"
}

make_stream() { # name, then the ffmpeg arguments that write it to the last argument
  local name=$1
  shift
  [[ -s $streams/$name ]] && return
  echo "run.sh: making $name" >&2
  ff "$@" "$streams/$name.part"
  mv "$streams/$name.part" "$streams/$name"
}

# Program streams, as a DVD or a broadcast recording would hold them (video only).
# 1920x1080 progressive, Main profile at High level, 400 frames (16 s at 25 frames a second).
make_stream v1080p_400.mpg -f lavfi -i "testsrc2=size=1920x1080:rate=25" \
  -frames:v 400 -c:v mpeg2video -q:v 4 -g 12 -bf 2 -profile:v 4 -level:v 4 \
  -flags:v +bitexact -aspect 16:9 "${exact[@]}" -f vob
# The same size interlaced, as broadcast sends it.
make_stream v1080i_400.mpg -f lavfi -i "testsrc2=size=1920x1080:rate=50,interlace=scan=tff" \
  -frames:v 400 -c:v mpeg2video -q:v 4 -g 12 -bf 2 -profile:v 4 -level:v 4 \
  "${interlaced_coding[@]}" -aspect 16:9 "${exact[@]}" -f vob
# 720x480 interlaced, 1200 frames (40 s at 29.97 frames a second).
make_stream v480i_1200.mpg -f lavfi -i "testsrc2=size=720x480:rate=60000/1001,interlace=scan=tff" \
  -frames:v 1200 -c:v mpeg2video -q:v 4 -g 15 -bf 2 \
  "${interlaced_coding[@]}" -aspect 4:3 "${exact[@]}" -f vob
# Ten minutes of each audio kind.
make_stream mp3_44k_600s.mp3 -f lavfi -i "$(stereo_src 44100 600)" -c:a libmp3lame -b:a 192k \
  "${exact[@]}" -write_xing 0 -id3v2_version 0 -f mp3
make_stream mp2_48k_600s.mp2 -f lavfi -i "$(stereo_src 48000 600)" -c:a mp2 -b:a 224k "${exact[@]}" -f mp2
make_stream ac3_51_600s.ac3 -f lavfi -i "$(surround_src 48000 600)" -c:a ac3_fixed -b:a 448k \
  "${exact[@]}" -f ac3
make_stream lpcm_48k_600s.vob -f lavfi -i "$(stereo_src 48000 600)" -c:a pcm_dvd -sample_fmt s16 \
  "${exact[@]}" -f dvd

# ---- Commands --------------------------------------------------------------------------------
pinned() { echo "taskset -c $first_cpu-$((first_cpu + $1 - 1))"; }
# Raw bytes on standard output, as the check reads them; sound at the stream's own rate (the
# default), as the peers and the decode alone give it.
ours_video() { echo "$decode --quiet --raw $streams/$1 --video-out $2 --format $3"; }
ours_audio() { echo "$decode --quiet --raw $streams/$1 --audio-out $2"; }
alone_video() { echo "$alone --video $streams/$1"; }
alone_audio() { echo "$alone --audio $streams/$1"; }
# ffmpeg_video STREAM OUT PIX_FMT [default]: one thread, or its default threads.
ffmpeg_video() {
  local threads="-threads 1" filter_threads="-filter_threads 1"
  [[ ${4:-} == default ]] && threads= filter_threads=
  echo "ffmpeg -hide_banner -nostdin -loglevel error $threads -i $streams/$1 -map 0:v:0" \
    "$filter_threads -f rawvideo -pix_fmt $3 -y $2"
}
ffmpeg_audio() {
  echo "ffmpeg -hide_banner -nostdin -loglevel error -threads 1 -i $streams/$1 -map 0:a:0" \
    "-ac 2 -c:a pcm_s16le -f s16le -y $2"
}

# The video cases: a stream and the formats it is timed in. Interlaced 1080 adds the codec's
# field handling to the I420 case only.
video_cases=("v1080p_400.mpg i420 yuy2 uyvy rgb32" "v1080i_400.mpg i420" "v480i_1200.mpg i420 yuy2 uyvy rgb32")
audio_streams=(mp3_44k_600s.mp3 mp2_48k_600s.mp2 ac3_51_600s.ac3 lpcm_48k_600s.vob)

# One case a line: label|ours|alone|ffmpeg one thread|ffmpeg default threads|second peer
# (optional). The commands write to /dev/null.
cases=()
declare -A pix=([i420]=yuv420p [yuy2]=yuyv422 [uyvy]=uyvy422 [rgb32]=bgra)
for entry in "${video_cases[@]}"; do
  read -r stream formats <<<"$entry"
  size=${stream%%_*}
  size=${size#v}
  for format in $formats; do
    second=
    if [[ $format == i420 && $have_mpeg2dec == 1 ]]; then
      second="mpeg2dec -s -o null $streams/$stream"
    fi
    cases+=("$size ${format^^}|$(ours_video "$stream" /dev/null "$format")|$(alone_video "$stream")|$(ffmpeg_video "$stream" /dev/null "${pix[$format]}")|$(ffmpeg_video "$stream" /dev/null "${pix[$format]}" default)|$second")
  done
done
for stream in "${audio_streams[@]}"; do
  label=${stream%_600s.*}
  second=
  # mpg123 writes 16-bit stereo at the stream's rate, as ours.
  if [[ $label == mp[23]_* && $have_mpg123 == 1 ]]; then second="mpg123 -q -s $streams/$stream"; fi
  cases+=("$label|$(ours_audio "$stream" /dev/null)|$(alone_audio "$stream")|$(ffmpeg_audio "$stream" /dev/null)||$second")
done
if [[ -n $only ]]; then
  kept=()
  for c in "${cases[@]}"; do [[ ${c%%|*} =~ $only ]] && kept+=("$c"); done
  cases=("${kept[@]}")
  ((${#cases[@]})) || die "no case matches '$only'"
fi
is_audio() { [[ $1 != *" "* ]]; }
# The core counts a case is timed on: every one for pictures; for sound, whose decoders all run
# one thread, the first and the last.
counts_of() {
  if is_audio "$1" && [[ $first_count != "$most" ]]; then echo "$first_count $most"; else echo "$core_counts"; fi
}

# ---- Output check ----------------------------------------------------------------------------
# Before anything is timed: our output must be as long as ffmpeg's, and for I420 the very same
# bytes (both hand out the decoder's own planes). Timing a decode that fails or stops early
# would give a meaningless table.
check_failed=0
declare -A check
check_case() { # label, our command for a path, peer command for a path
  local label=$1 ours=$2 peer=$3
  local ours_sum peer_sum ours_len peer_len
  # cksum gives a CRC and the length in one pass.
  local sums
  if ! sums=$(set -o pipefail; eval "${ours//@OUT@/-}" 2>"$work/check.err" | cksum); then
    check[$label]="ours failed: $(head -c 200 "$work/check.err" | tr '\n' ' ')"
    check_failed=1
    return
  fi
  read -r ours_sum ours_len _ <<<"$sums"
  read -r peer_sum peer_len _ < <(eval "${peer//@OUT@/-}" | cksum)
  if [[ $ours_sum == "$peer_sum" && $ours_len == "$peer_len" ]]; then
    check[$label]="same bytes"
  elif [[ $ours_len == "$peer_len" ]]; then
    check[$label]="same length"
  else
    check[$label]="length $ours_len, peer $peer_len"
    # Audio is resampled differently (sample and hold against a filter): a few frames apart is
    # expected, more is not. Video must match in length.
    local diff=$((ours_len > peer_len ? ours_len - peer_len : peer_len - ours_len))
    if [[ $label == *" "* ]] || ((diff * 1000 > peer_len)); then check_failed=1; fi
  fi
  if [[ $label == *I420 && ${check[$label]} != "same bytes" ]]; then check_failed=1; fi
}
selected() { local c; for c in "${cases[@]}"; do [[ ${c%%|*} == "$1" ]] && return 0; done; return 1; }
for entry in "${video_cases[@]}"; do
  read -r stream formats <<<"$entry"
  size=${stream%%_*}
  size=${size#v}
  for format in $formats; do
    selected "$size ${format^^}" || continue
    check_case "$size ${format^^}" "$(ours_video "$stream" @OUT@ "$format")" \
      "$(ffmpeg_video "$stream" @OUT@ "${pix[$format]}")"
  done
done
for stream in "${audio_streams[@]}"; do
  selected "${stream%_600s.*}" || continue
  check_case "${stream%_600s.*}" "$(ours_audio "$stream" @OUT@)" "$(ffmpeg_audio "$stream" @OUT@)"
done
for c in "${cases[@]}"; do
  label=${c%%|*}
  echo "check $label: ${check[$label]}" >&2
done
if ((check_failed && !keep_going)); then
  die "the output check failed (see above); -k times anyway"
fi

# ---- Timing ----------------------------------------------------------------------------------
samples=$results/samples.txt
: >"$samples"

commands_of() { # case line -> key<TAB>command lines, in the case's fixed order
  local line=$1 label ours alone peer peer_default second n
  IFS='|' read -r label ours alone peer peer_default second <<<"$line"
  local k=${label// /_}
  for n in $(counts_of "$label"); do
    printf '%s\t%s\n' "$k:$n:ours" "$(pinned "$n") $ours"
    if [[ -n $previous ]]; then
      printf '%s\t%s\n' "$k:$n:earlier" "env TAVRIMO_REGISTRY=$results/registry-previous.json $(pinned "$n") ${ours/#$decode/$previous/host/app/tavrimo-decode}"
    fi
    printf '%s\t%s\n' "$k:$n:alone" "$(pinned "$n") $alone"
    if ((n == 1)) || [[ -z $peer_default ]]; then
      printf '%s\t%s\n' "$k:$n:peer" "$(pinned "$n") $peer"
    else
      printf '%s\t%s\n' "$k:$n:peer" "$(pinned "$n") $peer_default"
    fi
    if [[ -n $second ]] && ((n == 1)); then printf '%s\t%s\n' "$k:$n:second" "$(pinned "$n") $second"; fi
  done
  return 0
}

# The output check has just read every stream and loaded every program: no warm-up run.
echo "run.sh: $reps repetitions of ${#cases[@]} cases on $core_counts cores from CPU $first_cpu" >&2
for ((rep = 1; rep <= reps; rep++)); do
  n=0
  for c in "${cases[@]}"; do
    mapfile -t lines < <(commands_of "$c")
    if ((rep % 2)); then
      reverse_lines
    fi
    for l in "${lines[@]}"; do
      key=${l%%$'\t'*}
      cmd=${l#*$'\t'}
      run_timed "$key" "$cmd"
    done
    n=$((n + 1))
    printf '\rrun.sh: repetition %d/%d, case %d/%d ' "$rep" "$reps" "$n" "${#cases[@]}" >&2
  done
done
echo >&2

# ---- Table -----------------------------------------------------------------------------------

table=$results/table.md
{
  echo "Machine: $(machine); $reps repetitions, medians;" \
    "$(date -u '+%Y-%m-%d %H:%M UTC'); every program pinned to the same cores from CPU $first_cpu."
  echo "ffmpeg $(ffmpeg_version): -threads 1 on one core," \
    "its default threads on more (sound: -threads 1 throughout); second peer on one core:" \
    "$( ((have_mpeg2dec)) && echo "mpeg2dec -o null (libmpeg2, no conversion)" || echo "mpeg2dec not installed") for I420," \
    "$( ((have_mpg123)) && echo "mpg123 $(mpg123 --version | sed -n '1s/^mpg123 \([^ ]*\).*/\1/p')" || echo "mpg123 not installed") for MPEG audio."
  echo "\"alone\": the decode alone (the module's parser and decoder, nothing written). Ratios are our time over the other's."
  echo
  if [[ -n $previous ]]; then echo "Earlier build: $previous (\"earlier\" columns)."; fi
  head="|" rule="|"
  columns case cores "ours s" "alone s" ours/alone
  if [[ -n $previous ]]; then columns "earlier s" earlier/alone; fi
  columns "ffmpeg s" ours/ffmpeg "second peer s" ours/second "ours CPU s" "alone CPU s" "ffmpeg CPU s" "ours MiB"
  if [[ -n $previous ]]; then columns "earlier MiB"; fi
  columns "alone MiB" "ffmpeg MiB" "output check"
  echo "$head"
  echo "$rule"
  for c in "${cases[@]}"; do
    IFS='|' read -r label _ _ _ _ second <<<"$c"
    k=${label// /_}
    for n in $(counts_of "$label"); do
      o=$(median "$k:$n:ours" 2); a=$(median "$k:$n:alone" 2); p=$(median "$k:$n:peer" 2)
      s=
      [[ -n $second ]] && ((n == 1)) && s=$(median "$k:$n:second" 2)
      row="| $label | $n | $(secs "$o") | $(secs "$a") | $(ratio "$o" "$a") |"
      if [[ -n $previous ]]; then
        e=$(median "$k:$n:earlier" 2)
        row+=" $(secs "$e") | $(ratio "$e" "$a") |"
      fi
      row+=" $(secs "$p") | $(ratio "$o" "$p") | $([[ -n $s ]] && secs "$s" || echo -) |"
      row+=" $([[ -n $s ]] && ratio "$o" "$s" || echo -) | $(median "$k:$n:ours" 3) |"
      row+=" $(median "$k:$n:alone" 3) | $(median "$k:$n:peer" 3) | $(mib "$(median "$k:$n:ours" 4)") |"
      if [[ -n $previous ]]; then row+=" $(mib "$(median "$k:$n:earlier" 4)") |"; fi
      row+=" $(mib "$(median "$k:$n:alone" 4)") | $(mib "$(median "$k:$n:peer" 4)") | ${check[$label]} |"
      echo "$row"
    done
  done
} | tee "$table"
