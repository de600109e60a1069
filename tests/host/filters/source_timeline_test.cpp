// The file source's time line, a packet at a time: what it believes, what it marks, what it
// leaves without a time, and that it never holds more than its bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "filters/SourceTimeLine.h"

namespace tavrimo::host::test {
namespace {

constexpr int64_t kUntimed = std::numeric_limits<int64_t>::min();
constexpr REFERENCE_TIME kMs = 10000;
// 2^33 ticks of 90 kHz, in 100-ns units (rounded as the source rounds it).
constexpr REFERENCE_TIME kWrap = (int64_t{1} << 33) * 1000 / 9;

// A packet in file order (times in ms) and what the line must make of it.
struct Step {
  int stream;
  int64_t time; // kUntimed: the packet has none
  int64_t duration;
  int64_t sample; // the sample's time, or kUntimed
  bool discontinuity = false;
  int64_t presentation = kUntimed; // besides the decode time
  int wraps = 0;                   // times of the clock's period added to the time
};

// `count` packets of a stream, `step` apart from `from`, stamped from `sample`.
std::vector<Step> Packets(int stream, int64_t from, int64_t step, int count, int64_t sample) {
  std::vector<Step> steps;
  for (int i = 0; i < count; ++i)
    steps.push_back({stream, from + i * step, step, sample + i * step});
  return steps;
}

// Two runs interleaved by their times, as a multiplexer lays them out.
std::vector<Step> Mux(const std::vector<Step> &a, const std::vector<Step> &b) {
  std::vector<Step> steps;
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size())
    if (j == b.size() || (i < a.size() && a[i].time <= b[j].time))
      steps.push_back(a[i++]);
    else
      steps.push_back(b[j++]);
  return steps;
}

std::vector<Step> Then(std::vector<Step> a, const std::vector<Step> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  std::string name;
  std::vector<Step> steps;
  size_t streams = 2;
  int64_t origin = 0; // ms
  bool fromStart = true;
  bool mayJump = true;
  REFERENCE_TIME wrap = 0;
  size_t maxPackets = 512;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  // Video every 40 ms, sound every 24 ms, from 1.4 s; the file's start is the sound's.
  const std::vector<Step> line = Mux(Packets(0, 1440, 40, 30, 40), Packets(1, 1400, 24, 50, 0));
  cases.push_back({"times on the line", line, 2, 1400});

  auto moved = [&](size_t video, int64_t by) {
    std::vector<Step> steps = line;
    size_t seen = 0;
    for (Step &s : steps)
      if (s.stream == 0 && seen++ == video) {
        s.time += by;
        s.sample = kUntimed;
      }
    return steps;
  };
  cases.push_back({"the fifth picture 100 s ahead", moved(4, 100'000), 2, 1400});
  cases.push_back({"the fifth picture 50 s behind", moved(4, -50'000), 2, 1400});
  cases.push_back({"a picture 5 s ahead, within the jump's bound", moved(6, 5'000), 2, 1400});
  Case wrapped{"the fifth picture 50 s behind, across the clock's wrap", moved(4, -50'000), 2,
               1400};
  for (Step &s : wrapped.steps)
    if (s.sample == kUntimed) s.wraps = 1;
  wrapped.wrap = kWrap;
  cases.push_back(wrapped);

  // A wrap that libavformat left: the times go on across it, as the clock's period says.
  Case across{"times that go on across the clock's wrap", line, 2, 1400};
  across.wrap = kWrap;
  for (Step &s : across.steps)
    if (s.time >= 2000) s.wraps = -1;
  cases.push_back(across);

  // The sound's first packet of three frames 1000 s ahead: the stream's first time, against
  // the pictures' line.
  {
    std::vector<Step> steps = line;
    int seen = 0;
    for (Step &s : steps)
      if (s.stream == 1 && seen++ < 3) {
        s.time += 1'000'000;
        s.sample = kUntimed;
      }
    cases.push_back({"the first sound 1000 s ahead", steps, 2, 1400});
  }
  // The first picture 1000 s ahead is the file's first packet, and libavformat took the file's
  // start from it: the rest begin at the file's start.
  {
    std::vector<Step> steps = Mux(Packets(0, 1440, 40, 30, 40), Packets(1, 1400, 24, 50, 0));
    steps.insert(steps.begin(), Step{0, 1'001'400, 40, kUntimed});
    cases.push_back({"the file's first picture 1000 s ahead", steps, 2, 1'001'400});
  }
  // A stream the source does not deliver began 20 s before these: the file's start is its, and
  // the times keep to it.
  cases.push_back({"a file's start 20 s before its streams", line, 2, 1400 - 20'000});
  for (Step &s : cases.back().steps)
    if (s.sample != kUntimed) s.sample += 20'000;
  // Sound frames cut from one damaged header all carry its time: each is an outlier.
  {
    std::vector<Step> steps = line;
    int seen = 0;
    for (Step &s : steps)
      if (s.stream == 1 && ++seen >= 10 && seen < 14) {
        s.time += 1'000'000;
        s.sample = kUntimed;
      }
    cases.push_back({"four sound frames of one packet 1000 s ahead", steps, 2, 1400});
  }
  // Two recordings joined: both clocks start again near 0.5 s; the sound jumps first, the
  // pictures follow its offset. The line goes on from where each stream expected its next.
  {
    std::vector<Step> first = Mux(Packets(0, 1440, 40, 10, 40), Packets(1, 1400, 24, 17, 0));
    std::vector<Step> second = Mux(Packets(0, 510, 40, 30, 448 - 8), Packets(1, 500, 24, 50, 408));
    for (Step &s : second)
      if (s.stream == 0) s.sample = s.time - 500 + 408;
    second[0].discontinuity = true; // the sound's
    for (Step &s : second)
      if (s.stream == 0) {
        s.discontinuity = true;
        break;
      }
    cases.push_back({"two recordings joined", Then(first, second), 2, 1400});
  }
  // One stream whose clock starts again and keeps to its new time: a discontinuity.
  {
    std::vector<Step> steps = Then(Packets(0, 5000, 40, 10, 0), Packets(0, 200, 40, 40, 400));
    steps[10].discontinuity = true;
    cases.push_back({"a stream of one that starts again", steps, 1, 5000});
  }
  // A jump 20 s ahead in one stream of one, the file ending soon after: believed.
  {
    std::vector<Step> steps = Then(Packets(0, 0, 40, 10, 0), Packets(0, 20'000, 40, 5, 400));
    steps[10].discontinuity = true;
    cases.push_back({"a jump near the end", steps, 1, 0});
  }
  // A gap of 3 s in the pictures that they keep to is a gap, not a jump.
  {
    std::vector<Step> video = Then(Packets(0, 0, 40, 10, 0), Packets(0, 3400, 40, 40, 3400));
    cases.push_back({"a gap of 3 s", Mux(video, Packets(1, 0, 24, 200, 0)), 2, 0});
  }
  // The pictures pause 20 s on a still while the sound goes on: they come back on its line.
  {
    std::vector<Step> video = Then(Packets(0, 0, 40, 10, 0), Packets(0, 20'400, 40, 10, 20'400));
    cases.push_back({"a still picture of 20 s", Mux(video, Packets(1, 0, 24, 900, 0)), 2, 0});
  }
  // The look-ahead's bound decides a jump no other packet tells about.
  {
    std::vector<Step> steps = Then(Packets(0, 5000, 40, 10, 0), Packets(0, 200, 40, 20, 400));
    steps[10].discontinuity = true;
    Case bounded{"a jump decided at the look-ahead's bound", steps, 1, 5000};
    bounded.maxPackets = 6;
    cases.push_back(bounded);
  }
  // A presentation time 30 s after its decode time is damaged; the decode time keeps the line.
  {
    std::vector<Step> steps = line;
    steps[6].presentation = steps[6].time + 30'000;
    steps[6].sample = kUntimed;
    steps[9].presentation = steps[9].time + 80; // two pictures reordered: believed
    steps[9].sample += 80;
    cases.push_back({"a presentation time far from its decode time", steps, 2, 1400});
  }
  // Untimed packets pass as they are, and do not move the line.
  {
    std::vector<Step> steps = line;
    steps[3].time = steps[3].sample = kUntimed;
    cases.push_back({"packets without times", steps, 2, 1400});
  }
  // After a seek the line starts where the packets are, not at the file's start.
  cases.push_back({"after a seek", Packets(0, 31'000, 40, 20, 31'000), 1, 0, false});
  // Formats whose times do not jump keep them as they are.
  {
    Case plain{"a format whose times do not jump",
               Then(Packets(0, 0, 40, 5, 0), Packets(0, 100'000, 40, 5, 100'000)), 1, 0};
    plain.mayJump = false;
    cases.push_back(plain);
  }
  return cases;
}

TEST(SourceTimeLine, BelievesMarksOrLeavesOutEachTime) {
  for (const Case &c : Cases()) {
    SCOPED_TRACE(c.name);
    TimeLineLimits limits;
    limits.wrap = c.wrap;
    limits.maxPackets = c.maxPackets;
    SourceTimeLine line = c.mayJump ? SourceTimeLine(limits, c.origin * kMs, c.streams, c.fromStart)
                                    : SourceTimeLine(c.origin * kMs);
    std::vector<LineVerdict> verdicts;
    size_t most = 0;
    auto drain = [&](bool ending) {
      while (std::optional<LineVerdict> verdict = line.Next(ending)) verdicts.push_back(*verdict);
    };
    for (const Step &s : c.steps) {
      LinePacket packet;
      packet.stream = s.stream;
      packet.timed = s.time != kUntimed;
      packet.time = packet.timed ? s.time * kMs + s.wraps * kWrap : 0;
      packet.duration = s.duration * kMs;
      packet.hasPresentation = s.presentation != kUntimed;
      packet.presentation = packet.hasPresentation ? s.presentation * kMs : 0;
      packet.bytes = 100;
      line.Add(packet);
      most = std::max(most, line.Held());
      drain(false);
    }
    drain(true);
    EXPECT_EQ(line.Held(), 0u);
    EXPECT_LE(most, c.maxPackets);
    ASSERT_EQ(verdicts.size(), c.steps.size());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("packet " + std::to_string(i));
      const Step &s = c.steps[i];
      const LineVerdict &v = verdicts[i];
      ASSERT_EQ(v.timed, s.sample != kUntimed);
      if (v.timed) {
        const int64_t given = s.presentation != kUntimed ? s.presentation : s.time;
        EXPECT_EQ(given * kMs + s.wraps * kWrap + v.shift, s.sample * kMs);
      }
      EXPECT_EQ(v.discontinuity, s.discontinuity);
    }
  }
}

// What the source reports at -v: the kind of each event and how far the time lay off.
TEST(SourceTimeLine, SaysWhatItMadeOfATime) {
  TimeLineLimits limits;
  SourceTimeLine line(limits, 0, 1, true);
  std::vector<LineVerdict> verdicts;
  for (const Step &s : Then(Then(Packets(0, 0, 40, 5, 0), {{0, 100'200, 40, 0}}),
                            Then(Packets(0, 240, 40, 5, 0), Packets(0, 60, 40, 30, 0)))) {
    LinePacket packet{s.stream, true, s.time * kMs, false, 0, s.duration * kMs, 100};
    line.Add(packet);
    while (std::optional<LineVerdict> verdict = line.Next(false)) verdicts.push_back(*verdict);
  }
  while (std::optional<LineVerdict> verdict = line.Next(true)) verdicts.push_back(*verdict);
  ASSERT_EQ(verdicts.size(), 41u);
  EXPECT_EQ(verdicts[5].event, LineEvent::Outlier);
  EXPECT_EQ(verdicts[5].step, 100'000 * kMs);
  EXPECT_EQ(verdicts[11].event, LineEvent::Discontinuity);
  EXPECT_EQ(verdicts[11].step, (60 - 440) * kMs);
  EXPECT_EQ(verdicts[11].at, 440 * kMs);
  for (size_t i : {0u, 4u, 6u, 10u, 12u}) EXPECT_EQ(verdicts[i].event, LineEvent::None) << i;
}

} // namespace
} // namespace tavrimo::host::test
