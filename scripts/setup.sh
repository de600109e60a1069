#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the demo and the benchmarks need,
# and with --windows what the Windows build and its tests under Wine need as well (mingw-w64,
# Wine with the GStreamer plugins its MPEG-1 splitter uses, nasm, and FFmpeg's source package).
# Safe to run again: it only asks apt for what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev
  ffmpeg nlohmann-json3-dev libcli11-dev
  clang libclang-rt-dev
  mpeg2dec time
)
windows=0
[[ ${1:-} == --windows ]] && windows=1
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
