#!/usr/bin/env bash
# Builds the project and decodes the shipped sample through a filter graph.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j"$(nproc)"

decoder=build/release/host/tavrimo-decode
if [[ ! -x $decoder ]]; then
  echo "demo: the host programs are not built yet; running the platform checks that exist instead"
  ctest --test-dir build/release -j"$(nproc)"
  exit 0
fi

out=out/demo
mkdir -p "$out"
export TAVRIMO_REGISTRY=$PWD/build/release/registry.json
build/release/host/tavrimo-regsvr -s build/release/source/Transform.ax
"$decoder" samples/sample.mpg --video-out "$out/sample.y4m" --audio-out "$out/sample.wav"
echo "demo: decoded pictures and sound are in $out/"
