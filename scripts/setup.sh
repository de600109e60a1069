#!/usr/bin/env bash
# Installs the Debian packages the project needs, in three steps; each takes the ones before it:
#
#   scripts/setup.sh             building, installing and decoding: the compiler, CMake, Ninja,
#                                FFmpeg's libraries, nlohmann-json and CLI11 (scripts/demo.sh)
#   scripts/setup.sh --tests     and the tests and the benchmarks: GoogleTest, Google Benchmark,
#                                the ffmpeg program the tests compare with, clang with its
#                                sanitizer and libFuzzer run-time libraries, python3, groff for
#                                the man pages, mpeg2dec, mpg123 and time (scripts/test.sh,
#                                fuzz.sh, bench/run.sh)
#   scripts/setup.sh --windows   and the Windows build and its tests under Wine: mingw-w64,
#                                Wine with the GStreamer plugins its MPEG-1 splitter uses, nasm
#                                and FFmpeg's source package (scripts/windows.sh)
#
# Safe to run again: it only asks apt for what is missing.
set -euo pipefail

tests=0 windows=0
case ${1:-} in
'') ;;
--tests) tests=1 ;;
--windows) tests=1 windows=1 ;;
*)
  echo "usage: scripts/setup.sh [--tests | --windows]" >&2
  exit 2
  ;;
esac

packages=(
  build-essential cmake ninja-build pkg-config
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev
  nlohmann-json3-dev libcli11-dev libcairo2-dev fonts-dejavu-core
)
if ((tests)); then
  packages+=(
    git python3 libgtest-dev libgmock-dev libbenchmark-dev ffmpeg
    clang libclang-rt-dev groff-base mpeg2dec mpg123 time
  )
fi
if ((windows)); then
  packages+=(
    g++-mingw-w64-x86-64-posix wine wine64 nasm dpkg-dev xz-utils
    gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly gstreamer1.0-plugins-bad
  )
fi

sudo_cmd=()
[[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
updated=0

# FFmpeg for Windows is built from the very source package Debian builds its FFmpeg from, so
# apt needs source entries that mirror the binary ones.
if ((windows)) && [[ ! -f /etc/apt/sources.list.d/tavrimo-deb-src.sources ]] &&
  ! grep -rqs '^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/tavrimo-deb-src.sources >/dev/null
  else
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/tavrimo-deb-src.list >/dev/null
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  updated=1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  ((updated)) || "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi
