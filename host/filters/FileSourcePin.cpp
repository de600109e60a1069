#include "filters/FileSourcePin.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "filters/FileSourceFilter.h"

namespace tavrimo::host {

namespace {

// Queue bounds: a few dozen frames or packets keep both streams going on an interleaved file
// while memory stays low. Sound, joined into samples of up to 16 KiB, is bounded by its bytes:
// sixteen such samples, so that its pin is woken for eight at a time.
constexpr size_t kQueueItems = 64;
constexpr size_t kQueueBytes = 16 << 20;
constexpr size_t kSoundQueueBytes = 256 << 10;

// Buffer sizes: a large MPEG-2 intra picture fits in one video buffer, and sound frames joined
// into one sample fit in one audio buffer; a bigger packet is cut into several samples, and
// the decoders join them again. The audio decoder decodes on the pin's thread, within the
// delivery, so a few audio buffers are enough.
constexpr LONG kVideoBufferSize = 2 << 20;
constexpr LONG kVideoBuffers = 4;
constexpr LONG kAudioBufferSize = static_cast<LONG>(kSoundJoinLimits.maxBytes);
constexpr LONG kAudioBuffers = 4;

// The streaming thread's stack: its deliveries run the filters downstream (a decoder may decode
// within Receive), so it keeps room for code that is not ours, and still far less than the
// system's default.
constexpr size_t kStreamingStackBytes = size_t{4} << 20;

} // namespace

FileSourcePin::FileSourcePin(FileSourceFilter *filter, CCritSec *lock, HRESULT *phr, LPCWSTR name,
                             const CMediaType &mt, StreamKind kind, int streamId)
    : CBaseOutputPin(NAME("file source output"), filter, lock, phr, name), source_(filter), mt_(mt),
      kind_(kind), streamId_(streamId),
      queue_(kQueueItems, IsVideo(kind) ? kQueueBytes : kSoundQueueBytes) {}

FileSourcePin::~FileSourcePin() { StopThread(); }

STDMETHODIMP FileSourcePin::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  // Seeking is the filter's: every pin answers for the same position.
  if (riid == IID_IMediaSeeking) return source_->QueryInterface(riid, ppv);
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP FileSourcePin::Connect(IPin *receivePin, const AM_MEDIA_TYPE *mt) {
  NegotiationTrace *trace = source_->Trace();
  if (trace && receivePin) trace->Connecting(this, receivePin);
  const HRESULT hr = CBaseOutputPin::Connect(receivePin, mt);
  if (trace && receivePin) trace->Connected(this, receivePin, hr);
  return hr;
}

void FileSourcePin::ConnectionAttempted(IPin *receivePin, const CMediaType &mt, HRESULT hr,
                                        bool refusedHere) {
  NegotiationTrace *trace = source_->Trace();
  if (!trace) return;
  const bool taken = !refusedHere && SUCCEEDED(hr);
  trace->Offered(this, receivePin, mt, hr,
                 taken         ? nullptr
                 : refusedHere ? static_cast<IPin *>(this)
                               : receivePin,
                 refusedHere ? "not the type of this stream" : "");
}

HRESULT FileSourcePin::CheckMediaType(const CMediaType *mt) {
  if (!mt) return E_POINTER;
  // The stream is what it is: a type proposed by the peer with another rate, channel count
  // or picture size (another format block) would make the decoder take the bytes for
  // something they are not.
  return *mt == mt_ ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT FileSourcePin::GetMediaType(int position, CMediaType *mt) {
  if (!mt) return E_POINTER;
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  return mt->Set(mt_);
}

HRESULT FileSourcePin::DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) {
  if (!allocator || !props) return E_POINTER;
  const bool video = IsVideo(kind_);
  props->cBuffers = std::max(props->cBuffers, video ? kVideoBuffers : kAudioBuffers);
  props->cbBuffer = std::max(props->cbBuffer, video ? kVideoBufferSize : kAudioBufferSize);
  // A chunk goes out as one sample, whatever its size.
  if (source_->GetDelivery() == Delivery::Chunks)
    props->cbBuffer = std::max<LONG>(props->cbBuffer, static_cast<LONG>(source_->ChunkBytes()));
  if (props->cbAlign <= 0) props->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  if (HRESULT hr = allocator->SetProperties(props, &actual); FAILED(hr)) return hr;
  // Smaller buffers only mean more samples per packet; none at all is no use.
  return actual.cbBuffer > 0 && actual.cBuffers > 0 ? S_OK : E_FAIL;
}

bool FileSourcePin::StartThread(REFERENCE_TIME segmentStart, REFERENCE_TIME segmentStop,
                                std::string *why) {
  StopThread();
  queue_.Reset();
  return thread_.Start(
      kStreamingStackBytes,
      [this, segmentStart, segmentStop] { Stream(segmentStart, segmentStop); }, why);
}

void FileSourcePin::StopThread() {
  queue_.Close();
  thread_.Join();
}

void FileSourcePin::Stream(REFERENCE_TIME segmentStart, REFERENCE_TIME segmentStop) {
  DeliverNewSegment(segmentStart, segmentStop, 1.0);
  bool first = true;
  SourceSample sample;
  while (queue_.Pop(&sample)) {
    if (sample.endOfStream) {
      DeliverEndOfStream();
      continue; // nothing more comes before the queue is closed, but a stop still must
    }
    const HRESULT hr = DeliverSample(sample, &first);
    queue_.GiveBack(sample);
    if (hr == S_OK) continue;
    if (source_->Interrupted()) break;
    // Downstream has had enough (S_FALSE) or failed: this stream ends here, and the reader
    // must not wait for this pin again.
    queue_.Discard();
    if (FAILED(hr)) source_->NotifyEvent(EC_ERRORABORT, hr, 0);
    DeliverEndOfStream();
    break;
  }
}

HRESULT FileSourcePin::DeliverSample(const SourceSample &sample, bool *first) {
  // The payloads in order: the first packet's, then those joined to it.
  auto payload = [&sample](size_t i) {
    const PacketPtr &packet = i == 0 ? sample.packet : sample.joined[i - 1].packet;
    const size_t offset = i == 0 ? sample.offset : sample.joined[i - 1].offset;
    return std::pair<const uint8_t *, size_t>(packet ? packet->data + offset : nullptr,
                                              PayloadBytes(packet, offset));
  };
  size_t span = 0, used = 0; // the next byte: its payload, and how far into it
  size_t left = sample.PayloadSize();
  bool firstPart = true;
  while (left > 0) {
    IMediaSample *buffer = nullptr;
    HRESULT hr = GetDeliveryBuffer(&buffer, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    if (!buffer) return E_POINTER;
    BYTE *target = nullptr;
    hr = buffer->GetPointer(&target);
    const LONG capacity = buffer->GetSize();
    if (FAILED(hr) || !target || capacity <= 0) {
      buffer->Release();
      return FAILED(hr) ? hr : E_UNEXPECTED;
    }
    const size_t part = std::min(left, static_cast<size_t>(capacity));
    for (size_t filled = 0; filled < part;) {
      const auto [data, size] = payload(span);
      const size_t piece = std::min(part - filled, size - used);
      if (piece) std::memcpy(target + filled, data + used, piece);
      filled += piece;
      used += piece;
      if (used == size) {
        ++span;
        used = 0;
      }
    }
    buffer->SetActualDataLength(static_cast<LONG>(part));
    // The times, the sync point and the discontinuity belong to the packet's first byte.
    if (firstPart && sample.hasStart) {
      REFERENCE_TIME start = sample.start, stop = sample.stop;
      buffer->SetTime(&start, sample.hasStop ? &stop : nullptr);
    } else {
      buffer->SetTime(nullptr, nullptr);
    }
    buffer->SetSyncPoint(firstPart && sample.syncPoint);
    buffer->SetDiscontinuity(*first || (firstPart && sample.discontinuity));
    buffer->SetPreroll(FALSE);
    // A new format, as a splitter gives it: on the first sample in it, before its bytes.
    // SetMediaType copies the type (it takes it by a pointer that is not const). Bytes that
    // would go out without it would be taken for the old format.
    if (firstPart && sample.mediaType) {
      hr = buffer->SetMediaType(const_cast<CMediaType *>(sample.mediaType.get()));
      if (FAILED(hr)) {
        buffer->Release();
        return hr;
      }
    }
    // Taken as it goes: the decoder's state is asked once it has the sample.
    const SampleRecord sent = trace_ ? SampleRecord::Of(buffer) : SampleRecord{};
    hr = Deliver(buffer);
    if (trace_) trace_->Record(IsVideo(kind_) ? TraceLane::VideoIn : TraceLane::AudioIn, sent);
    buffer->Release();
    if (hr != S_OK) return hr;
    *first = false;
    firstPart = false;
    left -= part;
    ++delivered_;
    if (sample.hasStart) source_->SampleDelivered(sample.start);
  }
  return S_OK;
}

} // namespace tavrimo::host
