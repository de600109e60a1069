// The graph across threads: completion and aborts notified from streaming threads, and Stop
// while a filter's thread is still notifying.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "graphfixture.h"

namespace graphtest {
namespace {

struct Chain {
  Chain() {
    EXPECT_EQ(graph.Add(source, L"S"), S_OK);
    EXPECT_EQ(graph.Add(renderer, L"R"), S_OK);
    EXPECT_EQ(graph.Connect(source->Out(), renderer->In()), S_OK);
  }
  Graph graph;
  ComPtr<FakeFilter> source = FakeFilter::Create("s", nullptr, 0, 1);
  ComPtr<FakeFilter> renderer = FakeFilter::Create("r", nullptr, 1, 0);
};

TEST(GraphThreads, AnInfiniteWaitEndsWhenTheRendererCompletesOnItsThread) {
  Chain c;
  std::thread streaming;
  c.renderer->onRun = [&] { streaming = std::thread([&] { c.renderer->Complete(); }); };
  ASSERT_EQ(c.graph.control->Run(), S_OK);
  LONG code = 0;
  EXPECT_EQ(c.graph.events->WaitForCompletion(-1, &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  streaming.join();
}

TEST(GraphThreads, AStopFromAnotherThreadEndsAnInfiniteWait) {
  Chain c;
  ASSERT_EQ(c.graph.control->Run(), S_OK);
  std::atomic<HRESULT> result{S_OK};
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    LONG code = 0;
    waiting = true;
    result = c.graph.events->WaitForCompletion(-1, &code);
  });
  while (!waiting) std::this_thread::yield();
  ASSERT_EQ(c.graph.control->Stop(), S_OK);
  waiter.join();
  // Either the wait had begun and was ended by the Stop, or it began after it.
  EXPECT_EQ(result.load(), VFW_E_WRONG_STATE);
}

// The source's Stop waits for its streaming thread, which reports an error as it goes: the
// graph must take that event while it is inside the filter's Stop.
TEST(GraphThreads, StopWaitsForAThreadThatNotifiesOnItsWayOut) {
  std::mutex lock;
  std::condition_variable changed;
  bool stopping = false;
  std::thread streaming;
  // After what the source's callbacks use: releasing the graph stops the source again, and its
  // onStop must still find `streaming` there.
  Chain c;
  c.source->onRun = [&] {
    streaming = std::thread([&] {
      for (int i = 0; i < 100; ++i) c.source->Send(EC_PAUSED, i, 0);
      std::unique_lock<std::mutex> guard(lock);
      changed.wait(guard, [&] { return stopping; });
      guard.unlock();
      c.source->Send(EC_ERRORABORT, VFW_E_WRONG_STATE, 0);
    });
  };
  c.source->onStop = [&] {
    if (!streaming.joinable()) return;
    {
      std::lock_guard<std::mutex> guard(lock);
      stopping = true;
    }
    changed.notify_all();
    streaming.join();
  };
  ASSERT_EQ(c.graph.control->Run(), S_OK);
  ASSERT_EQ(c.graph.control->Stop(), S_OK);
  std::vector<LONG> codes = c.graph.Drain();
  ASSERT_EQ(codes.size(), 101u);
  EXPECT_EQ(codes.back(), EC_ERRORABORT);
}

TEST(GraphThreads, EventsFromManyThreadsArriveOnceEachInTheirOrder) {
  Chain c;
  constexpr int threads = 4;
  constexpr int perThread = 500;
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) c.source->Send(EC_PAUSED, t, i);
    });
  std::vector<int> next(threads, 0);
  int received = 0;
  while (received < threads * perThread) {
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    ASSERT_EQ(c.graph.events->GetEvent(&code, &p1, &p2, -1), S_OK);
    ASSERT_EQ(code, EC_PAUSED);
    ASSERT_GE(p1, 0);
    ASSERT_LT(p1, threads);
    EXPECT_EQ(p2, next[static_cast<size_t>(p1)]++);
    ++received;
  }
  for (std::thread &sender : senders) sender.join();
  EXPECT_TRUE(c.graph.Drain().empty());
}

} // namespace
} // namespace graphtest
