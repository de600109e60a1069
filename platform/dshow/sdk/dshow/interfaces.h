// The DirectShow interfaces, with their methods in the published order.
#pragma once

#include "com/unknown.h"
#include "dshow/structs.h"
#include "dshow/uuids.h"

// Declares the abstract interfaces through which filters, pins, allocators, the graph and its
// callers meet, with the structures they pass. A graph joins filters and connects their pins;
// connected pins agree on a media type and an allocator, then samples go from the allocator
// through IMemInputPin to the next filter, while events return through IMediaEventSink. Method
// order fixes the vtable, so a method must not be moved or inserted. The macro here gives an
// interface a protected destructor, so objects end through Release and not through delete.
#define COM_INTERFACE_DTOR(name)                                                                   \
protected:                                                                                         \
  ~name() = default;                                                                               \
                                                                                                   \
public:

// The interfaces refer to one another in circles, through pointers alone, so these names are
// enough until the full declarations follow.
struct IPin;
struct IBaseFilter;
struct IMediaSample;
struct IMemAllocator;
struct IEnumPins;
struct IEnumMediaTypes;
struct IEnumFilters;
struct IFilterGraph;

using HEVENT = ULONG_PTR;
using HSEMAPHORE = ULONG_PTR;

// Times are in units of 100 nanoseconds, so 10,000,000 is one second.
struct IReferenceClock : public IUnknown {
  STDMETHOD(GetTime)(REFERENCE_TIME *time) PURE;
  // Signals once at baseTime plus streamTime: 50,000,000 and 20,000,000 give 70,000,000, seven
  // seconds on this clock.
  STDMETHOD(AdviseTime)
  (REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT event, DWORD_PTR *cookie) PURE;
  // The start is an absolute clock time, and the semaphore is released each period until Unadvise
  // is called with the cookie.
  STDMETHOD(AdvisePeriodic)
  (REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE semaphore,
   DWORD_PTR *cookie) PURE;
  STDMETHOD(Unadvise)(DWORD_PTR cookie) PURE;
  COM_INTERFACE_DTOR(IReferenceClock)
};

struct IEnumPins : public IUnknown {
  // Pins are returned with a reference the caller must release. The fetched pointer may be null
  // for a count of 1.
  STDMETHOD(Next)(ULONG count, IPin **pins, ULONG *fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumPins **clone) PURE;
  COM_INTERFACE_DTOR(IEnumPins)
};

struct IEnumMediaTypes : public IUnknown {
  // The caller owns each returned structure and must free both it and the format block it points
  // to.
  STDMETHOD(Next)(ULONG count, AM_MEDIA_TYPE **types, ULONG *fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumMediaTypes **clone) PURE;
  COM_INTERFACE_DTOR(IEnumMediaTypes)
};

struct IPin : public IUnknown {
  // Called on the output pin, which settles the type and then calls ReceiveConnection on the other
  // pin. The type may be null or partly filled, which leaves the choice to the pins.
  STDMETHOD(Connect)(IPin *receivePin, const AM_MEDIA_TYPE *mt) PURE;
  STDMETHOD(ReceiveConnection)(IPin *connector, const AM_MEDIA_TYPE *mt) PURE;
  // Ends this pin's side alone; the peer needs its own call, or the two disagree about being
  // connected.
  STDMETHOD(Disconnect)() PURE;
  STDMETHOD(ConnectedTo)(IPin **pin) PURE;
  // Fills the caller's structure, whose format block the caller then has to free.
  STDMETHOD(ConnectionMediaType)(AM_MEDIA_TYPE *mt) PURE;
  STDMETHOD(QueryPinInfo)(PIN_INFO *info) PURE;
  STDMETHOD(QueryDirection)(PIN_DIRECTION *dir) PURE;
  // The string is allocated with CoTaskMemAlloc and freed by the caller.
  STDMETHOD(QueryId)(LPWSTR *id) PURE;
  // Refusal is S_FALSE, which SUCCEEDED takes for success, so the result must be compared with
  // S_OK.
  STDMETHOD(QueryAccept)(const AM_MEDIA_TYPE *mt) PURE;
  STDMETHOD(EnumMediaTypes)(IEnumMediaTypes **types) PURE;
  STDMETHOD(QueryInternalConnections)(IPin **pins, ULONG *count) PURE;
  STDMETHOD(EndOfStream)() PURE;
  // Between BeginFlush and EndFlush the pin rejects samples. The call comes from outside the
  // streaming thread, as that thread may be the one blocked and waiting to be freed.
  STDMETHOD(BeginFlush)() PURE;
  STDMETHOD(EndFlush)() PURE;
  // Announces the range and rate for the samples that follow, so it has to precede them.
  STDMETHOD(NewSegment)(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) PURE;
  COM_INTERFACE_DTOR(IPin)
};

struct IMediaFilter : public IPersist {
  STDMETHOD(Stop)() PURE;
  STDMETHOD(Pause)() PURE;
  // Start is the clock time at which stream time is zero. With a start of 30,000,000, a sample
  // stamped 5,000,000 is due at 35,000,000.
  STDMETHOD(Run)(REFERENCE_TIME start) PURE;
  // State changes may finish later; the wait is limited by the given milliseconds, and a success
  // code other than S_OK can mean the change is still under way.
  STDMETHOD(GetState)(DWORD milliseconds, FILTER_STATE *state) PURE;
  // A null clock is allowed and makes the filters run without timing.
  STDMETHOD(SetSyncSource)(IReferenceClock *clock) PURE;
  STDMETHOD(GetSyncSource)(IReferenceClock **clock) PURE;
  COM_INTERFACE_DTOR(IMediaFilter)
};

struct IBaseFilter : public IMediaFilter {
  STDMETHOD(EnumPins)(IEnumPins **pins) PURE;
  STDMETHOD(FindPin)(LPCWSTR id, IPin **pin) PURE;
  STDMETHOD(QueryFilterInfo)(FILTER_INFO *info) PURE;
  // A null graph means the filter is leaving. The filter keeps the pointer without a reference,
  // since the graph already holds the filter and neither would ever be freed.
  STDMETHOD(JoinFilterGraph)(IFilterGraph *graph, LPCWSTR name) PURE;
  STDMETHOD(QueryVendorInfo)(LPWSTR *vendorInfo) PURE;
  COM_INTERFACE_DTOR(IBaseFilter)
};

struct IEnumFilters : public IUnknown {
  STDMETHOD(Next)(ULONG count, IBaseFilter **filters, ULONG *fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumFilters **clone) PURE;
  COM_INTERFACE_DTOR(IEnumFilters)
};

struct IMediaSample : public IUnknown {
  // The pointer is borrowed and must not be used after the sample is released.
  STDMETHOD(GetPointer)(BYTE **ppBuffer) PURE;
  // The size of the whole buffer, while GetActualDataLength tells how much of it holds data. Both
  // return the number itself, not an HRESULT.
  STDMETHOD_(LONG, GetSize)() PURE;
  STDMETHOD(GetTime)(REFERENCE_TIME *timeStart, REFERENCE_TIME *timeEnd) PURE;
  // Null pointers mark the sample as having no time.
  STDMETHOD(SetTime)(REFERENCE_TIME *pTimeStart, REFERENCE_TIME *pTimeEnd) PURE;
  // A yes or no answer as S_OK or S_FALSE, like IsPreroll and IsDiscontinuity.
  STDMETHOD(IsSyncPoint)() PURE;
  STDMETHOD(SetSyncPoint)(BOOL isSyncPoint) PURE;
  STDMETHOD(IsPreroll)() PURE;
  STDMETHOD(SetPreroll)(BOOL isPreroll) PURE;
  STDMETHOD_(LONG, GetActualDataLength)() PURE;
  STDMETHOD(SetActualDataLength)(LONG length) PURE;
  // Gives S_FALSE and null when the type is unchanged; otherwise the caller frees the returned
  // copy.
  STDMETHOD(GetMediaType)(AM_MEDIA_TYPE **ppMediaType) PURE;
  STDMETHOD(SetMediaType)(AM_MEDIA_TYPE *mediaType) PURE;
  STDMETHOD(IsDiscontinuity)() PURE;
  STDMETHOD(SetDiscontinuity)(BOOL discontinuity) PURE;
  STDMETHOD(GetMediaTime)(LONGLONG *timeStart, LONGLONG *timeEnd) PURE;
  STDMETHOD(SetMediaTime)(LONGLONG *timeStart, LONGLONG *timeEnd) PURE;
  COM_INTERFACE_DTOR(IMediaSample)
};

// Sample property flags.
#define AM_SAMPLE_SPLICEPOINT 0x1
#define AM_SAMPLE_PREROLL 0x2
#define AM_SAMPLE_DATADISCONTINUITY 0x4
#define AM_SAMPLE_TYPECHANGED 0x8
// The flags combine as bits. 0x111 is a splice point, 0x1, with a valid start, 0x10, and a valid
// stop, 0x100. Without the valid bits the times must not be used.
#define AM_SAMPLE_TIMEVALID 0x10
#define AM_SAMPLE_TIMEDISCONTINUITY 0x40
#define AM_SAMPLE_FLUSH_ON_PAUSE 0x80
#define AM_SAMPLE_STOPVALID 0x100
#define AM_SAMPLE_ENDOFSTREAM 0x200

#define AM_STREAM_MEDIA 0
#define AM_STREAM_CONTROL 1

// The properties of a sample as the input pin records them on Receive.
struct AM_SAMPLE2_PROPERTIES {
  DWORD cbData;
  DWORD dwTypeSpecificFlags;
  DWORD dwSampleFlags;
  // Bytes in use, at most cbBuffer.
  LONG lActual;
  REFERENCE_TIME tStart;
  REFERENCE_TIME tStop;
  DWORD dwStreamId;
  // Carries a type when AM_SAMPLE_TYPECHANGED is set.
  AM_MEDIA_TYPE *pMediaType;
  BYTE *pbBuffer;
  LONG cbBuffer;
};

// GetBuffer flags.
#define AM_GBF_PREVFRAMESKIPPED 1
#define AM_GBF_NOTASYNCPOINT 2
// Makes GetBuffer fail instead of waiting when no buffer is free.
#define AM_GBF_NOWAIT 4

struct IMemAllocator : public IUnknown {
  // The request is a wish: the values in actual are the ones to work with. Properties cannot
  // change while memory is committed or buffers are still out.
  STDMETHOD(SetProperties)(ALLOCATOR_PROPERTIES *request, ALLOCATOR_PROPERTIES *actual) PURE;
  STDMETHOD(GetProperties)(ALLOCATOR_PROPERTIES *props) PURE;
  STDMETHOD(Commit)() PURE;
  // Wakes threads waiting in GetBuffer, which then fail. Samples still in use keep their memory
  // until they are released.
  STDMETHOD(Decommit)() PURE;
  // Needs a committed allocator and waits for a free buffer, unless told not to.
  STDMETHOD(GetBuffer)
  (IMediaSample **buffer, REFERENCE_TIME *startTime, REFERENCE_TIME *endTime, DWORD flags) PURE;
  // Called by the sample when its last reference goes, not by its users.
  STDMETHOD(ReleaseBuffer)(IMediaSample *buffer) PURE;
  COM_INTERFACE_DTOR(IMemAllocator)
};

struct IMemInputPin : public IUnknown {
  STDMETHOD(GetAllocator)(IMemAllocator **allocator) PURE;
  // The output pin has the last word on the allocator. With readOnly set, the receiver must not
  // change the data in place.
  STDMETHOD(NotifyAllocator)(IMemAllocator *allocator, BOOL readOnly) PURE;
  STDMETHOD(GetAllocatorRequirements)(ALLOCATOR_PROPERTIES *props) PURE;
  // The receiver must add a reference to keep the sample past the call. S_FALSE asks the sender to
  // stop, though it counts as success.
  STDMETHOD(Receive)(IMediaSample *sample) PURE;
  // Processed tells how many samples were accepted before a failure or a stop.
  STDMETHOD(ReceiveMultiple)(IMediaSample **samples, LONG count, LONG *processed) PURE;
  STDMETHOD(ReceiveCanBlock)() PURE;
  COM_INTERFACE_DTOR(IMemInputPin)
};

struct IQualityControl : public IUnknown {
  STDMETHOD(Notify)(IBaseFilter *self, Quality q) PURE;
  // The sink is held without a reference, so whoever sets it must withdraw it in time.
  STDMETHOD(SetSink)(IQualityControl *sink) PURE;
  COM_INTERFACE_DTOR(IQualityControl)
};

// What a filter is, for the graph: a renderer's EC_COMPLETE is what the graph waits for.
#define AM_FILTER_MISC_FLAGS_IS_RENDERER 0x1
#define AM_FILTER_MISC_FLAGS_IS_SOURCE 0x2

struct IAMFilterMiscFlags : public IUnknown {
  // Returns the flag bits themselves, not an HRESULT.
  STDMETHOD_(ULONG, GetMiscFlags)() PURE;
  COM_INTERFACE_DTOR(IAMFilterMiscFlags)
};

struct IMediaEventSink : public IUnknown {
  STDMETHOD(Notify)(LONG eventCode, LONG_PTR param1, LONG_PTR param2) PURE;
  COM_INTERFACE_DTOR(IMediaEventSink)
};

struct IFilterGraph : public IUnknown {
  STDMETHOD(AddFilter)(IBaseFilter *filter, LPCWSTR name) PURE;
  STDMETHOD(RemoveFilter)(IBaseFilter *filter) PURE;
  STDMETHOD(EnumFilters)(IEnumFilters **filters) PURE;
  STDMETHOD(FindFilterByName)(LPCWSTR name, IBaseFilter **filter) PURE;
  STDMETHOD(ConnectDirect)(IPin *out, IPin *in, const AM_MEDIA_TYPE *mt) PURE;
  // The pin is reconnected later, so the connection need not have changed when the call returns.
  STDMETHOD(Reconnect)(IPin *pin) PURE;
  // Breaks one side only; a full disconnect takes a call for each of the two pins.
  STDMETHOD(Disconnect)(IPin *pin) PURE;
  STDMETHOD(SetDefaultSyncSource)() PURE;
  COM_INTERFACE_DTOR(IFilterGraph)
};

struct IGraphBuilder : public IFilterGraph {
  // May put further filters between the two pins, where ConnectDirect uses the given pins alone.
  STDMETHOD(Connect)(IPin *out, IPin *in) PURE;
  STDMETHOD(Render)(IPin *out) PURE;
  STDMETHOD(RenderFile)(LPCWSTR file, LPCWSTR playList) PURE;
  STDMETHOD(AddSourceFilter)(LPCWSTR fileName, LPCWSTR filterName, IBaseFilter **filter) PURE;
  STDMETHOD(SetLogFile)(DWORD_PTR file) PURE;
  STDMETHOD(Abort)() PURE;
  STDMETHOD(ShouldOperationContinue)() PURE;
  COM_INTERFACE_DTOR(IGraphBuilder)
};

using OAFilterState = LONG;
using OAEVENT = LONG_PTR;
using BSTR = WCHAR *;
using LPOLESTR = WCHAR *;
using LCID = DWORD;
using DISPID = LONG;

// Automation's variant, as far as its users here need it.
using VARTYPE = WORD;
#define VT_EMPTY 0
#define VT_I4 3
#define VT_BSTR 8
#define VT_UI4 19

// The field vt tells which union member is valid, and must be checked before one is read. With
// VT_BSTR the variant owns the string, which VariantClear frees.
struct VARIANT {
  VARTYPE vt;
  WORD wReserved1, wReserved2, wReserved3;
  union {
    LONG lVal;
    ULONG ulVal;
    BSTR bstrVal;
  };
};

struct ITypeInfo;
struct DISPPARAMS;
struct EXCEPINFO;

// Automation: the graph's control interfaces derive from it, as on the platform. Nothing here
// scripts a graph, so implementations may refuse every call with E_NOTIMPL.
struct IDispatch : public IUnknown {
  STDMETHOD(GetTypeInfoCount)(UINT *count) PURE;
  STDMETHOD(GetTypeInfo)(UINT index, LCID locale, ITypeInfo **info) PURE;
  STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR *names, UINT count, LCID locale, DISPID *ids) PURE;
  STDMETHOD(Invoke)
  (DISPID member, REFIID riid, LCID locale, WORD flags, DISPPARAMS *params, VARIANT *result,
   EXCEPINFO *exception, UINT *argumentError) PURE;
  COM_INTERFACE_DTOR(IDispatch)
};

struct IMediaControl : public IDispatch {
  STDMETHOD(Run)() PURE;
  STDMETHOD(Pause)() PURE;
  STDMETHOD(Stop)() PURE;
  // Run and Pause may return before the filters get there; this waits up to msTimeout for the
  // change to finish.
  STDMETHOD(GetState)(LONG msTimeout, OAFilterState *state) PURE;
  STDMETHOD(RenderFile)(BSTR fileName) PURE;
  STDMETHOD(AddSourceFilter)(BSTR fileName, IDispatch **filter) PURE;
  STDMETHOD(get_FilterCollection)(IDispatch **filters) PURE;
  STDMETHOD(get_RegFilterCollection)(IDispatch **filters) PURE;
  STDMETHOD(StopWhenReady)() PURE;
  COM_INTERFACE_DTOR(IMediaControl)
};

struct IMediaEvent : public IDispatch {
  STDMETHOD(GetEventHandle)(OAEVENT *event) PURE;
  // Each event fetched must be handed to FreeEventParams, because its parameters can carry strings
  // or references.
  STDMETHOD(GetEvent)(LONG *eventCode, LONG_PTR *param1, LONG_PTR *param2, LONG msTimeout) PURE;
  STDMETHOD(WaitForCompletion)(LONG msTimeout, LONG *eventCode) PURE;
  STDMETHOD(CancelDefaultHandling)(LONG eventCode) PURE;
  STDMETHOD(RestoreDefaultHandling)(LONG eventCode) PURE;
  STDMETHOD(FreeEventParams)(LONG eventCode, LONG_PTR param1, LONG_PTR param2) PURE;
  COM_INTERFACE_DTOR(IMediaEvent)
};

enum AM_SEEKING_SEEKING_FLAGS {
  AM_SEEKING_NoPositioning = 0,
  AM_SEEKING_AbsolutePositioning = 0x1,
  AM_SEEKING_RelativePositioning = 0x2,
  AM_SEEKING_IncrementalPositioning = 0x3,
  // The low two bits are one value, not two flags: 0x3 means incremental, not absolute with
  // relative. Mask before comparing: 0x9 and 0x3 give 0x1, absolute, with 0x8, ReturnTime, beside
  // it.
  AM_SEEKING_PositioningBitsMask = 0x3,
  AM_SEEKING_SeekToKeyFrame = 0x4,
  AM_SEEKING_ReturnTime = 0x8,
  AM_SEEKING_Segment = 0x10,
  AM_SEEKING_NoFlush = 0x20
};

enum AM_SEEKING_SEEKING_CAPABILITIES {
  AM_SEEKING_CanSeekAbsolute = 0x1,
  AM_SEEKING_CanSeekForwards = 0x2,
  AM_SEEKING_CanSeekBackwards = 0x4,
  AM_SEEKING_CanGetCurrentPos = 0x8,
  AM_SEEKING_CanGetStopPos = 0x10,
  AM_SEEKING_CanGetDuration = 0x20
};

struct IMediaSeeking : public IUnknown {
  STDMETHOD(GetCapabilities)(DWORD *capabilities) PURE;
  // The flags go in as a question and come back as the supported subset; S_FALSE means some but
  // not all are available.
  STDMETHOD(CheckCapabilities)(DWORD *capabilities) PURE;
  STDMETHOD(IsFormatSupported)(const GUID *format) PURE;
  STDMETHOD(QueryPreferredFormat)(GUID *format) PURE;
  STDMETHOD(GetTimeFormat)(GUID *format) PURE;
  STDMETHOD(IsUsingTimeFormat)(const GUID *format) PURE;
  STDMETHOD(SetTimeFormat)(const GUID *format) PURE;
  STDMETHOD(GetDuration)(LONGLONG *duration) PURE;
  STDMETHOD(GetStopPosition)(LONGLONG *stop) PURE;
  STDMETHOD(GetCurrentPosition)(LONGLONG *current) PURE;
  // A null format stands for the current one.
  STDMETHOD(ConvertTimeFormat)
  (LONGLONG *target, const GUID *targetFormat, LONGLONG source, const GUID *sourceFormat) PURE;
  // The two positions have their own flags, and with AM_SEEKING_ReturnTime the value is replaced
  // by the position in reference time.
  STDMETHOD(SetPositions)
  (LONGLONG *current, DWORD currentFlags, LONGLONG *stop, DWORD stopFlags) PURE;
  STDMETHOD(GetPositions)(LONGLONG *current, LONGLONG *stop) PURE;
  STDMETHOD(GetAvailable)(LONGLONG *earliest, LONGLONG *latest) PURE;
  STDMETHOD(SetRate)(double rate) PURE;
  STDMETHOD(GetRate)(double *rate) PURE;
  STDMETHOD(GetPreroll)(LONGLONG *preroll) PURE;
  COM_INTERFACE_DTOR(IMediaSeeking)
};

// The filter mapper.
struct REGPINTYPES {
  // Pointers to ids, read during registration; RegisterFilter stores a null one as GUID_NULL.
  const CLSID *clsMajorType;
  const CLSID *clsMinorType;
};

#define REG_PINFLAG_B_ZERO 0x1
#define REG_PINFLAG_B_RENDERER 0x2
#define REG_PINFLAG_B_MANY 0x4
#define REG_PINFLAG_B_OUTPUT 0x8

// The pin layout for version 1 of REGFILTER2, with a BOOL for each property; REGFILTERPINS2 packs
// them into dwFlags.
struct REGFILTERPINS {
  LPWSTR strName;
  BOOL bRendered;
  BOOL bOutput;
  BOOL bZero;
  BOOL bMany;
  const CLSID *clsConnectsToFilter;
  const WCHAR *strConnectsToPin;
  UINT nMediaTypes;
  const REGPINTYPES *lpMediaType;
};

struct REGPINMEDIUM {
  CLSID clsMedium;
  DWORD dw1;
  DWORD dw2;
};

struct REGFILTERPINS2 {
  DWORD dwFlags;
  UINT cInstances;
  UINT nMediaTypes;
  const REGPINTYPES *lpMediaType;
  UINT nMediums;
  const REGPINMEDIUM *lpMedium;
  const CLSID *clsPinCategory;
};

struct REGFILTER2 {
  // Picks the union member below: 1 for cPins and rgPins, 2 for cPins2 and rgPins2. The two share
  // memory, so a wrong version reads one layout as the other.
  DWORD dwVersion;
  DWORD dwMerit;
  union {
    struct {
      ULONG cPins;
      const REGFILTERPINS *rgPins;
    };
    struct {
      ULONG cPins2;
      const REGFILTERPINS2 *rgPins2;
    };
  };
};

// Names alone suffice here; users of the monikers include the mapper's header for the full
// declarations.
struct IEnumMoniker;
struct IMoniker;

struct IFilterMapper2 : public IUnknown {
  STDMETHOD(CreateCategory)(REFCLSID category, DWORD merit, LPCWSTR description) PURE;
  STDMETHOD(UnregisterFilter)(const CLSID *category, LPCWSTR instance, REFCLSID filter) PURE;
  STDMETHOD(RegisterFilter)
  (REFCLSID filter, LPCWSTR name, IMoniker **moniker, const CLSID *category, LPCWSTR instance,
   const REGFILTER2 *rf2) PURE;
  // Type counts are in pairs, so an array holds twice as many ids. The merit is the lowest one
  // accepted.
  STDMETHOD(EnumMatchingFilters)
  (IEnumMoniker **enumerator, DWORD flags, BOOL exactMatch, DWORD merit, BOOL inputNeeded,
   DWORD inputTypes, const GUID *inputTypesArray, const REGPINMEDIUM *inputMedium,
   const CLSID *inputPinCategory, BOOL render, BOOL outputNeeded, DWORD outputTypes,
   const GUID *outputTypesArray, const REGPINMEDIUM *outputMedium,
   const CLSID *outputPinCategory) PURE;
  COM_INTERFACE_DTOR(IFilterMapper2)
};

// How many frames a filter dropped on the way, and how many it did not.
struct IAMDroppedFrames : public IUnknown {
  STDMETHOD(GetNumDropped)(long *dropped) PURE;
  STDMETHOD(GetNumNotDropped)(long *notDropped) PURE;
  // Size is the room in frames, and copied tells how many entries were filled.
  STDMETHOD(GetDroppedInfo)(long size, long *frames, long *copied) PURE;
  STDMETHOD(GetAverageFrameSize)(long *averageSize) PURE;
  COM_INTERFACE_DTOR(IAMDroppedFrames)
};

struct IStream;

// A codec's settings, each named by a GUID.
struct ICodecAPI : public IUnknown {
  STDMETHOD(IsSupported)(const GUID *api) PURE;
  STDMETHOD(IsModifiable)(const GUID *api) PURE;
  STDMETHOD(GetParameterRange)
  (const GUID *api, VARIANT *minimum, VARIANT *maximum, VARIANT *step) PURE;
  // The array comes from CoTaskMemAlloc; the caller clears the variants in it and then frees it.
  STDMETHOD(GetParameterValues)(const GUID *api, VARIANT **values, ULONG *count) PURE;
  STDMETHOD(GetDefaultValue)(const GUID *api, VARIANT *value) PURE;
  STDMETHOD(GetValue)(const GUID *api, VARIANT *value) PURE;
  STDMETHOD(SetValue)(const GUID *api, VARIANT *value) PURE;
  STDMETHOD(RegisterForEvent)(const GUID *api, LONG_PTR userData) PURE;
  STDMETHOD(UnregisterForEvent)(const GUID *api) PURE;
  STDMETHOD(SetAllDefaults)() PURE;
  // One setting can alter others, so the ids of those that changed are returned in an array the
  // caller frees.
  STDMETHOD(SetValueWithNotify)
  (const GUID *api, VARIANT *value, GUID **changed, ULONG *changedCount) PURE;
  STDMETHOD(SetAllDefaultsWithNotify)(GUID **changed, ULONG *changedCount) PURE;
  STDMETHOD(GetAllSettings)(IStream *stream) PURE;
  STDMETHOD(SetAllSettings)(IStream *stream) PURE;
  STDMETHOD(SetAllSettingsWithNotify)(IStream *stream, GUID **changed, ULONG *changedCount) PURE;
  COM_INTERFACE_DTOR(ICodecAPI)
};
