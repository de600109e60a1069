// Checks the fixtures and the reference decoder against what the fixture script made, so that a
// broken fixture or a broken reference shows up here rather than as a puzzling decoder failure.
#include "Reference.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <ostream>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

namespace tavrimo::test {
namespace {

// Runs libavcodec-based reference decoding, probing and cutting over fixture files and compares
// the results with tables of known properties. Each table row becomes one parameterised test case,
// and rows that are elementary streams also run through a second suite that works on raw bytes
// with an explicit codec id. There the same stream is decoded from memory and from the file, and
// its cut frames are joined again, so the two input paths check each other. The remaining tests
// cover pixel conversion, decoding from a later sequence header, raw PCM, error reporting and a
// damaged frame.
struct VideoCase {
  const char *file;
  AVCodecID elementary; // AV_CODEC_ID_NONE for a container
  int pictures, width, height;
  bool interlaced;
  AVRational frameRate;
  int level; // libavcodec's numbering: 8 Main, 4 High; MPEG-1 has none
};

// The exact NTSC ratio, about 29.97; a rounded decimal would not compare equal to the rate a
// stream declares.
constexpr AVRational kNtsc{30000, 1001};
constexpr AVRational kPal{25, 1};
constexpr int kMain = 8, kHigh = 4, kNoLevel = FF_LEVEL_UNKNOWN;

// A row has to match its fixture exactly, because pictures, size, rate and level are compared
// without tolerance. Adding a row with a codec id also enrols it in the byte-based suite.
const std::vector<VideoCase> kVideoCases = {
    {"m2v_480p_b.m2v", AV_CODEC_ID_MPEG2VIDEO, 15, 720, 480, false, kNtsc, kMain},
    {"m2v_480i.m2v", AV_CODEC_ID_MPEG2VIDEO, 15, 720, 480, true, kNtsc, kMain},
    {"m2v_576i.m2v", AV_CODEC_ID_MPEG2VIDEO, 15, 720, 576, true, kPal, kMain},
    {"m2v_1080i.m2v", AV_CODEC_ID_MPEG2VIDEO, 6, 1920, 1080, true, kPal, kHigh},
    {"m2v_noB.m2v", AV_CODEC_ID_MPEG2VIDEO, 15, 352, 288, false, kPal, kMain},
    {"m2v_odd.m2v", AV_CODEC_ID_MPEG2VIDEO, 10, 100, 60, false, kPal, kMain},
    {"m2v_101x61.m2v", AV_CODEC_ID_MPEG2VIDEO, 8, 101, 61, false, kPal, kMain},
    {"m2v_open_gop.m2v", AV_CODEC_ID_MPEG2VIDEO, 18, 352, 240, false, kNtsc, kMain},
    {"m2v_closed_gop.m2v", AV_CODEC_ID_MPEG2VIDEO, 18, 352, 240, false, kNtsc, kMain},
    {"m1v_240p.m1v", AV_CODEC_ID_MPEG1VIDEO, 15, 352, 240, false, kNtsc, kNoLevel},
    {"ps_mp2.mpg", AV_CODEC_ID_NONE, 30, 720, 480, true, kNtsc, kMain},
    {"ps_ac3.mpg", AV_CODEC_ID_NONE, 25, 720, 576, true, kPal, kMain},
    {"vob_lpcm.vob", AV_CODEC_ID_NONE, 30, 720, 480, false, kNtsc, kMain},
    {"ts_mp2.ts", AV_CODEC_ID_NONE, 25, 720, 576, false, kPal, kMain},
    {"mpeg1_system.mpg", AV_CODEC_ID_NONE, 30, 352, 240, false, kNtsc, kNoLevel},
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const VideoCase &c, std::ostream *os) { *os << c.file; }

std::string CaseName(const char *file) {
  std::string name = file;
  for (char &ch : name)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

// Keeps the table order and drops containers, which have no single codec id to hand to CutFrames
// or to the decoding overloads that take bytes. It works for both case types because each has a
// field called elementary.
template <typename Case>
std::vector<Case> ElementaryOnly(const std::vector<Case> &cases) {
  std::vector<Case> out;
  for (const Case &c : cases)
    if (c.elementary != AV_CODEC_ID_NONE) out.push_back(c);
  return out;
}

// The two fixtures are empty; they exist so that the full table and the elementary rows can be
// instantiated separately.
class ReferenceVideo : public testing::TestWithParam<VideoCase> {};
class ReferenceVideoElementary : public testing::TestWithParam<VideoCase> {};

TEST_P(ReferenceVideo, DecodesEveryPictureOfTheStream) {
  const VideoCase &c = GetParam();
  VideoReference ref = DecodeVideoReference(FixturePath(c.file));
  EXPECT_EQ(ref.pictures.size(), static_cast<size_t>(c.pictures));
  EXPECT_EQ(ref.width, c.width);
  EXPECT_EQ(ref.height, c.height);
  // av_cmp_q compares values rather than terms, so 60000/2002 would pass as 30000/1001. It returns
  // 0 for equality.
  EXPECT_EQ(av_cmp_q(ref.frameRate, c.frameRate), 0)
      << ref.frameRate.num << "/" << ref.frameRate.den;
  // In 4:2:0 the two chroma planes together add half the luma size: 720x480 gives 345600 + 172800
  // = 518400 bytes.
  size_t size = PictureSize(AV_PIX_FMT_YUV420P, c.width, c.height);
  for (const std::vector<uint8_t> &picture : ref.pictures) ASSERT_EQ(picture.size(), size);
  // The sources move: a stream whose pictures are all alike was not decoded.
  EXPECT_NE(ref.pictures.front(), ref.pictures.back());
}

TEST_P(ReferenceVideo, ProbeTellsTheStreamAsMade) {
  const VideoCase &c = GetParam();
  VideoStreamInfo info = ProbeVideo(FixturePath(c.file));
  EXPECT_EQ(info.width, c.width);
  EXPECT_EQ(info.height, c.height);
  EXPECT_EQ(info.interlaced, c.interlaced);
  EXPECT_EQ(av_cmp_q(info.frameRate, c.frameRate), 0);
  EXPECT_EQ(info.level, c.level);
  // Taken from the probe result and not from the table, since a container row has no codec id of
  // its own to say which standard its video follows.
  bool mpeg2 = info.codec == AV_CODEC_ID_MPEG2VIDEO;
  if (mpeg2) {
    EXPECT_EQ(info.profile, FF_PROFILE_MPEG2_MAIN);
  }
  // Twelve bytes are the start code (4) and the fixed fields of an MPEG sequence header (8),
  // before any quantiser matrices.
  ASSERT_GE(info.sequenceHeader.size(), 12u);
  // Exactly one sequence header, and at the very start: a leading stray byte or a second copy of
  // the header fails here.
  EXPECT_EQ(FindStartCodes(info.sequenceHeader, 0xB3), std::vector<size_t>{0});
  // MPEG-2 carries its sequence extension with the header; MPEG-1 has none.
  EXPECT_EQ(FindStartCodes(info.sequenceHeader, 0xB5).empty(), !mpeg2);
  // 0xB8 starts a group of pictures and 0x00 a picture, so the extracted header must end before
  // either of them.
  EXPECT_TRUE(FindStartCodes(info.sequenceHeader, 0xB8).empty());
  EXPECT_TRUE(FindStartCodes(info.sequenceHeader, 0x00).empty());
}

TEST_P(ReferenceVideoElementary, BytesCutIntoFramesDecodeAsTheFile) {
  const VideoCase &c = GetParam();
  std::vector<uint8_t> data = ReadFile(FixturePath(c.file));
  std::vector<std::vector<uint8_t>> frames = CutFrames(data, c.elementary);
  EXPECT_EQ(frames.size(), static_cast<size_t>(c.pictures));
  // Joining the pieces proves that the cut loses, repeats and reorders nothing; the frame count
  // alone would not show a byte assigned to the wrong place or left out.
  std::vector<uint8_t> joined;
  for (const std::vector<uint8_t> &f : frames) joined.insert(joined.end(), f.begin(), f.end());
  EXPECT_EQ(joined, data);

  VideoReference fromBytes = DecodeVideoReference(data, c.elementary);
  VideoReference fromFile = DecodeVideoReference(FixturePath(c.file));
  EXPECT_EQ(av_cmp_q(fromBytes.frameRate, c.frameRate), 0);
  // Compared inside EXPECT_TRUE so that a mismatch does not print picture bytes.
  EXPECT_TRUE(fromBytes.pictures == fromFile.pictures);
}

// Each row runs once per TEST_P of the suite, and the lambda turns its file name into the test's
// suffix.
INSTANTIATE_TEST_SUITE_P(Fixtures, ReferenceVideo, testing::ValuesIn(kVideoCases),
                         [](const auto &info) { return CaseName(info.param.file); });
INSTANTIATE_TEST_SUITE_P(Fixtures, ReferenceVideoElementary,
                         testing::ValuesIn(ElementaryOnly(kVideoCases)),
                         [](const auto &info) { return CaseName(info.param.file); });

// The decoder's own conversion from a decoded frame and ConvertPicture from the packed I420
// reference must agree, or the tests that compare other formats compare against nothing.
TEST(ReferenceConversion, FromPackedI420EqualsFromTheDecodedFrame) {
  // The three files bring in a small picture of 100x60, odd dimensions of 101x61, where chroma
  // does not halve evenly, and interlaced material.
  for (const char *file : {"m2v_odd.m2v", "m2v_101x61.m2v", "m2v_480i.m2v"}) {
    VideoReference i420 = DecodeVideoReference(FixturePath(file));
    for (AVPixelFormat format :
         {AV_PIX_FMT_UYVY422, AV_PIX_FMT_YUYV422, AV_PIX_FMT_BGRA, AV_PIX_FMT_YUV420P}) {
      SCOPED_TRACE(std::string(file) + " to " + av_get_pix_fmt_name(format));
      VideoReference direct = DecodeVideoReference(FixturePath(file), format);
      // Has to stop the test on a mismatch, because the loop below indexes both lists with the
      // same i.
      ASSERT_EQ(direct.pictures.size(), i420.pictures.size());
      for (size_t i = 0; i < i420.pictures.size(); ++i) {
        std::vector<uint8_t> converted =
            ConvertPicture(i420.pictures[i].data(), i420.width, i420.height, format);
        // Checked before the contents so that a wrong buffer size is told apart from wrong pixels.
        ASSERT_EQ(converted.size(), PictureSize(format, i420.width, i420.height));
        ASSERT_TRUE(converted == direct.pictures[i]) << "picture " << i;
      }
    }
  }
}

// At the same size luma is not resampled: packed 4:2:2 carries the I420 luma unchanged, and
// RGB32 comes out opaque.
TEST(ReferenceConversion, SameSizeKeepsLumaAndGivesOpaqueRgb) {
  VideoReference ref = DecodeVideoReference(FixturePath("m2v_odd.m2v"));
  const int w = ref.width, h = ref.height;
  // The whole I420 picture, whose first w * h bytes are the luma plane; the loops below read just
  // that part.
  const std::vector<uint8_t> &y = ref.pictures[3];
  std::vector<uint8_t> yuy2 = ConvertPicture(y.data(), w, h, AV_PIX_FMT_YUYV422);
  std::vector<uint8_t> uyvy = ConvertPicture(y.data(), w, h, AV_PIX_FMT_UYVY422);
  for (int row = 0; row < h; ++row)
    for (int x = 0; x < w; ++x) {
      // YUYV puts luma at the even bytes and UYVY at the odd ones, with 2 * w bytes to a row. At
      // width 100, row 1 and x 2, luma byte 102 must reappear at 204 in YUYV and at 205 in UYVY.
      ASSERT_EQ(yuy2[row * 2 * w + 2 * x], y[row * w + x]) << row << "," << x;
      ASSERT_EQ(uyvy[row * 2 * w + 2 * x + 1], y[row * w + x]) << row << "," << x;
    }
  std::vector<uint8_t> bgra = ConvertPicture(y.data(), w, h, AV_PIX_FMT_BGRA);
  // Alpha is the fourth byte of each BGRA pixel, hence the start at 3 and the step of 4.
  for (size_t i = 3; i < bgra.size(); i += 4) ASSERT_EQ(bgra[i], 255) << i;
}

// Decoding from the second sequence header on is what a decoder does after a flush. In a closed
// GOP every picture of the tail decodes as in the whole stream; in an open one the leading
// B-pictures lack their forward reference and are dropped, the rest match.
TEST(ReferenceVideoTail, DecodeFromASequenceHeaderMatchesTheWholeStream) {
  struct Case {
    const char *file;
    // Pictures of the tail that are coded but cannot be output: the leading B-pictures of an open
    // GOP.
    size_t dropped;
  };
  for (Case c : {Case{"m2v_closed_gop.m2v", 0}, Case{"m2v_open_gop.m2v", 2}}) {
    SCOPED_TRACE(c.file);
    std::vector<uint8_t> data = ReadFile(FixturePath(c.file));
    std::vector<size_t> headers = FindStartCodes(data, 0xB3);
    // The second header is where the tail begins; a third one makes the tail run across another
    // sequence header as well.
    ASSERT_GE(headers.size(), 3u);
    EXPECT_EQ(headers.size(), FindStartCodes(data, 0xB8).size());
    VideoReference whole = DecodeVideoReference(data, AV_CODEC_ID_MPEG2VIDEO);
    std::vector<uint8_t> tail(data.begin() + static_cast<ptrdiff_t>(headers[1]), data.end());
    std::vector<std::vector<uint8_t>> tailFrames = CutFrames(tail, AV_CODEC_ID_MPEG2VIDEO);
    VideoReference part = DecodeVideoReference(tail, AV_CODEC_ID_MPEG2VIDEO);
    // CutFrames counts coded pictures, whether or not they can be decoded, so the decoded ones
    // plus the dropped ones must add up to it.
    ASSERT_EQ(part.pictures.size() + c.dropped, tailFrames.size());
    // Shows that something was really cut off, and keeps the unsigned subtraction below from
    // wrapping.
    ASSERT_LT(part.pictures.size(), whole.pictures.size());
    // The two lists are aligned at their ends because what is missing lies at the front. With 18
    // pictures in the whole and 10 in the part, part picture 0 is compared with whole picture 8.
    size_t offset = whole.pictures.size() - part.pictures.size();
    for (size_t i = 0; i < part.pictures.size(); ++i)
      EXPECT_TRUE(part.pictures[i] == whole.pictures[offset + i]) << "picture " << i;
  }
}

struct AudioCase {
  const char *file;
  AVCodecID elementary; // AV_CODEC_ID_NONE for a container
  AVCodecID codec;
  // Probing reports codedChannels while decoding delivers decodedChannels; the 5.1 AC-3 rows have
  // 6 and 2, as the reference mixes down to stereo.
  int rate, codedChannels, decodedChannels;
  int frames, samplesPerFrame; // LPCM: frames 1, samplesPerFrame the whole length
  bool stereoSource;           // the script's rising tone left, pulsing tone right
};

// Length in samples per channel is frames times samplesPerFrame: mp1_48k.mp1 has 125 * 384 =
// 48000, one second. Raw and DVD LPCM have no codec frames to count, so they use 1 * 48000.
const std::vector<AudioCase> kAudioCases = {
    {"mp1_48k.mp1", AV_CODEC_ID_MP1, AV_CODEC_ID_MP1, 48000, 2, 2, 125, 384, true},
    {"mp2_48k.mp2", AV_CODEC_ID_MP2, AV_CODEC_ID_MP2, 48000, 2, 2, 63, 1152, true},
    {"mp2_44k.mp2", AV_CODEC_ID_MP2, AV_CODEC_ID_MP2, 44100, 2, 2, 58, 1152, true},
    {"mp3_44k_stereo.mp3", AV_CODEC_ID_MP3, AV_CODEC_ID_MP3, 44100, 2, 2, 59, 1152, true},
    {"mp3_22k_mono.mp3", AV_CODEC_ID_MP3, AV_CODEC_ID_MP3, 22050, 1, 1, 60, 576, false},
    {"ac3_20.ac3", AV_CODEC_ID_AC3, AV_CODEC_ID_AC3, 48000, 2, 2, 47, 1536, true},
    {"ac3_51.ac3", AV_CODEC_ID_AC3, AV_CODEC_ID_AC3, 48000, 6, 2, 47, 1536, false},
    {"lpcm_48k_stereo.pcm", AV_CODEC_ID_PCM_S16BE, AV_CODEC_ID_PCM_S16BE, 48000, 2, 2, 1, 48000,
     true},
    {"ps_mp2.mpg", AV_CODEC_ID_NONE, AV_CODEC_ID_MP2, 48000, 2, 2, 42, 1152, true},
    {"ps_ac3.mpg", AV_CODEC_ID_NONE, AV_CODEC_ID_AC3, 48000, 6, 2, 32, 1536, false},
    {"vob_lpcm.vob", AV_CODEC_ID_NONE, AV_CODEC_ID_PCM_DVD, 48000, 2, 2, 1, 48000, true},
    {"ts_mp2.ts", AV_CODEC_ID_NONE, AV_CODEC_ID_MP2, 48000, 2, 2, 42, 1152, true},
    {"mpeg1_system.mpg", AV_CODEC_ID_NONE, AV_CODEC_ID_MP2, 44100, 2, 2, 39, 1152, true},
};

// Root mean square of one channel of interleaved samples, found by starting at the channel's index
// and stepping by the channel count. That count must be positive or the loop would not advance.
// With no samples the result is 0.
double Rms(const AudioReference &ref, int channel) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = channel; i < ref.samples.size(); i += ref.channels, ++n)
    sum += double(ref.samples[i]) * ref.samples[i];
  return n ? std::sqrt(sum / n) : 0;
}

void PrintTo(const AudioCase &c, std::ostream *os) { *os << c.file; }

class ReferenceAudio : public testing::TestWithParam<AudioCase> {};
class ReferenceAudioElementary : public testing::TestWithParam<AudioCase> {};

TEST_P(ReferenceAudio, DecodesEverySampleOfTheStream) {
  const AudioCase &c = GetParam();
  AudioReference ref = DecodeAudioReference(FixturePath(c.file));
  EXPECT_EQ(ref.sampleRate, c.rate);
  // Stops on a mismatch, since the loudness checks below step through the samples by this channel
  // count.
  ASSERT_EQ(ref.channels, c.decodedChannels);
  // The samples are interleaved, so the total counts every channel: 63 * 1152 * 2 = 145152 for
  // mp2_48k.mp2.
  EXPECT_EQ(ref.samples.size(),
            static_cast<size_t>(c.frames) * c.samplesPerFrame * c.decodedChannels);
  for (int ch = 0; ch < ref.channels; ++ch) EXPECT_GT(Rms(ref, ch), 1000.0) << "channel " << ch;
  if (c.stereoSource) {
    // A sine of 0.4 full scale, and one of 0.3 pulsing between 0.2 and 1 of that: what is
    // left of them after coding, give or take the coder's delay and padding.
    EXPECT_NEAR(Rms(ref, 0), 0.4 * 32768 / std::sqrt(2.0), 0.12 * 9268);
    // For an envelope swinging as a sine between 0.2 and 1, the mean square is 0.36 + 0.08 = 0.44,
    // and the tone itself halves it. That gives about 4611, against 9268 on the left. The 12
    // percent bands do not overlap, so swapped channels fail.
    EXPECT_NEAR(Rms(ref, 1), 0.3 * 32768 * std::sqrt(0.44 / 2), 0.12 * 4611);
  }
}

TEST_P(ReferenceAudio, ProbeTellsTheStreamAsMade) {
  const AudioCase &c = GetParam();
  AudioStreamInfo info = ProbeAudio(FixturePath(c.file));
  EXPECT_EQ(info.rate, c.rate);
  EXPECT_EQ(info.channels, c.codedChannels);
  EXPECT_EQ(info.codec, c.codec);
  bool pcm = c.codec == AV_CODEC_ID_PCM_S16BE || c.codec == AV_CODEC_ID_PCM_DVD;
  // A compressed stream has no fixed sample width, and the probe is expected to report that as 0.
  EXPECT_EQ(info.bitsPerSample, pcm ? 16 : 0);
}

TEST_P(ReferenceAudioElementary, BytesCutIntoFramesDecodeAsTheFile) {
  const AudioCase &c = GetParam();
  std::vector<uint8_t> data = ReadFile(FixturePath(c.file));
  AudioReference fromBytes = DecodeAudioReference(data, c.elementary);
  AudioReference fromFile = DecodeAudioReference(FixturePath(c.file));
  EXPECT_EQ(fromBytes.channels, fromFile.channels);
  EXPECT_EQ(fromBytes.sampleRate, fromFile.sampleRate);
  EXPECT_TRUE(fromBytes.samples == fromFile.samples);
  if (c.elementary == AV_CODEC_ID_PCM_S16BE) return; // no parser for raw PCM

  std::vector<std::vector<uint8_t>> frames = CutFrames(data, c.elementary);
  EXPECT_EQ(frames.size(), static_cast<size_t>(c.frames));
  // The decoder's own frame count must agree with the cutter's, which is found separately.
  EXPECT_EQ(fromBytes.frames, c.frames);
  std::vector<uint8_t> joined;
  for (const std::vector<uint8_t> &f : frames) joined.insert(joined.end(), f.begin(), f.end());
  EXPECT_EQ(joined, data);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ReferenceAudio, testing::ValuesIn(kAudioCases),
                         [](const auto &info) { return CaseName(info.param.file); });
INSTANTIATE_TEST_SUITE_P(Fixtures, ReferenceAudioElementary,
                         testing::ValuesIn(ElementaryOnly(kAudioCases)),
                         [](const auto &info) { return CaseName(info.param.file); });

TEST(ReferenceAudioPcm, RawLpcmIsBigEndianStereo) {
  // Big-endian pairs: FF FE is -2, 80 00 is -32768 and 7F FF is 32767. Nine bytes make two stereo
  // sample frames of four bytes and leave one over.
  AudioReference ref = DecodeAudioReference({0x12, 0x34, 0xFF, 0xFE, 0x80, 0x00, 0x7F, 0xFF, 0x01},
                                            AV_CODEC_ID_PCM_S16BE);
  // Raw PCM has no header, so the rate and channel count are defaults of the reference.
  EXPECT_EQ(ref.sampleRate, 48000);
  EXPECT_EQ(ref.channels, 2);
  // The odd byte at the end is no whole sample frame.
  EXPECT_EQ(ref.samples, (std::vector<int16_t>{0x1234, -2, -32768, 32767}));
}

TEST(ReferenceCut, FixedSizesPutBackTogetherAreTheData) {
  std::vector<uint8_t> data = ReadFile(FixturePath("mp2_44k.mp2"));
  // A size of 1 gives a piece per byte; 777 is no power of two, so its cuts fall at uneven places
  // in the frames.
  for (size_t size : {size_t{1}, size_t{777}, size_t{2048}, size_t{65536}}) {
    SCOPED_TRACE(size);
    std::vector<std::vector<uint8_t>> pieces = CutFixed(data, size);
    // Division rounded up: 10000 bytes cut by 2048 would give five pieces, four full ones and a
    // last one of 1808.
    EXPECT_EQ(pieces.size(), (data.size() + size - 1) / size);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i + 1 < pieces.size()) {
        EXPECT_EQ(pieces[i].size(), size);
      }
      joined.insert(joined.end(), pieces[i].begin(), pieces[i].end());
    }
    EXPECT_EQ(joined, data);
  }
  // Empty input gives no pieces rather than one empty piece, while a size of zero is refused
  // because it could never advance.
  EXPECT_TRUE(CutFixed({}, 7).empty());
  EXPECT_THROW(CutFixed(data, 0), std::invalid_argument);
}

TEST(ReferenceErrors, FailClearlyOnMissingOrUnsuitableInput) {
  const std::string missing = FixturePath("no_such_file.m2v");
  // Written out instead of using EXPECT_THROW because the message is examined too: it must name
  // the file.
  try {
    ReadFile(missing);
    ADD_FAILURE() << "a missing file was read";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find("no_such_file.m2v"), std::string::npos) << e.what();
  }
  EXPECT_THROW(DecodeVideoReference(missing), std::runtime_error);
  EXPECT_THROW(DecodeAudioReference(missing), std::runtime_error);
  EXPECT_THROW(DecodeAudioReference(FixturePath("no_such_file.pcm")), std::runtime_error);
  EXPECT_THROW(ProbeAudio(FixturePath("no_such_file.pcm")), std::runtime_error);
  EXPECT_THROW(ProbeVideo(missing), std::runtime_error);
  // These files exist but hold the wrong kind of stream, which must be reported in the same way as
  // a missing file.
  EXPECT_THROW(DecodeVideoReference(FixturePath("mp2_48k.mp2")), std::runtime_error);
  EXPECT_THROW(DecodeAudioReference(FixturePath("m2v_odd.m2v")), std::runtime_error);
  // A codec without a parser is a caller's mistake, so this is invalid_argument, which a handler
  // for runtime_error does not catch.
  EXPECT_THROW(CutFrames({1, 2, 3}, AV_CODEC_ID_PCM_S16BE), std::invalid_argument);
}

// A stream damaged in the middle still decodes around the damage, for tests that need the
// reference of a damaged stream.
TEST(ReferenceErrors, DamagedFrameCostsLittle) {
  std::vector<uint8_t> data = ReadFile(FixturePath("mp2_48k.mp2"));
  std::vector<std::vector<uint8_t>> frames = CutFrames(data, AV_CODEC_ID_MP2);
  std::vector<uint8_t> damaged;
  for (size_t i = 0; i < frames.size(); ++i) {
    // The four header bytes stay intact so that the frame is still found at its place; just what
    // follows them is overwritten. With 63 frames this hits index 31.
    if (i == frames.size() / 2) std::fill(frames[i].begin() + 4, frames[i].end(), 0xA5);
    damaged.insert(damaged.end(), frames[i].begin(), frames[i].end());
  }
  AudioReference whole = DecodeAudioReference(data, AV_CODEC_ID_MP2);
  AudioReference ref = DecodeAudioReference(damaged, AV_CODEC_ID_MP2);
  // Samples are interleaved stereo, so 2 * 1152 values are one frame: at most that much may be
  // lost. The allowance is added on the left because subtracting from an unsigned size could wrap.
  EXPECT_GE(ref.samples.size() + 2 * 1152, whole.samples.size());
  EXPECT_LE(ref.samples.size(), whole.samples.size());
}

} // namespace
} // namespace tavrimo::test
