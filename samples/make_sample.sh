#!/usr/bin/env bash
# Writes samples/sample.mpg, the demo clip: 3 s of MPEG-2 video (720x576, 25 fps, B-pictures) with
# AC-3 stereo at 48 kHz in an MPEG-2 program stream. Synthetic sources and bit-exact,
# single-threaded encoders make the same bytes on every run.
#
# Needs: ffmpeg 5.1 (Debian's ffmpeg package).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
command -v ffmpeg >/dev/null || { echo "make_sample.sh: ffmpeg not found (apt-get install ffmpeg)" >&2; exit 1; }

# A plucked tune up the major scale, a note every half second; the right channel plays it a
# fifth higher and softer.
note='(2*floor(2*t)-gte(floor(2*t),3))'
pluck='min(1,200*mod(t,0.5))*exp(-4*mod(t,0.5))'
left="0.45*$pluck*sin(2*PI*261.63*pow(2,$note/12)*mod(t,0.5))"
right="0.3*$pluck*sin(2*PI*392.00*pow(2,$note/12)*mod(t,0.5))"

ffmpeg -hide_banner -nostdin -loglevel error -y \
  -f lavfi -i "testsrc2=size=720x576:rate=25:duration=3" \
  -f lavfi -i "aevalsrc='$left|$right':s=48000:d=3" \
  -c:v mpeg2video -q:v 8 -g 12 -bf 2 -aspect 4:3 -flags:v +bitexact \
  -c:a ac3_fixed -b:a 192k -flags:a +bitexact \
  -threads 1 -map_metadata -1 -fflags +bitexact \
  -f vob "$here/sample.mpg"
ls -l "$here/sample.mpg"
