// An output pin of the file source: it delivers the samples the demultiplexing thread queues
// for it, from a streaming thread of its own.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <streams.h>

#include "dshow/filter.h"
#include "filters/DecodeTrace.h"
#include "filters/SourceMediaTypes.h"
#include "filters/SourceSampleQueue.h"
#include "filters/SourceThread.h"

namespace tavrimo::host {

class FileSourceFilter;

class FileSourcePin : public CBaseOutputPin {
public:
  FileSourcePin(FileSourceFilter *filter, CCritSec *lock, HRESULT *phr, LPCWSTR name,
                const CMediaType &mt, StreamKind kind, int streamId);
  ~FileSourcePin() override;

  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  HRESULT CheckMediaType(const CMediaType *mt) override;
  HRESULT GetMediaType(int position, CMediaType *mt) override;
  // Traced, when the source has a trace: the connection and each type it tries.
  STDMETHODIMP Connect(IPin *receivePin, const AM_MEDIA_TYPE *mt) override;
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) override;

  StreamKind Kind() const { return kind_; }
  // The container's id of the stream (PES stream id, PID), the same in every context.
  int StreamId() const { return streamId_; }
  const CMediaType &MediaType() const { return mt_; }
  SourceSampleQueue &Queue() { return queue_; }
  // Samples delivered since the pin was created.
  uint64_t SamplesDelivered() const { return delivered_.load(); }
  // Every sample delivered goes into the trace, as what went into the decoder. Call before
  // the graph runs.
  void SetDecodeTrace(std::shared_ptr<DecodeTrace> trace) { trace_ = std::move(trace); }

  // Starts the streaming thread: a new segment, then the queue's samples, the first marked
  // as a discontinuity. False when the system gives no thread; why then says why.
  bool StartThread(REFERENCE_TIME segmentStart, REFERENCE_TIME segmentStop, std::string *why);
  // Closes the queue and joins the thread; the caller has made any wait downstream end.
  void StopThread();

protected:
  void ConnectionAttempted(IPin *receivePin, const CMediaType &mt, HRESULT hr,
                           bool refusedHere) override;

private:
  void Stream(REFERENCE_TIME segmentStart, REFERENCE_TIME segmentStop);
  HRESULT DeliverSample(const SourceSample &sample, bool *first);

  FileSourceFilter *source_;
  CMediaType mt_;
  StreamKind kind_;
  int streamId_;
  SourceSampleQueue queue_;
  SourceThread thread_;
  std::atomic<uint64_t> delivered_{0};
  std::shared_ptr<DecodeTrace> trace_;
};

} // namespace tavrimo::host
