// The queue between the source's reader thread and a pin's thread: every sample arrives once and
// in order whatever bounds hold the reader back, nothing is left waiting after a stop, and a
// full queue takes more only once it has drained to half.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "filters/SourceSampleQueue.h"

namespace tavrimo::host::test {
namespace {

using namespace std::chrono_literals;

SourceSample Sample(int64_t number, size_t size) {
  SourceSample sample;
  sample.packet.reset(av_packet_alloc());
  if (!sample.packet) {
    ADD_FAILURE() << "no packet";
    return sample;
  }
  if (size) {
    EXPECT_EQ(av_new_packet(sample.packet.get(), static_cast<int>(size)), 0);
  }
  sample.packet->pts = number;
  return sample;
}

SourceSample End() {
  SourceSample end;
  end.endOfStream = true;
  return end;
}

// Closes the queue when the test does not finish in time, so that a lost wake-up fails the test
// instead of hanging it.
class Watchdog {
public:
  explicit Watchdog(SourceSampleQueue *queue)
      : thread_([this, queue] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_cv_.wait_for(lock, 60s, [&] { return done_; })) {
            fired_ = true;
            queue->Close();
          }
        }) {}
  ~Watchdog() { Finish(); }
  // True when the queue had to be closed.
  bool Finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// A thread on one side of a queue; leaving the test early closes the queue and joins it.
class SideThread {
public:
  template <typename F>
  SideThread(SourceSampleQueue *queue, F body) : queue_(queue), thread_(std::move(body)) {}
  ~SideThread() {
    queue_->Close();
    Join();
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

private:
  SourceSampleQueue *queue_;
  std::thread thread_;
};

struct Traffic {
  const char *name;
  size_t maxItems;
  size_t maxBytes;
  std::vector<size_t> sizes; // payload sizes, used in turn
  int count;
  bool slowPopper;      // the pin falls behind, so that the reader keeps finding the queue full
  bool batched = false; // the pin is woken for several samples at a time
};

class SampleQueueTraffic : public ::testing::TestWithParam<Traffic> {};

TEST_P(SampleQueueTraffic, EverySampleArrivesOnceAndInOrder) {
  const Traffic &traffic = GetParam();
  SourceSampleQueue queue(traffic.maxItems, traffic.maxBytes);
  queue.BatchWakes(traffic.batched);
  Watchdog watchdog(&queue);
  std::atomic<int> pushed{0};
  SideThread reader(&queue, [&] {
    for (int i = 0; i < traffic.count; ++i) {
      if (!queue.Push(Sample(i, traffic.sizes[i % traffic.sizes.size()]))) return;
      ++pushed;
    }
    queue.Push(End());
  });
  int next = 0;
  SourceSample sample;
  bool ended = false;
  while (queue.Pop(&sample)) {
    if (sample.endOfStream) {
      ended = true;
      break;
    }
    ASSERT_TRUE(sample.packet);
    EXPECT_EQ(sample.packet->pts, next);
    EXPECT_EQ(sample.PayloadSize(), traffic.sizes[next % traffic.sizes.size()]);
    ++next;
    // Its packets go back to the reader, as the pin's thread hands them back.
    queue.GiveBack(sample);
    if (traffic.slowPopper && next % 8 == 0) std::this_thread::sleep_for(20us);
  }
  queue.Close();
  reader.Join();
  EXPECT_FALSE(watchdog.Finish()) << "stalled after " << next << " samples, " << pushed
                                  << " pushed";
  EXPECT_TRUE(ended);
  EXPECT_EQ(next, traffic.count);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, SampleQueueTraffic,
    ::testing::Values(
        Traffic{"ItemBoundFastPin", 64, 16 << 20, {100}, 4000, false},
        Traffic{"ItemBoundSlowPin", 64, 16 << 20, {100}, 2000, true},
        Traffic{"ByteBound", 64, 64 << 10, {10 << 10}, 1500, true},
        // A sample above the byte bound still goes in once the queue is empty.
        Traffic{"SampleLargerThanTheBound", 8, 32 << 10, {1 << 10, 100 << 10, 3}, 600, true},
        Traffic{"OneItem", 1, 1 << 20, {50}, 1500, false},
        Traffic{"MixedSizes", 16, 256 << 10, {1, 60 << 10, 7 << 10, 0, 130 << 10}, 1500, true},
        Traffic{"BatchedFastPin", 64, 16 << 20, {100}, 4000, false, true},
        Traffic{"BatchedSlowPin", 64, 16 << 20, {100}, 2000, true, true},
        Traffic{"BatchedByteBound", 64, 64 << 10, {10 << 10}, 1500, true, true},
        Traffic{"BatchedOneItem", 1, 1 << 20, {50}, 1500, false, true}),
    [](const auto &info) { return std::string(info.param.name); });

// With batched wakes a waiting pin is woken for the first sample, then only once the queue
// holds as many as it drains to, when asked, and for the end of the stream.
TEST(SampleQueue, BatchedWakesComeAtTheDrainLevelWhenAskedAndAtTheEnd) {
  SourceSampleQueue queue(8, 1 << 20);
  queue.BatchWakes(true);
  Watchdog watchdog(&queue);
  std::mutex mutex;
  std::condition_variable changed;
  int received = 0;
  bool ended = false;
  SideThread pin(&queue, [&] {
    SourceSample sample;
    while (queue.Pop(&sample)) {
      std::lock_guard<std::mutex> lock(mutex);
      if (sample.endOfStream)
        ended = true;
      else
        ++received;
      changed.notify_all();
      if (ended) return;
    }
  });
  auto receivedWithin = [&](int count, std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, patience, [&] { return received >= count; });
  };
  auto waitForPin = [&] {
    // The pin's thread goes back to waiting once it has taken everything.
    for (int i = 0; i < 10000 && !queue.PinWaiting(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(queue.PinWaiting());
  };
  ASSERT_TRUE(queue.Push(Sample(0, 10)));
  EXPECT_TRUE(receivedWithin(1, 10s)) << "the first sample did not wake the pin";
  waitForPin();
  ASSERT_TRUE(queue.Push(Sample(1, 10)));
  ASSERT_TRUE(queue.Push(Sample(2, 10)));
  EXPECT_FALSE(receivedWithin(2, 50ms)) << "two samples of eight woke the pin";
  queue.WakePin();
  EXPECT_TRUE(receivedWithin(3, 10s));
  waitForPin();
  for (int i = 3; i < 6; ++i) ASSERT_TRUE(queue.Push(Sample(i, 10)));
  EXPECT_FALSE(receivedWithin(4, 50ms));
  ASSERT_TRUE(queue.Push(Sample(6, 10))); // four: what the queue drains to
  EXPECT_TRUE(receivedWithin(7, 10s));
  waitForPin();
  ASSERT_TRUE(queue.Push(End()));
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return ended; }));
  }
  EXPECT_FALSE(watchdog.Finish());
}

TEST(SampleQueue, AFullQueueTakesMoreOnlyOnceDrainedToHalf) {
  constexpr size_t kItems = 16;
  SourceSampleQueue queue(kItems, 1 << 20);
  Watchdog watchdog(&queue);
  for (size_t i = 0; i < kItems; ++i) ASSERT_TRUE(queue.Push(Sample(static_cast<int64_t>(i), 10)));
  SourceSample sample;
  // Room for a few is not enough to let the reader on...
  for (size_t i = 0; i < kItems / 2 - 1; ++i) {
    ASSERT_TRUE(queue.Pop(&sample));
    EXPECT_EQ(sample.packet->pts, static_cast<int64_t>(i));
  }
  std::atomic<bool> pushed{false};
  SideThread reader(&queue, [&] {
    queue.Push(Sample(static_cast<int64_t>(kItems), 10));
    pushed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pushed);
  // ...half is.
  ASSERT_TRUE(queue.Pop(&sample));
  reader.Join();
  EXPECT_TRUE(pushed);
  for (size_t i = kItems / 2; i <= kItems; ++i) {
    ASSERT_TRUE(queue.Pop(&sample));
    EXPECT_EQ(sample.packet->pts, static_cast<int64_t>(i));
  }
  EXPECT_FALSE(watchdog.Finish());
}

TEST(SampleQueue, CloseReleasesBothSides) {
  SourceSampleQueue empty(4, 1 << 20);
  std::atomic<int> popResult{-1};
  SideThread popper(&empty, [&] {
    SourceSample sample;
    popResult = empty.Pop(&sample) ? 1 : 0;
  });

  SourceSampleQueue full(2, 1 << 20);
  ASSERT_TRUE(full.Push(Sample(0, 1)));
  ASSERT_TRUE(full.Push(Sample(1, 1)));
  std::atomic<int> pushResult{-1};
  SideThread pusher(&full, [&] { pushResult = full.Push(Sample(2, 1)) ? 1 : 0; });

  std::this_thread::sleep_for(20ms); // most likely both wait by now; the outcome is the same
  empty.Close();
  full.Close();
  popper.Join();
  pusher.Join();
  EXPECT_EQ(popResult, 0);
  EXPECT_EQ(pushResult, 0);
  SourceSample sample;
  EXPECT_FALSE(full.Pop(&sample)); // what was queued is given up
  EXPECT_FALSE(full.Push(Sample(3, 1)));
}

TEST(SampleQueue, DiscardReleasesTheReaderAndResetOpensTheQueueAgain) {
  SourceSampleQueue queue(2, 1 << 20);
  ASSERT_TRUE(queue.Push(Sample(0, 1)));
  ASSERT_TRUE(queue.Push(Sample(1, 1)));
  std::atomic<int> pushResult{-1};
  std::thread pusher([&] { pushResult = queue.Push(Sample(2, 1)) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  queue.Discard();
  pusher.join();
  EXPECT_EQ(pushResult, 1);
  for (int i = 3; i < 10; ++i) EXPECT_TRUE(queue.Push(Sample(i, 1))); // dropped, never waits

  queue.Close();
  queue.Reset();
  ASSERT_TRUE(queue.Push(Sample(42, 1)));
  SourceSample sample;
  ASSERT_TRUE(queue.Pop(&sample));
  EXPECT_EQ(sample.packet->pts, 42);
}

// Sound frames joined into one sample: a frame joins where the frames before it end, within the
// slack, and while the sample stays within its bytes and its length; its bytes follow theirs. A
// frame that is marked, carries a type or is in another format than the sample starts its own.
struct JoinCase {
  const char *name;
  bool nextTimed;
  REFERENCE_TIME nextStart; // the sample holds one frame from 0 to 240000 of 1000 bytes
  size_t nextBytes;
  bool joins;
  bool nextDiscontinuity = false;
  uint32_t nextFormat = 0; // the sample's is 7
  bool nextTyped = false;
};

TEST(SampleJoin, AFrameJoinsWhereTheFramesBeforeItEnd) {
  const SampleJoinLimits limits{4000, 1'000'000, 1'000};
  const JoinCase cases[] = {
      {"right behind", true, 240000, 1000, true},
      {"within the slack, early", true, 239000, 1000, true},
      {"within the slack, late", true, 241000, 1000, true},
      {"a gap", true, 241001, 1000, false},
      {"an overlap", true, 238999, 1000, false},
      {"a time before the sample", true, 0, 1000, false},
      {"no time", false, 0, 1000, true},
      {"filling the bytes", true, 240000, 3000, true},
      {"past the bytes", true, 240000, 3001, false},
      {"in the same format", true, 240000, 1000, true, false, 7},
      {"a discontinuity", true, 240000, 1000, false, true, 7},
      {"without a time, a discontinuity", false, 0, 1000, false, true, 7},
      {"in another format", true, 240000, 1000, false, false, 8},
      {"without a time, in another format", false, 0, 1000, false, false, 8},
      {"carrying a type", true, 240000, 1000, false, false, 7, true},
  };
  for (const JoinCase &c : cases) {
    SCOPED_TRACE(c.name);
    SourceSample sample = Sample(1, 1000);
    sample.hasStart = sample.hasStop = true;
    sample.stop = 240000;
    SourceSample next = Sample(2, c.nextBytes);
    next.hasStart = next.hasStop = c.nextTimed;
    next.start = c.nextStart;
    next.stop = c.nextStart + 240000;
    if (c.nextFormat) sample.format = 7;
    next.format = c.nextFormat;
    next.discontinuity = c.nextDiscontinuity;
    if (c.nextTyped) next.mediaType = std::make_shared<const CMediaType>();
    EXPECT_EQ(CanJoin(sample, next, limits), c.joins);
  }
}

TEST(SampleJoin, JoinedFramesKeepTheirBytesAndTheSampleItsLength) {
  const SampleJoinLimits limits{1 << 20, 1'000'000, 1'000};
  SourceSample sample = Sample(0, 10);
  for (int i = 0; i < 10; ++i) sample.packet->data[i] = static_cast<uint8_t>(i);
  sample.offset = 3; // a header before the payload
  sample.hasStart = sample.hasStop = true;
  sample.stop = 240000;
  REFERENCE_TIME start = 240000;
  int frames = 1;
  for (;; ++frames) {
    SourceSample next = Sample(frames, 4);
    for (int i = 0; i < 4; ++i) next.packet->data[i] = static_cast<uint8_t>(10 * frames + i);
    next.offset = 1;
    next.hasStart = next.hasStop = true;
    // The container's times round to its clock: the lengths add up, not the rounding.
    next.start = start + (frames % 2 ? 1 : -1);
    next.stop = next.start + 240000;
    if (!CanJoin(sample, next, limits)) break;
    Join(sample, std::move(next));
    start += 240000;
  }
  // A tenth of a second at most: the first frame of 24 ms and three more.
  EXPECT_EQ(frames, 4);
  EXPECT_EQ(sample.stop, 4 * 240000);
  EXPECT_EQ(sample.PayloadSize(), 7u + 3 * 3);
  ASSERT_EQ(sample.joined.size(), 3u);
  for (size_t i = 0; i < sample.joined.size(); ++i) {
    const SourcePayload &part = sample.joined[i];
    EXPECT_EQ(PayloadBytes(part.packet, part.offset), 3u);
    EXPECT_EQ(part.packet->data[part.offset], 10 * (i + 1) + 1);
  }
  // A frame without a time ends what is known of the stop; only untimed frames follow it.
  SourceSample untimed = Sample(9, 4);
  ASSERT_TRUE(CanJoin(sample, untimed, limits));
  Join(sample, std::move(untimed));
  EXPECT_FALSE(sample.hasStop);
  SourceSample timed = Sample(10, 4);
  timed.hasStart = true;
  timed.start = 5 * 240000;
  EXPECT_FALSE(CanJoin(sample, timed, limits));
  EXPECT_TRUE(CanJoin(sample, Sample(11, 4), limits));
  // The end of the stream joins nothing, and nothing joins it.
  EXPECT_FALSE(CanJoin(sample, End(), limits));
  EXPECT_FALSE(CanJoin(End(), Sample(12, 4), limits));
}

} // namespace
} // namespace tavrimo::host::test
