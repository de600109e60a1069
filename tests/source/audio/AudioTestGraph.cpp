#include "AudioTestGraph.h"

#include <cstring>

extern "C" {
#include <libavutil/fifo.h>
}

namespace {
const GUID CLSID_PushSource = {0x6a1c0e11, 0x2b7d, 0x4c4e, {0x9e, 0x31, 0x55, 0x10, 0x2a, 0x7c, 0x01, 0x01}};
const GUID CLSID_RecordingRenderer = {0x6a1c0e11, 0x2b7d, 0x4c4e, {0x9e, 0x31, 0x55, 0x10, 0x2a, 0x7c, 0x01, 0x02}};
} // namespace

size_t AudioDecoderFilterInspector::FifoBytes(AudioDecoderFilter &f) {
  return f.streamFifo != nullptr ? av_fifo_can_read(f.streamFifo) : 0;
}

namespace audiotest {

using tavrimo::com::ComPtr;

// ---- Source ------------------------------------------------------------------------------

PushPin::PushPin(PushSource *filter, CCritSec *lock, HRESULT *phr)
    : CBaseOutputPin(nullptr, filter, lock, phr, L"Out"), source(filter) {}

// Any format of the source's subtype, as a demultiplexer that does not know the rate would.
HRESULT PushPin::CheckMediaType(const CMediaType *mt) {
  return mt != nullptr && *mt->Type() == *source->type.Type() &&
                 *mt->Subtype() == *source->type.Subtype()
             ? S_OK
             : S_FALSE;
}

HRESULT PushPin::GetMediaType(int position, CMediaType *mt) {
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  *mt = source->type;
  return S_OK;
}

HRESULT PushPin::DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) {
  props->cBuffers = 1;
  props->cbBuffer = source->maxSample;
  ALLOCATOR_PROPERTIES actual{};
  return allocator->SetProperties(props, &actual);
}

PushSource::PushSource(const CMediaType &t, LONG max)
    : CBaseFilter(nullptr, nullptr, &lock, CLSID_PushSource), type(t), maxSample(max) {
  HRESULT hr = S_OK;
  pin = new PushPin(this, &lock, &hr);
}

PushSource::~PushSource() { delete pin; }

CBasePin *PushSource::GetPin(int n) { return n == 0 ? pin : nullptr; }

HRESULT PushSource::Push(const uint8_t *data, size_t size, std::optional<REFERENCE_TIME> start,
                         bool discontinuity, const CMediaType *newType) {
  // A sample the source's buffers cannot hold is a fault of the test that sends it.
  if (size > static_cast<size_t>(maxSample)) return E_INVALIDARG;
  IMediaSample *sample = nullptr;
  HRESULT hr = pin->GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  BYTE *target = nullptr;
  sample->GetPointer(&target);
  if (size > 0) std::memcpy(target, data, size);
  sample->SetActualDataLength(static_cast<LONG>(size));
  if (start) {
    REFERENCE_TIME s = *start;
    REFERENCE_TIME e = *start + 1;
    sample->SetTime(&s, &e);
  }
  sample->SetSyncPoint(TRUE);
  sample->SetDiscontinuity(discontinuity ? TRUE : FALSE);
  // The sample keeps a copy of its own.
  if (newType != nullptr) sample->SetMediaType(const_cast<CMediaType *>(newType));
  hr = pin->Deliver(sample);
  sample->Release();
  return hr;
}

HRESULT PushSource::DeliverEndOfStream() { return pin->DeliverEndOfStream(); }
HRESULT PushSource::DeliverBeginFlush() { return pin->DeliverBeginFlush(); }
HRESULT PushSource::DeliverEndFlush() { return pin->DeliverEndFlush(); }

// ---- Renderer ----------------------------------------------------------------------------

RecordingPin::RecordingPin(RecordingRenderer *filter, CCritSec *lock, HRESULT *phr)
    : CBaseInputPin(nullptr, filter, lock, phr, L"In"), renderer(filter) {}

HRESULT RecordingPin::CheckMediaType(const CMediaType *mt) {
  return mt != nullptr && *mt->Type() == MEDIATYPE_Audio ? S_OK : S_FALSE;
}

STDMETHODIMP RecordingPin::Receive(IMediaSample *sample) {
  {
    std::unique_lock<std::mutex> gate(renderer->gateLock);
    renderer->atGate = renderer->gateClosed;
    renderer->gateChanged.notify_all();
    renderer->gateChanged.wait_for(gate, std::chrono::minutes(1),
                                   [&] { return !renderer->gateClosed; });
    renderer->atGate = false;
  }
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  Received r;
  BYTE *data = nullptr;
  sample->GetPointer(&data);
  const LONG length = sample->GetActualDataLength();
  r.bytes.assign(data, data + length);
  r.timeResult = sample->GetTime(&r.start, &r.stop);
  r.sync = sample->IsSyncPoint() == S_OK;
  r.preroll = sample->IsPreroll() == S_OK;
  r.discontinuity = sample->IsDiscontinuity() == S_OK;
  std::lock_guard<std::mutex> gate(renderer->gateLock);
  renderer->samples.push_back(std::move(r));
  if (renderer->holding) {
    sample->AddRef();
    renderer->held.push_back(sample);
  }
  return S_OK;
}

STDMETHODIMP RecordingPin::EndOfStream() {
  ++renderer->endOfStreams;
  renderer->samplesAtEndOfStream = renderer->samples.size();
  return S_OK;
}

STDMETHODIMP RecordingPin::BeginFlush() {
  ++renderer->beginFlushes;
  const HRESULT hr = CBaseInputPin::BeginFlush();
  // A flush ends a Receive that waits.
  renderer->OpenGate();
  return hr;
}

STDMETHODIMP RecordingPin::EndFlush() {
  ++renderer->endFlushes;
  {
    std::lock_guard<std::mutex> gate(renderer->gateLock);
    renderer->samplesAtEndFlush = renderer->samples.size();
  }
  const HRESULT hr = CBaseInputPin::EndFlush();
  renderer->ReleaseHeld();
  return hr;
}

STDMETHODIMP RecordingPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES *props) {
  if (renderer->requestedBuffers == 0) return E_NOTIMPL;
  *props = ALLOCATOR_PROPERTIES{};
  props->cBuffers = renderer->requestedBuffers;
  props->cbBuffer = 4096;
  props->cbAlign = 1;
  return S_OK;
}

void RecordingRenderer::CloseGate() {
  std::lock_guard<std::mutex> gate(gateLock);
  gateClosed = true;
}

void RecordingRenderer::OpenGate() {
  std::lock_guard<std::mutex> gate(gateLock);
  gateClosed = false;
  gateChanged.notify_all();
}

bool RecordingRenderer::WaitUntilAtGate() {
  std::unique_lock<std::mutex> gate(gateLock);
  return gateChanged.wait_for(gate, std::chrono::seconds(10), [&] { return atGate; });
}

void RecordingRenderer::HoldSamples(bool hold) {
  std::lock_guard<std::mutex> gate(gateLock);
  holding = hold;
}

size_t RecordingRenderer::Held() {
  std::lock_guard<std::mutex> gate(gateLock);
  return held.size();
}

void RecordingRenderer::ReleaseHeld() {
  std::vector<IMediaSample *> samples;
  {
    std::lock_guard<std::mutex> gate(gateLock);
    samples.swap(held);
  }
  for (IMediaSample *sample : samples) sample->Release();
}

size_t RecordingRenderer::SamplesSinceEndFlush() {
  std::lock_guard<std::mutex> gate(gateLock);
  return samples.size() - samplesAtEndFlush;
}

RecordingRenderer::RecordingRenderer()
    : CBaseFilter(nullptr, nullptr, &lock, CLSID_RecordingRenderer) {
  HRESULT hr = S_OK;
  pin = new RecordingPin(this, &lock, &hr);
}

RecordingRenderer::~RecordingRenderer() {
  ReleaseHeld();
  delete pin;
}

CBasePin *RecordingRenderer::GetPin(int n) { return n == 0 ? pin : nullptr; }

std::vector<uint8_t> RecordingRenderer::AllBytes() const {
  std::vector<uint8_t> all;
  for (const Received &r : samples) all.insert(all.end(), r.bytes.begin(), r.bytes.end());
  return all;
}

std::vector<int16_t> RecordingRenderer::AllSamples() const {
  const std::vector<uint8_t> bytes = AllBytes();
  std::vector<int16_t> values(bytes.size() / 2);
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  return values;
}

// ---- Chain -------------------------------------------------------------------------------

ComPtr<AudioDecoderFilter> NewDecoder() {
  HRESULT hr = S_OK;
  CUnknown *object = AudioDecoderFilter::CreateInstance(nullptr, &hr);
  return ComPtr<AudioDecoderFilter>(static_cast<AudioDecoderFilter *>(object));
}

Chain::Chain(const CMediaType &inputType, LONG maxSample)
    : source(new PushSource(inputType, maxSample)), decoder(NewDecoder()),
      renderer(new RecordingRenderer) {
  connectInput = source->GetPin(0)->Connect(decoder->GetPin(0), &inputType);
  if (SUCCEEDED(connectInput))
    connectOutput = decoder->GetPin(1)->Connect(renderer->GetPin(0), nullptr);
}

Chain::~Chain() {
  Stop();
  source->GetPin(0)->Disconnect();
  decoder->GetPin(0)->Disconnect();
  decoder->GetPin(1)->Disconnect();
  renderer->GetPin(0)->Disconnect();
}

HRESULT Chain::Pause() {
  HRESULT hr = renderer->Pause();
  if (SUCCEEDED(hr)) hr = decoder->Pause();
  if (SUCCEEDED(hr)) hr = source->Pause();
  return hr;
}

HRESULT Chain::Run() {
  HRESULT hr = renderer->Run(0);
  if (SUCCEEDED(hr)) hr = decoder->Run(0);
  if (SUCCEEDED(hr)) hr = source->Run(0);
  return hr;
}

HRESULT Chain::Stop() {
  // Upstream first here: every call is synchronous, so nothing waits on a downstream buffer.
  HRESULT hr = source->Stop();
  const HRESULT decoderStop = decoder->Stop();
  if (SUCCEEDED(hr)) hr = decoderStop;
  const HRESULT rendererStop = renderer->Stop();
  if (SUCCEEDED(hr)) hr = rendererStop;
  return hr;
}

} // namespace audiotest
