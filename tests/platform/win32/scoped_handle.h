// RAII for the handles a test opens, and threads started on a lambda through CreateThread.
#pragma once

#include <functional>
#include <memory>

#include "win32/synch.h"

namespace win32test {

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle) CloseHandle(handle);
  }
};
using ScopedHandle = std::unique_ptr<void, HandleCloser>;

inline ScopedHandle NewEvent(bool manualReset, bool signalled = false) {
  return ScopedHandle(
      CreateEvent(nullptr, manualReset ? TRUE : FALSE, signalled ? TRUE : FALSE, nullptr));
}

inline ScopedHandle NewMutex(bool owned = false) {
  return ScopedHandle(CreateMutex(nullptr, owned ? TRUE : FALSE, nullptr));
}

// Runs `body` on a thread made by CreateThread; its result is the thread's exit code.
inline ScopedHandle StartThread(std::function<DWORD()> body, DWORD *threadId = nullptr) {
  auto *routine = new std::function<DWORD()>(std::move(body));
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID parameter) -> DWORD {
        std::unique_ptr<std::function<DWORD()>> owned(
            static_cast<std::function<DWORD()> *>(parameter));
        return (*owned)();
      },
      routine, 0, threadId);
  if (!thread) delete routine;
  return ScopedHandle(thread);
}

// Joins a thread by its handle, as the platform's callers do; false when it did not end in time.
inline bool Join(const ScopedHandle &thread, DWORD milliseconds = 30000) {
  return WaitForSingleObject(thread.get(), milliseconds) == WAIT_OBJECT_0;
}

} // namespace win32test
