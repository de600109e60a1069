// PcmFormatConverter with arbitrary pairs of formats and data.
//
// Input: source format, target format (Format() below), 2 bytes of starting phase (a
// fraction of one frame), 1 byte of choices (bit 0: the target is the source format itself;
// bit 1: convert a second time on the same object), then the source bytes.
#include <cmath>
#include <cstring>

#include <mmreg.h>

#include "FuzzInput.h"
#include "audio/PcmFormatConverter.h"

using namespace tavrimo::fuzz;

namespace {

// Conversions whose output the converter would have to allocate beyond this are skipped:
// their size follows from the rates by design, and they only slow the fuzzer down.
constexpr double kLargestOutput = 2.0 * 1024 * 1024;

// 1 byte shape: bits 0-1 channels (1, 2, 6, or the next byte), bits 2-3 bits (8, 16, or the
// next byte), bit 4 block align and byte rate from the input instead of computed, bit 5 a
// format tag of 1, bit 6 cbSize of 1; then 1 byte rate choice (a common rate, or with bit 7
// a 4-byte rate).
WAVEFORMATEX Format(FuzzInput &in) {
  static const DWORD kRates[] = {44100, 48000, 22050, 32000, 11025, 8000, 96000, 16000, 0, 1};
  WAVEFORMATEX wfx{};
  const uint8_t shape = in.U8();
  switch (shape & 3) {
  case 0: wfx.nChannels = 1; break;
  case 1: wfx.nChannels = 2; break;
  case 2: wfx.nChannels = 6; break;
  default: wfx.nChannels = in.U8(); break;
  }
  switch ((shape >> 2) & 3) {
  case 0: wfx.wBitsPerSample = 8; break;
  case 1:
  case 2: wfx.wBitsPerSample = 16; break;
  default: wfx.wBitsPerSample = in.U8(); break;
  }
  const uint8_t rate = in.U8();
  wfx.nSamplesPerSec = (rate & 0x80) ? in.U32() : kRates[rate % 10];
  if (shape & 0x10) {
    wfx.nBlockAlign = in.U16();
    wfx.nAvgBytesPerSec = in.U32();
  } else {
    wfx.nBlockAlign = static_cast<WORD>(wfx.nChannels * (wfx.wBitsPerSample / 8));
    wfx.nAvgBytesPerSec = wfx.nSamplesPerSec * wfx.nBlockAlign;
  }
  wfx.wFormatTag = (shape & 0x20) ? 1 : 0;
  wfx.cbSize = (shape & 0x40) ? 1 : 0;
  return wfx;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  const WAVEFORMATEX source = Format(in);
  WAVEFORMATEX target = Format(in);
  double phase = in.U16() / 65536.0;
  const uint8_t choices = in.U8();
  if (choices & 1) target = source;
  size_t length = 0;
  const uint8_t *bytes = in.Bytes(in.Remaining(), &length);

  const bool valid =
      PcmFormatConverter::IsValidFormat(&source) && PcmFormatConverter::IsValidFormat(&target);
  if (valid && source.nSamplesPerSec != 0) {
    const double ratio = static_cast<double>(target.nSamplesPerSec) / source.nSamplesPerSec;
    const double frames = static_cast<double>(length / source.nBlockAlign);
    if (frames * target.nBlockAlign * ratio > kLargestOutput) return 0;
  }

  PcmFormatConverter converter(&phase);
  const bool accepted = converter.SetSource(&source, bytes, static_cast<uint32_t>(length));
  const BYTE *out = nullptr;
  uint32_t outLength = 0;
  double phaseBefore = phase;
  const bool converted = converter.Convert(&target, &out, &outLength);
  if (!accepted || !PcmFormatConverter::IsValidFormat(&target)) {
    Check(!converted, "a conversion went ahead with a format the converter refuses");
    return 0;
  }
  Check(converted, "a conversion between two valid formats failed");
  if (std::memcmp(&source, &target, sizeof(WAVEFORMATEX)) == 0) {
    Check(out == bytes && outLength == length, "identical formats did not hand out the source");
    return 0;
  }
  const double ratio = static_cast<double>(target.nSamplesPerSec) / source.nSamplesPerSec;
  const double framesIn = static_cast<double>(length / source.nBlockAlign);
  // At most the frames the rates give, plus what the phase carried in from before.
  auto checkResult = [&](const BYTE *bytesOut, uint32_t lengthOut) {
    Check(bytesOut != nullptr || lengthOut == 0, "converted bytes without a pointer");
    Check(lengthOut % target.nBlockAlign == 0, "converted bytes are not whole target frames");
    const double frames = std::floor(framesIn * ratio + phaseBefore + 1.0);
    Check(lengthOut <= frames * target.nBlockAlign, "more converted bytes than the rates allow");
    Check(std::isfinite(phase) && phase >= 0.0, "the resampling phase went astray");
    if (lengthOut) Touch(bytesOut, lengthOut);
  };
  checkResult(out, outLength);

  if (choices & 2) {
    // Each conversion starts again at the beginning of the source, from the phase left.
    const BYTE *again = nullptr;
    uint32_t againLength = 0;
    phaseBefore = phase;
    Check(converter.Convert(&target, &again, &againLength), "a second conversion failed");
    checkResult(again, againLength);
  }
  return 0;
}
