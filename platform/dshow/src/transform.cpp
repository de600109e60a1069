/*
 * Joins one input pin and one output pin into a filter that turns an incoming sample into at most
 * one outgoing sample. The pins hold little logic: they check the connection state and pass calls
 * on to the filter's hooks and the base class. A sample enters through the input pin's Receive,
 * gets an output buffer, passes through Transform and is delivered downstream. State changes and
 * flushes hold m_csFilter, while samples and the end of stream hold m_csReceive; where Stop and
 * Pause need both, m_csFilter is taken first. The input has to be connected before the output.
 */
#include "dshow/transform.h"

#include <cwchar>
#include <new>

// ---------------------------------------------------------------------------------------
// CTransformInputPin

CTransformInputPin::CTransformInputPin(LPCTSTR objectName, CTransformFilter *filter, HRESULT *phr,
                                       LPCWSTR name)
    : CBaseInputPin(objectName, filter, &filter->m_csFilter, phr, name),
      m_pTransformFilter(filter) {}

STDMETHODIMP CTransformInputPin::QueryId(LPWSTR *id) { return AMGetWideString(L"In", id); }

HRESULT CTransformInputPin::CheckConnect(IPin *pin) {
  HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_INPUT, pin);
  if (FAILED(hr)) return hr;
  return CBaseInputPin::CheckConnect(pin);
}

HRESULT CTransformInputPin::BreakConnect() {
  // The filter's result is dropped, so this hook can't stop a disconnection.
  m_pTransformFilter->BreakConnect(PINDIR_INPUT);
  return CBaseInputPin::BreakConnect();
}

HRESULT CTransformInputPin::CompleteConnect(IPin *receivePin) {
  HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_INPUT, receivePin);
  if (FAILED(hr)) return hr;
  return CBaseInputPin::CompleteConnect(receivePin);
}

HRESULT CTransformInputPin::CheckMediaType(const CMediaType *mt) {
  HRESULT hr = m_pTransformFilter->CheckInputType(mt);
  if (hr != S_OK) return hr;
  CTransformOutputPin *output = m_pTransformFilter->m_pOutput;
  // With the output already connected, a new input type must also convert to the type agreed
  // there, or the two pins would no longer match.
  if (output && output->IsConnected())
    return m_pTransformFilter->CheckTransform(mt, &output->CurrentMediaType());
  return hr;
}

HRESULT CTransformInputPin::SetMediaType(const CMediaType *mt) {
  HRESULT hr = CBaseInputPin::SetMediaType(mt);
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->SetMediaType(PINDIR_INPUT, mt);
}

HRESULT CTransformInputPin::CheckStreaming() {
  CTransformOutputPin *output = m_pTransformFilter->m_pOutput;
  if (!output || !output->IsConnected()) return VFW_E_NOT_CONNECTED;
  return CBaseInputPin::CheckStreaming();
}

STDMETHODIMP CTransformInputPin::EndOfStream() {
  // Waits for a Receive in progress, so the end of stream can't overtake its sample.
  CAutoLock lock(&m_pTransformFilter->m_csReceive);
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  return m_pTransformFilter->EndOfStream();
}

STDMETHODIMP CTransformInputPin::BeginFlush() {
  // Only the filter lock is taken: a Receive that is blocked downstream holds m_csReceive, and
  // this flush is what releases it. The input pin starts to refuse samples before downstream is
  // told.
  CAutoLock lock(&m_pTransformFilter->m_csFilter);
  CTransformOutputPin *output = m_pTransformFilter->m_pOutput;
  if (!IsConnected() || !output || !output->IsConnected()) return VFW_E_NOT_CONNECTED;
  HRESULT hr = CBaseInputPin::BeginFlush();
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->BeginFlush();
}

STDMETHODIMP CTransformInputPin::EndFlush() {
  CAutoLock lock(&m_pTransformFilter->m_csFilter);
  CTransformOutputPin *output = m_pTransformFilter->m_pOutput;
  if (!IsConnected() || !output || !output->IsConnected()) return VFW_E_NOT_CONNECTED;
  // The reverse order of BeginFlush: downstream leaves its flush before the input pin takes
  // samples again, so the first new sample doesn't meet a flushing filter.
  HRESULT hr = m_pTransformFilter->EndFlush();
  if (FAILED(hr)) return hr;
  return CBaseInputPin::EndFlush();
}

STDMETHODIMP CTransformInputPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop,
                                            double rate) {
  CBasePin::NewSegment(start, stop, rate);
  return m_pTransformFilter->NewSegment(start, stop, rate);
}

STDMETHODIMP CTransformInputPin::Receive(IMediaSample *sample) {
  CAutoLock lock(&m_pTransformFilter->m_csReceive);
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  return m_pTransformFilter->Receive(sample);
}

// ---------------------------------------------------------------------------------------
// CTransformOutputPin

CTransformOutputPin::CTransformOutputPin(LPCTSTR objectName, CTransformFilter *filter, HRESULT *phr,
                                         LPCWSTR name)
    : CBaseOutputPin(objectName, filter, &filter->m_csFilter, phr, name),
      m_pTransformFilter(filter) {}

CTransformOutputPin::~CTransformOutputPin() = default;

STDMETHODIMP CTransformOutputPin::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  // The seeking helper is made at the first request and then kept. It hands calls to the input
  // pin, so a seek asked of this pin travels upstream.
  if (riid == IID_IMediaSeeking) {
    CAutoLock lock(m_pLock);
    if (!m_pPosition) {
      HRESULT hr = S_OK;
      auto *position = new (std::nothrow) CPosPassThru(NAME("Transform output seeking"), GetOwner(),
                                                       &hr, m_pTransformFilter->GetPin(0));
      if (!position) return E_OUTOFMEMORY;
      m_pPosition.reset(position);
      if (FAILED(hr)) {
        m_pPosition.reset();
        return hr;
      }
    }
    return m_pPosition->NonDelegatingQueryInterface(riid, ppv);
  }
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CTransformOutputPin::QueryId(LPWSTR *id) { return AMGetWideString(L"Out", id); }

HRESULT CTransformOutputPin::CheckConnect(IPin *pin) {
  CTransformInputPin *input = m_pTransformFilter->m_pInput;
  if (!input || !input->IsConnected()) return E_UNEXPECTED;
  HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_OUTPUT, pin);
  if (FAILED(hr)) return hr;
  return CBaseOutputPin::CheckConnect(pin);
}

HRESULT CTransformOutputPin::BreakConnect() {
  m_pTransformFilter->BreakConnect(PINDIR_OUTPUT);
  return CBaseOutputPin::BreakConnect();
}

HRESULT CTransformOutputPin::CompleteConnect(IPin *receivePin) {
  // The filter hears of the connection before the allocator is agreed.
  HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_OUTPUT, receivePin);
  if (FAILED(hr)) return hr;
  return CBaseOutputPin::CompleteConnect(receivePin);
}

HRESULT CTransformOutputPin::DecideBufferSize(IMemAllocator *allocator,
                                              ALLOCATOR_PROPERTIES *props) {
  return m_pTransformFilter->DecideBufferSize(allocator, props);
}

HRESULT CTransformOutputPin::SetMediaType(const CMediaType *mt) {
  HRESULT hr = CBaseOutputPin::SetMediaType(mt);
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->SetMediaType(PINDIR_OUTPUT, mt);
}

HRESULT CTransformOutputPin::CheckMediaType(const CMediaType *mt) {
  CTransformInputPin *input = m_pTransformFilter->m_pInput;
  if (!input || !input->IsConnected()) return E_INVALIDARG;
  return m_pTransformFilter->CheckTransform(&input->CurrentMediaType(), mt);
}

HRESULT CTransformOutputPin::GetMediaType(int position, CMediaType *mt) {
  CTransformInputPin *input = m_pTransformFilter->m_pInput;
  if (!input || !input->IsConnected()) return VFW_S_NO_MORE_ITEMS;
  return m_pTransformFilter->GetMediaType(position, mt);
}

STDMETHODIMP CTransformOutputPin::Notify(IBaseFilter *, Quality q) {
  HRESULT hr = m_pTransformFilter->AlterQuality(q);
  // S_FALSE, which the default AlterQuality returns, means the filter didn't handle the message;
  // it then goes to the input pin to be passed upstream. Any other result ends it here.
  if (hr != S_FALSE) return hr;
  CTransformInputPin *input = m_pTransformFilter->m_pInput;
  return input ? input->PassNotify(q) : VFW_E_NOT_FOUND;
}

// ---------------------------------------------------------------------------------------
// CTransformFilter

CTransformFilter::CTransformFilter(LPCTSTR name, LPUNKNOWN outer, REFCLSID clsid)
    : CBaseFilter(name, outer, &m_csFilter, clsid) {}

CTransformFilter::~CTransformFilter() {
  delete m_pInput;
  delete m_pOutput;
}

int CTransformFilter::GetPinCount() { return 2; }

// Both pins are made on first use, or neither is: m_pInput and m_pOutput are set only after both
// constructions succeed. Stop and Pause test m_pInput for null and then use m_pOutput, so an
// override has to keep this rule. The returned pointer carries no added reference.
CBasePin *CTransformFilter::GetPin(int n) {
  CAutoLock lock(&m_csFilter);
  if (!m_pInput) {
    HRESULT hr = S_OK;
    auto *input =
        new (std::nothrow) CTransformInputPin(NAME("Transform input pin"), this, &hr, L"XForm In");
    if (!input || FAILED(hr)) {
      delete input;
      return nullptr;
    }
    auto *output = new (std::nothrow)
        CTransformOutputPin(NAME("Transform output pin"), this, &hr, L"XForm Out");
    if (!output || FAILED(hr)) {
      delete output;
      delete input;
      return nullptr;
    }
    m_pInput = input;
    m_pOutput = output;
  }
  if (n == 0) return m_pInput;
  if (n == 1) return m_pOutput;
  return nullptr;
}

STDMETHODIMP CTransformFilter::FindPin(LPCWSTR id, IPin **pin) {
  if (!pin) return E_POINTER;
  *pin = nullptr;
  if (!id) return E_POINTER;
  CBasePin *found = nullptr;
  // These are the texts that QueryId returns, not the pin names such as "XForm In".
  if (std::wcscmp(id, L"In") == 0) {
    found = GetPin(0);
  } else if (std::wcscmp(id, L"Out") == 0) {
    found = GetPin(1);
  } else {
    return VFW_E_NOT_FOUND;
  }
  // The id was known, so a null pin means that its creation failed.
  if (!found) return E_OUTOFMEMORY;
  found->AddRef();
  *pin = found;
  return S_OK;
}

STDMETHODIMP CTransformFilter::Stop() {
  CAutoLock filterLock(&m_csFilter);
  if (m_State == State_Stopped) return S_OK;
  // Pause calls StartStreaming only with both pins connected, so in this case there is no
  // streaming to end.
  if (!m_pInput || !m_pInput->IsConnected() || !m_pOutput->IsConnected()) {
    m_State = State_Stopped;
    m_bEOSDelivered = FALSE;
    return S_OK;
  }
  // First the input: from here on Receive is refused, and the upstream allocator is
  // decommitted, which frees an upstream thread that waits for a buffer. Then the output: a
  // Receive that waits for an output buffer held downstream comes back once this allocator is
  // decommitted, even when the downstream filter has not been stopped first. Only then can
  // the receive lock be taken without waiting on a thread that can never finish.
  m_pInput->Inactive();
  m_pOutput->Inactive();
  CAutoLock receiveLock(&m_csReceive);
  HRESULT hr = StopStreaming();
  m_State = State_Stopped;
  m_bEOSDelivered = FALSE;
  return hr;
}

STDMETHODIMP CTransformFilter::Pause() {
  CAutoLock filterLock(&m_csFilter);
  HRESULT hr = S_OK;
  if (m_State == State_Paused) {
    // Nothing to do.
  } else if (!m_pInput || !m_pInput->IsConnected()) {
    // Nothing can ever arrive, so the downstream filter must not wait for data.
    if (m_pOutput && !m_bEOSDelivered) {
      m_pOutput->DeliverEndOfStream();
      m_bEOSDelivered = TRUE;
    }
    m_State = State_Paused;
  } else if (!m_pOutput->IsConnected()) {
    m_State = State_Paused;
  } else {
    const bool starting = m_State == State_Stopped;
    if (starting) {
      CAutoLock receiveLock(&m_csReceive);
      // Done before the base Pause activates the pins, since samples may arrive from then on. A
      // failure here skips that call and leaves the state stopped.
      hr = StartStreaming();
    }
    if (SUCCEEDED(hr)) {
      hr = CBaseFilter::Pause();
      // Only a start made by this call is undone; a filter that was already running keeps its
      // streaming resources.
      if (FAILED(hr) && starting) {
        CAutoLock receiveLock(&m_csReceive);
        StopStreaming();
      }
    }
  }
  m_bSampleSkipped = FALSE;
  m_bQualityChanged = FALSE;
  return hr;
}

// Receive passes this error upstream, so a derived filter that keeps the default Receive has to
// supply its own Transform.
HRESULT CTransformFilter::Transform(IMediaSample *, IMediaSample *) { return E_UNEXPECTED; }

HRESULT CTransformFilter::StartStreaming() { return S_OK; }

HRESULT CTransformFilter::StopStreaming() { return S_OK; }

HRESULT CTransformFilter::AlterQuality(Quality) { return S_FALSE; }

HRESULT CTransformFilter::SetMediaType(PIN_DIRECTION, const CMediaType *) { return S_OK; }

HRESULT CTransformFilter::CheckConnect(PIN_DIRECTION, IPin *) { return S_OK; }

HRESULT CTransformFilter::BreakConnect(PIN_DIRECTION) { return S_OK; }

HRESULT CTransformFilter::CompleteConnect(PIN_DIRECTION, IPin *) { return S_OK; }

// Gets a buffer from the output pin and copies the input's times and flags onto it. On S_OK the
// caller owns one reference to *outSample and has to release it.
HRESULT CTransformFilter::InitializeOutputSample(IMediaSample *sample, IMediaSample **outSample) {
  if (!outSample) return E_POINTER;
  *outSample = nullptr;
  if (!m_pInput || !m_pOutput) return E_UNEXPECTED;
  // The latest sample's properties, taken whole: another thread may be receiving the next.
  AM_SAMPLE2_PROPERTIES props = m_pInput->SampleSnapshot();
  const DWORD flags = props.dwSampleFlags;
  // The flags tell the allocator about the input: a sample that follows a dropped one and isn't a
  // splice point gives both AM_GBF_PREVFRAMESKIPPED and AM_GBF_NOTASYNCPOINT, while a splice point
  // after a delivered one gives 0.
  DWORD bufferFlags = m_bSampleSkipped ? AM_GBF_PREVFRAMESKIPPED : 0;
  if (!(flags & AM_SAMPLE_SPLICEPOINT)) bufferFlags |= AM_GBF_NOTASYNCPOINT;
  // Null stands for a time that isn't valid. Without a start time SetTime is skipped, even if the
  // stop time is flagged as valid.
  REFERENCE_TIME *start = (flags & AM_SAMPLE_TIMEVALID) ? &props.tStart : nullptr;
  REFERENCE_TIME *stop = (flags & AM_SAMPLE_STOPVALID) ? &props.tStop : nullptr;

  IMediaSample *out = nullptr;
  HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, start, stop, bufferFlags);
  if (FAILED(hr)) return hr;
  if (!out) return E_UNEXPECTED;
  if (start) out->SetTime(start, stop);
  if (flags & AM_SAMPLE_SPLICEPOINT) out->SetSyncPoint(TRUE);
  if (flags & AM_SAMPLE_PREROLL) out->SetPreroll(TRUE);
  if (flags & AM_SAMPLE_DATADISCONTINUITY) {
    out->SetDiscontinuity(TRUE);
    // The discontinuity mark already tells downstream of the gap.
    m_bSampleSkipped = FALSE;
  }
  LONGLONG mediaStart = 0;
  LONGLONG mediaEnd = 0;
  if (sample && sample->GetMediaTime(&mediaStart, &mediaEnd) == S_OK)
    out->SetMediaTime(&mediaStart, &mediaEnd);
  *outSample = out;
  return S_OK;
}

// Runs under m_csReceive, which the input pin takes. If Transform returns S_OK, S_FALSE, S_FALSE,
// S_OK after a fresh Pause, the first and fourth samples go downstream, upstream gets S_OK for the
// two dropped ones, and one EC_QUALITY_CHANGE is sent. The third and fourth buffer requests carry
// AM_GBF_PREVFRAMESKIPPED.
HRESULT CTransformFilter::Receive(IMediaSample *sample) {
  IMediaSample *out = nullptr;
  HRESULT hr = InitializeOutputSample(sample, &out);
  if (FAILED(hr)) return hr;
  hr = Transform(sample, out);
  if (hr == S_OK) {
    hr = m_pOutput->Deliver(out);
    // Cleared whatever Deliver returned, as Transform did produce a sample.
    m_bSampleSkipped = FALSE;
  } else if (hr == S_FALSE) {
    // Dropping is the filter's own affair: upstream goes on as if delivered. The graph hears
    // once per run that the output is thinner than the input.
    out->Release();
    m_bSampleSkipped = TRUE;
    if (!m_bQualityChanged) {
      m_bQualityChanged = TRUE;
      NotifyEvent(EC_QUALITY_CHANGE, 0, 0);
    }
    return S_OK;
  }
  out->Release();
  return hr;
}

HRESULT CTransformFilter::EndOfStream() {
  // A derived filter that holds samples back has to deliver them before this call, since no data
  // may follow the end of stream.
  return m_pOutput ? m_pOutput->DeliverEndOfStream() : S_OK;
}

HRESULT CTransformFilter::BeginFlush() { return m_pOutput ? m_pOutput->DeliverBeginFlush() : S_OK; }

HRESULT CTransformFilter::EndFlush() { return m_pOutput ? m_pOutput->DeliverEndFlush() : S_OK; }

HRESULT CTransformFilter::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  return m_pOutput ? m_pOutput->DeliverNewSegment(start, stop, rate) : S_OK;
}
