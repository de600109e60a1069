// The file source on the fixtures: pins and media types, sample times, flags, both delivery
// modes, errors and seeking, each pin connected straight to a test renderer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Reference.h"
#include "TestFilters.h"
#include "filters/DecodeTrace.h"
#include "filters/FileSourceFilter.h"

namespace tavrimo::host::test {
namespace {

using tavrimo::test::FixturePath;

// Long enough never to be reached by a test that works; short enough that a broken one ends.
constexpr auto kPatience = std::chrono::seconds(60);

// Where each segment the renderer was told of starts.
std::vector<REFERENCE_TIME> SegmentStarts(TestRenderer *renderer) {
  std::vector<REFERENCE_TIME> starts;
  for (const testfilters::Segment &segment : renderer->Segments()) starts.push_back(segment.start);
  return starts;
}

// A source joined to an event graph with each of its pins on a test renderer.
struct SourceGraph {
  EventGraph graph;
  com::ComPtr<FileSourceFilter> source;
  com::ComPtr<TestRenderer> video = TestRenderer::Create(MEDIATYPE_Video);
  com::ComPtr<TestRenderer> audio = TestRenderer::Create(MEDIATYPE_Audio);

  explicit SourceGraph(Delivery delivery = Delivery::Frames)
      : source(FileSourceFilter::Create(delivery)) {}
  HRESULT Load(const std::string &name) { return LoadPath(FixturePath(name)); }
  HRESULT LoadPath(const std::string &path) {
    graph.AddFilter(source.Get(), L"source");
    graph.AddFilter(video.Get(), L"video");
    graph.AddFilter(audio.Get(), L"audio");
    HRESULT hr = source->Load(path);
    if (FAILED(hr)) return hr;
    if (source->VideoPin() && FAILED(hr = source->VideoPin()->Connect(video->Pin(), nullptr)))
      return hr;
    if (source->AudioPin() && FAILED(hr = source->AudioPin()->Connect(audio->Pin(), nullptr)))
      return hr;
    return S_OK;
  }
  void Start() {
    ASSERT_EQ(video->Run(0), S_OK);
    ASSERT_EQ(audio->Run(0), S_OK);
    ASSERT_EQ(source->Run(0), S_OK);
  }
  // Runs the file to its end.
  void RunToEnd() {
    Start();
    if (source->VideoPin()) {
      ASSERT_TRUE(video->WaitForEndOfStream(1, kPatience));
    }
    if (source->AudioPin()) {
      ASSERT_TRUE(audio->WaitForEndOfStream(1, kPatience));
    }
    Stop();
  }
  void Stop() {
    source->Stop();
    video->Stop();
    audio->Stop();
  }
  ~SourceGraph() {
    Stop();
    for (FileSourcePin *pin : {source->VideoPin(), source->AudioPin()})
      if (pin) {
        IPin *other = pin->GetConnected();
        pin->Disconnect();
        if (other) other->Disconnect();
      }
  }
};

const WAVEFORMATEX &Wave(const CMediaType &mt) {
  return *reinterpret_cast<const WAVEFORMATEX *>(mt.Format());
}

struct FixtureCase {
  const char *file;
  const GUID *videoSubtype; // null: no video pin
  const GUID *audioSubtype; // null: no audio pin
  WORD channels;
  DWORD rate;
  WORD bits;
};

const FixtureCase kFixtures[] = {
    {"ps_mp2.mpg", &MEDIASUBTYPE_MPEG2_VIDEO, &MEDIASUBTYPE_MPEG1AudioPayload, 2, 48000, 16},
    {"ps_ac3.mpg", &MEDIASUBTYPE_MPEG2_VIDEO, &MEDIASUBTYPE_DOLBY_AC3, 6, 48000, 16},
    {"ts_mp2.ts", &MEDIASUBTYPE_MPEG2_VIDEO, &MEDIASUBTYPE_MPEG1AudioPayload, 2, 48000, 16},
    {"vob_lpcm.vob", &MEDIASUBTYPE_MPEG2_VIDEO, &MEDIASUBTYPE_DVD_LPCM_AUDIO, 2, 48000, 16},
    {"mpeg1_system.mpg", &MEDIASUBTYPE_MPEG1Payload, &MEDIASUBTYPE_MPEG1AudioPayload, 2, 44100, 16},
    {"m2v_480p_b.m2v", &MEDIASUBTYPE_MPEG2_VIDEO, nullptr, 0, 0, 0},
    {"m2v_480i.m2v", &MEDIASUBTYPE_MPEG2_VIDEO, nullptr, 0, 0, 0},
    {"m2v_576i.m2v", &MEDIASUBTYPE_MPEG2_VIDEO, nullptr, 0, 0, 0},
    {"m2v_1080i.m2v", &MEDIASUBTYPE_MPEG2_VIDEO, nullptr, 0, 0, 0},
    {"m2v_odd.m2v", &MEDIASUBTYPE_MPEG2_VIDEO, nullptr, 0, 0, 0},
    {"m1v_240p.m1v", &MEDIASUBTYPE_MPEG1Payload, nullptr, 0, 0, 0},
    {"mp1_48k.mp1", nullptr, &MEDIASUBTYPE_MPEG1AudioPayload, 2, 48000, 16},
    {"mp2_44k.mp2", nullptr, &MEDIASUBTYPE_MPEG1AudioPayload, 2, 44100, 16},
    {"mp3_44k_stereo.mp3", nullptr, &MEDIASUBTYPE_MPEG2_AUDIO, 2, 44100, 16},
    {"mp3_22k_mono.mp3", nullptr, &MEDIASUBTYPE_MPEG2_AUDIO, 1, 22050, 16},
    {"ac3_51.ac3", nullptr, &MEDIASUBTYPE_DOLBY_AC3, 6, 48000, 16},
};

DWORD ExpectedProfile(int libavcodecProfile) {
  switch (libavcodecProfile) {
  case 5: return AM_MPEG2Profile_Simple;
  case 4: return AM_MPEG2Profile_Main;
  case 3: return AM_MPEG2Profile_SNRScalable;
  case 2: return AM_MPEG2Profile_SpatiallyScalable;
  case 1: return AM_MPEG2Profile_High;
  default: return 0;
  }
}

DWORD ExpectedLevel(int libavcodecLevel) {
  switch (libavcodecLevel) {
  case 10: return AM_MPEG2Level_Low;
  case 8: return AM_MPEG2Level_Main;
  case 6: return AM_MPEG2Level_High1440;
  case 4: return AM_MPEG2Level_High;
  default: return 0;
  }
}

TEST(FileSource, PinsAndMediaTypesAsADemultiplexerGivesThem) {
  for (const FixtureCase &c : kFixtures) {
    SCOPED_TRACE(c.file);
    auto source = FileSourceFilter::Create();
    ASSERT_EQ(source->Load(FixturePath(c.file)), S_OK) << source->ErrorMessage();
    EXPECT_EQ(source->GetPinCount(), (c.videoSubtype ? 1 : 0) + (c.audioSubtype ? 1 : 0));
    ASSERT_EQ(source->VideoPin() != nullptr, c.videoSubtype != nullptr);
    ASSERT_EQ(source->AudioPin() != nullptr, c.audioSubtype != nullptr);

    if (c.videoSubtype) {
      const CMediaType &mt = source->VideoPin()->MediaType();
      const auto info = tavrimo::test::ProbeVideo(FixturePath(c.file));
      EXPECT_EQ(mt.majortype, MEDIATYPE_Video);
      EXPECT_EQ(mt.subtype, *c.videoSubtype);
      const REFERENCE_TIME frameTime = av_rescale(10000000, info.frameRate.den, info.frameRate.num);
      const std::vector<uint8_t> &header = info.sequenceHeader;
      if (*c.videoSubtype == MEDIASUBTYPE_MPEG2_VIDEO) {
        ASSERT_EQ(mt.formattype, FORMAT_MPEG2Video);
        ASSERT_GE(mt.FormatLength(), sizeof(MPEG2VIDEOINFO));
        const auto *info2 = reinterpret_cast<const MPEG2VIDEOINFO *>(mt.Format());
        EXPECT_EQ(info2->hdr.bmiHeader.biWidth, info.width);
        EXPECT_EQ(info2->hdr.bmiHeader.biHeight, info.height);
        EXPECT_EQ(info2->hdr.AvgTimePerFrame, frameTime);
        EXPECT_EQ((info2->hdr.dwInterlaceFlags & AMINTERLACE_IsInterlaced) != 0, info.interlaced);
        EXPECT_EQ(info2->dwProfile, ExpectedProfile(info.profile));
        EXPECT_EQ(info2->dwLevel, ExpectedLevel(info.level));
        ASSERT_EQ(info2->cbSequenceHeader, header.size());
        ASSERT_LE(SIZE_MPEG2VIDEOINFO(info2), mt.FormatLength());
        EXPECT_EQ(std::memcmp(info2->dwSequenceHeader, header.data(), header.size()), 0);
        if (info.displayAspect.num > 0) {
          EXPECT_EQ(int64_t{info2->hdr.dwPictAspectRatioX} * info.displayAspect.den,
                    int64_t{info2->hdr.dwPictAspectRatioY} * info.displayAspect.num);
        }
      } else {
        ASSERT_EQ(mt.formattype, FORMAT_MPEGVideo);
        ASSERT_GE(mt.FormatLength(), sizeof(MPEG1VIDEOINFO));
        const auto *info1 = reinterpret_cast<const MPEG1VIDEOINFO *>(mt.Format());
        EXPECT_EQ(info1->hdr.bmiHeader.biWidth, info.width);
        EXPECT_EQ(info1->hdr.bmiHeader.biHeight, info.height);
        EXPECT_EQ(info1->hdr.AvgTimePerFrame, frameTime);
        ASSERT_EQ(info1->cbSequenceHeader, header.size());
        ASSERT_LE(SIZE_MPEG1VIDEOINFO(info1), mt.FormatLength());
        EXPECT_EQ(std::memcmp(info1->bSequenceHeader, header.data(), header.size()), 0);
      }
    }
    if (c.audioSubtype) {
      const CMediaType &mt = source->AudioPin()->MediaType();
      EXPECT_EQ(mt.majortype, MEDIATYPE_Audio);
      EXPECT_EQ(mt.subtype, *c.audioSubtype);
      ASSERT_EQ(mt.formattype, FORMAT_WaveFormatEx);
      ASSERT_GE(mt.FormatLength(), sizeof(WAVEFORMATEX));
      EXPECT_EQ(Wave(mt).nChannels, c.channels);
      EXPECT_EQ(Wave(mt).nSamplesPerSec, c.rate);
      EXPECT_EQ(Wave(mt).wBitsPerSample, c.bits);
    }
  }
}

TEST(FileSource, AFileIsReadByItsBytesWhateverItsNameSays) {
  // An elementary stream whose name and first bytes agree is opened without a probe; one whose
  // name lies, or names nothing, is still told by its bytes, with the pins its true name gives.
  struct Case {
    const char *fixture;
    const char *name;
  };
  const Case cases[] = {
      {"ac3_51.ac3", "surround.mp3"},      {"mp2_44k.mp2", "stereo.ac3"},
      {"m2v_480i.m2v", "pictures.mp2"},    {"ps_mp2.mpg", "program.m2v"},
      {"mp3_44k_stereo.mp3", "sound.MP3"}, {"m1v_240p.m1v", "pictures"},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " as " + c.name);
    const std::string renamed = dir.Path(c.name);
    {
      const std::vector<uint8_t> bytes = tavrimo::test::ReadFile(FixturePath(c.fixture));
      std::ofstream out(renamed, std::ios::binary);
      out.write(reinterpret_cast<const char *>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }
    auto truly = FileSourceFilter::Create();
    ASSERT_EQ(truly->Load(FixturePath(c.fixture)), S_OK) << truly->ErrorMessage();
    auto named = FileSourceFilter::Create();
    ASSERT_EQ(named->Load(renamed), S_OK) << named->ErrorMessage();
    EXPECT_EQ(named->StreamsDescription(), truly->StreamsDescription());
    ASSERT_EQ(named->GetPinCount(), truly->GetPinCount());
    for (auto pins : {std::pair{named->VideoPin(), truly->VideoPin()},
                      std::pair{named->AudioPin(), truly->AudioPin()}}) {
      ASSERT_EQ(pins.first != nullptr, pins.second != nullptr);
      if (!pins.first) continue;
      const CMediaType &got = pins.first->MediaType();
      const CMediaType &want = pins.second->MediaType();
      EXPECT_EQ(got.subtype, want.subtype);
      ASSERT_EQ(got.FormatLength(), want.FormatLength());
      EXPECT_EQ(std::memcmp(got.Format(), want.Format(), want.FormatLength()), 0);
    }
  }
}

TEST(FileSource, PinsTakeOnlyTheStreamsOwnFormat) {
  // A decoder proposing its own idea of the stream (48 kHz where it is 44.1) is refused, so
  // that the connection always describes the bytes as they are.
  auto source = FileSourceFilter::Create();
  ASSERT_EQ(source->Load(FixturePath("mpeg1_system.mpg")), S_OK) << source->ErrorMessage();
  for (FileSourcePin *pin : {source->VideoPin(), source->AudioPin()}) {
    ASSERT_NE(pin, nullptr);
    CMediaType own(pin->MediaType());
    EXPECT_EQ(pin->CheckMediaType(&own), S_OK);
    CMediaType other(pin->MediaType());
    other.Format()[other.FormatLength() / 2] ^= 0x01;
    EXPECT_EQ(pin->CheckMediaType(&other), VFW_E_TYPE_NOT_ACCEPTED);
  }
  CMediaType rate(source->AudioPin()->MediaType());
  reinterpret_cast<WAVEFORMATEX *>(rate.Format())->nSamplesPerSec = 48000;
  EXPECT_EQ(source->AudioPin()->CheckMediaType(&rate), VFW_E_TYPE_NOT_ACCEPTED);
}

// A fifth of a second of a test picture that ffmpeg encodes as `arguments` say, into `name`.
std::string Ffmpeg(const TempDir &dir, const std::string &name, const std::string &arguments) {
  const std::string out = dir.Path(name);
  const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=25 "
                              "-t 0.2 " +
                              arguments + " '" + out + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return out;
}

void WriteText(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A WAV file of 32 samples of 16-bit mono sound at 44.1 kHz.
void WriteWav(const std::string &path) {
  std::ofstream out(path, std::ios::binary);
  const uint8_t header[44] = {'R', 'I', 'F',  'F',  36 + 64, 0,   0,    0,    'W', 'A', 'V',
                              'E', 'f', 'm',  't',  ' ',     16,  0,    0,    0,   1,   0,
                              1,   0,   0x44, 0xAC, 0,       0,   0x88, 0x58, 1,   0,   2,
                              0,   16,  0,    'd',  'a',     't', 'a',  64,   0,   0,   0};
  out.write(reinterpret_cast<const char *>(header), sizeof header);
  for (int i = 0; i < 64; ++i) out.put(static_cast<char>(i));
}

TEST(FileSource, EveryFixtureOpens) {
  const std::filesystem::path folder =
      std::filesystem::path(FixturePath("ps_mp2.mpg")).parent_path();
  int opened = 0;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    const std::string extension = entry.path().extension().string();
    // The checksums, and raw LPCM, which has no header to be told by.
    if (extension.empty() || extension == ".pcm") continue;
    SCOPED_TRACE(entry.path().string());
    auto source = FileSourceFilter::Create();
    EXPECT_EQ(source->Load(entry.path().string()), S_OK) << source->ErrorMessage();
    EXPECT_GT(source->GetPinCount(), 0);
    ++opened;
  }
  EXPECT_GT(opened, 20);
}

TEST(FileSource, OnlyTheFormatsItReadsAreOpened) {
  // A file is told by its bytes, whatever its name: a playlist, a concat list or a session
  // description named .mpg would have libavformat open what they name (here a local file by
  // its absolute path; as well a URL); a file of another format is no stream this program
  // reads either, even where it carries MPEG-2 video.
  TempDir dir;
  const std::string local = FixturePath("ts_mp2.ts");
  struct Case {
    const char *name;
    std::string text; // empty: made by ffmpeg
    const char *says;
  };
  const Case cases[] = {
      {"playlist.mpg",
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.0,\n" + local +
           "\n#EXT-X-ENDLIST\n",
       "an HLS playlist"},
      {"list.mpg", "ffconcat version 1.0\nfile '" + local + "'\n", "a concat list"},
      {"session.mpg",
       "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=x\nc=IN IP4 127.0.0.1\nt=0 0\n"
       "m=video 5004 RTP/AVP 32\n",
       "an SDP session description"},
      {"tone.mpg", "", "WAV"},
      {"pictures.mpg", "", "mp4"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Path(c.name);
    if (!c.text.empty())
      WriteText(path, c.text);
    else if (std::string(c.says) == "WAV")
      WriteWav(path);
    else
      path = Ffmpeg(dir, c.name, "-c:v mpeg2video -f mp4");
    auto source = FileSourceFilter::Create();
    EXPECT_EQ(source->Load(path), VFW_E_UNKNOWN_FILE_TYPE);
    const std::string message = source->ErrorMessage();
    EXPECT_NE(message.find(path), std::string::npos) << message;
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    EXPECT_NE(message.find("not a format this program reads"), std::string::npos) << message;
    EXPECT_EQ(source->GetPinCount(), 0);
  }
}

TEST(FileSource, MissingFileFailsClearly) {
  auto source = FileSourceFilter::Create();
  const std::string path = FixturePath("no_such_file.mpg");
  EXPECT_EQ(source->Load(path), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_NE(source->ErrorMessage().find(path), std::string::npos);
  EXPECT_NE(source->ErrorMessage().find("no such file"), std::string::npos);
  EXPECT_EQ(source->GetPinCount(), 0);
}

TEST(FileSource, FilesWithoutADecodableStreamFailClearly) {
  TempDir dir;
  // A transport stream, which the source reads, of MPEG-4 video, which no decoder takes.
  const std::string mpeg4 = Ffmpeg(dir, "mpeg4.ts", "-c:v mpeg4 -f mpegts");
  const std::string garbage = dir.Path("garbage.mpg");
  {
    std::ofstream out(garbage, std::ios::binary);
    for (int i = 0; i < 4096; ++i) out.put(static_cast<char>((i * 7919) & 0x7F));
  }
  const std::string empty = dir.Path("empty.mpg");
  std::ofstream(empty).close();

  for (const std::string &path : {mpeg4, garbage, empty}) {
    SCOPED_TRACE(path);
    auto source = FileSourceFilter::Create();
    EXPECT_TRUE(FAILED(source->Load(path)));
    EXPECT_NE(source->ErrorMessage().find(path), std::string::npos) << source->ErrorMessage();
    EXPECT_EQ(source->GetPinCount(), 0);
  }
  auto source = FileSourceFilter::Create();
  EXPECT_EQ(source->Load(mpeg4), VFW_E_UNSUPPORTED_STREAM);
  EXPECT_NE(source->ErrorMessage().find("mpeg4 video"), std::string::npos)
      << source->ErrorMessage();
}

// Pictures whose picture_coding_type is I, counted in the bytes of an elementary stream.
int CountIntraPictures(const std::vector<uint8_t> &bytes) {
  int count = 0;
  for (size_t i = 0; i + 5 < bytes.size(); ++i)
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] == 0 &&
        ((bytes[i + 5] >> 3) & 7) == 1)
      ++count;
  return count;
}

TEST(FileSource, DeliversEveryFrameOfAnElementaryStream) {
  for (const char *file : {"m2v_480p_b.m2v", "m2v_1080i.m2v", "m1v_240p.m1v"}) {
    SCOPED_TRACE(file);
    SourceGraph run;
    ASSERT_EQ(run.Load(file), S_OK);
    run.RunToEnd();
    const auto samples = run.video->Samples();
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(run.video->AllBytes(), tavrimo::test::ReadFile(FixturePath(file)));
    // One frame per sample: as many sync points as intra pictures, the first one first.
    int sync = 0;
    for (const ReceivedSample &s : samples) sync += s.sync;
    EXPECT_TRUE(samples.front().sync);
    EXPECT_EQ(sync, CountIntraPictures(run.video->AllBytes()));
    EXPECT_EQ(samples.size(),
              tavrimo::test::CutFrames(tavrimo::test::ReadFile(FixturePath(file)),
                                       tavrimo::test::ProbeVideo(FixturePath(file)).codec)
                  .size());
  }
}

TEST(FileSource, SampleTimesShareOneOriginAndFlagsAreSet) {
  SourceGraph run;
  ASSERT_EQ(run.Load("ps_mp2.mpg"), S_OK);
  run.RunToEnd();
  const auto video = run.video->Samples(), audio = run.audio->Samples();
  ASSERT_FALSE(video.empty());
  ASSERT_FALSE(audio.empty());

  // ps_mp2.mpg: sound starts at 0.523344 s, pictures at 0.533367 s (90 kHz clock).
  ASSERT_TRUE(audio.front().start.has_value());
  ASSERT_TRUE(video.front().start.has_value());
  EXPECT_LE(*audio.front().start, 10);
  EXPECT_GE(*audio.front().start, 0);
  EXPECT_NEAR(*video.front().start - *audio.front().start, (48003 - 47101) * 10000000LL / 90000, 2);

  EXPECT_TRUE(video.front().discontinuity);
  EXPECT_TRUE(audio.front().discontinuity);
  for (size_t i = 1; i < video.size(); ++i) EXPECT_FALSE(video[i].discontinuity);
  for (size_t i = 1; i < audio.size(); ++i) EXPECT_FALSE(audio[i].discontinuity);

  // Every MPEG audio frame lasts 1152 samples at 48 kHz. Frames that follow one another in the
  // file go out together: a sample lasts a whole number of them, and every one is a sync point.
  for (const ReceivedSample &s : audio) {
    EXPECT_TRUE(s.sync);
    ASSERT_TRUE(s.stop.has_value());
    const REFERENCE_TIME length = *s.stop - *s.start;
    const REFERENCE_TIME frames = (length + 120000) / 240000;
    EXPECT_GE(frames, 1);
    EXPECT_NEAR(length, frames * 240000, frames);
    EXPECT_LE(length, kSoundJoinLimits.maxDuration);
  }
  // Pictures last a frame at 30000/1001.
  int sync = 0;
  for (const ReceivedSample &s : video) {
    ASSERT_TRUE(s.start.has_value());
    if (s.stop.has_value()) {
      EXPECT_NEAR(*s.stop - *s.start, 333667, 1);
    }
    sync += s.sync;
  }
  EXPECT_TRUE(video.front().sync);
  EXPECT_EQ(sync, CountIntraPictures(run.video->AllBytes()));
  EXPECT_EQ(SegmentStarts(run.video.Get()), std::vector<REFERENCE_TIME>{0});
}

// Sound frames go out a few dozen to a sample: each sample is whole frames, as many as fit the
// bounds, and starts at the time of its first.
TEST(FileSource, SoundFramesAreJoinedIntoSamplesThatKeepTheirTimes) {
  struct Case {
    const char *file;
    AVCodecID codec;
    REFERENCE_TIME frame; // the length of every frame (MPEG-2 layer III: 576 samples)
  };
  const Case cases[] = {{"mp2_48k.mp2", AV_CODEC_ID_MP2, 240000},
                        {"mp3_22k_mono.mp3", AV_CODEC_ID_MP3, 576 * 10000000LL / 22050},
                        {"ac3_51.ac3", AV_CODEC_ID_AC3, 320000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    SourceGraph run;
    ASSERT_EQ(run.Load(c.file), S_OK);
    run.RunToEnd();
    const std::vector<uint8_t> file = tavrimo::test::ReadFile(FixturePath(c.file));
    const std::vector<std::vector<uint8_t>> frames = tavrimo::test::CutFrames(file, c.codec);
    const std::vector<ReceivedSample> samples = run.audio->Samples();
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(run.audio->AllBytes(), file);
    EXPECT_LT(samples.size() * 4, frames.size()) << "the frames are not joined";
    size_t frame = 0; // the first frame of the sample
    for (size_t i = 0; i < samples.size(); ++i) {
      SCOPED_TRACE(i);
      const ReceivedSample &s = samples[i];
      size_t bytes = 0, count = 0;
      while (frame + count < frames.size() && bytes < s.bytes.size())
        bytes += frames[frame + count++].size();
      ASSERT_EQ(bytes, s.bytes.size()) << "a sample that ends inside a frame";
      ASSERT_TRUE(s.start.has_value());
      EXPECT_NEAR(*s.start, static_cast<REFERENCE_TIME>(frame) * c.frame, frame + 1);
      if (s.stop.has_value()) {
        EXPECT_NEAR(*s.stop - *s.start, static_cast<REFERENCE_TIME>(count) * c.frame, count);
      }
      EXPECT_LE(s.bytes.size(), kSoundJoinLimits.maxBytes);
      EXPECT_LE(static_cast<REFERENCE_TIME>(count) * c.frame,
                kSoundJoinLimits.maxDuration + c.frame / 100);
      // Only the stream's end stops a sample short of both bounds.
      const bool last = frame + count == frames.size();
      if (!last) {
        EXPECT_TRUE(s.bytes.size() + frames[frame + count].size() > kSoundJoinLimits.maxBytes ||
                    static_cast<REFERENCE_TIME>(count + 1) * c.frame >
                        kSoundJoinLimits.maxDuration);
      }
      frame += count;
    }
    EXPECT_EQ(frame, frames.size());
  }
}

TEST(FileSource, BothDeliveryModesGiveTheSameBytes) {
  for (const char *file : {"ps_mp2.mpg", "ps_ac3.mpg", "ts_mp2.ts", "vob_lpcm.vob",
                           "mpeg1_system.mpg", "m2v_576i.m2v", "mp2_48k.mp2", "ac3_20.ac3"}) {
    SCOPED_TRACE(file);
    SourceGraph frames(Delivery::Frames), packets(Delivery::Packets);
    ASSERT_EQ(frames.Load(file), S_OK);
    ASSERT_EQ(packets.Load(file), S_OK);
    frames.RunToEnd();
    packets.RunToEnd();
    EXPECT_EQ(frames.video->AllBytes(), packets.video->AllBytes());
    EXPECT_EQ(frames.audio->AllBytes(), packets.audio->AllBytes());
    if (frames.source->VideoPin()) {
      EXPECT_FALSE(frames.video->AllBytes().empty());
    }
    if (frames.source->AudioPin()) {
      EXPECT_FALSE(frames.audio->AllBytes().empty());
    }
    EXPECT_TRUE(packets.video->Samples().empty() || packets.video->Samples().front().discontinuity);
    EXPECT_TRUE(packets.audio->Samples().empty() || packets.audio->Samples().front().discontinuity);
  }
}

// The trace for the timeline picture holds each sample a pin delivered, as its sink received
// it, in its pin's lane; the two pins' threads record at once. Without decoders behind the pins
// there is no decoder state to go with the samples.
TEST(FileSource, TheTraceHoldsEverySampleAsItWasDelivered) {
  for (const Delivery delivery : {Delivery::Frames, Delivery::Packets}) {
    SCOPED_TRACE(delivery == Delivery::Frames ? "frames" : "packets");
    SourceGraph run(delivery);
    ASSERT_EQ(run.Load("vob_lpcm.vob"), S_OK);
    auto trace = std::make_shared<DecodeTrace>();
    trace->WatchDecoders(nullptr, nullptr);
    run.source->VideoPin()->SetDecodeTrace(trace);
    run.source->AudioPin()->SetDecodeTrace(trace);
    run.RunToEnd();
    const TraceSnapshot snapshot = trace->Snapshot();
    EXPECT_TRUE(snapshot[TraceLane::VideoOut].empty());
    EXPECT_TRUE(snapshot[TraceLane::AudioOut].empty());
    for (const auto &[lane, sink] : {std::pair{TraceLane::VideoIn, run.video.Get()},
                                     std::pair{TraceLane::AudioIn, run.audio.Get()}}) {
      const std::vector<ReceivedSample> received = sink->Samples();
      const std::vector<TraceEntry> &entries = snapshot[lane];
      ASSERT_FALSE(received.empty());
      ASSERT_EQ(entries.size(), received.size());
      for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        const SampleRecord &traced = entries[i].sample;
        EXPECT_EQ(traced.hasStart, received[i].start.has_value());
        if (traced.hasStart) {
          EXPECT_EQ(traced.start, *received[i].start);
        }
        EXPECT_EQ(traced.hasStop, received[i].stop.has_value());
        if (traced.hasStop) {
          EXPECT_EQ(traced.stop, *received[i].stop);
        }
        EXPECT_EQ(traced.length, static_cast<LONG>(received[i].bytes.size()));
        EXPECT_EQ(traced.syncPoint, received[i].sync);
        EXPECT_EQ(traced.discontinuity, received[i].discontinuity);
        EXPECT_EQ(entries[i].queuedSamples, -1);
        EXPECT_EQ(entries[i].framesLost, -1);
      }
    }
  }
}

TEST(FileSource, LpcmSamplesArePlainBigEndianPcm) {
  SourceGraph run;
  ASSERT_EQ(run.Load("vob_lpcm.vob"), S_OK);
  run.RunToEnd();
  const auto bytes = run.audio->AllBytes();
  const auto reference = tavrimo::test::DecodeAudioReference(FixturePath("vob_lpcm.vob"));
  ASSERT_EQ(bytes.size(), reference.samples.size() * 2);
  for (size_t i = 0; i < reference.samples.size(); ++i) {
    const int16_t sample = static_cast<int16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    ASSERT_EQ(sample, reference.samples[i]) << "at sample " << i;
  }
}

// After a start time: the first picture is a key frame at or before it, the next key frame is
// after it, and the sinks are told the segment starts there. Key frames carry their times,
// those of an elementary stream's too (libavformat finds them from the frames after).
void ExpectResumedAt(SourceGraph &run, REFERENCE_TIME start,
                     const std::vector<ReceivedSample> &video) {
  ASSERT_FALSE(video.empty());
  EXPECT_TRUE(video.front().sync);
  EXPECT_TRUE(video.front().discontinuity);
  ASSERT_TRUE(video.front().start.has_value());
  EXPECT_LE(*video.front().start, start);
  for (size_t i = 1; i < video.size(); ++i)
    if (video[i].sync && video[i].start.has_value()) {
      EXPECT_GT(*video[i].start, start);
      break;
    }
}

TEST(FileSource, StartTimeResumesAtTheKeyFrameBeforeIt) {
  struct Case {
    const char *file;
    Delivery delivery;
    REFERENCE_TIME start;
  };
  // m2v_480p_b.m2v has key frames at 0, 1/3 s and 2/3 s: 0.5 s resumes at the second.
  const Case cases[] = {
      {"ps_mp2.mpg", Delivery::Frames, 5000000},   {"ts_mp2.ts", Delivery::Frames, 6000000},
      {"vob_lpcm.vob", Delivery::Frames, 7000000}, {"ps_mp2.mpg", Delivery::Packets, 5000000},
      {"ts_mp2.ts", Delivery::Packets, 6000000},   {"m2v_480p_b.m2v", Delivery::Frames, 5000000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.delivery == Delivery::Frames ? " frames" : " packets"));
    SourceGraph whole(c.delivery);
    ASSERT_EQ(whole.Load(c.file), S_OK);
    whole.RunToEnd();

    SourceGraph run(c.delivery);
    ASSERT_EQ(run.Load(c.file), S_OK);
    ASSERT_EQ(run.source->SetStartTime(c.start), S_OK);
    run.RunToEnd();
    const auto video = run.video->Samples();
    ExpectResumedAt(run, c.start, video);
    EXPECT_EQ(SegmentStarts(run.video.Get()), std::vector<REFERENCE_TIME>{c.start});
    // What comes is the tail of the whole file's video, from that key frame on.
    const auto all = whole.video->AllBytes(), tail = run.video->AllBytes();
    ASSERT_LE(tail.size(), all.size());
    EXPECT_LT(tail.size(), all.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), all.end() - tail.size()));
    if (run.source->AudioPin()) {
      const auto audio = run.audio->Samples();
      ASSERT_FALSE(audio.empty());
      EXPECT_TRUE(audio.front().discontinuity);
      // The sound holds the key frame's instant: it begins with the packet that reaches it,
      // and the next one begins after it.
      ASSERT_TRUE(audio.front().start.has_value());
      EXPECT_LE(*audio.front().start, *video.front().start);
      ASSERT_GT(audio.size(), 1u);
      EXPECT_GT(*audio[1].start, *video.front().start);
    }
  }
}

TEST(FileSource, SeekingWhileRunningFlushesAndResumes) {
  SourceGraph run;
  ASSERT_EQ(run.Load("ps_mp2.mpg"), S_OK);
  run.video->BlockReceive(true); // the first picture waits in the renderer
  run.Start();
  ASSERT_TRUE(run.audio->WaitForSamples(1, kPatience));
  const REFERENCE_TIME start = 6000000;
  LONGLONG position = start;
  ASSERT_EQ(run.source->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr,
                                     AM_SEEKING_NoPositioning),
            S_OK);
  // The seek's flush refused the held picture; what comes after it goes through.
  run.video->BlockReceive(false);
  ASSERT_TRUE(run.video->WaitForEndOfStream(1, kPatience));
  // The sound may reach its end before the seek: the end that counts is the one after it.
  ASSERT_TRUE(run.audio->WaitForEndOfStreamAfterFlush(1, kPatience));
  run.Stop();

  EXPECT_EQ(run.video->BeginFlushCount(), 1);
  EXPECT_EQ(run.video->EndFlushCount(), 1);
  EXPECT_EQ(run.audio->BeginFlushCount(), 1);
  EXPECT_EQ(SegmentStarts(run.video.Get()), (std::vector<REFERENCE_TIME>{0, start}));
  std::vector<ReceivedSample> afterSeek;
  for (const ReceivedSample &s : run.video->Samples())
    if (s.flushesBefore == 1) afterSeek.push_back(s);
  ExpectResumedAt(run, start, afterSeek);
  const auto audio = run.audio->Samples();
  const auto firstAfter = std::find_if(
      audio.begin(), audio.end(), [](const ReceivedSample &s) { return s.flushesBefore == 1; });
  ASSERT_NE(firstAfter, audio.end());
  EXPECT_TRUE(firstAfter->discontinuity);
  LONGLONG current = 0;
  run.source->GetCurrentPosition(&current);
  EXPECT_GT(current, start);
}

TEST(FileSource, SeekingCapabilitiesAndDuration) {
  auto source = FileSourceFilter::Create();
  ASSERT_EQ(source->Load(FixturePath("ps_ac3.mpg")), S_OK);
  com::ComPtr<IMediaSeeking> seeking;
  ASSERT_EQ(source->VideoPin()->QueryInterface(IID_IMediaSeeking, seeking.PutVoid()), S_OK);
  LONGLONG duration = 0;
  ASSERT_EQ(seeking->GetDuration(&duration), S_OK);
  EXPECT_NEAR(duration, 10240000, 1);
  EXPECT_EQ(seeking->IsFormatSupported(&TIME_FORMAT_MEDIA_TIME), S_OK);
  DWORD caps = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanGetDuration;
  EXPECT_EQ(seeking->CheckCapabilities(&caps), S_OK);
  EXPECT_EQ(seeking->SetRate(2.0), E_NOTIMPL);
}

// ---- One time line over the times real streams bring ----

// A copy of ts_times.ts with its times moved as retime_ts.py's arguments say.
std::string Retimed(const TempDir &dir, const std::string &name, const std::string &arguments) {
  const std::string out = dir.Path(name);
  const std::string command = std::string("python3 '") + TAVRIMO_RETIME_TS + "' '" +
                              FixturePath("ts_times.ts") + "' '" + out + "' " + arguments;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return out;
}

// Where each sample begins in the stream's bytes, with its time (none: no time).
std::vector<std::pair<size_t, std::optional<REFERENCE_TIME>>>
TimesByOffset(const std::vector<ReceivedSample> &samples) {
  std::vector<std::pair<size_t, std::optional<REFERENCE_TIME>>> times;
  size_t at = 0;
  for (const ReceivedSample &s : samples) {
    times.emplace_back(at, s.start);
    at += s.bytes.size();
  }
  return times;
}

// What holds for every stream the source sends from a file of `seconds`: no time off the file,
// sound that never goes back but where it is marked, and streams within a second of each other.
void ExpectOneLine(const std::vector<ReceivedSample> &video,
                   const std::vector<ReceivedSample> &audio, double seconds) {
  std::optional<REFERENCE_TIME> firstVideo, lastVideo, firstAudio, lastAudio;
  for (const ReceivedSample &s : video) {
    if (!s.start) continue;
    EXPECT_GE(*s.start, -1'000'000);
    EXPECT_LE(*s.start, static_cast<REFERENCE_TIME>((seconds + 0.5) * 1e7));
    if (!firstVideo) firstVideo = s.start;
    lastVideo = s.start;
  }
  std::optional<REFERENCE_TIME> previous;
  for (size_t i = 0; i < audio.size(); ++i) {
    const ReceivedSample &s = audio[i];
    if (!s.start) continue;
    EXPECT_GE(*s.start, -1'000'000);
    EXPECT_LE(*s.start, static_cast<REFERENCE_TIME>((seconds + 0.5) * 1e7));
    if (previous && !s.discontinuity) {
      EXPECT_GE(*s.start, *previous) << "the sound goes back at sample " << i;
    }
    previous = s.start;
    if (!firstAudio) firstAudio = s.start;
    lastAudio = s.start;
  }
  ASSERT_TRUE(firstVideo && firstAudio);
  EXPECT_NEAR(*firstVideo, *firstAudio, 10'000'000);
  EXPECT_NEAR(*lastVideo, *lastAudio, 10'000'000);
}

// One time 100 s ahead, 50 s behind (across the 33-bit clock's wrap), the first picture's or
// the first sound's 1000 s ahead, a clock that wraps inside the file, 1 % of the bytes changed:
// each timed sample keeps the time the untouched file gives it (less one offset for the file,
// where the start it is counted from moved with the times left out), the moved ones go without
// one, and nothing is marked.
TEST(FileSource, OneTimeLineOverOutliersWrapsAndDamage) {
  struct Case {
    const char *name;
    const char *arguments;
    size_t leftOut; // samples of a stream that may lose their time
    bool compared;  // the times can be set against the untouched file's
  };
  const Case cases[] = {
      {"fifth picture 100 s ahead", "--kind video --pes 4 --shift 100", 1, true},
      {"fifth picture 50 s behind", "--kind video --pes 4 --shift -50", 1, true},
      {"first picture 1000 s ahead", "--kind video --pes 0 --shift 1000", 1, true},
      {"first sound 1000 s ahead", "--kind audio --pes 0 --shift 1000", 10, true},
      {"a clock that wraps 2 s in", "--all --shift 95440.3", 0, true},
      {"1 % of the bytes changed", "--damage 0.01 --seed 7", 0, false},
  };
  TempDir dir;
  for (const Delivery delivery : {Delivery::Frames, Delivery::Packets}) {
    SourceGraph whole(delivery);
    ASSERT_EQ(whole.Load("ts_times.ts"), S_OK);
    whole.RunToEnd();
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (delivery == Delivery::Frames ? ", frames" : ", packets"));
      const std::string path = Retimed(dir, std::string(c.name) + ".ts", c.arguments);
      SourceGraph run(delivery);
      ASSERT_EQ(run.LoadPath(path), S_OK) << run.source->ErrorMessage();
      run.RunToEnd();
      const auto video = run.video->Samples(), audio = run.audio->Samples();
      ExpectOneLine(video, audio, 4.0);
      if (!c.compared) continue;
      std::optional<REFERENCE_TIME> offset;
      for (const auto &[sink, untouched] : {std::pair{run.video.Get(), whole.video.Get()},
                                            std::pair{run.audio.Get(), whole.audio.Get()}}) {
        ASSERT_EQ(sink->AllBytes(), untouched->AllBytes());
        const auto samples = sink->Samples();
        for (size_t i = 1; i < samples.size(); ++i) EXPECT_FALSE(samples[i].discontinuity) << i;
        const auto want = TimesByOffset(untouched->Samples());
        size_t leftOut = 0;
        for (const auto &[at, time] : TimesByOffset(samples)) {
          const auto same = std::find_if(want.begin(), want.end(),
                                         [at = at](const auto &w) { return w.first == at; });
          if (!time) {
            leftOut += same != want.end() && same->second.has_value();
            continue;
          }
          ASSERT_NE(same, want.end()) << "a timed sample at byte " << at;
          ASSERT_TRUE(same->second.has_value()) << at;
          if (!offset) offset = *time - *same->second;
          EXPECT_NEAR(*time - *same->second, *offset, 10) << "at byte " << at;
        }
        EXPECT_LE(leftOut, c.leftOut);
      }
      ASSERT_TRUE(offset.has_value());
      EXPECT_NEAR(*offset, 0, 1'000'000);
    }
  }
}

// A sequence header of 352x240 at the start of a sample: the second recording's first picture.
bool StartsNtsc(const std::vector<uint8_t> &bytes) {
  const uint8_t header[] = {0, 0, 1, 0xB3, 0x16, 0x00, 0xF0};
  return bytes.size() >= sizeof header && std::equal(header, header + sizeof header, bytes.begin());
}

// Two recordings joined end to end, each with its own clock from 0.5 s: the line goes on over
// the join, each stream marks its first sample after it, and pictures and sound last as long.
TEST(FileSource, JoinedRecordingsGoOnOneTimeLine) {
  for (const Delivery delivery : {Delivery::Frames, Delivery::Packets}) {
    SCOPED_TRACE(delivery == Delivery::Frames ? "frames" : "packets");
    SourceGraph run(delivery);
    ASSERT_EQ(run.Load("vob_pal_ntsc.vob"), S_OK);
    run.RunToEnd();
    const auto video = run.video->Samples(), audio = run.audio->Samples();
    ExpectOneLine(video, audio, 4.0);
    std::vector<size_t> marked;
    for (size_t i = 1; i < video.size(); ++i)
      if (video[i].discontinuity) marked.push_back(i);
    ASSERT_EQ(marked.size(), 1u);
    // The second recording's first picture, as the first whole frame after the join.
    if (delivery == Delivery::Frames) {
      EXPECT_TRUE(StartsNtsc(video[marked[0]].bytes));
      for (size_t i = 0; i < marked[0]; ++i) EXPECT_FALSE(StartsNtsc(video[i].bytes)) << i;
    }
    std::optional<REFERENCE_TIME> joinedAt;
    for (size_t i = marked[0]; i < video.size() && !joinedAt; ++i) joinedAt = video[i].start;
    ASSERT_TRUE(joinedAt.has_value());
    EXPECT_NEAR(*joinedAt, 20'000'000, 1'000'000);
    marked.clear();
    for (size_t i = 1; i < audio.size(); ++i)
      if (audio[i].discontinuity) marked.push_back(i);
    ASSERT_EQ(marked.size(), 1u);
    ASSERT_TRUE(audio[marked[0]].start.has_value());
    EXPECT_NEAR(*audio[marked[0]].start, *joinedAt, 1'000'000);
    // Sound and pictures reach the same end, about 4 s in (the last sound packet as it lies
    // holds a few frames, whose length its time does not tell).
    REFERENCE_TIME videoEnd = 0, audioEnd = 0;
    for (const ReceivedSample &s : video)
      if (s.start) videoEnd = std::max(videoEnd, *s.start + 333667);
    for (const ReceivedSample &s : audio)
      if (s.start) audioEnd = std::max(audioEnd, s.stop ? *s.stop : *s.start);
    EXPECT_NEAR(videoEnd, 40'000'000, 1'000'000);
    EXPECT_NEAR(audioEnd, videoEnd, 2'500'000);
  }
}

// ---- DVD LPCM whose format changes inside the stream ----

// The LPCM payloads of a file as libavformat reads them, with the format each header names.
struct LpcmPayloads {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<size_t, LpcmHeader>> formats; // where each format begins in bytes
};

LpcmPayloads ReadLpcmPayloads(const std::string &path) {
  LpcmPayloads payloads;
  AVFormatContext *context = nullptr;
  if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) {
    ADD_FAILURE() << "cannot open " << path;
    return payloads;
  }
  context->flags |= AVFMT_FLAG_NOPARSE;
  PacketPtr packet(av_packet_alloc());
  while (av_read_frame(context, packet.get()) >= 0) {
    const AVStream *stream = context->streams[packet->stream_index];
    LpcmHeader header;
    if (stream->codecpar->codec_id == AV_CODEC_ID_PCM_DVD &&
        static_cast<size_t>(packet->size) > kLpcmHeaderSize &&
        ParseLpcmHeader(packet->data, packet->size, &header)) {
      const LpcmHeader *last = payloads.formats.empty() ? nullptr : &payloads.formats.back().second;
      if (!last || LpcmFormatCode(*last) != LpcmFormatCode(header))
        payloads.formats.emplace_back(payloads.bytes.size(), header);
      payloads.bytes.insert(payloads.bytes.end(), packet->data + kLpcmHeaderSize,
                            packet->data + packet->size);
    }
    av_packet_unref(packet.get());
  }
  avformat_close_input(&context);
  return payloads;
}

// 0.4 s of 16-bit 48 kHz stereo, then 0.4 s at 96 kHz, of 24 bits or of 6 channels: the sample
// that brings the first bytes of the second format carries its type, none before or after it
// does, and the bytes are the file's own.
TEST(FileSource, LpcmFormatChangesGoOnTheSampleThatBringsThem) {
  struct Case {
    const char *file;
    DWORD rate;
    WORD channels;
    WORD bits;
  };
  const Case cases[] = {{"vob_lpcm_rate.vob", 96000, 2, 16},
                        {"vob_lpcm_bits.vob", 48000, 2, 24},
                        {"vob_lpcm_channels.vob", 48000, 6, 16}};
  for (const Case &c : cases) {
    const LpcmPayloads file = ReadLpcmPayloads(FixturePath(c.file));
    ASSERT_EQ(file.formats.size(), 2u) << c.file;
    for (const Delivery delivery : {Delivery::Frames, Delivery::Packets}) {
      SCOPED_TRACE(std::string(c.file) + (delivery == Delivery::Frames ? ", frames" : ", packets"));
      SourceGraph run(delivery);
      ASSERT_EQ(run.Load(c.file), S_OK);
      const WAVEFORMATEX &first = Wave(run.source->AudioPin()->MediaType());
      EXPECT_EQ(first.nSamplesPerSec, 48000u);
      EXPECT_EQ(first.nChannels, 2);
      EXPECT_EQ(first.wBitsPerSample, 16);
      EXPECT_EQ(run.source->WidestSoundBits(), 16);
      run.RunToEnd();
      EXPECT_EQ(run.audio->AllBytes(), file.bytes);
      EXPECT_EQ(run.source->WidestSoundBits(), c.bits);
      size_t at = 0;
      int typed = 0;
      for (const ReceivedSample &s : run.audio->Samples()) {
        if (s.mediaType) {
          ++typed;
          EXPECT_EQ(at, file.formats[1].first) << "the type comes off the change";
          const CMediaType &mt = *s.mediaType;
          EXPECT_EQ(mt.majortype, MEDIATYPE_Audio);
          EXPECT_EQ(mt.subtype, MEDIASUBTYPE_DVD_LPCM_AUDIO);
          ASSERT_EQ(mt.formattype, FORMAT_WaveFormatEx);
          ASSERT_GE(mt.FormatLength(), sizeof(WAVEFORMATEX));
          const WAVEFORMATEX &wave = Wave(mt);
          EXPECT_EQ(wave.nSamplesPerSec, c.rate);
          EXPECT_EQ(wave.nChannels, c.channels);
          EXPECT_EQ(wave.wBitsPerSample, c.bits);
          EXPECT_EQ(wave.nBlockAlign, c.channels * c.bits / 8);
        }
        // No sample holds bytes of both formats.
        EXPECT_FALSE(at < file.formats[1].first && at + s.bytes.size() > file.formats[1].first);
        at += s.bytes.size();
      }
      EXPECT_EQ(typed, 1);
    }
  }
}

// A second run after one that changed the format starts by naming the stream's format again:
// the decoder behind may still be in the later one.
TEST(FileSource, ARunAfterAFormatChangeNamesItsFormatFirst) {
  SourceGraph run;
  ASSERT_EQ(run.Load("vob_lpcm_rate.vob"), S_OK);
  run.RunToEnd();
  const size_t firstRun = run.audio->SampleCount();
  run.Start();
  ASSERT_TRUE(run.video->WaitForEndOfStream(2, kPatience));
  ASSERT_TRUE(run.audio->WaitForEndOfStream(2, kPatience));
  run.Stop();
  auto samples = run.audio->Samples();
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(firstRun));
  ASSERT_GE(samples.size(), 2u);
  ASSERT_TRUE(samples.front().mediaType.has_value());
  EXPECT_EQ(Wave(*samples.front().mediaType).nSamplesPerSec, 48000u);
  int typed = 0;
  for (const ReceivedSample &s : samples) typed += s.mediaType.has_value();
  EXPECT_EQ(typed, 2);
}

// ---- A stream that stalls, and threads that cannot start ----

// Waits, within kPatience, until `done` holds.
template <typename Done>
bool WaitUntil(Done done) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(FileSource, StopEndsAReadThatWaitsOnAStalledFifo) {
  // A FIFO whose writer gives several copies of a program stream and then holds it open,
  // writing nothing: the reader waits for bytes that do not come, and Stop must end that
  // wait at once rather than when the writer goes on or closes (here after 20 s).
  size_t picturesInOne = 0;
  {
    SourceGraph whole;
    ASSERT_EQ(whole.Load("ps_mp2.mpg"), S_OK) << whole.source->ErrorMessage();
    whole.RunToEnd();
    picturesInOne = whole.video->SampleCount();
  }
  ASSERT_GT(picturesInOne, 0u);
  const std::vector<uint8_t> one = tavrimo::test::ReadFile(FixturePath("ps_mp2.mpg"));
  // More than libavformat's probe reads, so that loading ends before the stall.
  constexpr int kCopies = 8;
  TempDir dir;
  const std::string fifo = dir.Path("stalled.mpg");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);

  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::atomic<int> writeEnd{-1};
  std::atomic<bool> written{false};
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    writeEnd = fd;
    bool failed = false;
    for (int copy = 0; copy < kCopies && !failed; ++copy)
      for (size_t at = 0; at < one.size() && !failed;) {
        const ssize_t n = ::write(fd, one.data() + at, one.size() - at);
        failed = n <= 0;
        if (!failed) at += static_cast<size_t>(n);
      }
    written = !failed;
    std::unique_lock<std::mutex> lock(mutex);
    released.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    ::close(fd);
  });
  // A source that stopped reading early must not leave the writer blocked: with SIGPIPE
  // ignored its write fails once the source is gone.
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &saved);
  auto graph = std::make_unique<SourceGraph>();
  auto endWriter = [&] {
    graph.reset();
    {
      std::lock_guard<std::mutex> lock(mutex);
      release = true;
    }
    released.notify_all();
    writer.join();
    ::sigaction(SIGPIPE, &saved, nullptr);
  };

  const HRESULT loaded = graph->LoadPath(fifo);
  if (FAILED(loaded)) endWriter();
  ASSERT_EQ(loaded, S_OK) << graph->source->ErrorMessage();
  graph->Start();
  // The reader has taken every byte written, and waits for more: what was read came out,
  // every copy but the last, whose end the parser may still hold.
  const size_t expected = picturesInOne * (kCopies - 1);
  const bool stalled = WaitUntil([&] {
    int unread = -1;
    return written && ::ioctl(writeEnd, FIONREAD, &unread) == 0 && unread == 0 &&
           graph->video->SampleCount() >= expected;
  });
  EXPECT_TRUE(stalled) << (written ? "" : "not all written; ") << graph->video->SampleCount()
                       << " pictures of " << expected;
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(graph->source->Stop(), S_OK);
  const auto took = std::chrono::steady_clock::now() - stopping;
  EXPECT_LT(took, std::chrono::seconds(3))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_LE(graph->video->SampleCount(), picturesInOne * kCopies);
  EXPECT_GT(graph->audio->SampleCount(), 0u);
  endWriter();
}

bool UnderASanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// The process's address space in use now, in bytes.
rlim_t AddressSpaceInUse() {
  unsigned long pages = 0;
  std::FILE *statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return 0;
  if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
  std::fclose(statm);
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

// In a process of its own, which may lower its address space: Pause with no room left for a
// thread's stack fails cleanly, naming the thread and why, and the source runs once there is.
// What went wrong, or nothing.
std::string PauseWithoutRoomForAThread() {
  SourceGraph graph(Delivery::Chunks);
  if (graph.Load("mp2_44k.mp2") != S_OK) return "cannot load: " + graph.source->ErrorMessage();
  if (graph.audio->Run(0) != S_OK) return "the renderer does not run";
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) return "no address space limit to read";
  const rlimit saved = limit;
  // A little room for the heap, none for a thread's stack of some megabytes.
  limit.rlim_cur = AddressSpaceInUse() + (rlim_t{1} << 20);
  if (::setrlimit(RLIMIT_AS, &limit) != 0) return "cannot lower the address space";
  const HRESULT paused = graph.source->Pause();
  const std::string message = graph.source->ErrorMessage();
  FILTER_STATE state = State_Running;
  graph.source->GetState(0, &state);
  ::setrlimit(RLIMIT_AS, &saved);
  if (paused != E_OUTOFMEMORY) return "Pause gave " + std::to_string(paused);
  for (const std::string &part :
       {std::string("cannot start the file source's thread that delivers the sound"),
        std::string(std::strerror(EAGAIN))})
    if (message.find(part) == std::string::npos) return "'" + part + "' not in: " + message;
  if (state != State_Stopped) return "the source is not stopped after the failure";
  // Nothing of the failed start is left: the next run delivers the whole file.
  if (graph.source->Run(0) != S_OK) return "cannot run after: " + graph.source->ErrorMessage();
  if (!graph.audio->WaitForEndOfStream(1, kPatience)) return "no end of stream";
  graph.Stop();
  size_t bytes = 0;
  for (const ReceivedSample &sample : graph.audio->Samples()) bytes += sample.bytes.size();
  const size_t fileBytes = tavrimo::test::ReadFile(FixturePath("mp2_44k.mp2")).size();
  if (bytes != fileBytes)
    return std::to_string(bytes) + " bytes delivered of " + std::to_string(fileBytes);
  return {};
}

TEST(FileSource, AThreadThatCannotStartFailsPauseCleanly) {
  // The sanitizers reserve far more address space than any limit this could set.
  if (UnderASanitizer()) GTEST_SKIP() << "an address space limit does not go with a sanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string problem = PauseWithoutRoomForAThread();
        std::fprintf(stderr, "%s\n", problem.c_str());
        std::fflush(stderr);
        std::_Exit(problem.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}
} // namespace
} // namespace tavrimo::host::test
