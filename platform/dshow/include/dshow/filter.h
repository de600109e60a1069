// CBaseFilter, CBasePin, CBaseOutputPin, CBaseInputPin and the enumerators.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "dshow/combase.h"
#include "dshow/allocator.h"
#include "dshow/platform.h"
#include "dshow/mediatype.h"
#include "dshow/critsec.h"

class CBasePin;
struct AMOVIESETUP_FILTER;

// A copy of a wide string on the task allocator, as QueryId and QueryVendorInfo hand out.
HRESULT AMGetWideString(LPCWSTR source, LPWSTR *copy);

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
  // Active (should one fail, those already active go Inactive again and the filter stays
  // stopped). Run from Stopped pauses first, then every connected pin gets Run(start).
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

  // Sends an event to the graph's event sink (E_NOTIMPL outside a graph). EC_COMPLETE gets
  // this filter's IBaseFilter as its second parameter, as the graph expects.
  HRESULT NotifyEvent(LONG eventCode, LONG_PTR param1, LONG_PTR param2);
  IFilterGraph *GetFilterGraph() { return m_pGraph; }

  virtual LONG GetPinVersion();
  void IncrementPinVersion();
  virtual int GetPinCount() = 0;
  virtual CBasePin *GetPin(int n) = 0;
  virtual AMOVIESETUP_FILTER *GetSetupData() { return nullptr; }

protected:
  // Written under the filter lock; read by streaming threads as well.
  std::atomic<FILTER_STATE> m_State{State_Stopped};
  IReferenceClock *m_pClock = nullptr;
  REFERENCE_TIME m_tStart = 0;
  CLSID m_clsid;
  CCritSec *m_pLock;
  std::wstring m_name;
  IFilterGraph *m_pGraph = nullptr;                // not referenced: the graph owns the filter
  std::atomic<IMediaEventSink *> m_pSink{nullptr}; // not referenced, for the same reason
  volatile LONG m_PinVersion = 1;
};

// A filter at the end of a stream: it tells the graph so (IAMFilterMiscFlags), and the graph
// waits for its EC_COMPLETE before it reports the graph's completion.
class CBaseRenderingFilter : public CBaseFilter, public IAMFilterMiscFlags {
public:
  using CBaseFilter::CBaseFilter;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override {
    if (riid == IID_IAMFilterMiscFlags)
      return GetInterface(static_cast<IAMFilterMiscFlags *>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }
};

// A pin of a CBaseFilter. Connections are made and broken under the filter lock, and only
// while the filter is stopped.
class CBasePin : public CUnknown, public IPin, public IQualityControl {
public:
  CBasePin(LPCTSTR objectName, CBaseFilter *filter, CCritSec *lock, HRESULT *phr, LPCWSTR pinName,
           PIN_DIRECTION dir);
  ~CBasePin() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
  // A pin lives as long as its filter: its references are the filter's.
  STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
  STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

  // IPin
  // Connect with mt (when fully specified), else the receiving pin's types first, then this
  // pin's own, each restricted to those matching a partially specified mt; each candidate
  // must pass CheckMediaType here and ReceiveConnection there. VFW_E_ALREADY_CONNECTED,
  // VFW_E_NOT_STOPPED, VFW_E_NO_ACCEPTABLE_TYPES when no candidate is taken.
  STDMETHODIMP Connect(IPin *receivePin, const AM_MEDIA_TYPE *mt) override;
  STDMETHODIMP ReceiveConnection(IPin *connector, const AM_MEDIA_TYPE *mt) override;
  // S_FALSE when there was no connection.
  STDMETHODIMP Disconnect() override;
  STDMETHODIMP ConnectedTo(IPin **pin) override;
  // A copy of the connection's type, freed with FreeMediaType; VFW_E_NOT_CONNECTED (and an
  // empty type) without a connection. Takes no lock: the type changes only while stopped.
  STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE *mt) override;
  STDMETHODIMP QueryPinInfo(PIN_INFO *info) override;
  STDMETHODIMP QueryDirection(PIN_DIRECTION *dir) override;
  STDMETHODIMP QueryId(LPWSTR *id) override; // the pin's name
  // CheckMediaType without a lock; a failure answers S_FALSE.
  STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE *mt) override;
  STDMETHODIMP EnumMediaTypes(IEnumMediaTypes **types) override;
  STDMETHODIMP QueryInternalConnections(IPin **pins, ULONG *count) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override = 0;
  STDMETHODIMP EndFlush() override = 0;
  // Records the segment (CurrentStartTime, CurrentStopTime, CurrentRate).
  STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

  // IQualityControl: a pin that acts on quality messages overrides Notify (E_NOTIMPL here).
  STDMETHODIMP Notify(IBaseFilter *sender, Quality q) override;
  // The sink is not referenced: it is the graph's, or a filter that outlives the pin.
  STDMETHODIMP SetSink(IQualityControl *sink) override;

  BOOL IsConnected() { return m_Connected != nullptr; }
  IPin *GetConnected() { return m_Connected; }
  BOOL IsStopped() { return m_pFilter->IsStopped(); }
  CMediaType &CurrentMediaType() { return m_mt; }
  LPCWSTR Name() { return m_pName.c_str(); }
  REFERENCE_TIME CurrentStartTime();
  REFERENCE_TIME CurrentStopTime();
  double CurrentRate();

  virtual LONG GetMediaTypeVersion();
  void IncrementTypeVersion();
  // State changes of the filter; derived pins that override them call these.
  virtual HRESULT Active();
  virtual HRESULT Inactive();
  virtual HRESULT Run(REFERENCE_TIME start);
  virtual HRESULT CheckMediaType(const CMediaType *mt) = 0;
  virtual HRESULT SetMediaType(const CMediaType *mt);
  // VFW_E_INVALID_DIRECTION for a pin of the same direction.
  virtual HRESULT CheckConnect(IPin *pin);
  virtual HRESULT BreakConnect();
  virtual HRESULT CompleteConnect(IPin *receivePin);
  // The pin's preferred types: S_OK for a type at position, VFW_S_NO_MORE_ITEMS past the end
  // (none here), E_INVALIDARG for a negative position.
  virtual HRESULT GetMediaType(int position, CMediaType *mt);

protected:
  // Told how each type a connection from this pin tried ended: `hr` is the pin's own refusal
  // when `refusedHere`, else the receiving pin's answer (S_OK and up: taken). Nothing here; a
  // pin that shows its negotiation overrides it.
  virtual void ConnectionAttempted(IPin *receivePin, const CMediaType &mt, HRESULT hr,
                                   bool refusedHere) {}
  virtual HRESULT DisconnectInternal();
  HRESULT AttemptConnection(IPin *receivePin, const CMediaType *mt);
  HRESULT TryMediaTypes(IPin *receivePin, const CMediaType *partial, IEnumMediaTypes *types);
  HRESULT AgreeMediaType(IPin *receivePin, const CMediaType *partial);
  // Forgets the connection: the connected pin's reference and the type.
  void ClearConnection();

  std::wstring m_pName;
  IPin *m_Connected = nullptr; // referenced
  PIN_DIRECTION m_dir;
  CCritSec *m_pLock;
  std::atomic<bool> m_bRunTimeError{false};
  bool m_bTryMyTypesFirst = false;
  CBaseFilter *m_pFilter;
  std::atomic<IQualityControl *> m_pQSink{nullptr};
  volatile LONG m_TypeVersion = 1;
  CMediaType m_mt;

private:
  std::mutex m_segmentLock; // NewSegment arrives on a streaming thread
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
  // Tries the input pin's allocator, then one of its own (InitAllocator); for each it hands
  // the input pin's requirements (GetAllocatorRequirements, alignment at least 1) to
  // DecideBufferSize.
  virtual HRESULT DecideAllocator(IMemInputPin *pin, IMemAllocator **allocator);
  virtual HRESULT InitAllocator(IMemAllocator **allocator);
  virtual HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) = 0;
  // Blocks while every buffer is out; fails once the allocator is decommitted.
  virtual HRESULT GetDeliveryBuffer(IMediaSample **sample, REFERENCE_TIME *startTime,
                                    REFERENCE_TIME *endTime, DWORD flags);
  // To the connected input pin; VFW_E_NOT_CONNECTED without one.
  virtual HRESULT Deliver(IMediaSample *sample);
  virtual HRESULT DeliverEndOfStream();
  virtual HRESULT DeliverBeginFlush();
  virtual HRESULT DeliverEndFlush();
  virtual HRESULT DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);

  // Also needs IMemInputPin on the other pin.
  HRESULT CheckConnect(IPin *pin) override;
  // Decommits and releases the allocator and the input pin.
  HRESULT BreakConnect() override;
  // Active commits the allocator; Inactive decommits it, which releases a GetDeliveryBuffer
  // that waits.
  HRESULT Active() override;
  HRESULT Inactive() override;

  // An output pin receives none of these from upstream (E_UNEXPECTED).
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
  // The allocator of this pin, a CMemAllocator created on first demand.
  STDMETHODIMP GetAllocator(IMemAllocator **allocator) override;
  STDMETHODIMP NotifyAllocator(IMemAllocator *allocator, BOOL readOnly) override;
  // Checks CheckStreaming and records the sample's properties (SampleProps). A sample with a
  // type of its own that CheckMediaType refuses ends the stream: EndOfStream, EC_ERRORABORT
  // and VFW_E_INVALIDMEDIATYPE, then VFW_E_RUNTIME_ERROR until the next stop or flush.
  STDMETHODIMP Receive(IMediaSample *sample) override;
  STDMETHODIMP ReceiveMultiple(IMediaSample **samples, LONG count, LONG *processed) override;
  // S_OK when some connected output pin of the filter delivers to a pin that can block, or
  // when the filter has no output pins.
  STDMETHODIMP ReceiveCanBlock() override;
  // E_NOTIMPL: no requirements of its own.
  STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES *props) override;

  // Samples are refused (S_FALSE) from BeginFlush to EndFlush.
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  // Quality messages belong to output pins; one arriving here is ignored.
  STDMETHODIMP Notify(IBaseFilter *sender, Quality q) override;

  HRESULT BreakConnect() override;
  // Active lets samples in; Inactive refuses them from then on and decommits the allocator,
  // which releases an upstream GetDeliveryBuffer that waits on it.
  HRESULT Active() override;
  HRESULT Inactive() override;

  BOOL IsReadOnly() { return m_bReadOnly; }
  BOOL IsFlushing() { return m_bFlushing; }
  // S_OK while samples may be received: VFW_E_WRONG_STATE when stopped or inactive, S_FALSE
  // while flushing, VFW_E_RUNTIME_ERROR after a runtime error.
  virtual HRESULT CheckStreaming();
  // Passes a quality message upstream: to the sink set, else to the connected pin
  // (VFW_E_NOT_FOUND when neither takes it).
  HRESULT PassNotify(Quality &q);
  // The latest sample's properties, for the thread that called Receive.
  AM_SAMPLE2_PROPERTIES *SampleProps() { return &m_SampleProps; }
  // A copy of them for any other thread (pMediaType and pbBuffer left null).
  AM_SAMPLE2_PROPERTIES SampleSnapshot();

protected:
  IMemAllocator *m_pAllocator = nullptr; // referenced
  BOOL m_bReadOnly = FALSE;
  std::atomic<BOOL> m_bFlushing{FALSE};
  std::atomic<bool> m_bInactive{false};
  AM_SAMPLE2_PROPERTIES m_SampleProps{};

private:
  std::mutex m_propsLock; // m_SampleProps, against SampleSnapshot
};

// Enumerates a filter's pins through GetPinCount and GetPin; VFW_E_ENUM_OUT_OF_SYNC once the
// filter's pin version changed (Reset catches up).
class CEnumPins : public IEnumPins {
public:
  CEnumPins(CBaseFilter *filter, CEnumPins *copyFrom);
  virtual ~CEnumPins();
  CEnumPins(const CEnumPins &) = delete;
  CEnumPins &operator=(const CEnumPins &) = delete;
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

// Enumerates a pin's preferred types through GetMediaType; VFW_E_ENUM_OUT_OF_SYNC once the
// pin's type version changed (Reset catches up).
class CEnumMediaTypes : public IEnumMediaTypes {
public:
  CEnumMediaTypes(CBasePin *pin, CEnumMediaTypes *copyFrom);
  virtual ~CEnumMediaTypes();
  CEnumMediaTypes(const CEnumMediaTypes &) = delete;
  CEnumMediaTypes &operator=(const CEnumMediaTypes &) = delete;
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
