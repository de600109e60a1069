// CMemAllocator as a pool of media samples, and CMediaSample's properties.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <streams.h>

#include "dshow/comptr.h"

namespace {

using tavrimo::com::ComPtr;
using namespace std::chrono_literals;

// The expectations here and in CommittedPool are EXPECT, not ASSERT, because a fatal assertion
// returns without a value and so compiles only in a function returning void. A failed creation is
// therefore recorded and the test goes on with whatever pointer it got.
ComPtr<IMemAllocator> NewAllocator() {
  ComPtr<IMemAllocator> allocator;
  EXPECT_EQ(CreateMemoryAllocator(allocator.Put()), S_OK);
  return allocator;
}

// The order is fixed: Commit refuses a pool with no size set, and SetProperties refuses one that
// is committed. The alignment defaults to 1 because 0 is answered with VFW_E_BADALIGN. The size
// granted can be larger than the size asked for, so callers that pass an alignment must not take
// `size` as the buffer's length.
ComPtr<IMemAllocator> CommittedPool(LONG count, LONG size, LONG align = 1, LONG prefix = 0) {
  ComPtr<IMemAllocator> allocator = NewAllocator();
  ALLOCATOR_PROPERTIES request{count, size, align, prefix};
  ALLOCATOR_PROPERTIES actual{};
  EXPECT_EQ(allocator->SetProperties(&request, &actual), S_OK);
  EXPECT_EQ(allocator->Commit(), S_OK);
  return allocator;
}

// One row of the table below. `actual` counts only when `expected` is S_OK; the refused rows leave
// it empty.
struct PropertiesCase {
  const char *name;
  ALLOCATOR_PROPERTIES request;
  HRESULT expected;
  ALLOCATOR_PROPERTIES actual;
};

class AllocatorProperties : public testing::TestWithParam<PropertiesCase> {};

// A granted request must answer S_OK and report what was really granted, and GetProperties must
// give back the rounded size rather than the requested one.
TEST_P(AllocatorProperties, AreGrantedOrRefused) {
  const PropertiesCase &c = GetParam();
  ComPtr<IMemAllocator> allocator = NewAllocator();
  ALLOCATOR_PROPERTIES request = c.request;
  // No row expects -1, so a field that SetProperties left unwritten fails the comparison.
  ALLOCATOR_PROPERTIES actual{-1, -1, -1, -1};
  EXPECT_EQ(allocator->SetProperties(&request, &actual), c.expected);
  if (c.expected != S_OK) return;
  EXPECT_EQ(actual.cBuffers, c.actual.cBuffers);
  EXPECT_EQ(actual.cbBuffer, c.actual.cbBuffer);
  EXPECT_EQ(actual.cbAlign, c.actual.cbAlign);
  EXPECT_EQ(actual.cbPrefix, c.actual.cbPrefix);
  ALLOCATOR_PROPERTIES stored{};
  ASSERT_EQ(allocator->GetProperties(&stored), S_OK);
  EXPECT_EQ(stored.cbBuffer, c.actual.cbBuffer);
}

// Prefix and buffer are rounded up together, then the prefix is taken off again. For {1, 10, 8,
// 4}: 10 + 4 = 14, rounded to 16, leaves 12 for the buffer; for {2, 100, 16, 0}: 100 becomes 112.
// Rounding 0x7FFFFFFF up to a multiple of 16 gives 0x80000000, which a LONG cannot hold, so it
// must be refused instead of wrapping to a negative size. The last argument turns each row's name
// into the test's name, so names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, AllocatorProperties,
    testing::Values(PropertiesCase{"AsAsked", {2, 100, 1, 0}, S_OK, {2, 100, 1, 0}},
                    PropertiesCase{"RoundedToTheAlignment", {2, 100, 16, 0}, S_OK, {2, 112, 16, 0}},
                    PropertiesCase{"PrefixInsideTheAlignment", {1, 10, 8, 4}, S_OK, {1, 12, 8, 4}},
                    PropertiesCase{"AlignmentNotAPowerOfTwo", {2, 100, 3, 0}, VFW_E_BADALIGN, {}},
                    PropertiesCase{"NoAlignment", {2, 100, 0, 0}, VFW_E_BADALIGN, {}},
                    PropertiesCase{"NegativeCount", {-1, 100, 1, 0}, E_INVALIDARG, {}},
                    PropertiesCase{"NegativeSize", {1, -100, 1, 0}, E_INVALIDARG, {}},
                    PropertiesCase{
                        "SizeOverflowsWhenRounded", {1, 0x7FFFFFFF, 16, 0}, E_INVALIDARG, {}}),
    [](const testing::TestParamInfo<PropertiesCase> &info) { return info.param.name; });

// A count of zero passes SetProperties, and only Commit turns it down. Both failed commits leave
// the allocator uncommitted, so GetBuffer answers at once instead of waiting for a buffer that
// could not come.
TEST(MemAllocator, CommitNeedsUsableProperties) {
  ComPtr<IMemAllocator> allocator = NewAllocator();
  EXPECT_EQ(allocator->Commit(), VFW_E_SIZENOTSET);
  ALLOCATOR_PROPERTIES request{0, 100, 1, 0};
  ALLOCATOR_PROPERTIES actual{};
  ASSERT_EQ(allocator->SetProperties(&request, &actual), S_OK);
  EXPECT_EQ(allocator->Commit(), VFW_E_SIZENOTSET);
  IMediaSample *sample = nullptr;
  EXPECT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
  EXPECT_EQ(sample, nullptr);
}

// Asking for 100 bytes with alignment 32 and prefix 8 gives 100 + 8 = 108, rounded to 128, less
// the prefix: 120 usable bytes. All three samples are kept until the end, so that a buffer lent
// twice would show up as a repeated pointer.
TEST(MemAllocator, LendsEachBufferOnceAlignedAndZeroed) {
  ComPtr<IMemAllocator> allocator = CommittedPool(3, 100, 32, 8);
  std::vector<IMediaSample *> lent;
  std::set<BYTE *> pointers;
  for (int i = 0; i < 3; ++i) {
    IMediaSample *sample = nullptr;
    ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
    BYTE *data = nullptr;
    ASSERT_EQ(sample->GetPointer(&data), S_OK);
    // The alignment holds for the start of the prefix, not for the pointer that GetPointer
    // returns.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data - 8) % 32, 0u);
    EXPECT_EQ(sample->GetSize(), 120);
    EXPECT_EQ(sample->GetActualDataLength(), 120);
    // Starts at -8 to take in the prefix, so all 128 bytes are checked. Earlier samples have been
    // filled with 0xEE by then, so an overlap with one of them would show here as a non-zero byte.
    for (LONG b = -8; b < sample->GetSize(); ++b) ASSERT_EQ(data[b], 0) << b;
    std::memset(data - 8, 0xEE, 128); // the prefix and the buffer are the sample's own
    pointers.insert(data);
    lent.push_back(sample);
  }
  EXPECT_EQ(pointers.size(), 3u);
  IMediaSample *extra = nullptr;
  // With the pool used up, a call without AM_GBF_NOWAIT would block this thread for good, since it
  // is the one holding the buffers.
  EXPECT_EQ(allocator->GetBuffer(&extra, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);
  for (IMediaSample *sample : lent) sample->Release();
}

// The pool has a single buffer, so the second GetBuffer can only hand out the one just returned.
// Every property is first set to something other than its default; a stale value left by the
// previous holder would otherwise reach the next one as if it described the new data.
TEST(MemAllocator, ReturnedBufferComesBackWithItsPropertiesReset) {
  ComPtr<IMemAllocator> allocator = CommittedPool(1, 16);
  IMediaSample *sample = nullptr;
  ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
  REFERENCE_TIME start = 10, stop = 20;
  sample->SetTime(&start, &stop);
  sample->SetSyncPoint(TRUE);
  sample->SetPreroll(TRUE);
  sample->SetDiscontinuity(TRUE);
  sample->SetActualDataLength(3);
  CMediaType type(&MEDIATYPE_Video);
  sample->SetMediaType(&type);
  BYTE *first = nullptr;
  sample->GetPointer(&first);
  // Dropping the last reference gives the buffer back to the pool; `sample` must not be used again
  // until GetBuffer has refilled it.
  sample->Release();

  ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
  BYTE *again = nullptr;
  sample->GetPointer(&again);
  EXPECT_EQ(again, first);
  EXPECT_EQ(sample->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);
  EXPECT_EQ(sample->IsSyncPoint(), S_FALSE);
  EXPECT_EQ(sample->IsPreroll(), S_FALSE);
  EXPECT_EQ(sample->IsDiscontinuity(), S_FALSE);
  // The length goes back to the full buffer size, 16, and not to the 3 set by the last holder.
  EXPECT_EQ(sample->GetActualDataLength(), 16);
  AM_MEDIA_TYPE *attached = nullptr;
  EXPECT_EQ(sample->GetMediaType(&attached), S_FALSE);
  EXPECT_EQ(attached, nullptr);
  sample->Release();
}

// Two separate conditions block a change: the committed state, and after Decommit any buffer still
// lent. Only when the last buffer is back may the pool be rebuilt with another size, here from 16
// to 32 bytes.
TEST(MemAllocator, PropertiesAreFixedWhileCommittedOrWhileBuffersAreOut) {
  ComPtr<IMemAllocator> allocator = CommittedPool(1, 16);
  ALLOCATOR_PROPERTIES request{2, 32, 1, 0};
  ALLOCATOR_PROPERTIES actual{};
  EXPECT_EQ(allocator->SetProperties(&request, &actual), VFW_E_ALREADY_COMMITTED);
  IMediaSample *sample = nullptr;
  ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
  ASSERT_EQ(allocator->Decommit(), S_OK);
  EXPECT_EQ(allocator->SetProperties(&request, &actual), VFW_E_BUFFERS_OUTSTANDING);
  sample->Release();
  EXPECT_EQ(allocator->SetProperties(&request, &actual), S_OK);
  ASSERT_EQ(allocator->Commit(), S_OK);
  ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(sample->GetSize(), 32);
  sample->Release();
}

// Decommit stops further lending but must not free memory that a holder may still be writing to.
TEST(MemAllocator, DecommitKeepsLentBuffersUsableUntilTheyComeBack) {
  ComPtr<IMemAllocator> allocator = CommittedPool(2, 64);
  IMediaSample *sample = nullptr;
  ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
  ASSERT_EQ(allocator->Decommit(), S_OK);
  IMediaSample *refused = nullptr;
  EXPECT_EQ(allocator->GetBuffer(&refused, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
  BYTE *data = nullptr;
  ASSERT_EQ(sample->GetPointer(&data), S_OK);
  std::memset(data, 0x42, 64);
  // Committed again before the buffer came back: the same pool serves on.
  ASSERT_EQ(allocator->Commit(), S_OK);
  sample->Release();
  IMediaSample *a = nullptr;
  IMediaSample *b = nullptr;
  // Both calls wait without limit if the pool is short, so they return only if the buffer lent
  // across the Decommit really went back to the free ones.
  ASSERT_EQ(allocator->GetBuffer(&a, nullptr, nullptr, 0), S_OK);
  ASSERT_EQ(allocator->GetBuffer(&b, nullptr, nullptr, 0), S_OK);
  a->Release();
  b->Release();
}

// The inner scope drops the test's only reference to the allocator while one of its buffers is
// still lent.
TEST(MemAllocator, OutlivesItsLastUser) {
  IMediaSample *sample = nullptr;
  {
    ComPtr<IMemAllocator> allocator = CommittedPool(1, 8);
    ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
    allocator->Decommit();
  }
  // The buffer holds the allocator: its memory is still there, and the last release frees
  // both (the sanitizer build sees any use after free or leak).
  BYTE *data = nullptr;
  ASSERT_EQ(sample->GetPointer(&data), S_OK);
  std::memset(data, 1, 8);
  sample->Release();
}

// The pool's only buffer is held here, so the second thread has to block inside GetBuffer until
// the release below.
TEST(MemAllocator, GetBufferWaitsUntilABufferComesBack) {
  ComPtr<IMemAllocator> allocator = CommittedPool(1, 8);
  IMediaSample *held = nullptr;
  ASSERT_EQ(allocator->GetBuffer(&held, nullptr, nullptr, 0), S_OK);
  std::atomic<bool> returned{false};
  auto waiter = std::async(std::launch::async, [&] {
    IMediaSample *sample = nullptr;
    HRESULT hr = allocator->GetBuffer(&sample, nullptr, nullptr, 0);
    returned = true;
    // Given back before the task ends, so the pool is whole again when the allocator goes away.
    if (sample) sample->Release();
    return hr;
  });
  // Time for the other thread to get into GetBuffer. `returned` can become true only after the
  // release, so a late start of that thread cannot fail the check.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  held->Release();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), S_OK);
}

// The held buffer stays out until every waiter has answered, so none of them can succeed by
// getting it. A waiter that reaches GetBuffer only after the Decommit gets the same
// VFW_E_NOT_COMMITTED, so the result does not depend on the sleep being long enough.
TEST(MemAllocator, DecommitReleasesEveryWaiter) {
  ComPtr<IMemAllocator> allocator = CommittedPool(1, 8);
  IMediaSample *held = nullptr;
  ASSERT_EQ(allocator->GetBuffer(&held, nullptr, nullptr, 0), S_OK);
  std::vector<std::future<HRESULT>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] {
      IMediaSample *sample = nullptr;
      HRESULT hr = allocator->GetBuffer(&sample, nullptr, nullptr, 0);
      if (sample) sample->Release();
      return hr;
    }));
  }
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(allocator->Decommit(), S_OK);
  for (auto &waiter : waiters) {
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), VFW_E_NOT_COMMITTED);
  }
  held->Release();
}

// Four threads share two buffers, so at least two compete at any moment when all are running. Each
// writes its id and reads it back before releasing; another id in the buffer means two holders at
// once.
TEST(MemAllocator, NeverLendsOneBufferToTwoHolders) {
  ComPtr<IMemAllocator> allocator = CommittedPool(2, sizeof(int));
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (int id = 1; id <= 4; ++id) {
    // `id` is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([&, id] {
      for (int round = 0; round < 300; ++round) {
        IMediaSample *sample = nullptr;
        if (allocator->GetBuffer(&sample, nullptr, nullptr, 0) != S_OK) {
          ++clashes;
          return;
        }
        BYTE *data = nullptr;
        sample->GetPointer(&data);
        std::memcpy(data, &id, sizeof id);
        // Gives the others a chance to run between write and read, which is when a doubly lent
        // buffer would be overwritten.
        std::this_thread::yield();
        int seen = 0;
        std::memcpy(&seen, data, sizeof seen);
        if (seen != id) ++clashes;
        sample->Release();
      }
    });
  }
  // The threads use `allocator` and `clashes` by reference, so they must end before the count is
  // read and before either goes out of scope.
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(clashes.load(), 0);
}

// Both pools have the same shape, so only the owner of the sample can tell them apart. The refusal
// must leave the sample as it was: its Release afterwards still returns it to `other`.
TEST(MemAllocator, RefusesBuffersItDidNotLend) {
  ComPtr<IMemAllocator> one = CommittedPool(1, 8);
  ComPtr<IMemAllocator> other = CommittedPool(1, 8);
  IMediaSample *sample = nullptr;
  ASSERT_EQ(other->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(one->ReleaseBuffer(sample), E_INVALIDARG);
  EXPECT_EQ(one->ReleaseBuffer(nullptr), E_POINTER);
  sample->Release();
}

// ---------------------------------------------------------------------------------------

class MediaSampleTest : public testing::Test {
protected:
  // The sample wraps the fixture's own array and is given no allocator. AddRef takes the reference
  // that TearDown gives up.
  void SetUp() override {
    HRESULT hr = S_OK;
    sample = new CMediaSample(NAME("sample"), nullptr, &hr, buffer, sizeof buffer);
    ASSERT_EQ(hr, S_OK);
    sample->AddRef();
  }
  void TearDown() override { sample->Release(); }
  // TearDown runs before the fixture's members are destroyed, so the array outlives the sample
  // that points into it.
  BYTE buffer[32] = {};
  CMediaSample *sample = nullptr;
};

// Stream times and media times are stored apart: media times are still unset after stream times
// have been set and cleared.
TEST_F(MediaSampleTest, TimesAnswerWhatWasSet) {
  REFERENCE_TIME start = 0, stop = 0;
  EXPECT_EQ(sample->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);
  REFERENCE_TIME setStart = 400, setStop = 900;
  ASSERT_EQ(sample->SetTime(&setStart, &setStop), S_OK);
  EXPECT_EQ(sample->GetTime(&start, &stop), S_OK);
  EXPECT_EQ(start, 400);
  EXPECT_EQ(stop, 900);
  // With no stop time, GetTime still succeeds but says so in its code, and fills in start + 1: 400
  // gives 401.
  ASSERT_EQ(sample->SetTime(&setStart, nullptr), S_OK);
  EXPECT_EQ(sample->GetTime(&start, &stop), VFW_S_NO_STOP_TIME);
  EXPECT_EQ(stop, 401);
  // A null start clears both times.
  ASSERT_EQ(sample->SetTime(nullptr, nullptr), S_OK);
  EXPECT_EQ(sample->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);
  EXPECT_EQ(sample->GetTime(nullptr, &stop), E_POINTER);

  LONGLONG mediaStart = 0, mediaStop = 0;
  EXPECT_EQ(sample->GetMediaTime(&mediaStart, &mediaStop), VFW_E_MEDIA_TIME_NOT_SET);
  LONGLONG setMediaStart = 3, setMediaStop = 4;
  ASSERT_EQ(sample->SetMediaTime(&setMediaStart, &setMediaStop), S_OK);
  EXPECT_EQ(sample->GetMediaTime(&mediaStart, &mediaStop), S_OK);
  EXPECT_EQ(mediaStart, 3);
  EXPECT_EQ(mediaStop, 4);
}

// Lengths from 0 up to the full 32 are accepted, both ends included. A refused length changes
// nothing, so the 0 set before the two failures is still there.
TEST_F(MediaSampleTest, DataLengthStaysInsideTheBuffer) {
  EXPECT_EQ(sample->SetActualDataLength(32), S_OK);
  EXPECT_EQ(sample->SetActualDataLength(0), S_OK);
  EXPECT_EQ(sample->SetActualDataLength(33), VFW_E_BUFFER_OVERFLOW);
  EXPECT_EQ(sample->SetActualDataLength(-1), VFW_E_BUFFER_OVERFLOW);
  EXPECT_EQ(sample->GetActualDataLength(), 0);
}

TEST_F(MediaSampleTest, AttachedTypeIsACopyOfItsOwn) {
  CMediaType type(&MEDIATYPE_Audio);
  const BYTE format[4] = {1, 2, 3, 4};
  type.SetFormat(format, sizeof format);
  ASSERT_EQ(sample->SetMediaType(&type), S_OK);
  // Frees the format block of the source type; the sample can answer with the four bytes below
  // only if it copied the block and not just the pointer.
  type.ResetFormatBuffer();
  AM_MEDIA_TYPE *attached = nullptr;
  ASSERT_EQ(sample->GetMediaType(&attached), S_OK);
  ASSERT_NE(attached, nullptr);
  EXPECT_EQ(attached->majortype, MEDIATYPE_Audio);
  ASSERT_EQ(attached->cbFormat, 4u);
  EXPECT_EQ(std::memcmp(attached->pbFormat, format, 4), 0);
  // GetMediaType hands the caller a copy to free, format block included.
  DeleteMediaType(attached);
  // Null detaches the type, after which GetMediaType answers S_FALSE rather than an error.
  ASSERT_EQ(sample->SetMediaType(nullptr), S_OK);
  EXPECT_EQ(sample->GetMediaType(&attached), S_FALSE);
}

} // namespace
