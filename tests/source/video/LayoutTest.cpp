// The row layout the decoder derives for an output buffer from the type that governs it (one
// the renderer attached to the buffer, else the downstream connection) and its own output
// connection.
#include <gtest/gtest.h>

#include <string>

#include "KMediaSample.h"
#include "video/OutputLayout.h"
#include "VideoGraph.h"

namespace tavrimo::test {
namespace {

// An output buffer as the worker gets one, optionally carrying a type of the renderer's.
class Buffer {
public:
  // The tests look at types and layouts and never at pixels, so a null data pointer will do. The
  // cast gives it the pointer type the constructor needs.
  explicit Buffer(const CMediaType *attached = nullptr)
      : sample(new KMediaSample(static_cast<const BYTE *>(nullptr), 64)) {
    // The reference the destructor gives back; the sample is released and never deleted directly.
    sample->AddRef();
    if (attached) sample->SetMediaType(const_cast<CMediaType *>(attached));
  }
  ~Buffer() { sample->Release(); }
  IMediaSample *get() { return sample; }

private:
  KMediaSample *sample;
};

// The part of a layout most tests compare. The stride is the distance in bytes from one row to the
// next, rowBytes the part of it the picture fills: a 16-pixel RGB32 picture on a 24-pixel surface
// has a stride of 96 and 64 row bytes.
struct Layout {
  int32_t stride;
  uint32_t rows;
  int32_t rowBytes;
  bool bottomUp;
};

// Gives all zeros when the decoder has no layout, which looks the same as a layout of zeros, so
// callers that care have to ask for has_value first.
Layout LayoutOf(VideoDecoderFilter *decoder) {
  const std::optional<OutputLayout> &layout = Access::Layout(*decoder);
  if (!layout) return {};
  return {layout->stride, layout->rows, layout->rowBytes, layout->bottomUp};
}

void ExpectLayout(VideoDecoderFilter *decoder, const Layout &expected) {
  // A failed ASSERT leaves this helper only; the calling test goes on.
  ASSERT_TRUE(Access::Layout(*decoder).has_value());
  const Layout got = LayoutOf(decoder);
  EXPECT_EQ(got.stride, expected.stride);
  EXPECT_EQ(got.rows, expected.rows);
  EXPECT_EQ(got.rowBytes, expected.rowBytes);
  EXPECT_EQ(got.bottomUp, expected.bottomUp);
}

// The decoder connected for a picture of width x height with its offered type of table row
// `row`, with a VIDEOINFOHEADER unless said otherwise.
struct Connected {
  Connected(int width, int height, int row, bool videoInfo2 = false)
      : graph(FixtureInputType(false, width, height), 4096,
              VideoOutputFormatTable[row].mediaSubtype) {
    // EXPECT because ASSERT cannot be used in a constructor. A failed connection is recorded, and
    // the test still runs on.
    EXPECT_EQ(graph.ConnectInput(), S_OK);
    CMediaType offered;
    EXPECT_EQ(graph.decoder->GetMediaType(OfferPosition(row, videoInfo2), &offered), S_OK);
    EXPECT_EQ(graph.ConnectOutput(&offered), S_OK);
  }
  VideoGraph graph;
};

// A signed height is passed on as it is; its sign gives the direction of the rows, which several
// tests below depend on.
CMediaType VideoType(const GUID &subtype, LONG width, LONG height, WORD bitCount,
                     const GUID &format = FORMAT_VideoInfo) {
  return VideoInfoType(subtype, format, BitmapHeader(width, height, bitCount));
}

// The layout on its own, from the governing header, its subtype and the own output header.
TEST(OutputLayout, DerivedFromTheGoverningAndTheOwnHeader) {
  // One derivation: `governing` and `subtype` describe the surface, `reference` is the header of
  // the decoder's own output connection, and no expected layout means that the derivation has to
  // be refused.
  struct Case {
    const char *what;
    BITMAPINFOHEADER governing;
    GUID subtype;
    BITMAPINFOHEADER reference;
    std::optional<OutputLayout> expected;
  };
  auto layout = [](bool bottomUp, int32_t stride, uint32_t rows, int32_t rowBytes,
                   int32_t governingWidth, int32_t pictureRowWidth) {
    return OutputLayout{bottomUp, stride, rows, rowBytes, governingWidth, pictureRowWidth};
  };
  // The stride comes from the governing width and depth, rounded up to four bytes; the row bytes
  // come from the reference width at the governing depth. RGB24 of 10 pixels fills 10 * 3 = 30
  // bytes in rows 32 apart. RGB is bottom up when the two heights differ in sign, planar formats
  // never. The last two cases are about arithmetic: 0x7FFFFFFF pixels of four bytes need more than
  // 32 bits, and INT32_MIN has no positive counterpart in an int32_t.
  const Case cases[] = {
      {"YUY2 as offered", BitmapHeader(720, 480, 16), MEDIASUBTYPE_YUY2, BitmapHeader(720, 480, 16),
       layout(false, 1440, 480, 1440, 720, 720)},
      {"a wider RGB32 surface, the other way up", BitmapHeader(24, 16, 32), MEDIASUBTYPE_RGB32,
       BitmapHeader(16, -16, 32), layout(true, 96, 16, 64, 24, 16)},
      {"RGB24 rows padded to four bytes", BitmapHeader(10, 8, 24), MEDIASUBTYPE_RGB24,
       BitmapHeader(10, -8, 24), layout(true, 32, 8, 30, 10, 10)},
      {"planar the other way up stays top down", BitmapHeader(16, -16, 12), MEDIASUBTYPE_IYUV,
       BitmapHeader(16, 16, 12), layout(false, 24, 16, 24, 16, 16)},
      {"a negative width", BitmapHeader(-16, 16, 32), MEDIASUBTYPE_RGB32, BitmapHeader(16, 16, 32),
       std::nullopt},
      {"a stride beyond 32 bits", BitmapHeader(0x7FFFFFFF, 16, 32), MEDIASUBTYPE_RGB32,
       BitmapHeader(16, 16, 32), std::nullopt},
      {"rows beyond 32 bits", BitmapHeader(16, INT32_MIN, 32), MEDIASUBTYPE_RGB32,
       BitmapHeader(16, 16, 32), std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<OutputLayout> got = DeriveOutputLayout(c.governing, c.subtype, c.reference);
    // Compared before anything is dereferenced; a case that expects a refusal is finished after
    // this.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->bottomUp, c.expected->bottomUp);
    EXPECT_EQ(got->stride, c.expected->stride);
    EXPECT_EQ(got->rows, c.expected->rows);
    EXPECT_EQ(got->rowBytes, c.expected->rowBytes);
    EXPECT_EQ(got->governingWidth, c.expected->governingWidth);
    EXPECT_EQ(got->pictureRowWidth, c.expected->pictureRowWidth);
  }
}

// What a layout makes of one picture in a format: the bytes it fills in the buffer, and the
// bytes of each packed row it takes from the picture.
TEST(OutputLayout, LaidOutBytesAndCopiedRowBytes) {
  // `laidOut` is the expected size of the whole picture in the buffer, padding included;
  // `copiedRow` is what is taken from one row of the picture.
  struct Case {
    const char *what;
    int row;
    OutputLayout layout;
    int64_t laidOut;
    int64_t copiedRow;
  };
  auto layout = [](bool bottomUp, int32_t stride, uint32_t rows, int32_t rowBytes,
                   int32_t governingWidth, int32_t pictureRowWidth) {
    return OutputLayout{bottomUp, stride, rows, rowBytes, governingWidth, pictureRowWidth};
  };
  // Planar sizes are built from the governing width in pixels, not from the stride: 101 x 61 in
  // I420 is 101 * 61 luma bytes and two chroma planes of 51 * 31, both halves rounded up. NV12
  // stores the same chroma as 51 pairs, 102 bytes in each of 31 rows. A packed 4:2:2 row is copied
  // in whole groups of two pixels, so 101 pixels take 51 * 4 = 204 bytes although rowBytes says
  // 202; at 404 row bytes there is nothing to add.
  const Case cases[] = {
      {"I420 as offered", 0, layout(false, 1080, 480, 1080, 720, 720), 720 * 480 + 2 * 360 * 240,
       1080},
      {"I420 of an odd size: chroma rounded up", 0, layout(false, 152, 61, 151, 101, 101),
       101 * 61 + 2 * 51 * 31, 151},
      {"IYUV on a wider surface", 1, layout(false, 192, 60, 150, 128, 100), 128 * 60 + 2 * 64 * 30,
       150},
      {"YUY2 as offered", 3, layout(false, 1440, 480, 1440, 720, 720), 1440 * 480, 1440},
      {"YUY2 of an odd width: a whole last group", 3, layout(false, 204, 61, 202, 101, 101),
       204 * 61, 204},
      {"UYVY of an odd width: a whole last group", 2, layout(false, 204, 61, 202, 101, 101),
       204 * 61, 204},
      {"UYVY on a wider surface", 2, layout(false, 256, 60, 200, 128, 100), 256 * 60, 200},
      {"YUY2 rows counted at another depth", 3, layout(false, 404, 61, 404, 101, 101), 404 * 61,
       404},
      {"RGB32 on a wider surface, bottom up", 4, layout(true, 96, 16, 64, 24, 16), 96 * 16, 64},
      {"RGB32 of no rows", 4, layout(false, 64, 0, 64, 16, 16), 0, 64},
      {"NV12 as offered", 5, layout(false, 1080, 480, 1080, 720, 720), 720 * 480 + 720 * 240, 1080},
      {"NV12 of an odd size: whole chroma pairs", 5, layout(false, 152, 61, 151, 101, 101),
       101 * 61 + 102 * 31, 151},
      {"YV12 on a wider surface", 6, layout(false, 192, 60, 150, 128, 100), 128 * 60 + 2 * 64 * 30,
       150},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LaidOutBytes(c.layout, c.row), c.laidOut);
    EXPECT_EQ(CopiedRowBytes(c.layout, c.row), c.copiedRow);
  }
}

// With the connection's own type governing, a row has as many bytes as the format's depth makes of
// 720 pixels: 1080 at 12 bits, 1440 at 16 and 2880 at 32. RGB32 is not bottom up here either,
// because a height compared with itself cannot differ in sign. The kind of header makes no
// difference.
TEST(OutputLayout, ConnectionTypesOfTheOfferedFormats) {
  const struct {
    int row;
    Layout layout;
    bool videoInfo2 = false;
  } cases[] = {
      {0, {1080, 480, 1080, false}},       {1, {1080, 480, 1080, false}},
      {2, {1440, 480, 1440, false}},       {3, {1440, 480, 1440, false}},
      {4, {2880, 480, 2880, false}},       {5, {1080, 480, 1080, false}},
      {6, {1080, 480, 1080, false}},       {0, {1080, 480, 1080, false}, true},
      {3, {1440, 480, 1440, false}, true}, {4, {2880, 480, 2880, false}, true},
      {5, {1080, 480, 1080, false}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.row) + (c.videoInfo2 ? " VIDEOINFOHEADER2" : ""));
    Connected connected(720, 480, c.row, c.videoInfo2);
    VideoDecoderFilter *decoder = connected.graph.decoder;
    // Connecting only marks the layout as due. It is derived when the first buffer arrives, and
    // that clears the mark.
    ASSERT_TRUE(Access::LayoutPending(*decoder));
    Buffer buffer;
    Access::UpdateOutputLayout(*decoder, buffer.get());
    ExpectLayout(decoder, c.layout);
    EXPECT_FALSE(Access::LayoutPending(*decoder));
  }
}

TEST(OutputLayout, AttachedTypeOfAWiderSurface) {
  Connected connected(16, 16, 4); // RGB32 16 x -16
  VideoDecoderFilter *decoder = connected.graph.decoder;
  const CMediaType surface = VideoType(MEDIASUBTYPE_RGB32, 24, 16, 32);
  Buffer attached(&surface);
  // The attached type wins over the connection. Its 24 pixels put the rows 96 bytes apart while
  // the picture still fills 64, and its height of 16 against the connection's -16 turns the
  // picture over.
  EXPECT_TRUE(Access::UpdateOutputLayout(*decoder, attached.get()));
  ExpectLayout(decoder, {96, 16, 64, true});
  // Later buffers without a type keep it.
  Buffer plain;
  Access::UpdateOutputLayout(*decoder, plain.get());
  ExpectLayout(decoder, {96, 16, 64, true});
}

TEST(OutputLayout, RowsOfTheGoverningBitDepthAndTheConnectionWidth) {
  Connected connected(10, 8, 4);
  // The connection is RGB32, so this shows whose depth counts: at the connection's 32 bits a row
  // would fill 40 bytes, not 30.
  const CMediaType rgb24 = VideoType(MEDIASUBTYPE_RGB24, 10, 8, 24);
  Buffer buffer(&rgb24);
  Access::UpdateOutputLayout(*connected.graph.decoder, buffer.get());
  // 30 bytes of picture per row, rows 32 bytes apart; heights -8 and 8 differ in sign.
  ExpectLayout(connected.graph.decoder, {32, 8, 30, true});
}

TEST(OutputLayout, OnlyRgbIsTurnedUpsideDown) {
  // The sign is compared with the connection's height, which is -16 for RGB32 and 16 for YUY2. A
  // height of 0 is not the opposite of a negative one: it gives a layout without rows that stays
  // top down. In the last case the 32-pixel surface sets the stride, 128, and the 16-pixel picture
  // the row bytes, 64.
  const struct {
    const char *name;
    int row;
    CMediaType attached;
    Layout layout;
  } cases[] = {
      {"YUY2 of the other sign", 3, VideoType(MEDIASUBTYPE_YUY2, 16, -16, 16), {32, 16, 32, false}},
      {"RGB32 of the same sign",
       4,
       VideoType(MEDIASUBTYPE_RGB32, 16, -16, 32),
       {64, 16, 64, false}},
      {"RGB24 of the other sign", 4, VideoType(MEDIASUBTYPE_RGB24, 16, 16, 24), {48, 16, 48, true}},
      {"a height of 0", 4, VideoType(MEDIASUBTYPE_RGB32, 16, 0, 32), {64, 0, 64, false}},
      {"VIDEOINFOHEADER2",
       4,
       VideoType(MEDIASUBTYPE_RGB32, 32, 16, 32, FORMAT_VideoInfo2),
       {128, 16, 64, true}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new graph for each case, so that no layout derived for an earlier type can carry over.
    Connected connected(16, 16, c.row);
    Buffer buffer(&c.attached);
    Access::UpdateOutputLayout(*connected.graph.decoder, buffer.get());
    ExpectLayout(connected.graph.decoder, c.layout);
  }
}

// A buffer without a type of its own, after the pending derivation is done, must leave the layout
// alone.
TEST(OutputLayout, NothingChangesWithoutAReason) {
  Connected connected(720, 480, 3);
  VideoDecoderFilter *decoder = connected.graph.decoder;
  Buffer first;
  Access::UpdateOutputLayout(*decoder, first.get());
  const Layout derived = LayoutOf(decoder);
  ASSERT_FALSE(Access::LayoutPending(*decoder));
  // Written straight into the decoder's own layout through the returned reference. No derivation
  // from a height of 480 could give 7, so finding it again proves that none took place.
  Access::Layout(*decoder)->rows = 7; // would be derived again if anything were
  Buffer second;
  Access::UpdateOutputLayout(*decoder, second.get());
  EXPECT_EQ(LayoutOf(decoder).rows, 7u);
  EXPECT_EQ(LayoutOf(decoder).stride, derived.stride);
}

TEST(OutputLayout, TypeWithoutAHeaderKeepsThePreviousLayout) {
  Connected connected(720, 480, 3);
  VideoDecoderFilter *decoder = connected.graph.decoder;
  CMediaType mpeg = FixtureInputType(false, 16, 16);
  // A block cut off inside its bitmap header: that header starts at byte 48 and is 40 bytes long,
  // so a complete one needs 88 bytes.
  CMediaType shortBlock =
      VideoInfoType(MEDIASUBTYPE_YUY2, FORMAT_VideoInfo, BitmapHeader(16, 16, 16), 60);
  // An attached type that cannot be used does not make the decoder fall back to the connection's
  // type for that buffer. Both types run against the same decoder, so the second also finds the
  // state the first one left.
  for (CMediaType *type : {&mpeg, &shortBlock}) {
    // Nothing derived yet: the derivation stays pending, and the picture has no layout.
    Buffer buffer(type);
    Access::UpdateOutputLayout(*decoder, buffer.get());
    EXPECT_TRUE(Access::LayoutPending(*decoder));
    EXPECT_FALSE(Access::Layout(*decoder).has_value());
  }
  // The derivation is still due, so the first buffer without a type gets its layout from the
  // connection.
  Buffer plain;
  Access::UpdateOutputLayout(*decoder, plain.get());
  ASSERT_TRUE(Access::Layout(*decoder).has_value());
  // The same two types again, now with a layout in place, which has to survive them unchanged.
  for (CMediaType *type : {&mpeg, &shortBlock}) {
    Buffer buffer(type);
    Access::UpdateOutputLayout(*decoder, buffer.get());
    ExpectLayout(decoder, {1440, 480, 1440, false});
  }
}

TEST(OutputLayout, BitmapHeaderOf) {
  const BITMAPINFOHEADER header = BitmapHeader(320, 200, 24);
  CMediaType info = VideoInfoType(MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, header);
  CMediaType info2 = VideoInfoType(MEDIASUBTYPE_RGB24, FORMAT_VideoInfo2, header);
  ASSERT_NE(Access::BitmapHeaderOf(&info), nullptr);
  // The result points into the type's own format block and is no copy, so it is good only as long
  // as the type keeps that block. The bitmap header starts at byte 48 of a VIDEOINFOHEADER and,
  // after 24 bytes of further fields, at byte 72 of a VIDEOINFOHEADER2.
  EXPECT_EQ(reinterpret_cast<const BYTE *>(Access::BitmapHeaderOf(&info)), info.Format() + 48);
  EXPECT_EQ(reinterpret_cast<const BYTE *>(Access::BitmapHeaderOf(&info2)), info2.Format() + 72);
  CMediaType mpeg = FixtureInputType(false, 320, 200);
  EXPECT_EQ(Access::BitmapHeaderOf(&mpeg), nullptr);
  EXPECT_EQ(Access::BitmapHeaderOf(nullptr), nullptr);
  CMediaType none;
  // Names a format but has no format block, so the format GUID alone is not enough to go by.
  none.SetFormatType(&FORMAT_VideoInfo);
  EXPECT_EQ(Access::BitmapHeaderOf(&none), nullptr);
}

} // namespace
} // namespace tavrimo::test
