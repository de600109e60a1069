/*
 * Forwards IMediaSeeking calls from a filter to whatever its input pin is connected to, so that a
 * seek made downstream travels up the graph. Upstream finds the connected pin's seeking interface,
 * and each method makes its call through it and then releases it. The interface is looked up
 * afresh on each call, so a changed connection is picked up and no reference is held between
 * calls.
 */
#include "dshow/passthru.h"

#include "dshow/comptr.h"

using tavrimo::com::ComPtr;

CPosPassThru::CPosPassThru(LPCTSTR name, LPUNKNOWN outer, HRESULT *phr, IPin *input)
    : CUnknown(name, outer), m_pPin(input) {
  // phr is written only on failure, so an earlier error already stored there survives.
  if (!input && phr) *phr = E_POINTER;
}

STDMETHODIMP CPosPassThru::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking *>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// On success the caller owns one reference, which PASS_UPSTREAM releases. An unconnected pin and a
// peer without IMediaSeeking both give E_NOTIMPL.
HRESULT CPosPassThru::Upstream(IMediaSeeking **seeking) {
  *seeking = nullptr;
  ComPtr<IPin> peer;
  if (FAILED(m_pPin->ConnectedTo(peer.Put())) || !peer) return E_NOTIMPL;
  ComPtr<IMediaSeeking> upstream;
  if (FAILED(peer->QueryInterface(IID_IMediaSeeking, upstream.PutVoid())) || !upstream)
    return E_NOTIMPL;
  *seeking = upstream.Detach();
  return S_OK;
}

// Each call is the same call upstream.
#define PASS_UPSTREAM(call)                                                                        \
  IMediaSeeking *upstream = nullptr;                                                               \
  HRESULT hr = Upstream(&upstream);                                                                \
  if (FAILED(hr)) return hr;                                                                       \
  hr = upstream->call;                                                                             \
  upstream->Release();                                                                             \
  return hr

// The macro declares locals and ends in a return, so it must be the whole body of a method. The
// upstream result comes back unchanged, success codes such as S_FALSE included.
STDMETHODIMP CPosPassThru::GetCapabilities(DWORD *capabilities) {
  PASS_UPSTREAM(GetCapabilities(capabilities));
}
STDMETHODIMP CPosPassThru::CheckCapabilities(DWORD *capabilities) {
  PASS_UPSTREAM(CheckCapabilities(capabilities));
}
STDMETHODIMP CPosPassThru::IsFormatSupported(const GUID *format) {
  PASS_UPSTREAM(IsFormatSupported(format));
}
STDMETHODIMP CPosPassThru::QueryPreferredFormat(GUID *format) {
  PASS_UPSTREAM(QueryPreferredFormat(format));
}
STDMETHODIMP CPosPassThru::GetTimeFormat(GUID *format) { PASS_UPSTREAM(GetTimeFormat(format)); }
STDMETHODIMP CPosPassThru::IsUsingTimeFormat(const GUID *format) {
  PASS_UPSTREAM(IsUsingTimeFormat(format));
}
// The time format is kept upstream, not here, so later positions are in whatever unit the upstream
// object accepted.
STDMETHODIMP CPosPassThru::SetTimeFormat(const GUID *format) {
  PASS_UPSTREAM(SetTimeFormat(format));
}
STDMETHODIMP CPosPassThru::GetDuration(LONGLONG *duration) { PASS_UPSTREAM(GetDuration(duration)); }
STDMETHODIMP CPosPassThru::GetStopPosition(LONGLONG *stop) { PASS_UPSTREAM(GetStopPosition(stop)); }
STDMETHODIMP CPosPassThru::GetCurrentPosition(LONGLONG *current) {
  PASS_UPSTREAM(GetCurrentPosition(current));
}
STDMETHODIMP CPosPassThru::ConvertTimeFormat(LONGLONG *target, const GUID *targetFormat,
                                             LONGLONG source, const GUID *sourceFormat) {
  PASS_UPSTREAM(ConvertTimeFormat(target, targetFormat, source, sourceFormat));
}
// The pointers go through as they are, so anything upstream writes back to current or stop reaches
// the caller directly.
STDMETHODIMP CPosPassThru::SetPositions(LONGLONG *current, DWORD currentFlags, LONGLONG *stop,
                                        DWORD stopFlags) {
  PASS_UPSTREAM(SetPositions(current, currentFlags, stop, stopFlags));
}
STDMETHODIMP CPosPassThru::GetPositions(LONGLONG *current, LONGLONG *stop) {
  PASS_UPSTREAM(GetPositions(current, stop));
}
STDMETHODIMP CPosPassThru::GetAvailable(LONGLONG *earliest, LONGLONG *latest) {
  PASS_UPSTREAM(GetAvailable(earliest, latest));
}
STDMETHODIMP CPosPassThru::SetRate(double rate) { PASS_UPSTREAM(SetRate(rate)); }
STDMETHODIMP CPosPassThru::GetRate(double *rate) { PASS_UPSTREAM(GetRate(rate)); }
STDMETHODIMP CPosPassThru::GetPreroll(LONGLONG *preroll) { PASS_UPSTREAM(GetPreroll(preroll)); }

#undef PASS_UPSTREAM
