// The decoder's input queue on its own: Receive against a filter whose worker takes nothing,
// back-pressure, flushes, end of stream, quality messages and stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "KMediaSample.h"
#include "VideoGraph.h"

namespace tavrimo::test {
namespace {

using namespace std::chrono_literals;

class Queue : public ::testing::Test {
protected:
  // The fixture holds a reference of its own to the sample for the whole test, and the destructor
  // gives it back; the tests pass this one sample to Receive again and again.
  Queue() {
    input->AddRef();
    // What StartStreaming does for Receive, without a worker to empty the queue.
    SetEvent(Access::RoomEvent(*decoder));
  }
  ~Queue() override { input->Release(); }

  // Removes the front entry as the worker does.
  void TakeOne() {
    // The entry is released and removed under the queue's mutex, since a Receive may be waiting on
    // another thread. The queue must not be empty: front() has no check of its own.
    WaitForSingleObject(Access::QueueMutex(*decoder), INFINITE);
    Access::SampleQueue(*decoder).front()->Release();
    Access::SampleQueue(*decoder).pop_front();
    // Set without looking at the length: from 201 entries one removal leaves 200, enough for one
    // waiting call to go on.
    SetEvent(Access::RoomEvent(*decoder));
    ReleaseMutex(Access::QueueMutex(*decoder));
  }

  // Declared before decoder, whose constructor gets its address: members are initialised in
  // declaration order, so further down its S_OK would overwrite a result already stored.
  HRESULT constructed = S_OK;
  VideoDecoderFilter *decoder = new VideoDecoderFilter(nullptr, &constructed);
  Held<VideoDecoderFilter> hold{decoder};
  const BYTE bytes[4] = {0, 0, 1, 0xB3};
  KMediaSample *input = new KMediaSample(bytes, 4);
};

// A Receive on a thread of its own, as the upstream thread calls it.
class PendingReceive {
public:
  // The thread's body writes result before done, so whoever sees done set finds the result
  // complete.
  PendingReceive(VideoDecoderFilter *decoder, IMediaSample *sample)
      : thread([=, this] {
          result = decoder->Receive(sample);
          done = true;
        }) {}
  // Destroying a joinable std::thread ends the process, so a scope left without Join still waits
  // here. The call must have been let go by then, through room or a stop, or this blocks.
  ~PendingReceive() {
    if (thread.joinable()) thread.join();
  }
  // To be called once: a second join on the same thread throws. Joining first makes the plain read
  // of result free of a race.
  HRESULT Join() {
    thread.join();
    return result;
  }
  std::atomic<bool> done{false};

private:
  HRESULT result = E_FAIL;
  // Last, so that done and result have their initial values before the thread starts and writes
  // them.
  std::thread thread;
};

TEST_F(Queue, TheCallAfterThe201stWaitsForRoom) {
  ASSERT_EQ(constructed, S_OK);
  // The 200th sample still leaves the room event set; only the 201st, which goes past the limit,
  // clears it.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(decoder->Receive(input), S_OK);
  EXPECT_TRUE(Signalled(Access::RoomEvent(*decoder)));
  ASSERT_EQ(decoder->Receive(input), S_OK);
  EXPECT_EQ(Access::QueueLength(*decoder), 201u);
  EXPECT_FALSE(Signalled(Access::RoomEvent(*decoder)));
  EXPECT_TRUE(Signalled(Access::DataEvent(*decoder)));

  {
    PendingReceive waiting(decoder, input);
    // Time for the thread to reach its wait; a Receive that did not wait would be done long
    // before.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(waiting.done);
    EXPECT_EQ(Access::QueueLength(*decoder), 201u);
    // 201 entries become 200, and the waiting call's sample makes them 201 again, which closes the
    // queue for the next block.
    TakeOne();
    EXPECT_EQ(waiting.Join(), S_OK);
    EXPECT_EQ(Access::QueueLength(*decoder), 201u);
  }
  {
    // Stopping releases a waiting call, which then queues nothing.
    PendingReceive waiting(decoder, input);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(waiting.done);
    // With no worker the stop leaves the 201 entries in place, so an unchanged length shows that
    // the released call added nothing.
    decoder->Stop();
    EXPECT_EQ(waiting.Join(), S_OK);
    EXPECT_EQ(Access::QueueLength(*decoder), 201u);
  }
}

// The queue is bounded by its bytes too: samples of 24 MiB close it at the third (72 MiB).
TEST_F(Queue, SamplesPastTheByteLimitWaitForRoom) {
  ASSERT_EQ(constructed, S_OK);
  const std::vector<BYTE> big(24 << 20, 0);
  KMediaSample *large = new KMediaSample(big.data(), static_cast<LONG>(big.size()));
  large->AddRef();
  // Two samples are 48 MiB, under the 64 MiB limit, so the queue stays open; the third takes it
  // past.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(decoder->Receive(large), S_OK);
  EXPECT_TRUE(Signalled(Access::RoomEvent(*decoder)));
  ASSERT_EQ(decoder->Receive(large), S_OK);
  EXPECT_FALSE(Signalled(Access::RoomEvent(*decoder)));
  {
    // Even a sample of 4 bytes waits, with only 3 entries queued: the bytes alone keep the queue
    // closed.
    PendingReceive waiting(decoder, input);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(waiting.done);
    EXPECT_EQ(Access::QueueLength(*decoder), 3u);
    decoder->Stop();
    EXPECT_EQ(waiting.Join(), S_OK);
  }
  large->Release();
}

TEST_F(Queue, EachEntryIsACopyOfItsOwn) {
  ASSERT_EQ(decoder->Receive(input), S_OK);
  ASSERT_EQ(Access::QueueLength(*decoder), 1u);
  // Read without the mutex, as no other thread uses the queue in this test.
  KMediaSample *copy = Access::SampleQueue(*decoder).front();
  EXPECT_NE(copy, input);
  BYTE *data = nullptr;
  ASSERT_EQ(copy->GetPointer(&data), S_OK);
  ASSERT_EQ(copy->GetActualDataLength(), 4);
  EXPECT_EQ(data[3], 0xB3);
  BYTE *original = nullptr;
  input->GetPointer(&original);
  EXPECT_NE(data, original);
}

TEST_F(Queue, CopyThatCannotBeMadeIsNotQueued) {
  tavrimo::FailNextSampleBufferAllocations(1);
  EXPECT_EQ(decoder->Receive(input), E_OUTOFMEMORY);
  tavrimo::FailNextSampleBufferAllocations(0);
  EXPECT_EQ(Access::QueueLength(*decoder), 0u);
  // A failed copy must not wake the worker, which would find nothing to take.
  EXPECT_FALSE(Signalled(Access::DataEvent(*decoder)));
}

TEST_F(Queue, FlushEmptiesTheQueueAndDropsWhatArrivesMeanwhile) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(decoder->Receive(input), S_OK);
  ASSERT_EQ(decoder->EndOfStream(), S_OK);
  // Five samples are far from the limit, so the event is still set; cleared by hand, it can only
  // be set again by BeginFlush.
  ResetEvent(Access::RoomEvent(*decoder));
  decoder->BeginFlush();
  EXPECT_EQ(Access::QueueLength(*decoder), 0u);
  EXPECT_TRUE(Signalled(Access::RoomEvent(*decoder)));
  EXPECT_FALSE(Signalled(Access::DataEvent(*decoder)));
  EXPECT_FALSE(Access::EndOfStreamPending(*decoder));
  // A sample arriving during the flush is dropped, yet upstream gets S_OK and not an error.
  EXPECT_EQ(decoder->Receive(input), S_OK);
  EXPECT_EQ(Access::QueueLength(*decoder), 0u);
  // Waiting for a sequence header starts with EndFlush, not with BeginFlush.
  EXPECT_FALSE(Access::WaitsForSequenceHeader(*decoder));
  decoder->EndFlush();
  EXPECT_TRUE(Access::WaitsForSequenceHeader(*decoder));
  EXPECT_FALSE(Access::Flushing(*decoder));
  EXPECT_EQ(decoder->Receive(input), S_OK);
  EXPECT_EQ(Access::QueueLength(*decoder), 1u);
}

TEST_F(Queue, EndOfStreamWakesTheWorker) {
  // Nothing is queued, so the signal checked below can come only from EndOfStream.
  ASSERT_FALSE(Signalled(Access::DataEvent(*decoder)));
  EXPECT_EQ(decoder->EndOfStream(), S_OK);
  EXPECT_TRUE(Access::EndOfStreamPending(*decoder));
  EXPECT_TRUE(Signalled(Access::DataEvent(*decoder)));
}

TEST_F(Queue, StopWithoutAWorkerDoesNotWait) {
  const auto begin = std::chrono::steady_clock::now();
  decoder->Stop();
  // A second stop finds nothing left to end and must return as well.
  decoder->Stop();
  EXPECT_EQ(Access::WorkerThread(*decoder), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

// What waits in the queue, as an application asks for it: the samples and their bytes as they
// come and go, and the bounds the queue holds upstream at.
TEST_F(Queue, TheBuffersInterfaceSaysWhatWaits) {
  IVideoDecoderBuffers *buffers = nullptr;
  ASSERT_EQ(decoder->NonDelegatingQueryInterface(IID_IVideoDecoderBuffers,
                                                 reinterpret_cast<void **>(&buffers)),
            S_OK);
  ASSERT_NE(buffers, nullptr);
  struct Fill {
    // Starting values that no check below expects, so a field GetBuffering leaves unwritten fails
    // the test.
    DWORD samples = 99;
    LONGLONG bytes = -1, parser = -1;
  };
  auto fill = [&] {
    Fill f;
    EXPECT_EQ(buffers->GetBuffering(&f.samples, &f.bytes, &f.parser), S_OK);
    return f;
  };
  Fill now = fill();
  EXPECT_EQ(now.samples, 0u);
  EXPECT_EQ(now.bytes, 0);
  EXPECT_EQ(now.parser, 0); // no worker has parsed anything
  for (int i = 0; i < 7; ++i) ASSERT_EQ(decoder->Receive(input), S_OK);
  now = fill();
  EXPECT_EQ(now.samples, 7u);
  // Seven copies of 4 bytes each.
  EXPECT_EQ(now.bytes, 28);
  TakeOne();
  now = fill();
  EXPECT_EQ(now.samples, 6u);
  decoder->BeginFlush();
  now = fill();
  EXPECT_EQ(now.samples, 0u);
  EXPECT_EQ(now.bytes, 0);
  decoder->EndFlush();

  DWORD maxSamples = 0;
  LONGLONG maxBytes = 0, maxParser = 0;
  ASSERT_EQ(buffers->GetLimits(&maxSamples, &maxBytes, &maxParser), S_OK);
  EXPECT_EQ(maxSamples, 200u);
  EXPECT_EQ(maxBytes, 64 << 20);
  EXPECT_EQ(maxParser, 64 << 20);
  // GetLimits reads the parser's limit anew at each call, so the change shows at once.
  Access::AccumulatorLimit(*decoder) = 50000;
  ASSERT_EQ(buffers->GetLimits(&maxSamples, &maxBytes, &maxParser), S_OK);
  EXPECT_EQ(maxParser, 50000);

  DWORD samples = 0;
  LONGLONG bytes = 0;
  // One null pointer among the three is enough for E_POINTER, whichever place it has.
  EXPECT_EQ(buffers->GetBuffering(nullptr, &bytes, &bytes), E_POINTER);
  EXPECT_EQ(buffers->GetBuffering(&samples, &bytes, nullptr), E_POINTER);
  EXPECT_EQ(buffers->GetLimits(&samples, nullptr, &bytes), E_POINTER);
  buffers->Release();
}

TEST(AlterQuality, ActsOnMoreThanTwentySecondsOfLateness) {
  const struct {
    REFERENCE_TIME late;
    bool skip;
  } cases[] = {{200000000, false},  {200000001, true},     {-1, false},
               {-200000001, false}, {0x100000000LL, true}, {0, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.late);
    HRESULT hr = S_OK;
    // A new decoder for each case, so that a skip requested by one does not show in the next.
    auto *decoder = new VideoDecoderFilter(nullptr, &hr);
    Held<VideoDecoderFilter> hold(decoder);
    DebugCapture debug;
    Quality q{};
    q.Type = Famine;
    q.Proportion = 500;
    q.Late = c.late;
    EXPECT_EQ(decoder->AlterQuality(q), S_OK);
    EXPECT_EQ(Access::SkipRequested(*decoder), c.skip);
    EXPECT_EQ(debug.Count("skip\n"), c.skip ? 1 : 0);
  }
}

} // namespace
} // namespace tavrimo::test
