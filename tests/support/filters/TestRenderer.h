// A renderer for tests: one input pin ("In") that records what reaches it.
//
//   auto renderer = TestRenderer::Create(MEDIATYPE_Video);   // GUID_NULL takes any type
//   ... connect, run ...
//   renderer->WaitForEndOfStream();
//   renderer->Samples();   // bytes, times, flags, attached type of each sample taken
//   renderer->Log();       // "sample", "eos", "begin-flush", "end-flush", "segment" in order
//
// The pin is a CBaseInputPin, so it refuses samples while stopped or flushing (those results
// are kept in Refusals()). End of stream sends EC_COMPLETE to the graph. Behaviour a test can
// ask for:
// - SetAcceptedTypes: only types matching one of these (GUID_NULL fields match anything).
// - SetOfferedTypes: the pin's preferred types, which an upstream Connect tries first.
// - SetAllocatorRequirements / RefuseOwnAllocator: what the pin tells the upstream output pin.
// - HoldSamples: keep a reference to every sample taken until ReleaseHeld (or destruction),
//   so that the upstream allocator runs dry.
// - BlockReceive: Receive waits until unblocked, a flush begins or the filter stops: before it
//   takes the sample (which a flush or stop then refuses), or after recording it, as a renderer
//   that holds the sample it shows.
// - SetReceiveResult: Receive answers this after recording the sample (S_OK by default).
// - AttachTypeToBuffers: the pin's own allocator attaches a media type to the next buffers it
//   lends, as a renderer does when its surface changes (upstream must use that allocator,
//   which it does unless RefuseOwnAllocator).
// - SetMinimumBufferSize: that allocator grants buffers of at least this size, as a renderer
//   whose surface is wider than the picture.
// - AcceptEveryTypeWhileConnected: once connected, the pin takes any type of its major type
//   (in QueryAccept and on samples), as a renderer that changes its own surface does.
// - KeepTypeWhileConnected: once connected, the pin takes only the type it connected with, as
//   a file writer whose header is written does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <streams.h>

#include "TestSample.h"
#include "dshow/comptr.h"

namespace tavrimo::testfilters {

struct ReceivedSample : TestSample {
  HRESULT timeResult = S_OK; // what GetTime answered
  LONG bufferSize = 0;       // GetSize of the buffer
  int flushesBefore = 0;     // the flushes that had ended when the sample came
};

// Where a blocked Receive waits.
enum class BlockPoint { BeforeTaking, AfterRecording };

struct Segment {
  REFERENCE_TIME start;
  REFERENCE_TIME stop;
  double rate;
};

class TestRenderer;

class TestRendererPin : public CBaseInputPin {
public:
  TestRendererPin(TestRenderer *filter, CCritSec *lock, HRESULT *phr);

  HRESULT CheckMediaType(const CMediaType *mt) override;
  HRESULT GetMediaType(int position, CMediaType *mt) override;

  STDMETHODIMP Receive(IMediaSample *sample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
  STDMETHODIMP GetAllocator(IMemAllocator **allocator) override;
  STDMETHODIMP NotifyAllocator(IMemAllocator *allocator, BOOL readOnly) override;
  STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES *props) override;
  HRESULT Inactive() override;

private:
  TestRenderer *m_renderer;
};

class TestRenderer : public CBaseRenderingFilter {
public:
  static com::ComPtr<TestRenderer> Create(const GUID &majortype = GUID_NULL);
  ~TestRenderer() override;

  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override;
  IPin *Pin();
  TestRendererPin *RendererPin() { return m_pin; }

  // Set before connecting.
  void SetAcceptedTypes(std::vector<CMediaType> types);
  void SetOfferedTypes(std::vector<CMediaType> types);
  void SetAllocatorRequirements(const ALLOCATOR_PROPERTIES &props);
  void RefuseOwnAllocator();
  void SetMinimumBufferSize(LONG bytes);
  void AcceptEveryTypeWhileConnected();
  void KeepTypeWhileConnected();

  void HoldSamples(bool hold);
  void ReleaseHeld();
  size_t HeldCount();
  void BlockReceive(bool block, BlockPoint at = BlockPoint::BeforeTaking);
  // Waits until a Receive is waiting in the block.
  bool WaitUntilBlocked(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void SetReceiveResult(HRESULT hr);
  void AttachTypeToBuffers(const CMediaType &type, int count = 1);
  // Sends a quality message upstream, as a renderer that runs late does.
  HRESULT SendQuality(Quality q);

  std::vector<ReceivedSample> Samples();
  size_t SampleCount();
  std::vector<HRESULT> Refusals(); // every Receive or EndOfStream answer other than S_OK
  std::vector<std::string> Log();
  // The number of samples received when each entry `event` of the log came ("eos", ...).
  std::vector<size_t> SamplesAt(const std::string &event);
  // Every received sample's bytes, back to back.
  std::vector<uint8_t> AllBytes();
  std::vector<Segment> Segments();
  int EndOfStreamCount();
  int BeginFlushCount();
  int EndFlushCount();
  // The connection's type (empty while unconnected).
  CMediaType ConnectionType();
  // What NotifyAllocator was told last: the allocator's properties then, and readOnly.
  std::optional<ALLOCATOR_PROPERTIES> NotifiedProperties();
  IMemAllocator *NotifiedAllocator(); // not referenced; null before NotifyAllocator

  bool WaitForSamples(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitForEndOfStream(int count = 1,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for an end of stream that came once `flushes` flushes had ended (an end of stream
  // from before a seek does not count).
  bool WaitForEndOfStreamAfterFlush(int flushes,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until upstream waits in the pin's own allocator for a buffer.
  bool WaitUntilInGetBuffer(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
  friend class TestRendererPin;
  friend class TestRendererAllocator;
  TestRenderer(const GUID &majortype, HRESULT *phr);

  bool Accepts(const CMediaType &mt, bool connected);
  bool KeepsType();
  // Wakes a blocked Receive after the pin's flushing or inactive flag changed.
  void Wake();

  CCritSec m_filterLock;
  TestRendererPin *m_pin = nullptr;
  const GUID m_majortype;

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<CMediaType> m_accepted;
  std::vector<CMediaType> m_offered;
  std::optional<ALLOCATOR_PROPERTIES> m_requirements;
  bool m_refuseOwnAllocator = false;
  LONG m_minimumBufferSize = 0;
  bool m_acceptWhileConnected = false;
  bool m_keepWhileConnected = false;
  int m_inGetBuffer = 0;
  bool m_hold = false;
  std::vector<IMediaSample *> m_held; // referenced
  bool m_block = false;
  BlockPoint m_blockAt = BlockPoint::BeforeTaking;
  int m_blocked = 0;
  HRESULT m_receiveResult = S_OK;
  std::vector<ReceivedSample> m_samples;
  std::vector<HRESULT> m_refusals;
  std::vector<std::string> m_log;
  std::vector<Segment> m_segments;
  int m_endOfStream = 0;
  int m_flushesBeforeLastEnd = -1; // the flushes that had ended at the last end of stream
  int m_beginFlush = 0;
  int m_endFlush = 0;
  std::optional<CMediaType> m_attach;
  int m_attachCount = 0;
  std::optional<ALLOCATOR_PROPERTIES> m_notified;
  IMemAllocator *m_notifiedAllocator = nullptr;
};

} // namespace tavrimo::testfilters
