/*
 * Implements the connection, allocator and streaming rules shared by a filter's pins. Connect runs
 * on one pin and chooses a media type, then AttemptConnection calls ReceiveConnection on the
 * other; each side checks the type, holds a reference to its peer and undoes its own part on
 * failure. The output pin then settles the allocator with the input pin's IMemInputPin. While
 * streaming, samples go from Deliver to Receive, whereas end of stream, flushes and segments go
 * through IPin. Active commits the output pin's allocator, and Inactive decommits it on either
 * kind of pin.
 */
#include <cwchar>
#include <new>

#include "dshow/filter.h"

namespace {
// The array size is deduced from the target. A longer name is cut to N - 1 characters and the
// result is always terminated: a 200 character name in a 128 element array keeps 127.
template <size_t N>
void CopyName(WCHAR (&target)[N], const std::wstring &name) {
  const size_t length = name.size() < N - 1 ? name.size() : N - 1;
  std::wmemcpy(target, name.c_str(), length);
  target[length] = L'\0';
}

// The results that only say "not this type": a connection attempt goes on with the next.
bool IsTypeRefusal(HRESULT hr) {
  // Other failures, such as E_OUTOFMEMORY, are remembered by the search loops, so the caller
  // learns more than that no type fitted.
  return hr == E_FAIL || hr == E_INVALIDARG || hr == VFW_E_TYPE_NOT_ACCEPTED;
}
} // namespace

// ---------------------------------------------------------------------------------------
// CBasePin

CBasePin::CBasePin(LPCTSTR objectName, CBaseFilter *filter, CCritSec *lock, HRESULT *,
                   LPCWSTR pinName, PIN_DIRECTION dir)
    : CUnknown(objectName, nullptr), m_pName(pinName ? pinName : L""), m_dir(dir), m_pLock(lock),
      m_pFilter(filter) {}

CBasePin::~CBasePin() {
  // A filter released while still connected: drop the reference on the other side.
  if (m_Connected) m_Connected->Release();
  m_Connected = nullptr;
}

STDMETHODIMP CBasePin::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IPin) return GetInterface(static_cast<IPin *>(this), ppv);
  if (riid == IID_IQualityControl) return GetInterface(static_cast<IQualityControl *>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// A pin has no lifetime of its own: a reference to it is a reference to its filter, so holding a
// pin keeps the filter alive and releasing a pin never deletes it alone.
STDMETHODIMP_(ULONG) CBasePin::NonDelegatingAddRef() { return m_pFilter->AddRef(); }

STDMETHODIMP_(ULONG) CBasePin::NonDelegatingRelease() { return m_pFilter->Release(); }

// The pin must be unconnected and stopped. A null mt leaves the choice of type open, while a given
// one is copied so that it can be matched as a CMediaType.
STDMETHODIMP CBasePin::Connect(IPin *receivePin, const AM_MEDIA_TYPE *mt) {
  if (!receivePin) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  if (!mt) return AgreeMediaType(receivePin, nullptr);
  HRESULT hr = S_OK;
  CMediaType partial(*mt, &hr);
  if (FAILED(hr)) return hr;
  return AgreeMediaType(receivePin, &partial);
}

// A complete type gets exactly one attempt. Otherwise both pins' type lists are tried, with
// partial, if given, as a filter on them.
HRESULT CBasePin::AgreeMediaType(IPin *receivePin, const CMediaType *partial) {
  if (partial && !partial->IsPartiallySpecified()) return AttemptConnection(receivePin, partial);
  HRESULT failure = VFW_E_NO_ACCEPTABLE_TYPES;
  for (int i = 0; i < 2; ++i) {
    // The receiving pin's types come first unless this pin asks for its own.
    const bool theirs = i == (m_bTryMyTypesFirst ? 1 : 0);
    IEnumMediaTypes *types = nullptr;
    HRESULT hr = theirs ? receivePin->EnumMediaTypes(&types) : EnumMediaTypes(&types);
    // A pin that cannot list its types only loses its own pass; the other pin's list may still
    // succeed.
    if (FAILED(hr) || !types) continue;
    hr = TryMediaTypes(receivePin, partial, types);
    types->Release();
    if (SUCCEEDED(hr)) return S_OK;
    if (!IsTypeRefusal(hr)) failure = hr;
  }
  return failure;
}

// Returns at the first type that connects. When the list runs out, the result is the last failure
// that was not a mere refusal, or VFW_E_NO_ACCEPTABLE_TYPES.
HRESULT CBasePin::TryMediaTypes(IPin *receivePin, const CMediaType *partial,
                                IEnumMediaTypes *types) {
  // The enumerator may have been advanced before, so start from its first type.
  HRESULT hr = types->Reset();
  if (FAILED(hr)) return hr;
  HRESULT failure = VFW_E_NO_ACCEPTABLE_TYPES;
  for (;;) {
    AM_MEDIA_TYPE *candidate = nullptr;
    ULONG fetched = 0;
    hr = types->Next(1, &candidate, &fetched);
    if (hr != S_OK || fetched != 1 || !candidate) {
      if (candidate) DeleteMediaType(candidate);
      return failure;
    }
    // The local copy owns its own format block, so the enumerator's structure can be freed at
    // once, whichever way the loop goes on.
    CMediaType type(*candidate, &hr);
    DeleteMediaType(candidate);
    if (FAILED(hr)) return hr;
    if (partial && !type.MatchesPartial(partial)) continue;
    hr = AttemptConnection(receivePin, &type);
    if (SUCCEEDED(hr)) return hr;
    if (!IsTypeRefusal(hr)) failure = hr;
  }
}

// Tries one exact type. This pin's checks and SetMediaType come before the peer is asked, and
// CompleteConnect runs only once the peer has accepted. Failures after the first check undo
// everything, leaving the pin ready for the next candidate.
HRESULT CBasePin::AttemptConnection(IPin *receivePin, const CMediaType *mt) {
  HRESULT hr = CheckConnect(receivePin);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  hr = CheckMediaType(mt);
  // Only S_OK accepts. S_FALSE is a success code by value but means no here.
  if (hr == S_OK) {
    m_Connected = receivePin;
    m_Connected->AddRef();
    hr = SetMediaType(mt);
    if (SUCCEEDED(hr)) {
      hr = receivePin->ReceiveConnection(this, mt);
      // The last argument is false when the receiving pin was asked and true when this pin failed
      // first.
      ConnectionAttempted(receivePin, *mt, hr, false);
      if (SUCCEEDED(hr)) {
        hr = CompleteConnect(receivePin);
        if (SUCCEEDED(hr)) return hr;
        // The receiver already regards itself as connected and holds a reference to this pin, so
        // it has to be told to let go.
        receivePin->Disconnect();
      }
    } else {
      ConnectionAttempted(receivePin, *mt, hr, true);
    }
  } else {
    ConnectionAttempted(receivePin, *mt, hr, true);
    // Turns S_FALSE into a real failure, as TryMediaTypes would otherwise take it for a
    // connection.
    if (SUCCEEDED(hr) || IsTypeRefusal(hr)) hr = VFW_E_TYPE_NOT_ACCEPTED;
  }
  // BreakConnect runs before ClearConnection, so an override still finds m_Connected and the media
  // type in place.
  BreakConnect();
  ClearConnection();
  return hr;
}

// The receiving half of AttemptConnection: same checks, but with one type and no search. Each
// failure after CheckConnect begins runs BreakConnect, because an override may have acquired
// something in the check.
STDMETHODIMP CBasePin::ReceiveConnection(IPin *connector, const AM_MEDIA_TYPE *mt) {
  if (!connector || !mt) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  HRESULT hr = CheckConnect(connector);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  CMediaType type(*mt, &hr);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  hr = CheckMediaType(&type);
  if (hr != S_OK) {
    BreakConnect();
    // The connecting pin goes on to another type on this code, while any failure that is not a
    // type refusal is passed back as it is.
    return SUCCEEDED(hr) || IsTypeRefusal(hr) ? VFW_E_TYPE_NOT_ACCEPTED : hr;
  }
  m_Connected = connector;
  m_Connected->AddRef();
  hr = SetMediaType(&type);
  if (SUCCEEDED(hr)) {
    hr = CompleteConnect(connector);
    if (SUCCEEDED(hr)) return S_OK;
  }
  BreakConnect();
  ClearConnection();
  return hr;
}

// Drops the peer and resets the media type to an empty one, which also frees its format block.
void CBasePin::ClearConnection() {
  if (m_Connected) m_Connected->Release();
  m_Connected = nullptr;
  m_mt = CMediaType();
}

STDMETHODIMP CBasePin::Disconnect() {
  CAutoLock lock(m_pLock);
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  return DisconnectInternal();
}

// Takes no lock and does not look at the filter state; Disconnect does both first. S_FALSE means
// there was nothing to disconnect. If BreakConnect fails, the peer and type are kept.
HRESULT CBasePin::DisconnectInternal() {
  if (!m_Connected) return S_FALSE;
  HRESULT hr = BreakConnect();
  if (FAILED(hr)) return hr;
  ClearConnection();
  return S_OK;
}

// The caller must release the returned pin. When unconnected it is set to null along with the
// error.
STDMETHODIMP CBasePin::ConnectedTo(IPin **pin) {
  if (!pin) return E_POINTER;
  IPin *connected = m_Connected;
  *pin = connected;
  if (!connected) return VFW_E_NOT_CONNECTED;
  connected->AddRef();
  return S_OK;
}

// The caller receives its own copy and must free its format. An unconnected pin fills in the same
// defaults as a new CMediaType.
STDMETHODIMP CBasePin::ConnectionMediaType(AM_MEDIA_TYPE *mt) {
  if (!mt) return E_POINTER;
  if (!m_Connected) {
    *mt = AM_MEDIA_TYPE{};
    mt->bFixedSizeSamples = TRUE;
    mt->lSampleSize = 1;
    return VFW_E_NOT_CONNECTED;
  }
  return CopyMediaType(mt, &m_mt);
}

// The filter pointer carries a reference that the caller must release.
STDMETHODIMP CBasePin::QueryPinInfo(PIN_INFO *info) {
  if (!info) return E_POINTER;
  info->pFilter = m_pFilter;
  if (m_pFilter) m_pFilter->AddRef();
  CopyName(info->achName, m_pName);
  info->dir = m_dir;
  return S_OK;
}

STDMETHODIMP CBasePin::QueryDirection(PIN_DIRECTION *dir) {
  if (!dir) return E_POINTER;
  *dir = m_dir;
  return S_OK;
}

STDMETHODIMP CBasePin::QueryId(LPWSTR *id) { return AMGetWideString(Name(), id); }

// CheckMediaType errors are reported as S_FALSE as well, so the caller sees a plain yes or no
// unless copying the type failed.
STDMETHODIMP CBasePin::QueryAccept(const AM_MEDIA_TYPE *mt) {
  if (!mt) return E_POINTER;
  HRESULT hr = S_OK;
  CMediaType type(*mt, &hr);
  if (FAILED(hr)) return hr;
  return CheckMediaType(&type) == S_OK ? S_OK : S_FALSE;
}

STDMETHODIMP CBasePin::EnumMediaTypes(IEnumMediaTypes **types) {
  if (!types) return E_POINTER;
  *types = new (std::nothrow) CEnumMediaTypes(this, nullptr);
  return *types ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CBasePin::QueryInternalConnections(IPin **, ULONG *) { return E_NOTIMPL; }

STDMETHODIMP CBasePin::EndOfStream() { return S_OK; }

// The segment has its own lock, so these values can be read without taking the pin lock.
STDMETHODIMP CBasePin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  std::lock_guard<std::mutex> lock(m_segmentLock);
  m_tStart = start;
  m_tStop = stop;
  m_dRate = rate;
  return S_OK;
}

// Each getter locks for one value only, so start and stop read by two calls may belong to
// different segments.
REFERENCE_TIME CBasePin::CurrentStartTime() {
  std::lock_guard<std::mutex> lock(m_segmentLock);
  return m_tStart;
}

REFERENCE_TIME CBasePin::CurrentStopTime() {
  std::lock_guard<std::mutex> lock(m_segmentLock);
  return m_tStop;
}

double CBasePin::CurrentRate() {
  std::lock_guard<std::mutex> lock(m_segmentLock);
  return m_dRate;
}

STDMETHODIMP CBasePin::Notify(IBaseFilter *, Quality) { return E_NOTIMPL; }

// A sink set here takes precedence over the connected pin in PassNotify; null restores the default
// route.
STDMETHODIMP CBasePin::SetSink(IQualityControl *sink) {
  m_pQSink = sink;
  return S_OK;
}

LONG CBasePin::GetMediaTypeVersion() { return __atomic_load_n(&m_TypeVersion, __ATOMIC_SEQ_CST); }

void CBasePin::IncrementTypeVersion() { InterlockedIncrement(&m_TypeVersion); }

HRESULT CBasePin::Active() { return S_OK; }

HRESULT CBasePin::Inactive() { return S_OK; }

HRESULT CBasePin::Run(REFERENCE_TIME) { return S_OK; }

HRESULT CBasePin::SetMediaType(const CMediaType *mt) {
  if (!mt) return E_POINTER;
  return m_mt.Set(*mt);
}

// Two pins of the same direction cannot connect, so the peer's must differ from this one's.
HRESULT CBasePin::CheckConnect(IPin *pin) {
  if (!pin) return E_POINTER;
  PIN_DIRECTION dir;
  HRESULT hr = pin->QueryDirection(&dir);
  if (FAILED(hr)) return hr;
  return dir == m_dir ? VFW_E_INVALID_DIRECTION : S_OK;
}

HRESULT CBasePin::BreakConnect() { return S_OK; }

HRESULT CBasePin::CompleteConnect(IPin *) { return S_OK; }

// The base pin offers no types of its own: position 0 already ends the list.
HRESULT CBasePin::GetMediaType(int position, CMediaType *) {
  return position < 0 ? E_INVALIDARG : VFW_S_NO_MORE_ITEMS;
}

// ---------------------------------------------------------------------------------------
// CBaseOutputPin

CBaseOutputPin::CBaseOutputPin(LPCTSTR objectName, CBaseFilter *filter, CCritSec *lock,
                               HRESULT *phr, LPCWSTR pinName)
    : CBasePin(objectName, filter, lock, phr, pinName, PINDIR_OUTPUT) {}

CBaseOutputPin::~CBaseOutputPin() {
  if (m_pAllocator) {
    m_pAllocator->Decommit();
    m_pAllocator->Release();
  }
  if (m_pInputPin) m_pInputPin->Release();
}

// Relies on CheckConnect having stored m_pInputPin. An allocator left from before is released
// first, since DecideAllocator overwrites the pointer.
HRESULT CBaseOutputPin::CompleteConnect(IPin *) {
  if (m_pAllocator) {
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  return DecideAllocator(m_pInputPin, &m_pAllocator);
}

// Tries the downstream pin's allocator first and one created here second. On success the caller
// owns a reference to the chosen one; on failure the pointer is null and the result is that of the
// second try.
HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin *pin, IMemAllocator **allocator) {
  if (!pin || !allocator) return E_POINTER;
  *allocator = nullptr;
  ALLOCATOR_PROPERTIES required{};
  // CBaseInputPin answers E_NOTIMPL, which means no wishes. Resetting discards anything a failed
  // call wrote.
  if (FAILED(pin->GetAllocatorRequirements(&required))) required = ALLOCATOR_PROPERTIES{};
  // Zero is not a usable alignment; 1 places no demand on the buffers.
  if (required.cbAlign == 0) required.cbAlign = 1;

  // Each candidate starts from the downstream request, whatever the one before made of it.
  auto tryAllocator = [&](IMemAllocator *candidate) {
    ALLOCATOR_PROPERTIES props = required;
    HRESULT hr = DecideBufferSize(candidate, &props);
    if (FAILED(hr)) return hr;
    // FALSE says that samples from this allocator are not read-only. The input pin learns of the
    // allocator only after its buffers are sized.
    return pin->NotifyAllocator(candidate, FALSE);
  };

  HRESULT hr = pin->GetAllocator(allocator);
  if (SUCCEEDED(hr) && *allocator) {
    hr = tryAllocator(*allocator);
    if (SUCCEEDED(hr)) return S_OK;
  }
  if (*allocator) {
    (*allocator)->Release();
    *allocator = nullptr;
  }
  hr = InitAllocator(allocator);
  if (SUCCEEDED(hr) && *allocator) {
    hr = tryAllocator(*allocator);
    if (SUCCEEDED(hr)) return S_OK;
  } else if (SUCCEEDED(hr)) {
    // The call claimed success without supplying an allocator, which must not be returned as
    // success.
    hr = VFW_E_NO_ALLOCATOR;
  }
  if (*allocator) {
    (*allocator)->Release();
    *allocator = nullptr;
  }
  return hr;
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator **allocator) {
  return CreateMemoryAllocator(allocator);
}

// On success the caller owns a reference to the sample. Without an allocator, as before a
// connection, there is nothing to draw from.
HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample **sample, REFERENCE_TIME *startTime,
                                          REFERENCE_TIME *endTime, DWORD flags) {
  if (!sample) return E_POINTER;
  *sample = nullptr;
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->GetBuffer(sample, startTime, endTime, flags);
}

// The downstream result is returned unchanged. S_FALSE, which CBaseInputPin gives while flushing,
// tells the sender to stop, so testing with SUCCEEDED alone misses it.
HRESULT CBaseOutputPin::Deliver(IMediaSample *sample) {
  if (!sample) return E_POINTER;
  if (!m_pInputPin) return VFW_E_NOT_CONNECTED;
  return m_pInputPin->Receive(sample);
}

HRESULT CBaseOutputPin::DeliverEndOfStream() {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush() {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush() {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->NewSegment(start, stop, rate);
}

// Besides the direction, the peer must offer IMemInputPin. The reference is kept for
// CompleteConnect and Deliver until BreakConnect drops it.
HRESULT CBaseOutputPin::CheckConnect(IPin *pin) {
  HRESULT hr = CBasePin::CheckConnect(pin);
  if (FAILED(hr)) return hr;
  if (m_pInputPin) {
    m_pInputPin->Release();
    m_pInputPin = nullptr;
  }
  hr = pin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void **>(&m_pInputPin));
  if (FAILED(hr) || !m_pInputPin) {
    m_pInputPin = nullptr;
    return FAILED(hr) ? hr : E_NOINTERFACE;
  }
  return S_OK;
}

HRESULT CBaseOutputPin::BreakConnect() {
  if (m_pAllocator) {
    // The downstream pin may not decommit it; memory would stay tied up otherwise.
    HRESULT hr = m_pAllocator->Decommit();
    // Both references stay in place when the decommit fails, so the connection can still be used
    // or broken later.
    if (FAILED(hr)) return hr;
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  if (m_pInputPin) {
    m_pInputPin->Release();
    m_pInputPin = nullptr;
  }
  return S_OK;
}

// GetBuffer works only on a committed allocator, so this has to come before the first sample.
HRESULT CBaseOutputPin::Active() {
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive() {
  m_bRunTimeError = false;
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  // Decommitting also wakes a thread waiting in GetBuffer, which lets a streaming thread finish
  // when the filter stops.
  return m_pAllocator->Decommit();
}

// Stream events travel downstream, so an output pin is never the proper receiver of this or of the
// flush calls below.
STDMETHODIMP CBaseOutputPin::EndOfStream() { return E_UNEXPECTED; }

STDMETHODIMP CBaseOutputPin::BeginFlush() { return E_UNEXPECTED; }

STDMETHODIMP CBaseOutputPin::EndFlush() { return E_UNEXPECTED; }

// ---------------------------------------------------------------------------------------
// CBaseInputPin

CBaseInputPin::CBaseInputPin(LPCTSTR objectName, CBaseFilter *filter, CCritSec *lock, HRESULT *phr,
                             LPCWSTR pinName)
    : CBasePin(objectName, filter, lock, phr, pinName, PINDIR_INPUT) {}

CBaseInputPin::~CBaseInputPin() {
  if (m_pAllocator) m_pAllocator->Release();
  // m_SampleProps owns the media type of the last sample that carried one; null is accepted.
  DeleteMediaType(m_SampleProps.pMediaType);
}

STDMETHODIMP CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMemInputPin) return GetInterface(static_cast<IMemInputPin *>(this), ppv);
  return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

// Created on first request and kept, so later calls return the same allocator until
// NotifyAllocator replaces it or BreakConnect drops it.
STDMETHODIMP CBaseInputPin::GetAllocator(IMemAllocator **allocator) {
  if (!allocator) return E_POINTER;
  *allocator = nullptr;
  CAutoLock lock(m_pLock);
  if (!m_pAllocator) {
    HRESULT hr = CreateMemoryAllocator(&m_pAllocator);
    if (FAILED(hr)) return hr;
  }
  m_pAllocator->AddRef();
  *allocator = m_pAllocator;
  return S_OK;
}

STDMETHODIMP CBaseInputPin::NotifyAllocator(IMemAllocator *allocator, BOOL readOnly) {
  if (!allocator) return E_POINTER;
  CAutoLock lock(m_pLock);
  // The new allocator may be the one already held, handed out by GetAllocator. Releasing first
  // could destroy it.
  allocator->AddRef();
  if (m_pAllocator) m_pAllocator->Release();
  m_pAllocator = allocator;
  m_bReadOnly = readOnly;
  return S_OK;
}

// Checks the streaming state, records the sample's properties and verifies a type change. It does
// not process the data or store the new type in m_mt, so a derived pin has to do both. Only S_OK
// means go on.
STDMETHODIMP CBaseInputPin::Receive(IMediaSample *sample) {
  if (!sample) return E_POINTER;
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;

  AM_SAMPLE2_PROPERTIES props{};
  props.cbData = sizeof(props);
  props.dwStreamId = AM_STREAM_MEDIA;
  REFERENCE_TIME start = 0;
  REFERENCE_TIME stop = 0;
  hr = sample->GetTime(&start, &stop);
  if (SUCCEEDED(hr)) {
    props.dwSampleFlags |= AM_SAMPLE_TIMEVALID;
    // GetTime has a success code for a sample with a start but no stop time, so only S_OK marks
    // the stop as valid.
    if (hr == S_OK) props.dwSampleFlags |= AM_SAMPLE_STOPVALID;
    props.tStart = start;
    props.tStop = stop;
  }
  // These queries answer no with S_FALSE, which SUCCEEDED would take for yes.
  if (sample->IsSyncPoint() == S_OK) props.dwSampleFlags |= AM_SAMPLE_SPLICEPOINT;
  if (sample->IsPreroll() == S_OK) props.dwSampleFlags |= AM_SAMPLE_PREROLL;
  if (sample->IsDiscontinuity() == S_OK) props.dwSampleFlags |= AM_SAMPLE_DATADISCONTINUITY;
  AM_MEDIA_TYPE *type = nullptr;
  if (sample->GetMediaType(&type) == S_OK && type) {
    props.dwSampleFlags |= AM_SAMPLE_TYPECHANGED;
    props.pMediaType = type;
  } else if (type) {
    DeleteMediaType(type);
  }
  if (FAILED(sample->GetPointer(&props.pbBuffer))) props.pbBuffer = nullptr;
  props.cbBuffer = sample->GetSize();
  props.lActual = sample->GetActualDataLength();
  {
    std::lock_guard<std::mutex> lock(m_propsLock);
    DeleteMediaType(m_SampleProps.pMediaType);
    // Ownership of the media type passes to m_SampleProps, so the previous one is freed just
    // before. The local props still points at the same type for the check below.
    m_SampleProps = props;
  }

  if (props.dwSampleFlags & AM_SAMPLE_TYPECHANGED) {
    CMediaType changed(*props.pMediaType, &hr);
    if (FAILED(hr) || CheckMediaType(&changed) != S_OK) {
      // A type this pin cannot take ends the stream, as nothing after it can be decoded.
      EndOfStream();
      m_pFilter->NotifyEvent(EC_ERRORABORT, VFW_E_TYPE_NOT_ACCEPTED, 0);
      // Makes CheckStreaming refuse later samples with VFW_E_RUNTIME_ERROR until EndFlush or
      // Inactive clears it.
      m_bRunTimeError = true;
      return VFW_E_INVALIDMEDIATYPE;
    }
  }
  return S_OK;
}

AM_SAMPLE2_PROPERTIES CBaseInputPin::SampleSnapshot() {
  std::lock_guard<std::mutex> lock(m_propsLock);
  AM_SAMPLE2_PROPERTIES copy = m_SampleProps;
  // The type still belongs to m_SampleProps and is freed by the next Receive, and the buffer
  // belongs to the sample, so neither pointer may leave with the copy.
  copy.pMediaType = nullptr;
  copy.pbBuffer = nullptr;
  return copy;
}

// processed counts the samples accepted. If the third of five returns S_FALSE, it is 2 and S_FALSE
// is returned.
STDMETHODIMP CBaseInputPin::ReceiveMultiple(IMediaSample **samples, LONG count, LONG *processed) {
  if (!samples || !processed) return E_POINTER;
  *processed = 0;
  HRESULT hr = S_OK;
  for (LONG i = 0; i < count; ++i) {
    hr = Receive(samples[i]);
    if (hr != S_OK) break;
    ++*processed;
  }
  return hr;
}

// S_OK means Receive may block, S_FALSE that it will not. A filter without output pins answers
// S_OK; otherwise S_FALSE needs that answer from every connected output's peer. Unconnected
// outputs do not count against it.
STDMETHODIMP CBaseInputPin::ReceiveCanBlock() {
  const int count = m_pFilter->GetPinCount();
  int outputs = 0;
  for (int i = 0; i < count; ++i) {
    CBasePin *pin = m_pFilter->GetPin(i);
    if (!pin) continue;
    PIN_DIRECTION dir;
    if (FAILED(pin->QueryDirection(&dir)) || dir != PINDIR_OUTPUT) continue;
    ++outputs;
    IPin *connected = pin->GetConnected();
    if (!connected) continue;
    IMemInputPin *input = nullptr;
    // A peer that cannot be asked is assumed to block, the cautious answer.
    if (FAILED(connected->QueryInterface(IID_IMemInputPin, reinterpret_cast<void **>(&input))) ||
        !input)
      return S_OK;
    HRESULT hr = input->ReceiveCanBlock();
    input->Release();
    if (hr != S_FALSE) return S_OK;
  }
  return outputs == 0 ? S_OK : S_FALSE;
}

STDMETHODIMP CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES *) { return E_NOTIMPL; }

// From here on CheckStreaming returns S_FALSE, so samples are turned away without counting as an
// error.
STDMETHODIMP CBaseInputPin::BeginFlush() {
  CAutoLock lock(m_pLock);
  m_bFlushing = TRUE;
  return S_OK;
}

STDMETHODIMP CBaseInputPin::EndFlush() {
  CAutoLock lock(m_pLock);
  m_bFlushing = FALSE;
  // A flush also ends the refusal that followed an unacceptable type change, so the stream can
  // start again.
  m_bRunTimeError = false;
  return S_OK;
}

STDMETHODIMP CBaseInputPin::Notify(IBaseFilter *, Quality) { return S_OK; }

// Dropping the allocator makes the next GetAllocator create a new one.
HRESULT CBaseInputPin::BreakConnect() {
  if (m_pAllocator) {
    HRESULT hr = m_pAllocator->Decommit();
    if (FAILED(hr)) return hr;
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  return S_OK;
}

HRESULT CBaseInputPin::Active() {
  m_bInactive = false;
  return CBasePin::Active();
}

HRESULT CBaseInputPin::Inactive() {
  // Set before the decommit, so that new samples are refused while the allocator shuts down.
  m_bInactive = true;
  m_bRunTimeError = false;
  m_bFlushing = FALSE;
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Decommit();
}

// The order decides the answer: a flush is reported before a runtime error, so the sender sees
// S_FALSE rather than a failure until EndFlush.
HRESULT CBaseInputPin::CheckStreaming() {
  if (!IsConnected()) return VFW_E_NOT_CONNECTED;
  if (IsStopped() || m_bInactive) return VFW_E_WRONG_STATE;
  if (m_bFlushing) return S_FALSE;
  if (m_bRunTimeError) return VFW_E_RUNTIME_ERROR;
  return S_OK;
}

// Sends a quality message to the sink if one is set, else to the connected pin's IQualityControl.
// VFW_E_NOT_FOUND means that neither exists.
HRESULT CBaseInputPin::PassNotify(Quality &q) {
  if (IQualityControl *sink = m_pQSink) return sink->Notify(m_pFilter, q);
  IPin *connected = m_Connected;
  if (!connected) return VFW_E_NOT_FOUND;
  IQualityControl *upstream = nullptr;
  if (FAILED(
          connected->QueryInterface(IID_IQualityControl, reinterpret_cast<void **>(&upstream))) ||
      !upstream)
    return VFW_E_NOT_FOUND;
  HRESULT hr = upstream->Notify(m_pFilter, q);
  upstream->Release();
  return hr;
}
