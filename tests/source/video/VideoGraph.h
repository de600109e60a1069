// A small graph around the video decoder: a feed that the test thread (or a thread of the
// test's) pushes samples through as an upstream filter would, the decoder, and a renderer that
// records what it receives. The renderer can hold every buffer it gets, keep Receive waiting,
// and attach a media type to the buffers its allocator lends, as a video renderer does when its
// surface changes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <streams.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "EventGraph.h"
#include "VideoTestSupport.h"

namespace tavrimo::test {

// Long enough never to be reached by a test that works, short enough to end a broken one.
constexpr auto kPatience = std::chrono::seconds(30);

using testfilters::EventGraph;

class FeedFilter;

// The upstream output pin: offers one type, lends buffers of a fixed size.
class FeedPin : public CBaseOutputPin {
public:
  FeedPin(FeedFilter *filter, CCritSec *lock, HRESULT *phr);
  HRESULT CheckMediaType(const CMediaType *mt) override;
  HRESULT GetMediaType(int position, CMediaType *mt) override;
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) override;
  STDMETHODIMP Notify(IBaseFilter *, Quality) override { return S_OK; }

private:
  FeedFilter *feed;
};

class FeedFilter : public CBaseFilter {
public:
  FeedFilter(const CMediaType &type, LONG bufferSize);
  ~FeedFilter() override;
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? pin : nullptr; }

  // One sample through the decoder's input pin; what Receive answered. Times only when given.
  HRESULT Send(const uint8_t *data, size_t length, std::optional<REFERENCE_TIME> start = {},
               std::optional<REFERENCE_TIME> stop = {});
  HRESULT Send(const std::vector<uint8_t> &bytes, std::optional<REFERENCE_TIME> start = {},
               std::optional<REFERENCE_TIME> stop = {}) {
    return Send(bytes.data(), bytes.size(), start, stop);
  }
  HRESULT EndOfStream() { return pin->DeliverEndOfStream(); }
  HRESULT BeginFlush() { return pin->DeliverBeginFlush(); }
  HRESULT EndFlush() { return pin->DeliverEndFlush(); }
  HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
    return pin->DeliverNewSegment(start, stop, rate);
  }

  const CMediaType type;
  const LONG bufferSize;

private:
  CCritSec lock;
  FeedPin *pin = nullptr;
};

struct RecordedPicture {
  std::vector<uint8_t> bytes;
  HRESULT timeResult = E_FAIL;
  REFERENCE_TIME start = 0, stop = 0;
  bool sync = false;
  LONG size = 0; // the buffer's GetSize
  int flushesBefore = 0;
};

class RecordingRenderer;

// Lends buffers of the negotiated size and attaches the pending type to the next ones.
class AttachingAllocator : public CMemAllocator {
public:
  AttachingAllocator(RecordingRenderer *renderer, HRESULT *phr);
  STDMETHODIMP GetBuffer(IMediaSample **buffer, REFERENCE_TIME *startTime,
                         REFERENCE_TIME *endTime, DWORD flags) override;
  // Grants at least the renderer's minimumBufferSize, as a renderer with a wider surface does.
  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES *request, ALLOCATOR_PROPERTIES *actual) override;

private:
  RecordingRenderer *renderer;
};

class RecordingPin : public CBaseInputPin {
public:
  RecordingPin(RecordingRenderer *renderer, CCritSec *lock, HRESULT *phr);
  ~RecordingPin() override;
  HRESULT CheckMediaType(const CMediaType *mt) override;
  STDMETHODIMP GetAllocator(IMemAllocator **allocator) override;
  STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES *props) override;
  STDMETHODIMP Receive(IMediaSample *sample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
  HRESULT Inactive() override;

private:
  RecordingRenderer *renderer;
  AttachingAllocator *ownAllocator = nullptr;
};

class RecordingRenderer : public CBaseFilter {
public:
  // Takes video of this subtype; GUID_NULL takes any video.
  explicit RecordingRenderer(const GUID &subtype);
  ~RecordingRenderer() override;
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? pin : nullptr; }
  RecordingPin *Pin() { return pin; }

  // Before connecting: the buffer count asked of the upstream allocator (0: none asked), and
  // the smallest buffer the renderer's allocator grants.
  LONG requestedBuffers = 0;
  LONG minimumBufferSize = 0;
  // The one format type taken; GUID_NULL takes any.
  GUID formatType = GUID_NULL;
  // The number of pictures received when each end of stream arrived.
  std::vector<size_t> PicturesAtEndOfStream();
  // The number of pictures received when each new segment arrived.
  std::vector<size_t> PicturesAtNewSegment();

  std::vector<RecordedPicture> Pictures();
  size_t PictureCount();
  int EndOfStreams();
  bool WaitForEndOfStream(int count = 1);
  bool WaitForPictures(size_t count);

  // Keeps every buffer received until ReleaseHeld, so that the allocator runs dry.
  void HoldBuffers(bool hold);
  void ReleaseHeld();
  // While closed, Receive waits until the gate opens, a flush begins or the pin stops.
  void CloseGate();
  void OpenGate();
  bool WaitUntilInReceive();
  // The next `count` buffers lent carry this type.
  void AttachToNextBuffers(const CMediaType &type, int count);
  // Waits until a GetBuffer call has begun and not yet returned.
  bool WaitUntilWaitingForBuffer();

private:
  friend class RecordingPin;
  friend class AttachingAllocator;
  const GUID subtype;
  CCritSec lock;
  RecordingPin *pin = nullptr;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<RecordedPicture> pictures;
  std::vector<IMediaSample *> held;
  bool holding = false;
  bool gateClosed = false;
  bool inReceive = false;
  int endOfStreams = 0;
  std::vector<size_t> picturesAtEndOfStream;
  std::vector<size_t> picturesAtNewSegment;
  int flushes = 0;
  bool flushing = false;
  std::optional<CMediaType> attach;
  int attachCount = 0;
  int waitingForBuffer = 0;
};

// The three filters, connected: feed -> decoder -> renderer.
class VideoGraph {
public:
  // The input type and the largest sample the feed will send.
  VideoGraph(const CMediaType &input, size_t largestSample, const GUID &outputSubtype);
  ~VideoGraph();
  VideoGraph(const VideoGraph &) = delete;
  VideoGraph &operator=(const VideoGraph &) = delete;

  HRESULT ConnectInput();
  // The renderer takes the decoder's first offered type of its subtype, or `exact`.
  HRESULT ConnectOutput(const CMediaType *exact = nullptr);
  HRESULT Connect(const CMediaType *exact = nullptr);
  HRESULT Pause();
  // Downstream first, as a graph manager stops filters.
  HRESULT Stop();

  IPin *DecoderInput() { return decoder->GetPin(0); }
  IPin *DecoderOutput() { return decoder->GetPin(1); }

  EventGraph events;
  HRESULT constructed = S_OK;
  VideoDecoderProbe *decoder;
  Held<VideoDecoderProbe> decoderHold;
  FeedFilter *feed;
  Held<FeedFilter> feedHold;
  RecordingRenderer *renderer;
  Held<RecordingRenderer> rendererHold;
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

private:
  std::mutex mutex;
  std::vector<std::string> texts;
};

} // namespace tavrimo::test
