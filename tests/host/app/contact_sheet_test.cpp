// The contact sheet's small pictures: their shape follows the shown picture, and their times
// the files written beside them.
#include <gtest/gtest.h>

#include <vector>

#include "app/ContactSheet.h"

namespace tavrimo::host {
namespace {

constexpr REFERENCE_TIME kSecond = 10000000;

TEST(ContactSheet, SmallPicturesHaveTheShapeThePictureIsShownIn) {
  const struct {
    int width, height, shownNum, shownDen, thumbHeight;
  } cases[] = {{64, 36, 0, 0, 108},    // square pixels: the pictures' own shape
               {720, 480, 4, 3, 144},  // NTSC 4:3, pixels narrower than square
               {720, 576, 16, 9, 108}, // PAL 16:9, pixels wider than square
               {352, 288, 4, 3, 144}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    ContactSheet sheet;
    sheet.Begin(VideoFormat::I420, c.width, c.height, c.shownNum, c.shownDen, 0, 10 * kSecond,
                kSecond / 25);
    EXPECT_EQ(sheet.ThumbHeight(), c.thumbHeight);
  }
}

TEST(ContactSheet, TimesFollowTheFilesTimeLine) {
  const std::vector<BYTE> picture(64 * 36 * 3 / 2, 0x80);
  const REFERENCE_TIME frame = kSecond / 25;
  // From the stream's start: the first picture is at 00:00.00 whatever lead-in its stamp has,
  // as it is in the picture file.
  ContactSheet whole;
  whole.Begin(VideoFormat::I420, 64, 36, 0, 0, 0, 12 * kSecond, frame);
  for (int n = 0; n < 300; ++n)
    whole.Offer(picture.data(), picture.size(), 800000 + n * frame, true);
  std::vector<REFERENCE_TIME> times = whole.Times();
  ASSERT_EQ(times.size(), 12u);
  EXPECT_EQ(times[0], 0);
  EXPECT_EQ(times[1], kSecond);
  // After a start time, the pictures keep the times the decode resumed at.
  ContactSheet tail;
  tail.Begin(VideoFormat::I420, 64, 36, 0, 0, 2 * kSecond, 14 * kSecond, frame);
  for (int n = 0; n < 300; ++n)
    tail.Offer(picture.data(), picture.size(), 19300000 + n * frame, true);
  times = tail.Times();
  ASSERT_FALSE(times.empty());
  EXPECT_GE(times[0], 2 * kSecond);
  EXPECT_LT(times[0], 2 * kSecond + frame);
  EXPECT_EQ((times[0] - 19300000) % frame, 0);
}

} // namespace
} // namespace tavrimo::host
