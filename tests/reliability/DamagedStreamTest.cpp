// Damaged and odd streams through whole graphs: the decoders come from the registry, the
// source and renderer are the test's, and each run is bounded. Nothing may crash or hang, the
// end of stream must get through, and the parts of a stream that were not damaged must still
// come out, equal to an independent decode where that can be told.
#include <string>
#include <vector>

#include "ReliabilityGraph.h"
#include "Reference.h"
#include "StreamDamage.h"

namespace tavrimo::reliability {
namespace {

using test::CutFixed;
using test::CutFrames;
using test::DecodeVideoReference;
using test::FindStartCodes;
using test::FixturePath;
using test::ReadFile;

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kOutputBytesPerSecond = 176400;

// ---- Video ----------------------------------------------------------------------------------

struct VideoRun {
  LONG code = 0;
  std::vector<Bytes> pictures;
};

class DamagedVideo : public ModuleTest {
protected:
  VideoRun Decode(const std::vector<Bytes> &pieces, int width, int height) {
    VideoRun run;
    Graph graph;
    EXPECT_EQ(graph.created, S_OK);
    Branch &branch =
        graph.Add(kVideoDecoder, Mpeg2VideoType(width, height), UntimedSamples(pieces), IyuvType());
    EXPECT_EQ(branch.connectInput, S_OK);
    EXPECT_EQ(branch.connectOutput, S_OK);
    if (FAILED(branch.connectOutput)) return run;
    run.code = graph.RunToEnd();
    watchdog.Pet("video run ended");
    EXPECT_EQ(graph.control->Stop(), S_OK);
    run.pictures = branch.Received();
    // Whatever came out has the negotiated size: no buffer is short or overlong.
    for (size_t i = 0; i < run.pictures.size(); ++i)
      EXPECT_EQ(run.pictures[i].size(), I420Size(width, height)) << "picture " << i;
    return run;
  }
};

// Pictures [first, first + count) of `got` against `want` [0, count).
::testing::AssertionResult SamePictures(const std::vector<Bytes> &got, size_t first,
                                        const std::vector<Bytes> &want, size_t count) {
  if (first + count > got.size())
    return ::testing::AssertionFailure()
           << "only " << got.size() << " pictures, wanted " << first + count;
  for (size_t i = 0; i < count; ++i)
    if (got[first + i] != want[i])
      return ::testing::AssertionFailure()
             << "picture " << first + i << " differs from the reference";
  return ::testing::AssertionSuccess();
}

std::vector<Bytes> ReferencePictures(const Bytes &stream) {
  return DecodeVideoReference(stream, AV_CODEC_ID_MPEG2VIDEO).pictures;
}

// m2v_noB has three GOPs without B-pictures, each behind its own sequence header, so that the
// first and the last GOP decode the same whatever happens to the one between them.
TEST_F(DamagedVideo, DamageInTheMiddleGopLeavesTheGopsAroundItIntact) {
  const Bytes stream = ReadFile(FixturePath("m2v_noB.m2v"));
  const auto headers = FindStartCodes(stream, 0xB3);
  ASSERT_EQ(headers.size(), 3u);
  const size_t second = headers[1], third = headers[2];
  const auto firstGop = ReferencePictures(Slice(stream, 0, second));
  const auto lastGop = ReferencePictures(Slice(stream, third, stream.size()));
  ASSERT_GE(firstGop.size(), 2u);
  ASSERT_GE(lastGop.size(), 1u);

  struct Case {
    const char *name;
    Bytes (*make)(const Bytes &, size_t from, size_t to);
  };
  const Case cases[] = {
      {"flipped bits",
       [](const Bytes &s, size_t from, size_t to) {
         Bytes d = s;
         Damage(1).FlipBits(d, from, to, 60);
         return d;
       }},
      {"zeroed runs",
       [](const Bytes &s, size_t from, size_t to) {
         Bytes d = s;
         Damage(2).ZeroRuns(d, from, to, 6, 1500);
         return d;
       }},
      {"pieces cut out",
       [](const Bytes &s, size_t from, size_t to) {
         Bytes d = s;
         Damage(3).CutOut(d, from, to, 6, 3000);
         return d;
       }},
      {"audio stream spliced in",
       [](const Bytes &s, size_t from, size_t to) {
         const Bytes audio = ReadFile(FixturePath("mp2_48k.mp2"));
         return Splice(s, from + (to - from) / 2, Slice(audio, 0, 6000));
       }},
      {"noise spliced in",
       [](const Bytes &s, size_t from, size_t to) {
         return Splice(s, from + (to - from) / 3, Damage(4).Noise(4000));
       }},
      {"the middle GOP's sequence header gone",
       [](const Bytes &s, size_t from, size_t) {
         Bytes d = s;
         d.erase(d.begin() + static_cast<std::ptrdiff_t>(from),
                 d.begin() + static_cast<std::ptrdiff_t>(from + 4));
         return d;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The damage stays clear of the two sequence headers around the GOP.
    const Bytes damaged = c.make(stream, second + 4, third - 4);
    const VideoRun run = Decode(Damage(10).RandomPieces(damaged, 6000), 352, 288);
    EXPECT_EQ(run.code, EC_COMPLETE);
    // The last picture of the first GOP may be the decoder's held-back one, which damage behind
    // it could in principle touch; the others are decoded from undamaged bytes only.
    EXPECT_TRUE(SamePictures(run.pictures, 0, firstGop, firstGop.size() - 1));
    ASSERT_GE(run.pictures.size(), lastGop.size());
    EXPECT_TRUE(
        SamePictures(run.pictures, run.pictures.size() - lastGop.size(), lastGop, lastGop.size()));
  }
}

// Undamaged streams cut in odd ways decode exactly as the reference does.
TEST_F(DamagedVideo, OddSampleCutsLoseNothing) {
  const Bytes b = ReadFile(FixturePath("m2v_480p_b.m2v"));
  const auto reference = ReferencePictures(b);
  ASSERT_FALSE(reference.empty());

  struct Case {
    const char *name;
    std::vector<Bytes> pieces;
  };
  std::vector<Case> cases;
  cases.push_back({"cut at random places", Damage(20).RandomPieces(b, 20000)});
  std::vector<Bytes> withEmpty;
  for (auto &piece : CutFixed(b, 4096)) {
    withEmpty.push_back({});
    withEmpty.push_back(piece);
    withEmpty.push_back({});
  }
  cases.push_back({"empty samples between", withEmpty});
  cases.push_back({"one sample", {b}});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const VideoRun run = Decode(c.pieces, 720, 480);
    EXPECT_EQ(run.code, EC_COMPLETE);
    ASSERT_EQ(run.pictures.size(), reference.size());
    EXPECT_TRUE(SamePictures(run.pictures, 0, reference, reference.size()));
  }
}

TEST_F(DamagedVideo, SamplesOfOneByteLoseNothing) {
  const Bytes b = ReadFile(FixturePath("m2v_odd.m2v"));
  const auto reference = ReferencePictures(b);
  const VideoRun run = Decode(CutFixed(b, 1), 100, 60);
  EXPECT_EQ(run.code, EC_COMPLETE);
  ASSERT_EQ(run.pictures.size(), reference.size());
  EXPECT_TRUE(SamePictures(run.pictures, 0, reference, reference.size()));
}

// An 8 MiB sample: a whole stream followed by zeros, then the stream again in small samples.
TEST_F(DamagedVideo, AnEightMebibyteSampleIsDecodedAndWhatFollowsItToo) {
  const Bytes b = ReadFile(FixturePath("m2v_noB.m2v"));
  const auto reference = ReferencePictures(b);
  Bytes big = b;
  big.resize(8 * kMiB, 0);
  std::vector<Bytes> pieces{big};
  for (auto &piece : CutFixed(b, 4096)) pieces.push_back(piece);
  const VideoRun run = Decode(pieces, 352, 288);
  EXPECT_EQ(run.code, EC_COMPLETE);
  EXPECT_TRUE(SamePictures(run.pictures, 0, reference, reference.size() - 1));
  ASSERT_GE(run.pictures.size(), reference.size());
  EXPECT_TRUE(SamePictures(run.pictures, run.pictures.size() - reference.size(), reference,
                           reference.size()));
}

// 352x288 pictures, then 720x480 ones, on a connection made for the first size.
TEST_F(DamagedVideo, APictureSizeChangeInMidStreamKeepsThePicturesComing) {
  const Bytes small = ReadFile(FixturePath("m2v_noB.m2v"));
  const Bytes large = ReadFile(FixturePath("m2v_480p_b.m2v"));
  const auto smallReference = ReferencePictures(small);
  const auto largeCount = ReferencePictures(large).size();
  const VideoRun run = Decode(CutFixed(Concat(small, large), 4096), 352, 288);
  EXPECT_EQ(run.code, EC_COMPLETE);
  EXPECT_TRUE(SamePictures(run.pictures, 0, smallReference, smallReference.size() - 1));
  // The larger pictures come out too, at the connection's size (checked in Decode).
  EXPECT_GE(run.pictures.size(), smallReference.size() + largeCount - 2);
}

TEST_F(DamagedVideo, A422StreamComesOutAs420) {
  const std::string path = DataPath("m2v_422.m2v");
  const auto reference = DecodeVideoReference(path, AV_PIX_FMT_YUV420P);
  ASSERT_EQ(reference.width, 176);
  const VideoRun run = Decode(CutFixed(ReadFile(path), 2048), 176, 144);
  EXPECT_EQ(run.code, EC_COMPLETE);
  ASSERT_EQ(run.pictures.size(), reference.pictures.size());
  EXPECT_TRUE(SamePictures(run.pictures, 0, reference.pictures, reference.pictures.size()));
}

TEST_F(DamagedVideo, AStreamOfSequenceHeadersOnlyEndsWithoutPictures) {
  const Bytes b = ReadFile(FixturePath("m2v_noB.m2v"));
  const Bytes header = test::ProbeVideo(FixturePath("m2v_noB.m2v")).sequenceHeader;
  ASSERT_GE(header.size(), 12u);
  Bytes headers;
  for (int i = 0; i < 3000; ++i) headers.insert(headers.end(), header.begin(), header.end());

  const VideoRun only = Decode(CutFixed(headers, 1000), 352, 288);
  EXPECT_EQ(only.code, EC_COMPLETE);
  EXPECT_TRUE(only.pictures.empty());

  // The same headers in front of a real stream do not hide it.
  const auto reference = ReferencePictures(b);
  const VideoRun then = Decode(CutFixed(Concat(headers, b), 1000), 352, 288);
  EXPECT_EQ(then.code, EC_COMPLETE);
  ASSERT_EQ(then.pictures.size(), reference.size());
  EXPECT_TRUE(SamePictures(then.pictures, 0, reference, reference.size()));
}

// ---- Audio ----------------------------------------------------------------------------------

struct AudioRun {
  LONG code = 0;
  Bytes pcm;
};

struct AudioStream {
  const char *file;
  const GUID *subtype;
  WORD channels;
  DWORD rate;
  AVCodecID codec;
};

const AudioStream kMp2{"mp2_48k.mp2", &MEDIASUBTYPE_MPEG2_AUDIO, 2, 48000, AV_CODEC_ID_MP3};
const AudioStream kAc3{"ac3_20.ac3", &MEDIASUBTYPE_DOLBY_AC3, 2, 48000, AV_CODEC_ID_AC3};

class DamagedAudio : public ModuleTest {
protected:
  AudioRun Decode(const CMediaType &type, const std::vector<Bytes> &pieces) {
    AudioRun run;
    Graph graph;
    EXPECT_EQ(graph.created, S_OK);
    Branch &branch = graph.Add(kAudioDecoder, type, UntimedSamples(pieces));
    EXPECT_EQ(branch.connectInput, S_OK);
    EXPECT_EQ(branch.connectOutput, S_OK);
    if (FAILED(branch.connectOutput)) return run;
    run.code = graph.RunToEnd();
    watchdog.Pet("audio run ended");
    EXPECT_EQ(graph.control->Stop(), S_OK);
    run.pcm = branch.AllBytes();
    EXPECT_EQ(run.pcm.size() % 4, 0u) << "a stereo 16-bit frame was split";
    return run;
  }
  AudioRun Decode(const AudioStream &s, const std::vector<Bytes> &pieces) {
    return Decode(AudioType(*s.subtype, s.channels, s.rate, 0), pieces);
  }
};

::testing::AssertionResult SamePrefix(const Bytes &got, const Bytes &want, size_t length) {
  if (got.size() < length || want.size() < length)
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, the clean run "
                                         << want.size() << ", compared " << length;
  for (size_t i = 0; i < length; ++i)
    if (got[i] != want[i]) return ::testing::AssertionFailure() << "byte " << i << " differs";
  return ::testing::AssertionSuccess();
}

TEST_F(DamagedAudio, DamageInTheMiddleLeavesTheSoundAroundIt) {
  for (const AudioStream &s : {kMp2, kAc3}) {
    SCOPED_TRACE(s.file);
    const Bytes stream = ReadFile(FixturePath(s.file));
    const AudioRun clean = Decode(s, CutFrames(stream, s.codec));
    ASSERT_EQ(clean.code, EC_COMPLETE);
    ASSERT_GT(clean.pcm.size(), kOutputBytesPerSecond);
    const size_t from = stream.size() / 3, to = 2 * stream.size() / 3;
    // The first third lasts about half a second; what comes out before 0.3 s cannot depend on
    // the damage behind it.
    const size_t undamaged = kOutputBytesPerSecond * 3 / 10 / 4 * 4;

    struct Case {
      const char *name;
      Bytes bytes;
    };
    Bytes flipped = stream, zeroed = stream, cut = stream;
    Damage(30).FlipBits(flipped, from, to, 40);
    Damage(31).ZeroRuns(zeroed, from, to, 5, 600);
    Damage(32).CutOut(cut, from, to, 5, 800);
    const Case cases[] = {
        {"flipped bits", flipped},
        {"zeroed runs", zeroed},
        {"pieces cut out", cut},
        {"video spliced in",
         Splice(stream, (from + to) / 2, Slice(ReadFile(FixturePath("m2v_odd.m2v")), 0, 4000))},
        {"noise spliced in", Splice(stream, (from + to) / 2, Damage(33).Noise(3000))},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const AudioRun run = Decode(s, CutFixed(c.bytes, 1024));
      EXPECT_EQ(run.code, EC_COMPLETE);
      EXPECT_TRUE(SamePrefix(run.pcm, clean.pcm, undamaged));
      // The last third, undamaged, comes out as well.
      EXPECT_GE(run.pcm.size(), clean.pcm.size() * 6 / 10);
    }
  }
}

// The same sound whatever the sample boundaries: random cuts, empty samples, single bytes.
TEST_F(DamagedAudio, OddSampleCutsLoseNothing) {
  const Bytes stream = ReadFile(FixturePath(kMp2.file));
  const AudioRun clean = Decode(kMp2, CutFrames(stream, kMp2.codec));
  ASSERT_EQ(clean.code, EC_COMPLETE);
  ASSERT_GT(clean.pcm.size(), kOutputBytesPerSecond);

  std::vector<Bytes> withEmpty;
  for (auto &piece : CutFixed(stream, 700)) {
    withEmpty.push_back({});
    withEmpty.push_back(piece);
  }
  withEmpty.push_back({});
  struct Case {
    const char *name;
    std::vector<Bytes> pieces;
  };
  const Case cases[] = {
      {"cut at random places", Damage(40).RandomPieces(stream, 5000)},
      {"empty samples between", withEmpty},
      {"samples of one byte", CutFixed(stream, 1)},
      {"one sample", {stream}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const AudioRun run = Decode(kMp2, c.pieces);
    EXPECT_EQ(run.code, EC_COMPLETE);
    EXPECT_EQ(run.pcm.size(), clean.pcm.size());
    EXPECT_TRUE(run.pcm == clean.pcm);
  }
}

TEST_F(DamagedAudio, LpcmCutAtOddPlacesLosesNothing) {
  const Bytes stream = ReadFile(FixturePath("lpcm_48k_stereo.pcm"));
  const CMediaType type = AudioType(MEDIASUBTYPE_DVD_LPCM_AUDIO, 2, 48000, 16, WAVE_FORMAT_PCM);
  const AudioRun clean = Decode(type, CutFixed(stream, 2016));
  ASSERT_EQ(clean.code, EC_COMPLETE);
  ASSERT_GT(clean.pcm.size(), kOutputBytesPerSecond * 9 / 10);
  std::vector<Bytes> odd = Damage(50).RandomPieces(Slice(stream, 0, 60000), 3001);
  odd.insert(odd.begin() + 3, Bytes{});
  const AudioRun run = Decode(type, odd);
  EXPECT_EQ(run.code, EC_COMPLETE);
  // Cut at odd places (a 16-bit sample split between two media samples), the sound is the
  // same: 60000 bytes of 48 kHz stereo are 0.3125 s.
  EXPECT_GT(run.pcm.size(), kOutputBytesPerSecond * 3 / 10);
  EXPECT_TRUE(SamePrefix(run.pcm, clean.pcm, kOutputBytesPerSecond * 3 / 10 / 4 * 4));
}

// 48 kHz, then 44.1 kHz, on a connection that says 48 kHz: the second part is not lost.
TEST_F(DamagedAudio, ASampleRateChangeInMidStreamKeepsTheSoundComing) {
  const Bytes first = ReadFile(FixturePath("mp2_48k.mp2"));
  const Bytes second = ReadFile(FixturePath("mp2_44k.mp2"));
  const AudioRun clean = Decode(kMp2, CutFrames(first, kMp2.codec));
  const AudioRun run = Decode(kMp2, CutFixed(Concat(first, second), 1024));
  EXPECT_EQ(run.code, EC_COMPLETE);
  EXPECT_TRUE(SamePrefix(run.pcm, clean.pcm, kOutputBytesPerSecond));
  // 1.512 s and 1.515 s of sound: well over 2.8 s come out.
  EXPECT_GT(run.pcm.size(), kOutputBytesPerSecond * 28 / 10);
}

// An 8 MiB sample between ordinary ones: the sound before and after it still comes out.
TEST_F(DamagedAudio, AnEightMebibyteSampleLosesNothingAroundIt) {
  const Bytes stream = ReadFile(FixturePath(kMp2.file));
  const auto frames = CutFrames(stream, kMp2.codec);
  const AudioRun clean = Decode(kMp2, frames);
  Bytes big;
  while (big.size() + stream.size() <= 8 * kMiB)
    big.insert(big.end(), stream.begin(), stream.end());
  big.resize(8 * kMiB, 0);
  std::vector<Bytes> pieces(frames.begin(), frames.begin() + 20);
  pieces.push_back(big);
  pieces.insert(pieces.end(), frames.begin() + 20, frames.end());
  const AudioRun run = Decode(kMp2, pieces);
  EXPECT_EQ(run.code, EC_COMPLETE);
  EXPECT_TRUE(SamePrefix(run.pcm, clean.pcm, kOutputBytesPerSecond * 3 / 10 / 4 * 4));
  EXPECT_GE(run.pcm.size(), clean.pcm.size() * 9 / 10);
}

} // namespace
} // namespace tavrimo::reliability
