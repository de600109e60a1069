// The audio decoder from end to end: real streams pushed through a chain in pieces of every
// size, held against an independent decode of the same bytes brought to 44100 Hz stereo by
// the resampling rule worked out in the test.
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "AudioDecoderTestAccess.h"
#include "AudioTestGraph.h"
#include "ConverterModel.h"
#include "InputTimeRule.h"
#include "KMediaSample.h"
#include "Reference.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace {

using audiotest::AudioType;
using audiotest::Chain;
using audiotest::Frames;
using audiotest::ModelConvert;
using audiotest::StereoFrame;
using tavrimo::test::AudioReference;
using tavrimo::test::CutFixed;
using tavrimo::test::CutFrames;
using tavrimo::test::DecodeAudioReference;
using tavrimo::test::FixturePath;
using tavrimo::test::ReadFile;
using Access = AudioDecoderTestAccess;

constexpr REFERENCE_TIME kSecond = 10000000;

struct Stream {
  const char *name; // test name
  const char *file;
  const GUID *subtype;
  WORD channels; // as the connection type states them
  DWORD rate;
  WORD bits;
  WORD formatTag;
  AVCodecID parserCodec; // AV_CODEC_ID_NONE: no frames to cut at
};

const Stream kStreams[] = {
    {"Mp1", "mp1_48k.mp1", &MEDIASUBTYPE_MPEG1AudioPayload, 2, 48000, 0, 0, AV_CODEC_ID_MP3},
    {"Mp2At48k", "mp2_48k.mp2", &MEDIASUBTYPE_MPEG2_AUDIO, 2, 48000, 0, 0, AV_CODEC_ID_MP3},
    {"Mp2At44k", "mp2_44k.mp2", &MEDIASUBTYPE_MPEG1Packet, 2, 44100, 16, 0, AV_CODEC_ID_MP3},
    {"Mp3Stereo", "mp3_44k_stereo.mp3", &MEDIASUBTYPE_MPEG1AudioPayload, 2, 44100, 0, 0,
     AV_CODEC_ID_MP3},
    {"Mp3Mono", "mp3_22k_mono.mp3", &MEDIASUBTYPE_MPEG2_AUDIO, 1, 22050, 0, 0, AV_CODEC_ID_MP3},
    {"Ac3Stereo", "ac3_20.ac3", &MEDIASUBTYPE_DOLBY_AC3, 2, 48000, 0, 0, AV_CODEC_ID_AC3},
    {"Ac3Surround", "ac3_51.ac3", &MEDIASUBTYPE_DOLBY_AC3, 6, 48000, 0, 0, AV_CODEC_ID_AC3},
    {"Lpcm", "lpcm_48k_stereo.pcm", &MEDIASUBTYPE_DVD_LPCM_AUDIO, 2, 48000, 16, WAVE_FORMAT_PCM,
     AV_CODEC_ID_NONE},
    // Begins with LAME's Info frame, which the file's demultiplexer leaves out, and so the
    // reference decode of the file too: the decoder given the raw bytes must leave it out.
    {"Mp3Lame", "mp3_48k_lame.mp3", &MEDIASUBTYPE_MPEG1AudioPayload, 2, 48000, 0, 0,
     AV_CODEC_ID_MP3},
};

CMediaType TypeOf(const Stream &s) {
  return AudioType(*s.subtype, s.channels, s.rate, s.bits, s.formatTag);
}

std::vector<std::vector<uint8_t>> Cut(const Stream &s, const std::vector<uint8_t> &bytes,
                                      size_t size) {
  if (size != 0) return CutFixed(bytes, size);
  if (s.parserCodec != AV_CODEC_ID_NONE) return CutFrames(bytes, s.parserCodec);
  // Raw PCM has no frames; a DVD LPCM packet carries 2016 bytes of it.
  return CutFixed(bytes, 2016);
}

// What the decoder must deliver for a reference decode: converted to 44100 Hz stereo.
std::vector<StereoFrame> Expected(const AudioReference &ref) {
  return ModelConvert(ref.samples, ref.channels, ref.sampleRate);
}

// Converted in blocks, one per call or more, the stream must come out as if converted whole:
// the phase carried from block to block joins them without a frame lost at any seam.
void ExpectAudio(const std::vector<StereoFrame> &got, const AudioReference &ref) {
  const std::vector<StereoFrame> expected = Expected(ref);
  ASSERT_EQ(got.size(), expected.size());
  const auto differ = std::mismatch(got.begin(), got.end(), expected.begin());
  if (differ.first == got.end()) return;
  const auto at = differ.first - got.begin();
  ASSERT_EQ(got[static_cast<size_t>(at)], expected[static_cast<size_t>(at)])
      << "at output frame " << at;
}

// Each sample starts where the one before it stopped, from `first` on, and lasts what its
// bytes last at 176400 bytes per second, truncated.
void ExpectGapless(const std::vector<tavrimo::testfilters::ReceivedSample> &samples,
                   REFERENCE_TIME first) {
  REFERENCE_TIME next = first;
  for (size_t i = 0; i < samples.size(); ++i) {
    const tavrimo::testfilters::ReceivedSample &r = samples[i];
    ASSERT_EQ(r.timeResult, S_OK) << "sample " << i;
    ASSERT_EQ(r.start, next) << "sample " << i;
    ASSERT_EQ(r.stop.value_or(0) - r.start.value_or(0),
              static_cast<REFERENCE_TIME>(r.bytes.size()) * kSecond / 176400)
        << "sample " << i;
    EXPECT_TRUE(r.sync);
    EXPECT_FALSE(r.preroll);
    EXPECT_EQ(r.bytes.size() % 4, 0u);
    next = r.stop.value_or(0);
  }
}

// The samples the renderer received from `first` on, and their audio as stereo frames.
std::vector<tavrimo::testfilters::ReceivedSample> SamplesFrom(audiotest::TestRenderer &renderer,
                                                              size_t first) {
  const std::vector<tavrimo::testfilters::ReceivedSample> all = renderer.Samples();
  return {all.begin() + static_cast<long>(first), all.end()};
}

std::vector<StereoFrame>
FramesOf(const std::vector<tavrimo::testfilters::ReceivedSample> &samples) {
  std::vector<int16_t> values;
  for (const auto &r : samples)
    for (size_t i = 0; i + 1 < r.bytes.size(); i += 2)
      values.push_back(
          static_cast<int16_t>(static_cast<uint16_t>(r.bytes[i] | (r.bytes[i + 1] << 8))));
  return Frames(values);
}

// ---- Every stream, every cutting ----------------------------------------------------------

struct DecodeCase {
  size_t streamIndex;
  size_t cut; // bytes per sample; 0: one frame per sample
};

class DecodeWhole : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeWhole, DeliversEveryFrameAsTheReferenceDecodesIt) {
  const Stream &s = kStreams[GetParam().streamIndex];
  const std::vector<uint8_t> bytes = ReadFile(FixturePath(s.file));
  const auto pieces = Cut(s, bytes, GetParam().cut);

  Chain chain(TypeOf(s));
  ASSERT_EQ(chain.connectInput, S_OK);
  ASSERT_EQ(chain.connectOutput, S_OK);
  ASSERT_EQ(chain.Pause(), S_OK);
  for (const auto &piece : pieces) ASSERT_EQ(chain.Push(piece), S_OK);
  ASSERT_EQ(chain.source->EndOfStream(), S_OK);
  EXPECT_EQ(chain.renderer->EndOfStreamCount(), 1);

  const AudioReference ref = DecodeAudioReference(FixturePath(s.file));
  ASSERT_GT(ref.samples.size(), 0u);
  ASSERT_LE(ref.channels, 2);
  const std::vector<StereoFrame> got = Frames(chain.AllSamples());
  ExpectAudio(got, ref);
  ExpectGapless(chain.renderer->Samples(), 0);
  for (const auto &r : chain.renderer->Samples()) EXPECT_LE(r.bytes.size(), 176400u);
}

std::vector<DecodeCase> AllDecodeCases() {
  std::vector<DecodeCase> cases;
  for (size_t i = 0; i < std::size(kStreams); ++i)
    for (size_t cut : {size_t{1}, size_t{777}, size_t{2048}, size_t{65536}, size_t{0}})
      cases.push_back({i, cut});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DecodeWhole, ::testing::ValuesIn(AllDecodeCases()),
                         [](const ::testing::TestParamInfo<DecodeCase> &info) {
                           const DecodeCase &c = info.param;
                           return std::string(kStreams[c.streamIndex].name) +
                                  (c.cut == 0 ? std::string("_Frames")
                                              : "_Cut" + std::to_string(c.cut));
                         });

// The looser comparison that whole-graph tests use accepts the model's output and catches a
// lost frame.
TEST(ConverterModel, BlockComparisonCatchesALostFrame) {
  const AudioReference ref = DecodeAudioReference(FixturePath("mp1_48k.mp1"));
  const std::vector<StereoFrame> exact = Expected(ref);
  const std::vector<StereoFrame> source = audiotest::SourceFrames(ref.samples, ref.channels);
  const double ratio = 44100.0 / ref.sampleRate;
  EXPECT_EQ(audiotest::CompareWithinBlockEffects(exact, source, ratio, exact.size(), 2), "");
  ASSERT_GT(exact.size(), 20353u);
  std::vector<StereoFrame> lost(exact.begin(), exact.begin() + 20000);
  lost.insert(lost.end(), exact.begin() + 20353, exact.end());
  EXPECT_NE(audiotest::CompareWithinBlockEffects(lost, source, ratio, exact.size(), 400), "");
}

// Only the first frame of a stream may be an MP3's tag frame: the raw bytes of the file, and
// of the file twice in a row after a flush, give the sound of every frame but the first, a
// second tag frame in the middle decoded as the frame it is (as by any decoder given those
// bytes).
TEST(AudioDecodeMp3Tag, OnlyTheFirstFrameOfAStreamIsLeftOutAsATagFrame) {
  const Stream &s = kStreams[8];
  const std::vector<uint8_t> bytes = ReadFile(FixturePath(s.file));
  std::vector<uint8_t> twice = bytes;
  twice.insert(twice.end(), bytes.begin(), bytes.end());
  const auto frames = CutFrames(bytes, AV_CODEC_ID_MP3);
  ASSERT_GT(frames.size(), 2u);
  const std::vector<uint8_t> afterTag(twice.begin() + static_cast<long>(frames[0].size()),
                                      twice.end());
  const AudioReference ref = DecodeAudioReference(afterTag, AV_CODEC_ID_MP3);
  // The second tag frame is there: a frame's silence more than the file twice decodes to.
  ASSERT_EQ(ref.samples.size(),
            2 * DecodeAudioReference(FixturePath(s.file)).samples.size() + 1152 * 2);

  Chain chain(TypeOf(s));
  ASSERT_EQ(chain.Pause(), S_OK);
  // The time of the bytes the tag frame begins is the time of the sound after it.
  const auto pieces = CutFixed(bytes, 5000);
  for (size_t i = 0; i < pieces.size(); ++i)
    ASSERT_EQ(
        chain.Push(pieces[i], i == 0 ? std::optional<REFERENCE_TIME>(3 * kSecond) : std::nullopt),
        S_OK);
  ASSERT_FALSE(chain.renderer->Samples().empty());
  EXPECT_EQ(chain.renderer->Samples()[0].start, 3 * kSecond);
  ASSERT_EQ(chain.source->BeginFlush(), S_OK);
  ASSERT_EQ(chain.source->EndFlush(), S_OK);
  // The converter goes on from the phase the part before the flush left.
  double phase = Access::Phase(*chain.decoder.Get());
  const size_t before = chain.renderer->Samples().size();
  for (const auto &piece : CutFixed(twice, 5000)) ASSERT_EQ(chain.Push(piece), S_OK);
  ASSERT_EQ(chain.source->EndOfStream(), S_OK);
  const std::vector<StereoFrame> got = FramesOf(SamplesFrom(*chain.renderer.Get(), before));
  const std::vector<StereoFrame> expected =
      audiotest::ModelConvertFrom(ref.samples, ref.channels, ref.sampleRate, 44100, phase);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

// ---- Time line --------------------------------------------------------------------------

// A parser ends a coded frame only once the next one begins, so each frame comes out in the
// call after its own: it still carries its own input's time, not the next one's.
TEST(AudioDecodeTimeLine, EachCodedFrameKeepsTheTimeOfItsInput) {
  for (size_t index : {2u, 5u}) { // MPEG audio at 44.1 kHz; AC-3 at 48 kHz, resampled
    const Stream &s = kStreams[index];
    SCOPED_TRACE(s.name);
    const auto frames = CutFrames(ReadFile(FixturePath(s.file)), s.parserCodec);
    ASSERT_GT(frames.size(), 10u);
    const int samplesPerFrame = s.parserCodec == AV_CODEC_ID_AC3 ? 1536 : 1152;
    Chain chain(TypeOf(s));
    ASSERT_EQ(chain.Pause(), S_OK);
    std::vector<REFERENCE_TIME> stamps;
    for (size_t i = 0; i < frames.size(); ++i) {
      stamps.push_back(7 * kSecond +
                       static_cast<REFERENCE_TIME>(i) * samplesPerFrame * kSecond / s.rate);
      ASSERT_EQ(chain.Push(frames[i], stamps.back()), S_OK);
    }
    ASSERT_EQ(chain.source->EndOfStream(), S_OK);
    const auto &samples = chain.renderer->Samples();
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(samples.front().start, stamps.front());
    std::vector<REFERENCE_TIME> starts;
    for (const auto &sample : samples) starts.push_back(sample.start.value_or(0));
    for (size_t i = 0; i + 1 < stamps.size(); ++i)
      EXPECT_NE(std::find(starts.begin(), starts.end(), stamps[i]), starts.end()) << "frame " << i;
  }
}

// The coded frames a damaged stream loses are counted through IAMDroppedFrames, each run
// from nothing; a whole stream loses none.
TEST(AudioDecodeDamage, LostFramesAreCountedForEachRun) {
  for (size_t index : {3u, 5u}) { // MPEG audio, AC-3
    const Stream &s = kStreams[index];
    SCOPED_TRACE(s.name);
    const auto frames = CutFrames(ReadFile(FixturePath(s.file)), s.parserCodec);
    ASSERT_GT(frames.size(), 20u);
    Chain chain(TypeOf(s));
    tavrimo::com::ComPtr<IAMDroppedFrames> counts;
    ASSERT_EQ(chain.decoder->QueryInterface(IID_IAMDroppedFrames, counts.PutVoid()), S_OK);
    for (const bool damage : {false, true}) {
      SCOPED_TRACE(damage ? "damaged" : "whole");
      ASSERT_EQ(chain.Pause(), S_OK);
      size_t damagedFrames = 0;
      for (size_t i = 0; i < frames.size(); ++i) {
        std::vector<uint8_t> frame = frames[i];
        // Side information that cannot be, past the header: the parser still finds the
        // frame, and the decoder refuses it.
        if (damage && i % 4 == 1) {
          const size_t from = s.parserCodec == AV_CODEC_ID_AC3 ? 10 : 8;
          for (size_t at = from; at < std::min(frame.size(), from + 4); ++at) frame[at] = 0xFF;
          ++damagedFrames;
        }
        ASSERT_EQ(chain.Push(frame), S_OK);
      }
      ASSERT_EQ(chain.source->EndOfStream(), S_OK);
      long dropped = -1, notDropped = -1;
      ASSERT_EQ(counts->GetNumDropped(&dropped), S_OK);
      ASSERT_EQ(counts->GetNumNotDropped(&notDropped), S_OK);
      if (damage) {
        EXPECT_GT(dropped, 0);
        EXPECT_LE(dropped, static_cast<long>(damagedFrames));
      } else {
        EXPECT_EQ(dropped, 0);
      }
      EXPECT_EQ(dropped + notDropped, static_cast<long>(frames.size()));
      ASSERT_EQ(chain.Stop(), S_OK);
    }
  }
}

TEST(AudioDecodeTimeLine, AnInputStartTimeStartsTheOutputOfItsFrame) {
  const Stream &s = kStreams[3]; // 44.1 kHz stereo: bytes in give bytes out one for one
  const auto frames = CutFrames(ReadFile(FixturePath(s.file)), s.parserCodec);
  Chain chain(TypeOf(s));
  ASSERT_EQ(chain.Pause(), S_OK);

  const REFERENCE_TIME stamp = 5 * kSecond;
  for (size_t i = 0; i < frames.size(); ++i) {
    std::optional<REFERENCE_TIME> start;
    if (i == 20) start = stamp;
    ASSERT_EQ(chain.Push(frames[i], start), S_OK);
  }
  ASSERT_EQ(chain.source->EndOfStream(), S_OK);

  const auto &samples = chain.renderer->Samples();
  ASSERT_GT(samples.size(), 20u);
  // Before the stamped sample the chain runs from 0; from it on it runs from the stamp.
  size_t stamped = samples.size();
  for (size_t i = 0; i < samples.size(); ++i)
    if (samples[i].start == stamp) stamped = i;
  ASSERT_LT(stamped, samples.size());
  ExpectGapless({samples.begin(), samples.begin() + static_cast<long>(stamped)}, 0);
  ExpectGapless({samples.begin() + static_cast<long>(stamped), samples.end()}, stamp);
}

// ---- Input times against the byte clock ----------------------------------------------------

// A stream cut into units of sound a sample may carry: coded frames, or DVD LPCM packets.
struct TimedStream {
  const Stream &stream;
  std::vector<std::vector<uint8_t>> units;
  REFERENCE_TIME unitDuration; // in units of 100 ns, exact for these streams
};

TimedStream CutForTimes(size_t index) {
  const Stream &s = kStreams[index];
  TimedStream t{s, Cut(s, ReadFile(FixturePath(s.file)), 0), 0};
  const REFERENCE_TIME samples = s.parserCodec == AV_CODEC_ID_AC3   ? 1536
                                 : s.parserCodec == AV_CODEC_ID_MP3 ? 1152
                                                                    : 2016 / 4;
  t.unitDuration = samples * kSecond / s.rate;
  return t;
}

// Where the output's own time line stands: from `unit` on, the sound is stamped `offset` away
// from where the input's regular times put it; the first sample there is a discontinuity or
// not.
struct Line {
  size_t unit;
  REFERENCE_TIME offset;
  bool discontinuity;
};

// The output's samples against the lines: each starts where its line puts the sound it
// begins with, within a millisecond (the converter's blocks, the times' truncation), and a
// sample begins each new line, flagged as the line says; no other sample is flagged.
void ExpectOnLines(const std::vector<tavrimo::testfilters::ReceivedSample> &samples,
                   REFERENCE_TIME first, REFERENCE_TIME unitDuration,
                   const std::vector<Line> &lines) {
  constexpr REFERENCE_TIME kTolerance = kSecond / 1000;
  std::vector<bool> begun(lines.size(), false);
  uint64_t bytes = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto &r = samples[i];
    const auto at = static_cast<REFERENCE_TIME>(bytes * kSecond / 176400);
    size_t line = 0;
    for (size_t l = 1; l < lines.size(); ++l)
      if (at + kTolerance >= static_cast<REFERENCE_TIME>(lines[l].unit) * unitDuration) line = l;
    const REFERENCE_TIME lineStart = static_cast<REFERENCE_TIME>(lines[line].unit) * unitDuration;
    const bool begins = std::llabs(at - lineStart) <= kTolerance;
    if (begins) begun[line] = true;
    ASSERT_TRUE(r.start.has_value()) << "sample " << i;
    ASSERT_NEAR(static_cast<double>(*r.start), static_cast<double>(first + lines[line].offset + at),
                static_cast<double>(kTolerance))
        << "sample " << i << " at " << at;
    ASSERT_EQ(r.discontinuity, begins && lines[line].discontinuity) << "sample " << i;
    bytes += r.bytes.size();
  }
  for (size_t l = 1; l < lines.size(); ++l)
    EXPECT_TRUE(begun[l]) << "no sample begins the line from unit " << lines[l].unit;
}

// An input time that lies far from where the byte clock puts its sound is not believed on its
// own: the sound goes on, on its line; a jump that stays is followed from its second time, the
// sample there flagged as a discontinuity. Whole frames one to a sample, or several to one
// (where a parser holds a frame back, a sample's time then comes while the sound of the frame
// before it still waits to go out).
TEST(AudioDecodeTimeLine, AnOutlyingTimeDoesNotMoveTheClockAndAJumpThatStaysIsFollowed) {
  constexpr REFERENCE_TIME kStart = 60 * kSecond;
  constexpr REFERENCE_TIME kWrap = InputTimeRule::kWrap;
  struct Case {
    const char *what;
    REFERENCE_TIME start;                                  // of the first unit
    std::vector<std::pair<size_t, REFERENCE_TIME>> moved;  // sample, offset: that one alone
    std::optional<std::pair<size_t, REFERENCE_TIME>> from; // sample, offset: it and all after
    bool wrapped = false; // times at and past the 33-bit wrap are given wrapped
    std::vector<Line> lines;
  };
  const Case cases[] = {
      {"an outlier ahead, then back", kStart, {{10, 100 * kSecond}}, {}, false, {{0, 0, false}}},
      {"an outlier behind, then back", kStart, {{10, -50 * kSecond}}, {}, false, {{0, 0, false}}},
      {"two outliers in a row, far apart, then back",
       kStart,
       {{10, 100 * kSecond}, {11, 500 * kSecond}},
       {},
       false,
       {{0, 0, false}}},
      {"a jump ahead that stays",
       kStart,
       {},
       {{10, 100 * kSecond}},
       false,
       {{0, 0, false}, {11, 100 * kSecond, true}}},
      {"a jump back that stays",
       kStart,
       {},
       {{10, -50 * kSecond}},
       false,
       {{0, 0, false}, {11, -50 * kSecond, true}}},
      {"the first time far ahead: taken, then left for the times after it",
       kStart,
       {{0, 1000 * kSecond}},
       {},
       false,
       {{0, 1000 * kSecond, false}, {2, 0, true}}},
      {"times that wrap the 33-bit clock are carried on past it",
       kWrap - kSecond / 4,
       {},
       {},
       true,
       {{0, 0, false}}},
  };
  for (const size_t index : {2u, 5u, 7u}) { // MPEG audio at 44.1 kHz, AC-3 and LPCM at 48 kHz
    const TimedStream t = CutForTimes(index);
    ASSERT_GT(t.units.size(), 40u);
    for (const size_t perSample : {size_t{1}, size_t{3}}) {
      for (const Case &c : cases) {
        SCOPED_TRACE(std::string(t.stream.name) + ", " + std::to_string(perSample) +
                     " to a sample: " + c.what);
        Chain chain(TypeOf(t.stream));
        ASSERT_EQ(chain.Pause(), S_OK);
        std::vector<Line> lines = c.lines;
        for (Line &line : lines) line.unit *= perSample;
        for (size_t i = 0; i * perSample < t.units.size(); ++i) {
          std::vector<uint8_t> bytes;
          for (size_t u = i * perSample; u < std::min(t.units.size(), (i + 1) * perSample); ++u)
            bytes.insert(bytes.end(), t.units[u].begin(), t.units[u].end());
          REFERENCE_TIME time =
              c.start + static_cast<REFERENCE_TIME>(i * perSample) * t.unitDuration;
          for (const auto &[sample, offset] : c.moved)
            if (sample == i) time += offset;
          if (c.from && i >= c.from->first) time += c.from->second;
          if (c.wrapped && time >= kWrap) time -= kWrap;
          ASSERT_EQ(chain.Push(bytes, time), S_OK);
        }
        ASSERT_EQ(chain.source->EndOfStream(), S_OK);
        ExpectAudio(Frames(chain.AllSamples()), DecodeAudioReference(FixturePath(t.stream.file)));
        ExpectOnLines(chain.renderer->Samples(), c.start, t.unitDuration, lines);
      }
    }
  }
}

// A flush, a new segment and a new run each start the clock again: the first time after them
// is taken as it is, however far from where the clock stood (a seek back from 100 s to 5 s).
// Without a flush, the sound from before the new segment that the parser still holds goes out
// on its own line first.
TEST(AudioDecodeTimeLine, AFlushANewSegmentOrANewRunTakeTheFirstTimeAfterThem) {
  enum class Restart { Flush, NewSegment, NewRun };
  for (const size_t index : {2u, 5u, 7u}) {
    const TimedStream t = CutForTimes(index);
    for (const Restart restart : {Restart::Flush, Restart::NewSegment, Restart::NewRun}) {
      SCOPED_TRACE(std::string(t.stream.name) + (restart == Restart::Flush        ? ", flush"
                                                 : restart == Restart::NewSegment ? ", new segment"
                                                                                  : ", new run"));
      Chain chain(TypeOf(t.stream));
      ASSERT_EQ(chain.Pause(), S_OK);
      for (size_t i = 0; i < 20; ++i)
        ASSERT_EQ(
            chain.Push(t.units[i], 100 * kSecond + static_cast<REFERENCE_TIME>(i) * t.unitDuration),
            S_OK);
      const size_t before = chain.renderer->Samples().size();
      if (restart == Restart::Flush) {
        ASSERT_EQ(chain.source->BeginFlush(), S_OK);
        ASSERT_EQ(chain.source->EndFlush(), S_OK);
      } else if (restart == Restart::NewSegment) {
        ASSERT_EQ(chain.source->NewSegment(5 * kSecond, 100 * kSecond, 1.0), S_OK);
      } else {
        ASSERT_EQ(chain.Stop(), S_OK);
        ASSERT_EQ(chain.Pause(), S_OK);
      }
      for (size_t i = 0; i < t.units.size(); ++i)
        ASSERT_EQ(
            chain.Push(t.units[i], 5 * kSecond + static_cast<REFERENCE_TIME>(i) * t.unitDuration),
            S_OK);
      ASSERT_EQ(chain.source->EndOfStream(), S_OK);

      const auto after = SamplesFrom(*chain.renderer.Get(), before);
      size_t restarted = after.size();
      for (size_t i = 0; i < after.size() && restarted == after.size(); ++i)
        if (after[i].start == 5 * kSecond) restarted = i;
      ASSERT_LT(restarted, after.size()) << "no sample starts at the new time";
      // What went before it is the end of the sound from before the restart, on its line: at
      // most the frame a parser still held at a new segment; nothing after a flush or a stop.
      if (restart == Restart::NewSegment && t.stream.parserCodec != AV_CODEC_ID_NONE) {
        ASSERT_LE(restarted, 1u);
        if (restarted == 1) {
          EXPECT_EQ(after[0].start, 100 * kSecond + 19 * t.unitDuration);
        }
      } else {
        EXPECT_EQ(restarted, 0u);
      }
      const std::vector<tavrimo::testfilters::ReceivedSample> fresh(
          after.begin() + static_cast<long>(restarted), after.end());
      // All of the stream pushed again comes out (its sound depends on the decoder's and the
      // converter's state from before unless a flush or a stop cleared it).
      const size_t frames = Expected(DecodeAudioReference(FixturePath(t.stream.file))).size();
      EXPECT_NEAR(static_cast<double>(FramesOf(fresh).size()), static_cast<double>(frames), 2.0);
      ExpectOnLines(fresh, 5 * kSecond, t.unitDuration, {{0, 0, false}});
    }
  }
}

TEST(AudioDecodeTimeLine, DurationsAreTruncatedToWholeUnits) {
  // 4 bytes last 226.7 units, truncated to 226: three such samples end at 678, not 680.
  Chain chain(AudioType(MEDIASUBTYPE_DVD_LPCM_AUDIO, 2, 44100, 16, WAVE_FORMAT_PCM));
  ASSERT_EQ(chain.Pause(), S_OK);
  const std::vector<uint8_t> frame = {0x12, 0x34, 0x56, 0x78};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(chain.Push(frame), S_OK);
  const auto &samples = chain.renderer->Samples();
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].start, 0);
  EXPECT_EQ(samples[0].stop, 226);
  EXPECT_EQ(samples[2].stop, 678);
  // Big-endian in, little-endian out.
  EXPECT_EQ(samples[0].bytes, (std::vector<uint8_t>{0x34, 0x12, 0x78, 0x56}));
}

TEST(AudioDecodeLpcm, SurroundIsReadWithItsOwnChannelCountAndMixedToStereo) {
  // Six channels, only the front left one sounding: every frame comes out the same, all on
  // the left, none of it read as if the stream were stereo.
  Chain chain(AudioType(MEDIASUBTYPE_DVD_LPCM_AUDIO, 6, 48000, 16, WAVE_FORMAT_PCM));
  ASSERT_EQ(chain.Pause(), S_OK);
  std::vector<uint8_t> bytes;
  for (int frame = 0; frame < 1200; ++frame)
    for (int channel = 0; channel < 6; ++channel) {
      const uint16_t v = channel == 0 ? 0x2000 : 0;
      bytes.push_back(static_cast<uint8_t>(v >> 8));
      bytes.push_back(static_cast<uint8_t>(v & 0xFF));
    }
  ASSERT_EQ(chain.Push(bytes), S_OK);
  const std::vector<StereoFrame> got = Frames(chain.AllSamples());
  ASSERT_EQ(got.size(), 1102u);
  EXPECT_GT(got[0].left, 0);
  for (const StereoFrame &f : got) {
    EXPECT_EQ(f.left, got[0].left);
    EXPECT_EQ(f.right, 0);
  }
}

// One call whose audio fills more than one output sample: the given sample goes out first,
// then further ones, in order and on one time line, nothing dropped. A downstream filter that
// asks for a single buffer still gets a second one, which this needs while the framework
// holds the first.
TEST(AudioDecodeOutput, AudioOfOneCallLargerThanASampleGoesOutInSeveral) {
  const Stream &s = kStreams[4]; // 22.05 kHz mono: four output bytes for each decoded byte
  const std::vector<uint8_t> bytes = ReadFile(FixturePath(s.file));
  for (LONG requested : {0, 1}) {
    SCOPED_TRACE("buffers requested: " + std::to_string(requested));
    Chain chain(TypeOf(s));
    chain.RequestBuffers(requested);
    ASSERT_EQ(chain.ReconnectOutput(nullptr), S_OK);
    ASSERT_EQ(chain.Pause(), S_OK);
    ASSERT_EQ(chain.Push(bytes), S_OK);
    const auto &samples = chain.renderer->Samples();
    ASSERT_GE(samples.size(), 2u);
    EXPECT_EQ(samples[0].bytes.size(), 176400u);
    ExpectGapless(samples, 0);
    ASSERT_EQ(chain.source->EndOfStream(), S_OK);
    const AudioReference ref = DecodeAudioReference(FixturePath(s.file));
    ExpectAudio(Frames(chain.AllSamples()), ref);
  }
}

// At the stream's own rate the decoded samples go out as they are: the independent decode's,
// sample for sample; the fixed type from the same filter is the converter's model as before.
TEST(AudioDecodeOwnRate, TheStreamsOwnRateIsTheDecodeAsItIs) {
  for (size_t index : {1u, 5u, 7u}) { // MPEG audio, AC-3 (mixed to stereo), LPCM, all at 48 kHz
    const Stream &s = kStreams[index];
    SCOPED_TRACE(s.name);
    Chain chain(TypeOf(s));
    CMediaType own;
    ASSERT_EQ(chain.decoder->GetMediaType(1, &own), S_OK);
    EXPECT_EQ(reinterpret_cast<const WAVEFORMATEX *>(own.Format())->nSamplesPerSec, 48000u);
    ASSERT_EQ(chain.ReconnectOutput(&own), S_OK);
    ASSERT_EQ(chain.Pause(), S_OK);
    for (const auto &piece : Cut(s, ReadFile(FixturePath(s.file)), 0))
      ASSERT_EQ(chain.Push(piece), S_OK);
    ASSERT_EQ(chain.source->EndOfStream(), S_OK);
    const AudioReference ref = DecodeAudioReference(FixturePath(s.file));
    const std::vector<int16_t> got = chain.AllSamples();
    std::vector<int16_t> want = ref.samples;
    if (ref.channels == 1) {
      want.clear();
      for (int16_t v : ref.samples) want.insert(want.end(), {v, v});
    }
    ASSERT_EQ(ref.channels <= 2, true) << "a reference of more than two channels";
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
}

TEST(AudioDecodeTimeLine, FollowsTheByteRateOfTheConnectedOutputType) {
  // The renderer takes PCM at 48 kHz: the 44.1 kHz sound is converted to it, and the time
  // stamps count at its 192000 bytes per second.
  Chain chain(AudioType(MEDIASUBTYPE_DVD_LPCM_AUDIO, 2, 44100, 16, WAVE_FORMAT_PCM));
  const CMediaType output = AudioType(MEDIASUBTYPE_PCM, 2, 48000, 16, WAVE_FORMAT_PCM);
  ASSERT_EQ(chain.ReconnectOutput(&output), S_OK);
  ASSERT_EQ(chain.Pause(), S_OK);
  ASSERT_EQ(chain.Push(std::vector<uint8_t>(4000, 0x11)), S_OK);
  // An empty sample gives nothing.
  ASSERT_EQ(chain.Push(std::vector<uint8_t>{}), S_OK);
  const auto &samples = chain.renderer->Samples();
  ASSERT_EQ(samples.size(), 1u);
  // 1000 frames at 44100 Hz are 1088 at 48000 Hz, give or take the resampling phase.
  const auto bytes = static_cast<REFERENCE_TIME>(samples[0].bytes.size());
  EXPECT_NEAR(static_cast<double>(bytes) / 4, 1000.0 * 48000 / 44100, 1.0);
  EXPECT_EQ(samples[0].start, 0);
  EXPECT_EQ(samples[0].stop, bytes * kSecond / 192000);
}

// DVD LPCM of 20 and 24 bits keeps the high 16 bits of each sample of a pair of frames first
// and their low bits after them; decoded to 16 bits, each sample is its high 16 bits.
TEST(AudioDecodeLpcm, TwentyAndTwentyFourBitsAreDecodedFromTheDvdLayout) {
  const int32_t values[][2] = {
      {0x123456, -0x123456}, {0x7FFFFF, -0x800000}, {0x000100, -1}, {0x400000, 0x0000FF}};
  for (WORD bits : {20, 24}) {
    SCOPED_TRACE(bits);
    std::vector<uint8_t> bytes;
    std::vector<int16_t> want;
    for (size_t pair = 0; pair + 1 < std::size(values); pair += 2) {
      const int32_t(&frames)[2][2] = *reinterpret_cast<const int32_t(*)[2][2]>(&values[pair]);
      // 20-bit samples are the 24-bit ones without their low four bits.
      auto sample = [&](int f, int c) { return bits == 20 ? frames[f][c] >> 4 : frames[f][c]; };
      const int low = bits - 16;
      for (int f = 0; f < 2; ++f)
        for (int c = 0; c < 2; ++c) {
          const int32_t high = sample(f, c) >> low;
          bytes.push_back(static_cast<uint8_t>(high >> 8));
          bytes.push_back(static_cast<uint8_t>(high));
          want.push_back(static_cast<int16_t>(high));
        }
      if (bits == 24) {
        for (int f = 0; f < 2; ++f)
          for (int c = 0; c < 2; ++c) bytes.push_back(static_cast<uint8_t>(sample(f, c)));
      } else {
        for (int f = 0; f < 2; ++f)
          bytes.push_back(static_cast<uint8_t>((sample(f, 0) & 15) << 4 | (sample(f, 1) & 15)));
      }
    }
    // At 44100 Hz stereo, the fixed type needs no conversion: the decoded samples come out.
    Chain chain(AudioType(MEDIASUBTYPE_DVD_LPCM_AUDIO, 2, 44100, bits, WAVE_FORMAT_PCM));
    ASSERT_EQ(chain.connectOutput, S_OK);
    ASSERT_EQ(chain.Pause(), S_OK);
    // Cut in the middle of a pair: the rest waits for the next sample.
    ASSERT_EQ(chain.Push(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 7)), S_OK);
    ASSERT_EQ(chain.Push(std::vector<uint8_t>(bytes.begin() + 7, bytes.end())), S_OK);
    ASSERT_EQ(chain.source->EndOfStream(), S_OK);
    EXPECT_EQ(chain.AllSamples(), want);
    EXPECT_EQ(chain.renderer->EndOfStreamCount(), 1);
  }
}

// ---- A new media type in the middle of a stream -------------------------------------------

// Big-endian 16-bit PCM of `frames` frames, every sample its own value.
std::vector<uint8_t> LpcmRamp(size_t frames, int channels, int first) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < frames * static_cast<size_t>(channels); ++i) {
    const auto v = static_cast<uint16_t>(first + static_cast<int>(i) * 7);
    bytes.push_back(static_cast<uint8_t>(v >> 8));
    bytes.push_back(static_cast<uint8_t>(v & 0xFF));
  }
  return bytes;
}

std::vector<int16_t> FromBigEndian(const std::vector<uint8_t> &bytes) {
  std::vector<int16_t> values(bytes.size() / 2);
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<int16_t>(static_cast<uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]));
  return values;
}

// The stream goes on from 48 kHz to 44.1 kHz, the first sample of the new part carrying its
// type: each part is converted from its own rate, the new one from that sample on.
class MpegTypeChange : public ::testing::TestWithParam<size_t> {};

TEST_P(MpegTypeChange, EachPartIsConvertedFromItsOwnRate) {
  const Stream &first = kStreams[1];  // MP2 at 48 kHz
  const Stream &second = kStreams[2]; // MP2 at 44.1 kHz
  const std::vector<uint8_t> a = ReadFile(FixturePath(first.file));
  const std::vector<uint8_t> b = ReadFile(FixturePath(second.file));
  const CMediaType secondType = AudioType(*first.subtype, 2, 44100, 0);

  Chain chain(TypeOf(first));
  ASSERT_EQ(chain.Pause(), S_OK);
  const size_t cut = GetParam();
  const auto firstPieces = cut == 0 ? CutFrames(a, AV_CODEC_ID_MP3) : CutFixed(a, cut);
  const auto secondPieces = cut == 0 ? CutFrames(b, AV_CODEC_ID_MP3) : CutFixed(b, cut);
  for (const auto &piece : firstPieces) ASSERT_EQ(chain.Push(piece), S_OK);
  ASSERT_EQ(chain.Push(secondPieces[0].data(), secondPieces[0].size(), {}, true, &secondType),
            S_OK);
  for (size_t i = 1; i < secondPieces.size(); ++i) ASSERT_EQ(chain.Push(secondPieces[i]), S_OK);
  ASSERT_EQ(chain.source->EndOfStream(), S_OK);
  EXPECT_EQ(chain.renderer->EndOfStreamCount(), 1);
  const WAVEFORMATEX recorded = Access::Input(*chain.decoder.Get());
  EXPECT_EQ(recorded.nSamplesPerSec, 44100u);

  // One decoder over both parts, as the filter has: the second part starts from the state the
  // first left.
  std::vector<uint8_t> both = a;
  both.insert(both.end(), b.begin(), b.end());
  const AudioReference ref = DecodeAudioReference(both, AV_CODEC_ID_MP3);
  const AudioReference firstAlone = DecodeAudioReference(a, AV_CODEC_ID_MP3);
  const size_t split = firstAlone.samples.size();
  ASSERT_GT(ref.samples.size(), split);
  std::vector<StereoFrame> expected =
      ModelConvert({ref.samples.begin(), ref.samples.begin() + static_cast<long>(split)}, 2, 48000);
  // At 44.1 kHz every frame goes out once, whatever phase the first part left.
  const auto rest = audiotest::SourceFrames(
      {ref.samples.begin() + static_cast<long>(split), ref.samples.end()}, 2);
  expected.insert(expected.end(), rest.begin(), rest.end());

  const std::vector<StereoFrame> got = Frames(chain.AllSamples());
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "at output frame " << i;
  ExpectGapless(chain.renderer->Samples(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cuts, MpegTypeChange, ::testing::Values(size_t{0}, size_t{2048}),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                           return info.param == 0 ? std::string("Frames")
                                                  : "Cut" + std::to_string(info.param);
                         });

// A type that misstated the rate has had the decoded audio resampled to it; when the true
// type comes, what the resampler still held goes out before the audio of the new type,
// in the old type's layout: nothing of either is lost.
TEST(MpegTypeChange, WhatTheResamplerHoldsIsNotLost) {
  const Stream &s = kStreams[2]; // MP2 at 44.1 kHz, first said to be 48 kHz
  const std::vector<uint8_t> bytes = ReadFile(FixturePath(s.file));
  const auto frames = CutFrames(bytes, AV_CODEC_ID_MP3);
  const CMediaType truth = AudioType(*s.subtype, 2, 44100, 0);
  Chain chain(AudioType(*s.subtype, 2, 48000, 0));
  ASSERT_EQ(chain.Pause(), S_OK);
  const size_t change = frames.size() / 2;
  for (size_t i = 0; i < frames.size(); ++i)
    ASSERT_EQ(
        chain.Push(frames[i].data(), frames[i].size(), {}, false, i == change ? &truth : nullptr),
        S_OK);
  ASSERT_EQ(chain.source->EndOfStream(), S_OK);

  const AudioReference ref = DecodeAudioReference(FixturePath(s.file));
  const size_t expected = ref.samples.size() / 2;
  const size_t got = chain.renderer->AllBytes().size() / 4;
  // Resampling there and back costs at most a frame at either end of the resampled part.
  EXPECT_LE(got, expected + 2);
  EXPECT_GE(got + 2, expected);
  ExpectGapless(chain.renderer->Samples(), 0);
}

// Connected at the stream's own rate, the decoder follows a change of rate inside an MPEG
// stream (the demultiplexer's type says nothing of it) as the platform does: it asks
// downstream for the new rate (QueryAccept) and, where downstream takes it, the first sample
// of the new part carries the new type, every sample as decoded; where downstream keeps its
// type, the new part is converted to the connected rate and no sample carries a type.
class OwnRateChange : public ::testing::TestWithParam<bool> {};

TEST_P(OwnRateChange, FollowsTheStreamWhereDownstreamTakesTheNewType) {
  const bool accepted = GetParam();
  const Stream &first = kStreams[1];  // MP2 at 48 kHz
  const Stream &second = kStreams[2]; // MP2 at 44.1 kHz
  const std::vector<uint8_t> a = ReadFile(FixturePath(first.file));
  const std::vector<uint8_t> b = ReadFile(FixturePath(second.file));
  std::vector<uint8_t> both = a;
  both.insert(both.end(), b.begin(), b.end());

  Chain chain(TypeOf(first));
  CMediaType own;
  ASSERT_EQ(chain.decoder->GetMediaType(1, &own), S_OK);
  ASSERT_EQ(chain.ReconnectOutput(&own), S_OK);
  if (accepted)
    chain.renderer->AcceptEveryTypeWhileConnected();
  else
    chain.renderer->KeepTypeWhileConnected();
  ASSERT_EQ(chain.Pause(), S_OK);
  for (const auto &piece : CutFixed(both, 4096)) ASSERT_EQ(chain.Push(piece), S_OK);
  ASSERT_EQ(chain.source->EndOfStream(), S_OK);

  const AudioReference ref = DecodeAudioReference(both, AV_CODEC_ID_MP3);
  const size_t split = DecodeAudioReference(a, AV_CODEC_ID_MP3).samples.size();
  ASSERT_GT(ref.samples.size(), split);
  const std::vector<int16_t> got = chain.AllSamples();
  const auto &samples = chain.renderer->Samples();
  std::vector<size_t> typed;
  size_t bytesBefore = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (samples[i].mediaType) typed.push_back(i);
    if (typed.empty()) bytesBefore += samples[i].bytes.size();
  }
  // The first part as decoded, whichever way the second goes.
  ASSERT_GE(got.size(), split);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(split), ref.samples.begin()));

  if (accepted) {
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(bytesBefore, split * sizeof(int16_t)) << "the new type starts with the new part";
    const CMediaType &type = *samples[typed[0]].mediaType;
    ASSERT_GE(type.FormatLength(), sizeof(WAVEFORMATEX));
    const auto *wfx = reinterpret_cast<const WAVEFORMATEX *>(type.Format());
    EXPECT_EQ(wfx->wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(wfx->nSamplesPerSec, 44100u);
    EXPECT_EQ(wfx->nChannels, 2);
    EXPECT_EQ(wfx->wBitsPerSample, 16);
    EXPECT_TRUE(got == ref.samples) << "every sample as decoded";
    // Times count at each part's own byte rate, without a gap between the parts.
    REFERENCE_TIME next = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      const REFERENCE_TIME rate = i < typed[0] ? 192000 : 176400;
      ASSERT_EQ(samples[i].start, next) << "sample " << i;
      ASSERT_EQ(*samples[i].stop - *samples[i].start,
                static_cast<REFERENCE_TIME>(samples[i].bytes.size()) * kSecond / rate)
          << "sample " << i;
      next = *samples[i].stop;
    }
  } else {
    EXPECT_TRUE(typed.empty());
    // The 44.1 kHz part comes at 48 kHz: longer by the ratio of the rates, to a frame or two.
    const double rest = static_cast<double>(ref.samples.size() - split) / 2 * 48000 / 44100;
    EXPECT_NEAR(static_cast<double>(got.size() - split) / 2, rest, 2.0);
    EXPECT_EQ(chain.renderer->ConnectionType(), own);
  }
  EXPECT_EQ(chain.renderer->EndOfStreamCount(), 1);
}

// Connected with all of the stream's channels, a change of them (5.1 AC-3 going on in 2.0)
// is offered downstream too: the new part comes in its own channels, as extensible PCM with
// their speakers.
TEST(OwnRateChange, AllChannelsFollowAChangeOfTheirCount) {
  const Stream &first = kStreams[6];  // AC-3 5.1 at 48 kHz
  const Stream &second = kStreams[5]; // AC-3 2.0 at 48 kHz
  const std::vector<uint8_t> a = ReadFile(FixturePath(first.file));
  std::vector<uint8_t> both = a;
  const std::vector<uint8_t> b = ReadFile(FixturePath(second.file));
  both.insert(both.end(), b.begin(), b.end());

  Chain chain(TypeOf(first));
  CMediaType all;
  ASSERT_EQ(chain.decoder->GetMediaType(2, &all), S_OK);
  ASSERT_EQ(reinterpret_cast<const WAVEFORMATEX *>(all.Format())->nChannels, 6);
  ASSERT_EQ(chain.ReconnectOutput(&all), S_OK);
  chain.renderer->AcceptEveryTypeWhileConnected();
  ASSERT_EQ(chain.Pause(), S_OK);
  for (const auto &piece : CutFixed(both, 4096)) ASSERT_EQ(chain.Push(piece), S_OK);
  ASSERT_EQ(chain.source->EndOfStream(), S_OK);

  const AudioReference firstRef = DecodeAudioReference(a, AV_CODEC_ID_AC3);
  const AudioReference secondRef = DecodeAudioReference(b, AV_CODEC_ID_AC3);
  const size_t firstFrames = firstRef.samples.size() / static_cast<size_t>(firstRef.channels);
  const size_t secondFrames = secondRef.samples.size() / static_cast<size_t>(secondRef.channels);
  const auto &samples = chain.renderer->Samples();
  size_t before = 0, after = 0, typed = 0;
  for (const auto &sample : samples) {
    if (sample.mediaType) {
      ++typed;
      ASSERT_GE(sample.mediaType->FormatLength(), sizeof(WAVEFORMATEXTENSIBLE));
      const auto *f = reinterpret_cast<const WAVEFORMATEXTENSIBLE *>(sample.mediaType->Format());
      EXPECT_EQ(f->Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
      EXPECT_EQ(f->Format.nChannels, 2);
      EXPECT_EQ(f->Format.nSamplesPerSec, 48000u);
      EXPECT_EQ(f->Format.nBlockAlign, 4);
      EXPECT_EQ(f->dwChannelMask, 0x3u);
    }
    (typed == 0 ? before : after) += sample.bytes.size();
  }
  EXPECT_EQ(typed, 1u);
  EXPECT_EQ(before, firstFrames * 12) << "the 5.1 part in six channels";
  EXPECT_EQ(after, secondFrames * 4) << "the 2.0 part in two";
}

INSTANTIATE_TEST_SUITE_P(Downstream, OwnRateChange, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? std::string("TakesTheNewType")
                                             : std::string("KeepsItsType");
                         });

// Raw PCM says nothing of its own layout: the type is all there is. After a change from
// 44.1 kHz mono to 48 kHz stereo, the new samples are read as stereo at 48 kHz; after one to
// 24 bits, in the DVD's layout of 24-bit samples, each decoded to its high 16 bits.
TEST(LpcmTypeChange, TheNewTypeSaysHowTheBytesAreRead) {
  const CMediaType mono = AudioType(MEDIASUBTYPE_DVD_LPCM_AUDIO, 1, 44100, 16, WAVE_FORMAT_PCM);
  const CMediaType stereo = AudioType(MEDIASUBTYPE_DVD_LPCM_AUDIO, 2, 48000, 16, WAVE_FORMAT_PCM);
  const CMediaType wide = AudioType(MEDIASUBTYPE_DVD_LPCM_AUDIO, 2, 48000, 24, WAVE_FORMAT_PCM);
  const std::vector<uint8_t> monoBytes = LpcmRamp(1000, 1, -3000);
  const std::vector<uint8_t> stereoBytes = LpcmRamp(1500, 2, 5000);
  // 1000 frames of 24 bits and half of one more, which must not shift what follows.
  const std::vector<uint8_t> wideBytes = LpcmRamp(1001, 3, 100);

  Chain chain(mono);
  ASSERT_EQ(chain.Pause(), S_OK);
  // 999 frames and a half: the half frame cannot be read as stereo.
  ASSERT_EQ(chain.Push(monoBytes.data(), monoBytes.size() - 1), S_OK);
  ASSERT_EQ(chain.Push(stereoBytes.data(), 2000, {}, true, &stereo), S_OK);
  ASSERT_EQ(chain.Push(stereoBytes.data() + 2000, stereoBytes.size() - 2000), S_OK);
  const size_t beforeWide = chain.renderer->Samples().size();
  ASSERT_EQ(chain.Push(wideBytes.data(), wideBytes.size() - 3, {}, true, &wide), S_OK);
  EXPECT_GT(chain.renderer->Samples().size(), beforeWide);
  ASSERT_EQ(chain.Push(stereoBytes.data(), stereoBytes.size(), {}, true, &stereo), S_OK);
  ASSERT_EQ(chain.source->EndOfStream(), S_OK);
  EXPECT_EQ(chain.renderer->EndOfStreamCount(), 1);

  const std::vector<int16_t> monoValues = FromBigEndian(monoBytes);
  std::vector<StereoFrame> expected =
      audiotest::SourceFrames({monoValues.begin(), monoValues.end() - 1}, 1);
  // The stereo runs are one stream to the converter, its phase going on between them. The
  // 24-bit run is whole groups of two frames (12 bytes: four high words, then the low bytes);
  // the half frame left over goes with the type change after it.
  const std::vector<int16_t> stereoValues = FromBigEndian(stereoBytes);
  const std::vector<int16_t> wideWords = FromBigEndian(wideBytes);
  std::vector<int16_t> all = stereoValues;
  for (size_t group = 0; group + 6 <= (wideBytes.size() - 3) / 12 * 6; group += 6)
    all.insert(all.end(), wideWords.begin() + group, wideWords.begin() + group + 4);
  all.insert(all.end(), stereoValues.begin(), stereoValues.end());
  const auto converted = ModelConvert(all, 2, 48000);
  expected.insert(expected.end(), converted.begin(), converted.end());
  const std::vector<StereoFrame> got = Frames(chain.AllSamples());
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "at output frame " << i;
  ExpectGapless(chain.renderer->Samples(), 0);
}

// ---- Damaged input --------------------------------------------------------------------------

struct DamageCase {
  const char *name;
  size_t streamIndex;
  size_t frame;  // the frame damaged
  size_t offset; // where in it
  size_t length; // how many bytes are inverted
  size_t lost;   // frames an independent decoder loses for it
};

const DamageCase kDamage[] = {
    // The frame's header is gone: the parser finds no frame there, and takes the frame before
    // it, whose end it can no longer confirm, with it.
    {"Mp2Header", 2, 20, 0, 3, 2},
    // The frame's body fails the decoder's check: the frame is refused.
    {"Ac3Body", 5, 20, 100, 64, 1},
};

class DamagedFrame : public ::testing::TestWithParam<std::tuple<DamageCase, size_t>> {};

TEST_P(DamagedFrame, CostsThatFrameOnly) {
  const DamageCase &d = std::get<0>(GetParam());
  const size_t cut = std::get<1>(GetParam());
  const Stream &s = kStreams[d.streamIndex];
  const std::vector<uint8_t> original = ReadFile(FixturePath(s.file));
  const auto frames = CutFrames(original, s.parserCodec);
  ASSERT_GT(frames.size(), d.frame + 1);
  size_t at = 0;
  for (size_t i = 0; i < d.frame; ++i) at += frames[i].size();
  std::vector<uint8_t> damaged = original;
  for (size_t i = 0; i < d.length; ++i) damaged[at + d.offset + i] ^= 0xFF;

  Chain chain(TypeOf(s));
  ASSERT_EQ(chain.Pause(), S_OK);
  const auto pieces = CutFixed(damaged, cut);
  for (const auto &piece : pieces) ASSERT_EQ(chain.Push(piece), S_OK);
  ASSERT_EQ(chain.source->EndOfStream(), S_OK);

  const AudioReference whole = DecodeAudioReference(FixturePath(s.file));
  const AudioReference hurt = DecodeAudioReference(damaged, s.parserCodec);
  // What an independent decoder makes of the damage: at most `lost` frames less, and up to
  // the frame before the damaged one the same audio.
  const size_t frameSamples = s.parserCodec == AV_CODEC_ID_AC3 ? 1536 : 1152;
  const size_t channels = static_cast<size_t>(whole.channels);
  ASSERT_GE(hurt.samples.size() + d.lost * frameSamples * channels, whole.samples.size());
  ASSERT_LE(hurt.samples.size(), whole.samples.size());
  const size_t intact = (d.frame - 1) * frameSamples * channels;
  ASSERT_TRUE(std::equal(hurt.samples.begin(), hurt.samples.begin() + static_cast<long>(intact),
                         whole.samples.begin()));

  const std::vector<StereoFrame> got = Frames(chain.AllSamples());
  ExpectAudio(got, hurt);
  ExpectGapless(chain.renderer->Samples(), 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, DamagedFrame,
                         ::testing::Combine(::testing::ValuesIn(kDamage),
                                            ::testing::Values(size_t{777}, size_t{2048})),
                         [](const ::testing::TestParamInfo<std::tuple<DamageCase, size_t>> &info) {
                           return std::string(std::get<0>(info.param).name) + "_Cut" +
                                  std::to_string(std::get<1>(info.param));
                         });

// A frame the MPEG audio decoder refuses is decoded once, not twice (only AC-3 frames get a
// second attempt), and then dropped; nothing else is lost. The decoder says so on the
// library's log, once per attempt. (The AC-3 decoder conceals damage instead of refusing a
// frame its parser lets through, so no real stream shows its second attempt.)
std::atomic<int> decoderErrors{0};

void CountErrors(void *, int level, const char *, va_list) {
  if (level <= AV_LOG_ERROR) ++decoderErrors;
}

template <typename Work>
int ErrorsDuring(Work work) {
  decoderErrors = 0;
  av_log_set_callback(CountErrors);
  work();
  av_log_set_callback(av_log_default_callback);
  return decoderErrors;
}

TEST(AudioDecodeDamage, ARefusedMpegFrameIsDecodedOnceAndDropped) {
  const Stream &s = kStreams[3];
  const std::vector<uint8_t> original = ReadFile(FixturePath(s.file));
  const auto frames = CutFrames(original, s.parserCodec);
  ASSERT_GT(frames.size(), 21u);
  size_t at = 0;
  for (size_t i = 0; i < 20; ++i) at += frames[i].size();
  // Side information that cannot be: the frame is refused, its header still found.
  std::vector<uint8_t> damaged = original;
  damaged[at + 8] = 0xFF;

  AudioReference hurt;
  const int once = ErrorsDuring([&] { hurt = DecodeAudioReference(damaged, s.parserCodec); });
  const AudioReference whole = DecodeAudioReference(original, s.parserCodec);
  // The independent decoder refuses that frame: one frame less, and it says so.
  ASSERT_EQ(hurt.samples.size() + 1152 * static_cast<size_t>(whole.channels), whole.samples.size());
  ASSERT_GT(once, 0);

  Chain chain(TypeOf(s));
  ASSERT_EQ(chain.Pause(), S_OK);
  const int errors = ErrorsDuring([&] {
    for (const auto &piece : CutFixed(damaged, 777)) ASSERT_EQ(chain.Push(piece), S_OK);
    ASSERT_EQ(chain.source->EndOfStream(), S_OK);
  });
  EXPECT_EQ(errors, once);
  ExpectAudio(Frames(chain.AllSamples()), hurt);
  ExpectGapless(chain.renderer->Samples(), 0);
}

// Junk and broken streams: every sample is taken, nothing crashes or hangs, what comes out
// is well-formed, and the end of stream gets through.
class Robustness : public ::testing::TestWithParam<size_t> {};

TEST_P(Robustness, JunkAndBrokenStreamsDecodeWhatTheyCan) {
  const Stream &s = kStreams[GetParam()];
  const std::vector<uint8_t> original = ReadFile(FixturePath(s.file));
  uint32_t seed = 12345;
  auto random = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(seed >> 16);
  };
  std::vector<uint8_t> junk(100000);
  for (uint8_t &b : junk) b = random();
  std::vector<uint8_t> sprinkled = original;
  for (size_t i = 97; i < sprinkled.size(); i += 331) sprinkled[i] = random();
  const std::vector<uint8_t> truncated(original.begin(),
                                       original.begin() + static_cast<long>(original.size() / 3));

  const std::vector<uint8_t> *inputs[] = {&junk, &sprinkled, &truncated};
  for (const std::vector<uint8_t> *input : inputs) {
    Chain chain(TypeOf(s));
    ASSERT_EQ(chain.Pause(), S_OK);
    for (const auto &piece : CutFixed(*input, 777)) ASSERT_EQ(chain.Push(piece), S_OK);
    ASSERT_EQ(chain.source->EndOfStream(), S_OK);
    EXPECT_EQ(chain.renderer->EndOfStreamCount(), 1);
    ExpectGapless(chain.renderer->Samples(), 0);
    for (const auto &r : chain.renderer->Samples()) EXPECT_LE(r.bytes.size(), 176400u);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Robustness, ::testing::Range(size_t{0}, std::size(kStreams)),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                           return std::string(kStreams[info.param].name);
                         });

// ---- Flush, end of stream, stop --------------------------------------------------------------

// Half a stream, cut in the middle of a frame, then a flush and the whole stream again: after
// the flush the output is that of the whole stream alone, its time line from 0.
TEST(AudioDecodeControl, AFlushLeavesNothingOfBeforeItInTheOutput) {
  const Stream &s = kStreams[3];
  const std::vector<uint8_t> bytes = ReadFile(FixturePath(s.file));
  Chain chain(TypeOf(s));
  ASSERT_EQ(chain.Pause(), S_OK);

  const size_t half = bytes.size() / 2 + 301;
  for (const auto &piece : CutFixed({bytes.begin(), bytes.begin() + static_cast<long>(half)}, 2048))
    ASSERT_EQ(chain.Push(piece, REFERENCE_TIME{kSecond}), S_OK);
  ASSERT_GT(chain.renderer->Samples().size(), 0u);

  ASSERT_EQ(chain.source->BeginFlush(), S_OK);
  // Refused by the pin while flushing.
  EXPECT_EQ(chain.Push(bytes), S_FALSE);
  ASSERT_EQ(chain.source->EndFlush(), S_OK);
  EXPECT_EQ(chain.renderer->BeginFlushCount(), 1);
  EXPECT_EQ(chain.renderer->EndFlushCount(), 1);
  EXPECT_EQ(Access::FifoBytes(*chain.decoder.Get()), 0u);
  EXPECT_EQ(Access::NextStart(*chain.decoder.Get()), 0);

  const size_t before = chain.renderer->Samples().size();
  for (const auto &piece : CutFixed(bytes, 2048)) ASSERT_EQ(chain.Push(piece), S_OK);
  ASSERT_EQ(chain.source->EndOfStream(), S_OK);

  const std::vector<tavrimo::testfilters::ReceivedSample> after =
      SamplesFrom(*chain.renderer.Get(), before);
  const AudioReference ref = DecodeAudioReference(FixturePath(s.file));
  ExpectAudio(FramesOf(after), ref);
  ExpectGapless(after, 0);
}

TEST(AudioDecodeControl, TheResamplingPhaseOutlivesFlushAndStop) {
  Chain chain(AudioType(MEDIASUBTYPE_DVD_LPCM_AUDIO, 2, 48000, 16, WAVE_FORMAT_PCM));
  EXPECT_EQ(Access::Phase(*chain.decoder.Get()), 0.0);
  ASSERT_EQ(chain.Pause(), S_OK);
  ASSERT_EQ(chain.Push(std::vector<uint8_t>(4 * 101, 0)), S_OK);
  // 101 frames at 48 kHz leave 101 x 0.91875 - 92 behind.
  const double phase = Access::Phase(*chain.decoder.Get());
  EXPECT_NEAR(phase, 101 * 0.91875 - 92, 1e-9);
  ASSERT_EQ(chain.source->BeginFlush(), S_OK);
  ASSERT_EQ(chain.source->EndFlush(), S_OK);
  ASSERT_EQ(chain.Stop(), S_OK);
  EXPECT_EQ(Access::Phase(*chain.decoder.Get()), phase);
  // Another filter starts from 0.
  EXPECT_EQ(Access::Phase(*audiotest::NewDecoder().Get()), 0.0);
}

TEST(AudioDecodeControl, TransformWhileFlushingKeepsNothing) {
  const Stream &s = kStreams[3];
  const std::vector<uint8_t> bytes = ReadFile(FixturePath(s.file));
  Chain chain(TypeOf(s));
  ASSERT_EQ(chain.Pause(), S_OK);
  // Leaves the decoder set up.
  ASSERT_EQ(chain.Push(bytes.data(), 700), S_OK);

  ASSERT_EQ(chain.source->BeginFlush(), S_OK);
  auto *in = new KMediaSample(bytes.data(), 4000);
  auto *out = new KMediaSample(static_cast<const BYTE *>(nullptr), 176400);
  in->AddRef();
  out->AddRef();
  const size_t fifo = Access::FifoBytes(*chain.decoder.Get());
  EXPECT_EQ(chain.decoder->Transform(in, out), S_FALSE);
  EXPECT_EQ(Access::FifoBytes(*chain.decoder.Get()), fifo);
  in->Release();
  out->Release();
  ASSERT_EQ(chain.source->EndFlush(), S_OK);
  EXPECT_EQ(Access::FifoBytes(*chain.decoder.Get()), 0u);
}

TEST(AudioDecodeControl, EndOfStreamDeliversTheLastFrameFirst) {
  // The AC-3 parser gives up a frame only once it has seen the next one begin, or the end.
  const Stream &s = kStreams[5];
  const auto frames = CutFrames(ReadFile(FixturePath(s.file)), s.parserCodec);
  std::vector<uint8_t> head;
  for (size_t i = 0; i < 10; ++i) head.insert(head.end(), frames[i].begin(), frames[i].end());

  Chain chain(TypeOf(s));
  ASSERT_EQ(chain.Pause(), S_OK);
  for (size_t i = 0; i < 10; ++i) ASSERT_EQ(chain.Push(frames[i]), S_OK);
  ASSERT_EQ(chain.source->EndOfStream(), S_OK);
  EXPECT_EQ(chain.renderer->EndOfStreamCount(), 1);
  EXPECT_EQ(chain.SamplesAtEndOfStream(), chain.renderer->Samples().size());
  // All ten frames, the last one included, as an independent decoder makes of them.
  const AudioReference ref = DecodeAudioReference(head, s.parserCodec);
  ASSERT_EQ(ref.samples.size(), 10u * 1536 * 2);
  ExpectAudio(Frames(chain.AllSamples()), ref);
  ExpectGapless(chain.renderer->Samples(), 0);

  // A second end of stream finds nothing left to decode.
  const size_t afterFirst = chain.renderer->Samples().size();
  ASSERT_EQ(chain.source->EndOfStream(), S_OK);
  EXPECT_EQ(chain.renderer->Samples().size(), afterFirst);
  EXPECT_EQ(chain.renderer->EndOfStreamCount(), 2);
}

TEST(AudioDecodeControl, StopAndRestartStartWithANewDecoderAndParser) {
  const Stream &s = kStreams[2]; // 44.1 kHz: exact
  const std::vector<uint8_t> bytes = ReadFile(FixturePath(s.file));
  Chain chain(TypeOf(s));
  ASSERT_EQ(chain.Pause(), S_OK);
  // Stops with part of a frame inside the parser.
  ASSERT_EQ(chain.Push(bytes.data(), 5000), S_OK);
  EXPECT_TRUE(Access::HasDecoder(*chain.decoder.Get()));
  ASSERT_EQ(chain.Stop(), S_OK);
  EXPECT_FALSE(Access::HasDecoder(*chain.decoder.Get()));
  EXPECT_FALSE(Access::HasParser(*chain.decoder.Get()));
  const REFERENCE_TIME resume = Access::NextStart(*chain.decoder.Get());
  EXPECT_GT(resume, 0);
  // A second stop without a sample in between has nothing to close.
  ASSERT_EQ(chain.Pause(), S_OK);
  ASSERT_EQ(chain.Stop(), S_OK);

  ASSERT_EQ(chain.Pause(), S_OK);
  const size_t before = chain.renderer->Samples().size();
  for (const auto &piece : CutFixed(bytes, 777)) ASSERT_EQ(chain.Push(piece), S_OK);
  EXPECT_TRUE(Access::HasDecoder(*chain.decoder.Get()));
  EXPECT_TRUE(Access::HasParser(*chain.decoder.Get()));
  ASSERT_EQ(chain.source->EndOfStream(), S_OK);

  const std::vector<tavrimo::testfilters::ReceivedSample> after =
      SamplesFrom(*chain.renderer.Get(), before);
  const AudioReference ref = DecodeAudioReference(FixturePath(s.file));
  ExpectAudio(FramesOf(after), ref);
  // The time line goes on across a stop.
  ExpectGapless(after, resume);
}

// A stop in the middle of a flush ends the flush, as it does for the pins: the next run
// decodes and delivers, and its end of stream comes after all of its audio.
TEST(AudioDecodeControl, AStopInTheMiddleOfAFlushEndsIt) {
  const Stream &s = kStreams[2]; // 44.1 kHz: exact
  const std::vector<uint8_t> bytes = ReadFile(FixturePath(s.file));
  Chain chain(TypeOf(s));
  ASSERT_EQ(chain.Run(), S_OK);
  ASSERT_EQ(chain.Push(bytes.data(), 5000), S_OK);
  ASSERT_GT(chain.renderer->Samples().size(), 0u);

  ASSERT_EQ(chain.source->BeginFlush(), S_OK);
  EXPECT_EQ(chain.Push(bytes.data(), 3000), S_FALSE);
  // No end of the flush: the graph stops instead, and runs again.
  ASSERT_EQ(chain.Stop(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);

  const size_t before = chain.renderer->Samples().size();
  for (const auto &piece : CutFixed(bytes, 2048)) ASSERT_EQ(chain.Push(piece), S_OK);
  ASSERT_EQ(chain.source->EndOfStream(), S_OK);
  EXPECT_EQ(chain.renderer->EndOfStreamCount(), 1);
  EXPECT_EQ(chain.SamplesAtEndOfStream(), chain.renderer->Samples().size());

  const auto after = SamplesFrom(*chain.renderer.Get(), before);
  ASSERT_FALSE(after.empty());
  ExpectAudio(FramesOf(after), DecodeAudioReference(FixturePath(s.file)));
  // The flush began the time line anew, and the stop keeps it.
  ExpectGapless(after, 0);
}

TEST(AudioDecodeControl, ADecoderThatCannotOpenIsTriedAgainInTheNextRun) {
  // More channels than the decoder takes: it cannot be opened.
  Chain chain(AudioType(MEDIASUBTYPE_DVD_LPCM_AUDIO, 600, 48000, 16, WAVE_FORMAT_PCM));
  ASSERT_EQ(chain.connectOutput, S_OK);
  ASSERT_EQ(chain.Pause(), S_OK);
  const std::vector<uint8_t> silence(4800, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(chain.Push(silence), S_OK);
  EXPECT_TRUE(chain.renderer->Samples().empty());
  // The context of the failed attempt stays until the run ends.
  EXPECT_TRUE(Access::HasDecoder(*chain.decoder.Get()));
  // Not tried again on the samples of this run, not even once the type would let it open.
  const CMediaType stereoType =
      AudioType(MEDIASUBTYPE_DVD_LPCM_AUDIO, 2, 48000, 16, WAVE_FORMAT_PCM);
  ASSERT_EQ(chain.decoder->GetPin(0)->QueryAccept(&stereoType), S_OK);
  EXPECT_EQ(chain.Push(silence), S_OK);
  EXPECT_TRUE(chain.renderer->Samples().empty());
  ASSERT_EQ(chain.Stop(), S_OK);
  EXPECT_FALSE(Access::HasDecoder(*chain.decoder.Get()));

  // The upstream filter changes to a type the decoder can take; the next run opens it.
  const CMediaType stereo = AudioType(MEDIASUBTYPE_DVD_LPCM_AUDIO, 2, 48000, 16, WAVE_FORMAT_PCM);
  ASSERT_EQ(chain.decoder->GetPin(0)->QueryAccept(&stereo), S_OK);
  ASSERT_EQ(chain.Pause(), S_OK);
  EXPECT_EQ(chain.Push(silence), S_OK);
  ASSERT_EQ(chain.renderer->Samples().size(), 1u);
  // 1200 frames at 48 kHz make 1102 at 44.1 kHz.
  EXPECT_EQ(chain.renderer->Samples()[0].bytes.size(), 1102u * 4);
}

// A sample larger than the whole stream buffer is valid data all the same: it is parsed and
// decoded in rounds within its call, every frame of it delivered, and the buffers stay at
// their size.
TEST(AudioDecodeControl, AnInputSampleLargerThanTheStreamBufferIsDecodedWhole) {
  const Stream &s = kStreams[2]; // 44.1 kHz: exact
  const std::vector<uint8_t> bytes = ReadFile(FixturePath(s.file));
  const auto frames = CutFrames(bytes, s.parserCodec);
  std::vector<uint8_t> huge;
  while (huge.size() <= 4 * 1024 * 1024) huge.insert(huge.end(), bytes.begin(), bytes.end());

  // Frames before it, the sample, frames after it: one stream to the parser.
  std::vector<std::vector<uint8_t>> pieces(frames.begin(), frames.begin() + 20);
  pieces.push_back(huge);
  pieces.insert(pieces.end(), frames.begin() + 20, frames.end());
  std::vector<uint8_t> all;
  for (const auto &piece : pieces) all.insert(all.end(), piece.begin(), piece.end());

  Chain chain(TypeOf(s), static_cast<LONG>(huge.size()));
  ASSERT_EQ(chain.Pause(), S_OK);
  std::vector<std::string> texts;
  auto previous = tavrimo::win32::SetDebugSink([&](const std::string &t) { texts.push_back(t); });
  for (const auto &piece : pieces) ASSERT_EQ(chain.Push(piece), S_OK);
  tavrimo::win32::SetDebugSink(previous);
  ASSERT_EQ(chain.source->EndOfStream(), S_OK);
  EXPECT_EQ(texts, std::vector<std::string>{});
  EXPECT_LE(Access::WorkBufferBytes(*chain.decoder.Get()), size_t{2 * 65536});

  ExpectAudio(Frames(chain.AllSamples()), DecodeAudioReference(all, s.parserCodec));
  ExpectGapless(chain.renderer->Samples(), 0);
  for (const auto &r : chain.renderer->Samples()) EXPECT_LE(r.bytes.size(), 176400u);
}

// The same for raw PCM, the sample starting in the middle of a sample frame: each round leaves
// the part of a frame it ends in for the next one.
TEST(AudioDecodeControl, AnLpcmSampleLargerThanTheStreamBufferIsDecodedWhole) {
  const std::vector<uint8_t> bytes = LpcmRamp(1100000, 2, -5000);
  ASSERT_GT(bytes.size(), size_t{4 * 1024 * 1024 + 8000});
  const size_t head = 4001;
  const size_t tail = 3999;
  Chain chain(AudioType(MEDIASUBTYPE_DVD_LPCM_AUDIO, 2, 48000, 16, WAVE_FORMAT_PCM),
              static_cast<LONG>(bytes.size()));
  ASSERT_EQ(chain.Pause(), S_OK);
  ASSERT_EQ(chain.Push(bytes.data(), head), S_OK);
  ASSERT_EQ(chain.Push(bytes.data() + head, bytes.size() - head - tail), S_OK);
  ASSERT_EQ(chain.Push(bytes.data() + bytes.size() - tail, tail), S_OK);
  ASSERT_EQ(chain.source->EndOfStream(), S_OK);
  EXPECT_LE(Access::WorkBufferBytes(*chain.decoder.Get()), size_t{2 * 65536});
  EXPECT_EQ(Frames(chain.AllSamples()), ModelConvert(FromBigEndian(bytes), 2, 48000));
  ExpectGapless(chain.renderer->Samples(), 0);
}

// A rate that no stream has is refused, at connection and in the middle of a stream: from 1 Hz
// to 44100 Hz one small sample would make tens of thousands of output samples. The sample
// that carries such a type ends the stream, and nothing of it comes out.
TEST(AudioDecodeControl, AnImplausibleRateIsRefused) {
  Chain refused(AudioType(MEDIASUBTYPE_DVD_LPCM_AUDIO, 2, 1, 16, WAVE_FORMAT_PCM));
  EXPECT_NE(refused.connectInput, S_OK);

  const CMediaType stereo = AudioType(MEDIASUBTYPE_DVD_LPCM_AUDIO, 2, 48000, 16, WAVE_FORMAT_PCM);
  for (DWORD rate : {DWORD{1}, DWORD{100}, DWORD{7999}, DWORD{400000}}) {
    SCOPED_TRACE("rate " + std::to_string(rate));
    Chain chain(stereo);
    ASSERT_EQ(chain.connectInput, S_OK);
    ASSERT_EQ(chain.Pause(), S_OK);
    const std::vector<uint8_t> before = LpcmRamp(1200, 2, 10);
    ASSERT_EQ(chain.Push(before), S_OK);
    const CMediaType slow = AudioType(MEDIASUBTYPE_DVD_LPCM_AUDIO, 2, rate, 16, WAVE_FORMAT_PCM);
    EXPECT_EQ(chain.decoder->GetPin(0)->QueryAccept(&slow), S_FALSE);
    const std::vector<uint8_t> flood = LpcmRamp(100, 2, 20);
    EXPECT_EQ(chain.Push(flood.data(), flood.size(), {}, true, &slow), VFW_E_INVALIDMEDIATYPE);
    EXPECT_EQ(chain.renderer->EndOfStreamCount(), 1);
    EXPECT_EQ(Access::Input(*chain.decoder.Get()).nSamplesPerSec, 48000u);
    // What came before, converted from 48000 Hz, and nothing else.
    const std::vector<StereoFrame> expected = ModelConvert(FromBigEndian(before), 2, 48000);
    EXPECT_EQ(Frames(chain.AllSamples()), expected);
  }
}

// 44.1 kHz stereo needs no conversion, whatever tag and extra size the coded format's type
// carries (here an MPEG layer III one): the decoded audio goes out as it is, and the
// resampling phase, which a frame-by-frame pass at a ratio of 1 would round, stays untouched.
TEST(AudioDecodeOutput, FortyFourKilohertzStereoIsNotConvertedWhateverTheCodedFormat) {
  const Stream &s = kStreams[3];
  CMediaType type = TypeOf(s);
  WAVEFORMATEX wave;
  std::memcpy(&wave, type.Format(), sizeof(wave));
  wave.wFormatTag = 0x0055;
  wave.cbSize = 12;
  std::vector<BYTE> block(sizeof(WAVEFORMATEX) + 12, 0);
  std::memcpy(block.data(), &wave, sizeof(wave));
  ASSERT_TRUE(type.SetFormat(block.data(), static_cast<ULONG>(block.size())));

  Chain chain(type);
  ASSERT_EQ(chain.connectOutput, S_OK);
  // A phase that (phase + 1) - 1 does not give back.
  const double phase = 0.1;
  ASSERT_NE((phase + 1.0) - 1.0, phase);
  Access::SetPhase(*chain.decoder.Get(), phase);
  ASSERT_EQ(chain.Pause(), S_OK);
  for (const auto &piece : CutFixed(ReadFile(FixturePath(s.file)), 2048))
    ASSERT_EQ(chain.Push(piece), S_OK);
  ASSERT_EQ(chain.source->EndOfStream(), S_OK);
  EXPECT_EQ(Access::Phase(*chain.decoder.Get()), phase);
  ExpectAudio(Frames(chain.AllSamples()), DecodeAudioReference(FixturePath(s.file)));
  ExpectGapless(chain.renderer->Samples(), 0);
}

} // namespace
