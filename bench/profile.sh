#!/usr/bin/env bash
# Profiles tavrimo-decode on a benchmark stream (the 1080p one unless told) with perf and shows
# where the time goes outside the codec: the share of each library, then the hottest functions
# outside libavcodec, and the samples of each thread.
#
#   bench/profile.sh [-b BUILD_DIR] [-f i420|yuy2|uyvy|rgb32] [-s STREAM] [-c CPUS] [-a] [-g]
#
#   -b  the build that bench/run.sh used (default: build-bench next to this folder); run.sh
#       must have made the streams there first
#   -f  output format of pictures (default i420)
#   -s  a stream of BUILD_DIR/bench-streams (default v1080p_400.mpg); sound for a name that
#       does not start with "v"
#   -c  the CPUs to pin to, as taskset takes them ("14", "7-14"; default: not pinned)
#   -a  profile the decode alone (bench/DecodeAlone.cpp) on the same stream instead, so that
#       the two profiles can be set side by side
#   -g  also record call graphs (DWARF unwinding; larger and slower)
#
# The recording stays in BUILD_DIR/bench-results/perf-NAME.data for perf report.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "$here/.." && pwd)/build-bench
format=i420
name=v1080p_400.mpg
pin=()
alone=0
graph=()
while getopts "b:f:s:c:agh" opt; do
  case $opt in
    b) build=$(cd "$OPTARG" && pwd) ;;
    f) format=$OPTARG ;;
    s) name=$OPTARG ;;
    c) pin=(taskset -c "$OPTARG") ;;
    a) alone=1 ;;
    g) graph=(--call-graph dwarf,16384) ;;
    *) sed -n '2,19s/^# \{0,1\}//p' "$0"; exit 2 ;;
  esac
done
case $format in i420 | yuy2 | uyvy | rgb32) ;; *) echo "profile.sh: unknown format $format" >&2; exit 2 ;; esac

die() { echo "profile.sh: $*" >&2; exit 1; }
command -v perf >/dev/null || die "perf not found (apt-get install linux-perf)"
decode=$build/host/app/tavrimo-decode
stream=$build/bench-streams/$name
[[ -x $decode ]] || die "$decode not built"
[[ -s $stream ]] || die "$stream missing: run bench/run.sh first"
export TAVRIMO_REGISTRY=$build/bench-results/registry.json
[[ -s $TAVRIMO_REGISTRY ]] || die "no registry: run bench/run.sh first"

if [[ $name == v* ]]; then
  command=("$decode" "$stream" --video-out /dev/null --format "$format")
  label=${name%%.*}-$format
  kind=--video
else
  command=("$decode" "$stream" --audio-out /dev/null)
  label=${name%%.*}
  kind=--audio
fi
if ((alone)); then
  command=("$build/bench/tavrimo_decode_alone" "$kind" "$stream")
  [[ -x ${command[0]} ]] || die "${command[0]} not built (-DTAVRIMO_BUILD_BENCH=ON)"
  label=$label-alone
fi

data=$build/bench-results/perf-$label.data
# cpu-clock works without hardware counters (containers, virtual machines).
perf record -q -e cpu-clock -F 2000 "${graph[@]}" -o "$data" -- "${pin[@]}" "${command[@]}" >/dev/null
# The count of samples, which a profile of ours and one of the decode alone compare by.
total=$(perf report -i "$data" --no-children --sort comm --stdio -n 2>/dev/null | grep -E '^ +[0-9]' |
  awk '{ n += $2 } END { print n + 0 }')
echo "== $label: $total samples at 2000 a second"

echo "== share of samples by library (all threads)"
perf report -i "$data" --no-children --sort dso --stdio 2>/dev/null | grep -E '^ +[0-9]' | head -15
echo
echo "== hottest functions outside libavcodec"
perf report -i "$data" --no-children --sort dso,sym --stdio 2>/dev/null | grep -E '^ +[0-9]' |
  grep -v 'libavcodec' | head -25
echo
echo "== by thread"
perf report -i "$data" --no-children --sort comm,pid --stdio 2>/dev/null | grep -E '^ +[0-9]' | head -10
