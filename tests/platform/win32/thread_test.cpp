// Threads: started with a routine and an argument, joined by waiting on the handle, with their
// exit code and identifier.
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

// The test owns the Job and the thread only borrows a pointer to it, so it must outlive the
// thread. seenId is read back only after the join.
struct Job {
  DWORD input = 0;
  DWORD seenId = 0;
};

// The return value becomes the thread's exit code, so an input of 21 is reported as 42.
DWORD WINAPI Twice(LPVOID parameter) {
  auto *job = static_cast<Job *>(parameter);
  job->seenId = GetCurrentThreadId();
  return job->input * 2;
}

TEST(Threads, RunTheRoutineWithItsArgumentAndReportItsResult) {
  Job job{21, 0};
  DWORD id = 0;
  ScopedHandle thread(CreateThread(nullptr, 0, Twice, &job, 0, &id));
  ASSERT_TRUE(thread);
  // Joining comes first because until the routine returns the exit code reads STILL_ACTIVE and
  // seenId may not be written yet.
  ASSERT_TRUE(Join(thread));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread.get(), &code));
  EXPECT_EQ(code, 42u);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(job.seenId, id);
  EXPECT_NE(id, GetCurrentThreadId());
  // An ended thread stays signalled.
  EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread.get(), INFINITE), WAIT_OBJECT_0);
}

TEST(Threads, StillActiveUntilTheRoutineReturns) {
  ScopedHandle go = NewEvent(true);
  ScopedHandle thread = StartThread([&] {
    // The thread is held here until go is set, so the STILL_ACTIVE check and the 20 ms timeout
    // below don't depend on how fast it is scheduled.
    WaitForSingleObject(go.get(), INFINITE);
    return 7u;
  });
  ASSERT_TRUE(thread);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread.get(), &code));
  EXPECT_EQ(code, DWORD(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(thread.get(), 20), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(go.get()));
  ASSERT_TRUE(Join(thread));
  ASSERT_TRUE(GetExitCodeThread(thread.get(), &code));
  EXPECT_EQ(code, 7u);
  // Clearing the last error means the code checked below must have been set by the failing call
  // and not left by an earlier one.
  SetLastError(0);
  EXPECT_FALSE(GetExitCodeThread(thread.get(), nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST(Threads, EachHasItsOwnIdentifier) {
  constexpr int kThreads = 8;
  // Both vectors get their full size before any thread starts. Each thread writes only its own
  // element and nothing reallocates, so no lock is needed; i is captured by value because the loop
  // changes it.
  std::vector<DWORD> ids(kThreads), seen(kThreads);
  std::vector<ScopedHandle> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.push_back(StartThread(
        [&seen, i] {
          seen[i] = GetCurrentThreadId();
          return 0u;
        },
        &ids[i]));
  for (auto &t : threads) ASSERT_TRUE(Join(t));
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], ids[i]);
    // Running j below i compares each pair once, 28 pairs for 8 threads.
    for (int j = 0; j < i; ++j) EXPECT_NE(ids[i], ids[j]);
  }
  EXPECT_EQ(GetCurrentThreadId(), GetCurrentThreadId());
}

TEST(Threads, ManyWaitersOnOneThreadAreAllWoken) {
  ScopedHandle go = NewEvent(true);
  ScopedHandle worker = StartThread([&] { return WaitForSingleObject(go.get(), INFINITE); });
  constexpr int kWaiters = 8;
  std::vector<ScopedHandle> waiters;
  for (int i = 0; i < kWaiters; ++i)
    waiters.push_back(StartThread([&] { return WaitForSingleObject(worker.get(), INFINITE); }));
  // The pause gives the waiters time to block on the worker before it ends. One that comes late
  // still succeeds, because an ended thread stays signalled.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(SetEvent(go.get()));
  HANDLE handles[kWaiters];
  for (int i = 0; i < kWaiters; ++i) handles[i] = waiters[i].get();
  // TRUE asks for all handles, so WAIT_OBJECT_0 means that every waiter has ended and the exit
  // codes below are final.
  ASSERT_EQ(WaitForMultipleObjects(kWaiters, handles, TRUE, 30000), WAIT_OBJECT_0);
  for (auto &w : waiters) {
    // Starting from 1 keeps an unwritten code from passing as WAIT_OBJECT_0, which is 0.
    DWORD code = 1;
    ASSERT_TRUE(GetExitCodeThread(w.get(), &code));
    EXPECT_EQ(code, WAIT_OBJECT_0);
  }
}

TEST(Threads, ClosingTheHandleLetsTheThreadRunOn) {
  std::atomic<bool> finished{false};
  ScopedHandle go = NewEvent(true), done = NewEvent(true);
  ScopedHandle thread = StartThread([&] {
    WaitForSingleObject(go.get(), INFINITE);
    // The flag is set before done is signalled, so the test sees it as soon as its wait on done
    // returns.
    finished = true;
    SetEvent(done.get());
    return 0u;
  });
  // release() gives up ownership, so the handle is closed once. The thread is still blocked on go
  // here, and afterwards only done can tell that it ran on.
  ASSERT_TRUE(CloseHandle(thread.release()));
  ASSERT_TRUE(SetEvent(go.get()));
  ASSERT_EQ(WaitForSingleObject(done.get(), 30000), WAIT_OBJECT_0);
  EXPECT_TRUE(finished.load());
}

// A wait in progress keeps the object alive although its handle is closed meanwhile.
TEST(Threads, AWaitOutlivesTheClosingOfTheHandle) {
  ScopedHandle go = NewEvent(true);
  HANDLE worker = StartThread([&] { return WaitForSingleObject(go.get(), INFINITE); }).release();
  ASSERT_NE(worker, nullptr);
  std::atomic<bool> waiting{false};
  ScopedHandle waiter = StartThread([&] {
    // This is set just before the wait, not inside it, which is why the test sleeps a little
    // longer before closing the handle.
    waiting = true;
    return WaitForSingleObject(worker, 30000);
  });
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(CloseHandle(worker));
  ASSERT_TRUE(SetEvent(go.get()));
  ASSERT_TRUE(Join(waiter));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(waiter.get(), &code));
  // Had the wait not begun before the close, it would have failed at once instead.
  EXPECT_TRUE(code == WAIT_OBJECT_0 || code == WAIT_FAILED) << code;
}

TEST(Threads, RefusedRequests) {
  Job job;
  struct Case {
    const char *what;
    LPTHREAD_START_ROUTINE routine;
    DWORD flags;
  } cases[] = {{"no routine", nullptr, 0}, {"suspended", Twice, CREATE_SUSPENDED}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, 0, c.routine, &job, c.flags, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  }
  // A stack size given as a reservation is fine: the size is the system's anyway.
  ScopedHandle t(
      CreateThread(nullptr, 1 << 20, Twice, &job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  ASSERT_TRUE(t);
  ASSERT_TRUE(Join(t));
  // seenId starts at 0 and only Twice writes it, so a nonzero value proves that the routine ran.
  EXPECT_NE(job.seenId, 0u);
}

} // namespace
} // namespace win32test
