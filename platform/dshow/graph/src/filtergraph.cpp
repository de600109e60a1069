#include "filtergraph.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>

#include "com/activation.h"
#include "dshow/errors.h"
#include "dshow/graph.h"
#include "dshow/graphbuild.h"
#include "dshow/mapper.h"
#include "filterenumerator.h"
#include "intelligentconnect.h"
#include "pins.h"
#include "win32/text.h"
#include "win32/synch.h"

using tavrimo::com::ComPtr;
using tavrimo::dshow::DirectionIs;
using tavrimo::dshow::IdentityOf;
using tavrimo::dshow::OwnerOf;
using tavrimo::dshow::PeerOf;
using tavrimo::dshow::PinsOf;

namespace {

// Filters see the platform's DWORD time-out; INFINITE arrives here as a negative LONG.
DWORD FilterTimeout(LONG msTimeout) {
  return msTimeout < 0 ? INFINITE : static_cast<DWORD>(msTimeout);
}

// S_FALSE (a filter still on its way to the new state) outweighs S_OK.
void Combine(HRESULT &total, HRESULT hr) {
  if (total == S_OK && hr != S_OK) total = hr;
}

} // namespace

FilterGraph::FilterGraph(HRESULT *phr) : CUnknown("Filter graph", nullptr) {
  if (phr && !m_events.IsValid()) *phr = E_OUTOFMEMORY;
}

FilterGraph::~FilterGraph() {
  CAutoLock lock(&m_csGraph);
  StopLocked();
  m_deferredReconnects.clear();
  for (const Member &member : m_members) DisconnectPins(member.filter);
  std::vector<Member> members = std::move(m_members);
  m_members.clear();
  for (Member &member : members) {
    member.filter->JoinFilterGraph(nullptr, nullptr);
    member.filter->Release();
  }
}

STDMETHODIMP FilterGraph::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_IGraphBuilder || riid == IID_IFilterGraph)
    return GetInterface(static_cast<IGraphBuilder *>(this), ppv);
  if (riid == IID_IMediaControl || riid == IID_IDispatch)
    return GetInterface(static_cast<IMediaControl *>(this), ppv);
  if (riid == IID_IMediaEvent) return GetInterface(static_cast<IMediaEvent *>(this), ppv);
  if (riid == IID_IMediaEventSink) return GetInterface(static_cast<IMediaEventSink *>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// ---- Members ----

int FilterGraph::IndexOf(IUnknown *identity) {
  if (!identity) return -1;
  for (size_t i = 0; i < m_members.size(); ++i)
    if (m_members[i].identity == identity) return static_cast<int>(i);
  return -1;
}

int FilterGraph::IndexOfFilter(IUnknown *filter) { return IndexOf(IdentityOf(filter).Get()); }

int FilterGraph::IndexOfPinOwner(IPin *pin) {
  ComPtr<IBaseFilter> owner = OwnerOf(pin);
  return owner ? IndexOfFilter(owner.Get()) : -1;
}

bool FilterGraph::NameTaken(const std::wstring &name) {
  return std::any_of(m_members.begin(), m_members.end(),
                     [&](const Member &member) { return member.name == name; });
}

// A clash is resolved the platform's way, by a number behind the name (" 0001", " 0002",
// ...); names are kept short enough for FILTER_INFO, terminator included.
std::wstring FilterGraph::UniqueName(LPCWSTR requested, bool *renamed) {
  constexpr size_t longest = MAX_FILTER_NAME - 1;
  std::wstring base = requested && *requested ? requested : L"Filter";
  if (base.size() > longest) base.resize(longest);
  *renamed = false;
  if (!NameTaken(base)) return base;
  *renamed = requested && *requested;
  for (unsigned number = 1;; ++number) {
    std::wstring suffix = std::to_wstring(number);
    if (suffix.size() < 4) suffix.insert(0, 4 - suffix.size(), L'0');
    suffix.insert(0, 1, L' ');
    std::wstring candidate = base.substr(0, longest - suffix.size()) + suffix;
    if (!NameTaken(candidate)) return candidate;
  }
}

STDMETHODIMP FilterGraph::AddFilter(IBaseFilter *filter, LPCWSTR name) {
  if (!filter) return E_POINTER;
  CAutoLock lock(&m_csGraph);
  ComPtr<IUnknown> identity = IdentityOf(filter);
  if (!identity) return E_NOINTERFACE;
  if (IndexOf(identity.Get()) >= 0) return E_INVALIDARG;
  bool renamed = false;
  std::wstring unique = UniqueName(name, &renamed);

  filter->AddRef();
  HRESULT hr = filter->JoinFilterGraph(AsFilterGraph(), unique.c_str());
  if (FAILED(hr)) {
    filter->Release();
    return hr;
  }
  m_members.push_back(Member{filter, identity.Get(), std::move(unique)});
  ++m_version;
  return renamed ? VFW_S_DUPLICATE_NAME : S_OK;
}

void FilterGraph::DisconnectPins(IBaseFilter *filter) {
  for (const ComPtr<IPin> &pin : PinsOf(filter)) {
    if (ComPtr<IPin> peer = PeerOf(pin.Get())) {
      peer->Disconnect();
      pin->Disconnect();
    }
  }
}

// Only a stopped graph gives filters up: the pins of streaming filters cannot be taken apart,
// and a filter half removed would be fed by its upstream peer after leaving.
STDMETHODIMP FilterGraph::RemoveFilter(IBaseFilter *filter) {
  if (!filter) return E_POINTER;
  ComPtr<IBaseFilter> released;
  {
    CAutoLock lock(&m_csGraph);
    const int index = IndexOfFilter(filter);
    if (index < 0) return VFW_E_NOT_FOUND;
    if (m_State != State_Stopped) return VFW_E_NOT_STOPPED;
    IBaseFilter *member = m_members[static_cast<size_t>(index)].filter;
    DisconnectPins(member);
    member->JoinFilterGraph(nullptr, nullptr);
    m_members.erase(m_members.begin() + index);
    ++m_version;
    // The graph's reference goes after the lock, in case it is the last one.
    released = ComPtr<IBaseFilter>::Attach(member);
  }
  return S_OK;
}

STDMETHODIMP FilterGraph::EnumFilters(IEnumFilters **filters) {
  if (!filters) return E_POINTER;
  *filters = nullptr;
  auto *enumerator = new (std::nothrow) FilterEnumerator(this, GetOwner());
  if (!enumerator) return E_OUTOFMEMORY;
  return enumerator->NonDelegatingQueryInterface(IID_IEnumFilters,
                                                 reinterpret_cast<void **>(filters));
}

HRESULT FilterGraph::FilterAt(size_t position, LONG version, IBaseFilter **filter) {
  CAutoLock lock(&m_csGraph);
  *filter = nullptr;
  if (version != m_version) return VFW_E_ENUM_OUT_OF_SYNC;
  if (position >= m_members.size()) return S_FALSE;
  *filter = m_members[position].filter;
  (*filter)->AddRef();
  return S_OK;
}

LONG FilterGraph::Version() {
  CAutoLock lock(&m_csGraph);
  return m_version;
}

size_t FilterGraph::FilterCount() {
  CAutoLock lock(&m_csGraph);
  return m_members.size();
}

STDMETHODIMP FilterGraph::FindFilterByName(LPCWSTR name, IBaseFilter **filter) {
  if (!name || !filter) return E_POINTER;
  *filter = nullptr;
  CAutoLock lock(&m_csGraph);
  for (const Member &member : m_members) {
    if (member.name == name) {
      *filter = member.filter;
      (*filter)->AddRef();
      return S_OK;
    }
  }
  return VFW_E_NOT_FOUND;
}

// ---- Topology ----

std::vector<std::vector<int>> FilterGraph::DownstreamOf(HRESULT *result) {
  std::vector<std::vector<int>> downstream(m_members.size());
  for (size_t i = 0; i < m_members.size(); ++i) {
    for (const ComPtr<IPin> &pin : PinsOf(m_members[i].filter, result)) {
      if (!DirectionIs(pin.Get(), PINDIR_OUTPUT)) continue;
      ComPtr<IPin> peer = PeerOf(pin.Get());
      if (!peer) continue;
      const int next = IndexOfPinOwner(peer.Get());
      if (next >= 0 &&
          std::find(downstream[i].begin(), downstream[i].end(), next) == downstream[i].end())
        downstream[i].push_back(next);
    }
  }
  return downstream;
}

bool FilterGraph::Reaches(const std::vector<std::vector<int>> &downstream, int from, int to) {
  std::vector<bool> seen(downstream.size(), false);
  std::vector<int> work{from};
  while (!work.empty()) {
    const int at = work.back();
    work.pop_back();
    if (at == to) return true;
    if (seen[static_cast<size_t>(at)]) continue;
    seen[static_cast<size_t>(at)] = true;
    for (int next : downstream[static_cast<size_t>(at)]) work.push_back(next);
  }
  return false;
}

// Depth first, each filter placed after everything it feeds; a cycle (which ConnectDirect
// refuses, but a filter may connect pins behind the graph's back) is broken where it is met.
std::vector<IBaseFilter *> FilterGraph::DownstreamFirst(HRESULT *result) {
  const std::vector<std::vector<int>> downstream = DownstreamOf(result);
  enum class Mark { None, Visiting, Done };
  std::vector<Mark> marks(m_members.size(), Mark::None);
  std::vector<IBaseFilter *> order;
  order.reserve(m_members.size());
  // An explicit stack of (filter, next edge) keeps a long chain off the call stack.
  std::vector<std::pair<int, size_t>> stack;
  for (size_t root = 0; root < m_members.size(); ++root) {
    if (marks[root] != Mark::None) continue;
    stack.emplace_back(static_cast<int>(root), 0);
    marks[root] = Mark::Visiting;
    while (!stack.empty()) {
      auto &[at, edge] = stack.back();
      const auto &edges = downstream[static_cast<size_t>(at)];
      if (edge < edges.size()) {
        const int next = edges[edge++];
        if (marks[static_cast<size_t>(next)] == Mark::None) {
          marks[static_cast<size_t>(next)] = Mark::Visiting;
          stack.emplace_back(next, 0);
        }
        continue;
      }
      marks[static_cast<size_t>(at)] = Mark::Done;
      order.push_back(m_members[static_cast<size_t>(at)].filter);
      stack.pop_back();
    }
  }
  return order;
}

// A renderer is a filter that says it is one (IAMFilterMiscFlags), as the platform's graph
// decides it: a filter without pins out that does not say so is not waited for. A renderer with
// nothing connected would never complete: it is not waited for either.
std::vector<IBaseFilter *> FilterGraph::Renderers() {
  std::vector<IBaseFilter *> renderers;
  for (const Member &member : m_members) {
    ComPtr<IAMFilterMiscFlags> flags;
    if (FAILED(member.filter->QueryInterface(IID_IAMFilterMiscFlags, flags.PutVoid())) || !flags ||
        !(flags->GetMiscFlags() & AM_FILTER_MISC_FLAGS_IS_RENDERER))
      continue;
    bool connectedInput = false;
    for (const ComPtr<IPin> &pin : PinsOf(member.filter))
      if (!DirectionIs(pin.Get(), PINDIR_OUTPUT) && PeerOf(pin.Get())) connectedInput = true;
    if (connectedInput) renderers.push_back(member.filter);
  }
  return renderers;
}

// ---- Connections ----

STDMETHODIMP FilterGraph::ConnectDirect(IPin *out, IPin *in, const AM_MEDIA_TYPE *mt) {
  CAutoLock lock(&m_csGraph);
  return ConnectDirectLocked(out, in, mt);
}

HRESULT FilterGraph::ConnectDirectLocked(IPin *out, IPin *in, const AM_MEDIA_TYPE *mt) {
  if (!out || !in) return E_POINTER;
  const int from = IndexOfPinOwner(out);
  const int to = IndexOfPinOwner(in);
  if (from < 0 || to < 0) return VFW_E_NOT_IN_GRAPH;
  if (!DirectionIs(out, PINDIR_OUTPUT) || !DirectionIs(in, PINDIR_INPUT))
    return VFW_E_INVALID_DIRECTION;
  if (from == to || Reaches(DownstreamOf(), to, from)) return VFW_E_CIRCULAR_GRAPH;

  ++m_connectDepth;
  HRESULT hr = out->Connect(in, mt);
  --m_connectDepth;
  if (m_connectDepth == 0) RunDeferredReconnects();
  return hr;
}

STDMETHODIMP FilterGraph::Reconnect(IPin *pin) {
  if (!pin) return E_POINTER;
  CAutoLock lock(&m_csGraph);
  if (IndexOfPinOwner(pin) < 0) return VFW_E_NOT_IN_GRAPH;
  if (!PeerOf(pin)) return VFW_E_NOT_CONNECTED;
  if (m_connectDepth > 0 || m_bReconnecting) {
    const bool queued =
        std::any_of(m_deferredReconnects.begin(), m_deferredReconnects.end(),
                    [&](const ComPtr<IPin> &waiting) { return waiting.Get() == pin; });
    if (!queued) m_deferredReconnects.emplace_back(pin);
    return S_OK;
  }
  return ReconnectNow(pin);
}

HRESULT FilterGraph::ReconnectNow(IPin *pin) {
  ComPtr<IPin> peer = PeerOf(pin);
  if (!peer) return VFW_E_NOT_CONNECTED;
  ComPtr<IPin> out(pin), in(peer.Get());
  if (!DirectionIs(pin, PINDIR_OUTPUT)) std::swap(out, in);
  HRESULT hr = in->Disconnect();
  if (FAILED(hr)) return hr;
  hr = out->Disconnect();
  if (FAILED(hr)) return hr;
  return ConnectDirectLocked(out.Get(), in.Get(), nullptr);
}

// A reconnection that fails leaves the two pins apart, for the application to see; it has
// no caller to report to. Reconnections asked for while these run join the queue, and a
// filter that asks again at every connection is not followed for ever.
void FilterGraph::RunDeferredReconnects() {
  if (m_bReconnecting) return;
  m_bReconnecting = true;
  constexpr int kMostReconnects = 64;
  for (int done = 0; !m_deferredReconnects.empty() && done < kMostReconnects; ++done) {
    ComPtr<IPin> pin = m_deferredReconnects.front();
    m_deferredReconnects.erase(m_deferredReconnects.begin());
    ReconnectNow(pin.Get());
  }
  m_deferredReconnects.clear();
  m_bReconnecting = false;
}

STDMETHODIMP FilterGraph::Disconnect(IPin *pin) {
  if (!pin) return E_POINTER;
  CAutoLock lock(&m_csGraph);
  if (IndexOfPinOwner(pin) < 0) return VFW_E_NOT_IN_GRAPH;
  return pin->Disconnect();
}

STDMETHODIMP FilterGraph::SetDefaultSyncSource() {
  CAutoLock lock(&m_csGraph);
  HRESULT total = S_OK;
  for (const Member &member : m_members) {
    HRESULT hr = member.filter->SetSyncSource(nullptr);
    if (FAILED(hr) && SUCCEEDED(total)) total = hr;
  }
  return total;
}

STDMETHODIMP FilterGraph::Connect(IPin *out, IPin *in) {
  if (!out || !in) return E_POINTER;
  CAutoLock lock(&m_csGraph);
  m_bAbort = false;
  // A connection made directly leaves no failure behind from an earlier call.
  tavrimo::dshow::SetGraphBuildError({});
  HRESULT hr = ConnectDirectLocked(out, in, nullptr);
  // Only a refusal of the types calls for filters in between; a pin already connected or
  // outside the graph does not.
  if (FAILED(hr) && hr != E_POINTER && hr != VFW_E_NOT_IN_GRAPH && hr != VFW_E_INVALID_DIRECTION &&
      hr != VFW_E_ALREADY_CONNECTED && hr != VFW_E_CIRCULAR_GRAPH)
    hr = tavrimo::dshow::ConnectThroughFilters(static_cast<IGraphBuilder *>(this), out, in, hr);
  return hr;
}

STDMETHODIMP FilterGraph::Render(IPin *out) {
  if (!out) return E_POINTER;
  CAutoLock lock(&m_csGraph);
  m_bAbort = false;
  if (IndexOfPinOwner(out) < 0) {
    tavrimo::dshow::SetGraphBuildError("the pin to render is not in the graph");
    return VFW_E_NOT_IN_GRAPH;
  }
  return tavrimo::dshow::RenderPin(static_cast<IGraphBuilder *>(this), out);
}

// The graph has no source filters of its own (AddSourceFilter): the host adds its source and
// renders its pins.
STDMETHODIMP FilterGraph::RenderFile(LPCWSTR file, LPCWSTR) {
  if (!file) return E_POINTER;
  tavrimo::dshow::SetGraphBuildError("no source filter reads '" +
                                     tavrimo::win32::Utf8FromWide(file) + "'");
  return E_NOTIMPL;
}

STDMETHODIMP FilterGraph::AddSourceFilter(LPCWSTR, LPCWSTR, IBaseFilter **filter) {
  if (filter) *filter = nullptr;
  return E_NOTIMPL;
}

// The graph writes no log; only turning it off is honoured.
STDMETHODIMP FilterGraph::SetLogFile(DWORD_PTR file) { return file == 0 ? S_OK : E_NOTIMPL; }

STDMETHODIMP FilterGraph::Abort() {
  m_bAbort = true;
  return S_OK;
}

STDMETHODIMP FilterGraph::ShouldOperationContinue() { return m_bAbort ? S_FALSE : S_OK; }

// ---- State ----

HRESULT FilterGraph::PauseLocked() {
  if (m_State == State_Paused) return S_OK;
  // Without the order, upstream filters could start before the ones they feed: refuse the
  // change rather than start a graph whose samples would be turned away.
  HRESULT ordered = S_OK;
  const std::vector<IBaseFilter *> order = DownstreamFirst(&ordered);
  if (FAILED(ordered)) return ordered;
  if (m_State == State_Stopped) m_events.BeginRun(Renderers());
  HRESULT total = S_OK;
  for (IBaseFilter *filter : order) {
    HRESULT hr = filter->Pause();
    if (FAILED(hr)) {
      StopLocked();
      return hr;
    }
    Combine(total, hr);
  }
  m_State = State_Paused;
  m_events.SetState(State_Paused);
  return total;
}

HRESULT FilterGraph::StopLocked() {
  // The event side learns first, so that a WaitForCompletion ends while filters stop.
  m_events.SetState(State_Stopped);
  HRESULT total = S_OK;
  for (IBaseFilter *filter : DownstreamFirst()) {
    HRESULT hr = filter->Stop();
    if (FAILED(hr) && SUCCEEDED(total)) total = hr;
  }
  m_State = State_Stopped;
  return total;
}

// Without a reference clock every filter runs from stream time 0.
STDMETHODIMP FilterGraph::Run() {
  CAutoLock lock(&m_csGraph);
  if (m_State == State_Running) return S_OK;
  HRESULT total = S_OK;
  if (m_State == State_Stopped) {
    total = PauseLocked();
    if (FAILED(total)) return total;
  }
  HRESULT ordered = S_OK;
  const std::vector<IBaseFilter *> order = DownstreamFirst(&ordered);
  if (FAILED(ordered)) {
    StopLocked();
    return ordered;
  }
  for (IBaseFilter *filter : order) {
    HRESULT hr = filter->Run(0);
    if (FAILED(hr)) {
      StopLocked();
      return hr;
    }
    Combine(total, hr);
  }
  m_State = State_Running;
  m_events.SetState(State_Running);
  return total;
}

STDMETHODIMP FilterGraph::Pause() {
  CAutoLock lock(&m_csGraph);
  return PauseLocked();
}

STDMETHODIMP FilterGraph::Stop() {
  CAutoLock lock(&m_csGraph);
  return StopLocked();
}

// The filters are asked without the graph's lock: a renderer may take the whole time-out to
// finish a transition, and a Stop from another thread must not wait for that.
STDMETHODIMP FilterGraph::GetState(LONG msTimeout, OAFilterState *state) {
  if (!state) return E_POINTER;
  std::vector<ComPtr<IBaseFilter>> filters;
  {
    CAutoLock lock(&m_csGraph);
    *state = m_State;
    for (const Member &member : m_members) filters.emplace_back(member.filter);
  }
  HRESULT total = S_OK;
  for (const ComPtr<IBaseFilter> &filter : filters) {
    FILTER_STATE filterState;
    HRESULT hr = filter->GetState(FilterTimeout(msTimeout), &filterState);
    if (FAILED(hr)) return hr;
    if (hr == VFW_S_STATE_INTERMEDIATE)
      total = hr;
    else if (hr == VFW_S_CANT_CUE && total == S_OK)
      total = hr;
  }
  return total;
}

// ---- Events ----

STDMETHODIMP FilterGraph::GetEventHandle(OAEVENT *event) {
  if (!event) return E_POINTER;
  *event = reinterpret_cast<OAEVENT>(m_events.Handle());
  return S_OK;
}

STDMETHODIMP FilterGraph::GetEvent(LONG *eventCode, LONG_PTR *param1, LONG_PTR *param2,
                                   LONG msTimeout) {
  return m_events.GetEvent(eventCode, param1, param2, msTimeout);
}

STDMETHODIMP FilterGraph::WaitForCompletion(LONG msTimeout, LONG *eventCode) {
  return m_events.WaitForCompletion(msTimeout, eventCode);
}

STDMETHODIMP FilterGraph::CancelDefaultHandling(LONG eventCode) {
  return m_events.CancelDefaultHandling(eventCode);
}

STDMETHODIMP FilterGraph::RestoreDefaultHandling(LONG eventCode) {
  return m_events.RestoreDefaultHandling(eventCode);
}

// No event of this graph carries anything allocated.
STDMETHODIMP FilterGraph::FreeEventParams(LONG, LONG_PTR, LONG_PTR) { return S_OK; }

STDMETHODIMP FilterGraph::Notify(LONG eventCode, LONG_PTR param1, LONG_PTR param2) {
  return m_events.Notify(eventCode, param1, param2);
}

namespace tavrimo::dshow {

HRESULT CreateFilterGraph(IGraphBuilder **graph) {
  if (!graph) return E_POINTER;
  *graph = nullptr;
  HRESULT hr = S_OK;
  auto *object = new (std::nothrow) FilterGraph(&hr);
  if (!object) return E_OUTOFMEMORY;
  if (FAILED(hr)) {
    delete object;
    return hr;
  }
  return object->NonDelegatingQueryInterface(IID_IGraphBuilder, reinterpret_cast<void **>(graph));
}

namespace {
HRESULT CreateGraphObject(REFIID riid, void **ppv) {
  ComPtr<IGraphBuilder> graph;
  const HRESULT hr = CreateFilterGraph(graph.Put());
  if (FAILED(hr)) return hr;
  return graph->QueryInterface(riid, ppv);
}
} // namespace

HRESULT RegisterFilterGraphClass() {
  // Intelligent connection creates the mapper by its class id: the graph's library registers
  // it too rather than count on the mapper's library being loaded for its own sake.
  const HRESULT mapper = RegisterFilterMapperClass();
  if (FAILED(mapper)) return mapper;
  static std::mutex lock;
  static bool registered = false;
  std::lock_guard guard(lock);
  if (registered) return S_OK;
  const HRESULT hr = tavrimo::com::RegisterSystemClass(CLSID_FilterGraph, &CreateGraphObject);
  registered = SUCCEEDED(hr);
  return hr;
}

} // namespace tavrimo::dshow

namespace {
[[maybe_unused]] const HRESULT graphClassRegistered = tavrimo::dshow::RegisterFilterGraphClass();
} // namespace

STDMETHODIMP FilterGraph::RenderFile(BSTR fileName) { return RenderFile(fileName, nullptr); }

STDMETHODIMP FilterGraph::AddSourceFilter(BSTR, IDispatch **filter) {
  if (filter) *filter = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP FilterGraph::get_FilterCollection(IDispatch **filters) {
  if (filters) *filters = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP FilterGraph::get_RegFilterCollection(IDispatch **filters) {
  if (filters) *filters = nullptr;
  return E_NOTIMPL;
}

// The platform pauses first so that a renderer shows its first picture; here pausing cues the
// streams the same way before they stop.
STDMETHODIMP FilterGraph::StopWhenReady() {
  HRESULT hr = Pause();
  if (FAILED(hr)) return hr;
  return Stop();
}

STDMETHODIMP FilterGraph::GetTypeInfoCount(UINT *count) {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}

STDMETHODIMP FilterGraph::GetTypeInfo(UINT, LCID, ITypeInfo **info) {
  if (info) *info = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP FilterGraph::GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) {
  return E_NOTIMPL;
}

STDMETHODIMP FilterGraph::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *, EXCEPINFO *,
                                 UINT *) {
  return E_NOTIMPL;
}
