// Debug builds check that each part of the video decoder is touched only by the thread that
// holds it: the picture decoder by the worker while it runs, the picture output by the worker
// between hand-offs and by the delivery thread while it delivers. A touch from any other
// thread ends the process.
#include <gtest/gtest.h>

#include <thread>

#include "Reference.h"
#include "VideoGraph.h"
#include "video/ThreadOwner.h"

namespace tavrimo::test {
namespace {

constexpr const char *NotOwned = "does not own it";

TEST(ThreadOwner, AClaimedPartIsTheClaimingThreadsAlone) {
  ThreadOwner owner;
  // Unclaimed, anyone may touch it.
  owner.Check();
  std::thread([&] {
    owner.Claim();
    owner.Check();
    owner.Claim(); // again, by the holder
  }).join();
  EXPECT_DEBUG_DEATH(owner.Check(), NotOwned);
  EXPECT_DEBUG_DEATH(owner.Claim(), NotOwned);
  // Only the holder lets go.
  owner.Release();
  EXPECT_DEBUG_DEATH(owner.Check(), NotOwned);
}

TEST(ThreadOwner, APartLetGoIsAnyonesAgain) {
  ThreadOwner owner;
  std::thread([&] {
    owner.Claim();
    owner.Release();
  }).join();
  owner.Check();
  owner.Claim();
  owner.Check();
  owner.Release();
  std::thread([&] { owner.Check(); }).join();
}

// The graph's own threads hold the parts; the test thread, touching them, is the intruder.
class Ownership : public ::testing::Test {
protected:
  void SetUp() override {
#ifdef NDEBUG
    GTEST_SKIP() << "the ownership checks exist in debug builds only";
#endif
    // The child process runs the test again up to the touch, with the graph's threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }

  const std::string path = FixturePath("m2v_noB.m2v");
  const VideoStreamInfo info = ProbeVideo(path);
  const std::vector<std::vector<uint8_t>> frames =
      CutFrames(ReadFile(path), AV_CODEC_ID_MPEG2VIDEO);
  VideoGraph graph{FixtureInputType(false, info.width, info.height), 65536, MEDIASUBTYPE_IYUV};

  void Start(size_t count) {
    ASSERT_EQ(graph.Connect(), S_OK);
    ASSERT_EQ(graph.Pause(), S_OK);
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(graph.feed->Push(frames[i]), S_OK);
  }
  void Finish() {
    graph.renderer->BlockReceive(false);
    for (size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(graph.feed->Push(frames[i]), S_OK);
    ASSERT_EQ(graph.feed->EndOfStream(), S_OK);
    ASSERT_TRUE(graph.renderer->WaitForEndOfStream(1, kPatience));
    ASSERT_EQ(graph.Stop(), S_OK);
    // Stopped, the parts are the filter's own calls' again.
    EXPECT_FALSE(Access::PictureDecoderOf(*graph.decoder).HasContext());
    EXPECT_FALSE(Access::UpdateOutputLayout(*graph.decoder, nullptr));
  }
};

TEST_F(Ownership, TheWorkerHoldsThePictureDecoderWhileItRuns) {
  Start(3);
  // A picture came out: the worker has begun, and waits for the next sample.
  ASSERT_TRUE(graph.renderer->WaitForSamples(1, kPatience));
  EXPECT_DEATH(Access::PictureDecoderOf(*graph.decoder).HasContext(), NotOwned);
  Finish();
}

TEST_F(Ownership, TheDeliveryThreadHoldsThePictureOutputWhileItDelivers) {
  graph.renderer->BlockReceive(true, BlockPoint::AfterRecording);
  Start(3);
  // The delivery thread is held in the renderer's Receive, between filling the buffer and
  // letting go of the output.
  ASSERT_TRUE(graph.renderer->WaitUntilBlocked(kPatience));
  EXPECT_DEATH(Access::UpdateOutputLayout(*graph.decoder, nullptr), NotOwned);
  Finish();
}

} // namespace
} // namespace tavrimo::test
