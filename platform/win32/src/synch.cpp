// Waitable objects. All object state lives under one process-wide mutex; every waiter has a
// condition variable of its own and registers it with the objects it waits on, so a signal
// wakes exactly the threads that wait for that object.
#include "win32/synch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "win32/winerror.h"

namespace {

thread_local DWORD lastError = 0;

enum class Kind { Event, Mutex, Thread };

struct Waiter {
  std::condition_variable cv;
};

struct Object {
  explicit Object(Kind k) : kind(k) {}
  Kind kind;
  int references = 1; // one for the handle; threads hold a second one while they run
  bool signalled = false;
  bool manualReset = true;          // events
  std::thread::id owner;            // mutexes
  unsigned recursion = 0;           // mutexes
  bool abandoned = false;           // mutexes whose owner ended without releasing
  DWORD exitCode = STILL_ACTIVE;    // threads
  std::vector<Waiter *> waiters;
};

std::mutex &StateLock() {
  static std::mutex lock;
  return lock;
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

bool IsSignalledFor(const Object *object, std::thread::id self) {
  switch (object->kind) {
  case Kind::Event:
  case Kind::Thread:
    return object->signalled;
  case Kind::Mutex:
    return object->recursion == 0 || object->owner == self;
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
  case Kind::Thread:
    return false;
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

OwnedMutexes::~OwnedMutexes() {
  std::lock_guard<std::mutex> guard(StateLock());
  for (Object *object : held) {
    object->recursion = 0;
    object->owner = std::thread::id();
    object->abandoned = true;
    Wake(object);
    Release(object);
  }
  held.clear();
}

Object *FromHandle(HANDLE handle) { return static_cast<Object *>(handle); }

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
  return object;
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
  if (initialOwner) {
    std::lock_guard<std::mutex> guard(StateLock());
    Acquire(object, std::this_thread::get_id());
  }
  return object;
}

} // namespace

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
  return NewEvent(manualReset, initialState, name != nullptr);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  return NewEvent(manualReset, initialState, name != nullptr);
}

BOOL SetEvent(HANDLE event) {
  Object *object = FromHandle(event);
  if (!object || object->kind != Kind::Event) {
    lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(StateLock());
  object->signalled = true;
  Wake(object);
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  Object *object = FromHandle(event);
  if (!object || object->kind != Kind::Event) {
    lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(StateLock());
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
  Object *object = FromHandle(mutex);
  if (!object || object->kind != Kind::Mutex) {
    lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(StateLock());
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

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE startAddress,
                    LPVOID parameter, DWORD, LPDWORD threadId) {
  if (!startAddress) {
    lastError = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  auto *object = new (std::nothrow) Object(Kind::Thread);
  if (!object) {
    lastError = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  object->references = 2; // the handle and the running thread
  std::atomic<DWORD> id{0};
  try {
    std::thread thread([object, startAddress, parameter, &id] {
      id.store(GetCurrentThreadId());
      id.notify_one();
      DWORD code = startAddress(parameter);
      std::lock_guard<std::mutex> guard(StateLock());
      object->exitCode = code;
      object->signalled = true;
      Wake(object);
      Release(object);
    });
    thread.detach();
  } catch (...) {
    delete object;
    lastError = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  id.wait(0);
  if (threadId) *threadId = id.load();
  return object;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  Object *object = FromHandle(thread);
  if (!object || object->kind != Kind::Thread || !exitCode) {
    lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(StateLock());
  *exitCode = object->exitCode;
  return TRUE;
}

DWORD GetCurrentThreadId() {
  static std::atomic<DWORD> next{1};
  thread_local DWORD id = next.fetch_add(1);
  return id;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll,
                             DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    lastError = ERROR_INVALID_PARAMETER;
    return WAIT_FAILED;
  }
  Object *objects[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < count; ++i) {
    objects[i] = FromHandle(handles[i]);
    if (!objects[i]) {
      lastError = ERROR_INVALID_HANDLE;
      return WAIT_FAILED;
    }
  }
  const auto self = std::this_thread::get_id();
  const bool timed = milliseconds != INFINITE;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);

  Waiter waiter;
  std::unique_lock<std::mutex> lock(StateLock());
  for (DWORD i = 0; i < count; ++i) objects[i]->waiters.push_back(&waiter);
  auto unregister = [&] {
    for (DWORD i = 0; i < count; ++i) {
      auto &list = objects[i]->waiters;
      list.erase(std::find(list.begin(), list.end(), &waiter));
    }
  };

  for (;;) {
    if (waitAll) {
      bool all = true;
      for (DWORD i = 0; i < count && all; ++i) all = IsSignalledFor(objects[i], self);
      if (all) {
        bool abandoned = false;
        for (DWORD i = 0; i < count; ++i) abandoned |= Acquire(objects[i], self);
        unregister();
        return abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
      }
    } else {
      for (DWORD i = 0; i < count; ++i) {
        if (IsSignalledFor(objects[i], self)) {
          bool abandoned = Acquire(objects[i], self);
          unregister();
          return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
        }
      }
    }
    if (timed) {
      if (std::chrono::steady_clock::now() >= deadline) {
        unregister();
        return WAIT_TIMEOUT;
      }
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
  Object *object = FromHandle(handle);
  if (!object) {
    lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(StateLock());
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
