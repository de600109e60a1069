/*
 * Stores what the filters under test notify, in order of arrival, and lets the test count it or
 * wait for it. AddFilter hands a filter this object as its graph; the filter reaches the event
 * sink through QueryInterface and calls Notify, from whichever thread it likes, so one mutex
 * guards the list.
 */
#include "EventGraph.h"

#include <chrono>

namespace tavrimo::testfilters {

namespace {
// Long enough never to be reached by a test that works; short enough that a broken one ends.
constexpr auto kPatience = std::chrono::seconds(60);
} // namespace

STDMETHODIMP EventGraph::QueryInterface(REFIID riid, void **ppv) {
  // The sink is a second base with its own pointer, which FakeUnknown's cast to its one interface
  // cannot supply.
  if (ppv && riid == IID_IMediaEventSink) {
    *ppv = static_cast<IMediaEventSink *>(this);
    AddRef();
    return S_OK;
  }
  return FakeUnknown::QueryInterface(riid, ppv);
}

STDMETHODIMP EventGraph::AddFilter(IBaseFilter *filter, LPCWSTR name) {
  return filter ? filter->JoinFilterGraph(this, name) : E_POINTER;
}

STDMETHODIMP EventGraph::Notify(LONG code, LONG_PTR param1, LONG_PTR param2) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back({code, param1, param2});
  changed_.notify_all();
  return S_OK;
}

std::vector<EventGraph::Event> EventGraph::Events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

int EventGraph::Count(LONG code) {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const Event &e : events_) n += e.code == code;
  return n;
}

bool EventGraph::WaitFor(LONG code, int count) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The count covers all stored events, so those that arrived before the call satisfy it at once.
  return changed_.wait_for(lock, kPatience, [&] {
    int n = 0;
    for (const Event &e : events_) n += e.code == code;
    return n >= count;
  });
}

} // namespace tavrimo::testfilters
