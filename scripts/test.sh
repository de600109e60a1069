#!/usr/bin/env bash
# Builds and runs the whole suite three ways: a normal build, AddressSanitizer with
# UndefinedBehaviorSanitizer (any report fails), and ThreadSanitizer for the threaded tests;
# then replays the fuzz targets' saved inputs and corpora and fuzzes each for a few seconds;
# last, builds the module and the host for Windows and runs them inside Wine's DirectShow.
# It installs every package that all of this needs first (scripts/setup.sh --windows, which
# takes in --tests).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --windows

# The layers' one direction, before anything is built: a wrong include fails at once.
python3 scripts/check-layers.py

jobs=$(nproc)
# Each phase says how long it took, so that a slow CI run shows where its time went.
phase_start=$SECONDS
phase_done() { echo "== $1 took $((SECONDS - phase_start)) s"; phase_start=$SECONDS; }
# run_suite NAME TARGET [cmake options...]
run_suite() {
  local name=$1 target=$2; shift 2
  local dir=build/$name
  echo "== $name"
  cmake -S . -B "$dir" -G Ninja -DTAVRIMO_WERROR=ON -DTAVRIMO_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" --target "$target"
}

# The optimised build is checked without debug information, the sanitizer builds with little
# optimisation: compiling the tests under the sanitizers at -O2 costs several times as long.
run_suite release all -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
ctest --test-dir build/release --output-on-failure -j"$jobs"
phase_done release

run_suite asan all -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0" \
  -DTAVRIMO_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j"$jobs"
phase_done asan

run_suite tsan threaded_tests -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1" \
  -DTAVRIMO_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan --output-on-failure -j"$jobs" -L threaded --no-tests=ignore
phase_done tsan

# A short, bounded run: the saved crashes and corpora must pass, and a few seconds of fuzzing
# each catch what a change broke on the way in. Longer runs: scripts/fuzz.sh SECONDS.
FUZZ_OPT=-O1 FUZZ_SEED=1 JOBS=$jobs scripts/fuzz.sh 5
phase_done fuzz

# The module as a Windows DLL on a DirectShow runtime we did not write: registration, graphs of
# the system's own filters, and every fixture against the optimised Linux build's output.
JOBS=$jobs scripts/windows.sh --tests
phase_done windows
