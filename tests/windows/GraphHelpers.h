// Shared pieces of the Windows test programs that build graphs of the runtime's filters: pins
// found and described, the graph's events logged or waited for, its state waited for.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <control.h>
#include <evcode.h>
#include <mmreg.h>
#include <strmif.h>
#include <qedit.h>
#include <uuids.h>

#include <cstdio>
#include <string>

#include "TestGuids.h"
#include "WinTest.h"

namespace wintest {

// Generous next to the test streams played in real time; a graph that needs longer is stuck.
constexpr LONG kCompletionTimeoutMs = 15000;
constexpr DWORD kStateTimeoutMs = 5000;

inline Ptr<IPin> FindPin(IBaseFilter *filter, PIN_DIRECTION direction, bool unconnectedOnly) {
  Ptr<IEnumPins> pins;
  Ptr<IPin> found;
  if (filter == nullptr || FAILED(filter->EnumPins(pins.Out())) || !pins) return found;
  for (int guard = 0; guard < 64; ++guard) {
    Ptr<IPin> pin;
    if (pins->Next(1, pin.Out(), nullptr) != S_OK) break;
    PIN_DIRECTION dir;
    if (FAILED(pin->QueryDirection(&dir)) || dir != direction) continue;
    if (unconnectedOnly) {
      Ptr<IPin> peer;
      if (SUCCEEDED(pin->ConnectedTo(peer.Out())) && peer) continue;
    }
    found = pin;
    break;
  }
  return found;
}

inline std::string PinName(IPin *pin) {
  PIN_INFO info{};
  if (pin == nullptr || FAILED(pin->QueryPinInfo(&info))) return "?";
  if (info.pFilter) info.pFilter->Release();
  return Narrow(info.achName);
}

// The filter that owns a pin, with its class id and the name it was added under.
struct PinOwner {
  Ptr<IBaseFilter> filter;
  CLSID clsid = GUID_NULL;
  std::string name;
};

inline PinOwner OwnerOf(IPin *pin) {
  PinOwner owner;
  PIN_INFO info{};
  if (pin == nullptr || FAILED(pin->QueryPinInfo(&info)) || info.pFilter == nullptr) return owner;
  *owner.filter.Out() = info.pFilter; // QueryPinInfo's reference
  owner.filter->GetClassID(&owner.clsid);
  FILTER_INFO finfo{};
  if (SUCCEEDED(owner.filter->QueryFilterInfo(&finfo))) {
    owner.name = Narrow(finfo.achName);
    if (finfo.pGraph) finfo.pGraph->Release();
  }
  return owner;
}

inline Ptr<IPin> PeerOf(IPin *pin) {
  Ptr<IPin> peer;
  if (pin != nullptr) pin->ConnectedTo(peer.Out());
  return peer;
}

inline std::string DescribeType(const AM_MEDIA_TYPE &mt) {
  std::string text =
      GuidText(mt.majortype) + " / " + GuidText(mt.subtype) + " / " + GuidText(mt.formattype);
  if (IsEqualGUID(mt.formattype, kFormatWaveFormatEx) && mt.cbFormat >= sizeof(WAVEFORMATEX) &&
      mt.pbFormat != nullptr) {
    const auto *wfx = reinterpret_cast<const WAVEFORMATEX *>(mt.pbFormat);
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  " [tag 0x%04X, %u ch, %lu Hz, %u bits, align %u, %lu B/s, cb %u]",
                  wfx->wFormatTag, wfx->nChannels, static_cast<unsigned long>(wfx->nSamplesPerSec),
                  wfx->wBitsPerSample, wfx->nBlockAlign,
                  static_cast<unsigned long>(wfx->nAvgBytesPerSec), wfx->cbSize);
    text += buf;
  }
  return text;
}

inline const char *EventName(long code) {
  switch (code) {
  case EC_COMPLETE: return "EC_COMPLETE";
  case EC_USERABORT: return "EC_USERABORT";
  case EC_ERRORABORT: return "EC_ERRORABORT";
  case EC_TIME: return "EC_TIME";
  case EC_REPAINT: return "EC_REPAINT";
  case EC_STREAM_ERROR_STOPPED: return "EC_STREAM_ERROR_STOPPED";
  case EC_STREAM_ERROR_STILLPLAYING: return "EC_STREAM_ERROR_STILLPLAYING";
  case EC_ERROR_STILLPLAYING: return "EC_ERROR_STILLPLAYING";
  case EC_CLOCK_CHANGED: return "EC_CLOCK_CHANGED";
  case EC_PAUSED: return "EC_PAUSED";
  case EC_SEGMENT_STARTED: return "EC_SEGMENT_STARTED";
  case EC_END_OF_SEGMENT: return "EC_END_OF_SEGMENT";
  case EC_STEP_COMPLETE: return "EC_STEP_COMPLETE";
  case EC_NEED_RESTART: return "EC_NEED_RESTART";
  case EC_ERRORABORTEX: return "EC_ERRORABORTEX";
  default: return "event";
  }
}

// Whatever is queued, logged: an EC_ERRORABORT in here is the graph's reason for a failure.
// Returns how many EC_COMPLETE and error events there were.
struct Drained {
  int completes = 0;
  int errors = 0;
};

inline Drained DrainEvents(IMediaEventEx *events, const char *when) {
  Drained d;
  for (int guard = 0; guard < 256; ++guard) {
    long code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    if (events->GetEvent(&code, &p1, &p2, 0) != S_OK) break;
    if (code == EC_COMPLETE) ++d.completes;
    if (code == EC_ERRORABORT || code == EC_ERRORABORTEX || code == EC_STREAM_ERROR_STOPPED ||
        code == EC_STREAM_ERROR_STILLPLAYING || code == EC_ERROR_STILLPLAYING)
      ++d.errors;
    std::string param = Hr(static_cast<HRESULT>(p1));
    Info("%s: %s (0x%02lX) param1 %s param2 0x%llX", when, EventName(code), code, param.c_str(),
         static_cast<unsigned long long>(p2));
    events->FreeEventParams(code, p1, p2);
  }
  return d;
}

inline bool WaitForState(IMediaControl *control, OAFilterState wanted, const char *what) {
  OAFilterState state = -1;
  const HRESULT hr = control->GetState(kStateTimeoutMs, &state);
  static const char *names[] = {"Stopped", "Paused", "Running"};
  const char *stateName = state >= 0 && state <= 2 ? names[state] : "?";
  return Check(hr == S_OK && state == wanted, "%s: GetState gives %s (%s)", what, stateName,
               Hr(hr).c_str());
}

// Waits for the end of the stream, at most kCompletionTimeoutMs, through
// IMediaEvent::WaitForCompletion.
inline bool WaitComplete(IMediaEventEx *events, const char *what) {
  long code = 0;
  const DWORD start = GetTickCount();
  const HRESULT hr = events->WaitForCompletion(kCompletionTimeoutMs, &code);
  const bool ok = hr == S_OK && code == EC_COMPLETE;
  Check(ok, "%s: WaitForCompletion ends with EC_COMPLETE after %lu ms (%s, event %s 0x%lX)", what,
        static_cast<unsigned long>(GetTickCount() - start), Hr(hr).c_str(), EventName(code), code);
  return ok;
}

// The same wait through the event queue. Wine's graph keeps the completion of a run that
// reached its end after Stop, so WaitForCompletion in any later run returns at once with
// EC_COMPLETE (DirectShow starts each run incomplete); the queue, emptied before each run,
// gets a new EC_COMPLETE only when that run ends. Events other than the ones that end a run
// are logged on the way. Wine's GetEvent may give up at once, its event set while its queue is
// empty, long before its time is up: the wait goes on until it is.
inline bool WaitCompleteEvent(IMediaEventEx *events, const char *what, int *errorEvents) {
  const DWORD start = GetTickCount();
  long code = 0;
  for (;;) {
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed >= static_cast<DWORD>(kCompletionTimeoutMs)) break;
    LONG_PTR p1 = 0, p2 = 0;
    const HRESULT hr = events->GetEvent(&code, &p1, &p2, kCompletionTimeoutMs - elapsed);
    if (hr != S_OK) {
      code = 0;
      Sleep(10);
      continue;
    }
    const std::string param = Hr(static_cast<HRESULT>(p1));
    events->FreeEventParams(code, p1, p2);
    if (code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT ||
        code == EC_ERRORABORTEX || code == EC_STREAM_ERROR_STOPPED) {
      if (code != EC_COMPLETE) {
        ++*errorEvents;
        Info("%s: %s (0x%02lX) param1 %s", what, EventName(code), code, param.c_str());
      }
      break;
    }
    Info("%s: %s (0x%02lX) param1 %s", what, EventName(code), code, param.c_str());
  }
  return Check(code == EC_COMPLETE, "%s: EC_COMPLETE arrives after %lu ms (last event %s 0x%lX)",
               what, static_cast<unsigned long>(GetTickCount() - start), EventName(code), code);
}

// A run that has not yet reached its end is not complete. Wine says it is, in every run after
// the first one that reached its end; the test says so and waits through the event queue.
inline void NoteStaleCompletion(IMediaEventEx *events, const char *what) {
  long code = 0;
  const HRESULT hr = events->WaitForCompletion(0, &code);
  if (hr == S_OK)
    Info("%s: WaitForCompletion(0) right after Run already gives %s (%s): the runtime kept the "
         "completion of an earlier run",
         what, EventName(code), Hr(hr).c_str());
}

// A Sample Grabber's callback of a test's own, which outlives the graph (it is released before
// the callback goes): what the streaming thread records under the lock, the test thread reads
// under it. Neither callback does anything unless the test's own says so.
class GrabberCallback : public TestObject<ISampleGrabberCB> {
public:
  GrabberCallback() : TestObject(false) { InitializeCriticalSection(&lock_); }
  ~GrabberCallback() override { DeleteCriticalSection(&lock_); }
  STDMETHODIMP SampleCB(double, IMediaSample *) override { return E_NOTIMPL; }
  STDMETHODIMP BufferCB(double, BYTE *, LONG) override { return E_NOTIMPL; }

protected:
  // Holds the lock while it lives.
  class Hold {
  public:
    explicit Hold(GrabberCallback &callback) : lock_(callback.lock_) {
      EnterCriticalSection(&lock_);
    }
    ~Hold() { LeaveCriticalSection(&lock_); }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

  private:
    CRITICAL_SECTION &lock_;
  };

private:
  bool Implements(REFIID riid) const override { return IsEqualGUID(riid, IID_ISampleGrabberCB); }

  CRITICAL_SECTION lock_;
};

} // namespace wintest
