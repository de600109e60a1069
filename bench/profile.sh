#!/usr/bin/env bash
# Profiles tavrimo-decode on the 1080p benchmark stream with perf and shows where the time goes
# outside the codec: the share of each library, then the hottest functions outside libavcodec.
#
#   bench/profile.sh [-b BUILD_DIR] [-f i420|yuy2|uyvy|rgb32] [-g]
#
#   -b  the build that bench/run.sh used (default: build-bench next to this folder); run.sh
#       must have made the streams there first
#   -f  output format (default i420)
#   -g  also record call graphs (DWARF unwinding; larger and slower)
#
# The recording stays in BUILD_DIR/bench-results/perf-FORMAT.data for perf report.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "$here/.." && pwd)/build-bench
format=i420
graph=()
while getopts "b:f:gh" opt; do
  case $opt in
    b) build=$(cd "$OPTARG" && pwd) ;;
    f) format=$OPTARG ;;
    g) graph=(--call-graph dwarf,16384) ;;
    *) sed -n '2,11s/^# \{0,1\}//p' "$0"; exit 2 ;;
  esac
done
case $format in i420 | yuy2 | uyvy | rgb32) ;; *) echo "profile.sh: unknown format $format" >&2; exit 2 ;; esac

die() { echo "profile.sh: $*" >&2; exit 1; }
command -v perf >/dev/null || die "perf not found (apt-get install linux-perf)"
decode=$build/host/app/tavrimo-decode
stream=$build/bench-streams/v1080p_400.mpg
[[ -x $decode ]] || die "$decode not built"
[[ -s $stream ]] || die "$stream missing: run bench/run.sh first"
export TAVRIMO_REGISTRY=$build/bench-results/registry.json
[[ -s $TAVRIMO_REGISTRY ]] || die "no registry: run bench/run.sh first"

data=$build/bench-results/perf-$format.data
# cpu-clock works without hardware counters (containers, virtual machines).
perf record -q -e cpu-clock -F 2000 "${graph[@]}" -o "$data" -- \
  "$decode" "$stream" --video-out /dev/null --format "$format" >/dev/null

echo "== share of samples by library (all threads)"
perf report -i "$data" --no-children --sort dso --stdio 2>/dev/null | grep -E '^ +[0-9]' | head -15
echo
echo "== hottest functions outside libavcodec"
perf report -i "$data" --no-children --sort dso,sym --stdio 2>/dev/null | grep -E '^ +[0-9]' |
  grep -v 'libavcodec' | head -25
echo
echo "== by thread"
perf report -i "$data" --no-children --sort comm,pid --stdio 2>/dev/null | grep -E '^ +[0-9]' | head -10
