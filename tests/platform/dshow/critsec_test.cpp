// The critical section of the base classes: re-entrant on its owner, exclusive between threads.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dshow/critsec.h"

namespace win32test {
namespace {

using namespace std::chrono_literals;

// CritCheckIn answers for the calling thread only: true while that thread holds the lock at any
// depth, false for any other thread even though the lock is taken.
TEST(CritSec, ReentrantOnTheOwningThread) {
  CCritSec lock;
  EXPECT_FALSE(CritCheckIn(&lock));
  {
    CAutoLock a(&lock);
    CAutoLock b(&lock);
    {
      CAutoLock c(&lock);
      EXPECT_TRUE(CritCheckIn(&lock));
    }
    EXPECT_TRUE(CritCheckIn(&lock)); // still held twice
    // Starts as true so that the check fails unless the thread really stored false; join makes the
    // store visible here.
    bool otherSees = true;
    std::thread([&] { otherSees = CritCheckIn(&lock); }).join();
    EXPECT_FALSE(otherSees);
  }
  EXPECT_FALSE(CritCheckIn(&lock));
}

// Two Lock calls need two Unlock calls: the other thread must stay out after the first and get in
// after the second.
TEST(CritSec, AnotherThreadWaitsForTheLastUnlock) {
  CCritSec lock;
  std::atomic<bool> entered{false}, started{false};
  lock.Lock();
  lock.Lock();
  std::thread other([&] {
    started = true;
    CAutoLock hold(&lock);
    entered = true;
    EXPECT_TRUE(CritCheckIn(&lock));
  });
  while (!started) std::this_thread::yield();
  // `started` is set before the thread asks for the lock, so this gives it time to block there.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(entered.load());
  lock.Unlock();
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(entered.load()) << "entered while the owner still held it once";
  lock.Unlock();
  other.join();
  EXPECT_TRUE(entered.load());
  EXPECT_FALSE(CritCheckIn(&lock));
}

// Each round locks twice, so the inner unlock must not let another thread in before the increment
// has been finished and the outer lock released.
TEST(CritSec, ExcludesUnderContention) {
  CCritSec lock;
  constexpr int kThreads = 6, kEach = 5000;
  long counter = 0; // guarded by the lock alone
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        CAutoLock outer(&lock);
        CAutoLock inner(&lock);
        ++counter;
      }
    });
  for (auto &t : threads) t.join();
  // 6 threads of 5000 rounds make 30000; an increment lost to a race would leave the count lower.
  EXPECT_EQ(counter, long(kThreads) * kEach);
}

} // namespace
} // namespace win32test
