// A stand-in for the filter graph that collects the events the filters in it send: the filters
// under a test join it as their graph, and the test reads or waits for what they notified.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include <streams.h>

#include "FakeUnknown.h"

namespace tavrimo::testfilters {

// It lives on the test's stack; the sink shares the graph's references.
class EventGraph : public FakeUnknown<IFilterGraph, &IID_IUnknown, &IID_IFilterGraph>,
                   public IMediaEventSink {
public:
  struct Event {
    LONG code;
    LONG_PTR param1;
    LONG_PTR param2;
  };

  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return FakeUnknown::AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return FakeUnknown::Release(); }

  STDMETHODIMP AddFilter(IBaseFilter *filter, LPCWSTR name) override;
  STDMETHODIMP RemoveFilter(IBaseFilter *) override { return E_NOTIMPL; }
  STDMETHODIMP EnumFilters(IEnumFilters **) override { return E_NOTIMPL; }
  STDMETHODIMP FindFilterByName(LPCWSTR, IBaseFilter **) override { return E_NOTIMPL; }
  STDMETHODIMP ConnectDirect(IPin *, IPin *, const AM_MEDIA_TYPE *) override { return E_NOTIMPL; }
  STDMETHODIMP Reconnect(IPin *) override { return E_NOTIMPL; }
  STDMETHODIMP Disconnect(IPin *) override { return E_NOTIMPL; }
  STDMETHODIMP SetDefaultSyncSource() override { return E_NOTIMPL; }

  STDMETHODIMP Notify(LONG code, LONG_PTR param1, LONG_PTR param2) override;

  std::vector<Event> Events();
  int Count(LONG code);
  // Waits until `count` events of this code have come; false after a minute.
  bool WaitFor(LONG code, int count);

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

} // namespace tavrimo::testfilters
