// CBaseFilter, CBasePin, CBaseOutputPin, CBaseInputPin and the enumerators.
#pragma once

#include <string>

#include "com/combase.h"
#include "dshow/allocator.h"
#include "dshow/interfaces.h"
#include "dshow/mediatype.h"
#include "win32/critsec.h"

class CBasePin;
struct AMOVIESETUP_FILTER;

class CBaseFilter : public CUnknown, public IBaseFilter {
public:
  // lock is the filter lock: every state change and connection runs under it.
  CBaseFilter(LPCTSTR name, LPUNKNOWN outer, CCritSec *lock, REFCLSID clsid);
  CBaseFilter(LPCTSTR name, LPUNKNOWN outer, CCritSec *lock, REFCLSID clsid, HRESULT *phr);
  ~CBaseFilter() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  // IPersist
  STDMETHODIMP GetClassID(CLSID *classId) override;

  // IMediaFilter
  STDMETHODIMP GetState(DWORD milliseconds, FILTER_STATE *state) override;
  STDMETHODIMP SetSyncSource(IReferenceClock *clock) override;
  STDMETHODIMP GetSyncSource(IReferenceClock **clock) override;
  // Stop: every connected pin goes Inactive. Pause from Stopped: every connected pin goes
  // Active. Run from Stopped pauses first, then every connected pin gets Run(start).
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME start) override;

  // The filter's stream time: the clock's time less the run's start (VFW_E_NO_CLOCK without).
  virtual HRESULT StreamTime(REFERENCE_TIME &time);
  BOOL IsActive();
  BOOL IsStopped() { return m_State == State_Stopped; }

  // IBaseFilter
  STDMETHODIMP EnumPins(IEnumPins **pins) override;
  STDMETHODIMP FindPin(LPCWSTR id, IPin **pin) override;
  STDMETHODIMP QueryFilterInfo(FILTER_INFO *info) override;
  STDMETHODIMP JoinFilterGraph(IFilterGraph *graph, LPCWSTR name) override;
  STDMETHODIMP QueryVendorInfo(LPWSTR *vendorInfo) override;

  // Sends an event to the graph's event sink, if the filter is in a graph that has one.
  HRESULT NotifyEvent(LONG eventCode, LONG_PTR param1, LONG_PTR param2);
  IFilterGraph *GetFilterGraph() { return m_pGraph; }

  virtual LONG GetPinVersion();
  void IncrementPinVersion();
  virtual int GetPinCount() = 0;
  virtual CBasePin *GetPin(int n) = 0;
  virtual AMOVIESETUP_FILTER *GetSetupData() { return nullptr; }

protected:
  FILTER_STATE m_State = State_Stopped;
  IReferenceClock *m_pClock = nullptr;
  REFERENCE_TIME m_tStart = 0;
  CLSID m_clsid;
  CCritSec *m_pLock;
  std::wstring m_name;
  IFilterGraph *m_pGraph = nullptr;   // not referenced: the graph owns the filter
  IMediaEventSink *m_pSink = nullptr; // not referenced, for the same reason
  volatile LONG m_PinVersion = 1;
};

class CBasePin : public CUnknown, public IPin, public IQualityControl {
public:
  CBasePin(LPCTSTR objectName, CBaseFilter *filter, CCritSec *lock, HRESULT *phr,
           LPCWSTR pinName, PIN_DIRECTION dir);
  ~CBasePin() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
  // A pin lives as long as its filter: its references are the filter's.
  STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
  STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

  // IPin
  // Connect with mt (when fully specified), else the receiving pin's types first, then this
  // pin's own; each candidate must pass CheckMediaType here and ReceiveConnection there.
  STDMETHODIMP Connect(IPin *receivePin, const AM_MEDIA_TYPE *mt) override;
  STDMETHODIMP ReceiveConnection(IPin *connector, const AM_MEDIA_TYPE *mt) override;
  STDMETHODIMP Disconnect() override;
  STDMETHODIMP ConnectedTo(IPin **pin) override;
  STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE *mt) override;
  STDMETHODIMP QueryPinInfo(PIN_INFO *info) override;
  STDMETHODIMP QueryDirection(PIN_DIRECTION *dir) override;
  STDMETHODIMP QueryId(LPWSTR *id) override;
  STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE *mt) override;
  STDMETHODIMP EnumMediaTypes(IEnumMediaTypes **types) override;
  STDMETHODIMP QueryInternalConnections(IPin **pins, ULONG *count) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override = 0;
  STDMETHODIMP EndFlush() override = 0;
  STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

  // IQualityControl
  STDMETHODIMP Notify(IBaseFilter *sender, Quality q) override;
  STDMETHODIMP SetSink(IQualityControl *sink) override;

  BOOL IsConnected() { return m_Connected != nullptr; }
  IPin *GetConnected() { return m_Connected; }
  BOOL IsStopped() { return m_pFilter->IsStopped(); }
  CMediaType &CurrentMediaType() { return m_mt; }
  LPCWSTR Name() { return m_pName.c_str(); }
  REFERENCE_TIME CurrentStartTime() { return m_tStart; }
  REFERENCE_TIME CurrentStopTime() { return m_tStop; }
  double CurrentRate() { return m_dRate; }

  virtual LONG GetMediaTypeVersion();
  void IncrementTypeVersion();
  virtual HRESULT Active();
  virtual HRESULT Inactive();
  virtual HRESULT Run(REFERENCE_TIME start);
  virtual HRESULT CheckMediaType(const CMediaType *mt) = 0;
  virtual HRESULT SetMediaType(const CMediaType *mt);
  virtual HRESULT CheckConnect(IPin *pin);
  virtual HRESULT BreakConnect();
  virtual HRESULT CompleteConnect(IPin *receivePin);
  // The pin's preferred types: S_OK for a type at position, VFW_S_NO_MORE_ITEMS past the end.
  virtual HRESULT GetMediaType(int position, CMediaType *mt);

protected:
  virtual HRESULT DisconnectInternal();
  HRESULT AttemptConnection(IPin *receivePin, const CMediaType *mt);
  HRESULT TryMediaTypes(IPin *receivePin, const CMediaType *partial, IEnumMediaTypes *types);
  HRESULT AgreeMediaType(IPin *receivePin, const CMediaType *partial);

  std::wstring m_pName;
  IPin *m_Connected = nullptr; // referenced
  PIN_DIRECTION m_dir;
  CCritSec *m_pLock;
  bool m_bRunTimeError = false;
  bool m_bTryMyTypesFirst = false;
  CBaseFilter *m_pFilter;
  IQualityControl *m_pQSink = nullptr;
  volatile LONG m_TypeVersion = 1;
  CMediaType m_mt;
  REFERENCE_TIME m_tStart = 0;
  REFERENCE_TIME m_tStop = 0x7FFFFFFFFFFFFFFF;
  double m_dRate = 1.0;
};

class CBaseOutputPin : public CBasePin {
public:
  CBaseOutputPin(LPCTSTR objectName, CBaseFilter *filter, CCritSec *lock, HRESULT *phr,
                 LPCWSTR pinName);
  ~CBaseOutputPin() override;

  // Agrees the allocator once the types are agreed: DecideAllocator, then the input pin is
  // told which allocator it is (NotifyAllocator).
  HRESULT CompleteConnect(IPin *receivePin) override;
  // Tries the input pin's allocator, then one of its own (InitAllocator); for each it asks
  // the input pin's requirements and calls DecideBufferSize.
  virtual HRESULT DecideAllocator(IMemInputPin *pin, IMemAllocator **allocator);
  virtual HRESULT InitAllocator(IMemAllocator **allocator);
  virtual HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) = 0;
  // Blocks while every buffer is out; fails once the allocator is decommitted.
  virtual HRESULT GetDeliveryBuffer(IMediaSample **sample, REFERENCE_TIME *startTime,
                                    REFERENCE_TIME *endTime, DWORD flags);
  virtual HRESULT Deliver(IMediaSample *sample);
  virtual HRESULT DeliverEndOfStream();
  virtual HRESULT DeliverBeginFlush();
  virtual HRESULT DeliverEndFlush();
  virtual HRESULT DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);

  HRESULT CheckConnect(IPin *pin) override;
  HRESULT BreakConnect() override;
  // Active commits the allocator; Inactive decommits it, which releases a GetDeliveryBuffer
  // that waits.
  HRESULT Active() override;
  HRESULT Inactive() override;

  // An output pin receives none of these from upstream.
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;

protected:
  IMemAllocator *m_pAllocator = nullptr; // referenced
  IMemInputPin *m_pInputPin = nullptr;   // referenced
};

class CBaseInputPin : public CBasePin, public IMemInputPin {
public:
  CBaseInputPin(LPCTSTR objectName, CBaseFilter *filter, CCritSec *lock, HRESULT *phr,
                LPCWSTR pinName);
  ~CBaseInputPin() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  // IMemInputPin
  STDMETHODIMP GetAllocator(IMemAllocator **allocator) override;
  STDMETHODIMP NotifyAllocator(IMemAllocator *allocator, BOOL readOnly) override;
  // Records the sample's properties (SampleProps); refuses while flushing or stopped, and
  // checks a changed media type with CheckMediaType.
  STDMETHODIMP Receive(IMediaSample *sample) override;
  STDMETHODIMP ReceiveMultiple(IMediaSample **samples, LONG count, LONG *processed) override;
  STDMETHODIMP ReceiveCanBlock() override;
  STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES *props) override;

  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP Notify(IBaseFilter *sender, Quality q) override;

  HRESULT BreakConnect() override;
  HRESULT Inactive() override;

  BOOL IsReadOnly() { return m_bReadOnly; }
  BOOL IsFlushing() { return m_bFlushing; }
  // S_OK while samples may be received: not stopped, not flushing, no runtime error.
  virtual HRESULT CheckStreaming();
  // Passes a quality message upstream: to the sink set, else to the connected pin.
  HRESULT PassNotify(Quality &q);
  AM_SAMPLE2_PROPERTIES *SampleProps() { return &m_SampleProps; }

protected:
  IMemAllocator *m_pAllocator = nullptr; // referenced
  BOOL m_bReadOnly = FALSE;
  volatile BOOL m_bFlushing = FALSE;
  AM_SAMPLE2_PROPERTIES m_SampleProps{};
};

// Enumerates a filter's pins through GetPinCount and GetPin.
class CEnumPins : public IEnumPins {
public:
  CEnumPins(CBaseFilter *filter, CEnumPins *copyFrom);
  virtual ~CEnumPins();
  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP Next(ULONG count, IPin **pins, ULONG *fetched) override;
  STDMETHODIMP Skip(ULONG count) override;
  STDMETHODIMP Reset() override;
  STDMETHODIMP Clone(IEnumPins **clone) override;

private:
  int m_Position = 0;
  int m_PinCount;
  CBaseFilter *m_pFilter; // referenced
  LONG m_Version;
  volatile LONG m_cRef = 1;
};

// Enumerates a pin's preferred types through GetMediaType.
class CEnumMediaTypes : public IEnumMediaTypes {
public:
  CEnumMediaTypes(CBasePin *pin, CEnumMediaTypes *copyFrom);
  virtual ~CEnumMediaTypes();
  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP Next(ULONG count, AM_MEDIA_TYPE **types, ULONG *fetched) override;
  STDMETHODIMP Skip(ULONG count) override;
  STDMETHODIMP Reset() override;
  STDMETHODIMP Clone(IEnumMediaTypes **clone) override;

private:
  int m_Position = 0;
  CBasePin *m_pPin; // referenced
  LONG m_Version;
  volatile LONG m_cRef = 1;
};
