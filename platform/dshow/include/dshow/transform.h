// CTransformFilter with its two pins: one input, one output, a sample in, a sample out.
//
// The calling order the filters rely on:
// - CheckInputType for every candidate input type (also from QueryAccept, without a lock);
//   with the output connected, CheckTransform decides as well.
// - GetMediaType(0, 1, ...) and CheckTransform for the output, once the input is connected.
// - CompleteConnect(direction, other pin) for each connection, before DecideBufferSize.
// - StartStreaming when leaving Stopped, StopStreaming when entering it, both pins connected,
//   under m_csFilter and m_csReceive; on stop the input refuses samples first (and decommits
//   the upstream allocator, so that an upstream thread cannot hold m_csReceive for ever).
// - Receive and EndOfStream under m_csReceive, never while flushing or stopped; BeginFlush and
//   EndFlush under m_csFilter, passed downstream.
// - Transform from the base Receive, with an output buffer from InitializeOutputSample:
//   S_OK delivers it, S_FALSE drops it.
// - AlterQuality for quality messages at the output pin; S_FALSE passes them upstream.
// - Pause from Stopped with the input unconnected sends end of stream downstream once.
#pragma once

#include <atomic>
#include <memory>

#include "dshow/filter.h"
#include "dshow/passthru.h"

class CTransformFilter;

class CTransformInputPin : public CBaseInputPin {
public:
  CTransformInputPin(LPCTSTR objectName, CTransformFilter *filter, HRESULT *phr, LPCWSTR name);

  STDMETHODIMP QueryId(LPWSTR *id) override; // "In"

  // Each of these asks the filter's method of the same name, then the base pin's.
  HRESULT CheckConnect(IPin *pin) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin *receivePin) override;
  // CheckInputType, then CheckTransform against the output's type when it is connected.
  HRESULT CheckMediaType(const CMediaType *mt) override;
  HRESULT SetMediaType(const CMediaType *mt) override;

  // EndOfStream and Receive run under m_csReceive; BeginFlush and EndFlush under m_csFilter
  // (VFW_E_NOT_CONNECTED unless both pins are connected).
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
  STDMETHODIMP Receive(IMediaSample *sample) override;

  // Also VFW_E_NOT_CONNECTED while the output pin is unconnected.
  HRESULT CheckStreaming() override;

protected:
  CTransformFilter *m_pTransformFilter;
};

class CTransformOutputPin : public CBaseOutputPin {
public:
  CTransformOutputPin(LPCTSTR objectName, CTransformFilter *filter, HRESULT *phr, LPCWSTR name);

  ~CTransformOutputPin() override;

  // IMediaSeeking is answered upstream (CPosPassThru), made on first request.
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
  STDMETHODIMP QueryId(LPWSTR *id) override; // "Out"

  HRESULT CheckConnect(IPin *pin) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin *receivePin) override;
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) override;
  HRESULT SetMediaType(const CMediaType *mt) override;
  // CheckTransform with the input's type (E_INVALIDARG while the input is unconnected).
  HRESULT CheckMediaType(const CMediaType *mt) override;
  // The filter's GetMediaType once the input is connected; none before.
  HRESULT GetMediaType(int position, CMediaType *mt) override;

  // Quality messages from downstream go to the filter's AlterQuality; S_FALSE passes them on.
  STDMETHODIMP Notify(IBaseFilter *sender, Quality q) override;

protected:
  CTransformFilter *m_pTransformFilter;

private:
  std::unique_ptr<CPosPassThru> m_pPosition;
};

class CTransformFilter : public CBaseFilter {
public:
  CTransformFilter(LPCTSTR name, LPUNKNOWN outer, REFCLSID clsid);
  ~CTransformFilter() override;

  // CBaseFilter
  int GetPinCount() override;
  CBasePin *GetPin(int n) override; // creates both pins on first use
  STDMETHODIMP FindPin(LPCWSTR id, IPin **pin) override;
  // Under m_csFilter: the input pin goes Inactive, then the output pin (which releases a
  // Receive waiting for an output buffer), then under m_csReceive StopStreaming. The filter
  // is stopped afterwards even when StopStreaming fails (whose result is returned), so that
  // the next Pause starts streaming again.
  STDMETHODIMP Stop() override;
  // From Stopped with both pins connected: StartStreaming under both locks, then the pins go
  // Active; should a pin fail to start, StopStreaming undoes the start.
  STDMETHODIMP Pause() override;

  // What a transform filter provides.
  virtual HRESULT Transform(IMediaSample *in, IMediaSample *out);
  virtual HRESULT CheckInputType(const CMediaType *mtIn) = 0;
  virtual HRESULT CheckTransform(const CMediaType *mtIn, const CMediaType *mtOut) = 0;
  virtual HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) = 0;
  virtual HRESULT GetMediaType(int position, CMediaType *mt) = 0;

  virtual HRESULT StartStreaming();
  virtual HRESULT StopStreaming();
  virtual HRESULT AlterQuality(Quality q); // S_FALSE: pass the message upstream
  virtual HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType *mt);
  virtual HRESULT CheckConnect(PIN_DIRECTION direction, IPin *pin);
  virtual HRESULT BreakConnect(PIN_DIRECTION direction);
  virtual HRESULT CompleteConnect(PIN_DIRECTION direction, IPin *receivePin);
  // Gets an output buffer, calls Transform and delivers on S_OK; S_FALSE drops the buffer,
  // answers S_OK and, the first time in a run, sends EC_QUALITY_CHANGE to the graph.
  virtual HRESULT Receive(IMediaSample *sample);
  virtual HRESULT EndOfStream();
  virtual HRESULT BeginFlush();
  virtual HRESULT EndFlush();
  virtual HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);

protected:
  // A buffer from the output pin's allocator, seeded with the times and the sync point,
  // preroll and discontinuity flags of the input pin's latest sample.
  HRESULT InitializeOutputSample(IMediaSample *sample, IMediaSample **outSample);

  BOOL m_bEOSDelivered = FALSE;
  std::atomic<BOOL> m_bSampleSkipped{FALSE}; // the last Transform dropped its output
  BOOL m_bQualityChanged = FALSE;

  CCritSec m_csFilter;  // the filter lock
  CCritSec m_csReceive; // the streaming lock

  friend class CTransformInputPin;
  friend class CTransformOutputPin;
  CTransformInputPin *m_pInput = nullptr;   // "XForm In"
  CTransformOutputPin *m_pOutput = nullptr; // "XForm Out"
};
