// Small filters written straight against the interfaces, so that the graph is tested on its
// own: they record what the graph asks of them and send events through the sink they were
// given in JoinFilterGraph.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dshow/comptr.h"
#include "dshow/errors.h"
#include "dshow/interfaces.h"
#include "support/filters/FakeUnknown.h"

namespace graphtest {

using tavrimo::testfilters::FakeUnknown;
using tavrimo::testfilters::SelfDeletingFakeUnknown;

// The calls of every filter of a test, in the order they happened.
class CallLog {
public:
  void Add(std::string entry) {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.clear();
  }

private:
  std::mutex lock_;
  std::vector<std::string> entries_;
};

class FakeFilter;

class FakePin final : public FakeUnknown<IPin, &IID_IUnknown, &IID_IPin> {
public:
  FakePin(FakeFilter *owner, std::wstring name, PIN_DIRECTION dir);
  ~FakePin();

  // A pin lives as long as its filter: its references are the filter's.
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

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
  STDMETHODIMP EndOfStream() override { return S_OK; }
  STDMETHODIMP BeginFlush() override { return S_OK; }
  STDMETHODIMP EndFlush() override { return S_OK; }
  STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

  bool IsConnected() const { return static_cast<bool>(peer_); }
  IPin *Peer() const { return peer_.Get(); }
  // The subtype of the connection (the type an output pin proposes without one given is
  // MEDIASUBTYPE_PCM).
  GUID ConnectedSubtype() const { return mt_.subtype; }
  int Connections() const { return connections_; }

  // Input pins: refuse every type, or accept only this subtype.
  bool refuseAll = false;
  std::optional<GUID> acceptOnly;
  // Called inside ReceiveConnection once the type is accepted, as a filter's CompleteConnect
  // would run.
  std::function<void()> onConnected;

private:
  FakeFilter *owner_;
  std::wstring name_;
  PIN_DIRECTION dir_;
  tavrimo::com::ComPtr<IPin> peer_;
  AM_MEDIA_TYPE mt_{};
  int connections_ = 0;
};

class FakeFilter final
    : public SelfDeletingFakeUnknown<IBaseFilter, &IID_IUnknown, &IID_IBaseFilter,
                                     &IID_IMediaFilter, &IID_IPersist>,
      public IAMFilterMiscFlags {
public:
  // Created with one reference, for the caller; alive is cleared when it is destroyed.
  static tavrimo::com::ComPtr<FakeFilter> Create(std::string tag, CallLog *log, int inputs,
                                                 int outputs,
                                                 std::shared_ptr<std::atomic<bool>> alive = {});

  // Both interfaces share one count.
  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return SelfDeletingFakeUnknown::AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return SelfDeletingFakeUnknown::Release(); }

  STDMETHODIMP GetClassID(CLSID *classId) override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME start) override;
  STDMETHODIMP GetState(DWORD milliseconds, FILTER_STATE *state) override;
  STDMETHODIMP SetSyncSource(IReferenceClock *clock) override;
  STDMETHODIMP GetSyncSource(IReferenceClock **clock) override;
  STDMETHODIMP EnumPins(IEnumPins **pins) override;
  STDMETHODIMP FindPin(LPCWSTR id, IPin **pin) override;
  STDMETHODIMP QueryFilterInfo(FILTER_INFO *info) override;
  STDMETHODIMP JoinFilterGraph(IFilterGraph *graph, LPCWSTR name) override;
  STDMETHODIMP QueryVendorInfo(LPWSTR *vendorInfo) override;

  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }
  // A filter with pins in and none out says it renders unless told not to.
  bool IsRenderer() const { return claimsRenderer && !inputs_.empty() && outputs_.empty(); }
  bool claimsRenderer = true;

  FakePin *In(size_t i = 0) { return inputs_.at(i).get(); }
  FakePin *Out(size_t i = 0) { return outputs_.at(i).get(); }
  FILTER_STATE State() const { return state_; }
  IFilterGraph *Graph() const { return graph_; }
  std::wstring JoinedName() const { return name_; }
  int Joins() const { return joins_; }
  int Leaves() const { return leaves_; }

  // Sends an event to the graph's sink; EC_COMPLETE names this filter as a renderer does.
  HRESULT Send(LONG code, LONG_PTR param1 = 0, LONG_PTR param2 = 0);
  HRESULT Complete() { return Send(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(this)); }

  // Failures to give, and what to do inside a state change (after it is recorded).
  HRESULT failJoin = S_OK;
  HRESULT failPause = S_OK;
  HRESULT failRun = S_OK;
  HRESULT failEnumPins = S_OK;
  HRESULT stateResult = S_OK;
  std::function<void()> onStop;
  std::function<void()> onRun;

private:
  FakeFilter(std::string tag, CallLog *log, std::shared_ptr<std::atomic<bool>> alive);
  ~FakeFilter();

  std::string tag_;
  CallLog *log_;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::vector<std::unique_ptr<FakePin>> inputs_;
  std::vector<std::unique_ptr<FakePin>> outputs_;
  std::atomic<FILTER_STATE> state_{State_Stopped};
  IFilterGraph *graph_ = nullptr;   // not referenced: the graph holds the filter
  IMediaEventSink *sink_ = nullptr; // not referenced, for the same reason
  std::wstring name_;
  int joins_ = 0;
  int leaves_ = 0;
  friend class FakePin;
};

} // namespace graphtest
