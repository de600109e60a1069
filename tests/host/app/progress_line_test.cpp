// The progress line: where the output is, against what, and how much is left.
#include "app/ProgressLine.h"

#include <gtest/gtest.h>

namespace tavrimo::host {
namespace {

constexpr REFERENCE_TIME kSecond = 10'000'000;

TEST(ProgressLine, ThePositionIsTheStreamTheOutputIsBehindOn) {
  struct Case {
    const char *what;
    std::optional<REFERENCE_TIME> pictures, sound;
    bool picturesEnded, soundEnded;
    REFERENCE_TIME position;
  };
  const Case cases[] = {
      // The sound runs ahead of the pictures as the decoders work: the pictures hold it back.
      {"sound ahead", 4 * kSecond, 14 * kSecond, false, false, 4 * kSecond},
      {"pictures ahead", 9 * kSecond, 7 * kSecond, false, false, 7 * kSecond},
      {"pictures alone", 3 * kSecond, std::nullopt, false, false, 3 * kSecond},
      {"sound alone", std::nullopt, 5 * kSecond, false, false, 5 * kSecond},
      // A stream that ended holds nothing back; when both did, the longer is the position.
      {"shorter sound ended", 12 * kSecond, 8 * kSecond, false, true, 12 * kSecond},
      {"both ended", 10 * kSecond, 11 * kSecond, true, true, 11 * kSecond},
      {"nothing yet", std::nullopt, std::nullopt, false, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ProgressSnapshot snapshot;
    snapshot.picturesAt = c.pictures;
    snapshot.soundAt = c.sound;
    snapshot.picturesEnded = c.picturesEnded;
    snapshot.soundEnded = c.soundEnded;
    EXPECT_EQ(ProgressPosition(snapshot), c.position);
  }
}

TEST(ProgressLine, SaysWhatFfmpegSays) {
  ProgressSnapshot snapshot;
  snapshot.pictures = 250;
  snapshot.picturesAt = 10 * kSecond;
  snapshot.soundAt = 30 * kSecond;
  snapshot.length = 3600 * kSecond + 60 * kSecond;
  snapshot.bytes = 75ull * 1024 * 1024;
  snapshot.wallSeconds = 2.5;
  const std::string line = ProgressLine(snapshot);
  for (const char *part : {"frame=   250", "fps= 100", "time=00:00:10.00/01:01:00.00", "(0.3%)",
                           "size=    75.0MiB", "speed=4.00x", "eta=00:15:13"})
    EXPECT_NE(line.find(part), std::string::npos) << part << " not in: " << line;

  // Without a length there is nothing to count down to; before any time passed, no rate.
  snapshot.length = 0;
  snapshot.wallSeconds = 0;
  const std::string open = ProgressLine(snapshot);
  EXPECT_EQ(open.find('%'), std::string::npos) << open;
  EXPECT_EQ(open.find("eta"), std::string::npos) << open;
  EXPECT_NE(open.find("fps=   0 time=00:00:10.00 size="), std::string::npos) << open;
  EXPECT_NE(open.find("speed=0.00x"), std::string::npos) << open;

  // A position past the length, as the last picture's time may be, reads 100%.
  snapshot.length = 5 * kSecond;
  snapshot.wallSeconds = 1;
  const std::string past = ProgressLine(snapshot);
  EXPECT_NE(past.find("(100.0%)"), std::string::npos) << past;
  EXPECT_NE(past.find("eta=00:00:00"), std::string::npos) << past;
}

} // namespace
} // namespace tavrimo::host
