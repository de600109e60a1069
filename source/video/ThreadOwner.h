// Which thread may touch a part of the video decoder, checked in debug builds. A part no thread
// holds belongs to the filter's own calls (connection, start, stop), which never run while a
// streaming thread holds it; a thread that claims a part holds it alone until it lets go.
// Under NDEBUG nothing is kept and nothing is checked.
#pragma once

#include <atomic>
#include <cassert>

#include <windows.h>

class ThreadOwner {
public:
  // The calling thread takes the part; no other thread may hold it.
  void Claim() {
#ifndef NDEBUG
    DWORD holder = 0;
    const DWORD self = GetCurrentThreadId();
    if (!owner.compare_exchange_strong(holder, self)) Expect(holder == self);
#endif
  }
  // The calling thread lets go of the part, if it holds it.
  void Release() {
#ifndef NDEBUG
    DWORD self = GetCurrentThreadId();
    owner.compare_exchange_strong(self, 0);
#endif
  }
  // The part is touched: no other thread may hold it.
  void Check() const {
#ifndef NDEBUG
    const DWORD holder = owner;
    Expect(holder == 0 || holder == GetCurrentThreadId());
#endif
  }

private:
#ifndef NDEBUG
  static void Expect(bool held) {
    assert(held && "a part of the video decoder was touched by a thread that does not own it");
  }

  std::atomic<DWORD> owner{0};
#endif
};
