// tavrimo-decode through the whole graph on streams whose times or formats go wrong inside
// them, as broadcast recordings and discs do: one time far from its neighbours, times that
// wrap, damaged bytes, two recordings joined end to end, DVD LPCM whose format changes,
// pictures without times at rates the picture height does not tell, and streams that change
// inside given in every delivery mode. Each run is held against ffmpeg's decode of the same
// file, and each is bounded in time and in the size of what it writes, so that a run that
// hangs or whose output grows without end fails here instead of filling the disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "DecodeProgram.h"
#include "Reference.h"

namespace tavrimo::host::test {
namespace {

using tavrimo::test::FixturePath;

void WriteAll(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::FILE *file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  std::fclose(file);
}

std::vector<uint8_t> Joined(const std::string &first, const std::string &second) {
  std::vector<uint8_t> both = ReadAll(first);
  const std::vector<uint8_t> rest = ReadAll(second);
  both.insert(both.end(), rest.begin(), rest.end());
  return both;
}

size_t I420Size(const std::string &file) {
  const auto info = tavrimo::test::ProbeVideo(file);
  return tavrimo::test::PictureSize(AV_PIX_FMT_YUV420P, info.width, info.height);
}

double Seconds(const WavFile &wav) {
  return wav.rate && wav.blockAlign
             ? static_cast<double>(wav.data.size() / wav.blockAlign) / wav.rate
             : 0.0;
}

// The index of each picture of `got` among the pictures of `reference` (both back to back,
// `size` bytes each); -1 for one that is none of them.
std::vector<long> PictureIndices(const std::vector<uint8_t> &got,
                                 const std::vector<uint8_t> &reference, size_t size) {
  std::unordered_map<std::string_view, long> known;
  for (size_t at = 0; at + size <= reference.size(); at += size)
    known.emplace(std::string_view(reinterpret_cast<const char *>(&reference[at]), size),
                  static_cast<long>(at / size));
  std::vector<long> indices;
  for (size_t at = 0; at + size <= got.size(); at += size) {
    const auto found = known.find(std::string_view(reinterpret_cast<const char *>(&got[at]), size));
    indices.push_back(found == known.end() ? -1 : found->second);
  }
  return indices;
}

// Empty when every picture of `got` is one of `reference`'s, in their order (each shown once or
// more), with at most `missing` of them left out; else what is wrong.
std::string ThePicturesInOrder(const std::vector<uint8_t> &got,
                               const std::vector<uint8_t> &reference, size_t size, size_t missing) {
  const std::vector<long> indices = PictureIndices(got, reference, size);
  long last = -1;
  size_t shown = 0;
  for (size_t i = 0; i < indices.size(); ++i) {
    if (indices[i] < 0) return "picture " + std::to_string(i) + " is no picture of the stream";
    if (indices[i] < last)
      return "picture " + std::to_string(i) + " is the stream's " + std::to_string(indices[i]) +
             ", after its " + std::to_string(last);
    shown += indices[i] != last;
    last = indices[i];
  }
  const size_t all = reference.size() / size;
  if (shown + missing < all)
    return std::to_string(all - shown) + " of the stream's " + std::to_string(all) +
           " pictures are missing";
  return {};
}

// ---- One time that lies --------------------------------------------------------------------

// The small transport stream, 4 s of 176x144 pictures at 25 fps with MP2 at 48 kHz, with its
// times changed by retime_ts.py in the ways broadcast recordings go wrong.
struct OutlierCase {
  const char *name;
  std::vector<std::string> change; // retime_ts.py's options; none: the file as it is
  // The sound's bytes and times are as they were, or all moved together with the pictures':
  // the sound comes out as ffmpeg decodes it, sample for sample.
  bool soundKept;
  // Bytes are damaged: pictures are concealed, and sound is lost with them, in ffmpeg too.
  bool damaged = false;
};

void PrintTo(const OutlierCase &c, std::ostream *os) { *os << c.name; }

// Every time moved to 2 s before the 33-bit clock wraps (the stream starts near 1.4 s).
std::string WrapTwoSecondsIn() {
  char shift[32];
  std::snprintf(shift, sizeof shift, "%.6f", ((int64_t{1} << 33) - 126000 - 180000) / 90000.0);
  return shift;
}

const OutlierCase kOutliers[] = {
    {"AsItIs", {}, true},
    {"APictureTime100sAhead", {"--kind", "video", "--pes", "4", "--shift", "100"}, true},
    // Below the clock's zero: 2^33 ticks less 50 s.
    {"APictureTime50sBackAcrossTheWrap", {"--kind", "video", "--pes", "4", "--shift", "-50"}, true},
    {"TheFirstPictureTime1000sAhead", {"--kind", "video", "--pes", "0", "--shift", "1000"}, true},
    {"TheFirstSoundTime1000sAhead", {"--kind", "audio", "--pes", "0", "--shift", "1000"}, false},
    {"EveryTimeWrapping2sIn", {"--all", "--shift", WrapTwoSecondsIn()}, true},
    {"OnePercentOfTheBytesDamaged", {"--damage", "0.01", "--seed", "7"}, false, true},
};

class OutlierTimes : public ::testing::TestWithParam<OutlierCase> {};

TEST_P(OutlierTimes, DoNotCaptureTheTimeLine) {
  const OutlierCase &c = GetParam();
  DecodeEnvironment env;
  REQUIRE_DECODE_ENVIRONMENT(env);
  ASSERT_NE(std::string(TAVRIMO_PYTHON), "") << "python3 is not installed";
  const std::string base = FixturePath("ts_times.ts");
  const size_t picture = I420Size(base);
  // The undamaged file's pictures, each once, and how many ffmpeg writes at the constant rate.
  const std::vector<uint8_t> each = FfmpegPictures(base, env.Path("each.yuv"), false);
  const size_t undamaged = FfmpegPictures(base, env.Path("base.yuv")).size() / picture;
  ASSERT_GT(undamaged, 0u);
  std::string input = base;
  if (!c.change.empty()) {
    input = env.Path("changed.ts");
    std::vector<std::string> args = {TAVRIMO_RETIME_TS, base, input};
    args.insert(args.end(), c.change.begin(), c.change.end());
    const ProgramResult made = RunProgram(TAVRIMO_PYTHON, args);
    ASSERT_EQ(made.status, 0) << made.err;
  }
  // ffmpeg's count of the pictures alone: decoding the sound beside them, it takes the jumps
  // for discontinuities and moves its time line at the outlier and back again, which adds
  // frames that are no picture's (104 for the picture 100 s ahead).
  const size_t ffmpegPictures = FfmpegPictures(input, env.Path("ffmpeg.yuv")).size() / picture;
  const std::vector<int16_t> ffmpegSound =
      FfmpegSamples(input, AudioCodec::Mpeg, env.Path("ffmpeg.pcm"));
  ASSERT_GT(ffmpegPictures, 0u);
  ASSERT_FALSE(ffmpegSound.empty());
  const double ffmpegSeconds = static_cast<double>(ffmpegSound.size() / 2) / 48000;

  for (const char *delivery : {"frames", "packets"}) {
    SCOPED_TRACE(delivery);
    const ProgramResult run =
        env.DecodeWithin({}, {input, "--quiet", "--delivery", delivery, "--video-out",
                              env.Path("v.y4m"), "--audio-out", env.Path("a.wav")});
    ASSERT_EQ(run.status, 0) << (run.status == 124 ? "the run did not end: " : "") << run.err;
    const Y4mFile y4m = ReadY4m(env.Path("v.y4m"));
    ASSERT_TRUE(y4m.valid) << y4m.problem;
    const WavFile wav = ReadWav(env.Path("a.wav"));
    ASSERT_TRUE(wav.valid) << wav.problem;

    // The stream holds 4 s of pictures whatever its times say. An outlier moves at most the
    // picture that carries it, which a writer may put in its slot, repeat once or drop, and
    // either end of a constant-rate file may round by a slot: a frame or two, no more.
    const size_t pictures = y4m.Count();
    EXPECT_NEAR(static_cast<double>(pictures), static_cast<double>(ffmpegPictures), 2)
        << "ffmpeg writes " << ffmpegPictures;
    EXPECT_NEAR(static_cast<double>(pictures), static_cast<double>(undamaged), 2)
        << "the undamaged file gives " << undamaged;
    // The pictures' bytes are the undamaged file's: every one of them, in order.
    if (!c.damaged) {
      EXPECT_EQ(ThePicturesInOrder(y4m.pictures, each, picture, 2), "");
    }

    // Two frames of MP2 (48 ms) of ffmpeg's sound; as long as the pictures, give or take two
    // pictures and a sound frame, but where damage took sound with the bytes.
    const double seconds = Seconds(wav);
    EXPECT_NEAR(seconds, ffmpegSeconds, 2 * 1152 / 48000.0);
    if (!c.damaged) {
      EXPECT_NEAR(seconds, static_cast<double>(pictures) / 25, 0.1)
          << pictures << " pictures at 25 fps";
    }
    if (c.soundKept) {
      EXPECT_TRUE(wav.samples == ffmpegSound) << "the sound is not ffmpeg's";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ts, OutlierTimes, ::testing::ValuesIn(kOutliers),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Two recordings joined -----------------------------------------------------------------

bool TimesNeverGoBack(const std::vector<LoggedSample> &samples, std::string *where) {
  for (size_t i = 1; i < samples.size(); ++i)
    if (samples[i].start >= 0 && samples[i - 1].start >= 0 &&
        samples[i].start < samples[i - 1].start - 1e-6) {
      *where = "sample " + std::to_string(i) + " at " + std::to_string(samples[i].start) +
               " s after one at " + std::to_string(samples[i - 1].start) + " s";
      return false;
    }
  return true;
}

// The samples other than the first that carry the discontinuity flag.
std::vector<size_t> Discontinuities(const std::vector<LoggedSample> &samples) {
  std::vector<size_t> marked;
  for (size_t i = 1; i < samples.size(); ++i)
    if (samples[i].discontinuity) marked.push_back(i);
  return marked;
}

// 2 s of a PAL VOB (352x288, 25 fps), then 2 s of an NTSC one (352x240, 29.97), AC-3 in both,
// each with its times from its own start: one time line, pictures as long as the sound, at the
// first recording's rate, as ffmpeg writes it, and the join marked in both streams.
TEST(IrregularTimes, TwoRecordingsJoinedKeepOneTimeLine) {
  DecodeEnvironment env;
  REQUIRE_DECODE_ENVIRONMENT(env);
  const std::string vob = FixturePath("vob_pal_ntsc.vob");
  // The first picture of the second recording: the first of its own size.
  const tavrimo::test::VideoReference reference = tavrimo::test::DecodeVideoReference(vob);
  size_t join = 0;
  while (join < reference.pictures.size() &&
         reference.pictures[join].size() == reference.pictures[0].size())
    ++join;
  ASSERT_LT(join, reference.pictures.size());
  const std::vector<int16_t> ffmpegSound = FfmpegSamples(vob, AudioCodec::Ac3, env.Path("a.pcm"));
  ASSERT_FALSE(ffmpegSound.empty());

  for (const char *delivery : {"frames", "packets"}) {
    SCOPED_TRACE(delivery);
    const ProgramResult run = env.DecodeWithin(
        {}, {vob, "--quiet", "--delivery", delivery, "--video-out", env.Path("v.y4m"),
             "--audio-out", env.Path("a.wav"), "--timestamps", env.Path("times.txt")});
    ASSERT_EQ(run.status, 0) << run.err;
    const Y4mFile y4m = ReadY4m(env.Path("v.y4m"));
    ASSERT_TRUE(y4m.valid) << y4m.problem;
    const WavFile wav = ReadWav(env.Path("a.wav"));
    ASSERT_TRUE(wav.valid) << wav.problem;

    EXPECT_NE(y4m.header.find(" F25:1 "), std::string::npos) << y4m.header;
    // The first recording's pictures, as they are, at the start of the file.
    ASSERT_GE(y4m.pictures.size(), join * y4m.pictureSize);
    for (size_t n = 0; n < join; ++n)
      EXPECT_TRUE(reference.pictures[n].size() == y4m.pictureSize &&
                  std::equal(reference.pictures[n].begin(), reference.pictures[n].end(),
                             y4m.pictures.begin() + static_cast<long>(n * y4m.pictureSize)))
          << "picture " << n;
    // Every sound frame once, as ffmpeg writes them; the pictures fill as long, to two slots.
    EXPECT_TRUE(wav.samples == ffmpegSound)
        << wav.samples.size() / 2 << " sound frames for ffmpeg's " << ffmpegSound.size() / 2;
    EXPECT_NEAR(static_cast<double>(y4m.Count()) / 25, Seconds(wav), 2 / 25.0)
        << y4m.Count() << " pictures at 25 fps";

    std::vector<LoggedSample> video, audio;
    for (const LoggedSample &s : ReadTimestamps(env.Path("times.txt")))
      (s.stream == "video" ? video : audio).push_back(s);
    std::string where;
    EXPECT_TRUE(TimesNeverGoBack(video, &where)) << "pictures: " << where;
    EXPECT_TRUE(TimesNeverGoBack(audio, &where)) << "sound: " << where;
    // The join, marked once in each stream: on the second recording's first picture (give or
    // take the one a decoder holds back when the size changes) and on the sound there.
    const std::vector<size_t> pictureMarks = Discontinuities(video),
                              soundMarks = Discontinuities(audio);
    EXPECT_EQ(pictureMarks.size(), 1u) << "pictures marked as discontinuities";
    EXPECT_EQ(soundMarks.size(), 1u) << "sound samples marked as discontinuities";
    if (pictureMarks.size() == 1) {
      EXPECT_NEAR(static_cast<double>(pictureMarks[0]), static_cast<double>(join), 1);
      if (soundMarks.size() == 1) {
        EXPECT_NEAR(audio[soundMarks[0]].start, video[pictureMarks[0]].start, 0.1);
      }
    }
  }
}

// ---- DVD LPCM whose format changes -----------------------------------------------------------

// Where the second part of a VOB whose LPCM format changes begins: the navigation pack that
// opens the unit holding the first packet of the new format (0 when the format never changes).
size_t LpcmChangeAt(const std::vector<uint8_t> &vob) {
  constexpr size_t kPack = 2048;
  size_t unit = 0;
  int first = -1;
  for (size_t p = 0; p + kPack <= vob.size(); p += kPack) {
    const uint8_t *b = &vob[p];
    if (b[0] != 0 || b[1] != 0 || b[2] != 1 || b[3] != 0xBA) return 0;
    const size_t q = 14 + (b[13] & 7);
    if (q + 9 >= kPack || b[q] != 0 || b[q + 1] != 0 || b[q + 2] != 1) continue;
    if (b[q + 3] == 0xBB) unit = p;
    if (b[q + 3] != 0xBD) continue;
    // Private stream 1: a substream number, then LPCM's header, whose sixth byte says the
    // sample size, the rate and the channels.
    const size_t s = q + 9 + b[q + 8];
    if (s + 6 > kPack || b[s] < 0xA0 || b[s] > 0xA7) continue;
    if (first < 0) first = b[s + 5];
    if (b[s + 5] != first) return unit;
  }
  return 0;
}

// How much of `got` (16-bit stereo at `rate`) a fixed linear mix of `source` (16-bit, `channels`
// at `sourceRate`) taken at the output frames' instants cannot account for: the energy the best
// such mix leaves over that of `got`, the source's frames placed up to 16 either way. A
// sample-and-hold converter takes one source frame at each output frame, a downmix weighs the
// channels and a smoothing one the frames about it; all leave next to nothing, where garbage,
// sound at another rate or channels taken for others leave most of it (1 for silence).
double UnexplainedByAMix(const std::vector<int16_t> &got, int rate,
                         const std::vector<int16_t> &source, int channels, int sourceRate) {
  const double step = static_cast<double>(sourceRate) / rate;
  const size_t width = static_cast<size_t>(channels);
  const size_t taps = step > 1 ? 2 : 1; // the neighbours a resampler may draw on
  const size_t n = width * taps;        // the mix's weights
  const size_t sourceFrames = source.size() / width;
  // Where the output runs longer than the source lasts, the length tells; the mix is of the
  // frames both have.
  const size_t frames =
      std::min(got.size() / 2, static_cast<size_t>(static_cast<double>(sourceFrames) / step));
  constexpr long kReach = 16;
  double best = 1;
  for (long lag = -kReach; lag <= kReach; ++lag) {
    // The normal equations of the least-squares mix, one right-hand side per output channel.
    std::vector<double> a(n * n), b[2] = {std::vector<double>(n), std::vector<double>(n)}, v(n);
    double energy[2] = {0, 0};
    size_t used = 0;
    for (size_t k = 0; k < frames; ++k) {
      const long i = static_cast<long>(std::floor(static_cast<double>(k) * step)) + lag;
      if (i < 0 || static_cast<size_t>(i) + taps > sourceFrames) continue;
      for (size_t j = 0; j < n; ++j) v[j] = source[static_cast<size_t>(i) * width + j];
      for (size_t r = 0; r < n; ++r)
        for (size_t c = 0; c < n; ++c) a[r * n + c] += v[r] * v[c];
      for (size_t side = 0; side < 2; ++side) {
        const double y = got[2 * k + side];
        energy[side] += y * y;
        for (size_t r = 0; r < n; ++r) b[side][r] += v[r] * y;
      }
      ++used;
    }
    if (used < frames / 2) continue;
    if (energy[0] + energy[1] <= 0) return 1;
    double left = 0;
    for (size_t side = 0; side < 2; ++side) {
      // Gauss-Jordan with the largest pivot; at the solution x the energy the mix leaves is
      // the output's less x.b. A weight without a pivot (a silent channel) stays 0.
      std::vector<double> m = a, x = b[side];
      for (size_t c = 0; c < n; ++c) {
        size_t pivot = c;
        for (size_t r = c + 1; r < n; ++r)
          if (std::abs(m[r * n + c]) > std::abs(m[pivot * n + c])) pivot = r;
        if (std::abs(m[pivot * n + c]) < 1e-9) continue;
        for (size_t col = 0; col < n; ++col) std::swap(m[c * n + col], m[pivot * n + col]);
        std::swap(x[c], x[pivot]);
        for (size_t r = 0; r < n; ++r) {
          if (r == c) continue;
          const double f = m[r * n + c] / m[c * n + c];
          for (size_t col = c; col < n; ++col) m[r * n + col] -= f * m[c * n + col];
          x[r] -= f * x[c];
        }
      }
      double explained = 0;
      for (size_t c = 0; c < n; ++c)
        if (std::abs(m[c * n + c]) >= 1e-9) explained += x[c] / m[c * n + c] * b[side][c];
      left += std::max(0.0, energy[side] - explained);
    }
    const double share = left / (energy[0] + energy[1]);
    best = std::min(best, share);
  }
  return best;
}

double Level(const std::vector<int16_t> &samples) {
  double energy = 0;
  for (int16_t s : samples) energy += static_cast<double>(s) * s;
  return samples.empty() ? 0 : std::sqrt(energy / static_cast<double>(samples.size()));
}

// A VOB whose LPCM format changes, cut where it does: the parts are files of their own.
struct LpcmParts {
  std::string head, tail;
};
LpcmParts CutAtTheChange(const DecodeEnvironment &env, const std::string &vob) {
  const std::vector<uint8_t> bytes = ReadAll(vob);
  const size_t at = LpcmChangeAt(bytes);
  if (at == 0) return {};
  const LpcmParts parts{env.Path("head.vob"), env.Path("tail.vob")};
  WriteAll(parts.head, {bytes.begin(), bytes.begin() + static_cast<long>(at)});
  WriteAll(parts.tail, {bytes.begin() + static_cast<long>(at), bytes.end()});
  return parts;
}

// 0.4 s of 16-bit 48 kHz stereo DVD LPCM, then 0.4 s of another format, the times going on.
// The WAV keeps the format it starts with: the first part is ffmpeg's decode of it to the
// sample, the second the decoder's conversion of ffmpeg's decode of that part, as long as the
// rates say to a frame (ffmpeg, which converts it too, gives 0.8 s in all).
class LpcmChange : public ::testing::TestWithParam<const char *> {};

TEST_P(LpcmChange, KeepsTheFilesFormat) {
  DecodeEnvironment env;
  REQUIRE_DECODE_ENVIRONMENT(env);
  const std::string vob = FixturePath(std::string("vob_lpcm_") + GetParam() + ".vob");
  const LpcmParts parts = CutAtTheChange(env, vob);
  ASSERT_FALSE(parts.tail.empty()) << "the LPCM format never changes";
  const tavrimo::test::AudioStreamInfo second = tavrimo::test::ProbeAudio(parts.tail);
  const std::vector<int16_t> first = FfmpegSamples(parts.head, AudioCodec::Lpcm, env.Path("h.pcm"));
  const std::vector<int16_t> rest = FfmpegSamples(parts.tail, AudioCodec::Lpcm, env.Path("t.pcm"));
  const std::vector<int16_t> whole = FfmpegSamples(vob, AudioCodec::Lpcm, env.Path("w.pcm"));
  ASSERT_FALSE(first.empty() || rest.empty() || whole.empty());
  ASSERT_GT(second.rate, 0);
  ASSERT_GT(second.channels, 0);
  const size_t restFrames = rest.size() / static_cast<size_t>(second.channels);
  const double converted = static_cast<double>(restFrames) * 48000 / second.rate;
  ASSERT_NEAR(static_cast<double>(whole.size() / 2),
              static_cast<double>(first.size() / 2) + converted, 1)
      << "ffmpeg's decode of the whole is not that of its parts";

  for (const char *delivery : {"frames", "packets"}) {
    SCOPED_TRACE(delivery);
    const ProgramResult run = env.DecodeWithin(
        {}, {vob, "--quiet", "--delivery", delivery, "--audio-out", env.Path("a.wav")});
    ASSERT_EQ(run.status, 0) << run.err;
    const WavFile wav = ReadWav(env.Path("a.wav"));
    ASSERT_TRUE(wav.valid) << wav.problem;
    EXPECT_EQ(wav.formatTag, 1);
    EXPECT_EQ(wav.rate, 48000u);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.bits, 16);
    ASSERT_GE(wav.samples.size(), first.size()) << "shorter than the first part";
    EXPECT_TRUE(std::equal(first.begin(), first.end(), wav.samples.begin()))
        << "the sound before the change is not ffmpeg's";
    const std::vector<int16_t> after(wav.samples.begin() + static_cast<long>(first.size()),
                                     wav.samples.end());
    EXPECT_NEAR(static_cast<double>(after.size() / 2), converted, 1)
        << "frames after the change, for " << restFrames << " at " << second.rate << " Hz";
    // Carrying the sound, and nothing but a mix of the second part's: 40 dB down at most.
    EXPECT_GT(Level(after), 0.25 * Level(rest));
    EXPECT_LT(UnexplainedByAMix(after, 48000, rest, second.channels, second.rate), 1e-4)
        << "of the sound after the change is no mix of the second part's";
  }
}

INSTANTIATE_TEST_SUITE_P(Vob, LpcmChange, ::testing::Values("rate", "bits", "channels"),
                         [](const auto &info) { return std::string(info.param); });

// 16 bits, then 24, with --bits 24: a 24-bit file from the start, ffmpeg's 24-bit decode of
// each part, and no word of a stream without wide samples.
TEST(IrregularTimes, TwentyFourBitsAfterSixteenAreKeptOnAsking) {
  DecodeEnvironment env;
  REQUIRE_DECODE_ENVIRONMENT(env);
  const std::string vob = FixturePath("vob_lpcm_bits.vob");
  const LpcmParts parts = CutAtTheChange(env, vob);
  ASSERT_FALSE(parts.tail.empty()) << "the LPCM format never changes";
  std::vector<uint8_t> want;
  for (const std::string &part : {parts.head, parts.tail}) {
    const ProgramResult made =
        Ffmpeg({"-i", part, "-map", "0:a:0", "-f", "s24le", env.Path("part.s24")});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::vector<uint8_t> decoded = ReadAll(env.Path("part.s24"));
    ASSERT_FALSE(decoded.empty());
    want.insert(want.end(), decoded.begin(), decoded.end());
  }
  const ProgramResult run =
      env.DecodeWithin({}, {vob, "--bits", "24", "--audio-out", env.Path("wide.wav")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("--bits 24 is not used"), std::string::npos) << run.err;
  const WavFile wav = ReadWav(env.Path("wide.wav"));
  ASSERT_TRUE(wav.valid) << wav.problem;
  EXPECT_EQ(wav.bits, 24);
  EXPECT_EQ(wav.validBits, 24);
  EXPECT_EQ(wav.channels, 2);
  EXPECT_EQ(wav.rate, 48000u);
  EXPECT_EQ(wav.data.size(), want.size());
  EXPECT_TRUE(wav.data == want) << "the 24-bit sound is not ffmpeg's";
}

// ---- Pictures without times ----------------------------------------------------------------

// The first picture whose time is not a whole number of the stream's frame durations from the
// first's, n for picture n (to a millisecond), with the times it has; empty when there is none.
std::string OffTheFrameGrid(const std::vector<LoggedSample> &video, double frame) {
  if (video.empty()) return "no pictures";
  if (video[0].start < 0) return "the first picture has no time";
  const double first = std::round(video[0].start / frame);
  for (size_t n = 0; n < video.size(); ++n) {
    const double due = (first + static_cast<double>(n)) * frame;
    if (std::abs(video[n].start - due) > 1e-3)
      return "picture " + std::to_string(n) + " at " + std::to_string(video[n].start) +
             " s, due at " + std::to_string(due) + " s";
  }
  return {};
}

// HD elementary streams at rates the picture height does not tell, given with their times
// (frames) and without (packets, chunks): the constant-rate file at the sequence header's rate,
// ffmpeg's byte for byte, and the pictures a frame duration of the stream apart.
class UntimedPictures : public ::testing::TestWithParam<const char *> {};

TEST_P(UntimedPictures, RunAtTheStreamsOwnRate) {
  DecodeEnvironment env;
  REQUIRE_DECODE_ENVIRONMENT(env);
  const std::string input = FixturePath(GetParam());
  const AVRational rate = tavrimo::test::ProbeVideo(input).frameRate;
  ASSERT_GT(rate.num, 0);
  const double frame = av_q2d(av_inv_q(rate));
  const std::vector<uint8_t> want = FfmpegPictures(input, env.Path("ffmpeg.yuv"));
  const size_t picture = I420Size(input);
  ASSERT_FALSE(want.empty());
  const std::string header = " F" + std::to_string(rate.num) + ":" + std::to_string(rate.den) + " ";
  for (const char *delivery : {"frames", "packets", "chunks"}) {
    SCOPED_TRACE(delivery);
    const ProgramResult run =
        env.DecodeWithin({}, {input, "--quiet", "--delivery", delivery, "--video-out",
                              env.Path("v.y4m"), "--timestamps", env.Path("times.txt")});
    ASSERT_EQ(run.status, 0) << run.err;
    const Y4mFile y4m = ReadY4m(env.Path("v.y4m"));
    ASSERT_TRUE(y4m.valid) << y4m.problem;
    EXPECT_NE(y4m.header.find(header), std::string::npos) << y4m.header;
    EXPECT_EQ(y4m.Count(), want.size() / picture) << "pictures";
    EXPECT_TRUE(y4m.pictures == want) << "the pictures are not ffmpeg's";
    std::vector<LoggedSample> video;
    for (const LoggedSample &s : ReadTimestamps(env.Path("times.txt")))
      if (s.stream == "video") video.push_back(s);
    EXPECT_EQ(OffTheFrameGrid(video, frame), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Hd, UntimedPictures,
                         ::testing::Values("m2v_1080i_2997.m2v", "m2v_720p_5994.m2v",
                                           "m2v_1080p_23976.m2v"),
                         [](const auto &info) {
                           std::string name = info.param;
                           return name.substr(4, name.find('.') - 4);
                         });

// ---- Every delivery mode alike ---------------------------------------------------------------

// A stream that changes inside it gives the same in every delivery mode: pictures whose size
// changes (two elementary streams joined), with their times and without, at the constant rate
// and each once; an MP3 whose first frame is its LAME frame, given as it lies (the frame holds
// no sound: a decoder given the raw bytes skips it, as a demultiplexer does).
struct ChangingStream {
  const char *name;
  std::vector<const char *> parts; // fixtures joined end to end
  bool video;
  std::vector<const char *> deliveries;
};

void PrintTo(const ChangingStream &c, std::ostream *os) { *os << c.name; }

const ChangingStream kChangingStreams[] = {
    {"PicturesGrowingSmaller",
     {"m2v_noB.m2v", "m2v_odd.m2v"},
     true,
     {"frames", "packets", "chunks", "chunks:1000"}},
    {"PicturesGrowingLarger",
     {"m2v_odd.m2v", "m2v_noB.m2v"},
     true,
     {"frames", "packets", "chunks", "chunks:1000"}},
    // Whole frames leave out the encoder's delay and padding that the LAME frame names.
    {"Mp3WithItsLameFrame", {"mp3_48k_lame.mp3"}, false, {"packets", "chunks", "chunks:1000"}},
};

class EveryDelivery : public ::testing::TestWithParam<ChangingStream> {};

TEST_P(EveryDelivery, GivesTheSame) {
  const ChangingStream &c = GetParam();
  DecodeEnvironment env;
  REQUIRE_DECODE_ENVIRONMENT(env);
  std::string file = FixturePath(c.parts[0]);
  if (c.parts.size() > 1) {
    file = env.Path("joined.m2v");
    WriteAll(file, Joined(FixturePath(c.parts[0]), FixturePath(c.parts[1])));
  }
  const std::vector<std::vector<std::string>> modes =
      c.video ? std::vector<std::vector<std::string>>{{}, {"--fps-mode", "passthrough"}}
              : std::vector<std::vector<std::string>>{{}};
  for (const std::vector<std::string> &mode : modes) {
    SCOPED_TRACE(mode.empty() ? "constant rate" : "each picture once");
    std::vector<uint8_t> want;
    for (const char *delivery : c.deliveries) {
      SCOPED_TRACE(delivery);
      const std::string out = env.Path(c.video ? "v.yuv" : "a.wav");
      std::vector<std::string> args = {
          file, "--quiet", "--delivery", delivery, c.video ? "--video-out" : "--audio-out", out};
      args.insert(args.end(), mode.begin(), mode.end());
      const ProgramResult run = env.DecodeWithin({}, args);
      ASSERT_EQ(run.status, 0) << run.err;
      const std::vector<uint8_t> got = c.video ? ReadAll(out) : ReadWav(out).data;
      ASSERT_FALSE(got.empty());
      if (want.empty()) {
        want = got;
        continue;
      }
      EXPECT_EQ(got.size(), want.size()) << "bytes, against " << c.deliveries[0];
      EXPECT_TRUE(got == want) << "not what " << c.deliveries[0] << " gives";
    }
    // Held against the independent decode: as many pictures as ffmpeg writes, give or take the
    // one a decoder holds back when the size changes; every sound frame decoded.
    if (c.video) {
      const size_t picture = I420Size(file);
      const std::vector<uint8_t> ffmpeg =
          FfmpegPictures(file, env.Path("ffmpeg.yuv"), mode.empty());
      EXPECT_NEAR(static_cast<double>(want.size() / picture),
                  static_cast<double>(ffmpeg.size() / picture), 1);
    } else {
      const std::vector<int16_t> decoded = tavrimo::test::DecodeAudioReference(file).samples;
      EXPECT_EQ(want.size(), decoded.size() * 2);
      EXPECT_TRUE(
          std::memcmp(want.data(), decoded.data(), std::min(want.size(), decoded.size() * 2)) == 0)
          << "the sound is not every frame decoded";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, EveryDelivery, ::testing::ValuesIn(kChangingStreams),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace tavrimo::host::test
