// The filter graph manager object behind CreateFilterGraph.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "dshow/combase.h"
#include "dshow/comptr.h"
#include "dshow/interfaces.h"
#include "graphevents.h"
#include "dshow/critsec.h"

class FilterGraph final : public CUnknown,
                          public IGraphBuilder,
                          public IMediaControl,
                          public IMediaEvent,
                          public IMediaEventSink {
public:
  explicit FilterGraph(HRESULT *phr);
  ~FilterGraph() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  // IFilterGraph
  STDMETHODIMP AddFilter(IBaseFilter *filter, LPCWSTR name) override;
  STDMETHODIMP RemoveFilter(IBaseFilter *filter) override;
  STDMETHODIMP EnumFilters(IEnumFilters **filters) override;
  STDMETHODIMP FindFilterByName(LPCWSTR name, IBaseFilter **filter) override;
  STDMETHODIMP ConnectDirect(IPin *out, IPin *in, const AM_MEDIA_TYPE *mt) override;
  // Breaks the pin's connection and connects the same two pins again, negotiating afresh.
  // Asked for in the middle of a connection (a filter reacting to its new input type), it is
  // done once that connection is complete.
  STDMETHODIMP Reconnect(IPin *pin) override;
  // Disconnects this one pin; its peer is disconnected by a call of its own.
  STDMETHODIMP Disconnect(IPin *pin) override;
  // There is no reference clock: every filter is left unclocked.
  STDMETHODIMP SetDefaultSyncSource() override;

  // IGraphBuilder
  STDMETHODIMP Connect(IPin *out, IPin *in) override;
  STDMETHODIMP Render(IPin *out) override;
  STDMETHODIMP RenderFile(LPCWSTR file, LPCWSTR playList) override;
  STDMETHODIMP AddSourceFilter(LPCWSTR fileName, LPCWSTR filterName, IBaseFilter **filter) override;
  STDMETHODIMP SetLogFile(DWORD_PTR file) override;
  STDMETHODIMP Abort() override;
  STDMETHODIMP ShouldOperationContinue() override;

  // IMediaControl. Filters change state downstream first, renderers before their sources,
  // so that a renderer is ready before data reaches it and, on Stop, releases the buffers
  // an upstream thread may be waiting for. A transition that a filter refuses leaves the
  // whole graph stopped.
  STDMETHODIMP Run() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP GetState(LONG msTimeout, OAFilterState *state) override;
  // The automation forms: a file rendered by name; Stop once the graph has paused.
  STDMETHODIMP RenderFile(BSTR fileName) override;
  STDMETHODIMP AddSourceFilter(BSTR fileName, IDispatch **filter) override;
  STDMETHODIMP get_FilterCollection(IDispatch **filters) override;
  STDMETHODIMP get_RegFilterCollection(IDispatch **filters) override;
  STDMETHODIMP StopWhenReady() override;

  // IDispatch (of IMediaControl and IMediaEvent): this graph is not scriptable.
  STDMETHODIMP GetTypeInfoCount(UINT *count) override;
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo **info) override;
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) override;
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *, EXCEPINFO *,
                      UINT *) override;

  // IMediaEvent
  STDMETHODIMP GetEventHandle(OAEVENT *event) override;
  STDMETHODIMP GetEvent(LONG *eventCode, LONG_PTR *param1, LONG_PTR *param2,
                        LONG msTimeout) override;
  STDMETHODIMP WaitForCompletion(LONG msTimeout, LONG *eventCode) override;
  STDMETHODIMP CancelDefaultHandling(LONG eventCode) override;
  STDMETHODIMP RestoreDefaultHandling(LONG eventCode) override;
  STDMETHODIMP FreeEventParams(LONG eventCode, LONG_PTR param1, LONG_PTR param2) override;

  // IMediaEventSink: takes only the event queue's lock, never the graph's.
  STDMETHODIMP Notify(LONG eventCode, LONG_PTR param1, LONG_PTR param2) override;

  // For the filter enumerator: the filter at a position of the list as it was at version.
  HRESULT FilterAt(size_t position, LONG version, IBaseFilter **filter);
  LONG Version();
  size_t FilterCount();

private:
  struct Member {
    IBaseFilter *filter; // referenced
    IUnknown *identity;  // the filter's IUnknown, for comparison only
    std::wstring name;
  };

  IFilterGraph *AsFilterGraph() { return static_cast<IGraphBuilder *>(this); }
  // The position of a filter in m_members, or -1; identity is the filter's IUnknown.
  int IndexOf(IUnknown *identity);
  int IndexOfFilter(IUnknown *filter);
  int IndexOfPinOwner(IPin *pin);
  bool NameTaken(const std::wstring &name);
  std::wstring UniqueName(LPCWSTR requested, bool *renamed);
  // The members fed by each member's output pins.
  std::vector<std::vector<int>> DownstreamOf(HRESULT *result = nullptr);
  bool Reaches(const std::vector<std::vector<int>> &downstream, int from, int to);
  // Every member, each after all the members downstream of it.
  std::vector<IBaseFilter *> DownstreamFirst(HRESULT *result = nullptr);
  // Members with input pins, at least one connected, and no output pins: the filters that
  // will send EC_COMPLETE.
  std::vector<IBaseFilter *> Renderers();

  HRESULT ConnectDirectLocked(IPin *out, IPin *in, const AM_MEDIA_TYPE *mt);
  HRESULT ReconnectNow(IPin *pin);
  void RunDeferredReconnects();
  void DisconnectPins(IBaseFilter *filter);
  HRESULT PauseLocked();
  HRESULT StopLocked();

  CCritSec m_csGraph; // the member list, connections and state changes
  std::vector<Member> m_members;
  LONG m_version = 0;
  FILTER_STATE m_State = State_Stopped;
  int m_connectDepth = 0;
  bool m_bReconnecting = false;
  std::vector<tavrimo::com::ComPtr<IPin>> m_deferredReconnects;
  std::atomic<bool> m_bAbort{false}; // set by Abort from any thread
  GraphEvents m_events;
};
