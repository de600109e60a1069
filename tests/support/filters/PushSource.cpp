/*
 * Delivers test samples downstream on the caller's thread and keeps the quality messages that come
 * back. The filter owns the types, the buffer settings and the message list, and its single pin
 * reads them during connection. Push needs a connected pin with a committed allocator, so the
 * graph is connected and paused first. It returns what the downstream Receive answered.
 */
#include "PushSource.h"

#include <cstring>

namespace tavrimo::testfilters {

namespace {
const CLSID CLSID_PushSource = {0x7a1c0003, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x03}};
} // namespace

PushSourcePin::PushSourcePin(PushSource *filter, CCritSec *lock, HRESULT *phr)
    : CBaseOutputPin(NAME("PushSourcePin"), filter, lock, phr, L"Out"), m_source(filter) {}

HRESULT PushSourcePin::CheckMediaType(const CMediaType *mt) {
  if (!mt) return E_POINTER;
  for (const CMediaType &own : m_source->m_types) {
    // With any format allowed, only major type and subtype are compared, so a differing or absent
    // format block still matches.
    const bool matches = m_source->m_anyFormat
                             ? *mt->Type() == *own.Type() && *mt->Subtype() == *own.Subtype()
                             : *mt == own;
    if (matches) return S_OK;
  }
  return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT PushSourcePin::GetMediaType(int position, CMediaType *mt) {
  if (position < 0) return E_INVALIDARG;
  if (static_cast<size_t>(position) >= m_source->m_types.size()) return VFW_S_NO_MORE_ITEMS;
  *mt = m_source->m_types[static_cast<size_t>(position)];
  return S_OK;
}

HRESULT PushSourcePin::DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) {
  // Replaces the count and size that downstream asked for; alignment and prefix stay as they came
  // in.
  props->cBuffers = m_source->m_bufferCount;
  props->cbBuffer = m_source->m_bufferSize;
  ALLOCATOR_PROPERTIES actual{};
  return allocator->SetProperties(props, &actual);
}

STDMETHODIMP PushSourcePin::Notify(IBaseFilter *, Quality q) {
  // A lock apart from the filter's own, so recording a message does not wait for a state change in
  // progress.
  std::lock_guard<std::mutex> lock(m_source->m_lock);
  m_source->m_quality.push_back(q);
  return S_OK;
}

PushSource::PushSource(std::vector<CMediaType> types, LONG bufferSize, LONG bufferCount,
                       HRESULT *phr)
    : CBaseFilter(NAME("PushSource"), nullptr, &m_filterLock, CLSID_PushSource),
      m_types(std::move(types)), m_bufferSize(bufferSize), m_bufferCount(bufferCount) {
  m_pin = new PushSourcePin(this, &m_filterLock, phr);
}

// The base class passes a pin's reference counting on to its filter, so the pin lives exactly as
// long as the filter and is deleted here.
PushSource::~PushSource() { delete m_pin; }

com::ComPtr<PushSource> PushSource::Create(const CMediaType &type, LONG bufferSize,
                                           LONG bufferCount) {
  return Create(std::vector<CMediaType>{type}, bufferSize, bufferCount);
}

com::ComPtr<PushSource> PushSource::Create(std::vector<CMediaType> types, LONG bufferSize,
                                           LONG bufferCount) {
  // Type() reads the first entry, so a source without types is not made.
  if (types.empty()) return nullptr;
  HRESULT hr = S_OK;
  com::ComPtr<PushSource> source(new PushSource(std::move(types), bufferSize, bufferCount, &hr));
  if (FAILED(hr)) return nullptr;
  return source;
}

HRESULT PushSource::Push(const TestSample &sample) {
  if (sample.bytes.size() > static_cast<size_t>(m_bufferSize)) return E_INVALIDARG;
  IMediaSample *buffer = nullptr;
  // Waits while downstream holds all the buffers, and fails when the allocator is not committed.
  HRESULT hr = m_pin->GetDeliveryBuffer(&buffer, nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  BYTE *target = nullptr;
  buffer->GetPointer(&target);
  if (!sample.bytes.empty()) std::memcpy(target, sample.bytes.data(), sample.bytes.size());
  buffer->SetActualDataLength(static_cast<LONG>(sample.bytes.size()));
  if (sample.start) {
    REFERENCE_TIME start = *sample.start;
    REFERENCE_TIME stop = sample.stop.value_or(0);
    // A null stop pointer marks a sample that has a start only; the 0 above is never passed on.
    // Without a start no times are set, even if a stop was given.
    buffer->SetTime(&start, sample.stop ? &stop : nullptr);
  }
  buffer->SetSyncPoint(sample.sync ? TRUE : FALSE);
  buffer->SetPreroll(sample.preroll ? TRUE : FALSE);
  buffer->SetDiscontinuity(sample.discontinuity ? TRUE : FALSE);
  // The buffer keeps a copy of its own.
  if (sample.mediaType) buffer->SetMediaType(const_cast<CMediaType *>(&*sample.mediaType));
  hr = m_pin->Deliver(buffer);
  // Gives back this method's own reference; a downstream filter that keeps the sample holds
  // another, and the buffer returns to the allocator after the last one.
  buffer->Release();
  return hr;
}

HRESULT PushSource::Push(const uint8_t *data, size_t size, std::optional<REFERENCE_TIME> start,
                         std::optional<REFERENCE_TIME> stop) {
  TestSample sample;
  sample.bytes.assign(data, data + size);
  sample.start = start;
  if (start) sample.stop = stop;
  return Push(sample);
}

std::vector<Quality> PushSource::QualityMessages() {
  // The list is copied under the lock, so messages that arrive later do not disturb the caller's
  // copy.
  std::lock_guard<std::mutex> lock(m_lock);
  return m_quality;
}

} // namespace tavrimo::testfilters
