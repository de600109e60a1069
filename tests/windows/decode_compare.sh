#!/usr/bin/env bash
# Decodes every fixture through the system's graph under Wine (tavrimo-decode.exe with the
# registered Transform.ax) and through the Linux build, and checks that both write the same
# bytes: every picture in each output format, every sample of sound.
#   decode_compare.sh WINDOWS_BIN_DIR LINUX_BUILD_DIR
# Expects WINEPREFIX to name a prefix where Transform.ax is registered.
set -euo pipefail
bin=$1 linux=$2
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$here/../fixtures/data
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export TAVRIMO_REGISTRY=$work/registry.json
"$linux/host/regsvr/tavrimo-regsvr" "$linux/source/Transform.ax" >/dev/null

failures=0
check() { # NAME LINUX_FILE WINDOWS_FILE
  if [[ ! -s $2 ]]; then
    echo "FAIL $1: the Linux build wrote nothing"; failures=$((failures + 1))
  elif cmp -s "$2" "$3"; then
    echo "PASS $1 ($(stat -c %s "$2") bytes)"
  else
    echo "FAIL $1: $(cmp "$2" "$3" 2>&1 | head -n1)"; failures=$((failures + 1))
  fi
}
# decode NAME INPUT ARGS...: runs both programs with the same arguments; outputs go to
# $work/linux.* and $work/windows.*.
decode() {
  local name=$1 input=$2; shift 2
  local args=("$@")
  "$linux/host/app/tavrimo-decode" "$input" --quiet "${args[@]//@/$work/linux}" ||
    echo "FAIL $name: the Linux build failed"
  # Wine's own services may hold on to a pipe, so its output goes to a file, never a pipe.
  if ! (cd "$bin" && wine tavrimo-decode.exe "Z:$input" --quiet \
          "${args[@]//@/Z:$work/windows}" >"$work/wine.log" 2>&1); then
    echo "FAIL $name: tavrimo-decode.exe failed:"
    grep 'tavrimo-decode' "$work/wine.log" || tail -n 5 "$work/wine.log"
  fi
}

for path in "$fixtures"/*; do
  file=$(basename "$path")
  case $file in
    *.m2v | *.m1v) formats=(i420 iyuv yuy2 uyvy rgb32) streams=video ;;
    *.mpg | *.vob | *.ts) formats=(i420) streams="video audio" ;;
    *.mp1 | *.mp2 | *.mp3 | *.ac3) formats=() streams=audio ;;
    *) continue ;;
  esac
  if [[ $streams == *audio* ]]; then
    rm -f "$work"/linux.wav "$work"/windows.wav
    decode "$file" "$path" --audio-out @.wav
    check "$file sound" "$work/linux.wav" "$work/windows.wav"
  fi
  for format in "${formats[@]}"; do
    rm -f "$work"/linux.raw "$work"/windows.raw
    decode "$file" "$path" --format "$format" --video-out @.raw
    check "$file $format" "$work/linux.raw" "$work/windows.raw"
  done
done
echo "decode_compare: $failures failure(s)"
((failures == 0))
