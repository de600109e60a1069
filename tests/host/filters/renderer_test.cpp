// The renderers through small graphs: a buffer source connected straight to each renderer.
#include <gtest/gtest.h>

#include <filesystem>

#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "TestFilters.h"
#include "filters/AudioFileRenderer.h"
#include "filters/VideoFileRenderer.h"

namespace tavrimo::host::test {
namespace {

// The tests pair kI420 and kIyuv with the same subtype, MEDIASUBTYPE_IYUV, so this code in the
// bitmap header is what tells VideoFormat::I420 from VideoFormat::IYUV.
constexpr DWORD kI420 = MAKEFOURCC('I', '4', '2', '0');
constexpr DWORD kIyuv = MAKEFOURCC('I', 'Y', 'U', 'V');
constexpr DWORD kUyvy = MAKEFOURCC('U', 'Y', 'V', 'Y');
constexpr DWORD kYuy2 = MAKEFOURCC('Y', 'U', 'Y', '2');
constexpr DWORD kNv12 = MAKEFOURCC('N', 'V', '1', '2');
constexpr DWORD kYv12 = MAKEFOURCC('Y', 'V', '1', '2');
// VIDEOINFOHEADER2 control flags with colour information siting the chroma (bits 8 to 11).
constexpr DWORD ChromaSited(DWORD siting) {
  // A siting of 0x5 becomes 0x500. The two flags say that the control word is in use and that its
  // upper bits hold colour information; without the second one the siting does not count.
  return AMCONTROL_USED | AMCONTROL_COLORINFO_PRESENT | (siting << 8);
}

// Values wrap at 256, and because the step of 7 is odd they repeat only after 256 bytes. Within a
// small picture, a moved plane or row therefore shows up, and different seeds tell the samples
// apart.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// There is no range check: the caller must know that `from + size` lies within the bytes.
std::string Text(const std::vector<uint8_t> &bytes, size_t from, size_t size) {
  return std::string(bytes.begin() + from, bytes.begin() + from + size);
}

// Reads little-endian, as RIFF stores its numbers. The top byte is widened to uint32_t before the
// shift, since a promoted int shifted by 24 could run into the sign bit.
uint32_t U32(const std::vector<uint8_t> &bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t{bytes[at + 3]} << 24;
}

// A source and a renderer joined to one event graph and connected. The source offers its
// types in order and takes any format of their subtypes, with two buffers of 4 MiB.
struct Chain {
  // Declared first, so it is destroyed last, after the chain has let go of both filters that were
  // added to it.
  EventGraph graph;
  com::ComPtr<PushSource> source;
  com::ComPtr<FileRenderer> renderer;

  // The source is made here and the renderer is handed in, so a test can open a file or set a
  // timeline on the renderer before anything is connected.
  Chain(std::vector<CMediaType> types, com::ComPtr<FileRenderer> r)
      : source(PushSource::Create(std::move(types), 1 << 22, 2)), renderer(std::move(r)) {
    source->AcceptAnyFormatOfSubtype();
    graph.AddFilter(source.Get(), L"source");
    graph.AddFilter(renderer.Get(), L"renderer");
  }
  // No media type is given, so the two pins settle on one themselves from the source's list.
  HRESULT Connect() { return source->Pin()->Connect(renderer->GetPin(0), nullptr); }
  // The renderer runs first, so it is ready before the source can deliver. A failed ASSERT leaves
  // this function and not the test that called it, though the test is still marked as failed.
  void Run() {
    ASSERT_EQ(renderer->Run(0), S_OK);
    ASSERT_EQ(source->Run(0), S_OK);
  }
  // The renderer stops before the source, the downstream-first order that DirectShow uses so that
  // a delivery held in the renderer is released. Tests may call this before they close the file;
  // the destructor then calls it again.
  void Stop() {
    renderer->Stop();
    source->Stop();
  }
  // This also runs when an ASSERT leaves a test early. Disconnect acts on one pin alone, and
  // connected pins hold references to each other, so both ends have to be disconnected.
  ~Chain() {
    Stop();
    source->Pin()->Disconnect();
    renderer->GetPin(0)->Disconnect();
  }
};

// Chain knows the base class only, so either kind of renderer can be passed. The test keeps its
// own pointer for the methods of the derived class, such as Y4mHeader and ConnectedFormat.
com::ComPtr<FileRenderer> AsFileRenderer(FileRenderer *renderer) {
  return com::ComPtr<FileRenderer>(renderer);
}

TEST(VideoFileRenderer, WritesY4mHeaderAndFrames) {
  TempDir dir;
  auto renderer = VideoFileRenderer::Create();
  ASSERT_EQ(renderer->Open(dir.Path("out.y4m")), S_OK);
  // A frame time of 333667 units is the rounded form of 1001/30000 s, which is why the header
  // below says F30000:1001 and not a decimal rate.
  Chain chain({VideoType(MEDIASUBTYPE_IYUV, kI420, 12, 6, 4, 333667)},
              AsFileRenderer(renderer.Get()));
  ASSERT_EQ(chain.Connect(), S_OK);
  EXPECT_EQ(renderer->ConnectedFormat(), VideoFormat::I420);
  chain.Run();
  // A 6 x 4 picture at 4:2:0 takes 24 bytes of luma and two chroma planes of 6, so 36 in all.
  const auto first = Pattern(36, 1), second = Pattern(36, 99);
  ASSERT_EQ(chain.source->Push(first), S_OK);
  ASSERT_EQ(chain.source->Push(second), S_OK);
  ASSERT_EQ(chain.source->EndOfStream(), S_OK);
  EXPECT_EQ(chain.graph.Count(EC_COMPLETE), 1);
  chain.Stop();
  // The file is read only after Close, so that all that was buffered, and the file's final name,
  // are in place.
  ASSERT_EQ(renderer->Close(), S_OK);

  const std::string header = "YUV4MPEG2 W6 H4 F30000:1001 Ip A0:0 C420mpeg2\n";
  std::string expected = header + "FRAME\n" + Text(first, 0, 36) + "FRAME\n" + Text(second, 0, 36);
  const auto written = ReadBytes(dir.Path("out.y4m"));
  EXPECT_EQ(std::string(written.begin(), written.end()), expected);
  const RendererStats stats = renderer->Stats();
  EXPECT_EQ(stats.samples, 2u);
  // The count covers the picture data, 2 * 36 = 72. The header and the FRAME lines are in the file
  // but not in this number.
  EXPECT_EQ(stats.bytes, 72u);
  EXPECT_EQ(stats.duration, 2 * 333667);
  EXPECT_TRUE(stats.endOfStream);
}

// The expected header is kept without the leading magic word and the closing newline, which the
// comparison adds.
struct HeaderCase {
  const char *name;
  CMediaType type;
  const char *header;
};

// Everything the header says comes from the connection: a VIDEOINFOHEADER says nothing of
// interlacing, pixel shape or chroma siting, a VIDEOINFOHEADER2 says all three.
TEST(VideoFileRenderer, Y4mHeaderFollowsTheConnection) {
  // Both flags together mean that the top field comes first and give It; the interlaced flag alone
  // gives Ib, and no flags give Ip.
  constexpr DWORD kTff = AMINTERLACE_IsInterlaced | AMINTERLACE_Field1First;
  // Pixel shape is worked out from the picture shape and the size. For 4:3 at 720 x 576 it is (4 *
  // 576) : (3 * 720) = 2304 : 2160 = 16:15; for 22:15 at 352 x 240 both products are 5280, so 1:1.
  // A0:0 is Y4M's way of saying that the shape is unknown. The film rate is a rounded frame time
  // too: 417083 units stand for 1001/24000 s.
  const HeaderCase cases[] = {
      {"pal", VideoType(MEDIASUBTYPE_IYUV, kIyuv, 12, 720, 576, 400000),
       "W720 H576 F25:1 Ip A0:0 C420mpeg2"},
      {"film", VideoType(MEDIASUBTYPE_I420, kI420, 12, 8, 8, 417083),
       "W8 H8 F24000:1001 Ip A0:0 C420mpeg2"},
      {"odd rate", VideoType(MEDIASUBTYPE_IYUV, kI420, 12, 8, 8, 1000000),
       "W8 H8 F10:1 Ip A0:0 C420mpeg2"},
      {"vih2 bottom first 4:3 at 576 lines",
       VideoType2(MEDIASUBTYPE_IYUV, kI420, 12, 720, 576, 400000, AMINTERLACE_IsInterlaced, 4, 3),
       "W720 H576 F25:1 Ib A16:15 C420mpeg2"},
      {"vih2 top first 4:3", VideoType2(MEDIASUBTYPE_IYUV, kI420, 12, 720, 480, 333667, kTff, 4, 3),
       "W720 H480 F30000:1001 It A8:9 C420mpeg2"},
      {"vih2 progressive 16:9",
       VideoType2(MEDIASUBTYPE_IYUV, kI420, 12, 1920, 1080, 400000, 0, 16, 9),
       "W1920 H1080 F25:1 Ip A1:1 C420mpeg2"},
      {"vih2 MPEG-1 chroma",
       VideoType2(MEDIASUBTYPE_IYUV, kI420, 12, 352, 240, 333667, 0, 22, 15, ChromaSited(0x1)),
       "W352 H240 F30000:1001 Ip A1:1 C420jpeg"},
      {"vih2 MPEG-2 chroma",
       VideoType2(MEDIASUBTYPE_YV12, kYv12, 12, 352, 288, 400000, kTff, 4, 3, ChromaSited(0x5)),
       "W352 H288 F25:1 It A12:11 C420mpeg2"},
      {"vih2 DV PAL chroma",
       VideoType2(MEDIASUBTYPE_IYUV, kI420, 12, 720, 576, 400000, 0, 4, 3, ChromaSited(0x6)),
       "W720 H576 F25:1 Ip A16:15 C420paldv"},
      // Without the colour information flag the bits are no siting.
      {"vih2 siting bits without colour information",
       VideoType2(MEDIASUBTYPE_IYUV, kI420, 12, 352, 240, 333667, 0, 22, 15,
                  AMCONTROL_USED | (0x1 << 8)),
       "W352 H240 F30000:1001 Ip A1:1 C420mpeg2"},
  };
  for (const HeaderCase &c : cases) {
    SCOPED_TRACE(c.name);
    auto renderer = VideoFileRenderer::Create();
    // No file is opened: the header is complete as soon as the pins are connected, before a sample
    // has come.
    Chain chain({c.type}, AsFileRenderer(renderer.Get()));
    ASSERT_EQ(chain.Connect(), S_OK);
    EXPECT_EQ(renderer->Y4mHeader(), std::string("YUV4MPEG2 ") + c.header + "\n");
  }
}

// Y4M's 4:2:0 is Y, U, V: a YV12 picture's chroma planes change places in a .y4m file, and
// stay as they are in a raw one.
TEST(VideoFileRenderer, Yv12PlanesGoInY4mOrder) {
  // 6 x 4: luma 24 bytes, each chroma plane 3 x 2.
  const auto picture = Pattern(36, 7);
  // The same picture goes through both kinds of file. The name's ending is the sole difference, so
  // it alone decides whether the planes change places.
  for (const char *name : {"out.y4m", "out.yuv"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    // YV12 is asked for by name, and for the .y4m file the connection still reports YV12: the
    // exchange happens on writing and not by choosing another format.
    auto renderer = VideoFileRenderer::Create(VideoFormat::YV12);
    ASSERT_EQ(renderer->Open(dir.Path(name)), S_OK);
    Chain chain({VideoType(MEDIASUBTYPE_YV12, kYv12, 12, 6, 4, 400000)},
                AsFileRenderer(renderer.Get()));
    ASSERT_EQ(chain.Connect(), S_OK);
    EXPECT_EQ(renderer->ConnectedFormat(), VideoFormat::YV12);
    chain.Run();
    ASSERT_EQ(chain.source->Push(picture), S_OK);
    ASSERT_EQ(chain.source->EndOfStream(), S_OK);
    chain.Stop();
    ASSERT_EQ(renderer->Close(), S_OK);
    const auto written = ReadBytes(dir.Path(name));
    if (IsY4mPath(name)) {
      // In YV12 memory V lies at 24 to 29 and U at 30 to 35. The expected file therefore takes the
      // luma, then the 6 bytes at 30, then the 6 at 24.
      const std::string expected = "YUV4MPEG2 W6 H4 F25:1 Ip A0:0 C420mpeg2\nFRAME\n" +
                                   Text(picture, 0, 24) + Text(picture, 30, 6) +
                                   Text(picture, 24, 6);
      EXPECT_EQ(std::string(written.begin(), written.end()), expected);
    } else {
      EXPECT_EQ(written, picture);
    }
  }
}

// `chosen` is what the renderer reports after the attempt; where connecting fails it has to be
// Any, so no half-made choice is left behind.
struct FormatCase {
  VideoFormat asked;
  const char *path;
  std::vector<CMediaType> offers;
  HRESULT connect;
  VideoFormat chosen;
};

TEST(VideoFileRenderer, TakesTheFormatAskedOrTheFirstOffered) {
  // The order matters, because cases pick entries by index: 0 is I420, 1 IYUV, 2 UYVY, 3 YUY2, 4
  // RGB32, 5 NV12 and 6 YV12.
  auto offers = [] {
    return std::vector<CMediaType>{VideoType(MEDIASUBTYPE_IYUV, kI420, 12, 16, 16, 400000),
                                   VideoType(MEDIASUBTYPE_IYUV, kIyuv, 12, 16, 16, 400000),
                                   VideoType(MEDIASUBTYPE_UYVY, kUyvy, 16, 16, 16, 400000),
                                   VideoType(MEDIASUBTYPE_YUY2, kYuy2, 16, 16, 16, 400000),
                                   VideoType(MEDIASUBTYPE_RGB32, BI_RGB, 32, 16, -16, 400000),
                                   VideoType(MEDIASUBTYPE_NV12, kNv12, 12, 16, 16, 400000),
                                   VideoType(MEDIASUBTYPE_YV12, kYv12, 12, 16, 16, 400000)};
  };
  // A .y4m path narrows the choice to what the file can hold. With Any, UYVY offered ahead of I420
  // is passed over, and so is NV12 ahead of YV12; asked for by name, UYVY and NV12 fail there
  // although the source offers them. A raw file takes each of these formats, and the last case
  // fails because YUY2 is not among the offers.
  const FormatCase cases[] = {
      {VideoFormat::Any, "out.yuv", offers(), S_OK, VideoFormat::I420},
      {VideoFormat::IYUV, "out.yuv", offers(), S_OK, VideoFormat::IYUV},
      {VideoFormat::UYVY, "out.yuv", offers(), S_OK, VideoFormat::UYVY},
      {VideoFormat::YUY2, "out.yuv", offers(), S_OK, VideoFormat::YUY2},
      {VideoFormat::RGB32, "out.rgb", offers(), S_OK, VideoFormat::RGB32},
      {VideoFormat::Any, "out.y4m", {offers()[2], offers()[0]}, S_OK, VideoFormat::I420},
      {VideoFormat::UYVY, "out.y4m", offers(), E_FAIL, VideoFormat::Any},
      {VideoFormat::NV12, "out.yuv", offers(), S_OK, VideoFormat::NV12},
      {VideoFormat::YV12, "out.yuv", offers(), S_OK, VideoFormat::YV12},
      {VideoFormat::YV12, "out.y4m", offers(), S_OK, VideoFormat::YV12},
      {VideoFormat::NV12, "out.y4m", offers(), E_FAIL, VideoFormat::Any},
      {VideoFormat::Any, "out.y4m", {offers()[5], offers()[6]}, S_OK, VideoFormat::YV12},
      {VideoFormat::YUY2, "out.yuv", {offers()[0], offers()[2]}, E_FAIL, VideoFormat::Any},
  };
  for (const FormatCase &c : cases) {
    SCOPED_TRACE(std::string(VideoFormatName(c.asked)) + " " + c.path);
    TempDir dir;
    auto renderer = VideoFileRenderer::Create(c.asked);
    // The file is opened before connecting, because its name has a say in which formats are
    // accepted.
    ASSERT_EQ(renderer->Open(dir.Path(c.path)), S_OK);
    Chain chain(c.offers, AsFileRenderer(renderer.Get()));
    const HRESULT hr = chain.Connect();
    // E_FAIL in the table stands for any failure; the exact code is not part of what is tested.
    if (c.connect == S_OK) {
      EXPECT_EQ(hr, S_OK);
    } else {
      EXPECT_TRUE(FAILED(hr));
    }
    EXPECT_EQ(renderer->ConnectedFormat(), c.chosen);
  }
}

// Upper and lower case are both taken, as "i420" and "NV12" show. I420 and IYUV remain two
// separate answers, and an unknown or empty name gives no value, not Any.
TEST(VideoFileRenderer, ParsesFormatNames) {
  EXPECT_EQ(ParseVideoFormat("i420"), VideoFormat::I420);
  EXPECT_EQ(ParseVideoFormat("IYUV"), VideoFormat::IYUV);
  EXPECT_EQ(ParseVideoFormat("uyvy"), VideoFormat::UYVY);
  EXPECT_EQ(ParseVideoFormat("yuy2"), VideoFormat::YUY2);
  EXPECT_EQ(ParseVideoFormat("rgb32"), VideoFormat::RGB32);
  EXPECT_EQ(ParseVideoFormat("NV12"), VideoFormat::NV12);
  EXPECT_EQ(ParseVideoFormat("yv12"), VideoFormat::YV12);
  EXPECT_EQ(ParseVideoFormat("rgb24"), std::nullopt);
  EXPECT_EQ(ParseVideoFormat(""), std::nullopt);
}

TEST(VideoFileRenderer, RawFramesGoBackToBackAndBottomUpRgbIsTurnedOver) {
  TempDir dir;
  // 2 x 3 RGB32, bottom-up: the last row in memory is the top of the picture.
  auto renderer = VideoFileRenderer::Create(VideoFormat::RGB32);
  ASSERT_EQ(renderer->Open(dir.Path("out.rgb")), S_OK);
  // A positive height means bottom-up in a bitmap header; the top-down RGB32 offer in the format
  // test has -16 instead.
  Chain chain({VideoType(MEDIASUBTYPE_RGB32, BI_RGB, 32, 2, 3, 400000)},
              AsFileRenderer(renderer.Get()));
  ASSERT_EQ(chain.Connect(), S_OK);
  chain.Run();
  // A row is 2 * 4 = 8 bytes and a picture 3 * 8 = 24. The same picture is sent twice, which also
  // shows that turning the rows over leaves nothing behind for the next frame.
  const auto picture = Pattern(24, 5);
  ASSERT_EQ(chain.source->Push(picture), S_OK);
  ASSERT_EQ(chain.source->Push(picture), S_OK);
  chain.source->EndOfStream();
  chain.Stop();
  renderer->Close();
  // Both frames, rows turned over; sized up front (growing it row by row makes GCC 12 at -O3
  // report a false overflow).
  std::vector<uint8_t> expected(2 * picture.size());
  // Row 0 of the file comes from offset (2 - 0) * 8 = 16 in memory, the last row there. The second
  // frame starts at 24, with nothing between the two.
  for (size_t frame = 0; frame < 2; ++frame)
    for (size_t row = 0; row < 3; ++row)
      std::memcpy(expected.data() + frame * 24 + row * 8, picture.data() + (2 - row) * 8, 8);
  EXPECT_EQ(ReadBytes(dir.Path("out.rgb")), expected);
}

TEST(VideoFileRenderer, WritesExactlyTheDeliveredLength) {
  TempDir dir;
  auto renderer = VideoFileRenderer::Create(VideoFormat::YUY2);
  ASSERT_EQ(renderer->Open(dir.Path("out.yuv")), S_OK);
  Chain chain({VideoType(MEDIASUBTYPE_YUY2, kYuy2, 16, 4, 2, 400000)},
              AsFileRenderer(renderer.Get()));
  ASSERT_EQ(chain.Connect(), S_OK);
  chain.Run();
  // A full 4 x 2 YUY2 picture is 16 bytes, and the second sample has only 10. It must neither be
  // padded to 16 with stale buffer content nor be refused.
  const auto a = Pattern(16, 1), b = Pattern(10, 50);
  ASSERT_EQ(chain.source->Push(a), S_OK);
  ASSERT_EQ(chain.source->Push(b), S_OK);
  // No end of stream is sent here, so stopping and closing alone must bring both samples into the
  // file.
  chain.Stop();
  renderer->Close();
  std::vector<uint8_t> expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(ReadBytes(dir.Path("out.yuv")), expected);
}

TEST(VideoFileRenderer, NullRendererCountsOnly) {
  // Open is not called, and that is what makes this a null renderer: it connects, takes samples
  // and completes as usual, but has no file to write to.
  auto renderer = VideoFileRenderer::Create();
  EXPECT_TRUE(renderer->IsNull());
  Chain chain({VideoType(MEDIASUBTYPE_IYUV, kI420, 12, 4, 2, 400000)},
              AsFileRenderer(renderer.Get()));
  ASSERT_EQ(chain.Connect(), S_OK);
  chain.Run();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(chain.source->Push(Pattern(12, 0)), S_OK);
  chain.source->EndOfStream();
  EXPECT_EQ(chain.graph.Count(EC_COMPLETE), 1);
  const RendererStats stats = renderer->Stats();
  EXPECT_EQ(stats.samples, 3u);
  // Three pictures of 12 bytes are counted as if they had been written, and the duration likewise
  // grows by one frame time for each.
  EXPECT_EQ(stats.bytes, 36u);
  EXPECT_EQ(stats.duration, 3 * 400000);
}

TEST(VideoFileRenderer, SkipsWhatEndsBeforeTheSegmentStart) {
  TempDir dir;
  auto renderer = VideoFileRenderer::Create();
  ASSERT_EQ(renderer->Open(dir.Path("out.yuv")), S_OK);
  Chain chain({VideoType(MEDIASUBTYPE_IYUV, kI420, 12, 4, 2, 400000)},
              AsFileRenderer(renderer.Get()));
  ASSERT_EQ(chain.Connect(), S_OK);
  chain.Run();
  // The segment has to be announced before the samples it applies to, because their times are
  // judged against its start.
  chain.source->NewSegment(10000000, 20000000, 1.0);
  // The first picture ends before 10000000 and the second exactly on it. Both are skipped, since a
  // picture that stops where the segment starts has nothing to show inside it. The third begins on
  // the start and is kept.
  const REFERENCE_TIME times[][2] = {{9200000, 9600000}, {9600000, 10000000}, {10000000, 10400000}};
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(chain.source->Push(Pattern(12, static_cast<uint8_t>(i)), times[i][0], times[i][1]),
              S_OK);
  chain.Stop();
  renderer->Close();
  // Skipping is no error: each push still returned S_OK, and what is left is the picture with seed
  // 2.
  EXPECT_EQ(ReadBytes(dir.Path("out.yuv")), Pattern(12, 2));
  EXPECT_EQ(renderer->Stats().skipped, 2u);
  EXPECT_EQ(renderer->Stats().samples, 1u);
}

// ---- The time line: gaps filled up to a bound, jumps beyond it, the end shared ------------

constexpr REFERENCE_TIME kSecond = 10000000;
constexpr REFERENCE_TIME kFrame = 400000; // at 25 pictures a second
// The two ends of the 64-bit range serve as times whose plain difference would overflow.
constexpr REFERENCE_TIME kMost = std::numeric_limits<REFERENCE_TIME>::max();
constexpr REFERENCE_TIME kLeast = std::numeric_limits<REFERENCE_TIME>::min();
constexpr REFERENCE_TIME kSaturated = 9200000000000000000; // OutputGap::Clamped's limit

// A missing stop is passed as 0 with its flag false, so the flag has to be read before the number:
// 0 is also a valid time.
SampleTime TimeOf(REFERENCE_TIME start, std::optional<REFERENCE_TIME> stop = {}) {
  return {start, stop.value_or(0), true, stop.has_value()};
}

TEST(FrameSlots, PlacesEachPictureByItsTimeAndGoesOnFromAJump) {
  // `copies` already includes `before`. With 50 and 48, the previous picture is written 48 more
  // times and this one twice.
  struct Picture {
    REFERENCE_TIME start;
    std::optional<REFERENCE_TIME> stop;
    uint64_t copies, before; // of it in all, and of those the picture before it
    REFERENCE_TIME jump;     // noted: how far it lay from its slot; 0 for none
  };
  struct Case {
    const char *what;
    REFERENCE_TIME origin;
    std::vector<Picture> pictures;
  };
  // A slot is 400000 units. After one picture at 0 the next slot is 1, and a picture at 2 s
  // belongs in slot 50, a gap of 49 slots. Less 0.6 that is 48.4, so 48 copies of the old picture
  // and 2 of the new fill slots 1 to 50. At 10 s plus a frame the gap is 250 slots, exactly the
  // bound, and 249 + 2 copies fill it; one unit more gives a jump and a single copy.
  const Case cases[] = {
      {"pictures on their slots, once each",
       0,
       {{0, {}, 1, 0, 0}, {kFrame, {}, 1, 0, 0}, {2 * kFrame, {}, 1, 0, 0}}},
      {"a picture shown for two slots is repeated",
       0,
       {{0, 2 * kFrame, 2, 0, 0}, {2 * kFrame, {}, 1, 0, 0}}},
      // As ffmpeg fills a gap: the picture before it up to 0.6 of a slot before, then this one.
      {"a gap inside the bound is filled",
       0,
       {{0, {}, 1, 0, 0}, {2 * kSecond, {}, 50, 48, 0}, {2 * kSecond + kFrame, {}, 1, 0, 0}}},
      {"a gap of the bound itself is filled",
       0,
       {{0, {}, 1, 0, 0}, {10 * kSecond + kFrame, {}, 251, 249, 0}}},
      {"a unit past the bound is a jump",
       0,
       {{0, {}, 1, 0, 0}, {10 * kSecond + kFrame + 1, {}, 1, 0, 10 * kSecond + 1}}},
      {"the first picture far after the origin is a jump",
       0,
       {{1000 * kSecond, {}, 1, 0, 1000 * kSecond}, {1000 * kSecond + kFrame, {}, 1, 0, 0}}},
      {"a picture far ahead: those after it follow on from it",
       0,
       {{0, {}, 1, 0, 0},
        {kFrame, {}, 1, 0, 0},
        {100 * kSecond + 2 * kFrame, {}, 1, 0, 100 * kSecond},
        {100 * kSecond + 3 * kFrame, {}, 1, 0, 0}}},
      {"a picture far ahead, then the pictures back on their line",
       0,
       {{0, {}, 1, 0, 0},
        {kFrame, {}, 1, 0, 0},
        {100 * kSecond + 2 * kFrame, {}, 1, 0, 100 * kSecond},
        {3 * kFrame, {}, 1, 0, -100 * kSecond},
        {4 * kFrame, {}, 1, 0, 0}}},
      {"times far behind, as a 33-bit wrap goes back, are followed on",
       50 * kSecond,
       {{50 * kSecond, {}, 1, 0, 0},
        {50 * kSecond + kFrame, {}, 1, 0, 0},
        {2 * kFrame, {}, 1, 0, -50 * kSecond},
        {3 * kFrame, {}, 1, 0, 0}}},
      {"a picture behind its slot inside the bound is dropped",
       0,
       {{0, {}, 1, 0, 0},
        {kFrame, {}, 1, 0, 0},
        {2 * kFrame, {}, 1, 0, 0},
        {3 * kFrame, {}, 1, 0, 0},
        {0, {}, 0, 0, 0},
        {4 * kFrame, {}, 1, 0, 0}}},
      {"a stop time past the bound says nothing of how long it shows",
       0,
       {{0, 100 * kSecond, 1, 0, 100 * kSecond - kFrame}, {kFrame, {}, 1, 0, 0}}},
      {"times at the ends of the range saturate and are each written once",
       0,
       {{0, {}, 1, 0, 0},
        {kMost, kLeast, 1, 0, kSaturated},
        {kLeast, kMost, 1, 0, -kSaturated},
        {3 * kFrame, {}, 1, 0, kSaturated}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // One FrameSlots serves the whole case, because each placement depends on how many slots the
    // earlier ones filled and on the last jump.
    FrameSlots slots;
    slots.rateNum = 25;
    slots.rateDen = 1;
    slots.origin = c.origin;
    int64_t filled = 0;
    for (size_t i = 0; i < c.pictures.size(); ++i) {
      SCOPED_TRACE("picture " + std::to_string(i));
      const Picture &picture = c.pictures[i];
      // After a jump the line goes on from the picture that jumped. Once one at 100 s + 2 frames
      // is placed, the next slot lies at 100 s + 3 frames, so a picture at 3 frames is -100 s
      // away: a second jump, not a drop. A picture only four slots late stays inside the bound and
      // gets no copies.
      const FrameSlots::Placement placed = slots.Place(TimeOf(picture.start, picture.stop));
      EXPECT_EQ(placed.copies, picture.copies);
      EXPECT_EQ(placed.before, picture.before);
      EXPECT_EQ(placed.jump, picture.jump);
      filled += static_cast<int64_t>(picture.copies);
      // `filled` counts pictures written and not time passed, so a jump adds one to it however far
      // it reached, and a dropped picture adds nothing.
      EXPECT_EQ(slots.filled, filled);
    }
  }
}

// What a picture stream's times become in a constant-rate file: each picture a seed of its
// own, written as many times as its slots ask; a jump noted once, with where and how far.
TEST(VideoFileRenderer, FillsGapsUpToTheBoundAndGoesOnFromAJump) {
  // `firstAt` and `firstBy` describe the first jump alone, while `unfilled` is the time left out
  // by going forwards. In the case that goes ahead and comes back there are two jumps, but
  // `unfilled` stays at 100 s.
  struct Case {
    const char *what;
    std::vector<REFERENCE_TIME> starts;
    std::vector<int> written; // the pictures in the file, by their index among those sent
    uint64_t jumps;
    REFERENCE_TIME firstAt, firstBy, unfilled;
  };
  const Case cases[] = {
      {"a gap of two seconds, filled as ffmpeg fills it",
       {0, kFrame, 2 * kSecond + kFrame},
       [] {
         // The third picture belongs in slot 51 and two slots are filled, so the gap is 49: 48
         // repeats of picture 1 and two copies of picture 2. The file then holds 2 + 48 + 2 = 52
         // pictures, slots 0 to 51.
         std::vector<int> w = {0, 1};
         w.insert(w.end(), 48, 1);
         w.insert(w.end(), 2, 2);
         return w;
       }(),
       0,
       0,
       0,
       0},
      {"a picture 100 s ahead",
       {0, kFrame, 100 * kSecond + 2 * kFrame, 100 * kSecond + 3 * kFrame},
       {0, 1, 2, 3},
       1,
       100 * kSecond + 2 * kFrame,
       100 * kSecond,
       100 * kSecond},
      {"a picture 100 s ahead, then back",
       {0, kFrame, 100 * kSecond + 2 * kFrame, 3 * kFrame, 4 * kFrame},
       {0, 1, 2, 3, 4},
       2,
       100 * kSecond + 2 * kFrame,
       100 * kSecond,
       100 * kSecond},
      {"pictures 50 s behind",
       {50 * kSecond, 50 * kSecond + kFrame, 2 * kFrame, 3 * kFrame},
       {0, 1, 2, 3},
       1,
       2 * kFrame,
       -50 * kSecond,
       0},
  };
  constexpr size_t kPicture = 12; // 4 x 2 at 4:2:0
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // No timeline is set, so the first picture gives the origin. That is why the case starting at
    // 50 s counts one jump, for going back, and none for its start.
    auto renderer = VideoFileRenderer::Create();
    ASSERT_EQ(renderer->Open(dir.Path("out.yuv")), S_OK);
    Chain chain({VideoType(MEDIASUBTYPE_IYUV, kI420, 12, 4, 2, kFrame)},
                AsFileRenderer(renderer.Get()));
    ASSERT_EQ(chain.Connect(), S_OK);
    chain.Run();
    // Seeds lie 40 apart and there are at most five pictures, so the highest is 160 and none
    // repeats by wrapping.
    for (size_t i = 0; i < c.starts.size(); ++i)
      ASSERT_EQ(chain.source->Push(Pattern(kPicture, static_cast<uint8_t>(i * 40)), c.starts[i]),
                S_OK);
    ASSERT_EQ(chain.source->EndOfStream(), S_OK);
    chain.Stop();
    ASSERT_EQ(renderer->Close(), S_OK);

    std::vector<uint8_t> expected;
    for (const int picture : c.written) {
      const auto bytes = Pattern(kPicture, static_cast<uint8_t>(picture * 40));
      expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    const auto file = ReadBytes(dir.Path("out.yuv"));
    // The number of pictures is compared before the bytes, so that a wrong number of copies reads
    // as a plain count in the failure output.
    EXPECT_EQ(file.size() / kPicture, c.written.size());
    EXPECT_EQ(file, expected);
    const RendererStats stats = renderer->Stats();
    // Samples are counted as written and not as received: in the first case three pictures come in
    // and 52 are counted.
    EXPECT_EQ(stats.samples, c.written.size());
    EXPECT_EQ(stats.bytes, c.written.size() * kPicture);
    EXPECT_EQ(stats.jumps.count, c.jumps);
    EXPECT_EQ(stats.jumps.firstAt, c.firstAt);
    EXPECT_EQ(stats.jumps.firstBy, c.firstBy);
    EXPECT_EQ(stats.jumps.unfilled, c.unfilled);
  }
}

// The sound starts where the pictures do: padded with silence, or cut, to the sample, as far
// as the bound; a first time further away either way is a jump, and the sound starts as it is.
TEST(AudioFileRenderer, PadsOrCutsItsStartUpToTheBound) {
  struct Case {
    const char *what;
    REFERENCE_TIME first; // of the sound, against the origin at 0
    size_t silence, cut;  // bytes padded before it, and cut from its start
    REFERENCE_TIME jump;
  };
  // One second is 16000 bytes, so a tenth of a second is 1600 bytes, or 800 whole samples.
  constexpr size_t kPerSecond = 8000 * 2; // 8 kHz mono 16-bit
  // Two seconds late means 32000 bytes of silence ahead of the sound. The bound itself is still
  // padded, with 160000 bytes. Past it, in either direction, the sound is written whole with
  // neither padding nor a cut, and only the jump is noted.
  const Case cases[] = {
      {"on the origin", 0, 0, 0, 0},
      {"two seconds after it: padded", 2 * kSecond, 2 * kPerSecond, 0, 0},
      {"the bound after it: padded", 10 * kSecond, 10 * kPerSecond, 0, 0},
      {"1000 s after it: a jump", 1000 * kSecond, 0, 0, 1000 * kSecond},
      {"a tenth of a second before it: cut", -kSecond / 10, 0, kPerSecond / 10, 0},
      {"1000 s before it: a jump", -1000 * kSecond, 0, 0, -1000 * kSecond},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto renderer = AudioFileRenderer::Create();
    ASSERT_EQ(renderer->Open(dir.Path("out.pcm")), S_OK);
    auto timeline = std::make_shared<OutputTimeline>();
    // The fixed start takes the place of the pictures. Without it the sound's own first time could
    // become the origin, and there would be nothing to pad or cut.
    timeline->StartAt(0);
    renderer->SetTimeline(timeline);
    Chain chain({PcmType(1, 8000, 16)}, AsFileRenderer(renderer.Get()));
    ASSERT_EQ(chain.Connect(), S_OK);
    chain.Run();
    const auto first = Pattern(kPerSecond, 3), second = Pattern(kPerSecond, 77);
    ASSERT_EQ(chain.source->Push(first, c.first), S_OK);
    // Later times say nothing: the sound goes on back to back.
    ASSERT_EQ(chain.source->Push(second, c.first + 500 * kSecond), S_OK);
    ASSERT_EQ(chain.source->EndOfStream(), S_OK);
    chain.Stop();
    ASSERT_EQ(renderer->Close(), S_OK);

    // Silence is zero bytes because 16-bit PCM is signed.
    std::vector<uint8_t> expected(c.silence, 0);
    expected.insert(expected.end(), first.begin() + static_cast<std::ptrdiff_t>(c.cut),
                    first.end());
    expected.insert(expected.end(), second.begin(), second.end());
    const auto file = ReadBytes(dir.Path("out.pcm"));
    EXPECT_EQ(file.size(), expected.size());
    EXPECT_EQ(file, expected);
    const RendererStats stats = renderer->Stats();
    EXPECT_EQ(stats.jumps.count, c.jump ? 1u : 0u);
    EXPECT_EQ(stats.jumps.firstBy, c.jump);
    // A jump backwards leaves no time out of the file, so it is counted and measured but adds
    // nothing to `unfilled`.
    EXPECT_EQ(stats.jumps.unfilled, std::max<REFERENCE_TIME>(c.jump, 0));
  }
}

// Told to end together (an interrupt), the two renderers end their files at the same playing
// time: where the one ahead had come, the other going on to it. The picture file ends within
// a frame of it, the sound to the sample; each stream then ends, and later samples are skipped.
TEST(FileRenderer, TheTwoOutputsEndTogether) {
  constexpr size_t kPicture = 12;        // 4 x 2 at 4:2:0
  constexpr uint64_t kPerSecond = 16000; // 8 kHz mono 16-bit
  struct Case {
    const char *what;
    int pictures;         // written before the end is set
    uint64_t sound;       // bytes of sound written before it
    bool onCondition;     // through EndTogetherWhen, not EndTogether
    uint64_t endPictures; // in the file at the end
    uint64_t endSound;
  };
  // Ten pictures reach 0.4 s and the sound 1 s, so the pictures go on to 25 * 0.04 s. In the other
  // two cases 15 pictures reach 0.6 s and the sound 0.25 s, so the sound goes on to 16000 * 6 / 10
  // = 9600 bytes.
  const Case cases[] = {
      {"the sound ahead: the pictures go on to it", 10, kPerSecond, false, 25, kPerSecond},
      {"the pictures ahead: the sound goes on to them, cut to the sample", 15, kPerSecond / 4,
       false, 15, kPerSecond * 6 / 10},
      {"ended on a condition, as an interrupt is", 15, kPerSecond / 4, true, 15,
       kPerSecond * 6 / 10},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto timeline = std::make_shared<OutputTimeline>();
    // With the start fixed, neither renderer waits for the other's first sample. That matters
    // here, because all the early pictures are pushed before any sound is.
    timeline->StartAt(0);
    bool interrupted = false;
    // The condition is set before the first sample but is still false, so it must not hold
    // anything back until the flag changes.
    if (c.onCondition) timeline->EndTogetherWhen([&] { return interrupted; });
    auto video = VideoFileRenderer::Create();
    auto audio = AudioFileRenderer::Create();
    video->SetTimeline(timeline);
    audio->SetTimeline(timeline);
    Chain pictures({VideoType(MEDIASUBTYPE_IYUV, kI420, 12, 4, 2, kFrame)},
                   AsFileRenderer(video.Get()));
    Chain sound({PcmType(1, 8000, 16)}, AsFileRenderer(audio.Get()));
    ASSERT_EQ(pictures.Connect(), S_OK);
    ASSERT_EQ(sound.Connect(), S_OK);
    pictures.Run();
    sound.Run();
    // The count runs on through both loops, so the later pictures carry on at the next frame time
    // instead of starting again at 0.
    int sent = 0;
    for (; sent < c.pictures; ++sent)
      ASSERT_EQ(pictures.source->Push(Pattern(kPicture, 1), sent * kFrame), S_OK);
    ASSERT_EQ(sound.source->Push(Pattern(c.sound, 2), 0), S_OK);
    if (c.onCondition)
      interrupted = true;
    else
      timeline->EndTogether();
    // Each goes on as its stream brings more, for a second more than the end.
    for (int more = 0; more < 40; ++more, ++sent)
      ASSERT_EQ(pictures.source->Push(Pattern(kPicture, 1), sent * kFrame), S_OK);
    // Four quarter seconds follow. In the cases with the sound behind, the end at 0.6 s falls
    // inside the second of these, so that sample is written in part. Samples past the end are
    // still accepted with S_OK, so the source sees no error.
    for (int more = 0; more < 4; ++more)
      ASSERT_EQ(sound.source->Push(Pattern(kPerSecond / 4, 3)), S_OK);

    // The source sends no end of stream in this test: each renderer reports completion by itself,
    // once, on reaching the shared end.
    EXPECT_EQ(pictures.graph.Count(EC_COMPLETE), 1);
    EXPECT_EQ(sound.graph.Count(EC_COMPLETE), 1);
    const RendererStats shown = video->Stats(), heard = audio->Stats();
    EXPECT_EQ(shown.samples, c.endPictures);
    EXPECT_EQ(heard.bytes, c.endSound);
    // The pictures can end on whole frames only, so the two files may differ by less than one
    // frame time.
    EXPECT_LT(std::abs(shown.duration - heard.duration), kFrame);
    EXPECT_GT(shown.skipped, 0u);
    EXPECT_GT(heard.skipped, 0u);
  }
}

TEST(AudioFileRenderer, WritesWavWithSizesFixedUp) {
  TempDir dir;
  auto renderer = AudioFileRenderer::Create();
  ASSERT_EQ(renderer->Open(dir.Path("out.wav")), S_OK);
  Chain chain({PcmType(2, 44100, 16)}, AsFileRenderer(renderer.Get()));
  ASSERT_EQ(chain.Connect(), S_OK);
  chain.Run();
  // A sample frame is 2 channels * 2 bytes = 4 bytes, and 400 and 176 are both whole numbers of
  // frames, 576 bytes together.
  const auto a = Pattern(400, 3), b = Pattern(176, 9);
  ASSERT_EQ(chain.source->Push(a), S_OK);
  ASSERT_EQ(chain.source->Push(b), S_OK);
  ASSERT_EQ(chain.source->EndOfStream(), S_OK);
  EXPECT_EQ(chain.graph.Count(EC_COMPLETE), 1);

  // The file gets its name once it is closed, its header right; until then the name holds
  // no half-written file.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("out.wav")));
  chain.Stop();
  ASSERT_EQ(renderer->Close(), S_OK);
  const auto wav = ReadBytes(dir.Path("out.wav"));
  // An ASSERT, because the lines below index into the header and would read past the end of a
  // shorter file.
  ASSERT_EQ(wav.size(), 44u + 576u);
  EXPECT_EQ(Text(wav, 0, 4), "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 44 + 576 - 8 = 612, which is 36 + 576. The
  // data size further on counts the sound alone.
  EXPECT_EQ(U32(wav, 4), 36u + 576u);
  EXPECT_EQ(Text(wav, 8, 8), "WAVEfmt ");
  EXPECT_EQ(U32(wav, 16), 16u);
  EXPECT_EQ(wav[20] | wav[21] << 8, WAVE_FORMAT_PCM);
  EXPECT_EQ(wav[22] | wav[23] << 8, 2);
  EXPECT_EQ(U32(wav, 24), 44100u);
  // Bytes per second are 44100 * 4, and the block size at offset 32 is that same 4.
  EXPECT_EQ(U32(wav, 28), 176400u);
  EXPECT_EQ(wav[32] | wav[33] << 8, 4);
  EXPECT_EQ(wav[34] | wav[35] << 8, 16);
  EXPECT_EQ(Text(wav, 36, 4), "data");
  EXPECT_EQ(U32(wav, 40), 576u);
  std::vector<uint8_t> data(wav.begin() + 44, wav.end());
  std::vector<uint8_t> expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(data, expected);
  // The duration comes from the bytes written and not from sample times, which were not given: 576
  // bytes at 176400 a second are 32653 units, rounded down.
  EXPECT_EQ(renderer->Stats().duration, 576 * 10000000LL / 176400);
}

TEST(AudioFileRenderer, RawPcmIsTheBytesAsDelivered) {
  TempDir dir;
  auto renderer = AudioFileRenderer::Create();
  ASSERT_EQ(renderer->Open(dir.Path("out.pcm")), S_OK);
  Chain chain({PcmType(2, 44100, 16)}, AsFileRenderer(renderer.Get()));
  ASSERT_EQ(chain.Connect(), S_OK);
  chain.Run();
  // The 64 bytes come back with no header before them: it is the .pcm name that makes the file
  // raw, for the same format that the .wav test uses.
  ASSERT_EQ(chain.source->Push(Pattern(64, 1)), S_OK);
  chain.source->EndOfStream();
  chain.Stop();
  renderer->Close();
  EXPECT_EQ(ReadBytes(dir.Path("out.pcm")), Pattern(64, 1));
}

TEST(AudioFileRenderer, RefusesWhatIsNotPcm) {
  auto renderer = AudioFileRenderer::Create();
  CMediaType ac3 = PcmType(2, 48000, 16);
  // Only the subtype changes and the wave format stays that of plain PCM, so a pin that looked at
  // the format block alone would wrongly accept this.
  ac3.SetSubtype(&MEDIASUBTYPE_DOLBY_AC3);
  // QueryAccept may say no with S_FALSE, which is a success code, so the test compares with S_OK
  // instead of using FAILED.
  EXPECT_NE(renderer->GetPin(0)->QueryAccept(&ac3), S_OK);
  CMediaType video = VideoType(MEDIASUBTYPE_IYUV, kI420, 12, 4, 2, 400000);
  EXPECT_NE(renderer->GetPin(0)->QueryAccept(&video), S_OK);
  CMediaType pcm = PcmType(2, 44100, 16);
  EXPECT_EQ(renderer->GetPin(0)->QueryAccept(&pcm), S_OK);
}

TEST(AudioFileRenderer, StopsWithAClearErrorAtTheWavLimit) {
  TempDir dir;
  auto renderer = AudioFileRenderer::Create();
  // A limit of 100 bytes lets the test reach the end of a WAV file's size range without writing
  // gigabytes. The message below still speaks of 4 GiB, whatever limit was set.
  renderer->SetWavDataLimit(100);
  ASSERT_EQ(renderer->Open(dir.Path("big.wav")), S_OK);
  Chain chain({PcmType(2, 44100, 16)}, AsFileRenderer(renderer.Get()));
  ASSERT_EQ(chain.Connect(), S_OK);
  chain.Run();
  ASSERT_EQ(chain.source->Push(Pattern(64, 1)), S_OK);
  // 64 bytes are in and 64 more would make 128, past the limit. The sample is refused whole; the
  // 36 bytes that would still fit are not written, as the final size shows.
  EXPECT_TRUE(FAILED(chain.source->Push(Pattern(64, 2))));
  EXPECT_TRUE(FAILED(chain.source->Push(Pattern(4, 3)))); // nothing more after the error
  // Two pushes fail, but the graph is told once.
  EXPECT_EQ(chain.graph.Count(EC_ERRORABORT), 1);
  EXPECT_NE(renderer->ErrorMessage().find("4 GiB"), std::string::npos);
  chain.Stop();
  renderer->Close();
  // What was written before the limit stays a valid file.
  const auto wav = ReadBytes(dir.Path("big.wav"));
  ASSERT_EQ(wav.size(), 44u + 64u);
  // The size in the header has to match what was really written, or a reader would look for sound
  // that is not there.
  EXPECT_EQ(U32(wav, 40), 64u);
}

TEST(FileRenderer, ReportsWriteErrors) {
  auto renderer = AudioFileRenderer::Create();
  // On Linux this device opens like any file, and writing to it fails with "no space left", so the
  // error comes from the write and not from opening.
  ASSERT_EQ(renderer->Open("/dev/full"), S_OK);
  Chain chain({PcmType(2, 44100, 16)}, AsFileRenderer(renderer.Get()));
  ASSERT_EQ(chain.Connect(), S_OK);
  chain.Run();
  // Writes are buffered: the error shows at the latest when the stream ends.
  chain.source->Push(Pattern(64, 1));
  chain.source->EndOfStream();
  // The push's own result is not checked, because it may succeed while the bytes sit in a buffer.
  // The end of the stream has to bring the error out, and once only.
  EXPECT_EQ(chain.graph.Count(EC_ERRORABORT), 1);
  EXPECT_NE(renderer->ErrorMessage().find("/dev/full"), std::string::npos);
  // The system's reason is matched in its English wording, next to the path, so the message must
  // carry both.
  EXPECT_NE(renderer->ErrorMessage().find("No space left"), std::string::npos);
  EXPECT_TRUE(renderer->Stats().failed);
}

TEST(FileRenderer, OpenFailsClearlyForAnUnwritablePath) {
  TempDir dir;
  auto renderer = VideoFileRenderer::Create();
  // The folders do not exist in the fresh temporary directory, and Open is expected to fail rather
  // than create them.
  const std::string path = dir.Path("missing/folder/out.y4m");
  EXPECT_TRUE(FAILED(renderer->Open(path)));
  EXPECT_NE(renderer->ErrorMessage().find(path), std::string::npos);
  EXPECT_NE(renderer->ErrorMessage().find("No such file"), std::string::npos);
}

} // namespace
} // namespace tavrimo::host::test
