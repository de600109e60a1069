#!/usr/bin/env bash
# Builds FFmpeg for Windows (x86_64, mingw-w64) from Debian's own source package, with only what
# the module and the host programs use. The result is cached outside the clone, keyed by the
# version, so that a second run (and every CI run after the first) reuses it.
#   scripts/windows-ffmpeg.sh            prints the install prefix on its last line
set -euo pipefail

cache=${TAVRIMO_CACHE:-$HOME/.cache/tavrimo}
src_dir=$cache/src
jobs=${JOBS:-$(nproc)}

# The version is the one Debian builds its own FFmpeg from, so both platforms decode alike.
version=$(dpkg-query -W -f='${Version}' libavcodec-dev 2>/dev/null | sed 's/^[0-9]*://; s/-.*//')
[[ -n $version ]] || { echo "windows-ffmpeg: libavcodec-dev is not installed" >&2; exit 1; }

# What the build takes; a change here changes the key, so an old build is never reused.
components=(
  --enable-decoder=mpeg1video,mpeg2video,mp1,mp1float,mp2,mp2float,mp3,mp3float
  --enable-decoder=ac3,ac3_fixed,pcm_dvd,pcm_s16be,pcm_s16le
  --enable-parser=mpegvideo,mpegaudio,ac3
  --enable-demuxer=mpegps,mpegts,mpegvideo,mp3,ac3,pcm_s16be,wav,m4v
  --enable-protocol=file,pipe
  --enable-swscale --enable-swresample --enable-avformat --enable-avcodec
  --disable-avdevice --disable-avfilter --disable-postproc
)
key=$(printf '%s\n' "$version" "${components[@]}" | sha256sum | cut -c1-12)
prefix=$cache/ffmpeg-win64-$version-$key

if [[ -f $prefix/.complete ]]; then
  echo "$prefix"
  exit 0
fi

source_tree=$src_dir/ffmpeg-$version
if [[ ! -f $source_tree/configure ]]; then
  mkdir -p "$src_dir"
  # Needs deb-src entries: scripts/setup.sh --windows adds them.
  (cd "$src_dir" && apt-get source -qq --download-only "ffmpeg=$(dpkg-query -W -f='${Version}' libavcodec-dev)")
  dsc=$(ls "$src_dir"/ffmpeg_"$version"*.dsc | head -n1)
  rm -rf "$source_tree"
  dpkg-source -x "$dsc" "$source_tree" >/dev/null
fi

build=$cache/build-ffmpeg-win64-$version-$key
rm -rf "$build" "$prefix"
mkdir -p "$build"
echo "windows-ffmpeg: building FFmpeg $version for Windows into $prefix" >&2
(
  cd "$build"
  "$source_tree/configure" --prefix="$prefix" \
    --target-os=mingw32 --arch=x86_64 --cross-prefix=x86_64-w64-mingw32- \
    --enable-shared --disable-static --disable-everything --disable-programs --disable-doc \
    --disable-autodetect --disable-debug --enable-w32threads \
    "${components[@]}" >configure.log 2>&1 || { tail -n 30 configure.log >&2; exit 1; }
  make -j"$jobs" >make.log 2>&1 || { tail -n 30 make.log >&2; exit 1; }
  make install >install.log 2>&1
)
rm -rf "$build"
touch "$prefix/.complete"
# Builds for other versions or component lists are not used again.
for old in "$cache"/ffmpeg-win64-*; do
  [[ $old == "$prefix" ]] || rm -rf "$old"
done
echo "$prefix"
