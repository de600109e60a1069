// The times the video decoder stamps its pictures with, from the times their frames carried, as
// far as it believes them, and where the time line breaks.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
}

#include "video/PictureDecoder.h"

namespace tavrimo::test {
namespace {

constexpr int64_t None = AV_NOPTS_VALUE;
constexpr REFERENCE_TIME Most = std::numeric_limits<REFERENCE_TIME>::max();
constexpr REFERENCE_TIME S = 10000000;
constexpr REFERENCE_TIME F = 400000; // a frame at 25 per second
constexpr REFERENCE_TIME W = InputTimeRule::kWrap;

TEST(FrameClock, StampsEachPictureFromItsOwnTimeOrTheClock) {
  struct Case {
    const char *what;
    FrameClock clock; // duration, next, stamped, last: as the run left it before these pictures
    std::vector<int64_t> times;
    std::vector<REFERENCE_TIME> starts;
    std::vector<REFERENCE_TIME> shown = {}; // longer than a frame, or 0; all 0 when empty
    std::vector<REFERENCE_TIME> stops = {}; // start + 1 ms when empty
    // The clock is restarted (a run, a flush, a new segment) before these pictures.
    std::vector<bool> restarts = {};
    // Which pictures begin a new stretch of the time line; not checked when empty.
    std::vector<bool> discontinuities = {};
  };
  const Case cases[] = {
      {"untimed pictures from the start",
       FrameClock{400000, 0, false, 0},
       {None, None, None},
       {0, 400000, 800000}},
      {"one timed picture, then untimed ones",
       FrameClock{333667, 0, false, 0},
       {5000000000, None, None},
       {5000000000, 5000333667, 5000667334}},
      {"every picture with a time of its own",
       FrameClock{400000, 0, false, 0},
       {100, 2000, 5000},
       {100, 2000, 5000}},
      {"times not later than the picture before follow the clock",
       FrameClock{400000, 0, false, 0},
       {1000000, 500000, 1000000, 3000000},
       {1000000, 1400000, 1800000, 3000000}},
      {"a time equal to the last one follows the clock",
       FrameClock{400000, 0, false, 0},
       {1000000, 1000000},
       {1000000, 1400000}},
      {"untimed pictures of a later run go on from the last one",
       FrameClock{400000, 7200000, false, 6800000},
       {None, None},
       {7200000, 7600000}},
      {"the first time of a run is taken, however early",
       FrameClock{400000, 7200000, false, 6800000},
       {100, None},
       {100, 400100}},
      {"within a run an earlier time is not",
       FrameClock{400000, 7200000, true, 6800000},
       {100},
       {7200000}},
      {"the clock wraps instead of overflowing",
       FrameClock{400000, Most - 100, true, Most - 500},
       {None, None},
       {Most - 100, std::numeric_limits<REFERENCE_TIME>::min() + 399899}},
      // Soft telecine: 3, 2, 3, 2 fields. A picture shown for three fields stops when the next
      // is due, and the clock goes on from there.
      {"a picture shown longer stops when it is no longer shown",
       FrameClock{333667, 0, false, 0},
       {None, None, None, None},
       {0, 500500, 834167, 1334667},
       {500500, 0, 500500, 0},
       {500500, 510500, 1334667, 1344667}},
      {"a timed picture shown longer",
       FrameClock{333667, 0, false, 0},
       {1000000, 1600000},
       {1000000, 1600000},
       {500500, 500500},
       {1500500, 2100500}},
      // Times the clock doubts, believes again, or follows as a jump.
      {"an outlier ahead follows the clock; the times after it are believed again",
       FrameClock{F, 0, false, 0},
       {0, F, 100 * S + 2 * F, 3 * F, 4 * F},
       {0, F, 2 * F, 3 * F, 4 * F},
       {},
       {},
       {},
       {false, false, false, false, false}},
      {"an outlier behind follows the clock",
       FrameClock{F, 0, false, 0},
       {60 * S, 60 * S + F, 10 * S + 2 * F, 60 * S + 3 * F},
       {60 * S, 60 * S + F, 60 * S + 2 * F, 60 * S + 3 * F},
       {},
       {},
       {},
       {false, false, false, false}},
      {"a jump ahead that stays is followed from its second time, as a discontinuity",
       FrameClock{F, 0, false, 0},
       {0, F, 100 * S + 2 * F, 100 * S + 3 * F, 100 * S + 4 * F},
       {0, F, 2 * F, 100 * S + 3 * F, 100 * S + 4 * F},
       {},
       {},
       {},
       {false, false, false, true, false}},
      {"a jump back that stays (recordings joined end to end), as a discontinuity",
       FrameClock{F, 0, false, 0},
       {50 * S, 50 * S + F, 5 * S + 2 * F, 5 * S + 3 * F, None},
       {50 * S, 50 * S + F, 50 * S + 2 * F, 5 * S + 3 * F, 5 * S + 4 * F},
       {},
       {},
       {},
       {false, false, false, true, false}},
      {"times across the 33-bit wrap go on past it",
       FrameClock{F, 0, false, 0},
       {W - 2 * F, W - F, 0, F, None},
       {W - 2 * F, W - F, W, W + F, W + 2 * F},
       {},
       {},
       {},
       {false, false, false, false, false}},
      // Restarts: a run, a flush, a new segment.
      {"after a restart a time is taken, however early, as a discontinuity",
       FrameClock{F, 0, false, 0},
       {5 * S, 5 * S + F, -4000000, -4000000 + F, None},
       {5 * S, 5 * S + F, -4000000, -4000000 + F, -4000000 + 2 * F},
       {},
       {},
       {false, false, true, false, false},
       {false, false, true, false, false}},
      {"a restart forgets a doubted time: the next is taken",
       FrameClock{F, 0, false, 0},
       {0, 100 * S + F, 300 * S, 300 * S + F},
       {0, F, 300 * S, 300 * S + F},
       {},
       {},
       {false, false, true, false},
       {false, false, true, false}},
      {"the first picture of a run without a time goes on from the clock, as a discontinuity",
       FrameClock{F, 7200000, true, 6800000},
       {None, None, 7000000, 8400000},
       {7200000, 7600000, 8000000, 8400000},
       {},
       {},
       {true, false, false, false},
       {true, false, false, false}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.times.size(), c.starts.size());
    FrameClock running = c.clock;
    for (size_t i = 0; i < c.times.size(); ++i) {
      SCOPED_TRACE(i);
      REFERENCE_TIME start = 0, stop = 0;
      if (!c.restarts.empty() && c.restarts[i]) running.Restart();
      const bool discontinuity =
          running.Stamp(c.times[i], c.shown.empty() ? 0 : c.shown[i], &start, &stop);
      EXPECT_EQ(start, c.starts[i]);
      if (!c.discontinuities.empty()) {
        EXPECT_EQ(discontinuity, c.discontinuities[i]);
      }
      EXPECT_EQ(stop, c.stops.empty()
                          ? static_cast<REFERENCE_TIME>(static_cast<uint64_t>(start) + 10000)
                          : c.stops[i]);
      EXPECT_TRUE(running.stamped);
      EXPECT_EQ(running.last, start);
    }
  }
}

} // namespace
} // namespace tavrimo::test
