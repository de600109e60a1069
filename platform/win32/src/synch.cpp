// Waitable objects. All object state lives under one process-wide mutex; every waiter has a
// condition variable of its own and registers it with the objects it waits on, so a signal
// wakes exactly the threads that wait for that object.
//
// A handle is the object's address, but it is only honoured while it is in the table of open
// handles: a handle that was closed, or never was one, is refused with ERROR_INVALID_HANDLE
// instead of being followed.
#include "win32/synch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>
#include <vector>

#include "win32/winerror.h"

namespace {

thread_local DWORD lastError = 0;

std::atomic<DWORD> nextThreadId{1};
thread_local DWORD currentThreadId = 0;

enum class Kind { Event, Mutex, Thread };

struct Waiter {
  std::condition_variable cv;
};

struct Object {
  explicit Object(Kind k) : kind(k) {}
  Kind kind;
  // One for the open handle, one for a running thread, one per owner of a mutex and one per
  // wait in progress, so that closing the handle never frees what is still in use.
  int references = 1;
  bool signalled = false;
  bool manualReset = true;       // events
  std::thread::id owner;         // mutexes
  unsigned recursion = 0;        // mutexes
  bool abandoned = false;        // mutexes whose owner ended without releasing
  DWORD exitCode = STILL_ACTIVE; // threads
  std::vector<Waiter *> waiters;
};

std::mutex &StateLock() {
  static std::mutex lock;
  return lock;
}

// Never destroyed: detached threads may still close handles while the process exits.
std::unordered_set<Object *> &OpenHandles() {
  static auto *handles = new std::unordered_set<Object *>();
  return *handles;
}

// Mutexes the current thread owns, so that they can be marked abandoned when it ends.
struct OwnedMutexes {
  std::vector<Object *> held;
  ~OwnedMutexes();
};
thread_local OwnedMutexes ownedMutexes;

void Release(Object *object) {
  // Caller holds StateLock().
  if (--object->references == 0) delete object;
}

void Wake(Object *object) {
  for (Waiter *waiter : object->waiters) waiter->cv.notify_all();
}

// Caller holds StateLock().
void AbandonOwnedMutexes() {
  for (Object *object : ownedMutexes.held) {
    object->recursion = 0;
    object->owner = std::thread::id();
    object->abandoned = true;
    Wake(object);
    Release(object);
  }
  ownedMutexes.held.clear();
}

OwnedMutexes::~OwnedMutexes() {
  std::lock_guard<std::mutex> guard(StateLock());
  AbandonOwnedMutexes();
}

bool IsSignalledFor(const Object *object, std::thread::id self) {
  switch (object->kind) {
  case Kind::Event:
  case Kind::Thread: return object->signalled;
  case Kind::Mutex: return object->recursion == 0 || object->owner == self;
  }
  return false;
}

// Takes what a satisfied wait takes: an auto-reset event resets, a mutex is acquired.
// Returns true when the object was an abandoned mutex.
bool Acquire(Object *object, std::thread::id self) {
  switch (object->kind) {
  case Kind::Event:
    if (!object->manualReset) object->signalled = false;
    return false;
  case Kind::Thread: return false;
  case Kind::Mutex: {
    bool wasAbandoned = object->abandoned;
    object->abandoned = false;
    if (object->recursion++ == 0) {
      object->owner = self;
      ownedMutexes.held.push_back(object);
      ++object->references;
    }
    return wasAbandoned;
  }
  }
  return false;
}

// Caller holds StateLock(). Null, with ERROR_INVALID_HANDLE, for anything that is not an
// open handle of the expected kind.
Object *FromHandle(HANDLE handle) {
  auto *object = static_cast<Object *>(handle);
  if (!object || !OpenHandles().count(object)) {
    lastError = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  return object;
}
Object *FromHandle(HANDLE handle, Kind kind) {
  Object *object = FromHandle(handle);
  if (object && object->kind != kind) {
    lastError = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  return object;
}

// Caller holds StateLock().
HANDLE Publish(Object *object) {
  try {
    OpenHandles().insert(object);
  } catch (...) {
    delete object;
    lastError = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  return object;
}

HANDLE NewEvent(BOOL manualReset, BOOL initialState, bool named) {
  if (named) {
    lastError = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  auto *object = new (std::nothrow) Object(Kind::Event);
  if (!object) {
    lastError = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  object->manualReset = manualReset != FALSE;
  object->signalled = initialState != FALSE;
  std::lock_guard<std::mutex> guard(StateLock());
  return Publish(object);
}

HANDLE NewMutex(BOOL initialOwner, bool named) {
  if (named) {
    lastError = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  auto *object = new (std::nothrow) Object(Kind::Mutex);
  if (!object) {
    lastError = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(StateLock());
  HANDLE handle = Publish(object);
  if (handle && initialOwner) Acquire(object, std::this_thread::get_id());
  return handle;
}

} // namespace

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
  return NewEvent(manualReset, initialState, name != nullptr);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  return NewEvent(manualReset, initialState, name != nullptr);
}

BOOL SetEvent(HANDLE event) {
  std::lock_guard<std::mutex> guard(StateLock());
  Object *object = FromHandle(event, Kind::Event);
  if (!object) return FALSE;
  object->signalled = true;
  Wake(object);
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  std::lock_guard<std::mutex> guard(StateLock());
  Object *object = FromHandle(event, Kind::Event);
  if (!object) return FALSE;
  object->signalled = false;
  return TRUE;
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) {
  return NewMutex(initialOwner, name != nullptr);
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
  return NewMutex(initialOwner, name != nullptr);
}

BOOL ReleaseMutex(HANDLE mutex) {
  std::lock_guard<std::mutex> guard(StateLock());
  Object *object = FromHandle(mutex, Kind::Mutex);
  if (!object) return FALSE;
  if (object->recursion == 0 || object->owner != std::this_thread::get_id()) {
    lastError = ERROR_NOT_OWNER;
    return FALSE;
  }
  if (--object->recursion == 0) {
    object->owner = std::thread::id();
    auto &held = ownedMutexes.held;
    held.erase(std::find(held.begin(), held.end(), object));
    Wake(object);
    Release(object);
  }
  return TRUE;
}

namespace {
// Test hook: creations to let through, then creations to refuse.
std::atomic<int> threadsToAllow{0};
std::atomic<int> threadsToRefuse{0};
} // namespace

void tavrimo::win32::FailNextThreadCreations(int count, int allowFirst) {
  threadsToAllow = allowFirst;
  threadsToRefuse = count;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE startAddress,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId) {
  if (threadsToRefuse.load() > 0) {
    if (threadsToAllow.load() > 0) {
      --threadsToAllow;
    } else {
      --threadsToRefuse;
      lastError = ERROR_NOT_ENOUGH_MEMORY;
      return nullptr;
    }
  }
  // The stack size is left to the system; a thread that starts suspended is not offered,
  // so asking for one fails rather than starting it at once.
  if (!startAddress || (creationFlags & ~DWORD{STACK_SIZE_PARAM_IS_A_RESERVATION}) != 0) {
    lastError = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  auto *object = new (std::nothrow) Object(Kind::Thread);
  if (!object) {
    lastError = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  const DWORD id = nextThreadId.fetch_add(1);
  {
    std::lock_guard<std::mutex> guard(StateLock());
    if (!Publish(object)) return nullptr;
    ++object->references; // the running thread's own
  }
  try {
    std::thread thread([object, startAddress, parameter, id] {
      currentThreadId = id;
      DWORD code = startAddress(parameter);
      std::lock_guard<std::mutex> guard(StateLock());
      // The thread's mutexes are abandoned before anyone can see it ended.
      AbandonOwnedMutexes();
      object->exitCode = code;
      object->signalled = true;
      Wake(object);
      Release(object);
    });
    thread.detach();
  } catch (...) {
    std::lock_guard<std::mutex> guard(StateLock());
    OpenHandles().erase(object);
    delete object;
    lastError = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  if (threadId) *threadId = id;
  return object;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  std::lock_guard<std::mutex> guard(StateLock());
  Object *object = FromHandle(thread, Kind::Thread);
  if (!object) return FALSE;
  if (!exitCode) {
    lastError = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  *exitCode = object->exitCode;
  return TRUE;
}

DWORD GetCurrentThreadId() {
  if (currentThreadId == 0) currentThreadId = nextThreadId.fetch_add(1);
  return currentThreadId;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    lastError = ERROR_INVALID_PARAMETER;
    return WAIT_FAILED;
  }
  const auto self = std::this_thread::get_id();
  const bool timed = milliseconds != INFINITE;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);

  Object *objects[MAXIMUM_WAIT_OBJECTS];
  Waiter waiter;
  std::unique_lock<std::mutex> lock(StateLock());
  for (DWORD i = 0; i < count; ++i) {
    objects[i] = FromHandle(handles[i]);
    if (!objects[i]) return WAIT_FAILED;
    // Waiting for all of one object twice would take it twice.
    if (waitAll && std::find(objects, objects + i, objects[i]) != objects + i) {
      lastError = ERROR_INVALID_PARAMETER;
      return WAIT_FAILED;
    }
  }
  for (DWORD i = 0; i < count; ++i) {
    ++objects[i]->references;
    objects[i]->waiters.push_back(&waiter);
  }
  auto finish = [&](DWORD result) {
    for (DWORD i = 0; i < count; ++i) {
      auto &list = objects[i]->waiters;
      list.erase(std::find(list.begin(), list.end(), &waiter));
      Release(objects[i]);
    }
    return result;
  };

  for (;;) {
    if (waitAll) {
      bool all = true;
      for (DWORD i = 0; i < count && all; ++i) all = IsSignalledFor(objects[i], self);
      if (all) {
        DWORD firstAbandoned = count;
        for (DWORD i = 0; i < count; ++i)
          if (Acquire(objects[i], self) && firstAbandoned == count) firstAbandoned = i;
        return finish(firstAbandoned < count ? WAIT_ABANDONED_0 + firstAbandoned : WAIT_OBJECT_0);
      }
    } else {
      for (DWORD i = 0; i < count; ++i) {
        if (IsSignalledFor(objects[i], self)) {
          bool abandoned = Acquire(objects[i], self);
          return finish((abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i);
        }
      }
    }
    if (timed) {
      if (std::chrono::steady_clock::now() >= deadline) return finish(WAIT_TIMEOUT);
      waiter.cv.wait_until(lock, deadline);
    } else {
      waiter.cv.wait(lock);
    }
  }
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

BOOL CloseHandle(HANDLE handle) {
  std::lock_guard<std::mutex> guard(StateLock());
  Object *object = FromHandle(handle);
  if (!object) return FALSE;
  OpenHandles().erase(object);
  Release(object);
  return TRUE;
}

void Sleep(DWORD milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

DWORD GetLastError() { return lastError; }
void SetLastError(DWORD error) { lastError = error; }

LONG InterlockedIncrement(volatile LONG *value) {
  return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedDecrement(volatile LONG *value) {
  return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedExchange(volatile LONG *target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
