/*
 * Builds a chain of feed, decoder and renderer for a test, drives it through connecting, running
 * and stopping, and reshapes recorded pictures for comparison with a reference. The constructor
 * only creates the filters and joins them to the event collector; the pins are connected later,
 * input before output when Connect does both. The picture helpers take a row index into
 * VideoOutputFormatTable, whose layout decides how the bytes are rearranged. The debug capture
 * gathers texts through a sink, under a mutex shared with its counting methods.
 */
#include "VideoGraph.h"

#include <algorithm>
#include <cstring>

#include "Reference.h"
#include "win32/debug.h"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace tavrimo::test {

// ---- The graph ------------------------------------------------------------------------------

VideoGraph::VideoGraph(const CMediaType &input, size_t largestSample, const GUID &outputSubtype)
    : decoder(new VideoDecoderFilter(nullptr, &constructed)), decoderHold(decoder),
      feed(PushSource::Create(input, static_cast<LONG>(std::max<size_t>(largestSample, 1)), 4)),
      renderer(TestRenderer::Create(MEDIATYPE_Video)), outputSubtype(outputSubtype) {
  AcceptOutputFormat(GUID_NULL);
  // Types the renderer attaches to buffers are its own and always welcome.
  renderer->AcceptEveryTypeWhileConnected();
  events.AddFilter(feed.Get(), L"feed");
  events.AddFilter(decoder, L"decoder");
  events.AddFilter(renderer.Get(), L"renderer");
}

void VideoGraph::AcceptOutputFormat(const GUID &formatType) {
  renderer->SetAcceptedTypes(
      {testfilters::AcceptedType(MEDIATYPE_Video, outputSubtype, formatType)});
}

void VideoGraph::RequestBuffers(LONG count) {
  if (count == 0) return;
  ALLOCATOR_PROPERTIES props{};
  props.cBuffers = count;
  // An alignment of 1 constrains nothing, and size and prefix stay 0, so only the count is asked
  // for.
  props.cbAlign = 1;
  renderer->SetAllocatorRequirements(props);
}

VideoGraph::~VideoGraph() {
  // Lets a delivery waiting in Receive go before the filters are stopped.
  renderer->BlockReceive(false);
  Stop();
  renderer->ReleaseHeld();
  // Each Disconnect clears only its own end, so both ends of both connections are named. This
  // comes after Stop because pins refuse to disconnect while their filter is active.
  feed->GetPin(0)->Disconnect();
  DecoderInput()->Disconnect();
  DecoderOutput()->Disconnect();
  renderer->Pin()->Disconnect();
  // A filter keeps its graph pointer without a reference, so it is cleared while `events` still
  // exists.
  feed->JoinFilterGraph(nullptr, nullptr);
  decoder->JoinFilterGraph(nullptr, nullptr);
  renderer->JoinFilterGraph(nullptr, nullptr);
}

HRESULT VideoGraph::ConnectInput() { return feed->Pin()->Connect(DecoderInput(), &feed->Type()); }

HRESULT VideoGraph::ConnectOutput(const CMediaType *exact) {
  return DecoderOutput()->Connect(renderer->Pin(), exact);
}

HRESULT VideoGraph::Connect(const CMediaType *exact) {
  HRESULT hr = ConnectInput();
  if (FAILED(hr)) return hr;
  return ConnectOutput(exact);
}

HRESULT VideoGraph::Pause() {
  // Downstream first, so the renderer is ready before anything can reach it. A failure ends the
  // sequence and leaves the filters already paused as they are.
  HRESULT hr = renderer->Pause();
  if (SUCCEEDED(hr)) hr = decoder->Pause();
  if (SUCCEEDED(hr)) hr = feed->Pause();
  return hr;
}

HRESULT VideoGraph::Run() {
  HRESULT hr = renderer->Run(0);
  if (SUCCEEDED(hr)) hr = decoder->Run(0);
  if (SUCCEEDED(hr)) hr = feed->Run(0);
  return hr;
}

HRESULT VideoGraph::Stop() {
  const HRESULT r = renderer->Stop();
  const HRESULT d = decoder->Stop();
  const HRESULT f = feed->Stop();
  // All three have been stopped by now, whatever each answered; the decoder's failure is reported
  // ahead of the renderer's.
  return FAILED(d) ? d : FAILED(r) ? r : f;
}

// ---- Pictures -------------------------------------------------------------------------------

AVPixelFormat ReferenceFormatOfRow(int row) {
  return static_cast<AVPixelFormat>(VideoOutputFormatTable[row].pixelFormat);
}

std::vector<uint8_t> TightPicture(const std::vector<uint8_t> &received, int row, int width,
                                  int height) {
  const PictureLayout layout = VideoOutputFormatTable[row].layout;
  if (layout == PictureLayout::Planar420VFirst) {
    // Into the reference's order: Y, U, V.
    const size_t luma = static_cast<size_t>(width) * height;
    // Chroma sides round up: 5x3 gives 15 luma bytes and 3 * 2 = 6 for each chroma plane, 27 in
    // all.
    const size_t chroma = static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
    // A picture of another size goes back unchanged, which keeps the iterators below in range.
    if (received.size() != luma + 2 * chroma) return received;
    std::vector<uint8_t> tight(received.begin(),
                               received.begin() + static_cast<std::ptrdiff_t>(luma));
    const auto v = received.begin() + static_cast<std::ptrdiff_t>(luma);
    tight.insert(tight.end(), v + static_cast<std::ptrdiff_t>(chroma), received.end());
    tight.insert(tight.end(), v, v + static_cast<std::ptrdiff_t>(chroma));
    return tight;
  }
  if (layout != PictureLayout::Packed) return received;
  // Whole pixel groups: a 4:2:2 row of an odd width ends in a complete U Y V Y group.
  const size_t rowBytes =
      static_cast<size_t>(av_image_get_linesize(ReferenceFormatOfRow(row), width, 0));
  // Rounds up to a multiple of four: 15 bytes become a stride of 16, and 16 stays 16.
  const size_t stride = (rowBytes + 3) & ~size_t{3};
  std::vector<uint8_t> tight;
  for (size_t r = 0; r < static_cast<size_t>(height); ++r) {
    // The last row needs no padding after it. A short buffer yields only its complete rows.
    if (r * stride + rowBytes > received.size()) break;
    const auto from = received.begin() + static_cast<std::ptrdiff_t>(r * stride);
    tight.insert(tight.end(), from, from + static_cast<std::ptrdiff_t>(rowBytes));
  }
  return tight;
}

CMediaType FixtureInputType(bool mpeg1, int width, int height) {
  return MpegVideoType(mpeg1 ? MEDIASUBTYPE_MPEG1Payload : MEDIASUBTYPE_MPEG2_VIDEO,
                       mpeg1 ? FORMAT_MPEGVideo : FORMAT_MPEG2Video, width, height);
}

// ---- Debugger output ------------------------------------------------------------------------

DebugCapture::DebugCapture() {
  win32::SetDebugSink([this](const std::string &text) {
    std::lock_guard<std::mutex> guard(mutex);
    texts.push_back(text);
  });
}

// The sink captures `this`, so it must be gone before the members are. It is replaced by an empty
// one, not by an earlier sink, so captures do not nest.
DebugCapture::~DebugCapture() { win32::SetDebugSink({}); }

int DebugCapture::Count(const std::string &text) {
  std::lock_guard<std::mutex> guard(mutex);
  return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

int DebugCapture::CountContaining(const std::string &part) {
  std::lock_guard<std::mutex> guard(mutex);
  return static_cast<int>(std::count_if(texts.begin(), texts.end(), [&](const std::string &text) {
    // A text counts once however often it holds the part.
    return text.find(part) != std::string::npos;
  }));
}

} // namespace tavrimo::test
