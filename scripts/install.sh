#!/usr/bin/env bash
# Builds the module and the programs and installs them into PREFIX (default /usr/local):
# installs what building and decoding need (scripts/setup.sh), builds into build/release with
# the demo's configuration, then `cmake --install`. The programs go to PREFIX/bin, Transform.ax
# and the libraries they load to PREFIX/lib/tavrimo, the man pages to PREFIX/share/man and the
# README to PREFIX/share/doc/tavrimo. Registering the module is each user's own step (the
# registry is per user); the script says how.
#
#   scripts/install.sh [PREFIX]      (BUILD_DIR=... builds elsewhere; DESTDIR=... stages)
set -euo pipefail
cd "$(dirname "$0")/.."

if (($# > 1)) || [[ ${1:-} == -* ]]; then
  echo "usage: scripts/install.sh [PREFIX]" >&2
  exit 2
fi
prefix=$(realpath -m "${1:-/usr/local}")
scripts/setup.sh

build=${BUILD_DIR:-build/release}
# The demo's configuration (and the test command's, less the tests), so that all three share it.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DTAVRIMO_WERROR=ON -DTAVRIMO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target Transform tavrimo-regsvr tavrimo-decode

# Into a folder that is not the user's own (/usr/local) through sudo, as apt's packages are.
sudo_cmd=()
target=${DESTDIR:-}$prefix
while [[ ! -e $target ]]; do target=$(dirname "$target"); done
[[ $(id -u) -ne 0 && ! -w $target ]] && sudo_cmd=(sudo)
"${sudo_cmd[@]}" cmake --install "$build" --prefix "$prefix"

moduledir=$(sed -n 's/^TAVRIMO_INSTALL_MODULEDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
bindir=$(sed -n 's/^CMAKE_INSTALL_BINDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
echo "install: done; each user registers the module once:"
echo "  $prefix/$bindir/tavrimo-regsvr $prefix/$moduledir/Transform.ax"
