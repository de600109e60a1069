// A small graph around the video decoder: a feed that the test thread (or a thread of the
// test's) pushes samples through as an upstream filter would, the decoder, and a renderer that
// records what it receives (the shared test filters). The renderer can hold every buffer it
// gets, keep Receive waiting after recording the picture, and attach a media type to the
// buffers its allocator lends, as a video renderer does when its surface changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <streams.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "EventGraph.h"
#include "PushSource.h"
#include "TestRenderer.h"
#include "VideoTestSupport.h"
#include "dshow/comptr.h"

namespace tavrimo::test {

// Long enough never to be reached by a test that works, short enough to end a broken one.
constexpr auto kPatience = std::chrono::seconds(30);

using testfilters::EventGraph;

using testfilters::BlockPoint;
using testfilters::PushSource;
using testfilters::TestRenderer;
// What the renderer recorded of one picture.
using RecordedPicture = testfilters::ReceivedSample;

// The three filters, connected: feed -> decoder -> renderer.
class VideoGraph {
public:
  // The input type and the largest sample the feed will send; the renderer takes video of
  // this subtype (GUID_NULL: any), and once connected any video type.
  VideoGraph(const CMediaType &input, size_t largestSample, const GUID &outputSubtype);
  ~VideoGraph();
  VideoGraph(const VideoGraph &) = delete;
  VideoGraph &operator=(const VideoGraph &) = delete;

  // Before connecting: the renderer takes only this format type (GUID_NULL: any), and asks the
  // upstream allocator for `count` buffers (0: asks nothing).
  void AcceptOutputFormat(const GUID &formatType);
  void RequestBuffers(LONG count);

  HRESULT ConnectInput();
  // The renderer takes the decoder's first offered type of its subtype, or `exact`.
  HRESULT ConnectOutput(const CMediaType *exact = nullptr);
  HRESULT Connect(const CMediaType *exact = nullptr);
  HRESULT Pause();
  // From stopped or paused, downstream first, as a graph manager runs filters.
  HRESULT Run();
  // Downstream first, as a graph manager stops filters.
  HRESULT Stop();

  IPin *DecoderInput() { return decoder->GetPin(0); }
  IPin *DecoderOutput() { return decoder->GetPin(1); }

  EventGraph events;
  HRESULT constructed = S_OK;
  VideoDecoderFilter *decoder;
  Held<VideoDecoderFilter> decoderHold;
  com::ComPtr<PushSource> feed;
  com::ComPtr<TestRenderer> renderer;

private:
  const GUID outputSubtype;
};

// The media subtype and FFmpeg pixel format the reference converts to for a table row.
AVPixelFormat ReferenceFormatOfRow(int row);

// The picture the renderer received with the buffer's row padding taken out: packed formats
// have rows of bytesPerPixel x width at a stride rounded up to four bytes; planar pictures are
// their planes back to back, a YV12 one's chroma planes put in the reference's order (U, V).
std::vector<uint8_t> TightPicture(const std::vector<uint8_t> &received, int row, int width,
                                  int height);

// An MPEG-2 (or MPEG-1 payload) input type for a fixture's picture size.
CMediaType FixtureInputType(bool mpeg1, int width, int height);

// Captures the debugger output while it lives.
class DebugCapture {
public:
  DebugCapture();
  ~DebugCapture();
  int Count(const std::string &text);
  // The texts that hold `part` anywhere.
  int CountContaining(const std::string &part);

private:
  std::mutex mutex;
  std::vector<std::string> texts;
};

} // namespace tavrimo::test
