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
    *.m2v | *.m1v) formats=(i420 iyuv yuy2 uyvy rgb32 nv12 yv12) streams=video ;;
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
# Merit alone: for MPEG-2 video, AC-3 and LPCM the system has no decoder of its own, so the
# graph's intelligent connect must find ours by its registered merit.
for case in "m2v_480p_b.m2v:Video" "ps_ac3.mpg:Audio" "vob_lpcm.vob:Audio"; do
  file=${case%%:*} kind=${case##*:}
  rm -f "$work"/linux.wav "$work"/windows.wav "$work"/linux.raw "$work"/windows.raw
  out=(--video-out @.raw)
  [[ $kind == Audio ]] && out=(--audio-out @.wav)
  decode "$file by merit" "$fixtures/$file" --decoders system --graph "${out[@]}"
  if grep -q "Tavrimo MPEG2 $kind decoder" "$work/wine.log"; then
    echo "PASS $file by merit: the graph chose the Tavrimo $kind decoder"
  else
    echo "FAIL $file by merit: the graph did not choose the Tavrimo $kind decoder"
    failures=$((failures + 1))
  fi
  ext=raw; [[ $kind == Audio ]] && ext=wav
  check "$file by merit" "$work/linux.$ext" "$work/windows.$ext"
done

# Elementary streams read as a plain file reader cuts them, without times.
for file in m2v_480p_b.m2v mp2_48k.mp2 ac3_51.ac3; do
  out=(--video-out @.raw) ext=raw
  [[ $file != *.m2v ]] && out=(--audio-out @.wav) ext=wav
  rm -f "$work"/linux.$ext "$work"/windows.$ext
  decode "$file in chunks" "$fixtures/$file" --delivery chunks:4096 "${out[@]}"
  check "$file in chunks of 4096 bytes" "$work/linux.$ext" "$work/windows.$ext"
done

# File names are not all ASCII: the input and both outputs go by names that the ANSI code page
# cannot all spell.
named=$work/señal-Ω.mp2
cp "$fixtures/mp2_48k.mp2" "$named"
rm -f "$work"/linux-*.wav "$work"/windows-*.wav
decode "a file named in UTF-8" "$named" --audio-out @-señal-Ω.wav
check "a file named in UTF-8" "$work/linux-señal-Ω.wav" "$work/windows-señal-Ω.wav"

echo "decode_compare: $failures failure(s)"
((failures == 0))
