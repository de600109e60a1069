#include "audio/PcmFormatConverter.h"

#include <cstring>
#include <limits>
#include <new>

namespace {

constexpr uint32_t kInitialCapacity = 500000;
// Room for the widest frame the format test lets through: 6 channels of 16 bits.
constexpr int kMaxFrameBytes = 12;

double processPhase = 0.0;

// Samples are little-endian in the byte stream whatever the host's order.
int ReadSample(const BYTE *frame, int channel, int bits) {
  if (bits == 8) return frame[channel];
  const BYTE *p = frame + channel * 2;
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

void WriteSample(BYTE *frame, int channel, int bits, int value) {
  if (bits == 8) {
    frame[channel] = static_cast<BYTE>(value);
    return;
  }
  const auto v = static_cast<uint16_t>(static_cast<int16_t>(value));
  frame[channel * 2] = static_cast<BYTE>(v & 0xFF);
  frame[channel * 2 + 1] = static_cast<BYTE>(v >> 8);
}

int ConvertWidth(int sample, int fromBits, int toBits) {
  if (fromBits == toBits) return sample;
  if (fromBits == 16) return sample / 256 + 128; // signed 16 to unsigned 8
  return (sample - 128) * 256;                   // unsigned 8 to signed 16
}

} // namespace

PcmFormatConverter::PcmFormatConverter(double *phase)
    : resamplePhase(phase != nullptr ? phase : &processPhase) {
  outputBuffer = new (std::nothrow) BYTE[kInitialCapacity];
  outputCapacity = outputBuffer != nullptr ? kInitialCapacity : 0;
}

PcmFormatConverter::~PcmFormatConverter() { delete[] outputBuffer; }

bool PcmFormatConverter::IsValidFormat(const WAVEFORMATEX *format) {
  if (format == nullptr) return false;
  if (format->nChannels != 1 && format->nChannels != 2 && format->nChannels != 6) return false;
  if (format->wBitsPerSample != 8 && format->wBitsPerSample != 16) return false;
  if (format->nBlockAlign != format->nChannels * (format->wBitsPerSample / 8)) return false;
  return static_cast<uint32_t>(format->nSamplesPerSec * format->nBlockAlign) ==
         format->nAvgBytesPerSec;
}

bool PcmFormatConverter::SetSource(const WAVEFORMATEX *format, const BYTE *data,
                                   uint32_t length) {
  // A rate of 0 passes the format test but leaves no conversion ratio.
  if (!IsValidFormat(format) || format->nSamplesPerSec == 0) return false;
  sourceFormat = *format;
  sourceData = data;
  sourceLength = length;
  return true;
}

bool PcmFormatConverter::Convert(const WAVEFORMATEX *target, const BYTE **outData,
                                 uint32_t *outLength) {
  if (!IsValidFormat(target) || outData == nullptr || outLength == nullptr) return false;
  if (sourceData == nullptr) {
    *outData = nullptr;
    return false;
  }
  if (std::memcmp(target, &sourceFormat, sizeof(WAVEFORMATEX)) == 0) {
    *outLength = sourceLength;
    *outData = sourceData;
    return true;
  }

  const double ratio = static_cast<double>(target->nSamplesPerSec) /
                       static_cast<double>(sourceFormat.nSamplesPerSec);
  const uint32_t sourceAlign = sourceFormat.nBlockAlign;
  const uint32_t targetAlign = target->nBlockAlign;
  const uint32_t framesIn = sourceLength / sourceAlign;

  // As many target frames as the phase will pass, the phase carried in from the block before
  // included: the blocks of one stream then join without a frame lost or made up at any seam.
  // Counted with the very additions the conversion below makes, so that rounding cannot make
  // the two disagree (from a phase of 0 this is the block's length times the ratio, rounded
  // down). A block too large for a 32-bit length is refused, not wrapped around.
  const double bound =
      (*resamplePhase + static_cast<double>(framesIn) * ratio + 1.0) * static_cast<double>(targetAlign);
  if (bound >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return false;
  uint64_t framesOut = 0;
  double counted = *resamplePhase;
  for (uint32_t frame = 0; frame < framesIn; ++frame) {
    counted += ratio;
    while (counted >= 1.0) {
      ++framesOut;
      counted -= 1.0;
    }
  }
  if (framesOut * targetAlign > std::numeric_limits<uint32_t>::max()) return false;
  const uint32_t length = static_cast<uint32_t>(framesOut * targetAlign);

  if (length > outputCapacity) {
    delete[] outputBuffer;
    outputBuffer = new (std::nothrow) BYTE[length];
    outputCapacity = outputBuffer != nullptr ? length : 0;
    if (outputBuffer == nullptr) return false;
  }
  *outLength = length;
  *outData = outputBuffer;

  const int sourceBits = sourceFormat.wBitsPerSample;
  const int targetBits = target->wBitsPerSample;
  const int sourceChannels = sourceFormat.nChannels;
  const int targetChannels = target->nChannels;
  double &phase = *resamplePhase;

  BYTE *write = outputBuffer;
  uint32_t written = 0;
  const BYTE *read = sourceData;
  for (uint32_t frame = 0; frame < framesIn; ++frame, read += sourceAlign) {
    BYTE in[kMaxFrameBytes] = {};
    BYTE out[kMaxFrameBytes] = {};
    phase += ratio;
    std::memcpy(in, read, sourceAlign);
    if (phase < 1.0) continue;

    int left = ReadSample(in, 0, sourceBits);
    int right = ReadSample(in, 1, sourceBits);
    if (sourceChannels == 1 && targetChannels == 2) {
      right = left;
    } else if (sourceChannels == 2 && targetChannels == 1) {
      // Rounded toward minus infinity (an arithmetic shift), for signed and unsigned alike.
      left = (left + right) >> 1;
      right = 0;
    }
    WriteSample(out, 0, targetBits, ConvertWidth(left, sourceBits, targetBits));
    if (targetChannels > 1)
      WriteSample(out, 1, targetBits, ConvertWidth(right, sourceBits, targetBits));

    while (phase >= 1.0) {
      // The length counts exactly the frames the phase passes; only rounding of the phase can
      // bring one more, which finds no room and is dropped. Every input frame still moves the
      // phase on, so that the next block starts where this one really ended.
      if (written < length) {
        std::memcpy(write, out, targetAlign);
        write += targetAlign;
        written += targetAlign;
      }
      phase -= 1.0;
    }
  }

  // The count above is the loop's own, so every frame is written; were one ever missing, it
  // would be silence rather than stale bytes.
  if (written < length)
    std::memset(outputBuffer + written, targetBits == 8 ? 0x80 : 0, length - written);
  return true;
}
