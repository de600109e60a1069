/*
 * Implements filters and pins that move no media: they connect, change state, answer enumeration
 * and keep records for a test to check. Create builds a filter together with its pins, and
 * EnumPins hands those pins to the graph. A connection starts in Connect on one pin, which asks
 * the other through ReceiveConnection, and each side then keeps a reference to its peer. State
 * changes are logged first, then fail or take effect as the test has set them up. JoinFilterGraph
 * picks up the graph's event sink, which Send uses until the filter leaves.
 */
#include "fakefilter.h"

#include <cwchar>

#include "com/taskmem.h"

using tavrimo::com::ComPtr;

namespace graphtest {

namespace {

// Created with one reference, for the caller.
class PinEnumerator final
    : public SelfDeletingFakeUnknown<IEnumPins, &IID_IUnknown, &IID_IEnumPins> {
public:
  explicit PinEnumerator(std::vector<ComPtr<IPin>> pins)
      : SelfDeletingFakeUnknown(1), pins_(std::move(pins)) {}
  // Hands out up to count pins, each with a reference the caller must release. With three pins,
  // Next(2) gives two and S_OK; another Next(2) gives one and S_FALSE. A caller that passes no
  // fetched pointer has only the result to go by.
  STDMETHODIMP Next(ULONG count, IPin **pins, ULONG *fetched) override {
    ULONG done = 0;
    while (done < count && at_ < pins_.size()) {
      pins[done] = pins_[at_++].Get();
      pins[done++]->AddRef();
    }
    if (fetched) *fetched = done;
    return done == count ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG count) override {
    at_ = std::min(pins_.size(), at_ + count);
    return at_ < pins_.size() ? S_OK : S_FALSE;
  }
  STDMETHODIMP Reset() override {
    at_ = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(IEnumPins **) override { return E_NOTIMPL; }

private:
  // Each entry holds a reference, which a FakePin passes on to its filter, so the filter outlives
  // the enumerator even if it leaves the graph meanwhile.
  std::vector<ComPtr<IPin>> pins_;
  size_t at_ = 0;
};

} // namespace

// ---- FakePin ----

FakePin::FakePin(FakeFilter *owner, std::wstring name, PIN_DIRECTION dir)
    : owner_(owner), name_(std::move(name)), dir_(dir) {}

FakePin::~FakePin() = default;

// Because a pin's references count on its filter, two connected filters keep each other alive
// through their peer_ pointers until each pin is disconnected.
STDMETHODIMP_(ULONG) FakePin::AddRef() { return owner_->AddRef(); }
STDMETHODIMP_(ULONG) FakePin::Release() { return owner_->Release(); }

STDMETHODIMP FakePin::Connect(IPin *receivePin, const AM_MEDIA_TYPE *mt) {
  if (!receivePin) return E_POINTER;
  if (peer_) return VFW_E_ALREADY_CONNECTED;
  if (owner_->state_ != State_Stopped) return VFW_E_NOT_STOPPED;
  AM_MEDIA_TYPE proposed{};
  // Without a type from the caller, PCM audio is proposed, which a test can recognise in
  // ConnectedSubtype.
  if (mt) {
    proposed = *mt;
  } else {
    proposed.majortype = MEDIATYPE_Audio;
    proposed.subtype = MEDIASUBTYPE_PCM;
  }
  // The structure is copied member by member, so the format block and pUnk would still belong to
  // the caller. Clearing them leaves a copy that owns nothing and needs no freeing.
  proposed.pbFormat = nullptr;
  proposed.cbFormat = 0;
  proposed.pUnk = nullptr;
  // The other pin is asked before anything is stored here, so a refusal leaves this pin
  // unconnected and its count unchanged.
  HRESULT hr = receivePin->ReceiveConnection(this, &proposed);
  if (FAILED(hr)) return hr;
  peer_ = ComPtr<IPin>(receivePin);
  mt_ = proposed;
  ++connections_;
  return S_OK;
}

STDMETHODIMP FakePin::ReceiveConnection(IPin *connector, const AM_MEDIA_TYPE *mt) {
  if (!connector || !mt) return E_POINTER;
  if (peer_) return VFW_E_ALREADY_CONNECTED;
  // refuseAll wins over acceptOnly, and acceptOnly compares the subtype alone, whatever the major
  // type.
  if (refuseAll || (acceptOnly && mt->subtype != *acceptOnly)) return VFW_E_TYPE_NOT_ACCEPTED;
  peer_ = ComPtr<IPin>(connector);
  mt_ = *mt;
  mt_.pbFormat = nullptr;
  mt_.cbFormat = 0;
  mt_.pUnk = nullptr;
  ++connections_;
  // Runs inside the connector's Connect call: this pin already has its peer, but the connector has
  // not stored its own yet.
  if (onConnected) onConnected();
  return S_OK;
}

// Clears this end only; the peer keeps its reference until it is disconnected itself. The result
// is S_FALSE when there was nothing to clear.
STDMETHODIMP FakePin::Disconnect() {
  if (owner_->state_ != State_Stopped) return VFW_E_NOT_STOPPED;
  if (!peer_) return S_FALSE;
  peer_.Reset();
  mt_ = AM_MEDIA_TYPE{};
  return S_OK;
}

STDMETHODIMP FakePin::ConnectedTo(IPin **pin) {
  if (!pin) return E_POINTER;
  *pin = peer_.Get();
  if (!*pin) return VFW_E_NOT_CONNECTED;
  (*pin)->AddRef();
  return S_OK;
}

STDMETHODIMP FakePin::ConnectionMediaType(AM_MEDIA_TYPE *mt) {
  if (!mt) return E_POINTER;
  *mt = peer_ ? mt_ : AM_MEDIA_TYPE{};
  return peer_ ? S_OK : VFW_E_NOT_CONNECTED;
}

STDMETHODIMP FakePin::QueryPinInfo(PIN_INFO *info) {
  if (!info) return E_POINTER;
  // The filter is returned with a reference that the caller has to release.
  info->pFilter = owner_;
  owner_->AddRef();
  info->dir = dir_;
  // wcsncpy adds no terminator when the name fills the space, so the last place is set by hand and
  // longer names are cut.
  std::wcsncpy(info->achName, name_.c_str(), MAX_PIN_NAME - 1);
  info->achName[MAX_PIN_NAME - 1] = L'\0';
  return S_OK;
}

STDMETHODIMP FakePin::QueryDirection(PIN_DIRECTION *dir) {
  if (!dir) return E_POINTER;
  *dir = dir_;
  return S_OK;
}

STDMETHODIMP FakePin::QueryId(LPWSTR *id) {
  // The caller frees the string with CoTaskMemFree. The extra character is for the terminator:
  // "In0" takes four.
  if (!id) return E_POINTER;
  *id = static_cast<LPWSTR>(CoTaskMemAlloc((name_.size() + 1) * sizeof(WCHAR)));
  if (!*id) return E_OUTOFMEMORY;
  std::wmemcpy(*id, name_.c_str(), name_.size() + 1);
  return S_OK;
}

// Looks at refuseAll only; acceptOnly takes effect in ReceiveConnection.
STDMETHODIMP FakePin::QueryAccept(const AM_MEDIA_TYPE *) { return refuseAll ? S_FALSE : S_OK; }
STDMETHODIMP FakePin::EnumMediaTypes(IEnumMediaTypes **) { return E_NOTIMPL; }
STDMETHODIMP FakePin::QueryInternalConnections(IPin **, ULONG *) { return E_NOTIMPL; }

// ---- FakeFilter ----

ComPtr<FakeFilter> FakeFilter::Create(std::string tag, CallLog *log, int inputs, int outputs,
                                      std::shared_ptr<std::atomic<bool>> alive) {
  // The pins need the filter's address, so the filter is made first, with a count of 1. Attach at
  // the end takes over that one reference without adding another.
  auto *filter = new FakeFilter(std::move(tag), log, std::move(alive));
  for (int i = 0; i < inputs; ++i)
    filter->inputs_.push_back(
        std::make_unique<FakePin>(filter, L"In" + std::to_wstring(i), PINDIR_INPUT));
  for (int i = 0; i < outputs; ++i)
    filter->outputs_.push_back(
        std::make_unique<FakePin>(filter, L"Out" + std::to_wstring(i), PINDIR_OUTPUT));
  return ComPtr<FakeFilter>::Attach(filter);
}

FakeFilter::FakeFilter(std::string tag, CallLog *log, std::shared_ptr<std::atomic<bool>> alive)
    : SelfDeletingFakeUnknown(1), tag_(std::move(tag)), log_(log), alive_(std::move(alive)) {
  if (alive_) *alive_ = true;
}

FakeFilter::~FakeFilter() {
  if (alive_) *alive_ = false;
}

STDMETHODIMP FakeFilter::QueryInterface(REFIID riid, void **ppv) {
  // A filter with pins in and none out says it renders, as a renderer of the platform does.
  if (ppv && riid == IID_IAMFilterMiscFlags && IsRenderer()) {
    *ppv = static_cast<IAMFilterMiscFlags *>(this);
    AddRef();
    return S_OK;
  }
  // The base knows only the interfaces named in its template arguments, so a filter that is not a
  // renderer does not offer IAMFilterMiscFlags.
  return SelfDeletingFakeUnknown::QueryInterface(riid, ppv);
}

STDMETHODIMP FakeFilter::GetClassID(CLSID *classId) {
  if (!classId) return E_POINTER;
  *classId = GUID{};
  return S_OK;
}

STDMETHODIMP FakeFilter::Stop() {
  if (log_) log_->Add("Stop " + tag_);
  // The hook runs while the filter still has its old state; in Run it comes after the change.
  if (onStop) onStop();
  state_ = State_Stopped;
  return S_OK;
}

STDMETHODIMP FakeFilter::Pause() {
  if (log_) log_->Add("Pause " + tag_);
  // A set failure is returned after the call is logged but before the state changes, so the log
  // shows the attempt and the filter stays as it was. Run works the same way.
  if (FAILED(failPause)) return failPause;
  state_ = State_Paused;
  return S_OK;
}

STDMETHODIMP FakeFilter::Run(REFERENCE_TIME) {
  if (log_) log_->Add("Run " + tag_);
  if (FAILED(failRun)) return failRun;
  state_ = State_Running;
  if (onRun) onRun();
  return S_OK;
}

STDMETHODIMP FakeFilter::GetState(DWORD, FILTER_STATE *state) {
  if (!state) return E_POINTER;
  *state = state_;
  // The state is written whatever stateResult says, so a test can pair a valid state with another
  // result code.
  return stateResult;
}

STDMETHODIMP FakeFilter::SetSyncSource(IReferenceClock *) { return S_OK; }

STDMETHODIMP FakeFilter::GetSyncSource(IReferenceClock **clock) {
  if (!clock) return E_POINTER;
  *clock = nullptr;
  return S_OK;
}

STDMETHODIMP FakeFilter::EnumPins(IEnumPins **pins) {
  if (!pins) return E_POINTER;
  if (FAILED(failEnumPins)) {
    *pins = nullptr;
    return failEnumPins;
  }
  std::vector<ComPtr<IPin>> all;
  // Inputs are listed before outputs, each group in the order of creation. Building a ComPtr from
  // the raw pointer adds a reference.
  for (auto &pin : inputs_) all.emplace_back(pin.get());
  for (auto &pin : outputs_) all.emplace_back(pin.get());
  *pins = new PinEnumerator(std::move(all));
  return S_OK;
}

STDMETHODIMP FakeFilter::FindPin(LPCWSTR, IPin **pin) {
  if (pin) *pin = nullptr;
  return VFW_E_NOT_FOUND;
}

STDMETHODIMP FakeFilter::QueryFilterInfo(FILTER_INFO *info) {
  if (!info) return E_POINTER;
  std::wcsncpy(info->achName, name_.c_str(), MAX_FILTER_NAME - 1);
  info->achName[MAX_FILTER_NAME - 1] = L'\0';
  info->pGraph = graph_;
  if (graph_) graph_->AddRef();
  return S_OK;
}

// Keeps the graph and its sink without references, as a filter must: the graph holds it.
STDMETHODIMP FakeFilter::JoinFilterGraph(IFilterGraph *graph, LPCWSTR name) {
  // Only joining can be refused, and a refusal keeps the previous graph and name. Leaving, with a
  // null graph, goes through even when failJoin is set.
  if (graph && FAILED(failJoin)) return failJoin;
  graph_ = graph;
  name_ = name ? name : L"";
  // Cleared first, so that after leaving, or with a graph that offers no sink, Send answers
  // VFW_E_NO_SINK instead of using an old pointer.
  sink_ = nullptr;
  if (graph) {
    ++joins_;
    IMediaEventSink *sink = nullptr;
    if (SUCCEEDED(graph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void **>(&sink)))) {
      sink_ = sink;
      sink->Release();
    }
  } else {
    ++leaves_;
  }
  return S_OK;
}

STDMETHODIMP FakeFilter::QueryVendorInfo(LPWSTR *vendorInfo) {
  if (vendorInfo) *vendorInfo = nullptr;
  return E_NOTIMPL;
}

HRESULT FakeFilter::Send(LONG code, LONG_PTR param1, LONG_PTR param2) {
  return sink_ ? sink_->Notify(code, param1, param2) : VFW_E_NO_SINK;
}

} // namespace graphtest
