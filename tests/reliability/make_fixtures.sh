#!/usr/bin/env bash
# Writes the few streams of the damaged-stream tests that cannot be made from tests/fixtures/data
# in memory: an MPEG-2 4:2:2 profile stream. Same rules as tests/fixtures/make_fixtures.sh:
# synthetic source, bit-exact single-threaded encoder, data/SHA256SUMS records the bytes.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=$here/data
mkdir -p "$out"

command -v ffmpeg >/dev/null || { echo "make_fixtures.sh: ffmpeg not found (apt-get install ffmpeg)" >&2; exit 1; }

ff() { ffmpeg -hide_banner -nostdin -loglevel error -y "$@"; }
exact=(-threads 1 -map_metadata -1 -fflags +bitexact -flags:v +bitexact)

# 4:2:2 profile (profile 0), 176x144, 25 fps, 8 pictures with B-pictures, two sequence headers.
ff -f lavfi -i "testsrc2=size=176x144:rate=25" -frames:v 8 -pix_fmt yuv422p -c:v mpeg2video \
  -profile:v 0 -level:v 5 -q:v 6 -g 4 -bf 2 "${exact[@]}" -f mpeg2video "$out/m2v_422.m2v"

(cd "$out" && find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%f\n' | LC_ALL=C sort |
  xargs sha256sum >SHA256SUMS)
du -sh "$out"
