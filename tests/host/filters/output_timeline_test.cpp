// The instant both output files start from: which stream's first sample sets it, and who waits.
#include "filters/OutputTimeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <atomic>
#include <thread>

namespace tavrimo::host {
namespace {

using Stream = OutputTimeline::Stream;
constexpr auto kNoLimit = std::chrono::hours(1);

// Asks for `stream`'s origin and counts how often it had to look whether to give up: a stream
// that need not wait never looks.
struct Asked {
  REFERENCE_TIME origin;
  int looks;
};
Asked AskOrigin(OutputTimeline &timeline, Stream stream, REFERENCE_TIME first) {
  int looks = 0;
  const REFERENCE_TIME origin = timeline.Origin(
      stream, first, [&] { return ++looks, false; }, kNoLimit);
  return {origin, looks};
}

TEST(OutputTimeline, AStreamAloneStartsAtOnceFromItsOwnFirstSample) {
  for (const Stream alone : {OutputTimeline::Pictures, OutputTimeline::Sound}) {
    SCOPED_TRACE(alone);
    OutputTimeline timeline;
    timeline.Ended(alone == OutputTimeline::Pictures ? OutputTimeline::Sound
                                                     : OutputTimeline::Pictures);
    const Asked asked = AskOrigin(timeline, alone, 4'000'000);
    EXPECT_EQ(asked.origin, 4'000'000);
    EXPECT_EQ(asked.looks, 0);
  }
}

TEST(OutputTimeline, TheEarlierStreamSetsTheOriginForBoth) {
  struct Case {
    const char *what;
    bool followPicture;
    REFERENCE_TIME picture, sound, origin;
  };
  const Case cases[] = {
      {"sound first", false, 5'000'000, 3'000'000, 3'000'000},
      {"pictures first", false, 2'000'000, 3'000'000, 2'000'000},
      {"following the picture, sound first", true, 5'000'000, 3'000'000, 5'000'000},
      {"following the picture, sound later", true, 5'000'000, 7'000'000, 5'000'000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    OutputTimeline timeline;
    if (c.followPicture) timeline.FollowFirstPicture();
    // The sound comes first and waits on its own thread until the picture settles it.
    auto sound = std::async(std::launch::async, [&] {
      return timeline.Origin(
          OutputTimeline::Sound, c.sound, [] { return false; }, kNoLimit);
    });
    const REFERENCE_TIME pictureOrigin = timeline.Origin(
        OutputTimeline::Pictures, c.picture, [] { return false; }, kNoLimit);
    EXPECT_EQ(sound.get(), c.origin);
    EXPECT_EQ(pictureOrigin, c.origin);
  }
}

TEST(OutputTimeline, AFixedStartOrAnEndedStreamWaitsForNothing) {
  OutputTimeline fixed;
  fixed.StartAt(9'000'000);
  EXPECT_EQ(AskOrigin(fixed, OutputTimeline::Sound, 1'000'000).origin, 9'000'000);
  EXPECT_EQ(AskOrigin(fixed, OutputTimeline::Sound, 1'000'000).looks, 0);

  // The pictures ended before any came: the sound that follows them starts from its own time.
  OutputTimeline following;
  following.FollowFirstPicture();
  following.Ended(OutputTimeline::Pictures);
  const Asked asked = AskOrigin(following, OutputTimeline::Sound, 6'000'000);
  EXPECT_EQ(asked.origin, 6'000'000);
  EXPECT_EQ(asked.looks, 0);
}

TEST(OutputTimeline, AWaitEndsWhenCancelledOrAtItsLimit) {
  OutputTimeline cancelled;
  std::atomic<bool> stop = false;
  auto waiting = std::async(std::launch::async, [&] {
    return cancelled.Origin(
        OutputTimeline::Sound, 3'000'000, [&] { return stop.load(); }, kNoLimit);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  EXPECT_EQ(waiting.get(), 3'000'000);

  OutputTimeline limited;
  EXPECT_EQ(
      limited.Origin(
          OutputTimeline::Pictures, 2'000'000, [] { return false; }, std::chrono::milliseconds(30)),
      2'000'000);
}

} // namespace
} // namespace tavrimo::host
