#!/usr/bin/env bash
# Runs the Windows test programs inside Wine's DirectShow against the module built for Windows:
# registration with regsvr32, the audio decoder in a graph of Wine's own filters with its sound
# compared byte for byte with the Linux build's decode of the same files, the video decoder's
# picture times through seeks while running and while paused, and unregistration.
#   tests/windows/run.sh BIN_DIR LINUX_BUILD_DIR
# BIN_DIR holds Transform.ax with its FFmpeg DLLs and the two test programs; LINUX_BUILD_DIR is
# a Linux build of the project (host/app/tavrimo-decode, host/regsvr/tavrimo-regsvr,
# source/Transform.ax). The Wine prefix is made afresh each time:
#   TAVRIMO_WINE_PREFIX  the prefix (default build/windows/wine-prefix-tests); it is deleted first
#   TAVRIMO_WINE_OUT     where the decoded sound and the logs go (default build/windows/wine-tests-out)
#   WINE_TESTS_BIN       where the test programs are, when not in BIN_DIR
# Exit status: 0 when every check passed, 1 when one failed, 2 for bad arguments.
set -uo pipefail

if [[ $# -ne 2 ]]; then
  echo "usage: $0 BIN_DIR LINUX_BUILD_DIR" >&2
  exit 2
fi
repo=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "$1" 2>/dev/null && pwd) || { echo "run.sh: no directory $1" >&2; exit 2; }
linux=$(cd "$2" 2>/dev/null && pwd) || { echo "run.sh: no directory $2" >&2; exit 2; }
tests_bin=${WINE_TESTS_BIN:-$bin}
prefix=${TAVRIMO_WINE_PREFIX:-$repo/build/windows/wine-prefix-tests}
out=${TAVRIMO_WINE_OUT:-$repo/build/windows/wine-tests-out}
fixtures=$repo/tests/fixtures/data
started=$SECONDS

failures=0
pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# check DESCRIPTION COMMAND...: one line for the command's outcome.
check() {
  local what=$1; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

# A prefix left over from an earlier run is deleted; any other directory is not touched.
if [[ -e $prefix && ! -f $prefix/system.reg ]] && [[ -n $(ls -A "$prefix" 2>/dev/null) ]]; then
  echo "run.sh: $prefix exists and is not a Wine prefix; not deleting it" >&2
  exit 2
fi

export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer prompt, no window: nothing here needs either.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# Only this prefix's server, which this script started, is ever stopped.
stop_server() { timeout 20 wineserver -k >/dev/null 2>&1 || true; }
trap stop_server EXIT

stop_server
rm -rf "$prefix" "$out"
mkdir -p "$prefix" "$out"
log=$out/wine.log

# wine_run LABEL SECONDS PROGRAM ARGS...: the program's output is shown; Wine's own messages
# (no sound card, no display) go to the log, which is quoted when the program fails.
wine_run() {
  local label=$1 seconds=$2; shift 2
  echo "== $label" >>"$log"
  timeout "$seconds" wine "$@" 2>>"$log"
  local rc=$?
  if [[ $rc -eq 124 ]]; then echo "  ($label: killed after $seconds s)"; fi
  return $rc
}

winpath() { winepath -w "$1" 2>>"$log"; }

# ---- The prefix -----------------------------------------------------------------------------

echo "-- Wine prefix $prefix"
timeout 120 wineboot -i >>"$log" 2>&1
rc=$?
timeout 60 wineserver -w >/dev/null 2>&1
check "wineboot -i makes the prefix (exit $rc)" test $rc -eq 0 -a -f "$prefix/system.reg"

for f in Transform.ax; do
  [[ -f $bin/$f ]] || fail "$bin/$f exists"
done
for f in module_test.exe registration_test.exe splitter_graph_test.exe video_seek_test.exe; do
  [[ -f $tests_bin/$f ]] || fail "$tests_bin/$f exists"
done
if [[ $failures -ne 0 ]]; then
  echo "run.sh: $failures failed before any test ran"
  exit 1
fi

module=$(winpath "$bin/Transform.ax")

# ---- The module file ------------------------------------------------------------------------

echo "-- module_test $module"
wine_run module_test 60 "$tests_bin/module_test.exe" "$module"
rc=$?
check "module_test: exports and version resource (exit $rc)" test $rc -eq 0

# ---- Registration ---------------------------------------------------------------------------

echo "-- regsvr32 $module"
wine_run regsvr32 60 regsvr32 /s "$module"
rc=$?
check "regsvr32 /s Transform.ax exits 0 (exit $rc)" test $rc -eq 0

echo "-- registration_test"
wine_run registration_test 60 "$tests_bin/registration_test.exe"
rc=$?
check "registration_test after regsvr32 (exit $rc)" test $rc -eq 0

# ---- The Linux build's decode, for comparison -----------------------------------------------

linux_decode=$linux/host/app/tavrimo-decode
linux_regsvr=$linux/host/regsvr/tavrimo-regsvr
linux_module=$linux/source/Transform.ax
# A registry of its own, so that the Linux tools neither read nor change the user's.
export TAVRIMO_REGISTRY=$out/linux-registry.json
linux_ready=0
if [[ -x $linux_decode && -x $linux_regsvr && -f $linux_module ]]; then
  if "$linux_regsvr" -s "$linux_module" >>"$log" 2>&1; then
    linux_ready=1
    pass "the Linux build's Transform.ax registers with tavrimo-regsvr"
  else
    fail "the Linux build's Transform.ax registers with tavrimo-regsvr (see $log)"
  fi
else
  fail "the Linux build has tavrimo-decode, tavrimo-regsvr and Transform.ax under $linux"
fi

# compare_pcm NAME WINE_RAW LINUX_RAW: identical, or exactly how they differ.
compare_pcm() {
  python3 - "$@" <<'EOF'
import array, sys
name, a_path, b_path = sys.argv[1:4]
a_bytes = open(a_path, 'rb').read()
b_bytes = open(b_path, 'rb').read()
if a_bytes == b_bytes:
    print(f"PASS: {name}: Wine's decode is byte-identical to the Linux build's "
          f"({len(a_bytes)} bytes)")
    sys.exit(0)
a = array.array('h'); a.frombytes(a_bytes[:len(a_bytes) // 2 * 2])
b = array.array('h'); b.frombytes(b_bytes[:len(b_bytes) // 2 * 2])
n = min(len(a), len(b))
diffs = [i for i in range(n) if a[i] != b[i]]
largest = max((abs(a[i] - b[i]) for i in diffs), default=0)
first = diffs[0] // 2 if diffs else n // 2
print(f"FAIL: {name}: Wine's decode differs from the Linux build's: {len(a_bytes)} vs "
      f"{len(b_bytes)} bytes; {len(diffs)} of {n} common 16-bit values differ, by at most "
      f"{largest}; the first difference at sample frame {first} ({first / 44100:.4f} s)")
# Sound that came out earlier or later shows as one offset, in whole sample frames, at which
# the two agree.
for shift in range(-4608, 4609, 2):
    lo = max(0, shift); hi = min(len(a), len(b) + shift)
    if shift and hi - lo > 8192 and all(a[i] == b[i - shift] for i in range(lo + 2048, lo + 6144)):
        frames = abs(shift) // 2
        how = (f"lacks the first {frames} sample frames of the Linux build's" if shift < 0 else
               f"has {frames} sample frames more at its start")
        print(f"  info: {name}: apart from that they agree: Wine's decode {how}")
        break
sys.exit(1)
EOF
}

# compare_independent NAME WINE_RAW FFMPEG_RAW LIMIT: the decode against FFmpeg's command-line
# decoder, which resamples (when it has to) with its own filter rather than ours.
compare_independent() {
  python3 - "$@" <<'EOF'
import array, math, sys
name, a_path, b_path, limit = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
a = array.array('h'); a.frombytes(open(a_path, 'rb').read())
b = array.array('h'); b.frombytes(open(b_path, 'rb').read())
n = min(len(a), len(b))
if n == 0:
    print(f"FAIL: {name}: nothing to compare with ffmpeg's decode")
    sys.exit(1)
err = math.sqrt(sum((a[i] - b[i]) ** 2 for i in range(n)) / n)
sig = math.sqrt(sum(b[i] ** 2 for i in range(n)) / n) or 1.0
largest = max(abs(a[i] - b[i]) for i in range(n))
frames_a, frames_b = len(a) // 2, len(b) // 2
ok = err / sig <= limit and abs(frames_a - frames_b) <= 1152
print(f"{'PASS' if ok else 'FAIL'}: {name}: against ffmpeg's own decode: {frames_a} vs "
      f"{frames_b} sample frames, largest difference {largest}, RMS difference "
      f"{err / sig:.5f} of the signal (at most {limit})")
sys.exit(0 if ok else 1)
EOF
}

# ---- The audio decoder in Wine's graph ------------------------------------------------------

for name in mp2_44k mp2_48k; do
  file=$fixtures/$name.mp2
  wine_raw=$out/$name.wine.raw
  echo "-- splitter_graph_test $name.mp2"
  wine_run "splitter_graph_test $name" 90 "$tests_bin/splitter_graph_test.exe" \
    "$(winpath "$file")" "$(winpath "$wine_raw")"
  rc=$?
  check "splitter_graph_test $name.mp2 (exit $rc)" test $rc -eq 0
  if [[ ! -s $wine_raw ]]; then
    fail "$name: the graph in Wine wrote its sound to $wine_raw"
    continue
  fi

  if [[ $linux_ready -eq 1 ]]; then
    linux_raw=$out/$name.linux.raw
    # The graph here takes the decoder's first offer, the fixed 44100 Hz type.
    if timeout 60 "$linux_decode" "$file" --audio-format fixed --audio-out "$linux_raw" --quiet \
         >>"$log" 2>&1; then
      compare_pcm "$name" "$wine_raw" "$linux_raw" || failures=$((failures + 1))
    else
      fail "$name: the Linux build's tavrimo-decode decodes $file (see $log)"
    fi
  fi

  ffmpeg_raw=$out/$name.ffmpeg.raw
  if timeout 60 ffmpeg -nostdin -v error -i "$file" -f s16le -ac 2 -ar 44100 -y "$ffmpeg_raw" \
       >>"$log" 2>&1; then
    # At 44100 Hz no resampling is involved and the decoders agree to rounding; the 48 kHz file
    # goes through two different resamplers.
    limit=0.001
    [[ $name == mp2_48k ]] && limit=0.15
    compare_independent "$name" "$wine_raw" "$ffmpeg_raw" "$limit" || failures=$((failures + 1))
  else
    fail "$name: ffmpeg decodes $file for an independent comparison (see $log)"
  fi
done

# ---- The video decoder in Wine's graph ------------------------------------------------------

# Without B-pictures, and with them in closed groups: the first picture after the seek is the
# key frame's either way.
for name in m2v_noB m2v_closed_gop; do
  echo "-- video_seek_test $name.m2v"
  wine_run "video_seek_test $name" 90 "$tests_bin/video_seek_test.exe" \
    "$(winpath "$fixtures/$name.m2v")"
  rc=$?
  check "video_seek_test $name.m2v: picture times start again at a seek (exit $rc)" test $rc -eq 0
done

# ---- tavrimo-decode.exe on the system's graph -----------------------------------------------

echo "-- decode_compare.sh: every fixture through the system's graph against the Linux build"
if timeout 600 "$repo/tests/windows/decode_compare.sh" "$bin" "$linux" >"$out/decode_compare.log" 2>&1; then
  pass "decode_compare: $(grep -c '^PASS' "$out/decode_compare.log") outputs equal to the Linux build's"
else
  grep '^FAIL' "$out/decode_compare.log" | sed 's/^FAIL /FAIL: /'
  fail "decode_compare (see $out/decode_compare.log)"
fi

# ---- Unregistration -------------------------------------------------------------------------

echo "-- regsvr32 /u $module"
wine_run "regsvr32 /u" 60 regsvr32 /s /u "$module"
rc=$?
check "regsvr32 /s /u Transform.ax exits 0 (exit $rc)" test $rc -eq 0

echo "-- registration_test --expect-absent"
wine_run "registration_test --expect-absent" 60 "$tests_bin/registration_test.exe" --expect-absent
rc=$?
check "registration_test --expect-absent after regsvr32 /u (exit $rc)" test $rc -eq 0

timeout 30 wineserver -w >/dev/null 2>&1
echo "run.sh: $failures failed, in $((SECONDS - started)) s (output in $out)"
[[ $failures -eq 0 ]]
