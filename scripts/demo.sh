#!/usr/bin/env bash
# Decodes the shipped sample through a filter graph, as a user would from a fresh clone:
# installs what building and decoding need (scripts/setup.sh, without the tests' packages),
# builds the module and the programs, registers Transform.ax into a registry inside the build
# folder and decodes samples/sample.mpg into Y4M and WAV files.
#
#   scripts/demo.sh [BUILD_DIR]      (default build/release; output in out/demo)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

build=${1:-build/release}
# The same configuration as the test command's optimised build, so that the two share it, but
# without the tests, whose packages (GoogleTest) this script does not install; scripts/test.sh
# turns them on again.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DTAVRIMO_WERROR=ON -DTAVRIMO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target Transform tavrimo-regsvr tavrimo-decode

[[ -f samples/sample.mpg ]] || samples/make_sample.sh

# The registry lives in the build folder, so the demo leaves the user's own one alone.
export TAVRIMO_REGISTRY=$PWD/$build/registry.json
"$build/host/regsvr/tavrimo-regsvr" -s "$build/source/Transform.ax"

out=out/demo
mkdir -p "$out"
"$build/host/app/tavrimo-decode" samples/sample.mpg \
  --video-out "$out/sample.y4m" --audio-out "$out/sample.wav" --thumbnails "$out/sample.png"
echo "demo: the pictures, the sound and a contact sheet are in $out/ (sample.y4m, sample.wav, sample.png)"
