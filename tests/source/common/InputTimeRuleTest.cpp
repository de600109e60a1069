// The rule by which both decoders believe, doubt or follow the times their input brings.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "InputTimeRule.h"

namespace tavrimo::test {
namespace {

using Verdict = InputTimeRule::Verdict;

// REFERENCE_TIME counts units of 100 ns, so ten million of them make one second.
constexpr REFERENCE_TIME Second = 10000000;
constexpr REFERENCE_TIME Frame = 400000; // 25 per second
// An input time that has wrapped comes back with one Wrap added: after Wrap - Second, an input of
// Frame is judged as Wrap + Frame.
constexpr REFERENCE_TIME Wrap = InputTimeRule::kWrap;
constexpr REFERENCE_TIME Most = std::numeric_limits<REFERENCE_TIME>::max();
// Least follows Most in arithmetic that wraps round, a difference of 1, so a subtraction that
// overflowed would take the pair for two neighbouring times and report a jump. The last case feeds
// one after the other and expects doubt both times.
constexpr REFERENCE_TIME Least = std::numeric_limits<REFERENCE_TIME>::min();

struct Step {
  REFERENCE_TIME time;     // the input's own
  // Handed to Judge as it stands, so a row can put its time at any distance from the clock. The
  // Believed rows reach from 1 s behind it to 10 s ahead; the Doubted row nearest to it is just
  // over 45 s behind.
  REFERENCE_TIME expected; // where the clock puts it
  // A far time is Doubted at first and Jumped when the next one agrees with it: 100 s + Frame,
  // then 100 s + 2 * Frame. Had 500 s + 2 * Frame come second, it would be Doubted as well.
  Verdict verdict;
  // Doubted rows hold 0 here as a filler that is not compared.
  REFERENCE_TIME judged; // the time carried on, where the verdict is not Doubted
  bool restartFirst = false;
};

TEST(InputTimeRule, BelievesDoubtsOrFollowsEachTime) {
  struct Case {
    const char *what;
    // Order matters: each step is judged by what the earlier ones left in the rule, such as a
    // doubted time or a wrap already counted.
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the first time is taken, however far from the clock",
       {{1000 * Second, 0, Verdict::Taken, 1000 * Second},
        {1000 * Second + Frame, 1000 * Second + Frame, Verdict::Believed, 1000 * Second + Frame}}},
      {"times within the window are believed: a gap ahead, a little behind",
       {{0, 0, Verdict::Taken, 0},
        {Frame + 9 * Second, Frame, Verdict::Believed, Frame + 9 * Second},
        {5 * Second, 5 * Second + Second, Verdict::Believed, 5 * Second},
        {10 * Second, 0, Verdict::Believed, 10 * Second}}},
      {"one time far ahead, then back: it was an outlier",
       {{0, 0, Verdict::Taken, 0},
        {Frame + 100 * Second, Frame, Verdict::Doubted, 0},
        {2 * Frame, 2 * Frame, Verdict::Believed, 2 * Frame},
        {3 * Frame, 3 * Frame, Verdict::Believed, 3 * Frame}}},
      {"one time far behind, then back",
       {{60 * Second, 60 * Second, Verdict::Taken, 60 * Second},
        {10 * Second, 60 * Second + Frame, Verdict::Doubted, 0},
        {60 * Second + 2 * Frame, 60 * Second + 2 * Frame, Verdict::Believed,
         60 * Second + 2 * Frame}}},
      {"a jump ahead that stays is followed from its second time",
       {{0, 0, Verdict::Taken, 0},
        {Frame + 100 * Second, Frame, Verdict::Doubted, 0},
        {2 * Frame + 100 * Second, 2 * Frame, Verdict::Jumped, 2 * Frame + 100 * Second},
        {3 * Frame + 100 * Second, 3 * Frame + 100 * Second, Verdict::Believed,
         3 * Frame + 100 * Second}}},
      {"a jump back that stays (recordings joined end to end)",
       {{50 * Second, 50 * Second, Verdict::Taken, 50 * Second},
        {5 * Second, 50 * Second + Frame, Verdict::Doubted, 0},
        {5 * Second + Frame, 50 * Second + 2 * Frame, Verdict::Jumped, 5 * Second + Frame}}},
      {"two outliers far apart from each other, then back",
       {{0, 0, Verdict::Taken, 0},
        {Frame + 100 * Second, Frame, Verdict::Doubted, 0},
        {2 * Frame + 500 * Second, 2 * Frame, Verdict::Doubted, 0},
        {3 * Frame, 3 * Frame, Verdict::Believed, 3 * Frame}}},
      {"times that wrap the 33-bit clock are carried on past it",
       {{Wrap - Second, Wrap - Second, Verdict::Taken, Wrap - Second},
        {Frame, Wrap - Second + 3 * Frame, Verdict::Believed, Wrap + Frame},
        {2 * Frame, Wrap + 2 * Frame, Verdict::Believed, Wrap + 2 * Frame}}},
      {"a time moved back past zero, wrapped to the top: an outlier",
       {{2 * Second, 2 * Second, Verdict::Taken, 2 * Second},
        {Wrap - 48 * Second, 2 * Second + Frame, Verdict::Doubted, 0},
        {2 * Second + 2 * Frame, 2 * Second + 2 * Frame, Verdict::Believed,
         2 * Second + 2 * Frame}}},
      {"a restart forgets the doubt and the wrap",
       {{Wrap - Second, Wrap - Second, Verdict::Taken, Wrap - Second},
        {Frame, Wrap, Verdict::Believed, Wrap + Frame},
        {Frame + 300 * Second, Wrap + 2 * Frame, Verdict::Doubted, 0},
        {7 * Second, Wrap + 3 * Frame, Verdict::Taken, 7 * Second, true},
        {7 * Second + Frame, 7 * Second + Frame, Verdict::Believed, 7 * Second + Frame}}},
      {"times at the ends of the range neither overflow nor are believed",
       {{0, 0, Verdict::Taken, 0},
        {Most, Frame, Verdict::Doubted, 0},
        {Least, 2 * Frame, Verdict::Doubted, 0},
        {3 * Frame, 3 * Frame, Verdict::Believed, 3 * Frame},
        {Least, Most, Verdict::Doubted, 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh rule for each case, so its first step is Taken and no doubt or wrap leaks in from
    // the case before.
    InputTimeRule rule;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step &step = c.steps[i];
      // Must precede Judge: it makes 7 s Taken while the clock stands past Wrap, and leaves that
      // time without the added Wrap.
      if (step.restartFirst) rule.Restart();
      const InputTimeRule::Judgement judged = rule.Judge(step.time, step.expected);
      EXPECT_EQ(judged.verdict, step.verdict);
      if (step.verdict != Verdict::Doubted) {
        EXPECT_EQ(judged.time, step.judged);
      }
      // Holds after doubted steps too, since a doubt does not undo the time taken before it.
      EXPECT_TRUE(rule.Anchored());
    }
  }
}

} // namespace
} // namespace tavrimo::test
