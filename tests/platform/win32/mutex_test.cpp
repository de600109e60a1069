// Mutexes: owned by one thread at a time, released by their owner only, re-entrant, and
// abandoned when the owner ends without releasing them.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "scoped_handle.h"
#include "win32/winerror.h"

namespace win32test {
namespace {

using namespace std::chrono_literals;

// What a wait with no time-out from another thread gets.
DWORD TryFromAnotherThread(const ScopedHandle &mutex, bool release = true) {
  DWORD result = WAIT_FAILED;
  std::thread([&] {
    result = WaitForSingleObject(mutex.get(), 0);
    if (release && (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0))
      ReleaseMutex(mutex.get());
  }).join();
  return result;
}

TEST(Mutexes, InitialOwnerAndAcquisitionByWaiting) {
  ScopedHandle owned = NewMutex(true);
  EXPECT_EQ(TryFromAnotherThread(owned), WAIT_TIMEOUT);
  ASSERT_TRUE(ReleaseMutex(owned.get()));
  EXPECT_EQ(TryFromAnotherThread(owned), WAIT_OBJECT_0);

  ScopedHandle free = NewMutex(false);
  EXPECT_EQ(TryFromAnotherThread(free), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForSingleObject(free.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(TryFromAnotherThread(free), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(free.get()));
}

TEST(Mutexes, OnlyTheOwnerCanRelease) {
  ScopedHandle mutex = NewMutex(true);
  BOOL released = TRUE;
  DWORD error = 0;
  std::thread([&] {
    SetLastError(0);
    released = ReleaseMutex(mutex.get());
    error = GetLastError();
  }).join();
  EXPECT_FALSE(released);
  EXPECT_EQ(error, DWORD(ERROR_NOT_OWNER));
  // The failed release changed nothing: the owner still holds it.
  EXPECT_EQ(TryFromAnotherThread(mutex), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(mutex.get()));
  // Nobody owns it now, so nobody may release it.
  SetLastError(0);
  EXPECT_FALSE(ReleaseMutex(mutex.get()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_OWNER));
}

TEST(Mutexes, RecursiveAcquisitionNeedsAsManyReleases) {
  ScopedHandle mutex = NewMutex(true);
  ASSERT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);
  HANDLE twice[] = {mutex.get()};
  ASSERT_EQ(WaitForMultipleObjects(1, twice, TRUE, 0), WAIT_OBJECT_0);
  for (int held = 3; held > 0; --held) {
    EXPECT_EQ(TryFromAnotherThread(mutex), WAIT_TIMEOUT) << "held " << held << " times";
    ASSERT_TRUE(ReleaseMutex(mutex.get()));
  }
  EXPECT_EQ(TryFromAnotherThread(mutex), WAIT_OBJECT_0);
  EXPECT_FALSE(ReleaseMutex(mutex.get()));
}

TEST(Mutexes, AWaiterGetsTheMutexWhenTheOwnerReleasesIt) {
  ScopedHandle mutex = NewMutex(true);
  std::atomic<bool> acquired{false};
  ScopedHandle waiter = StartThread([&] {
    DWORD r = WaitForSingleObject(mutex.get(), INFINITE);
    acquired = true;
    return r == WAIT_OBJECT_0 && ReleaseMutex(mutex.get()) ? 0u : 1u;
  });
  EXPECT_EQ(WaitForSingleObject(waiter.get(), 50), WAIT_TIMEOUT);
  EXPECT_FALSE(acquired.load());
  ASSERT_TRUE(ReleaseMutex(mutex.get()));
  ASSERT_TRUE(Join(waiter));
  DWORD code = 1;
  ASSERT_TRUE(GetExitCodeThread(waiter.get(), &code));
  EXPECT_EQ(code, 0u);
}

TEST(Mutexes, ExcludeEachOtherUnderContention) {
  constexpr int kThreads = 6, kEach = 2000;
  ScopedHandle mutex = NewMutex();
  long counter = 0; // guarded by the mutex alone
  int inside = 0;
  std::atomic<bool> overlap{false};
  std::vector<ScopedHandle> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.push_back(StartThread([&] {
      for (int i = 0; i < kEach; ++i) {
        if (WaitForSingleObject(mutex.get(), INFINITE) != WAIT_OBJECT_0) return 1u;
        if (++inside != 1) overlap = true;
        ++counter;
        --inside;
        if (!ReleaseMutex(mutex.get())) return 2u;
      }
      return 0u;
    }));
  for (auto &t : threads) {
    ASSERT_TRUE(Join(t));
    DWORD code = 9;
    ASSERT_TRUE(GetExitCodeThread(t.get(), &code));
    EXPECT_EQ(code, 0u);
  }
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(counter, long(kThreads) * kEach);
}

// A thread that ends while it owns a mutex leaves it abandoned: the next waiter gets it with
// WAIT_ABANDONED (and owns it), the one after that sees an ordinary mutex again.
TEST(Mutexes, AbandonedWhenTheOwnerEnds) {
  struct Case {
    const char *what;
    bool createThread; // else a thread of the language's own
  } cases[] = {{"CreateThread", true}, {"std::thread", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScopedHandle mutex = NewMutex();
    auto takeAndLeave = [&] { return WaitForSingleObject(mutex.get(), 0); };
    DWORD taken = WAIT_FAILED;
    if (c.createThread) {
      ScopedHandle t = StartThread(takeAndLeave);
      ASSERT_TRUE(Join(t));
      ASSERT_TRUE(GetExitCodeThread(t.get(), &taken));
    } else {
      std::thread([&] { taken = takeAndLeave(); }).join();
    }
    ASSERT_EQ(taken, WAIT_OBJECT_0);

    ScopedHandle event = NewEvent(true);
    HANDLE handles[] = {event.get(), mutex.get()};
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_ABANDONED_0 + 1);
    EXPECT_EQ(TryFromAnotherThread(mutex), WAIT_TIMEOUT) << "the abandoned mutex was not handed on";
    ASSERT_TRUE(ReleaseMutex(mutex.get()));
    EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ReleaseMutex(mutex.get()));
  }
}

TEST(Mutexes, AbandonmentWakesABlockedWaiter) {
  ScopedHandle mutex = NewMutex();
  ScopedHandle proceed = NewEvent(true);
  ScopedHandle owner = StartThread([&] {
    WaitForSingleObject(mutex.get(), INFINITE);
    WaitForSingleObject(proceed.get(), INFINITE);
    return 0u; // ends still owning the mutex
  });
  while (WaitForSingleObject(owner.get(), 0) == WAIT_TIMEOUT &&
         TryFromAnotherThread(mutex) != WAIT_TIMEOUT)
    std::this_thread::yield(); // until the owner has it
  ScopedHandle waiter = StartThread([&] { return WaitForSingleObject(mutex.get(), INFINITE); });
  EXPECT_EQ(WaitForSingleObject(waiter.get(), 30), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(proceed.get()));
  ASSERT_TRUE(Join(owner));
  ASSERT_TRUE(Join(waiter));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(waiter.get(), &code));
  EXPECT_EQ(code, WAIT_ABANDONED_0);
}

TEST(Mutexes, ClosingAnOwnedMutexKeepsItUntilTheOwnerEnds) {
  // The handle goes, the owner still holds the object; its end must not touch freed memory.
  std::thread([] {
    HANDLE mutex = CreateMutex(nullptr, TRUE, nullptr);
    ASSERT_NE(mutex, nullptr);
    EXPECT_TRUE(CloseHandle(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
  }).join();
}

} // namespace
} // namespace win32test
