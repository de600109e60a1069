// Walks the frame headers of an MPEG audio elementary stream, so that a test knows how much
// sound a file holds without asking the splitter or the decoder under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "filters/MpegAudioHeader.h"

namespace wintest {

struct MpegAudioStream {
  int frames = 0;
  int layer = 0;            // 1, 2 or 3
  int sampleRate = 0;       // of the first frame
  int channels = 0;         // of the first frame
  int samplesPerFrame = 0;  // of the first frame
  int64_t totalSamples = 0; // per channel, over every frame
  size_t firstFrameOffset = 0;
  size_t bytesWalked = 0; // up to the end of the last whole frame
};

using tavrimo::host::MpegAudioHeader;
using tavrimo::host::ParseMpegAudioHeader;

// Whole frames from the first header on, each header following the one before; the walk
// stops at the first place where no header follows.
inline MpegAudioStream WalkMpegAudio(const std::vector<uint8_t> &data) {
  MpegAudioStream s;
  size_t at = 0;
  MpegAudioHeader h;
  while (at + 4 <= data.size() && !ParseMpegAudioHeader(&data[at], h)) ++at;
  s.firstFrameOffset = at;
  while (at + 4 <= data.size() && ParseMpegAudioHeader(&data[at], h) &&
         at + static_cast<size_t>(h.frameLength) <= data.size()) {
    if (s.frames == 0) {
      s.layer = h.layer;
      s.sampleRate = h.sampleRate;
      s.channels = h.channels;
      s.samplesPerFrame = h.samplesPerFrame;
    }
    ++s.frames;
    s.totalSamples += h.samplesPerFrame;
    at += static_cast<size_t>(h.frameLength);
  }
  s.bytesWalked = at;
  return s;
}

} // namespace wintest
