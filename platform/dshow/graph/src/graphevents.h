// The graph's event queue: what filters notify, what the application reads, and the
// completion that is the sum of every renderer's EC_COMPLETE.
//
// It has a lock of its own, never held while calling out, so that a filter may notify from
// any thread at any time -- in particular while the control thread is inside a filter's Stop
// waiting for that very thread to finish.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "dshow/interfaces.h"
#include "win32/synch.h"

class GraphEvents {
public:
  GraphEvents();
  ~GraphEvents();
  GraphEvents(const GraphEvents &) = delete;
  GraphEvents &operator=(const GraphEvents &) = delete;

  bool IsValid() const { return m_hEvent != nullptr; }

  // The control side. BeginRun is called when the graph leaves Stopped, with the renderers
  // whose EC_COMPLETE is awaited; it forgets the completion of any earlier run.
  void BeginRun(const std::vector<IBaseFilter *> &renderers);
  void SetState(FILTER_STATE state);

  // The filters' side.
  HRESULT Notify(LONG eventCode, LONG_PTR param1, LONG_PTR param2);

  // The application's side (IMediaEvent).
  HANDLE Handle() const { return m_hEvent; }
  HRESULT GetEvent(LONG *eventCode, LONG_PTR *param1, LONG_PTR *param2, LONG msTimeout);
  HRESULT WaitForCompletion(LONG msTimeout, LONG *eventCode);
  HRESULT CancelDefaultHandling(LONG eventCode);
  HRESULT RestoreDefaultHandling(LONG eventCode);

private:
  struct Event {
    LONG code;
    LONG_PTR param1;
    LONG_PTR param2;
  };

  void PostLocked(LONG eventCode, LONG_PTR param1, LONG_PTR param2);
  void CountCompletionLocked(LONG_PTR sender);
  // Posts the graph's own EC_COMPLETE once nothing is left to wait for.
  void CompleteIfDoneLocked();

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<Event> m_queue;
  // Manual reset, signalled exactly while m_queue holds events.
  HANDLE m_hEvent;

  FILTER_STATE m_state = State_Stopped;
  bool m_bDefaultComplete = true;
  // Completion counting runs from leaving Stopped until the next Stop.
  bool m_bCounting = false;
  bool m_bCompletePosted = false;
  size_t m_cRemaining = 0;
  std::vector<LONG_PTR> m_pending;   // renderers still to complete, by interface pointer
  std::vector<LONG_PTR> m_completed; // renderers that have
  // The event that ends WaitForCompletion in this run (EC_COMPLETE, EC_ERRORABORT or
  // EC_USERABORT), 0 while none has been posted.
  LONG m_completionCode = 0;
};
