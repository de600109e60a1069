// Events and waits on one or several objects, with the waiters on real threads.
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

// Long enough for a thread that was going to wake wrongly to have done so.
constexpr auto kSettle = 50ms;

// The probe is a real wait, so a true answer takes the signal of an auto-reset event. A test that
// needs the signal afterwards has to set it again.
bool IsSignalled(const ScopedHandle &h) { return WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0; }

TEST(Events, InitialStateAndResetKinds) {
  struct Case {
    bool manual, initial;
    DWORD firstWait, secondWait;
  } cases[] = {
      {true, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
      {true, true, WAIT_OBJECT_0, WAIT_OBJECT_0},
      {false, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
      // A satisfied wait takes the signal of an auto-reset event with it.
      {false, true, WAIT_OBJECT_0, WAIT_TIMEOUT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "manual " << c.manual << " initial " << c.initial);
    ScopedHandle e = NewEvent(c.manual, c.initial);
    ASSERT_TRUE(e);
    // Two waits in a row tell the kinds apart: the first shows the initial state, the second
    // whether the first one used it up.
    EXPECT_EQ(WaitForSingleObject(e.get(), 0), c.firstWait);
    EXPECT_EQ(WaitForSingleObject(e.get(), 0), c.secondWait);
  }
}

TEST(Events, ManualResetStaysSignalledUntilReset) {
  ScopedHandle e = NewEvent(true);
  ASSERT_TRUE(SetEvent(e.get()));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(e.get(), 0), WAIT_OBJECT_0);
  ASSERT_TRUE(SetEvent(e.get())); // setting twice is harmless
  ASSERT_TRUE(ResetEvent(e.get()));
  EXPECT_EQ(WaitForSingleObject(e.get(), 0), WAIT_TIMEOUT);
  ASSERT_TRUE(ResetEvent(e.get()));
  EXPECT_EQ(WaitForSingleObject(e.get(), 0), WAIT_TIMEOUT);
}

TEST(Events, AutoResetSignalIsKeptUntilOneWaitTakesIt) {
  ScopedHandle e = NewEvent(false);
  ASSERT_TRUE(SetEvent(e.get()));
  ASSERT_TRUE(SetEvent(e.get())); // signals do not add up
  EXPECT_EQ(WaitForSingleObject(e.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e.get(), 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(e.get()));
  // A reset discards a signal that no wait has taken yet.
  ASSERT_TRUE(ResetEvent(e.get()));
  EXPECT_EQ(WaitForSingleObject(e.get(), 0), WAIT_TIMEOUT);
}

// A name makes creation fail instead of being ignored, so a caller that wants to share an object
// by name does not silently get a private one.
TEST(Events, NamedObjectsAreRefused) {
  SetLastError(0);
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "name"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, L"name"), nullptr);
  EXPECT_EQ(CreateMutexA(nullptr, FALSE, "name"), nullptr);
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, L"name"), nullptr);
}

TEST(Events, ManualResetWakesEveryWaiter) {
  constexpr int kWaiters = 16;
  ScopedHandle e = NewEvent(true);
  std::atomic<int> ready{0}, woken{0};
  std::vector<ScopedHandle> threads;
  for (int i = 0; i < kWaiters; ++i)
    threads.push_back(StartThread([&] {
      // Counted before the wait begins, so a full count does not prove that the threads are
      // blocked yet. The settling pause below gives them time to get there.
      ++ready;
      DWORD r = WaitForSingleObject(e.get(), INFINITE);
      ++woken;
      // The wait result becomes the thread's exit code, which is how the test reads it after
      // joining.
      return r;
    }));
  while (ready < kWaiters) std::this_thread::yield();
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(woken.load(), 0);
  ASSERT_TRUE(SetEvent(e.get()));
  for (auto &t : threads) {
    ASSERT_TRUE(Join(t));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t.get(), &code));
    EXPECT_EQ(code, WAIT_OBJECT_0);
  }
  EXPECT_EQ(woken.load(), kWaiters);
  // Sixteen satisfied waits have not used up the signal of the manual-reset event.
  EXPECT_TRUE(IsSignalled(e));
}

TEST(Events, AutoResetWakesExactlyOneWaiterPerSignal) {
  constexpr int kWaiters = 6;
  ScopedHandle e = NewEvent(false);
  std::atomic<int> ready{0}, woken{0};
  std::vector<ScopedHandle> threads;
  for (int i = 0; i < kWaiters; ++i)
    threads.push_back(StartThread([&] {
      ++ready;
      DWORD r = WaitForSingleObject(e.get(), INFINITE);
      ++woken;
      return r;
    }));
  while (ready < kWaiters) std::this_thread::yield();
  // Signals are sent one at a time, each after the previous one has woken its waiter. Two sets in
  // quick succession could merge into one signal and leave a waiter blocked.
  for (int released = 1; released <= kWaiters; ++released) {
    ASSERT_TRUE(SetEvent(e.get()));
    while (woken < released) std::this_thread::yield();
    // The loop above ends as soon as enough waiters woke; the pause then gives a surplus one time
    // to show itself in the count.
    std::this_thread::sleep_for(kSettle);
    ASSERT_EQ(woken.load(), released) << "one signal released more than one waiter";
  }
  for (auto &t : threads) ASSERT_TRUE(Join(t));
  // Every signal went to a waiter; none is left over.
  EXPECT_FALSE(IsSignalled(e));
}

TEST(Waits, TimeOutAfterTheGivenTime) {
  ScopedHandle e = NewEvent(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(e.get(), 40), WAIT_TIMEOUT);
  // Only the lower bound is checked, because a loaded machine may wake the thread late. The steady
  // clock is not affected by changes to the system time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);

  ScopedHandle other = NewEvent(false);
  HANDLE both[] = {e.get(), other.get()};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 20), WAIT_TIMEOUT);
}

TEST(Waits, InfiniteWaitEndsWhenAnotherThreadSignals) {
  ScopedHandle e = NewEvent(false);
  ScopedHandle setter = StartThread([&] {
    // The delay makes it likely that the wait has already started. The test passes in either
    // order, since an auto-reset event keeps its signal until a wait takes it.
    std::this_thread::sleep_for(20ms);
    return SetEvent(e.get()) ? 0u : 1u;
  });
  EXPECT_EQ(WaitForSingleObject(e.get(), INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(Join(setter));
}

// Wait-any over three events: the lowest signalled index is reported.
TEST(Waits, AnyReportsTheLowestSignalledIndex) {
  struct Case {
    unsigned signalled; // bit i: event i is set
    DWORD expected;
  } cases[] = {
      {0b000, WAIT_TIMEOUT},      {0b001, WAIT_OBJECT_0},     {0b010, WAIT_OBJECT_0 + 1},
      {0b100, WAIT_OBJECT_0 + 2}, {0b110, WAIT_OBJECT_0 + 1}, {0b101, WAIT_OBJECT_0},
      {0b111, WAIT_OBJECT_0},
  };
  // Both kinds report the same index; they differ only in which signals are left afterwards.
  for (bool manual : {true, false}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << "manual " << manual << " signalled " << c.signalled);
      ScopedHandle events[3] = {NewEvent(manual), NewEvent(manual), NewEvent(manual)};
      HANDLE handles[3];
      for (int i = 0; i < 3; ++i) {
        handles[i] = events[i].get();
        if (c.signalled & (1u << i)) {
          ASSERT_TRUE(SetEvent(handles[i]));
        }
      }
      EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), c.expected);
      // Only the reported object is taken: the other signals are still there.
      for (int i = 0; i < 3; ++i) {
        bool wasSet = c.signalled & (1u << i);
        // With 0b110 and auto-reset events the wait reports index 1, so event 1 is cleared and
        // event 2 stays set. With manual-reset events nothing is cleared. In the 0b000 case
        // WAIT_TIMEOUT is 0x102, which matches none of the three indexes.
        bool taken = !manual && c.expected == WAIT_OBJECT_0 + DWORD(i);
        EXPECT_EQ(IsSignalled(events[i]), wasSet && !taken) << "event " << i;
      }
    }
  }
}

TEST(Waits, AnyOverAutoResetEventsDrainsThemInIndexOrder) {
  ScopedHandle events[4] = {NewEvent(false), NewEvent(false), NewEvent(false), NewEvent(false)};
  HANDLE handles[4];
  for (int i = 0; i < 4; ++i) handles[i] = events[i].get();
  // The events are set in an order other than their index order, so the results below show that
  // position in the array decides, not the time of the signal.
  for (int i : {3, 1, 2, 0}) ASSERT_TRUE(SetEvent(handles[i]));
  for (DWORD i = 0; i < 4; ++i)
    EXPECT_EQ(WaitForMultipleObjects(4, handles, FALSE, 0), WAIT_OBJECT_0 + i);
  // Each of the four waits took exactly one signal, so nothing is left for a fifth.
  EXPECT_EQ(WaitForMultipleObjects(4, handles, FALSE, 0), WAIT_TIMEOUT);
}

TEST(Waits, AnyWakesForTheObjectSignalledWhileWaiting) {
  ScopedHandle events[3] = {NewEvent(true), NewEvent(true), NewEvent(true)};
  HANDLE handles[3] = {events[0].get(), events[1].get(), events[2].get()};
  std::atomic<bool> waiting{false};
  ScopedHandle waiter = StartThread([&] {
    // Set just before the wait, so the pause below is still needed for the thread to reach it.
    waiting = true;
    return WaitForMultipleObjects(3, handles, FALSE, INFINITE);
  });
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(kSettle);
  ASSERT_TRUE(SetEvent(handles[2]));
  ASSERT_TRUE(Join(waiter));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(waiter.get(), &code));
  EXPECT_EQ(code, WAIT_OBJECT_0 + 2);
}

TEST(Waits, AllTakesNothingUntilEverythingIsSignalled) {
  ScopedHandle autoEvent = NewEvent(false), manualEvent = NewEvent(true), mutex = NewMutex();
  HANDLE handles[] = {autoEvent.get(), manualEvent.get(), mutex.get()};
  ASSERT_TRUE(SetEvent(autoEvent.get()));
  // The manual-reset event is not set yet, so the wait for all three cannot succeed although the
  // other two are available.
  EXPECT_EQ(WaitForMultipleObjects(3, handles, TRUE, 0), WAIT_TIMEOUT);
  // The failed wait took neither the auto-reset signal nor the mutex.
  EXPECT_TRUE(IsSignalled(autoEvent));
  // The check above took the signal, so it is set again for the final wait.
  ASSERT_TRUE(SetEvent(autoEvent.get()));
  // The probe needs a thread of its own: a mutex can be taken again by its owner, so a wait on
  // this thread would succeed even if the failed wait had wrongly taken it.
  ScopedHandle probe = StartThread([&] { return WaitForSingleObject(mutex.get(), 0); });
  ASSERT_TRUE(Join(probe));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(probe.get(), &code));
  EXPECT_EQ(code, WAIT_OBJECT_0) << "the mutex was taken by a wait that did not succeed";
  // (The probe thread ended owning the mutex, which is now abandoned.)

  ASSERT_TRUE(SetEvent(manualEvent.get()));
  DWORD all = WaitForMultipleObjects(3, handles, TRUE, 0);
  // The abandoned mutex sits at index 2, so a wait for all objects reports 0x80 + 2 = 0x82 rather
  // than WAIT_OBJECT_0.
  EXPECT_EQ(all, WAIT_ABANDONED_0 + 2);
  // Success takes everything at once: the auto-reset signal is gone, the manual-reset one stays,
  // and the release below works because this thread now owns the mutex.
  EXPECT_FALSE(IsSignalled(autoEvent));
  EXPECT_TRUE(IsSignalled(manualEvent));
  EXPECT_TRUE(ReleaseMutex(mutex.get()));
}

TEST(Waits, AllBlocksUntilTheLastObjectIsSignalled) {
  ScopedHandle a = NewEvent(false), b = NewEvent(false);
  HANDLE handles[] = {a.get(), b.get()};
  ScopedHandle waiter =
      StartThread([&] { return WaitForMultipleObjects(2, handles, TRUE, INFINITE); });
  ASSERT_TRUE(SetEvent(a.get()));
  // One signal of two is not enough, so the waiting thread must still be running after 50
  // milliseconds.
  EXPECT_EQ(WaitForSingleObject(waiter.get(), 50), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(b.get()));
  ASSERT_TRUE(Join(waiter));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(waiter.get(), &code));
  EXPECT_EQ(code, WAIT_OBJECT_0);
  // The completed wait used up both auto-reset signals.
  EXPECT_FALSE(IsSignalled(a));
  EXPECT_FALSE(IsSignalled(b));
}

TEST(Waits, AllOnTheSameObjectTwiceIsRefusedButAnyIsNot) {
  ScopedHandle e = NewEvent(true, true);
  HANDLE twice[] = {e.get(), e.get()};
  SetLastError(0);
  // Waiting for all refuses a repeated handle even though the event is signalled. Waiting for any
  // accepts the same array and reports its first position.
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);
}

TEST(Waits, BadArgumentsFail) {
  ScopedHandle e = NewEvent(true, true);
  // One entry more than the limit, 65 in all. Repeating one event is allowed here because these
  // waits are for any object, not for all.
  std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, e.get());
  struct Case {
    const char *what;
    DWORD count;
    const HANDLE *handles;
  } cases[] = {
      {"no objects", 0, many.data()},
      {"too many objects", MAXIMUM_WAIT_OBJECTS + 1, many.data()},
      {"no array", 1, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  }
  // Exactly 64 handles is the largest count accepted, and the first one is already signalled.
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many.data(), FALSE, 0), WAIT_OBJECT_0);
}

TEST(Handles, BadHandlesAreRefused) {
  int notAHandle = 0;
  // Held as a plain handle, because a ScopedHandle would close it a second time at the end of the
  // test.
  HANDLE closed = CreateEvent(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(closed, nullptr);
  ASSERT_TRUE(CloseHandle(closed));
  struct Case {
    const char *what;
    HANDLE handle;
  } cases[] = {{"null", nullptr}, {"not a handle", &notAHandle}, {"closed", closed}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(c.handle));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WaitForSingleObject(c.handle, 0), WAIT_FAILED);
    EXPECT_FALSE(SetEvent(c.handle));
    EXPECT_FALSE(ResetEvent(c.handle));
    EXPECT_FALSE(ReleaseMutex(c.handle));
    DWORD code = 0;
    EXPECT_FALSE(GetExitCodeThread(c.handle, &code));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  }
  // One bad handle among good ones fails the whole wait.
  ScopedHandle good = NewEvent(true, true);
  // The first event is signalled and could satisfy the wait by itself, yet the second entry still
  // makes it fail.
  HANDLE mixed[] = {good.get(), &notAHandle};
  EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_FAILED);
}

TEST(Handles, OperationsOfAnotherKindAreRefused) {
  ScopedHandle event = NewEvent(true), mutex = NewMutex();
  SetLastError(0);
  // A valid handle of the wrong kind gets the same error as one that is no handle at all.
  EXPECT_FALSE(SetEvent(mutex.get()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(ResetEvent(mutex.get()));
  EXPECT_FALSE(ReleaseMutex(event.get()));
  DWORD code = 0;
  EXPECT_FALSE(GetExitCodeThread(event.get(), &code));
}

TEST(Handles, LastErrorBelongsToEachThread) {
  SetLastError(1234);
  ScopedHandle t = StartThread([] {
    CloseHandle(nullptr);
    // The error can be read only on the thread that caused it, so it travels back as the exit
    // code.
    return GetLastError();
  });
  ASSERT_TRUE(Join(t));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t.get(), &code));
  EXPECT_EQ(code, DWORD(ERROR_INVALID_HANDLE));
  // The failure on the other thread did not reach this one. The check also relies on the
  // successful calls above leaving the last error as it was.
  EXPECT_EQ(GetLastError(), 1234u);
}

TEST(Interlocked, ReturnsTheNewValue) {
  volatile LONG v = 0;
  EXPECT_EQ(InterlockedIncrement(&v), 1);
  EXPECT_EQ(InterlockedIncrement(&v), 2);
  EXPECT_EQ(InterlockedDecrement(&v), 1);
  EXPECT_EQ(InterlockedDecrement(&v), 0);
  EXPECT_EQ(InterlockedDecrement(&v), -1);
  // Unlike the increment and decrement, the exchange returns the old value, here -1.
  EXPECT_EQ(InterlockedExchange(&v, 42), -1);
  EXPECT_EQ(v, 42);
  volatile LONG top = 0x7FFFFFFF;
  EXPECT_EQ(InterlockedIncrement(&top), LONG(0x80000000u)); // wraps as the platform's does
}

TEST(Interlocked, EveryIncrementUnderContentionIsSeenOnce) {
  constexpr int kThreads = 8, kEach = 5000;
  volatile LONG counter = 0;
  // Sized before the threads start and not resized afterwards, so each thread can fill its own
  // inner vector without a lock.
  std::vector<std::vector<LONG>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      seen[t].reserve(kEach);
      for (int i = 0; i < kEach; ++i) seen[t].push_back(InterlockedIncrement(&counter));
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(counter, kThreads * kEach);
  // Indexed by the returned value, which runs from 1 to 8 * 5000 = 40000, so slot 0 stays unused.
  // 40000 results within that range and without a repeat mean that each value was returned once.
  std::vector<bool> hit(kThreads * kEach + 1, false);
  for (const auto &values : seen)
    for (LONG v : values) {
      ASSERT_GE(v, 1);
      // The range checks must come before the indexing, and stop the test if a value lies outside.
      ASSERT_LE(v, kThreads * kEach);
      ASSERT_FALSE(hit[v]) << "value " << v << " returned twice";
      hit[v] = true;
    }

  // The threads are already joined, so the vector can be emptied and used for the decrements,
  // which bring the counter from 40000 back to 0.
  threads.clear();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) InterlockedDecrement(&counter);
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(counter, 0);
}

} // namespace
} // namespace win32test
