// Re-entrant critical section and its scoped lock, as the DirectShow base classes have them.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "dshow/platform.h"

class CCritSec {
public:
  CCritSec() = default;
  CCritSec(const CCritSec &) = delete;
  CCritSec &operator=(const CCritSec &) = delete;

  void Lock() {
    mutex_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    ++depth_;
  }
  void Unlock() {
    if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }
  // True when the calling thread holds the lock (for assertions).
  bool IsOwnedByCurrentThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

private:
  std::recursive_mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;
};

class CAutoLock {
public:
  explicit CAutoLock(CCritSec *lock) : lock_(lock) { lock_->Lock(); }
  ~CAutoLock() { lock_->Unlock(); }
  CAutoLock(const CAutoLock &) = delete;
  CAutoLock &operator=(const CAutoLock &) = delete;

private:
  CCritSec *lock_;
};

inline BOOL CritCheckIn(const CCritSec *lock) { return lock->IsOwnedByCurrentThread(); }
