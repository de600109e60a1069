// Seeking asked of a transform's output pin, answered upstream: a transform keeps no position
// of its own, so every IMediaSeeking call goes to the output pin its input is connected to, as
// the platform's base classes pass it on.
#pragma once

#include <memory>

#include "dshow/combase.h"
#include "dshow/platform.h"

class CPosPassThru : public CUnknown, public IMediaSeeking {
public:
  // outer: the pin that hands this out (its identity); input: the filter's input pin, whose
  // peer answers. Neither is referenced: both live as long as the filter.
  CPosPassThru(LPCTSTR name, LPUNKNOWN outer, HRESULT *phr, IPin *input);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  STDMETHODIMP GetCapabilities(DWORD *capabilities) override;
  STDMETHODIMP CheckCapabilities(DWORD *capabilities) override;
  STDMETHODIMP IsFormatSupported(const GUID *format) override;
  STDMETHODIMP QueryPreferredFormat(GUID *format) override;
  STDMETHODIMP GetTimeFormat(GUID *format) override;
  STDMETHODIMP IsUsingTimeFormat(const GUID *format) override;
  STDMETHODIMP SetTimeFormat(const GUID *format) override;
  STDMETHODIMP GetDuration(LONGLONG *duration) override;
  STDMETHODIMP GetStopPosition(LONGLONG *stop) override;
  STDMETHODIMP GetCurrentPosition(LONGLONG *current) override;
  STDMETHODIMP ConvertTimeFormat(LONGLONG *target, const GUID *targetFormat, LONGLONG source,
                                 const GUID *sourceFormat) override;
  STDMETHODIMP SetPositions(LONGLONG *current, DWORD currentFlags, LONGLONG *stop,
                            DWORD stopFlags) override;
  STDMETHODIMP GetPositions(LONGLONG *current, LONGLONG *stop) override;
  STDMETHODIMP GetAvailable(LONGLONG *earliest, LONGLONG *latest) override;
  STDMETHODIMP SetRate(double rate) override;
  STDMETHODIMP GetRate(double *rate) override;
  STDMETHODIMP GetPreroll(LONGLONG *preroll) override;

private:
  // The upstream pin's IMediaSeeking, referenced; E_NOTIMPL while the input is unconnected or
  // the pin upstream cannot seek.
  HRESULT Upstream(IMediaSeeking **seeking);
  IPin *m_pPin;
};
