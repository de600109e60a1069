// A fixture stream cut into whole frames as a demultiplexer cuts them, the graph that runs it
// through the decoder, and what the tests read of the pictures it gives.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "Reference.h"
#include "VideoGraph.h"

namespace tavrimo::test {

// A fixture's bytes cut into frames, and what it says of itself.
struct Stream {
  explicit Stream(const char *file)
      : path(FixturePath(file)), info(ProbeVideo(path)),
        frames(CutFrames(ReadFile(path), AV_CODEC_ID_MPEG2VIDEO)) {
    for (const auto &frame : frames) largest = std::max(largest, frame.size());
  }
  // The indices of the frames that begin with a sequence header.
  std::vector<size_t> SequenceHeaderFrames() const {
    std::vector<size_t> found;
    for (size_t i = 0; i < frames.size(); ++i)
      if (frames[i].size() >= 4 && frames[i][0] == 0 && frames[i][1] == 0 && frames[i][2] == 1 &&
          frames[i][3] == 0xB3)
        found.push_back(i);
    return found;
  }
  // The reference decode of the stream from frame `from` on.
  VideoReference TailReference(size_t from) const {
    std::vector<uint8_t> tail;
    for (size_t i = from; i < frames.size(); ++i)
      tail.insert(tail.end(), frames[i].begin(), frames[i].end());
    return DecodeVideoReference(tail, AV_CODEC_ID_MPEG2VIDEO);
  }
  CMediaType InputType() const { return FixtureInputType(false, info.width, info.height); }

  std::string path;
  VideoStreamInfo info;
  std::vector<std::vector<uint8_t>> frames;
  size_t largest = 0;
};

// A graph for the stream with the decoder's offered VIDEOINFOHEADER type of table row `row`.
struct Running {
  Running(const Stream &stream, int row, size_t largest = 0)
      : graph(stream.InputType(), largest ? largest : stream.largest,
              VideoOutputFormatTable[row].mediaSubtype) {
    EXPECT_EQ(graph.ConnectInput(), S_OK);
    CMediaType offered;
    EXPECT_EQ(graph.decoder->GetMediaType(OfferPosition(row, false), &offered), S_OK);
    EXPECT_EQ(graph.ConnectOutput(&offered), S_OK);
  }
  void SendAll(const Stream &stream, size_t from = 0, size_t to = SIZE_MAX) {
    for (size_t i = from; i < std::min(to, stream.frames.size()); ++i)
      ASSERT_EQ(graph.feed->Push(stream.frames[i]), S_OK) << i;
  }
  void Finish() {
    ASSERT_EQ(graph.feed->EndOfStream(), S_OK);
    ASSERT_TRUE(graph.renderer->WaitForEndOfStream(1, kPatience));
    ASSERT_EQ(graph.Stop(), S_OK);
  }
  VideoGraph graph;
};

inline std::vector<std::vector<uint8_t>> BytesOf(const std::vector<RecordedPicture> &pictures) {
  std::vector<std::vector<uint8_t>> bytes;
  for (const auto &picture : pictures) bytes.push_back(picture.bytes);
  return bytes;
}

// The display position of each frame: the GOP's first picture number plus the temporal
// reference of the frame's picture header.
inline std::vector<int> DisplayPositions(const std::vector<std::vector<uint8_t>> &frames) {
  std::vector<int> positions;
  int gopStart = 0, pictures = 0;
  for (const auto &frame : frames) {
    for (size_t i = 0; i + 5 < frame.size(); ++i) {
      if (frame[i] || frame[i + 1] || frame[i + 2] != 1) continue;
      if (frame[i + 3] == 0xB8) gopStart = pictures;
      if (frame[i + 3] == 0x00) {
        const int temporalReference = (frame[i + 4] << 2) | (frame[i + 5] >> 6);
        positions.push_back(gopStart + temporalReference);
        break;
      }
    }
    ++pictures;
  }
  return positions;
}

// An I420 picture scaled as the decoder scales pictures whose size is not the negotiated one.
inline std::vector<uint8_t> Scaled(const std::vector<uint8_t> &i420, int width, int height,
                                   int toWidth, int toHeight) {
  SwsContext *context =
      sws_getContext(width, height, AV_PIX_FMT_YUV420P, toWidth, toHeight, AV_PIX_FMT_YUV420P,
                     kReferenceSwsFlags, nullptr, nullptr, nullptr);
  EXPECT_NE(context, nullptr);
  const uint8_t *from[4] = {};
  int fromLines[4] = {};
  av_image_fill_arrays(const_cast<uint8_t **>(from), fromLines, i420.data(), AV_PIX_FMT_YUV420P,
                       width, height, 1);
  std::vector<uint8_t> out(PictureSize(AV_PIX_FMT_YUV420P, toWidth, toHeight));
  uint8_t *to[4] = {};
  int toLines[4] = {};
  av_image_fill_arrays(to, toLines, out.data(), AV_PIX_FMT_YUV420P, toWidth, toHeight, 1);
  sws_scale(context, from, fromLines, 0, height, to, toLines);
  sws_freeContext(context);
  return out;
}

} // namespace tavrimo::test
