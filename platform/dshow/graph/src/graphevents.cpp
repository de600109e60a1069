#include "graphevents.h"

#include <algorithm>
#include <chrono>

#include "dshow/errors.h"

namespace {

using Clock = std::chrono::steady_clock;

// A negative time-out (INFINITE passed as a LONG) waits for ever.
bool WaitUntil(std::condition_variable &cv, std::unique_lock<std::mutex> &lock, LONG msTimeout,
               Clock::time_point deadline, const auto &ready) {
  if (msTimeout < 0) {
    cv.wait(lock, ready);
    return true;
  }
  return cv.wait_until(lock, deadline, ready);
}

} // namespace

GraphEvents::GraphEvents() : m_hEvent(CreateEvent(nullptr, TRUE, FALSE, nullptr)) {}

GraphEvents::~GraphEvents() {
  if (m_hEvent) CloseHandle(m_hEvent);
}

void GraphEvents::BeginRun(const std::vector<IBaseFilter *> &renderers) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_bCounting = true;
  m_bCompletePosted = false;
  m_completionCode = 0;
  m_pending.clear();
  for (IBaseFilter *renderer : renderers) m_pending.push_back(reinterpret_cast<LONG_PTR>(renderer));
  m_completed.clear();
  m_cRemaining = m_pending.size();
}

void GraphEvents::SetState(FILTER_STATE state) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_state = state;
  if (state == State_Stopped) m_bCounting = false;
  // A graph with nothing to render is complete as soon as it runs.
  if (state == State_Running) CompleteIfDoneLocked();
  m_changed.notify_all();
}

HRESULT GraphEvents::Notify(LONG eventCode, LONG_PTR param1, LONG_PTR param2) {
  std::lock_guard<std::mutex> guard(m_lock);
  switch (eventCode) {
  case EC_COMPLETE:
    // Counted even when the application takes each renderer's EC_COMPLETE itself, so that
    // restoring the default handling in the middle of a run finds the count right. Outside a
    // run a renderer's completion belongs to no run and is not counted.
    if (!m_bDefaultComplete) PostLocked(eventCode, param1, param2);
    if (m_bCounting) CountCompletionLocked(param2);
    break;
  default: PostLocked(eventCode, param1, param2); break;
  }
  return S_OK;
}

// param2 of a renderer's EC_COMPLETE names the renderer (an IBaseFilter pointer, compared,
// never dereferenced), so that a renderer completing twice counts once. A sender the graph
// does not know still counts, as a renderer that does not name itself.
void GraphEvents::CountCompletionLocked(LONG_PTR sender) {
  auto pending = std::find(m_pending.begin(), m_pending.end(), sender);
  if (sender != 0 && pending != m_pending.end()) {
    m_pending.erase(pending);
    m_completed.push_back(sender);
    if (m_cRemaining > 0) --m_cRemaining;
  } else if (sender != 0 &&
             std::find(m_completed.begin(), m_completed.end(), sender) != m_completed.end()) {
    return;
  } else if (m_cRemaining > 0) {
    --m_cRemaining;
  }
  if (m_cRemaining == 0) CompleteIfDoneLocked();
}

void GraphEvents::CompleteIfDoneLocked() {
  if (!m_bCounting || m_bCompletePosted || m_cRemaining != 0) return;
  m_bCompletePosted = true;
  if (m_bDefaultComplete) PostLocked(EC_COMPLETE, S_OK, 0);
}

void GraphEvents::PostLocked(LONG eventCode, LONG_PTR param1, LONG_PTR param2) {
  m_queue.push_back(Event{eventCode, param1, param2});
  if (m_completionCode == 0 &&
      (eventCode == EC_COMPLETE || eventCode == EC_ERRORABORT || eventCode == EC_USERABORT))
    m_completionCode = eventCode;
  if (m_hEvent) SetEvent(m_hEvent);
  m_changed.notify_all();
}

HRESULT GraphEvents::GetEvent(LONG *eventCode, LONG_PTR *param1, LONG_PTR *param2, LONG msTimeout) {
  if (!eventCode || !param1 || !param2) return E_POINTER;
  *eventCode = 0;
  *param1 = 0;
  *param2 = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max<LONG>(msTimeout, 0));
  std::unique_lock<std::mutex> lock(m_lock);
  if (!WaitUntil(m_changed, lock, msTimeout, deadline, [this] { return !m_queue.empty(); }))
    return E_ABORT;
  const Event event = m_queue.front();
  m_queue.pop_front();
  if (m_queue.empty() && m_hEvent) ResetEvent(m_hEvent);
  *eventCode = event.code;
  *param1 = event.param1;
  *param2 = event.param2;
  return S_OK;
}

// The event that ends the wait stays queued, so that the application can still read its
// parameters (the failing HRESULT of EC_ERRORABORT) with GetEvent.
HRESULT GraphEvents::WaitForCompletion(LONG msTimeout, LONG *eventCode) {
  if (!eventCode) return E_POINTER;
  *eventCode = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max<LONG>(msTimeout, 0));
  std::unique_lock<std::mutex> lock(m_lock);
  if (m_state != State_Running) return VFW_E_WRONG_STATE;
  // A Stop from another thread ends the wait too: nothing would complete after it.
  if (!WaitUntil(m_changed, lock, msTimeout, deadline,
                 [this] { return m_completionCode != 0 || m_state == State_Stopped; }))
    return E_ABORT;
  if (m_completionCode == 0) return VFW_E_WRONG_STATE;
  *eventCode = m_completionCode;
  return S_OK;
}

HRESULT GraphEvents::CancelDefaultHandling(LONG eventCode) {
  if (eventCode != EC_COMPLETE) return E_INVALIDARG;
  std::lock_guard<std::mutex> guard(m_lock);
  m_bDefaultComplete = false;
  return S_OK;
}

HRESULT GraphEvents::RestoreDefaultHandling(LONG eventCode) {
  if (eventCode != EC_COMPLETE) return E_INVALIDARG;
  std::lock_guard<std::mutex> guard(m_lock);
  m_bDefaultComplete = true;
  return S_OK;
}
