#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# into build/fuzz, replays each target's saved crashes and corpus, then fuzzes each target for
# SECONDS (default 60) on a copy of its corpus.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]      (JOBS=n limits the build to n jobs)
#
# New inputs that widen coverage land in build/fuzz/corpus/<target> (merge the useful ones
# into tests/fuzz/corpus with `-merge=1` by hand); a crash is written to
# build/fuzz/crashes/<target>/ and fails the script. Exit status 0 only when every target ran
# its time without a finding.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
if ! [[ $seconds =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2
  exit 2
fi

scripts/setup.sh --tests
dir=build/fuzz
# FUZZ_OPT=-O1 makes a build that is quicker to compile and slower to run (CI's short runs).
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="${FUZZ_OPT:--O2} -g1 -DNDEBUG" \
  -DTAVRIMO_SANITIZE=address,undefined -DTAVRIMO_FUZZ=ON -DTAVRIMO_BUILD_TESTS=ON -DTAVRIMO_WERROR=OFF >/dev/null
mapfile -t targets < <(grep -v '^$' "$dir/tests/fuzz/targets.txt")
if (($#)); then targets=("$@"); fi
cmake --build "$dir" -j"${JOBS:-$(nproc)}" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# The streaming targets take several samples per input; the others stay small.
max_len() {
  case $1 in
  fuzz_video_stream | fuzz_audio_mpeg | fuzz_audio_ac3 | fuzz_audio_lpcm | fuzz_pcm_converter)
    echo 65536 ;;
  *) echo 8192 ;;
  esac
}

failed=()
for target in "${targets[@]}"; do
  binary=$dir/tests/fuzz/$target
  seeds=tests/fuzz/corpus/$target
  saved=tests/fuzz/regressions/$target
  work=$dir/corpus/$target
  crashes=$dir/crashes/$target
  mkdir -p "$work" "$crashes"
  [[ -d $seeds ]] && cp -n "$seeds"/* "$work"/ 2>/dev/null || true
  # No single allocation of 2 GiB or more: no input of these sizes needs one. The whole
  # process may grow further, as the sanitizer keeps freed memory for a while.
  common=(-timeout=30 -rss_limit_mb=3072 -malloc_limit_mb=2048 -max_len="$(max_len "$target")")
  # FUZZ_SEED fixes libFuzzer's choices, so that a short run goes the same way every time.
  [[ -n ${FUZZ_SEED:-} ]] && common+=(-seed="$FUZZ_SEED")

  echo "== $target: replay"
  inputs=()
  [[ -d $saved ]] && inputs+=("$saved")
  [[ -d $seeds ]] && inputs+=("$seeds")
  if ((${#inputs[@]})) && ! "$binary" -runs=0 "${common[@]}" "${inputs[@]}" \
      >"$crashes/replay.log" 2>&1; then
    echo "   a saved input fails again; see $crashes/replay.log"
    failed+=("$target")
    continue
  fi

  echo "== $target: fuzzing for ${seconds}s"
  if ! "$binary" "${common[@]}" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$crashes/" "$work" >"$crashes/fuzz.log" 2>&1; then
    echo "   finding; see $crashes/fuzz.log and the input in $crashes/"
    failed+=("$target")
    continue
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$crashes/fuzz.log" |
    sed 's/^/   /' || true
done

if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: no findings"
