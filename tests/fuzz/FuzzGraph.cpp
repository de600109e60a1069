#include "FuzzGraph.h"

#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/log.h>
}

namespace tavrimo::fuzz {

namespace {
const CLSID CLSID_FuzzPushSource = {
    0x3c2a7f10, 0x51e4, 0x4b9d, {0x8a, 0x0e, 0x6f, 0x21, 0x90, 0x5c, 0xf0, 0x01}};
} // namespace

PushPin::PushPin(PushSource *filter, CCritSec *lock, HRESULT *phr)
    : CBaseOutputPin(nullptr, filter, lock, phr, L"Out"), source(filter) {}

HRESULT PushPin::CheckMediaType(const CMediaType *mt) {
  return mt && *mt->Type() == *source->type.Type() && *mt->Subtype() == *source->type.Subtype()
             ? S_OK
             : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT PushPin::GetMediaType(int position, CMediaType *mt) {
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  return mt->Set(source->type);
}

HRESULT PushPin::DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) {
  props->cBuffers = 1;
  props->cbBuffer = source->maxSample;
  props->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(props, &actual);
  if (FAILED(hr)) return hr;
  return actual.cbBuffer < props->cbBuffer ? E_FAIL : S_OK;
}

com::ComPtr<PushSource> PushSource::Create(const CMediaType &type, LONG maxSample) {
  return com::ComPtr<PushSource>(new PushSource(type, maxSample));
}

PushSource::PushSource(const CMediaType &t, LONG max)
    : CBaseFilter(nullptr, nullptr, &lock, CLSID_FuzzPushSource), type(t), maxSample(max) {
  HRESULT hr = S_OK;
  pin = new PushPin(this, &lock, &hr);
}

PushSource::~PushSource() { delete pin; }

CBasePin *PushSource::GetPin(int n) { return n == 0 ? pin : nullptr; }

IPin *PushSource::Pin() { return pin; }

HRESULT PushSource::Push(const uint8_t *data, size_t size, const PushFlags &flags) {
  IMediaSample *sample = nullptr;
  HRESULT hr = pin->GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  BYTE *target = nullptr;
  sample->GetPointer(&target);
  const size_t count = size < static_cast<size_t>(maxSample) ? size : static_cast<size_t>(maxSample);
  if (count) std::memcpy(target, data, count);
  sample->SetActualDataLength(static_cast<LONG>(count));
  if (flags.start) {
    REFERENCE_TIME start = *flags.start;
    REFERENCE_TIME stop = flags.stop.value_or(0);
    sample->SetTime(&start, flags.stop ? &stop : nullptr);
  }
  sample->SetSyncPoint(flags.sync ? TRUE : FALSE);
  sample->SetDiscontinuity(flags.discontinuity ? TRUE : FALSE);
  sample->SetPreroll(flags.preroll ? TRUE : FALSE);
  if (flags.attached) sample->SetMediaType(const_cast<AM_MEDIA_TYPE *>(flags.attached));
  hr = pin->Deliver(sample);
  sample->Release();
  return hr;
}

HRESULT PushSource::EndOfStream() { return pin->DeliverEndOfStream(); }
HRESULT PushSource::BeginFlush() { return pin->DeliverBeginFlush(); }
HRESULT PushSource::EndFlush() { return pin->DeliverEndFlush(); }
HRESULT PushSource::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  return pin->DeliverNewSegment(start, stop, rate);
}

void QuietCodecLog() {
  if (!std::getenv("TAVRIMO_FUZZ_VERBOSE")) av_log_set_level(AV_LOG_QUIET);
}

bool RunChain(IBaseFilter *source, IBaseFilter *decoder, IBaseFilter *renderer) {
  for (IBaseFilter *filter : {renderer, decoder, source})
    if (FAILED(filter->Pause())) return false;
  for (IBaseFilter *filter : {renderer, decoder, source})
    if (FAILED(filter->Run(0))) return false;
  return true;
}

void StopChain(IBaseFilter *source, IBaseFilter *decoder, IBaseFilter *renderer) {
  for (IBaseFilter *filter : {renderer, decoder, source}) filter->Stop();
}

void PushSample(PushSource &source, FuzzInput &in, uint8_t op, const AM_MEDIA_TYPE *attached,
                REFERENCE_TIME duration) {
  PushFlags flags;
  const size_t length = in.Length(static_cast<size_t>(source.maxSample));
  if (op & 0x10) {
    flags.start = static_cast<REFERENCE_TIME>(static_cast<int32_t>(in.U32())) * 10000;
    if (op & 0x20) flags.stop = *flags.start + duration;
  }
  flags.discontinuity = (op & 0x40) != 0;
  flags.sync = (op & 0x80) != 0;
  flags.attached = attached;
  size_t got = 0;
  const uint8_t *payload = in.Bytes(length, &got);
  source.Push(payload, got, flags);
}

} // namespace tavrimo::fuzz
