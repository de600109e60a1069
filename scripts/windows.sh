#!/usr/bin/env bash
# Builds the Windows tree (x86_64, mingw-w64) into build/windows: FFmpeg for Windows first
# (cached by version, see windows-ffmpeg.sh), then the module, the host programs and the Windows
# tests. build/windows/bin ends up holding Transform.ax, tavrimo-decode.exe and every DLL they
# load. Options: --tests runs the tests under Wine afterwards (tests/windows/run.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

run_tests=0
[[ ${1:-} == --tests ]] && run_tests=1

jobs=${JOBS:-$(nproc)}
ffmpeg_prefix=$(scripts/windows-ffmpeg.sh | tail -n1)
dir=build/windows

PKG_CONFIG_LIBDIR=$ffmpeg_prefix/lib/pkgconfig PKG_CONFIG_PATH= \
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_FIND_ROOT_PATH="$ffmpeg_prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DTAVRIMO_WERROR=ON \
    >/dev/null
cmake --build "$dir" -j"$jobs"

# The FFmpeg DLLs and the compiler's own beside the programs, where Windows looks first.
rm -f "$dir"/bin/av*.dll "$dir"/bin/sw*.dll
cp "$ffmpeg_prefix"/bin/*.dll "$dir/bin/"
for dll in libwinpthread-1.dll; do
  found=$(x86_64-w64-mingw32-g++-posix -print-file-name="$dll")
  [[ -f $found ]] && cp -u "$found" "$dir/bin/"
done
echo "windows: built $dir/bin"

if ((run_tests)); then
  tests/windows/run.sh "$PWD/$dir/bin" "$PWD/build/release"
fi
