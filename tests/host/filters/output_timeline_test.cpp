// The instant both output files start from: which stream's first sample sets it, and who waits;
// the time they end at together; how far an output follows a time away from it.
#include "filters/OutputTimeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>
#include <vector>

namespace tavrimo::host {
namespace {

using Stream = OutputTimeline::Stream;
// An hour is far longer than these waits should take, so an answer comes from the other stream or
// from the cancel check, not from the limit running out.
constexpr auto kNoLimit = std::chrono::hours(1);

// Asks for `stream`'s origin and counts how often it had to look whether to give up: a stream
// that need not wait never looks.
struct Asked {
  REFERENCE_TIME origin;
  int looks;
};
Asked AskOrigin(OutputTimeline &timeline, Stream stream, REFERENCE_TIME first) {
  int looks = 0;
  // The comma expression counts the look and then yields false, so this check never cancels the
  // wait.
  const REFERENCE_TIME origin = timeline.Origin(
      stream, first, [&] { return ++looks, false; }, kNoLimit);
  return {origin, looks};
}

TEST(OutputTimeline, AStreamAloneStartsAtOnceFromItsOwnFirstSample) {
  for (const Stream alone : {OutputTimeline::Pictures, OutputTimeline::Sound}) {
    SCOPED_TRACE(alone);
    OutputTimeline timeline;
    // Ending the other stream first is what frees this one: with nobody left to wait for, its own
    // 4'000'000 becomes the origin and the cancel check is not looked at once.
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
  // Without FollowFirstPicture the smaller of the two times wins; with it the picture's time wins
  // even when the sound came earlier, so 5'000'000 is the answer beside a sound at 3'000'000.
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
    // This call may reach the timeline before or after the one on the sound's thread. Both orders
    // have to give the same origin, so the test needs no sleep to arrange them.
    const REFERENCE_TIME pictureOrigin = timeline.Origin(
        OutputTimeline::Pictures, c.picture, [] { return false; }, kNoLimit);
    EXPECT_EQ(sound.get(), c.origin);
    EXPECT_EQ(pictureOrigin, c.origin);
  }
}

TEST(OutputTimeline, AFixedStartOrAnEndedStreamWaitsForNothing) {
  OutputTimeline fixed;
  // A start set by hand overrides the stream's own time: the sound comes at 1'000'000 and is still
  // told 9'000'000.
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
  // Neither stream has ended and no start is set, so the stop flag is the one thing that can end
  // this wait within the hour.
  OutputTimeline cancelled;
  std::atomic<bool> stop = false;
  auto waiting = std::async(std::launch::async, [&] {
    return cancelled.Origin(
        OutputTimeline::Sound, 3'000'000, [&] { return stop.load(); }, kNoLimit);
  });
  // The pause gives the other thread time to be really waiting, so that the flag is seen from
  // inside the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  // A cancelled wait still gives a usable origin, the stream's own first time, and so does one
  // that runs into its limit below.
  EXPECT_EQ(waiting.get(), 3'000'000);

  OutputTimeline limited;
  EXPECT_EQ(
      limited.Origin(
          OutputTimeline::Pictures, 2'000'000, [] { return false; }, std::chrono::milliseconds(30)),
      2'000'000);
}

TEST(OutputGap, FollowsUpToTheBoundEitherWay) {
  // The bound is 100'000'000, which a double holds exactly, so kBound + 1 is a different value and
  // the edge can be tested to the unit.
  constexpr double kBound = static_cast<double>(OutputGap::kLongest);
  EXPECT_EQ(OutputGap::kLongest, 10 * 10'000'000LL);
  // The bound itself still follows and one unit more does not. 1e19 lies outside a 64-bit time and
  // NaN compares false with everything; both must come out as not following.
  const struct {
    double distance;
    bool follows;
  } cases[] = {{0, true},           {kBound, true},       {-kBound, true},
               {kBound + 1, false}, {-kBound - 1, false}, {1e19, false},
               {-1e19, false},      {std::nan(""), false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.distance);
    EXPECT_EQ(OutputGap::Follows(c.distance), c.follows);
  }
  // The limit lies a little inside the 64-bit range, which ends near 9.223e18, so a huge double
  // becomes a valid integer instead of an undefined conversion.
  EXPECT_EQ(OutputGap::Clamped(1e30), 9'200'000'000'000'000'000);
  EXPECT_EQ(OutputGap::Clamped(-1e30), -9'200'000'000'000'000'000);
  // The fraction goes towards zero here; rounding down would give -12346.
  EXPECT_EQ(OutputGap::Clamped(-12345.4), -12345);
}

TEST(OutputTimeline, TheOutputsEndTogetherWhereTheFurtherHadCome) {
  enum class Then { Claim, End, EndOnCondition, Condition };
  // One entry of a script. The stream and the two times matter for Claim alone; `to` is the time
  // asked for and `answer` the time the timeline must allow.
  struct Step {
    Then then;
    Stream stream = OutputTimeline::Pictures;
    REFERENCE_TIME to = 0, answer = 0;
  };
  const auto claim = [](Stream stream, REFERENCE_TIME to, REFERENCE_TIME answer) {
    return Step{Then::Claim, stream, to, answer};
  };
  constexpr Stream P = OutputTimeline::Pictures, S = OutputTimeline::Sound;
  // In the second case the sound has claimed 10'000'000 when the end is set. The pictures may
  // still go to 800'000, but asking for 10'400'000 gives them 10'000'000, and the sound asking for
  // 12'000'000 gets no further than it already was.
  const struct {
    const char *what;
    std::vector<Step> steps;
  } cases[] = {
      {"until they end, every claim is answered in full",
       {claim(P, 400'000, 400'000), claim(S, 10'000'000, 10'000'000), claim(P, 800'000, 800'000)}},
      {"the one behind goes on to the end and no further; the one ahead gets no more",
       {claim(P, 400'000, 400'000),
        claim(S, 10'000'000, 10'000'000),
        {Then::End},
        claim(P, 800'000, 800'000),
        claim(P, 10'400'000, 10'000'000),
        claim(S, 12'000'000, 10'000'000)}},
      {"a stream that had claimed nothing goes on to the other's end",
       {claim(S, 6'000'000, 6'000'000),
        {Then::End},
        claim(P, 400'000, 400'000),
        claim(P, 6'400'000, 6'000'000)}},
      {"on a condition: at the first claim after it holds, from what was claimed before it",
       {{Then::EndOnCondition},
        claim(P, 400'000, 400'000),
        claim(S, 9'000'000, 9'000'000),
        {Then::Condition},
        claim(S, 10'000'000, 9'000'000),
        claim(P, 800'000, 800'000),
        claim(P, 9'200'000, 9'000'000)}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    OutputTimeline timeline;
    bool condition = false;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step &step = c.steps[i];
      switch (step.then) {
      case Then::Claim: EXPECT_EQ(timeline.Claim(step.stream, step.to), step.answer); break;
      case Then::End: timeline.EndTogether(); break;
      // The lambda reads the local flag by reference, so a later Condition step takes effect at
      // the next claim. That claim must not move the end: the sound asks for 10'000'000 and is
      // held to the 9'000'000 claimed before.
      case Then::EndOnCondition: timeline.EndTogetherWhen([&] { return condition; }); break;
      case Then::Condition: condition = true; break;
      }
    }
  }
}

} // namespace
} // namespace tavrimo::host
