// Real MPEG-1 and MPEG-2 streams through the decoder in a graph, cut as demultiplexers cut
// them, each delivered picture compared byte for byte with an independent decode of the same
// stream converted to the same format.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "Reference.h"
#include "VideoGraph.h"

namespace tavrimo::test {
namespace {

struct Fixture {
  const char *file;
  bool mpeg1;
  // Cut into 1-byte samples in I420, and in every format for the tiny streams; the larger
  // streams would take seconds each that way, and 777-byte samples already split start codes.
  bool byteByByte;
  bool tiny = false;
};

const Fixture kFixtures[] = {
    {"m2v_480p_b.m2v", false, false},      {"m2v_480i.m2v", false, false},
    {"m2v_576i.m2v", false, false},        {"m2v_1080i.m2v", false, false},
    {"m2v_noB.m2v", false, false},         {"m2v_odd.m2v", false, true, true},
    {"m2v_101x61.m2v", false, true, true}, {"m2v_open_gop.m2v", false, false},
    {"m2v_closed_gop.m2v", false, false},  {"m1v_240p.m1v", true, true},
    {"m2v_422.m2v", false, false},
};

constexpr size_t kOneFramePerSample = 0;
const size_t kCuttings[] = {kOneFramePerSample, 1, 777, 2048, 65536};

const VideoReference &ReferenceOf(const Fixture &fixture, int row) {
  static std::map<std::pair<std::string, int>, VideoReference> cache;
  const auto key =
      std::make_pair(std::string(fixture.file), static_cast<int>(ReferenceFormatOfRow(row)));
  auto found = cache.find(key);
  if (found == cache.end())
    found = cache
                .emplace(key,
                         DecodeVideoReference(FixturePath(fixture.file), ReferenceFormatOfRow(row)))
                .first;
  return found->second;
}

std::vector<std::vector<uint8_t>> Cut(const Fixture &fixture, size_t cutting) {
  const std::vector<uint8_t> stream = ReadFile(FixturePath(fixture.file));
  if (cutting == kOneFramePerSample)
    return CutFrames(stream, fixture.mpeg1 ? AV_CODEC_ID_MPEG1VIDEO : AV_CODEC_ID_MPEG2VIDEO);
  return CutFixed(stream, cutting);
}

// (fixture, cutting, table row, with the row's VIDEOINFOHEADER2 type). Every fixture goes
// through every cutting in I420 with a VIDEOINFOHEADER, which is compared with the decoder's
// own pictures without any conversion, and through every format with each of the two headers
// in one cutting each, the cuttings rotating from fixture to fixture.
using Case = std::tuple<int, size_t, int, bool>;

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (int f = 0; f < static_cast<int>(std::size(kFixtures)); ++f) {
    for (size_t cutting : kCuttings)
      if (cutting != 1 || kFixtures[f].byteByByte) cases.emplace_back(f, cutting, 0, false);
    for (int row = 0; row < kOutputFormatCount; ++row) {
      for (const bool videoInfo2 : {false, true}) {
        if (row == 0 && !videoInfo2) continue;
        const size_t cutting = kCuttings[(f + row + (videoInfo2 ? 2 : 0)) % std::size(kCuttings)];
        cases.emplace_back(f, cutting != 1 || kFixtures[f].tiny ? cutting : 777, row, videoInfo2);
      }
    }
  }
  return cases;
}

class DecodeFixture : public ::testing::TestWithParam<Case> {};

TEST_P(DecodeFixture, EveryPictureEqualsTheReference) {
  const auto [f, cutting, row, videoInfo2] = GetParam();
  const Fixture &fixture = kFixtures[f];
  const VideoStreamInfo info = ProbeVideo(FixturePath(fixture.file));
  const VideoReference &reference = ReferenceOf(fixture, row);
  const auto samples = Cut(fixture, cutting);
  size_t largest = 0;
  for (const auto &sample : samples) largest = std::max(largest, sample.size());

  VideoGraph graph(FixtureInputType(fixture.mpeg1, info.width, info.height), largest,
                   VideoOutputFormatTable[row].mediaSubtype);
  ASSERT_EQ(graph.ConnectInput(), S_OK);
  CMediaType offered;
  ASSERT_EQ(graph.decoder->GetMediaType(OfferPosition(row, videoInfo2), &offered), S_OK);
  ASSERT_EQ(*offered.FormatType(), videoInfo2 ? FORMAT_VideoInfo2 : FORMAT_VideoInfo);
  ASSERT_EQ(graph.ConnectOutput(&offered), S_OK);
  ASSERT_EQ(Access::OutputFormatIndex(*graph.decoder), row == 1 ? 0 : row);
  ASSERT_EQ(graph.Pause(), S_OK);

  for (const auto &sample : samples) ASSERT_EQ(graph.feed->Push(sample), S_OK);
  ASSERT_EQ(graph.feed->EndOfStream(), S_OK);
  ASSERT_TRUE(graph.renderer->WaitForEndOfStream(1, kPatience));
  ASSERT_EQ(graph.Stop(), S_OK);

  const auto pictures = graph.renderer->Samples();
  EXPECT_EQ(graph.renderer->EndOfStreamCount(), 1);
  EXPECT_EQ(graph.renderer->SamplesAt("eos"), std::vector<size_t>{pictures.size()});
  ASSERT_EQ(pictures.size(), reference.pictures.size());
  for (size_t i = 0; i < pictures.size(); ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    EXPECT_TRUE(pictures[i].sync);
    const auto tight = TightPicture(pictures[i].bytes, row, info.width, info.height);
    ASSERT_EQ(tight.size(), reference.pictures[i].size());
    EXPECT_TRUE(tight == reference.pictures[i]);
  }
}

std::string CaseName(const ::testing::TestParamInfo<Case> &info) {
  const auto [f, cutting, row, videoInfo2] = info.param;
  std::string name = kFixtures[f].file;
  for (char &c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  const char *formats[] = {"I420", "IYUV", "UYVY", "YUY2", "RGB32", "NV12", "YV12"};
  static_assert(std::size(formats) == kOutputFormatCount);
  return name + "_" +
         (cutting == kOneFramePerSample ? std::string("frames") : std::to_string(cutting)) + "_" +
         formats[row] + (videoInfo2 ? "_VIH2" : "");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DecodeFixture, ::testing::ValuesIn(AllCases()), CaseName);

// The 4:2:2 stream's reference in the packed 4:2:2 formats is converted from its own chroma
// planes; made from its 4:2:0 conversion instead it differs, so the comparisons above tell a
// decoder that keeps the chroma rows from one that halves them on the way.
TEST(FourTwoTwo, PackedReferencesKeepEveryChromaRow) {
  const std::string path = FixturePath("m2v_422.m2v");
  const VideoStreamInfo info = ProbeVideo(path);
  ASSERT_EQ(info.profile, 0); // libavcodec's number for the 4:2:2 profile
  const VideoReference i420 = DecodeVideoReference(path, AV_PIX_FMT_YUV420P);
  for (const AVPixelFormat packed : {AV_PIX_FMT_YUYV422, AV_PIX_FMT_UYVY422}) {
    SCOPED_TRACE(av_get_pix_fmt_name(packed));
    const VideoReference direct = DecodeVideoReference(path, packed);
    ASSERT_EQ(direct.pictures.size(), i420.pictures.size());
    ASSERT_FALSE(direct.pictures.empty());
    const auto halved = ConvertPicture(i420.pictures[0].data(), info.width, info.height, packed);
    EXPECT_FALSE(halved == direct.pictures[0]);
  }
}

// The conversion runs on as many threads as the decoder is asked for, each converting a band of
// the picture's rows. Whatever their number, and whether the rows go straight into the buffer
// (1920 pixels of YUY2, UYVY and RGB32, 720 of RGB32) or through the conversion picture (720
// of 4:2:2, NV12, 4:2:2 to I420), every picture is the reference's conversion on one thread; a
// picture with too few rows for two bands stays on one.
TEST(ConversionThreads, EveryThreadCountGivesTheReferencePictures) {
  struct Case {
    const char *file;
    int row;
  };
  const Case cases[] = {{"m2v_1080i.m2v", 3}, {"m2v_1080i.m2v", 2}, {"m2v_1080i.m2v", 4},
                        {"m2v_1080i.m2v", 5}, {"m2v_480i.m2v", 3},  {"m2v_480i.m2v", 2},
                        {"m2v_480i.m2v", 4},  {"m2v_422.m2v", 0},   {"m2v_101x61.m2v", 3}};
  // FFmpeg's own threads are beyond what the thread sanitizer sees, so more than one is asked
  // for only in other builds; -1 is the decoder's own choice.
#if defined(__SANITIZE_THREAD__)
  const LONG counts[] = {1};
#else
  const LONG counts[] = {1, 2, 3, 8, -1};
#endif
  for (const Case &c : cases) {
    const std::string path = FixturePath(c.file);
    const VideoStreamInfo info = ProbeVideo(path);
    const VideoReference reference = DecodeVideoReference(path, ReferenceFormatOfRow(c.row));
    const auto frames = CutFrames(ReadFile(path), AV_CODEC_ID_MPEG2VIDEO);
    size_t largest = 0;
    for (const auto &frame : frames) largest = std::max(largest, frame.size());
    ASSERT_FALSE(reference.pictures.empty());
    for (const LONG count : counts) {
      SCOPED_TRACE(std::string(c.file) + " row " + std::to_string(c.row) + ", " +
                   std::to_string(count) + " threads");
      VideoGraph graph(FixtureInputType(false, info.width, info.height), largest,
                       VideoOutputFormatTable[c.row].mediaSubtype);
      ASSERT_EQ(graph.ConnectInput(), S_OK);
      ASSERT_EQ(graph.ConnectOutput(), S_OK);
      ICodecAPI *settings = nullptr;
      ASSERT_EQ(graph.decoder->NonDelegatingQueryInterface(IID_ICodecAPI,
                                                           reinterpret_cast<void **>(&settings)),
                S_OK);
      VARIANT asked{};
      asked.vt = VT_I4;
      asked.lVal = count;
      EXPECT_EQ(settings->SetValue(&CODECAPI_AVDecNumWorkerThreads, &asked), S_OK);
      settings->Release();
      ASSERT_EQ(graph.Pause(), S_OK);
      for (const auto &frame : frames) ASSERT_EQ(graph.feed->Push(frame), S_OK);
      ASSERT_EQ(graph.feed->EndOfStream(), S_OK);
      ASSERT_TRUE(graph.renderer->WaitForEndOfStream());
      const int decoding = Access::Threads(*graph.decoder);
      const int converting = Access::ConversionThreads(*graph.decoder);
      ASSERT_EQ(graph.Stop(), S_OK);

      EXPECT_GE(converting, 1);
      EXPECT_LE(converting, decoding);
      if (count == 1 || info.height < 128) {
        EXPECT_EQ(converting, 1);
      }
      // A picture of 1080 rows has room for a band on every thread the decoder runs.
      if (info.height >= 1080) {
        EXPECT_EQ(converting, decoding);
      }
      const auto pictures = graph.renderer->Samples();
      ASSERT_EQ(pictures.size(), reference.pictures.size());
      for (size_t i = 0; i < pictures.size(); ++i)
        EXPECT_TRUE(TightPicture(pictures[i].bytes, c.row, info.width, info.height) ==
                    reference.pictures[i])
            << "picture " << i;
    }
  }
}

} // namespace
} // namespace tavrimo::test
