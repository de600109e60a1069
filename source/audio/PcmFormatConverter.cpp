#include "audio/PcmFormatConverter.h"

#include <cmath>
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

// An output frame of any layout the format test lets through; only its first `size` bytes
// are written out.
struct WideFrame {
  BYTE bytes[kMaxFrameBytes];
  uint32_t size;
};

void Store(BYTE *at, const uint32_t &frame) { std::memcpy(at, &frame, sizeof(frame)); }
void Store(BYTE *at, const WideFrame &frame) { std::memcpy(at, frame.bytes, frame.size); }
uint32_t FrameBytes(const uint32_t &) { return sizeof(uint32_t); }
uint32_t FrameBytes(const WideFrame &frame) { return frame.size; }

// Sample and hold: every input frame moves the phase on by the ratio; each whole step it
// passes writes the frame that input frame makes once. Input frames that pass none are not
// read. At most roomFrames are written; the phase moves on all the same, so that the next
// block starts where this one really ended. Returns the frames written.
template <typename Frame, typename MakeFrame>
uint32_t Resample(const BYTE *read, uint32_t framesIn, uint32_t sourceAlign, double ratio,
                  double &phase, BYTE *write, uint32_t roomFrames, MakeFrame makeFrame) {
  double p = phase;
  uint32_t written = 0;
  for (uint32_t i = 0; i < framesIn; ++i, read += sourceAlign) {
    p += ratio;
    if (p < 1.0) continue;
    const Frame frame = makeFrame(read);
    const uint32_t size = FrameBytes(frame);
    do {
      if (written < roomFrames) {
        Store(write, frame);
        write += size;
        ++written;
      }
      p -= 1.0;
    } while (p >= 1.0);
  }
  phase = p;
  return written;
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

bool PcmFormatConverter::SetSource(const WAVEFORMATEX *format, const BYTE *data, uint32_t length) {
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
  // The loop below counts them with the very additions that move the phase, so rounding cannot
  // make the length and the frames written disagree. Room is made beforehand for what the
  // rates allow plus two frames, more than rounding can add (each addition errs by far less
  // than a frame in 2^20 over any block a 32-bit length can hold, and taking 1.0 away from a
  // phase of 1.0 or more is exact). A block too large for a 32-bit length is refused, not
  // wrapped around.
  const double bound = std::floor(*resamplePhase + static_cast<double>(framesIn) * ratio) + 2.0;
  if (!(bound * static_cast<double>(targetAlign) <
        static_cast<double>(std::numeric_limits<uint32_t>::max())))
    return false;
  const uint32_t room = static_cast<uint32_t>(bound) * targetAlign;

  if (room > outputCapacity) {
    delete[] outputBuffer;
    outputBuffer = new (std::nothrow) BYTE[room];
    outputCapacity = outputBuffer != nullptr ? room : 0;
    if (outputBuffer == nullptr) return false;
  }

  const uint32_t roomFrames = room / targetAlign;
  uint32_t framesOut = 0;
  double &phase = *resamplePhase;
  if (sourceFormat.wBitsPerSample == 16 && target->wBitsPerSample == 16 && target->nChannels == 2) {
    // What the audio decoder asks for all the time: 16-bit stereo out of 16-bit mono, stereo
    // or surround. An output frame is bytes of its input frame as they stand (mono: the one
    // sample twice), so it is moved as one 32-bit word.
    if (sourceFormat.nChannels == 1) {
      framesOut = Resample<uint32_t>(sourceData, framesIn, sourceAlign, ratio, phase, outputBuffer,
                                     roomFrames, [](const BYTE *in) {
                                       uint16_t sample;
                                       std::memcpy(&sample, in, 2);
                                       const uint16_t both[2] = {sample, sample};
                                       uint32_t frame;
                                       std::memcpy(&frame, both, 4);
                                       return frame;
                                     });
    } else {
      framesOut = Resample<uint32_t>(sourceData, framesIn, sourceAlign, ratio, phase, outputBuffer,
                                     roomFrames, [](const BYTE *in) {
                                       uint32_t frame;
                                       std::memcpy(&frame, in, 4);
                                       return frame;
                                     });
    }
  } else {
    const int sourceBits = sourceFormat.wBitsPerSample;
    const int targetBits = target->wBitsPerSample;
    const int sourceChannels = sourceFormat.nChannels;
    const int targetChannels = target->nChannels;
    framesOut = Resample<WideFrame>(
        sourceData, framesIn, sourceAlign, ratio, phase, outputBuffer, roomFrames,
        [=](const BYTE *in) {
          int left = ReadSample(in, 0, sourceBits);
          int right = sourceChannels > 1 ? ReadSample(in, 1, sourceBits) : 0;
          if (sourceChannels == 1 && targetChannels == 2) {
            right = left;
          } else if (sourceChannels == 2 && targetChannels == 1) {
            // Rounded toward minus infinity (an arithmetic shift), for signed and unsigned
            // alike.
            left = (left + right) >> 1;
            right = 0;
          }
          // Channels beyond the second stay zero bytes, also in 8-bit output.
          WideFrame frame{};
          frame.size = targetAlign;
          WriteSample(frame.bytes, 0, targetBits, ConvertWidth(left, sourceBits, targetBits));
          if (targetChannels > 1)
            WriteSample(frame.bytes, 1, targetBits, ConvertWidth(right, sourceBits, targetBits));
          return frame;
        });
  }

  *outLength = framesOut * targetAlign;
  *outData = outputBuffer;
  return true;
}
