#!/usr/bin/env bash
# Writes the small streams that only the codec routine tests use into data/ (the shared streams
# live in tests/fixtures/data). Bit-exact, single-threaded encoding: a rerun gives the same bytes,
# which data/SHA256SUMS records.
#
# Needs: ffmpeg 5.1 (Debian's ffmpeg package).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=$here/data
mkdir -p "$out"

command -v ffmpeg >/dev/null || { echo "make_data.sh: ffmpeg not found (apt-get install ffmpeg)" >&2; exit 1; }

ff() { ffmpeg -hide_banner -nostdin -loglevel error -y "$@"; }
exact=(-threads 1 -map_metadata -1 -fflags +bitexact -flags:a +bitexact)

# AC-3 mono (1/0), 0.2 s: the decoder's stereo downmix must leave a mono stream mono.
ff -f lavfi -i "aevalsrc=0.4*sin(2*PI*440*t):s=48000:d=0.2" -c:a ac3_fixed -b:a 64k \
  "${exact[@]}" -f ac3 "$out/ac3_10.ac3"

(cd "$out" && LC_ALL=C ls | grep -v '^SHA256SUMS$' | xargs sha256sum >SHA256SUMS)
