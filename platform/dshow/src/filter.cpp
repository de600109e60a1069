/*
 * Implements the common part of a filter: its stopped, paused and running states, its clock, its
 * link to the graph, and enumerators over its pins and their media types. State changes run under
 * m_pLock and are passed to the connected pins, which GetPin supplies by index. The enumerators
 * hold a reference to their filter or pin and compare a version number before they go on, so a
 * changed pin or type list is reported instead of being walked with stale positions.
 */
#include "dshow/filter.h"

#include <cwchar>
#include <new>

// A null source gives an empty string, not an error. The copy comes from CoTaskMemAlloc, so the
// receiver frees it with CoTaskMemFree.
HRESULT AMGetWideString(LPCWSTR source, LPWSTR *copy) {
  if (!copy) return E_POINTER;
  *copy = nullptr;
  if (!source) source = L"";
  const size_t length = std::wcslen(source) + 1;
  auto *text = static_cast<LPWSTR>(CoTaskMemAlloc(length * sizeof(WCHAR)));
  if (!text) return E_OUTOFMEMORY;
  std::wmemcpy(text, source, length);
  *copy = text;
  return S_OK;
}

namespace {
// Copies a name into a fixed array, cut to fit and always terminated.
template <size_t N>
void CopyName(WCHAR (&target)[N], const std::wstring &name) {
  // One element is kept for the terminator: a 200-character name in a 128-element array keeps its
  // first 127.
  const size_t length = name.size() < N - 1 ? name.size() : N - 1;
  std::wmemcpy(target, name.c_str(), length);
  target[length] = L'\0';
}
} // namespace

// ---------------------------------------------------------------------------------------
// CBaseFilter

CBaseFilter::CBaseFilter(LPCTSTR name, LPUNKNOWN outer, CCritSec *lock, REFCLSID clsid)
    : CUnknown(name, outer), m_clsid(clsid), m_pLock(lock) {}

CBaseFilter::CBaseFilter(LPCTSTR name, LPUNKNOWN outer, CCritSec *lock, REFCLSID clsid,
                         HRESULT *phr)
    : CUnknown(name, outer, phr), m_clsid(clsid), m_pLock(lock) {}

CBaseFilter::~CBaseFilter() {
  // The clock is the only counted pointer here; m_pGraph and m_pSink are borrowed and must not be
  // released.
  if (m_pClock) m_pClock->Release();
}

STDMETHODIMP CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IBaseFilter) return GetInterface(static_cast<IBaseFilter *>(this), ppv);
  if (riid == IID_IMediaFilter) return GetInterface(static_cast<IMediaFilter *>(this), ppv);
  if (riid == IID_IPersist) return GetInterface(static_cast<IPersist *>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseFilter::GetClassID(CLSID *classId) {
  if (!classId) return E_POINTER;
  *classId = m_clsid;
  return S_OK;
}

STDMETHODIMP CBaseFilter::GetState(DWORD, FILTER_STATE *state) {
  if (!state) return E_POINTER;
  *state = m_State;
  return S_OK;
}

STDMETHODIMP CBaseFilter::SetSyncSource(IReferenceClock *clock) {
  CAutoLock lock(m_pLock);
  // The new clock is referenced before the old one is released, so setting the same clock again
  // cannot destroy it in between.
  if (clock) clock->AddRef();
  if (m_pClock) m_pClock->Release();
  m_pClock = clock;
  return S_OK;
}

STDMETHODIMP CBaseFilter::GetSyncSource(IReferenceClock **clock) {
  if (!clock) return E_POINTER;
  CAutoLock lock(m_pLock);
  *clock = m_pClock;
  if (m_pClock) m_pClock->AddRef();
  return S_OK;
}

// Stopping carries on past a pin that fails, so the others are still made inactive. The filter
// ends up stopped in any case, and the first failure is what the caller gets.
STDMETHODIMP CBaseFilter::Stop() {
  CAutoLock lock(m_pLock);
  HRESULT result = S_OK;
  if (m_State != State_Stopped) {
    const int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin *pin = GetPin(i);
      if (!pin || !pin->IsConnected()) continue;
      HRESULT hr = pin->Inactive();
      if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
  }
  m_State = State_Stopped;
  return result;
}

STDMETHODIMP CBaseFilter::Pause() {
  CAutoLock lock(m_pLock);
  // Pins are activated only when leaving the stopped state; going from running to paused changes
  // just m_State.
  if (m_State == State_Stopped) {
    const int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin *pin = GetPin(i);
      if (!pin || !pin->IsConnected()) continue;
      HRESULT hr = pin->Active();
      if (FAILED(hr)) {
        // Leave no pin half started: a committed allocator or a running thread would
        // outlive a filter that reports itself stopped.
        for (int j = 0; j <= i; ++j) {
          // The loop includes pin i, whose Active failed, as it may have started part of its work.
          CBasePin *started = GetPin(j);
          if (started && started->IsConnected()) started->Inactive();
        }
        return hr;
      }
    }
  }
  m_State = State_Paused;
  return S_OK;
}

STDMETHODIMP CBaseFilter::Run(REFERENCE_TIME start) {
  CAutoLock lock(m_pLock);
  // Set before the pins run, since StreamTime subtracts it and may be called as soon as streaming
  // starts.
  m_tStart = start;
  if (m_State == State_Stopped) {
    // Pause takes m_pLock again on this thread, so the lock must allow nested entry. A stopped
    // filter thus has its pins activated before they are run.
    HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
  }
  if (m_State != State_Running) {
    const int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin *pin = GetPin(i);
      if (!pin || !pin->IsConnected()) continue;
      HRESULT hr = pin->Run(start);
      if (FAILED(hr)) return hr;
    }
  }
  m_State = State_Running;
  return S_OK;
}

HRESULT CBaseFilter::StreamTime(REFERENCE_TIME &time) {
  CAutoLock lock(m_pLock);
  if (!m_pClock) return VFW_E_NO_CLOCK;
  HRESULT hr = m_pClock->GetTime(&time);
  if (FAILED(hr)) return hr;
  // Clock time minus the start time given to Run: a clock at 50000000 with a start of 30000000
  // gives 20000000, or two seconds.
  time -= m_tStart;
  return S_OK;
}

BOOL CBaseFilter::IsActive() { return m_State != State_Stopped; }

// The enumerator is returned without an AddRef, so the reference it is created with belongs to the
// caller.
STDMETHODIMP CBaseFilter::EnumPins(IEnumPins **pins) {
  if (!pins) return E_POINTER;
  *pins = new (std::nothrow) CEnumPins(this, nullptr);
  return *pins ? S_OK : E_OUTOFMEMORY;
}

// Compares the ids that the pins report through QueryId, with case significant. The pin found
// carries a reference for the caller.
STDMETHODIMP CBaseFilter::FindPin(LPCWSTR id, IPin **pin) {
  if (!pin) return E_POINTER;
  *pin = nullptr;
  if (!id) return E_POINTER;
  const int count = GetPinCount();
  for (int i = 0; i < count; ++i) {
    CBasePin *candidate = GetPin(i);
    if (!candidate) continue;
    LPWSTR candidateId = nullptr;
    // A pin that cannot give its id is passed over, so it does not stop the search.
    if (FAILED(candidate->QueryId(&candidateId))) continue;
    const bool same = std::wcscmp(candidateId, id) == 0;
    CoTaskMemFree(candidateId);
    if (same) {
      candidate->AddRef();
      *pin = candidate;
      return S_OK;
    }
  }
  return VFW_E_NOT_FOUND;
}

STDMETHODIMP CBaseFilter::QueryFilterInfo(FILTER_INFO *info) {
  if (!info) return E_POINTER;
  CAutoLock lock(m_pLock);
  CopyName(info->achName, m_name);
  info->pGraph = m_pGraph;
  if (m_pGraph) m_pGraph->AddRef();
  return S_OK;
}

STDMETHODIMP CBaseFilter::JoinFilterGraph(IFilterGraph *graph, LPCWSTR name) {
  CAutoLock lock(m_pLock);
  // Stored without a reference, like the sink below. The pointer is good only while the filter is
  // in the graph, and a null graph clears both.
  m_pGraph = graph;
  IMediaEventSink *sink = nullptr;
  if (graph &&
      SUCCEEDED(graph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void **>(&sink))) &&
      sink) {
    // The graph owns this filter; a counted reference back to it would be a cycle.
    sink->Release();
  } else {
    sink = nullptr;
  }
  m_pSink = sink;
  m_name = name ? name : L"";
  return S_OK;
}

STDMETHODIMP CBaseFilter::QueryVendorInfo(LPWSTR *vendorInfo) {
  if (vendorInfo) *vendorInfo = nullptr;
  return E_NOTIMPL;
}

HRESULT CBaseFilter::NotifyEvent(LONG eventCode, LONG_PTR param1, LONG_PTR param2) {
  // Read once into a local, so the test and the call use the same pointer.
  IMediaEventSink *sink = m_pSink;
  if (!sink) return E_NOTIMPL;
  // The graph counts renderers by the filter that completes.
  if (eventCode == EC_COMPLETE)
    param2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter *>(this));
  return sink->Notify(eventCode, param1, param2);
}

LONG CBaseFilter::GetPinVersion() { return __atomic_load_n(&m_PinVersion, __ATOMIC_SEQ_CST); }

// Makes existing pin enumerators return VFW_E_ENUM_OUT_OF_SYNC until they are reset; call it when
// the set of pins changes.
void CBaseFilter::IncrementPinVersion() { InterlockedIncrement(&m_PinVersion); }

// ---------------------------------------------------------------------------------------
// CEnumPins

CEnumPins::CEnumPins(CBaseFilter *filter, CEnumPins *copyFrom) : m_pFilter(filter) {
  // Keeps the filter alive for as long as the enumerator, which calls back into it on each Next.
  m_pFilter->AddRef();
  if (copyFrom) {
    // A clone takes over the position and the version seen by its source, so it continues from the
    // same pin.
    m_Position = copyFrom->m_Position;
    m_PinCount = copyFrom->m_PinCount;
    m_Version = copyFrom->m_Version;
  } else {
    m_PinCount = filter->GetPinCount();
    m_Version = filter->GetPinVersion();
  }
}

CEnumPins::~CEnumPins() { m_pFilter->Release(); }

STDMETHODIMP CEnumPins::QueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IEnumPins || riid == IID_IUnknown) {
    *ppv = static_cast<IEnumPins *>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CEnumPins::AddRef() {
  return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}

STDMETHODIMP_(ULONG) CEnumPins::Release() {
  LONG count = InterlockedDecrement(&m_cRef);
  if (count == 0) delete this;
  return static_cast<ULONG>(count);
}

STDMETHODIMP CEnumPins::Next(ULONG count, IPin **pins, ULONG *fetched) {
  if (!pins) return E_POINTER;
  // Without fetched a caller could not learn of a partial result, so null is accepted only when
  // one pin is asked for; the return code then says enough.
  if (!fetched && count != 1) return E_INVALIDARG;
  if (fetched) *fetched = 0;
  if (m_Version != m_pFilter->GetPinVersion()) return VFW_E_ENUM_OUT_OF_SYNC;
  ULONG got = 0;
  while (got < count && m_Position < m_PinCount) {
    CBasePin *pin = m_pFilter->GetPin(m_Position);
    if (!pin) break;
    ++m_Position;
    pin->AddRef();
    pins[got++] = pin;
  }
  if (fetched) *fetched = got;
  // S_FALSE marks a short batch whose pins are still valid: with three pins, position 2 and a
  // count of 2, one pin is returned, and the caller must release it.
  return got == count ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumPins::Skip(ULONG count) {
  if (m_Version != m_pFilter->GetPinVersion()) return VFW_E_ENUM_OUT_OF_SYNC;
  const ULONG left = static_cast<ULONG>(m_PinCount - m_Position);
  // Skipping past the end moves nothing: with one pin left, Skip(2) returns S_FALSE and that pin
  // can still be fetched.
  if (count > left) return S_FALSE;
  m_Position += static_cast<int>(count);
  return S_OK;
}

// Takes the current version and pin count, which makes an out-of-sync enumerator usable again.
STDMETHODIMP CEnumPins::Reset() {
  m_Version = m_pFilter->GetPinVersion();
  m_PinCount = m_pFilter->GetPinCount();
  m_Position = 0;
  return S_OK;
}

STDMETHODIMP CEnumPins::Clone(IEnumPins **clone) {
  if (!clone) return E_POINTER;
  *clone = nullptr;
  if (m_Version != m_pFilter->GetPinVersion()) return VFW_E_ENUM_OUT_OF_SYNC;
  *clone = new (std::nothrow) CEnumPins(m_pFilter, this);
  return *clone ? S_OK : E_OUTOFMEMORY;
}

// ---------------------------------------------------------------------------------------
// CEnumMediaTypes

CEnumMediaTypes::CEnumMediaTypes(CBasePin *pin, CEnumMediaTypes *copyFrom) : m_pPin(pin) {
  // The enumerator reads types from the pin as it goes, so the pin must outlive it.
  m_pPin->AddRef();
  if (copyFrom) {
    m_Position = copyFrom->m_Position;
    m_Version = copyFrom->m_Version;
  } else {
    m_Version = pin->GetMediaTypeVersion();
  }
}

CEnumMediaTypes::~CEnumMediaTypes() { m_pPin->Release(); }

STDMETHODIMP CEnumMediaTypes::QueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IEnumMediaTypes || riid == IID_IUnknown) {
    *ppv = static_cast<IEnumMediaTypes *>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CEnumMediaTypes::AddRef() {
  return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}

STDMETHODIMP_(ULONG) CEnumMediaTypes::Release() {
  LONG count = InterlockedDecrement(&m_cRef);
  if (count == 0) delete this;
  return static_cast<ULONG>(count);
}

STDMETHODIMP CEnumMediaTypes::Next(ULONG count, AM_MEDIA_TYPE **types, ULONG *fetched) {
  if (!types) return E_POINTER;
  if (!fetched && count != 1) return E_INVALIDARG;
  if (fetched) *fetched = 0;
  if (m_Version != m_pPin->GetMediaTypeVersion()) return VFW_E_ENUM_OUT_OF_SYNC;
  ULONG got = 0;
  while (got < count) {
    CMediaType type;
    // There is no stored count of types: the list ends at the first index for which the pin
    // returns anything but S_OK, success codes included.
    if (m_pPin->GetMediaType(m_Position, &type) != S_OK) break;
    AM_MEDIA_TYPE *copy = CreateMediaType(&type);
    if (!copy) {
      // Running out of memory is an error only if nothing was produced. Otherwise the types
      // already made are returned with S_FALSE, and m_Position still points at the one that
      // failed, so the next call tries it again.
      if (got == 0) return E_OUTOFMEMORY;
      break;
    }
    ++m_Position;
    // Each entry is a separate allocation that the caller frees with DeleteMediaType.
    types[got++] = copy;
  }
  if (fetched) *fetched = got;
  return got == count ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumMediaTypes::Skip(ULONG count) {
  if (m_Version != m_pPin->GetMediaTypeVersion()) return VFW_E_ENUM_OUT_OF_SYNC;
  if (count == 0) return S_OK;
  // The types are produced on demand, so the last one skipped must exist.
  CMediaType type;
  // Index of the last type to skip, worked out in 64 bits because count can exceed the int range.
  // From position 2, Skip(3) checks type 4 and moves to 5; if type 4 does not exist, the position
  // stays at 2.
  const long long last = static_cast<long long>(m_Position) + count - 1;
  if (last > 0x7FFFFFFF || m_pPin->GetMediaType(static_cast<int>(last), &type) != S_OK)
    return S_FALSE;
  m_Position = static_cast<int>(last + 1);
  return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Reset() {
  m_Position = 0;
  m_Version = m_pPin->GetMediaTypeVersion();
  return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Clone(IEnumMediaTypes **clone) {
  if (!clone) return E_POINTER;
  *clone = nullptr;
  // A stale enumerator is not cloned, as the copy would inherit its outdated version; Reset must
  // come first.
  if (m_Version != m_pPin->GetMediaTypeVersion()) return VFW_E_ENUM_OUT_OF_SYNC;
  *clone = new (std::nothrow) CEnumMediaTypes(m_pPin, this);
  return *clone ? S_OK : E_OUTOFMEMORY;
}
