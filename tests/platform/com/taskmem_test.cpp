// The task allocator and its failure hook.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "com/taskmem.h"

namespace comtest {
namespace {

using tavrimo::com::FailNextTaskAllocations;

// The failure count is shared across threads and outlives a test body. Resetting it in the
// destructor also covers a test that an ASSERT ends early, so leftover failures cannot reach the
// next test.
struct TaskMem : testing::Test {
  ~TaskMem() override { FailNextTaskAllocations(0); }
};

TEST_F(TaskMem, BlocksAreUsableAlignedAndFreeable) {
  for (SIZE_T size : {SIZE_T(0), SIZE_T(1), SIZE_T(88), SIZE_T(1) << 20}) {
    SCOPED_TRACE(size);
    void *block = CoTaskMemAlloc(size);
    ASSERT_NE(block, nullptr) << "a zero-byte request still gives a block";
    // Format blocks hold 64-bit fields.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u);
    // Writes the full requested size. A zero-byte block has no byte that may be written.
    if (size) std::memset(block, 0xAB, size);
    CoTaskMemFree(block);
  }
  CoTaskMemFree(nullptr);
}

TEST_F(TaskMem, ReallocKeepsTheContents) {
  auto *block = static_cast<unsigned char *>(CoTaskMemAlloc(16));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 16; ++i) block[i] = static_cast<unsigned char>(i);
  // Growing from 16 to 4096 bytes may move the block, so only the returned pointer may be used
  // afterwards.
  block = static_cast<unsigned char *>(CoTaskMemRealloc(block, 4096));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(block[i], i);
  block = static_cast<unsigned char *>(CoTaskMemRealloc(block, 8));
  ASSERT_NE(block, nullptr);
  // After shrinking, only the first 8 bytes still belong to the block.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(block[i], i);
  // A zero size frees the block.
  EXPECT_EQ(CoTaskMemRealloc(block, 0), nullptr);
  // No block: a fresh allocation.
  void *fresh = CoTaskMemRealloc(nullptr, 32);
  ASSERT_NE(fresh, nullptr);
  CoTaskMemFree(fresh);
}

TEST_F(TaskMem, InjectedFailuresCountDownAndCanBeCancelled) {
  FailNextTaskAllocations(2);
  EXPECT_EQ(CoTaskMemAlloc(8), nullptr);
  // A reallocation without a block draws on the same count as CoTaskMemAlloc, so this uses up the
  // second failure.
  EXPECT_EQ(CoTaskMemRealloc(nullptr, 8), nullptr);
  void *block = CoTaskMemAlloc(8);
  ASSERT_NE(block, nullptr) << "only two allocations should have failed";
  FailNextTaskAllocations(1);
  // A failed reallocation leaves the block as it was.
  std::memset(block, 0x5A, 8);
  EXPECT_EQ(CoTaskMemRealloc(block, 64), nullptr);
  EXPECT_EQ(static_cast<unsigned char *>(block)[7], 0x5A);
  // The failed reallocation consumed the single injected failure, so this one succeeds.
  void *after = CoTaskMemAlloc(8);
  EXPECT_NE(after, nullptr);
  CoTaskMemFree(after);

  FailNextTaskAllocations(5);
  // A new call replaces the count instead of adding to it: 5 followed by 0 leaves none.
  FailNextTaskAllocations(0);
  after = CoTaskMemAlloc(8);
  EXPECT_NE(after, nullptr);
  CoTaskMemFree(after);
  FailNextTaskAllocations(-3); // taken as none
  after = CoTaskMemAlloc(8);
  EXPECT_NE(after, nullptr);
  CoTaskMemFree(after);
  CoTaskMemFree(block);
}

// 4 threads of 100 allocations make 400 attempts, of which exactly 150 must fail, whichever
// threads get them. If two threads could consume the same unit of the count, more than 150 would
// fail.
TEST_F(TaskMem, InjectedFailuresAreCountedExactlyAcrossThreads) {
  constexpr int kThreads = 4, kEach = 100, kFailures = 150;
  FailNextTaskAllocations(kFailures);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        void *block = CoTaskMemAlloc(16);
        if (block)
          CoTaskMemFree(block);
        else
          ++failed;
      }
    });
  // The threads use the locals by reference, so they must finish before the total is read and the
  // locals go away.
  for (auto &t : threads) t.join();
  EXPECT_EQ(failed.load(), kFailures);
}

} // namespace
} // namespace comtest
