// The header of an MPEG audio frame (any layer, MPEG-1, 2 or 2.5): what it says of the frame.
// Header-only and without dependencies, so that programs that link none of the host's
// libraries can read frames the same way.
#pragma once

#include <cstdint>

namespace tavrimo::host {

struct MpegAudioHeader {
  int version = 0; // 1 MPEG-1, 2 MPEG-2, 25 MPEG-2.5
  int layer = 0;
  int bitrateKbps = 0;
  int sampleRate = 0;
  int channels = 0;
  int frameLength = 0;
  int samplesPerFrame = 0;
};

inline bool ParseMpegAudioHeader(const uint8_t *p, MpegAudioHeader &h) {
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
  const int versionBits = (p[1] >> 3) & 3;
  const int layerBits = (p[1] >> 1) & 3;
  const int bitrateIndex = (p[2] >> 4) & 15;
  const int rateIndex = (p[2] >> 2) & 3;
  const int padding = (p[2] >> 1) & 1;
  const int mode = (p[3] >> 6) & 3;
  if (versionBits == 1 || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 ||
      rateIndex == 3)
    return false;
  static const int kRates[3] = {44100, 48000, 32000};
  static const int kBitrates[2][3][15] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
  h.version = versionBits == 3 ? 1 : versionBits == 2 ? 2 : 25;
  h.layer = 4 - layerBits;
  const int lsf = h.version == 1 ? 0 : 1;
  h.bitrateKbps = kBitrates[lsf][h.layer - 1][bitrateIndex];
  h.sampleRate = kRates[rateIndex] >> (h.version == 1 ? 0 : h.version == 2 ? 1 : 2);
  h.channels = mode == 3 ? 1 : 2;
  const int bps = h.bitrateKbps * 1000;
  if (h.layer == 1) {
    h.samplesPerFrame = 384;
    h.frameLength = (12 * bps / h.sampleRate + padding) * 4;
  } else if (h.layer == 2 || h.version == 1) {
    h.samplesPerFrame = 1152;
    h.frameLength = 144 * bps / h.sampleRate + padding;
  } else {
    h.samplesPerFrame = 576;
    h.frameLength = 72 * bps / h.sampleRate + padding;
  }
  return h.frameLength > 4;
}

} // namespace tavrimo::host
