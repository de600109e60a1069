// tavrimo-decode end to end on the fixture matrix: the pictures against the ffmpeg command
// line's decode of the same file, the sound against ffmpeg's decode through the converter's
// model, both delivery modes, a start time in the middle of a file, the outputs and options,
// and every failure with its line and exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "DecodeProgram.h"
#include "Reference.h"

namespace tavrimo::host::test {
namespace {

using tavrimo::test::FixturePath;

#define REQUIRE_ENVIRONMENT(env)                                                                   \
  do {                                                                                             \
    ASSERT_TRUE((env).Ready()) << (env).Problem();                                                 \
    if (!HaveFfmpeg()) GTEST_SKIP() << "the ffmpeg command line is not installed";                 \
  } while (0)

struct AvCase {
  const char *file;
  bool video;
  bool audio;
  AudioCodec codec;
  int rate;     // of the stream's sound
  int channels; // of ffmpeg's decode (AC-3 downmixed to two)
  const char *delivery;
  // The file names an encoder's delay, which the fixed type cuts after its conversion.
  bool encoderDelay = false;
};

const AvCase kMatrix[] = {
    // Containers, both delivery modes.
    {"ps_mp2.mpg", true, true, AudioCodec::Mpeg, 48000, 2, "frames"},
    {"ps_mp2.mpg", true, true, AudioCodec::Mpeg, 48000, 2, "packets"},
    {"ps_ac3.mpg", true, true, AudioCodec::Ac3, 48000, 2, "frames"},
    {"ps_ac3.mpg", true, true, AudioCodec::Ac3, 48000, 2, "packets"},
    {"ts_mp2.ts", true, true, AudioCodec::Mpeg, 48000, 2, "frames"},
    {"ts_mp2.ts", true, true, AudioCodec::Mpeg, 48000, 2, "packets"},
    {"vob_lpcm.vob", true, true, AudioCodec::Lpcm, 48000, 2, "frames"},
    {"vob_lpcm.vob", true, true, AudioCodec::Lpcm, 48000, 2, "packets"},
    {"mpeg1_system.mpg", true, true, AudioCodec::Mpeg, 44100, 2, "frames"},
    {"mpeg1_system.mpg", true, true, AudioCodec::Mpeg, 44100, 2, "packets"},
    // Video elementary streams: progressive and interlaced, with and without B-pictures,
    // open and closed GOPs, every size.
    {"m2v_480p_b.m2v", true, false, AudioCodec::Mpeg, 0, 0, "frames"},
    {"m2v_480i.m2v", true, false, AudioCodec::Mpeg, 0, 0, "frames"},
    {"m2v_576i.m2v", true, false, AudioCodec::Mpeg, 0, 0, "frames"},
    {"m2v_1080i.m2v", true, false, AudioCodec::Mpeg, 0, 0, "frames"},
    {"m2v_noB.m2v", true, false, AudioCodec::Mpeg, 0, 0, "frames"},
    {"m2v_odd.m2v", true, false, AudioCodec::Mpeg, 0, 0, "frames"},
    {"m2v_101x61.m2v", true, false, AudioCodec::Mpeg, 0, 0, "frames"},
    {"m2v_open_gop.m2v", true, false, AudioCodec::Mpeg, 0, 0, "frames"},
    {"m2v_open_gop.m2v", true, false, AudioCodec::Mpeg, 0, 0, "packets"},
    {"m2v_closed_gop.m2v", true, false, AudioCodec::Mpeg, 0, 0, "frames"},
    {"m1v_240p.m1v", true, false, AudioCodec::Mpeg, 0, 0, "frames"},
    {"m1v_240p.m1v", true, false, AudioCodec::Mpeg, 0, 0, "packets"},
    // Audio elementary streams: every layer, AC-3 2.0 and 5.1.
    {"mp1_48k.mp1", false, true, AudioCodec::Mpeg, 48000, 2, "frames"},
    {"mp2_48k.mp2", false, true, AudioCodec::Mpeg, 48000, 2, "frames"},
    {"mp2_44k.mp2", false, true, AudioCodec::Mpeg, 44100, 2, "frames"},
    {"mp2_44k.mp2", false, true, AudioCodec::Mpeg, 44100, 2, "packets"},
    {"mp3_44k_stereo.mp3", false, true, AudioCodec::Mpeg, 44100, 2, "frames"},
    {"mp3_22k_mono.mp3", false, true, AudioCodec::Mpeg, 22050, 1, "frames"},
    // Its LAME frame names the encoder's delay and padding: both are left out, as ffmpeg does.
    {"mp3_48k_lame.mp3", false, true, AudioCodec::Mpeg, 48000, 2, "frames", true},
    {"ac3_20.ac3", false, true, AudioCodec::Ac3, 48000, 2, "frames"},
    {"ac3_51.ac3", false, true, AudioCodec::Ac3, 48000, 2, "frames"},
    {"ac3_51.ac3", false, true, AudioCodec::Ac3, 48000, 2, "packets"},
};

void PrintTo(const AvCase &c, std::ostream *os) { *os << c.file << " " << c.delivery; }

// The first picture where two runs of I420 pictures part, for the failure message.
std::string FirstDifference(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want,
                            size_t pictureSize) {
  const size_t n = std::min(got.size(), want.size());
  for (size_t i = 0; i < n; ++i)
    if (got[i] != want[i])
      return "picture " + std::to_string(pictureSize ? i / pictureSize : 0) + " differs";
  return got.size() == want.size() ? "" : "picture counts differ";
}

size_t I420Size(const std::string &file) {
  const auto info = tavrimo::test::ProbeVideo(FixturePath(file));
  return tavrimo::test::PictureSize(AV_PIX_FMT_YUV420P, info.width, info.height);
}

class DecodeMatrix : public ::testing::TestWithParam<AvCase> {};

TEST_P(DecodeMatrix, PicturesAndSoundMatchTheFfmpegDecode) {
  const AvCase &c = GetParam();
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const std::string input = FixturePath(c.file);
  // Every picture once: the delivery modes give the decoder times of their own (none, for an
  // elementary stream's payloads), and a constant-rate file follows them.
  std::vector<std::string> args = {input,      "--quiet",    "--delivery",
                                   c.delivery, "--fps-mode", "passthrough"};
  if (c.video) args.insert(args.end(), {"--video-out", env.Path("video.yuv")});
  if (c.audio) args.insert(args.end(), {"--audio-out", env.Path("audio.wav")});
  const ProgramResult run = env.Decode(args);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, ""); // --quiet: nothing to say

  if (c.video) {
    const std::vector<uint8_t> want = FfmpegPictures(input, env.Path("ffmpeg.yuv"), false);
    ASSERT_FALSE(want.empty());
    const std::vector<uint8_t> got = ReadAll(env.Path("video.yuv"));
    const size_t picture = I420Size(c.file);
    EXPECT_EQ(got.size() / picture, want.size() / picture) << "picture count";
    EXPECT_TRUE(got == want) << FirstDifference(got, want, picture);
  }
  if (c.audio) {
    const std::vector<int16_t> source = FfmpegSamples(input, c.codec, env.Path("ffmpeg.pcm"));
    ASSERT_FALSE(source.empty());
    // Sound that starts after the pictures begins with silence up to them.
    const double videoStart = tavrimo::test::StreamStartSeconds(input, AVMEDIA_TYPE_VIDEO);
    const double audioStart = tavrimo::test::StreamStartSeconds(input, AVMEDIA_TYPE_AUDIO);
    auto withoutLead = [&](const WavFile &wav) {
      std::vector<int16_t> samples = wav.samples;
      if (videoStart >= 0 && audioStart > videoStart) {
        const size_t lead =
            2 * static_cast<size_t>(std::llround((audioStart - videoStart) * wav.rate));
        EXPECT_GE(samples.size(), lead);
        if (samples.size() < lead) return std::vector<int16_t>{};
        EXPECT_TRUE(
            std::all_of(samples.begin(), samples.begin() + lead, [](int16_t v) { return v == 0; }));
        samples.erase(samples.begin(), samples.begin() + lead);
      }
      return samples;
    };
    // By default at the stream's own rate: ffmpeg's decode, sample for sample (mono on both
    // sides of the stereo).
    WavFile wav = ReadWav(env.Path("audio.wav"));
    ASSERT_TRUE(wav.valid) << wav.problem;
    EXPECT_EQ(wav.formatTag, 1);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.rate, static_cast<uint32_t>(c.rate));
    EXPECT_EQ(wav.bits, 16);
    EXPECT_EQ(wav.blockAlign, 4);
    EXPECT_EQ(wav.bytesPerSecond, 4u * c.rate);
    std::vector<int16_t> want;
    if (c.channels == 1)
      for (int16_t v : source) want.insert(want.end(), {v, v});
    else
      want = source;
    EXPECT_TRUE(withoutLead(wav) == want);

    // The fixed type: 44100 Hz stereo through the converter, as the decoder's first offer.
    std::vector<std::string> fixed = {
        input,   "--quiet",     "--delivery",         c.delivery, "--audio-format",
        "fixed", "--audio-out", env.Path("fixed.wav")};
    const ProgramResult again = env.Decode(fixed);
    ASSERT_EQ(again.status, 0) << again.err;
    wav = ReadWav(env.Path("fixed.wav"));
    ASSERT_TRUE(wav.valid) << wav.problem;
    EXPECT_EQ(wav.rate, 44100u);
    EXPECT_EQ(wav.bytesPerSecond, 176400u);
    if (c.encoderDelay) {
      // The converter's phase runs from the first decoded sample, before the cut: the model,
      // which starts at the cut, is not this stream's. It lasts as long, to a sample.
      const double seconds = static_cast<double>(source.size() / c.channels) / c.rate;
      EXPECT_NEAR(static_cast<double>(wav.samples.size() / 2), seconds * 44100, 1.0);
    } else {
      EXPECT_EQ(CompareConvertedAudio(withoutLead(wav), source, c.channels, c.rate), "");
    }
  }
}

std::string CaseName(const ::testing::TestParamInfo<AvCase> &info) {
  std::string name = std::string(info.param.file) + "_" + info.param.delivery;
  for (char &ch : name)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DecodeMatrix, ::testing::ValuesIn(kMatrix), CaseName);

void WriteAll(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::FILE *file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  std::fclose(file);
}

// A file made by ffmpeg from its synthetic sources: testsrc2 pictures of `size` at 25 fps and
// a 440 Hz tone (`tone` adds options to it), `seconds` long, encoded and written as `encoding`
// says. The ffmpeg run's result, for the test to check.
ProgramResult MakeTestFile(const std::string &path, const std::string &size,
                           const std::string &tone, const std::string &seconds,
                           std::vector<std::string> encoding) {
  std::vector<std::string> args = {
      "-hide_banner", "-nostdin", "-loglevel", "error",
      "-f",           "lavfi",    "-i",        "testsrc2=s=" + size + ":r=25",
      "-f",           "lavfi",    "-i",        "sine=f=440" + tone,
      "-t",           seconds};
  args.insert(args.end(), encoding.begin(), encoding.end());
  args.push_back(path);
  return RunProgram(TAVRIMO_FFMPEG, args);
}

// ---- Outputs never destroy what they are read from --------------------------------------------

size_t FilesIn(const std::string &dir) {
  size_t n = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) n += entry.is_regular_file();
  return n;
}

// An output that is the input, however it is named, or the other output, is refused before
// anything is written: the input is left as it was.
TEST(DecodeOutputSafety, AnOutputThatIsTheInputOrTheOtherOutputIsRefused) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const std::vector<uint8_t> original = ReadAll(FixturePath("ps_mp2.mpg"));
  // Named as nothing that is refused for its name alone (an output named .mpg is).
  const std::string input = env.Path("movie");
  WriteAll(input, original);
  std::filesystem::create_symlink(input, env.Path("link"));
  const std::string sameDir = env.Path(".") + "/movie";
  struct Case {
    const char *what;
    std::vector<std::string> args;
    const char *says;
  };
  const Case cases[] = {
      {"video over the input", {input, "--video-out", input}, "--video-out"},
      {"sound over the input", {input, "--audio-out", sameDir}, "is the input file"},
      {"through a link", {input, "--video-out", env.Path("link")}, "is the input file"},
      {"the log over the input", {input, "--timestamps", input}, "is the input file"},
      {"both outputs",
       {input, "--video-out", env.Path("out.raw"), "--audio-out", env.Path(".") + "/out.raw"},
       "name the same file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The second output may not exist yet: make it, so that the two names are one file.
    WriteAll(env.Path("out.raw"), {1, 2, 3});
    const ProgramResult run = env.Decode(c.args);
    EXPECT_EQ(run.status, 2) << run.err;
    const std::vector<std::string> lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
    EXPECT_TRUE(ReadAll(input) == original);
  }
}

// A run that fails keeps nothing under the names asked for: a file that was there stays as
// it was, a new one does not appear, and no temporary file is left behind.
TEST(DecodeOutputSafety, AFailedRunLeavesTheNamesAsTheyWere) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const std::string video = env.Path("kept.yuv");
  WriteAll(video, {9, 9, 9});
  const size_t before = FilesIn(env.Path("."));
  const ProgramResult run = env.Decode(
      {FixturePath("ps_mp2.mpg"), "--video-out", video, "--audio-out", env.Path("new.wav")}, "",
      env.EmptyRegistry());
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(ReadAll(video), (std::vector<uint8_t>{9, 9, 9}));
  EXPECT_FALSE(std::filesystem::exists(env.Path("new.wav")));
  EXPECT_EQ(FilesIn(env.Path(".")), before);
  // And a run that succeeds replaces the old file.
  ASSERT_EQ(env.Decode({FixturePath("ps_mp2.mpg"), "--quiet", "--video-out", video}).status, 0);
  EXPECT_GT(ReadAll(video).size(), 3u);
}

// A stream asked for that the decoder takes but gives nothing for (24-bit DVD LPCM, which it
// does not decode yet) fails with a line that names the stream, and leaves no file; the
// pictures of the same file still decode when they alone are asked for.
// A requested stream the decoder takes but gives nothing for (every frame of this MP3 is one
// the decoder refuses) fails, naming the stream; the other stream still decodes alone.
TEST(DecodeOutputSafety, AStreamThatGivesNothingFails) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const std::string mp3 = env.Path("refused.mp3");
  std::vector<uint8_t> bytes = ReadAll(FixturePath("mp3_44k_stereo.mp3"));
  const auto frames = tavrimo::test::CutFrames(bytes, AV_CODEC_ID_MP3);
  ASSERT_GT(frames.size(), 10u);
  // Side information that cannot be, in every frame: each is found, and refused.
  size_t at = 0;
  for (const auto &frame : frames) {
    if (at + 8 < bytes.size()) bytes[at + 8] = 0xFF;
    at += frame.size();
  }
  WriteAll(mp3, bytes);
  const ProgramResult run = env.Decode({mp3, "--audio-out", env.Path("a.wav")});
  EXPECT_EQ(run.status, 1) << run.err;
  const std::vector<std::string> lines = Lines(run.err);
  ASSERT_FALSE(lines.empty()) << run.err;
  EXPECT_NE(lines.back().find("gave no sound"), std::string::npos) << run.err;
  EXPECT_NE(lines.back().find("MEDIASUBTYPE_MPEG"), std::string::npos) << lines.back();
  EXPECT_FALSE(std::filesystem::exists(env.Path("a.wav")));
}

// ---- Outputs go where their names lead, all of them or none ----------------------------------

std::string Text(const std::vector<uint8_t> &bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Each output name, given as a user gives it, ends up where it leads: a link is written
// through (its target gets the bytes; the link stays a link), a descriptor's name writes into
// the descriptor, and a run that fails for any output (one that cannot be created, one that
// fails at the end) leaves every name of the folder exactly as it was, with nothing hidden
// beside them. What lands is byte for byte what the same decode gives under plain names.
TEST(DecodeOutputNames, BytesLandWhereTheNameLeadsAndAFailureChangesNothing) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const std::string input = FixturePath("mpeg1_system.mpg");
  // The plain decode: Y4M, WAV, and the raw pictures and samples a name without a suffix gets.
  const std::string ref = env.Path("ref");
  std::filesystem::create_directory(ref);
  ASSERT_EQ(
      env.Decode({input, "--quiet", "--video-out", ref + "/v.y4m", "--audio-out", ref + "/a.wav"})
          .status,
      0);
  ASSERT_EQ(
      env.Decode({input, "--quiet", "--video-out", ref + "/v.raw", "--audio-out", ref + "/a.raw"})
          .status,
      0);
  const std::map<std::string, std::string> plain = {{"y4m", Text(ReadAll(ref + "/v.y4m"))},
                                                    {"wav", Text(ReadAll(ref + "/a.wav"))},
                                                    {"pictures", Text(ReadAll(ref + "/v.raw"))},
                                                    {"samples", Text(ReadAll(ref + "/a.raw"))}};
  ASSERT_GT(plain.at("pictures").size(), 100000u);
  ASSERT_GT(plain.at("samples").size(), 1000u);

  struct Case {
    const char *what;
    std::vector<std::pair<std::string, std::string>> links; // name -> target, made first
    std::vector<std::string> args;                          // "@" is the case's folder
    int status;
    const char *says; // in the one line of a failure
    // What the folder holds after the run beyond what it held before: name -> one of the
    // plain decodes; every other name must be as it was.
    std::map<std::string, std::string> lands;
    const char *standardOutput = nullptr; // the plain decode standard output must get
    const char *standardError = nullptr;  // the same for standard error, which holds nothing else
  };
  const Case cases[] = {
      {"a link to a file",
       {{"v.y4m", "old.y4m"}},
       {"--video-out", "@/v.y4m"},
       0,
       "",
       {{"old.y4m", "y4m"}}},
      {"a link to a file not made yet",
       {{"a.wav", "new.wav"}},
       {"--audio-out", "@/a.wav"},
       0,
       "",
       {{"new.wav", "wav"}}},
      {"links on links into another folder",
       {{"v.y4m", "sub/l.y4m"}, {"sub/l.y4m", "../old.y4m"}},
       {"--video-out", "@/v.y4m"},
       0,
       "",
       {{"old.y4m", "y4m"}}},
      {"/dev/stdout",
       {},
       {"--video-out", "/dev/stdout", "--audio-out", "@/old.wav"},
       0,
       "",
       {{"old.wav", "wav"}},
       "pictures"},
      {"/dev/fd/1", {}, {"--audio-out", "/dev/fd/1"}, 0, "", {}, "samples"},
      {"/proc/self/fd/1", {}, {"--video-out", "/proc/self/fd/1"}, 0, "", {}, "pictures"},
      {"/dev/stderr", {}, {"--video-out", "/dev/stderr"}, 0, "", {}, nullptr, "pictures"},
      {"standard output twice",
       {},
       {"--video-out", "/dev/stdout", "--audio-out", "-"},
       2,
       "both write to standard output",
       {}},
      {"a link to the other output, neither made yet",
       {{"l.raw", "out.raw"}},
       {"--video-out", "@/out.raw", "--audio-out", "@/l.raw"},
       2,
       "name the same file",
       {}},
      {"a contact sheet in a folder that is not there",
       {},
       {"--video-out", "@/old.y4m", "--audio-out", "@/old.wav", "--thumbnails", "@/none/t.png"},
       1,
       "none/t.png",
       {}},
      {"a timeline in a folder that is a file",
       {},
       {"--video-out", "@/old.y4m", "--audio-out", "@/old.wav", "--timeline", "@/old.wav/t.png"},
       1,
       "Not a directory",
       {}},
      {"a log that fills the disk at the end",
       {},
       {"--video-out", "@/old.y4m", "--audio-out", "@/old.wav", "--timestamps", "/dev/full"},
       1,
       "No space left",
       {}},
  };
  int index = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = env.Path("case" + std::to_string(index++));
    std::filesystem::create_directories(dir + "/sub");
    WriteAll(dir + "/old.y4m", {'o', 'l', 'd', ' ', 'v'});
    WriteAll(dir + "/old.wav", {'o', 'l', 'd', ' ', 'a'});
    for (const auto &[name, target] : c.links)
      std::filesystem::create_symlink(target, dir + "/" + name);
    const std::map<std::string, std::string> before = FolderEntries(dir);
    std::vector<std::string> args = {input};
    for (std::string arg : c.args) {
      if (arg[0] == '@') arg = dir + arg.substr(1);
      args.push_back(arg);
    }
    const std::string out = env.Path("stdout-" + std::to_string(index));
    const ProgramResult run = env.Decode(args, out);
    EXPECT_EQ(run.status, c.status) << (c.standardError ? "" : run.err);
    if (c.status != 0) {
      const std::vector<std::string> lines = Lines(run.err);
      EXPECT_EQ(lines.size(), 1u) << run.err;
      EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    std::map<std::string, std::string> expected = before;
    for (const auto &[name, decode] : c.lands) expected[name] = plain.at(decode);
    const std::map<std::string, std::string> after = FolderEntries(dir);
    for (const auto &[name, contents] : after) {
      const auto wanted = expected.find(name);
      if (wanted == expected.end()) {
        ADD_FAILURE() << "left behind: " << name;
        continue;
      }
      // Large outputs are compared by size first, so that a failure does not print them.
      EXPECT_EQ(contents.size(), wanted->second.size()) << name;
      EXPECT_TRUE(contents == wanted->second) << name;
    }
    for (const auto &[name, contents] : expected)
      EXPECT_TRUE(after.count(name)) << "gone: " << name;
    for (const auto &[stream, decode] :
         {std::pair{Text(ReadAll(out)), c.standardOutput}, std::pair{run.err, c.standardError}}) {
      if (!decode) continue;
      EXPECT_EQ(stream.size(), plain.at(decode).size());
      EXPECT_TRUE(stream == plain.at(decode));
    }
  }
  // The system's own links to the descriptors are links still.
  for (const char *link : {"/dev/stdout", "/dev/stderr", "/dev/fd"})
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << link;
}

// A reader that goes away (`| head -c 1000`) ends the run: a line that says so, exit 1, no
// signal, and the other output is not kept; a closed standard error the same, once the run
// has something to say there.
TEST(DecodeOutputNames, AClosedPipeEndsTheRunAndLeavesNothing) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  struct Case {
    const char *what;
    int fd;
    std::vector<std::string> outputs;
    const char *says; // null: standard error is the pipe, and nothing can be read there
  };
  const Case cases[] = {
      {"pictures into a pipe closed early",
       1,
       {"--video-out", "-", "--audio-out", "@/a.wav"},
       "standard output was closed"},
      {"sound into a pipe closed early",
       1,
       {"--audio-out", "-", "--video-out", "@/v.y4m"},
       "standard output was closed"},
      {"standard error closed", 2, {"--video-out", "@/v.y4m", "--audio-out", "@/a.wav"}, nullptr},
  };
  int index = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = env.Path("pipe" + std::to_string(index++));
    std::filesystem::create_directory(dir);
    std::vector<std::string> args = {FixturePath("ps_mp2.mpg")};
    for (std::string arg : c.outputs) args.push_back(arg[0] == '@' ? dir + arg.substr(1) : arg);
    const ProgramResult run = env.DecodeIntoClosedPipe(args, c.fd, c.fd == 1 ? 1000 : 0);
    EXPECT_EQ(run.status, 1) << run.err;
    if (c.says) {
      EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
      EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    EXPECT_TRUE(FolderEntries(dir).empty()) << FolderEntries(dir).begin()->first;
  }
}

// True when `dir` takes files without a name (O_TMPFILE), which leave nothing whatever ends
// the program.
bool TakesUnnamedFiles(const std::string &dir) {
#ifdef O_TMPFILE
  const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
#else
  return false;
#endif
}

// A VOB of kLongPicture-sized pictures (352x288) and a tone, `seconds` long, in the
// environment's folder: long enough for a run to be interrupted while it writes. Empty, with
// ffmpeg's words in `problem`, when it cannot be made.
constexpr size_t kLongPicture = 352 * 288 * 3 / 2;
std::string MakeLongVob(const DecodeEnvironment &env, const std::string &seconds,
                        std::string *problem) {
  const std::string path = env.Path("long.mpg");
  const ProgramResult made =
      MakeTestFile(path, "352x288", "", seconds,
                   {"-c:v", "mpeg2video", "-q:v", "20", "-c:a", "mp2", "-f", "vob"});
  *problem = made.err;
  return made.status == 0 ? path : std::string();
}

// An end at once leaves nothing behind: a second interrupt (the first asks for a clean end,
// the second ends the program before it) removes what it can, and a kill, which no program
// sees coming, leaves nothing where the file system takes files without a name.
TEST(DecodeOutputNames, AnAbruptEndLeavesNothingBehind) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  std::string problem;
  const std::string input = MakeLongVob(env, "20", &problem);
  ASSERT_FALSE(input.empty()) << problem;
  struct Case {
    const char *what;
    int signal, thenSignal;
    std::vector<int> status; // -1: killed
  };
  // The two signals may reach two threads at once: the status is the one seen first.
  const Case cases[] = {{"two interrupts", SIGINT, SIGTERM, {130, 143}},
                        {"a kill", SIGKILL, 0, {-1}}};
  int index = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = env.Path("abrupt" + std::to_string(index++));
    std::filesystem::create_directory(dir);
    if (c.signal == SIGKILL && !TakesUnnamedFiles(dir)) {
      std::cout << "the file system of " << dir << " has no unnamed files: a kill leaves the "
                << "temporaries, unchecked\n";
      continue;
    }
    WriteAll(dir + "/v.y4m", {'o', 'l', 'd'});
    const ProgramResult run =
        env.DecodeAndSignal({input, "--video-out", dir + "/v.y4m", "--audio-out", dir + "/a.wav"},
                            dir + "/v.y4m", 20 * kLongPicture, c.signal, c.thenSignal);
    EXPECT_NE(std::find(c.status.begin(), c.status.end(), run.status), c.status.end())
        << run.status << ": " << run.err;
    const std::map<std::string, std::string> left = FolderEntries(dir);
    EXPECT_EQ(left.size(), 1u) << (left.size() > 1 ? std::next(left.begin())->first : "");
    EXPECT_TRUE(left.count("v.y4m") && left.at("v.y4m") == "old") << "the old file was replaced";
  }
}

// Under an address space too small for what the run needs (its threads' stacks, above all),
// the program fails as for any other cause: exit 1, one line that names what failed in words
// (no bare error number), and nothing left behind; it never aborts. The limits go up from
// where the program can no longer start to where it decodes, so that every step between
// is met on any machine.
TEST(DecodeOutputNames, NoRoomForAThreadIsAFailureInOneLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory takes more address space than any limit leaves";
#endif
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const std::string dir = env.Path("limited");
  std::filesystem::create_directory(dir);
  int failures = 0;
  bool decoded = false;
  for (long kilobytes = 100000; kilobytes <= 1000000 && !decoded; kilobytes += 20000) {
    SCOPED_TRACE(kilobytes);
    const ProgramResult run = env.DecodeUnderUlimit(
        "-v " + std::to_string(kilobytes),
        {FixturePath("ps_mp2.mpg"), "--video-out", dir + "/v.y4m", "--audio-out", dir + "/a.wav"});
    // The dynamic loader gives up before the program's first line: not the program's to say.
    if (run.status == 127 && run.err.find("shared lib") != std::string::npos) continue;
    decoded = run.status == 0;
    const std::map<std::string, std::string> left = FolderEntries(dir);
    if (decoded) {
      EXPECT_EQ(left.size(), 2u);
      break;
    }
    ++failures;
    EXPECT_EQ(run.status, 1) << run.err;
    const std::vector<std::string> lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    for (const char *bare : {"error -", "terminate", "what()"})
      EXPECT_EQ(lines[0].find(bare), std::string::npos) << lines[0];
    EXPECT_TRUE(left.empty()) << left.begin()->first;
  }
  EXPECT_TRUE(decoded) << "no limit up to 1 GB let the program decode";
  EXPECT_GT(failures, 0) << "no limit was low enough to fail the run";
}

// With too few descriptors the run fails for that, and says so first: not that no decoder is
// registered (they are), whichever open (an output, the registry, the module) met the limit.
TEST(DecodeOutputNames, TooFewDescriptorsAreSaidFirst) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes need descriptors of their own (a pipe to test memory)";
#endif
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const std::string dir = env.Path("few");
  std::filesystem::create_directory(dir);
  int failures = 0;
  bool decoded = false;
  for (int descriptors = 4; descriptors <= 64 && !decoded; ++descriptors) {
    SCOPED_TRACE(descriptors);
    const ProgramResult run = env.DecodeUnderUlimit(
        "-n " + std::to_string(descriptors),
        {FixturePath("ps_mp2.mpg"), "--quiet", "--video-out", dir + "/v.y4m"});
    if (run.status == 127 && run.err.find("shared lib") != std::string::npos) continue;
    decoded = run.status == 0;
    if (decoded) break;
    ++failures;
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    EXPECT_EQ(run.err.find("no decoder is registered"), std::string::npos) << run.err;
    // The system's words (strerror) or the registry's own, which start a sentence lower case.
    EXPECT_TRUE(run.err.find("Too many open files") != std::string::npos ||
                run.err.find("too many open files") != std::string::npos)
        << run.err;
    EXPECT_TRUE(FolderEntries(dir).empty());
  }
  EXPECT_TRUE(decoded) << "64 descriptors were not enough";
  EXPECT_GT(failures, 0);
}

// Every channel of the stream, and its 24 bits, on asking: a WAVE_FORMAT_EXTENSIBLE file with
// the speakers named, ffmpeg's decode sample for sample.
TEST(DecodeOutputs, AllChannelsAndTwentyFourBitsOnAsking) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const std::string vob = env.Path("lpcm24.vob");
  ProgramResult made = MakeTestFile(
      vob, "176x144", ":sample_rate=48000", "1",
      {"-c:v", "mpeg2video", "-c:a", "pcm_dvd", "-sample_fmt", "s32", "-ac", "2", "-f", "dvd"});
  ASSERT_EQ(made.status, 0) << made.err;
  const struct {
    std::string input;
    std::vector<std::string> options;
    uint16_t channels, bits;
    uint32_t mask;
    std::vector<std::string> ffmpeg; // the reference decode's output options
  } cases[] = {
      {FixturePath("ac3_51.ac3"), {"--channels", "native"}, 6, 16, 0x60F, {"-f", "s16le"}},
      {FixturePath("ac3_51.ac3"), {"--audio-format", "native51"}, 6, 16, 0x60F, {"-f", "s16le"}},
      {vob, {"--bits", "24"}, 2, 24, 0x3, {"-f", "s24le"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input + " " + c.options[0] + " " + c.options[1]);
    std::vector<std::string> args = {c.input, "--quiet", "--audio-out", env.Path("a.wav")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProgramResult run = env.Decode(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const WavFile wav = ReadWav(env.Path("a.wav"));
    ASSERT_TRUE(wav.valid) << wav.problem;
    EXPECT_EQ(wav.formatTag, 0xFFFE);
    EXPECT_EQ(wav.channels, c.channels);
    EXPECT_EQ(wav.bits, c.bits);
    EXPECT_EQ(wav.validBits, c.bits);
    EXPECT_EQ(wav.channelMask, c.mask);
    EXPECT_EQ(wav.subFormat, 1);
    EXPECT_EQ(wav.rate, 48000u);
    EXPECT_EQ(wav.blockAlign, c.channels * c.bits / 8);
    std::vector<std::string> ffmpeg = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                                       "-i",           c.input,    "-map",      "0:a:0"};
    ffmpeg.insert(ffmpeg.end(), c.ffmpeg.begin(), c.ffmpeg.end());
    ffmpeg.push_back(env.Path("ffmpeg.raw"));
    ASSERT_EQ(RunProgram(TAVRIMO_FFMPEG, ffmpeg).status, 0);
    const std::vector<uint8_t> want = ReadAll(env.Path("ffmpeg.raw"));
    EXPECT_EQ(wav.data.size(), want.size());
    EXPECT_TRUE(wav.data == want);
  }
  // A stream without wide samples says so, and gives 16 bits.
  const ProgramResult narrow =
      env.Decode({FixturePath("ac3_20.ac3"), "--bits", "24", "--audio-out", env.Path("n.wav")});
  ASSERT_EQ(narrow.status, 0) << narrow.err;
  EXPECT_NE(narrow.err.find("--bits 24 is not used"), std::string::npos) << narrow.err;
  EXPECT_EQ(ReadWav(env.Path("n.wav")).bits, 16);
}

// DVD LPCM of 24 bits: every sample, as ffmpeg decodes it to 16 bits, at the stream's own rate
// and in the fixed type; the pictures beside it as before.
TEST(DecodeOutputs, TwentyFourBitLpcmIsDecoded) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const std::string vob = env.Path("lpcm24.vob");
  const ProgramResult made = MakeTestFile(
      vob, "352x288", ":sample_rate=48000", "1",
      {"-c:v", "mpeg2video", "-c:a", "pcm_dvd", "-sample_fmt", "s32", "-ac", "2", "-f", "dvd"});
  ASSERT_EQ(made.status, 0) << made.err;
  ProgramResult run = env.Decode(
      {vob, "--quiet", "--audio-out", env.Path("a.wav"), "--video-out", env.Path("v.yuv")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadAll(env.Path("v.yuv")).size(), 25u * 352 * 288 * 3 / 2);
  const WavFile wav = ReadWav(env.Path("a.wav"));
  ASSERT_TRUE(wav.valid) << wav.problem;
  EXPECT_EQ(wav.rate, 48000u);
  const std::vector<int16_t> want = FfmpegSamples(vob, AudioCodec::Lpcm, env.Path("ffmpeg.pcm"));
  ASSERT_FALSE(want.empty());
  EXPECT_TRUE(wav.samples == want);
  run = env.Decode({vob, "--quiet", "--audio-format", "fixed", "--audio-out", env.Path("f.wav")});
  ASSERT_EQ(run.status, 0) << run.err;
  const WavFile fixed = ReadWav(env.Path("f.wav"));
  ASSERT_TRUE(fixed.valid) << fixed.problem;
  EXPECT_EQ(CompareConvertedAudio(fixed.samples, want, 2, 48000), "");
}

// A stream whose rate changes inside it (48 kHz, then 44.1 kHz) goes into one WAV at its first
// rate: the file's header says one rate, so the file keeps its type and the decoder converts
// the second part to it.
TEST(DecodeOutputs, ARateChangeInsideTheStreamKeepsTheFilesRate) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const std::string first = FixturePath("mp2_48k.mp2"), second = FixturePath("mp2_44k.mp2");
  std::vector<uint8_t> both = tavrimo::test::ReadFile(first);
  const std::vector<uint8_t> rest = tavrimo::test::ReadFile(second);
  both.insert(both.end(), rest.begin(), rest.end());
  const std::string input = env.Path("two_rates.mp2");
  WriteAll(input, both);
  const ProgramResult run = env.Decode({input, "--quiet", "--audio-out", env.Path("a.wav")});
  ASSERT_EQ(run.status, 0) << run.err;
  const WavFile wav = ReadWav(env.Path("a.wav"));
  ASSERT_TRUE(wav.valid) << wav.problem;
  EXPECT_EQ(wav.rate, 48000u);
  const std::vector<int16_t> head = FfmpegSamples(first, AudioCodec::Mpeg, env.Path("head.pcm"));
  const std::vector<int16_t> tail = FfmpegSamples(second, AudioCodec::Mpeg, env.Path("tail.pcm"));
  ASSERT_FALSE(head.empty());
  ASSERT_FALSE(tail.empty());
  ASSERT_GE(wav.samples.size(), head.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), wav.samples.begin()));
  const double tailFrames = static_cast<double>(tail.size()) / 2 * 48000 / 44100;
  EXPECT_NEAR(static_cast<double>(wav.samples.size() - head.size()) / 2, tailFrames, 2.0);
}

// A sound track no decoder takes is named for what it is, not taken for no track at all.
TEST(DecodeSummary, AnAudioStreamTheDecodersDoNotTakeIsNamed) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const std::string ts = env.Path("aac.ts");
  const ProgramResult made =
      MakeTestFile(ts, "176x144", "", "0.5", {"-c:v", "mpeg2video", "-c:a", "aac", "-f", "mpegts"});
  ASSERT_EQ(made.status, 0) << made.err;
  const ProgramResult run = env.Decode({ts, "--audio-out", env.Path("a.wav")});
  EXPECT_EQ(run.status, 1) << run.err;
  const std::vector<std::string> lines = Lines(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_NE(lines[0].find("no audio stream the decoders take"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("aac audio"), std::string::npos) << lines[0];
}

// An interrupt (SIGINT, SIGTERM) in the middle of a run ends it as the end of the stream
// would: the WAV's sizes are true, the Y4M holds whole pictures, both end at the same time
// (the sound is decoded well ahead of the pictures, for the source reads ahead), the summary
// says it was interrupted, and the exit status is 130 or 143, as ffmpeg users expect.
TEST(DecodeInterrupt, FinishesTheFilesAndSaysSo) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  std::string problem;
  const std::string input = MakeLongVob(env, "60", &problem);
  ASSERT_FALSE(input.empty()) << problem;
  const size_t picture = kLongPicture;
  for (const auto &[signal, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    SCOPED_TRACE(status);
    const std::string y4m = env.Path("v.y4m"), wav = env.Path("a.wav");
    std::filesystem::remove(y4m);
    std::filesystem::remove(wav);
    const ProgramResult run = env.DecodeAndSignal({input, "--video-out", y4m, "--audio-out", wav},
                                                  y4m, 20 * picture, signal);
    ASSERT_EQ(run.status, status) << run.err;
    const std::vector<std::string> lines = Lines(run.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("interrupted"), std::string::npos) << run.err;
    const WavFile sound = ReadWav(wav);
    ASSERT_TRUE(sound.valid) << sound.problem;
    EXPECT_GT(sound.samples.size(), 0u);
    const std::vector<uint8_t> pictures = ReadAll(y4m);
    const std::string text(pictures.begin(), pictures.end());
    const size_t header = text.find('\n') + 1;
    const size_t frame = 6 + picture; // "FRAME\n" and the picture
    ASSERT_GT(pictures.size(), header);
    EXPECT_EQ((pictures.size() - header) % frame, 0u) << "a picture cut short";
    const size_t shown = (pictures.size() - header) / frame;
    EXPECT_LT(shown, 1500u) << "the run was not interrupted";
    // Within a frame or two of each other, as ffmpeg's outputs end.
    ASSERT_GT(sound.bytesPerSecond, 0u);
    const double pictureSeconds = static_cast<double>(shown) / 25;
    const double soundSeconds = static_cast<double>(sound.data.size()) / sound.bytesPerSecond;
    EXPECT_NEAR(pictureSeconds, soundSeconds, 2.0 / 25) << shown << " pictures";
  }
}

// An interrupt while the input stalls (a FIFO whose writer holds it open and writes nothing
// more) ends the run within a second or two, with the file finished, where it used to wait for
// the writer.
TEST(DecodeInterrupt, EndsAtOnceWhileTheInputStalls) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const std::vector<uint8_t> file = ReadAll(FixturePath("ps_mp2.mpg"));
  ASSERT_FALSE(file.empty());
  // Past what the probe reads of a pipe (5 MB), so that the run is under way when it stalls.
  constexpr int kCopies = 40;
  const std::string fifo = env.Path("stalled.mpg"), wav = env.Path("a.wav");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> release{false};
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    for (int i = 0; i < kCopies; ++i)
      for (size_t at = 0; at < file.size();) {
        const ssize_t n = write(fd, file.data() + at, file.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
    // Holds the pipe open, writing nothing, for at most 30 s.
    for (int i = 0; i < 300 && !release; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    close(fd);
  });
  // The signal goes once nearly all the sound the writer gave has come out (1 s a copy).
  const size_t soundOfACopy = 48000 * 4;
  const auto began = std::chrono::steady_clock::now();
  const ProgramResult run =
      env.DecodeAndSignal({fifo, "--quiet", "--video-out", "/dev/null", "--audio-out", wav}, wav,
                          (kCopies - 4) * soundOfACopy, SIGINT);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  release = true;
  writer.join();
  EXPECT_EQ(run.status, 130) << run.err;
  // The writer holds the pipe for 30 s; a run that waited for it takes that long.
  EXPECT_LT(took, 20.0) << "the interrupt waited for the stalled input";
  const WavFile sound = ReadWav(wav);
  ASSERT_TRUE(sound.valid) << sound.problem;
  EXPECT_GE(sound.data.size(), (kCopies - 4) * soundOfACopy);
}

// Pictures whose times jump in a container that keeps its times as they are (Matroska): a
// jump of a few seconds is a gap, filled as ffmpeg's constant-rate file fills it; one of
// 100 s is no gap to fill, where ffmpeg writes 2,500 copies of a picture: the pictures after
// it follow on, a warning says where and how far, once, and so do the summary and --json's.
// The sound lasts as long as the pictures either way, and the run succeeds.
TEST(DecodeTimes, AGapIsFilledUpToTheBoundAndAJumpIsSaidOnce) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  struct Case {
    const char *what;
    int jump; // seconds, from the 26th picture on
    bool said;
  };
  const Case cases[] = {{"a gap of 5 s", 5, false}, {"a jump of 100 s", 100, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string input = env.Path("jump.mkv");
    const ProgramResult made = RunProgram(
        TAVRIMO_FFMPEG, {"-hide_banner",
                         "-nostdin",
                         "-loglevel",
                         "error",
                         "-y",
                         "-f",
                         "lavfi",
                         "-t",
                         "2",
                         "-i",
                         "testsrc2=s=176x144:r=25",
                         "-f",
                         "lavfi",
                         "-t",
                         "2",
                         "-i",
                         "sine=f=440",
                         "-vf",
                         "setpts='if(gte(N,25),PTS+" + std::to_string(c.jump) + "/TB,PTS)'",
                         "-c:v",
                         "mpeg2video",
                         "-c:a",
                         "mp2",
                         input});
    ASSERT_EQ(made.status, 0) << made.err;
    const size_t picture = 176 * 144 * 3 / 2;
    const std::string yuv = env.Path("v.yuv"), wav = env.Path("a.wav");
    const ProgramResult run = env.Decode({input, "--video-out", yuv, "--audio-out", wav});
    ASSERT_EQ(run.status, 0) << run.err;
    const size_t shown = ReadAll(yuv).size() / picture;
    const WavFile sound = ReadWav(wav);
    ASSERT_TRUE(sound.valid) << sound.problem;
    const double soundSeconds = static_cast<double>(sound.data.size()) / sound.bytesPerSecond;
    const std::vector<std::string> lines = Lines(run.err);
    size_t warnings = 0;
    for (const std::string &line : lines) warnings += line.find(": warning: ") != std::string::npos;
    if (c.said) {
      // Within a picture or two of the pictures sent, as long as the sound.
      EXPECT_NEAR(static_cast<double>(shown), 50.0, 2.0);
      EXPECT_NEAR(static_cast<double>(shown) / 25, soundSeconds, 0.1);
      ASSERT_EQ(warnings, 1u) << run.err;
      EXPECT_NE(lines[0].find("the pictures' times jumped by more than 10 s (1 time"),
                std::string::npos)
          << lines[0];
      EXPECT_NE(lines[0].find("by +100.0"), std::string::npos) << lines[0];
      EXPECT_NE(lines.back().find(", 1 jump in time not filled (100.0"), std::string::npos)
          << lines.back();
    } else {
      const size_t ffmpeg = FfmpegPictures(input, env.Path("ffmpeg.yuv")).size() / picture;
      EXPECT_EQ(ffmpeg, 25u + 125u + 25u);
      EXPECT_NEAR(static_cast<double>(shown), static_cast<double>(ffmpeg), 2.0);
      EXPECT_EQ(warnings, 0u) << run.err;
    }

    const ProgramResult json =
        env.Decode({input, "--json", "--video-out", yuv}, env.Path("s.json"));
    ASSERT_EQ(json.status, 0) << json.err;
    const std::vector<uint8_t> bytes = ReadAll(env.Path("s.json"));
    const auto summary = nlohmann::json::parse(bytes.begin(), bytes.end());
    EXPECT_EQ(summary["time_jumps"], c.said ? 1 : 0);
    EXPECT_EQ(summary["warnings"].size(), c.said ? 1u : 0u);
    EXPECT_NEAR(summary["unfilled_seconds"].get<double>(), c.said ? 100.0 : 0.0, 0.1);
  }
}

// One picture is "1 picture"; the end of a file is said to the millisecond, so that a start
// just past it never reads as the same time.
TEST(DecodeSummary, SaysWhatItCountsInWords) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const ProgramResult one = env.Decode({FixturePath("m2v_noB.m2v"), "--frames", "1"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_NE(one.err.find(": 1 picture "), std::string::npos) << one.err;
  const ProgramResult past = env.Decode({FixturePath("ps_mp2.mpg"), "--start", "1.2"});
  EXPECT_EQ(past.status, 2) << past.err;
  EXPECT_NE(past.err.find("--start 1.200 s is past the end"), std::string::npos) << past.err;
}

// ---- Pipes: a stream read once, from its start ---------------------------------------------

// Writes the file into the FIFO once a reader has opened it; gives up after ten seconds
// without one, so that a program that never opens it cannot hang the test.
std::thread FeedFifo(const std::string &fifo, const std::string &path) {
  return std::thread([fifo, path] {
    int fd = -1;
    for (int waited = 0; fd < 0 && waited < 10000; waited += 5) {
      fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) usleep(5000);
    }
    if (fd < 0) return;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const std::vector<uint8_t> bytes = ReadAll(path);
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t wrote = write(fd, bytes.data() + at, bytes.size() - at);
      if (wrote <= 0) break;
      at += static_cast<size_t>(wrote);
    }
    close(fd);
  });
}

// Standard input, /dev/stdin and a FIFO are read once: every picture and every sample comes
// out, as from the file itself, in each delivery mode; a start time is refused, for a stream
// cannot go back to a key frame.
TEST(DecodePipes, AStreamGivesWhatTheFileGives) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  std::signal(SIGPIPE, SIG_IGN);
  // Long enough that probing the file reads only its start.
  const std::string vob = env.Path("long.vob"), mp3 = env.Path("long.mp3");
  ProgramResult made =
      MakeTestFile(vob, "352x288", ":sample_rate=48000", "20",
                   {"-c:v", "mpeg2video", "-q:v", "10", "-c:a", "mp2", "-f", "vob"});
  ASSERT_EQ(made.status, 0) << made.err;
  // Without the Xing/LAME frame: libavformat finds the padding it names only in a file it can
  // seek, so a stream of it keeps the padding, with ffmpeg too.
  made = RunProgram(TAVRIMO_FFMPEG,
                    {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                     "sine=f=440", "-t", "10", "-c:a", "libmp3lame", "-write_xing", "0", mp3});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string fifo = env.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string file;
    std::vector<std::string> options;
    size_t pictures;
  };
  const std::vector<Case> cases = {{vob, {"--delivery", "frames"}, 500},
                                   {vob, {"--delivery", "packets"}, 500},
                                   {mp3, {"--delivery", "frames"}, 0},
                                   {mp3, {"--delivery", "chunks"}, 0}};
  const size_t picture = 352 * 288 * 3 / 2;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file + " " + c.options[1]);
    auto decode = [&](const std::string &input, const std::string &tag, bool piped) {
      std::filesystem::remove(env.Path(tag + ".wav"));
      std::filesystem::remove(env.Path(tag + ".yuv"));
      std::vector<std::string> args = {input,          "--quiet",
                                       "--audio-out",  env.Path(tag + ".wav"),
                                       "--timestamps", env.Path(tag + ".txt")};
      if (c.pictures) args.insert(args.end(), {"--video-out", env.Path(tag + ".yuv")});
      args.insert(args.end(), c.options.begin(), c.options.end());
      return piped ? env.DecodeFromPipe(args, c.file) : env.Decode(args);
    };
    // The sound samples the renderer was given.
    auto soundSamples = [&](const std::string &tag) {
      size_t count = 0;
      const std::vector<uint8_t> log = ReadAll(env.Path(tag + ".txt"));
      for (const std::string &line : Lines(std::string(log.begin(), log.end())))
        count += line.rfind("audio ", 0) == 0;
      return count;
    };
    ProgramResult run = decode(c.file, "file", false);
    ASSERT_EQ(run.status, 0) << run.err;
    const size_t fileSamples = soundSamples("file");
    const std::vector<uint8_t> sound = ReadAll(env.Path("file.wav"));
    const std::vector<uint8_t> pictures = ReadAll(env.Path("file.yuv"));
    EXPECT_EQ(pictures.size(), c.pictures * picture);
    EXPECT_GT(sound.size(), 44u);

    for (const std::string input : {"-", "/dev/stdin", "fifo"}) {
      SCOPED_TRACE(input);
      std::thread feeder;
      if (input == "fifo") {
        feeder = FeedFifo(fifo, c.file);
        run = decode(fifo, "stream", false);
        feeder.join();
      } else {
        run = decode(input, "stream", true);
      }
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_TRUE(ReadAll(env.Path("stream.wav")) == sound);
      // A file's sound frames go out joined; a stream's each as soon as it is read.
      if (c.file == mp3 && c.options[1] == "frames") {
        EXPECT_GT(soundSamples("stream"), 4 * fileSamples);
      }
      if (c.pictures) {
        EXPECT_TRUE(ReadAll(env.Path("stream.yuv")) == pictures);
      }
    }
  }

  const ProgramResult run =
      env.DecodeFromPipe({"-", "--start", "5", "--video-out", env.Path("v.yuv")}, vob);
  EXPECT_EQ(run.status, 2) << run.err;
  const std::vector<std::string> lines = Lines(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_NE(lines[0].find("--start needs a file that can seek"), std::string::npos) << lines[0];
  EXPECT_FALSE(std::filesystem::exists(env.Path("v.yuv")));
}

// ---- Chunks: a plain file reader's samples ---------------------------------------------------

// An elementary stream cut into samples of any fixed size without times gives every picture
// and every sound frame, byte for byte what whole frames give; also a long file of many
// groups, which is where samples carrying several frames used to lose the stream.
TEST(DecodeChunks, EverySizeGivesWhatWholeFramesGive) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const std::vector<uint8_t> once = ReadAll(FixturePath("m2v_480p_b.m2v"));
  std::vector<uint8_t> twenty;
  for (int i = 0; i < 20; ++i) twenty.insert(twenty.end(), once.begin(), once.end());
  WriteAll(env.Path("twenty.m2v"), twenty);
  const struct {
    std::string file;
    bool video;
  } inputs[] = {{FixturePath("m2v_480p_b.m2v"), true},
                {FixturePath("m1v_240p.m1v"), true},
                {env.Path("twenty.m2v"), true},
                {FixturePath("mp2_48k.mp2"), false},
                {FixturePath("mp3_44k_stereo.mp3"), false},
                {FixturePath("ac3_51.ac3"), false}};
  for (const auto &input : inputs) {
    SCOPED_TRACE(input.file);
    const std::string out = input.video ? "--video-out" : "--audio-out";
    const std::string ext = input.video ? ".yuv" : ".raw";
    // Each picture once: chunks have no times, so a constant-rate file could follow only the
    // decoder's clock, where whole frames bring the times the container's parser gave them.
    ASSERT_EQ(env.Decode({input.file, "--quiet", "--fps-mode", "passthrough", out,
                          env.Path("frames" + ext)})
                  .status,
              0);
    const std::vector<uint8_t> want = ReadAll(env.Path("frames" + ext));
    ASSERT_FALSE(want.empty());
    for (const char *delivery : {"chunks", "chunks:1000", "chunks:4096", "chunks:1048576"}) {
      SCOPED_TRACE(delivery);
      const ProgramResult run = env.Decode({input.file, "--quiet", "--fps-mode", "passthrough",
                                            "--delivery", delivery, out, env.Path("chunks" + ext)});
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_TRUE(ReadAll(env.Path("chunks" + ext)) == want);
    }
  }
}

TEST(DecodeChunks, WhatChunksCannotDo) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const std::string es = FixturePath("m2v_noB.m2v");
  struct Case {
    const char *what;
    std::vector<std::string> args;
    int status;
    const char *says;
  };
  const Case cases[] = {
      {"a container",
       {FixturePath("ps_mp2.mpg"), "--delivery", "chunks"},
       1,
       "not an elementary stream"},
      {"no size", {es, "--delivery", "chunks:"}, 2, "chunks:BYTES"},
      {"size 0", {es, "--delivery", "chunks:0"}, 2, "chunks:BYTES"},
      {"not a size", {es, "--delivery", "chunks:big"}, 2, "'big'"},
      {"too large", {es, "--delivery", "chunks:67108865"}, 2, "chunks:BYTES"},
      {"a start time", {es, "--delivery", "chunks", "--start", "0.2"}, 2, "--start needs"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramResult run = env.Decode(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    const std::vector<std::string> lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
  }
}

// ---- The time-stamp log ---------------------------------------------------------------------

// A program stream with B-pictures, its pictures stamped with presentation times: every
// sample the renderers get is logged, and the pictures' times rise one frame at a time.
TEST(DecodeTimestamps, EverySampleIsLoggedAndPictureTimesRise) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const ProgramResult run = env.Decode({FixturePath("ps_mp2.mpg"), "--quiet", "--timestamps",
                                        env.Path("times.txt"), "--audio-out", env.Path("a.wav")});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<LoggedSample> samples = ReadTimestamps(env.Path("times.txt"));
  std::vector<LoggedSample> video, audio;
  for (const LoggedSample &s : samples) (s.stream == "video" ? video : audio).push_back(s);
  ASSERT_EQ(video.size(), 30u);
  ASSERT_FALSE(audio.empty());
  for (size_t i = 1; i < video.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(video[i].start - video[i - 1].start, 1001.0 / 30000, 1e-6);
    EXPECT_EQ(video[i].length, 720 * 480 * 3 / 2);
  }
  long audioBytes = 0;
  for (const LoggedSample &s : audio) audioBytes += s.length;
  EXPECT_EQ(static_cast<size_t>(audioBytes), ReadWav(env.Path("a.wav")).samples.size() * 2);
}

// ---- A start time in the middle of a file ---------------------------------------------------

struct StartCase {
  const char *file;
  const char *delivery;
};

TEST(DecodeStart, ResumesAtTheKeyFrameBeforeTheStartAndGoesOnToTheEnd) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const StartCase cases[] = {{"ps_mp2.mpg", "frames"},    {"ps_mp2.mpg", "packets"},
                             {"ts_mp2.ts", "frames"},     {"ts_mp2.ts", "packets"},
                             {"vob_lpcm.vob", "frames"},  {"mpeg1_system.mpg", "frames"},
                             {"m2v_480p_b.m2v", "frames"}};
  for (const StartCase &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.delivery);
    const std::string input = FixturePath(c.file);
    const bool audio = std::string(c.file).find(".m2v") == std::string::npos;
    std::vector<std::string> args = {input,        "--quiet",     "--no-accurate-seek",
                                     "--delivery", c.delivery,    "--start",
                                     "0.5",        "--video-out", env.Path("tail.yuv")};
    if (audio) args.insert(args.end(), {"--audio-out", env.Path("tail.wav")});
    const ProgramResult run = env.Decode(args);
    ASSERT_EQ(run.status, 0) << run.err;

    // All files have a key frame every 12 pictures: 0.5 s lands in the second GOP, so the
    // pictures are the full decode's from that GOP on: fewer, and the same to the end.
    const std::vector<uint8_t> all = FfmpegPictures(input, env.Path("ffmpeg.yuv"));
    const std::vector<uint8_t> tail = ReadAll(env.Path("tail.yuv"));
    const size_t picture = I420Size(c.file);
    ASSERT_GT(tail.size(), 0u);
    ASSERT_EQ(tail.size() % picture, 0u);
    EXPECT_LT(tail.size(), all.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), all.end() - std::min(tail.size(), all.size())))
        << "the pictures are not the end of the full decode";
    const auto info = tavrimo::test::ProbeVideo(input);
    const double fps = av_q2d(info.frameRate);
    const size_t total = all.size() / picture, got = tail.size() / picture;
    // At most one GOP before the start time, and everything after it.
    EXPECT_GE(static_cast<double>(got), (static_cast<double>(total) / fps - 0.5) * fps - 1);
    EXPECT_LE(static_cast<double>(got), (static_cast<double>(total) / fps - 0.5) * fps + 12);

    if (audio) {
      const WavFile wav = ReadWav(env.Path("tail.wav"));
      ASSERT_TRUE(wav.valid) << wav.problem;
      // The sound starts with the key frame, so it lasts about as long as the pictures do.
      const double seconds = static_cast<double>(wav.samples.size() / 2) / wav.rate;
      EXPECT_NEAR(seconds, static_cast<double>(got) / fps, 0.15);
    }
  }
}

// A start within the first group of pictures resumes at the file's first key frame, the one
// at or before it, in every container: the whole stream comes out. (A DVD's navigation
// packets once made the seek to the earliest time land at the second group.)
TEST(DecodeStart, AStartInTheFirstGroupKeepsTheWholeStream) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  for (const char *file : {"vob_lpcm.vob", "ps_mp2.mpg", "ts_mp2.ts"}) {
    SCOPED_TRACE(file);
    const std::string input = FixturePath(file);
    const std::vector<uint8_t> all = FfmpegPictures(input, env.Path("ffmpeg.yuv"));
    for (const char *start : {"0.01", "0.2", "0.35"}) {
      SCOPED_TRACE(start);
      const ProgramResult run = env.Decode({input, "--quiet", "--no-accurate-seek", "--start",
                                            start, "--video-out", env.Path("v.yuv")});
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_TRUE(ReadAll(env.Path("v.yuv")) == all);
    }
  }
}

// ---- Pictures and sound on one time line ----------------------------------------------------

ProgramResult Ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"-hide_banner", "-nostdin", "-loglevel", "error", "-y"});
  return RunProgram(TAVRIMO_FFMPEG, args);
}

// Soft telecine, as film DVDs carry it: 23.976 pictures a second in a 29.97 stream whose
// pictures say, by their repeat-first-field flags in a 3:2 cadence, to show every other one
// for three fields instead of two. Made from a progressive encoding (no B-pictures, so that
// coded order is display order) by setting the flags; `pictures` is how many were set.
bool MakeSoftTelecine(const std::string &from, const std::string &to, int *pictures) {
  std::vector<uint8_t> data = ReadAll(from);
  static constexpr bool kTopFirst[4] = {true, false, false, true};
  static constexpr bool kRepeat[4] = {true, false, true, false};
  *pictures = 0;
  for (size_t i = 0; i + 9 < data.size(); ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    if (data[i + 3] == 0xB3) {
      data[i + 7] = static_cast<uint8_t>((data[i + 7] & 0xF0) | 4); // frame rate 30000/1001
    } else if (data[i + 3] == 0xB5 && data[i + 4] >> 4 == 1) {
      data[i + 5] &= static_cast<uint8_t>(~0x08); // not a progressive sequence
    } else if (data[i + 3] == 0xB5 && data[i + 4] >> 4 == 8) {
      const int n = (*pictures)++ % 4;
      uint8_t flags = static_cast<uint8_t>(data[i + 7] & ~(0x80 | 0x02));
      if (kTopFirst[n]) flags |= 0x80;
      if (kRepeat[n]) flags |= 0x02;
      data[i + 7] = static_cast<uint8_t>(flags | 0x01); // chroma_420_type as progressive_frame
      data[i + 8] |= 0x80;                              // a progressive frame
    }
  }
  WriteAll(to, data);
  return *pictures > 0;
}

// The index of each picture of `got` among the distinct pictures of `pictures`; -1 for one
// that is none of them.
std::vector<int> PictureOrder(const std::vector<uint8_t> &got, const std::vector<uint8_t> &pictures,
                              size_t size) {
  std::vector<int> order;
  for (size_t at = 0; at + size <= got.size(); at += size) {
    int found = -1;
    for (size_t p = 0; p + size <= pictures.size() && found < 0; p += size)
      if (std::equal(got.begin() + at, got.begin() + at + size, pictures.begin() + p))
        found = static_cast<int>(p / size);
    order.push_back(found);
  }
  return order;
}

// 120 soft-telecined pictures last 5 s: the constant-rate file holds 150 frames at 29.97, as
// ffmpeg writes it, every picture in its order, the three-field ones repeated, and the sound
// beside it lasts as long.
TEST(DecodeTiming, SoftTelecineFillsItsTimeAsItsSoundDoes) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const std::string film = env.Path("film.m2v"), soft = env.Path("soft.m2v"),
                    vob = env.Path("soft.vob");
  ProgramResult made =
      Ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=176x144:r=24000/1001", "-t", "5.005", "-c:v",
              "mpeg2video", "-g", "12", "-bf", "0", "-q:v", "5", film});
  ASSERT_EQ(made.status, 0) << made.err;
  int coded = 0;
  ASSERT_TRUE(MakeSoftTelecine(film, soft, &coded));
  ASSERT_EQ(coded, 120);
  // The stream's own times, which libavformat finds for the pictures only when asked.
  made =
      Ffmpeg({"-fflags", "+genpts", "-i", soft, "-f", "lavfi", "-i", "sine=f=440:sample_rate=48000",
              "-t", "5.005", "-c:v", "copy", "-c:a", "mp2", "-f", "vob", vob});
  ASSERT_EQ(made.status, 0) << made.err;
  const size_t picture = 176 * 144 * 3 / 2;

  for (const std::string &input : {soft, vob}) {
    SCOPED_TRACE(input);
    ProgramResult run = env.Decode(
        {input, "--quiet", "--fps-mode", "passthrough", "--video-out", env.Path("each.yuv")});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<uint8_t> each = ReadAll(env.Path("each.yuv"));
    ASSERT_EQ(each.size(), 120 * picture);

    const bool sound = input == vob;
    std::vector<std::string> args = {input, "--quiet", "--video-out", env.Path("cfr.y4m")};
    if (sound) args.insert(args.end(), {"--audio-out", env.Path("a.wav")});
    run = env.Decode(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<uint8_t> y4m = ReadAll(env.Path("cfr.y4m"));
    const std::string text(y4m.begin(), y4m.end());
    const size_t header = text.find('\n') + 1;
    EXPECT_NE(text.substr(0, header).find(" F30000:1001 "), std::string::npos)
        << text.substr(0, header);
    std::vector<uint8_t> frames;
    for (size_t at = header; at + 6 + picture <= y4m.size(); at += 6 + picture)
      frames.insert(frames.end(), y4m.begin() + at + 6, y4m.begin() + at + 6 + picture);
    // ffmpeg's default: the same 150 frames for the elementary stream. In the VOB the pictures
    // start a little after the sound, and the first one stands in for the gap; ffmpeg takes
    // every picture there to last a frame, so which three-field picture it repeats, and the
    // last frame, may differ.
    const std::vector<uint8_t> ffmpeg = FfmpegPictures(input, env.Path("ffmpeg.yuv"), true, sound);
    if (!sound) {
      EXPECT_EQ(frames.size() / picture, 150u);
      EXPECT_TRUE(frames == ffmpeg) << FirstDifference(frames, ffmpeg, picture);
    } else {
      EXPECT_NEAR(static_cast<double>(frames.size() / picture),
                  static_cast<double>(ffmpeg.size() / picture), 1);
    }
    // Every picture, in order; the repeated ones are those shown for three fields (and the
    // first, standing in for the gap before it).
    const std::vector<int> order = PictureOrder(frames, each, picture);
    std::vector<int> seen;
    for (size_t i = 0; i < order.size(); ++i) {
      ASSERT_GE(order[i], 0) << "frame " << i << " is no decoded picture";
      if (seen.empty() || seen.back() != order[i]) {
        seen.push_back(order[i]);
      } else if (order[i] > 0) {
        EXPECT_EQ(order[i] % 2, 0)
            << "frame " << i << ": picture " << order[i] << " shows two fields";
      }
    }
    ASSERT_EQ(seen.size(), 120u);
    for (int i = 0; i < 120; ++i) EXPECT_EQ(seen[i], i);
    if (sound) {
      const WavFile wav = ReadWav(env.Path("a.wav"));
      ASSERT_TRUE(wav.valid) << wav.problem;
      const double soundSeconds = static_cast<double>(wav.samples.size() / 2) / wav.rate;
      EXPECT_NEAR(soundSeconds, static_cast<double>(frames.size() / picture) * 1001 / 30000,
                  2 * 1001 / 30000.0);
    }
  }
}

// A stream that starts after the other is padded back to it: sound with silence, pictures with
// the first one repeated, so that both files start at the same instant and last as long.
TEST(DecodeTiming, TheLaterStreamIsPaddedBackToTheEarlier) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const size_t picture = 176 * 144 * 3 / 2;
  for (const bool soundLate : {true, false}) {
    SCOPED_TRACE(soundLate ? "sound 0.5 s late" : "pictures 0.5 s late");
    const std::string ts = env.Path(soundLate ? "late-sound.ts" : "late-pictures.ts");
    std::vector<std::string> args;
    if (!soundLate) args.insert(args.end(), {"-itsoffset", "0.5"});
    args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc2=s=176x144:r=25"});
    if (soundLate) args.insert(args.end(), {"-itsoffset", "0.5"});
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=f=440:sample_rate=44100", "-t", "3", "-c:v",
                             "mpeg2video", "-c:a", "mp2", "-f", "mpegts", ts});
    const ProgramResult made = Ffmpeg(args);
    ASSERT_EQ(made.status, 0) << made.err;
    const ProgramResult run = env.Decode(
        {ts, "--quiet", "--video-out", env.Path("v.yuv"), "--audio-out", env.Path("a.wav")});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<uint8_t> pictures = ReadAll(env.Path("v.yuv"));
    const WavFile wav = ReadWav(env.Path("a.wav"));
    ASSERT_TRUE(wav.valid) << wav.problem;
    const double pictureSeconds = static_cast<double>(pictures.size() / picture) / 25;
    const double soundSeconds = static_cast<double>(wav.samples.size() / 2) / 44100;
    EXPECT_NEAR(pictureSeconds, 3.0, 0.1);
    EXPECT_NEAR(soundSeconds, pictureSeconds, 0.06);
    if (soundLate) {
      // Silence up to the first sound, to the millisecond or so.
      size_t silent = 0;
      while (silent < wav.samples.size() && wav.samples[silent] == 0) ++silent;
      EXPECT_NEAR(static_cast<double>(silent / 2) / 44100, 0.5, 0.03);
    } else {
      // The first picture stands for the half second before it.
      ASSERT_GE(pictures.size(), 14 * picture);
      for (size_t n = 1; n < 12; ++n)
        EXPECT_TRUE(std::equal(pictures.begin(), pictures.begin() + picture,
                               pictures.begin() + n * picture))
            << "frame " << n;
      EXPECT_TRUE(FfmpegPictures(ts, env.Path("ffmpeg.yuv"), true, true) == pictures);
    }
  }
}

// After a start time the sound begins at the instant of the first picture written, to the
// sample: its samples are the whole decode's from that instant on.
TEST(DecodeTiming, AfterAStartTheSoundStartsWithTheFirstPictureToTheSample) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const struct {
    const char *name, *format, *delivery;
  } cases[] = {{"noise.mpg", "vob", "frames"},
               {"noise.mpg", "vob", "packets"},
               {"noise.ts", "mpegts", "frames"},
               {"noise.ts", "mpegts", "packets"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.delivery);
    const std::string input = env.Path(c.name);
    if (!std::filesystem::exists(input)) {
      // Noise, so that any shift shows; at 44.1 kHz, so that the sound is not resampled.
      const ProgramResult made =
          Ffmpeg({"-f",   "lavfi",      "-i",   "testsrc2=s=176x144:r=25",
                  "-f",   "lavfi",      "-i",   "anoisesrc=sample_rate=44100:seed=7:amplitude=0.5",
                  "-t",   "4",          "-ac",  "2",
                  "-c:v", "mpeg2video", "-g",   "12",
                  "-c:a", "mp2",        "-b:a", "256k",
                  "-f",   c.format,     input});
      ASSERT_EQ(made.status, 0) << made.err;
    }
    auto decode = [&](const std::vector<std::string> &more, const std::string &tag) {
      std::vector<std::string> args = {input,          "--quiet",
                                       "--delivery",   c.delivery,
                                       "--audio-out",  env.Path(tag + ".wav"),
                                       "--timestamps", env.Path(tag + ".txt")};
      args.insert(args.end(), more.begin(), more.end());
      const ProgramResult run = env.Decode(args);
      EXPECT_EQ(run.status, 0) << run.err;
      // The first times the renderers saw (a time may round to a hair before zero).
      std::optional<double> firstPicture, firstSound;
      for (const LoggedSample &s : ReadTimestamps(env.Path(tag + ".txt"))) {
        std::optional<double> &first = s.stream == "video" ? firstPicture : firstSound;
        if (!first && s.start != -1) first = s.start;
      }
      EXPECT_TRUE(firstPicture && firstSound);
      return std::pair{firstPicture.value_or(0), firstSound.value_or(0)};
    };
    const auto [wholePicture, wholeSound] = decode({}, "whole");
    const auto [startPicture, startSound] = decode({"--no-accurate-seek", "--start", "2"}, "start");
    ASSERT_GE(startPicture, 1.0);
    const WavFile whole = ReadWav(env.Path("whole.wav")), start = ReadWav(env.Path("start.wav"));
    ASSERT_TRUE(whole.valid && start.valid) << whole.problem << start.problem;
    const double origin = std::min(wholePicture, wholeSound);
    const long offset = std::lround((startPicture - origin) * 44100);
    // Past the first frames, where a decoder started in the middle still settles.
    const long skip = 2 * 1152, span = 8192;
    ASSERT_GT(static_cast<long>(start.samples.size() / 2), skip + span);
    ASSERT_GT(static_cast<long>(whole.samples.size() / 2), offset + skip + span);
    long best = 0;
    double bestError = -1;
    for (long lag = -200; lag <= 200; ++lag) {
      double error = 0;
      for (long i = skip; i < skip + span; ++i) {
        const double d = start.samples[2 * i] - whole.samples[2 * (i + offset + lag)];
        error += d * d;
      }
      if (bestError < 0 || error < bestError) {
        bestError = error;
        best = lag;
      }
    }
    EXPECT_EQ(best, 0) << "the sound is " << best << " samples off the first picture";
    EXPECT_LT(bestError / span, 4.0);
  }
}

// An exact start (the default): the pictures from the start time on, the ones the decoding
// from the key frame before it brings left out, and the sound from that instant to the sample;
// both the whole decode's from there.
TEST(DecodeTiming, AnExactStartBeginsAtTheStartTimeItself) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const std::string input = env.Path("exact.mpg");
  const ProgramResult made =
      Ffmpeg({"-f",   "lavfi",      "-i",   "testsrc2=s=176x144:r=25",
              "-f",   "lavfi",      "-i",   "anoisesrc=sample_rate=44100:seed=3:amplitude=0.5",
              "-t",   "4",          "-ac",  "2",
              "-c:v", "mpeg2video", "-g",   "12",
              "-c:a", "mp2",        "-b:a", "256k",
              "-f",   "vob",        input});
  ASSERT_EQ(made.status, 0) << made.err;
  const size_t picture = 176 * 144 * 3 / 2;
  ASSERT_EQ(env.Decode({input, "--quiet", "--video-out", env.Path("whole.yuv"), "--audio-out",
                        env.Path("whole.wav"), "--timestamps", env.Path("whole.txt")})
                .status,
            0);
  const std::vector<uint8_t> whole = ReadAll(env.Path("whole.yuv"));
  const WavFile wholeSound = ReadWav(env.Path("whole.wav"));
  ASSERT_TRUE(wholeSound.valid) << wholeSound.problem;
  // The whole decode's time line: it starts with the sound, the first picture a little after.
  double wholePicture = -1;
  for (const LoggedSample &s : ReadTimestamps(env.Path("whole.txt")))
    if (s.stream == "video") {
      wholePicture = s.start;
      break;
    }
  ASSERT_GE(wholePicture, 0);
  for (const char *start : {"1.3", "2", "2.52"}) {
    SCOPED_TRACE(start);
    const ProgramResult run = env.Decode({input, "--quiet", "--start", start, "--video-out",
                                          env.Path("v.yuv"), "--audio-out", env.Path("a.wav")});
    ASSERT_EQ(run.status, 0) << run.err;
    // Picture n of the whole decode is shown at its first picture's time and n / 25 s. The first
    // picture at or after the start time comes first, repeated to fill the time from the start
    // to it where that is most of a frame; the rest follow.
    const double at = std::stod(start);
    const size_t first = static_cast<size_t>(std::ceil((at - wholePicture) * 25 - 1e-6));
    const std::vector<uint8_t> got = ReadAll(env.Path("v.yuv"));
    const size_t rest = whole.size() - (first + 1) * picture;
    ASSERT_GE(got.size(), rest + picture);
    ASSERT_LE(got.size(), rest + 2 * picture);
    EXPECT_TRUE(std::equal(got.end() - static_cast<long>(rest), got.end(),
                           whole.end() - static_cast<long>(rest)))
        << "the pictures are not the whole decode's after " << first;
    for (size_t at = 0; at + rest < got.size(); at += picture)
      EXPECT_TRUE(
          std::equal(got.begin() + at, got.begin() + at + picture, whole.begin() + first * picture))
          << "the picture at the start is not picture " << first;
    const WavFile sound = ReadWav(env.Path("a.wav"));
    ASSERT_TRUE(sound.valid) << sound.problem;
    // The sound from the start time, to the sample, past a decoder's settling frames.
    const size_t offset = static_cast<size_t>(std::llround(at * sound.rate)) * 2;
    const size_t skip = 2 * 2 * 1152, span = 2 * 8192;
    ASSERT_GT(sound.samples.size(), skip + span);
    ASSERT_GT(wholeSound.samples.size(), offset + skip + span);
    EXPECT_TRUE(std::equal(sound.samples.begin() + skip, sound.samples.begin() + skip + span,
                           wholeSound.samples.begin() + offset + skip));
    // As long as the pictures, give or take one.
    EXPECT_NEAR(static_cast<double>(sound.samples.size() / 2) / sound.rate,
                static_cast<double>(got.size() / picture) / 25, 1.0 / 25 + 0.03);
  }
}

// ---- Outputs and options --------------------------------------------------------------------

TEST(DecodeOutputs, Y4mCarriesTheStreamsHeaderAndThePictures) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  struct Case {
    const char *file;
    const char *header;
  };
  const Case cases[] = {
      {"m2v_480i.m2v", "YUV4MPEG2 W720 H480 F30000:1001 It A8:9 C420mpeg2\n"},
      {"m2v_noB.m2v", "YUV4MPEG2 W352 H288 F25:1 Ip A12:11 C420mpeg2\n"},
      {"m2v_101x61.m2v", "YUV4MPEG2 W101 H61 F25:1 Ip"},
      // MPEG-1 sites its chroma between the rows and columns, as JPEG does.
      {"m1v_240p.m1v", "YUV4MPEG2 W352 H240 F30000:1001 Ip A1:1 C420jpeg\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string input = FixturePath(c.file);
    const ProgramResult run = env.Decode({input, "--quiet", "--video-out", env.Path("v.y4m")});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<uint8_t> y4m = ReadAll(env.Path("v.y4m"));
    const std::string text(y4m.begin(), y4m.end());
    EXPECT_EQ(text.compare(0, std::strlen(c.header), c.header), 0) << text.substr(0, 80);
    // FRAME lines between the pictures, and the pictures are ffmpeg's.
    const std::vector<uint8_t> want = FfmpegPictures(input, env.Path("ffmpeg.yuv"));
    const size_t picture = I420Size(c.file);
    std::vector<uint8_t> pictures;
    size_t at = text.find('\n') + 1;
    while (at < y4m.size()) {
      ASSERT_EQ(text.compare(at, 6, "FRAME\n"), 0) << "at byte " << at;
      at += 6;
      ASSERT_LE(at + picture, y4m.size());
      pictures.insert(pictures.end(), y4m.begin() + at, y4m.begin() + at + picture);
      at += picture;
    }
    EXPECT_TRUE(pictures == want) << FirstDifference(pictures, want, picture);
    // YV12 asked of the decoder makes the same file: its planes go out in Y4M's order.
    const ProgramResult yv12 =
        env.Decode({input, "--quiet", "--format", "yv12", "--video-out", env.Path("yv12.y4m")});
    ASSERT_EQ(yv12.status, 0) << yv12.err;
    EXPECT_TRUE(ReadAll(env.Path("yv12.y4m")) == y4m);
  }
}

TEST(DecodeOutputs, EveryFormatIsTheReferenceConversionOfThePictures) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const std::string input = FixturePath("m2v_odd.m2v");
  const std::vector<uint8_t> i420 = FfmpegPictures(input, env.Path("ffmpeg.yuv"));
  const auto info = tavrimo::test::ProbeVideo(input);
  const size_t picture = I420Size("m2v_odd.m2v");
  ASSERT_GT(i420.size(), 0u);
  struct Case {
    const char *name;
    AVPixelFormat format;
    bool vFirst = false; // YV12: the reference's I420 with its chroma planes exchanged
  };
  for (const Case &c : {Case{"iyuv", AV_PIX_FMT_YUV420P}, Case{"uyvy", AV_PIX_FMT_UYVY422},
                        Case{"yuy2", AV_PIX_FMT_YUYV422}, Case{"rgb32", AV_PIX_FMT_BGRA},
                        Case{"nv12", AV_PIX_FMT_NV12}, Case{"yv12", AV_PIX_FMT_YUV420P, true}}) {
    SCOPED_TRACE(c.name);
    const ProgramResult run =
        env.Decode({input, "--quiet", "--format", c.name, "--video-out", env.Path("v.raw")});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<uint8_t> want;
    const size_t luma = size_t(info.width) * info.height;
    const size_t chroma = size_t((info.width + 1) / 2) * ((info.height + 1) / 2);
    for (size_t at = 0; at + picture <= i420.size(); at += picture) {
      auto converted =
          tavrimo::test::ConvertPicture(i420.data() + at, info.width, info.height, c.format);
      if (c.vFirst)
        std::swap_ranges(converted.begin() + std::ptrdiff_t(luma),
                         converted.begin() + std::ptrdiff_t(luma + chroma),
                         converted.begin() + std::ptrdiff_t(luma + chroma));
      want.insert(want.end(), converted.begin(), converted.end());
    }
    const std::vector<uint8_t> got = ReadAll(env.Path("v.raw"));
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << FirstDifference(got, want, want.size() / (i420.size() / picture));
  }
}

TEST(DecodeOutputs, StandardOutputAndDevNullWork) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const std::string input = FixturePath("mpeg1_system.mpg");
  ProgramResult run = env.Decode(
      {input, "--quiet", "--video-out", env.Path("file.yuv"), "--audio-out", env.Path("file.pcm")});
  ASSERT_EQ(run.status, 0) << run.err;
  run = env.Decode({input, "--quiet", "--raw", "--video-out", "-", "--audio-out", "/dev/null"},
                   env.Path("stdout.yuv"));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(ReadAll(env.Path("stdout.yuv")) == ReadAll(env.Path("file.yuv")));
  run = env.Decode({input, "--quiet", "--raw", "--audio-out", "-", "--video-out", "/dev/null"},
                   env.Path("stdout.pcm"));
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<uint8_t> raw = ReadAll(env.Path("stdout.pcm"));
  EXPECT_FALSE(raw.empty());
  EXPECT_TRUE(raw == ReadAll(env.Path("file.pcm")));
  // Raw sound is the WAV file's samples without the header.
  run = env.Decode({input, "--quiet", "--audio-out", env.Path("file.wav")});
  ASSERT_EQ(run.status, 0) << run.err;
  const WavFile wav = ReadWav(env.Path("file.wav"));
  ASSERT_TRUE(wav.valid) << wav.problem;
  ASSERT_EQ(wav.samples.size() * 2, raw.size());
  EXPECT_EQ(std::memcmp(wav.samples.data(), raw.data(), raw.size()), 0);

  // Without --raw, standard output carries what a pipe reader needs: the Y4M that a file of
  // that name gets, and a WAV whose sizes are left open (as ffmpeg writes one to a pipe).
  run = env.Decode({input, "--quiet", "--video-out", env.Path("file.y4m")});
  ASSERT_EQ(run.status, 0) << run.err;
  run = env.Decode({input, "--quiet", "--video-out", "-"}, env.Path("stdout.y4m"));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(ReadAll(env.Path("stdout.y4m")) == ReadAll(env.Path("file.y4m")));
  // Through a pipe, which cannot go back to fix a header.
  const std::string piped = env.Path("piped.wav");
  ASSERT_EQ(std::system(("TAVRIMO_REGISTRY='" + env.Path("registry.json") + "' '" +
                         std::string(TAVRIMO_DECODE) + "' '" + input +
                         "' --quiet --audio-out - | cat > '" + piped + "'")
                            .c_str()),
            0);
  const std::vector<uint8_t> header = ReadAll(piped);
  ASSERT_GT(header.size(), 44u);
  EXPECT_EQ(std::memcmp(header.data(), "RIFF\xff\xff\xff\xffWAVE", 12), 0);
  const WavFile fromPipe = ReadWav(piped);
  ASSERT_TRUE(fromPipe.valid) << fromPipe.problem;
  EXPECT_TRUE(fromPipe.samples == wav.samples);
}

TEST(DecodeOutputs, FramesStopsPicturesAndSoundTogether) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const std::string input = FixturePath("ps_ac3.mpg");
  const ProgramResult run = env.Decode({input, "--quiet", "--frames", "5", "--video-out",
                                        env.Path("v.yuv"), "--audio-out", env.Path("a.wav")});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<uint8_t> all = FfmpegPictures(input, env.Path("ffmpeg.yuv"));
  const size_t picture = I420Size("ps_ac3.mpg");
  const std::vector<uint8_t> got = ReadAll(env.Path("v.yuv"));
  ASSERT_EQ(got.size(), 5 * picture);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin()));
  const WavFile wav = ReadWav(env.Path("a.wav"));
  ASSERT_TRUE(wav.valid) << wav.problem;
  EXPECT_NEAR(static_cast<double>(wav.samples.size() / 2) / wav.rate, 5 / 25.0, 1.0 / wav.rate);
}

// Times as seconds or [HH:]MM:SS[.mmm]; a duration ends pictures and sound together, at as
// many pictures as it covers (as ffmpeg's -t does), fewer where --frames asks for fewer.
TEST(DecodeOutputs, DurationsAndTimesInEitherForm) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const std::string input = env.Path("ten.vob");
  const ProgramResult made = MakeTestFile(input, "176x144", ":sample_rate=48000", "10",
                                          {"-c:v", "mpeg2video", "-c:a", "mp2", "-f", "vob"});
  ASSERT_EQ(made.status, 0) << made.err;
  const size_t picture = 176 * 144 * 3 / 2;
  const struct {
    std::vector<std::string> options;
    size_t pictures;
    double seconds;
  } cases[] = {{{"-t", "2.5"}, 63, 2.5},
               {{"--duration", "00:00:01.000"}, 25, 1.0},
               {{"--duration", "0:3"}, 75, 3.0},
               {{"--duration", "5", "--frames", "10"}, 10, 0.4},
               {{"--start", "4", "--duration", "1"}, 25, 1.0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options[0] + " " + c.options[1]);
    std::vector<std::string> args = {
        input, "--quiet", "--video-out", env.Path("v.yuv"), "--audio-out", env.Path("a.wav")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProgramResult run = env.Decode(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadAll(env.Path("v.yuv")).size(), c.pictures * picture);
    const WavFile wav = ReadWav(env.Path("a.wav"));
    ASSERT_TRUE(wav.valid) << wav.problem;
    EXPECT_NEAR(static_cast<double>(wav.samples.size() / 2) / wav.rate, c.seconds, 1.0 / wav.rate);
  }
  // The two forms of a start time are one time.
  ASSERT_EQ(
      env.Decode({input, "--quiet", "--start", "4.5", "--video-out", env.Path("s.yuv")}).status, 0);
  ASSERT_EQ(
      env.Decode({input, "--quiet", "--start", "00:04.5", "--video-out", env.Path("m.yuv")}).status,
      0);
  EXPECT_TRUE(ReadAll(env.Path("s.yuv")) == ReadAll(env.Path("m.yuv")));
  EXPECT_FALSE(ReadAll(env.Path("s.yuv")).empty());
}

// Our decoders first (the default) or the registry's merits alone: with only Transform.ax
// registered both build the same graph and write the same bytes.
TEST(DecodeOutputs, OwnDecodersFirstOrByMeritGiveTheSameSound) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const std::string input = FixturePath("mp2_48k.mp2");
  std::vector<std::vector<uint8_t>> sounds;
  for (const char *decoders : {"tavrimo", "system"}) {
    SCOPED_TRACE(decoders);
    const std::string wav = env.Path(std::string(decoders) + ".wav");
    const std::string listing = env.Path(std::string(decoders) + ".txt");
    const ProgramResult run =
        env.Decode({input, "--graph", "--decoders", decoders, "--audio-out", wav}, listing);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<uint8_t> bytes = ReadAll(listing);
    const std::string graph(bytes.begin(), bytes.end());
    EXPECT_NE(graph.find("filter \"Tavrimo MPEG2 Audio decoder\""), std::string::npos) << graph;
    sounds.push_back(ReadAll(wav));
  }
  EXPECT_GT(sounds[0].size(), 44u);
  EXPECT_EQ(sounds[0], sounds[1]);
}

TEST(DecodeOutputs, SummaryGraphAndContactSheet) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const std::string input = FixturePath("ps_mp2.mpg");
  const ProgramResult run = env.Decode(
      {input, "--graph", "--thumbnails", env.Path("sheet.png"), "--audio-out", env.Path("a.wav")},
      env.Path("graph.txt"));
  ASSERT_EQ(run.status, 0) << run.err;

  // One summary line: pictures with size and format, the sound's length and format.
  const std::vector<std::string> lines = Lines(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_NE(lines[0].find(input), std::string::npos);
  EXPECT_NE(lines[0].find("30 pictures 720x480 i420"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("1.01 s of audio 48000 Hz 2 ch 16-bit"), std::string::npos) << lines[0];

  const std::vector<uint8_t> graphBytes = ReadAll(env.Path("graph.txt"));
  const std::string graph(graphBytes.begin(), graphBytes.end());
  for (const char *expected :
       {"filter \"Tavrimo MPEG2 Video decoder\"", "filter \"Tavrimo MPEG2 Audio decoder\"",
        "out \"Video\" -> \"Tavrimo MPEG2 Video decoder\" \"XForm In\": MEDIATYPE_Video / "
        "MEDIASUBTYPE_MPEG2_VIDEO / FORMAT_MPEG2Video, 720x480",
        "out \"Audio\" -> \"Tavrimo MPEG2 Audio decoder\" \"XForm In\": MEDIATYPE_Audio / "
        "MEDIASUBTYPE_MPEG1AudioPayload / FORMAT_WaveFormatEx, 48000 Hz, 2 ch",
        "\"XForm Out\" -> \"Video renderer\" \"Video In\": MEDIATYPE_Video",
        "\"XForm Out\" -> \"Audio renderer\" \"Audio In\": MEDIATYPE_Audio / MEDIASUBTYPE_PCM / "
        "FORMAT_WaveFormatEx, 48000 Hz, 2 ch, 16 bits"})
    EXPECT_NE(graph.find(expected), std::string::npos) << expected << "\n" << graph;

  // A PNG of 4 x 3 cells of 192 pixels with 4-pixel gaps.
  const std::vector<uint8_t> png = ReadAll(env.Path("sheet.png"));
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8), 0);
  EXPECT_EQ(std::memcmp(png.data() + 12, "IHDR", 4), 0);
  const uint32_t width = png[16] << 24 | png[17] << 16 | png[18] << 8 | png[19];
  EXPECT_EQ(width, 4u + 4 * (192 + 4));
}

// ---- Choosing streams --------------------------------------------------------------------------

// A second language is chosen by the file's stream number or by its place among the audio
// streams, and decodes as ffmpeg decodes that stream; the pictures stay as they are.
TEST(DecodeStreams, TheStreamAskedForIsTheOneDecoded) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  // Two languages of different codecs and tones: MP2 at 440 Hz (stream 1), AC-3 at 880 Hz (2).
  const std::string vob = env.Path("two.vob");
  const ProgramResult made = RunProgram(TAVRIMO_FFMPEG, {"-hide_banner",
                                                         "-nostdin",
                                                         "-loglevel",
                                                         "error",
                                                         "-f",
                                                         "lavfi",
                                                         "-i",
                                                         "testsrc2=s=176x144:r=25",
                                                         "-f",
                                                         "lavfi",
                                                         "-i",
                                                         "sine=f=440:sample_rate=48000",
                                                         "-f",
                                                         "lavfi",
                                                         "-i",
                                                         "sine=f=880:sample_rate=48000",
                                                         "-t",
                                                         "1",
                                                         "-map",
                                                         "0",
                                                         "-map",
                                                         "1",
                                                         "-map",
                                                         "2",
                                                         "-c:v",
                                                         "mpeg2video",
                                                         "-c:a:0",
                                                         "mp2",
                                                         "-c:a:1",
                                                         "ac3",
                                                         "-f",
                                                         "vob",
                                                         vob});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::vector<int16_t> first = FfmpegSamples(vob, AudioCodec::Mpeg, env.Path("first.pcm"), 0);
  const std::vector<int16_t> second =
      FfmpegSamples(vob, AudioCodec::Ac3, env.Path("second.pcm"), 1);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  ASSERT_NE(first, second);

  struct Case {
    std::vector<std::string> args;
    const std::vector<int16_t> *sound;
  };
  const Case cases[] = {{{}, &first},
                        {{"--audio-stream", "1"}, &first},
                        {{"--audio-stream", "2"}, &second},
                        {{"--audio-stream", "a:1"}, &second},
                        {{"--audio-stream", "a:0", "--video-stream", "v:0"}, &first},
                        {{"--audio-stream", "2", "--video-stream", "0"}, &second}};
  std::vector<uint8_t> pictures;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.empty() ? "default" : c.args[1]);
    std::vector<std::string> args = {vob,           "--quiet",        "--fps-mode",
                                     "passthrough", "--video-out",    env.Path("v.yuv"),
                                     "--audio-out", env.Path("a.wav")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramResult run = env.Decode(args);
    ASSERT_EQ(run.status, 0) << run.err;
    // The mono stream comes out on both sides; the sound is padded back to the pictures.
    const WavFile wav = ReadWav(env.Path("a.wav"));
    ASSERT_TRUE(wav.valid) << wav.problem;
    std::vector<int16_t> left;
    for (size_t i = 0; i < wav.samples.size(); i += 2) left.push_back(wav.samples[i]);
    const auto sound = std::find_if(left.begin(), left.end(), [](int16_t v) { return v != 0; });
    const auto want =
        std::find_if(c.sound->begin(), c.sound->end(), [](int16_t v) { return v != 0; });
    ASSERT_GE(left.end() - sound, c.sound->end() - want);
    EXPECT_TRUE(std::equal(want, c.sound->end(), sound));
    if (pictures.empty())
      pictures = ReadAll(env.Path("v.yuv"));
    else
      EXPECT_TRUE(ReadAll(env.Path("v.yuv")) == pictures);
  }
  EXPECT_FALSE(pictures.empty());
}

// ---- The negotiation trace ---------------------------------------------------------------------

// Each connection tried, every type offered in it, and who took or refused it and why: the
// renderer's refusals name its reason, every refusal its HRESULT.
TEST(DecodeTrace, EveryOfferAndItsAnswer) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const std::string good = FixturePath("ps_mp2.mpg");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {{"--format", "yuy2"},
       0,
       {"negotiation: 'File source'.Video -> 'Tavrimo MPEG2 Video decoder'.XForm In: connecting",
        "offers MEDIATYPE_Video / MEDIASUBTYPE_MPEG2_VIDEO / FORMAT_MPEG2Video, 720x480, 29.970 "
        "fps: "
        "taken by 'Tavrimo MPEG2 Video decoder'.XForm In",
        "'Tavrimo MPEG2 Video decoder'.XForm Out offers MEDIATYPE_Video / MEDIASUBTYPE_IYUV",
        "refused by 'Video renderer'.Video In, VFW_E_TYPE_NOT_ACCEPTED (0x8004022A): not the "
        "format asked for, yuy2",
        "MEDIASUBTYPE_YUY2 / FORMAT_VideoInfo2, 720x480, 29.970 fps: taken by 'Video "
        "renderer'.Video In",
        "'Tavrimo MPEG2 Video decoder'.XForm Out -> 'Video renderer'.Video In: connected",
        // The renderer's own wish comes first, and the source refuses what is not its stream.
        "'Audio renderer'.Audio In prefers (1) MEDIATYPE_Audio / MEDIASUBTYPE_PCM / "
        "FORMAT_WaveFormatEx, 48000 Hz, 2 ch, 16 bits",
        "refused by 'File source'.Audio, VFW_E_TYPE_NOT_ACCEPTED (0x8004022A): not the type of "
        "this stream",
        "'File source'.Audio -> 'Audio renderer'.Audio In: not connected, "
        "VFW_E_NO_ACCEPTABLE_TYPES",
        "'Tavrimo MPEG2 Audio decoder'.XForm Out -> 'Audio renderer'.Audio In: connected"}},
      {{"--format", "rgb32", "--audio-format", "fixed"},
       0,
       {"MEDIASUBTYPE_RGB32", "taken by 'Video renderer'.Video In",
        "44100 Hz, 2 ch, 16 bits: taken by 'Audio renderer'.Audio In"}},
      // Without the decoders registered the graph has nothing to connect to: the trace shows
      // the renderers refusing the coded stream, and the run fails as it would.
      {{"--decoders", "system"},
       1,
       {"'File source'.Video -> 'Video renderer'.Video In: not connected",
        "refused by 'Video renderer'.Video In, VFW_E_TYPE_NOT_ACCEPTED (0x8004022A): not pictures "
        "of a format the renderer writes"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args = {good, "--quiet", "--trace-negotiation"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramResult run = env.Decode(args, "", c.status ? env.EmptyRegistry() : "");
    EXPECT_EQ(run.status, c.status) << run.err;
    for (const std::string &part : c.says)
      EXPECT_NE(run.err.find(part), std::string::npos) << "'" << part << "' not in:\n" << run.err;
    // Every line is the trace's, but for a failure's own.
    for (const std::string &line : Lines(run.err))
      EXPECT_TRUE(line.rfind("negotiation: ", 0) == 0 ||
                  (c.status && line.rfind("tavrimo-decode: ", 0) == 0))
          << line;
  }
  // Without the option, nothing of it.
  const ProgramResult quiet = env.Decode({good, "--quiet"});
  EXPECT_EQ(quiet.err, "");
}

// ---- Listing and JSON ------------------------------------------------------------------------

// Every stream, as ffprobe lists them, with the decoder that takes it; as text and as JSON.
// A stream the decoder refuses for its declared size is listed as refused, with the decoder's
// reason, and the failed run names that reason too; before, both said only that the decoder
// took it, or that no filter did.
TEST(DecodeList, AStreamTheDecoderRefusesSaysWhy) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const std::string big = env.Path("big.m2v");
  // The encoder writes sizes that are multiples of 4096 only when told to.
  const ProgramResult made =
      Ffmpeg({"-f", "lavfi", "-i", "color=s=8192x4320:r=25", "-frames:v", "2", "-c:v", "mpeg2video",
              "-strict", "-1", "-q:v", "31", big});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string reason = "8192x4320 is beyond";

  ProgramResult run = env.Decode({big, "--list-streams"}, env.Path("list.txt"));
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<uint8_t> text = ReadAll(env.Path("list.txt"));
  const std::string listed(text.begin(), text.end());
  EXPECT_NE(listed.find("Tavrimo MPEG2 Video decoder refuses it"), std::string::npos) << listed;
  EXPECT_NE(listed.find(reason), std::string::npos) << listed;
  EXPECT_EQ(listed.find("decoder: "), std::string::npos) << listed;

  run = env.Decode({big, "--list-streams", "--json"}, env.Path("list.json"));
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<uint8_t> json = ReadAll(env.Path("list.json"));
  const auto stream = nlohmann::json::parse(json.begin(), json.end())["streams"][0];
  EXPECT_EQ(stream["decoder"], "");
  EXPECT_NE(stream["refused"].get<std::string>().find(reason), std::string::npos) << stream;

  run = env.Decode({big, "--video-out", env.Path("big.y4m")});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find(reason), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(env.Path("big.y4m")));
}

TEST(DecodeList, EveryStreamAsFfprobeSeesIt) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const std::string ts = env.Path("two.ts");
  const ProgramResult made =
      MakeTestFile(ts, "176x144", "", "1",
                   {"-map", "0:v", "-map", "1:a", "-map", "1:a", "-c:v", "mpeg2video", "-c:a:0",
                    "mp2", "-c:a:1", "aac", "-metadata:s:a:0", "language=eng", "-metadata:s:a:1",
                    "language=fra", "-f", "mpegts"});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string ffprobe = TAVRIMO_FFMPEG;
  ffprobe.replace(ffprobe.rfind("ffmpeg"), 6, "ffprobe");
  ASSERT_EQ(RunProgram(ffprobe, {"-v", "error", "-show_streams", "-of", "json", ts},
                       env.Path("ffprobe.json"))
                .status,
            0);
  const std::vector<uint8_t> probed = ReadAll(env.Path("ffprobe.json"));
  const auto reference = nlohmann::json::parse(probed.begin(), probed.end())["streams"];
  ASSERT_EQ(reference.size(), 3u);

  ProgramResult run = env.Decode({ts, "--list-streams"}, env.Path("list.txt"));
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<uint8_t> text = ReadAll(env.Path("list.txt"));
  const std::vector<std::string> lines = Lines(std::string(text.begin(), text.end()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("video mpeg2video 176x144 25.000 fps"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("decoder: Tavrimo MPEG2 Video decoder"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("audio mp2 44100 Hz 1 ch"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("language eng"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("audio aac"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("no registered decoder takes it"), std::string::npos) << lines[2];
  // Nothing was decoded, so nothing was written.
  EXPECT_TRUE(run.err.empty()) << run.err;

  run = env.Decode({ts, "--probe", "--json"}, env.Path("list.json"));
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<uint8_t> json = ReadAll(env.Path("list.json"));
  const auto listed = nlohmann::json::parse(json.begin(), json.end());
  EXPECT_EQ(listed["input"], ts);
  ASSERT_EQ(listed["streams"].size(), reference.size());
  for (size_t i = 0; i < reference.size(); ++i) {
    SCOPED_TRACE(i);
    const auto &got = listed["streams"][i];
    EXPECT_EQ(got["index"], reference[i]["index"]);
    EXPECT_EQ(got["codec"], reference[i]["codec_name"]);
    EXPECT_EQ(got["type"], reference[i]["codec_type"]);
    if (got["type"] == "audio") {
      EXPECT_EQ(std::to_string(got["sample_rate"].get<int>()), reference[i]["sample_rate"]);
      EXPECT_EQ(got["channels"], reference[i]["channels"]);
      EXPECT_EQ(got["language"], reference[i]["tags"]["language"]);
    } else {
      EXPECT_EQ(got["width"], reference[i]["width"]);
      EXPECT_EQ(got["height"], reference[i]["height"]);
    }
  }
  EXPECT_EQ(listed["streams"][2]["decoder"], "");

  // The summary as JSON, in numbers, on standard output.
  run = env.Decode({ts, "--json", "--audio-out", env.Path("a.wav")}, env.Path("summary.json"));
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<uint8_t> summaryBytes = ReadAll(env.Path("summary.json"));
  const auto summary = nlohmann::json::parse(summaryBytes.begin(), summaryBytes.end());
  EXPECT_EQ(summary["pictures"], 25);
  EXPECT_EQ(summary["width"], 176);
  EXPECT_EQ(summary["format"], "i420");
  EXPECT_EQ(summary["sample_rate"], 44100);
  EXPECT_EQ(summary["lost_pictures"], 0);
  EXPECT_EQ(summary["interrupted"], false);
  EXPECT_NEAR(summary["audio_seconds"].get<double>(),
              ReadWav(env.Path("a.wav")).samples.size() / 2 / 44100.0, 0.001);
  // No text summary beside it.
  EXPECT_TRUE(run.err.empty()) << run.err;
}

// ---- Failures -------------------------------------------------------------------------------

TEST(DecodeFailures, EachGivesOneLineAndItsStatus) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const std::string good = FixturePath("ps_mp2.mpg");
  const std::string missing = env.Path("missing.mpg");
  // Sound the decoders do not take (PCM), in a container the source reads.
  const std::string wav = env.Path("tone.mkv");
  ASSERT_EQ(
      RunProgram(TAVRIMO_FFMPEG, {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f",
                                  "lavfi", "-i", "sine=duration=0.1", "-c:a", "pcm_s16le", wav})
          .status,
      0);
  const std::string garbage = env.Path("garbage.mpg");
  {
    std::ofstream out(garbage, std::ios::binary);
    for (int i = 0; i < 4096; ++i) out.put(static_cast<char>((i * 7919) & 0x7F));
  }
  struct Case {
    const char *what;
    std::vector<std::string> args;
    bool emptyRegistry;
    int status;
    std::vector<std::string> says; // all in the one line
  };
  const std::vector<Case> cases = {
      {"missing file", {missing}, false, 1, {missing, "no such file"}},
      {"not a media file", {garbage}, false, 1, {garbage}},
      {"no decodable stream", {wav}, false, 1, {wav, "no stream the decoders take", "pcm_s16le"}},
      {"decoders not registered",
       {good},
       true,
       1,
       {good, "tavrimo-regsvr", "MEDIASUBTYPE_MPEG2_VIDEO"}},
      {"unwritable video output",
       {good, "--video-out", env.Path("no/such/dir/v.y4m")},
       false,
       1,
       {env.Path("no/such/dir/v.y4m")}},
      {"unwritable audio output",
       {good, "--audio-out", env.Path("no/such/dir/a.wav")},
       false,
       1,
       {env.Path("no/such/dir/a.wav")}},
      {"unwritable contact sheet",
       {good, "--thumbnails", env.Path("no/such/dir/t.png")},
       false,
       1,
       {env.Path("no/such/dir/t.png")}},
      {"video output full", {good, "--video-out", "/dev/full"}, false, 1, {good, "/dev/full"}},
      {"audio output full", {good, "--audio-out", "/dev/full"}, false, 1, {good, "/dev/full"}},
      {"video asked of a file without",
       {FixturePath("mp2_48k.mp2"), "--video-out", env.Path("v.yuv")},
       false,
       1,
       {"mp2_48k.mp2", "no video stream"}},
      {"unknown format", {good, "--format", "nv21"}, false, 2, {"unknown format 'nv21'"}},
      {"unknown delivery", {good, "--delivery", "bytes"}, false, 2, {"unknown delivery 'bytes'"}},
      {"timestamps and output to stdout",
       {good, "--timestamps", "-", "--video-out", "-"},
       false,
       2,
       {"standard output"}},
      {"unknown decoders", {good, "--decoders", "ffmpeg"}, false, 2, {"unknown decoders 'ffmpeg'"}},
      {"unknown option", {good, "--colour"}, false, 2, {"--colour"}},
      {"no input", {}, false, 2, {"INPUT"}},
      {"negative start", {good, "--start", "-2"}, false, 2, {"--start"}},
      {"start past the end", {good, "--start", "60"}, false, 2, {"--start", "past the end"}},
      {"frames of a file without pictures",
       {FixturePath("mp2_48k.mp2"), "--frames", "5"},
       false,
       2,
       {"--frames", "no video stream"}},
      {"start not a number", {good, "--start", "soon"}, false, 2, {"--start"}},
      {"start with 70 seconds in a minute",
       {good, "--start", "1:70"},
       false,
       2,
       {"--start", "'1:70'"}},
      {"start with too many fields", {good, "--start", "1:2:3:4"}, false, 2, {"--start"}},
      {"no duration", {good, "--duration", "0"}, false, 2, {"--duration"}},
      {"negative duration", {good, "-t", "-1"}, false, 2, {"--duration"}},
      {"no frames", {good, "--frames", "0"}, false, 2, {"--frames"}},
      {"no threads", {good, "--threads", "0"}, false, 2, {"--threads"}},
      {"unknown channels", {good, "--channels", "quad"}, false, 2, {"--channels"}},
      {"bits that are none", {good, "--bits", "20"}, false, 2, {"--bits"}},
      {"fixed with its own channels",
       {good, "--audio-format", "fixed", "--channels", "native"},
       false,
       2,
       {"--audio-format fixed"}},
      {"unknown log level", {good, "--loglevel", "loud"}, false, 2, {"--loglevel", "'loud'"}},
      {"audio stream that is video",
       {good, "--audio-stream", "0"},
       false,
       2,
       {"stream 0 of", "is video, not audio"}},
      {"audio stream past the last",
       {good, "--audio-stream", "a:1"},
       false,
       2,
       {"has 1 audio stream, so no audio stream 1"}},
      {"no such stream", {good, "--video-stream", "7"}, false, 2, {"has no stream 7"}},
      {"stream not a number",
       {good, "--video-stream", "a:0"},
       false,
       2,
       {"--video-stream", "'a:0'"}},
      {"stream the decoders do not take",
       {wav, "--audio-stream", "0"},
       false,
       1,
       {"pcm_s16le audio, which the decoders do not take"}},
      {"threads not a number", {good, "--threads", "all"}, false, 2, {"--threads"}},
      {"negative frames", {good, "--frames", "-1"}, false, 2, {"--frames", "'-1'"}},
      {"too many frames", {good, "--frames", "99999999999999999999999"}, false, 2, {"--frames"}},
      {"y4m of a packed format",
       {good, "--format", "yuy2", "--video-out", env.Path("v.y4m")},
       false,
       2,
       {".y4m", "yuy2"}},
      {"y4m of interleaved chroma",
       {good, "--format", "nv12", "--video-out", env.Path("v.y4m")},
       false,
       2,
       {".y4m", "nv12"}},
      {"thumbnails not png", {good, "--thumbnails", env.Path("t.jpg")}, false, 2, {".png"}},
      {"timeline not png",
       {good, "--timeline", env.Path("t.svg")},
       false,
       2,
       {"--timeline", ".png", "t.svg"}},
      {"unwritable timeline",
       {good, "--timeline", env.Path("no/such/dir/t.png")},
       false,
       1,
       {env.Path("no/such/dir/t.png")}},
      {"timeline over the contact sheet",
       {good, "--thumbnails", env.Path("t.png"), "--timeline", env.Path("./t.png")},
       false,
       2,
       {"name the same file"}},
      {"both outputs to stdout",
       {good, "--video-out", "-", "--audio-out", "-"},
       false,
       2,
       {"standard output"}},
      {"json with an output to stdout", {good, "--json", "--video-out", "-"}, false, 2, {"--json"}},
      {"listing a missing file", {missing, "--list-streams"}, false, 1, {"no such file"}},
      {"pictures to a container's name",
       {good, "--video-out", env.Path("v.mp4")},
       false,
       2,
       {"--video-out", "v.mp4", ".mp4 is not a format"}},
      {"sound to a coded format's name",
       {good, "--audio-out", env.Path("a.MP3")},
       false,
       2,
       {"--audio-out", ".mp3 is not a format"}},
      {"pictures to a sound file's name",
       {good, "--video-out", env.Path("v.wav")},
       false,
       2,
       {"--video-out", "sound file"}},
      {"both outputs to one new name",
       {good, "--video-out", env.Path("both.raw"), "--audio-out", env.Path("./both.raw")},
       false,
       2,
       {"name the same file"}},
      // ffmpeg's options, as its users type them: what to write here instead, never the help.
      {"ffmpeg's start", {good, "-ss", "2"}, false, 2, {"use --start for -ss"}},
      {"ffmpeg's input option",
       {"-i", good},
       false,
       2,
       {"-i is not needed", "'tavrimo-decode " + good + "'"}},
      {"ffmpeg's banner", {"-hide_banner", good}, false, 2, {"-hide_banner is not needed"}},
      {"ffmpeg's no video", {good, "-vn"}, false, 2, {"-vn is not needed", "--video-out"}},
      {"ffmpeg's no audio", {good, "-an"}, false, 2, {"-an is not needed", "--audio-out"}},
      {"ffmpeg's overwrite",
       {"-y", good},
       false,
       2,
       {"-y is not needed", "only when the run succeeds"}},
      {"ffmpeg's null output", {good, "-f", "null", "-"}, false, 2, {"-f null is not needed"}},
      {"ffmpeg's format", {good, "-f", "rawvideo"}, false, 2, {"-f is not needed"}},
      {"ffmpeg's picture count",
       {good, "-frames:v", "5"},
       false,
       2,
       {"use --frames for -frames:v"}},
      {"ffmpeg's old picture count",
       {good, "-vframes", "5"},
       false,
       2,
       {"use --frames for -vframes"}},
      {"ffmpeg's threads", {good, "-threads", "1"}, false, 2, {"use --threads for -threads"}},
      {"ffmpeg's log level",
       {"-loglevel", "error", good},
       false,
       2,
       {"use --loglevel for -loglevel"}},
      {"ffmpeg's stdin", {"-nostdin", good}, false, 2, {"-nostdin is not needed"}},
      {"ffmpeg's stop time", {good, "-to", "5"}, false, 2, {"use --duration for -to"}},
      {"a single-dash word of neither", {good, "-x"}, false, 2, {"unknown option -x"}},
      {"a single-dash word after an option's value",
       {good, "--start", "1", "-hwaccel", "auto"},
       false,
       2,
       {"unknown option -hwaccel"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = env.Path("failure.out");
    const ProgramResult run = env.Decode(c.args, out, c.emptyRegistry ? env.EmptyRegistry() : "");
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(ReadAll(out).empty()) << "standard output: " << Text(ReadAll(out));
    const std::vector<std::string> lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0].rfind("tavrimo-decode: ", 0), 0u) << lines[0];
    for (const std::string &part : c.says)
      EXPECT_NE(lines[0].find(part), std::string::npos) << "'" << part << "' not in: " << lines[0];
  }
}

TEST(DecodeFailures, AModuleGoneFromWhereItWasRegisteredIsNamed) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  const std::string copy = env.Path("Moved.ax");
  const std::vector<uint8_t> module = ReadAll(TAVRIMO_MODULE);
  std::ofstream(copy, std::ios::binary)
      .write(reinterpret_cast<const char *>(module.data()),
             static_cast<std::streamsize>(module.size()));
  const std::string registry = env.Path("moved-registry.json");
  ASSERT_EQ(RunProgram(TAVRIMO_REGSVR, {"-s", copy}, "", {"TAVRIMO_REGISTRY=" + registry}).status,
            0);
  std::remove(copy.c_str());

  const std::string input = FixturePath("ps_mp2.mpg");
  const ProgramResult run = env.Decode({input}, "", registry);
  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> lines = Lines(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_NE(lines[0].find(input), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Tavrimo MPEG2 Video decoder"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("could not be created"), std::string::npos) << lines[0];
}

TEST(DecodeFailures, ADamagedStreamDecodesWhatCanBeDecoded) {
  DecodeEnvironment env;
  REQUIRE_ENVIRONMENT(env);
  // Every 4th kilobyte overwritten and the file cut short in the middle of a packet.
  std::vector<uint8_t> bytes = tavrimo::test::ReadFile(FixturePath("ps_mp2.mpg"));
  for (size_t at = 20000; at + 512 < bytes.size(); at += 4096)
    std::fill(bytes.begin() + at, bytes.begin() + at + 512, static_cast<uint8_t>(0x5A));
  bytes.resize(bytes.size() - 3000);
  const std::string damaged = env.Path("damaged.mpg");
  std::ofstream(damaged, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  const ProgramResult run =
      env.Decode({damaged, "--video-out", env.Path("v.yuv"), "--audio-out", env.Path("a.wav")});
  EXPECT_EQ(run.status, 0) << run.err;
  // A warning that says what the damage cost, and the summary with it; no error.
  const std::vector<std::string> lines = Lines(run.err);
  ASSERT_EQ(lines.size(), 2u) << run.err;
  EXPECT_EQ(lines[0].rfind("tavrimo-decode: warning: '" + damaged +
                               "' is damaged: the decoders "
                               "dropped or concealed ",
                           0),
            0u)
      << lines[0];
  EXPECT_NE(lines[1].find("dropped or concealed"), std::string::npos) << lines[1];
  EXPECT_GT(ReadAll(env.Path("v.yuv")).size(), 0u);
  EXPECT_TRUE(ReadWav(env.Path("a.wav")).valid);

  // With one decoder thread a damaged file decodes the same on every run; --quiet keeps the
  // warning, which is no summary.
  std::vector<std::vector<uint8_t>> runs;
  for (int n = 0; n < 3; ++n) {
    const ProgramResult again =
        env.Decode({damaged, "--quiet", "--threads", "1", "--video-out", env.Path("t.yuv")});
    ASSERT_EQ(again.status, 0) << again.err;
    ASSERT_EQ(Lines(again.err).size(), 1u) << again.err;
    runs.push_back(ReadAll(env.Path("t.yuv")));
  }
  EXPECT_TRUE(runs[0] == runs[1] && runs[1] == runs[2]);
  // A whole file says nothing of damage.
  const ProgramResult whole = env.Decode({FixturePath("ps_mp2.mpg"), "--threads", "2"});
  EXPECT_EQ(whole.status, 0);
  EXPECT_EQ(whole.err.find("damaged"), std::string::npos) << whole.err;
  EXPECT_EQ(whole.err.find("dropped"), std::string::npos) << whole.err;

  // Each log level says what it names and what the levels below it say, and nothing more; the
  // exit status is the same at every level.
  struct Level {
    std::vector<std::string> args;
    size_t lines; // 0 and more: at least this many, for debug
    bool warning, summary;
  };
  const Level levels[] = {{{"--loglevel", "quiet"}, 0, false, false},
                          {{"--loglevel", "error"}, 0, false, false},
                          {{"--loglevel", "warning"}, 1, true, false},
                          {{"--loglevel", "info"}, 2, true, true},
                          {{"-v"}, 3, true, true}};
  for (const Level &level : levels) {
    SCOPED_TRACE(level.args[0] + " " + level.args.back());
    std::vector<std::string> args = {damaged, "--threads", "1"};
    args.insert(args.end(), level.args.begin(), level.args.end());
    const ProgramResult logged = env.Decode(args);
    EXPECT_EQ(logged.status, 0) << logged.err;
    const std::vector<std::string> said = Lines(logged.err);
    if (level.args[0] == "-v") {
      // Debug adds FFmpeg's own messages to the program's lines.
      EXPECT_GE(said.size(), level.lines) << logged.err;
      EXPECT_NE(logged.err.find("[mpeg"), std::string::npos) << logged.err;
    } else {
      EXPECT_EQ(said.size(), level.lines) << logged.err;
    }
    EXPECT_EQ(logged.err.find(": warning: ") != std::string::npos, level.warning) << logged.err;
    EXPECT_EQ(logged.err.find(" of audio ") != std::string::npos, level.summary) << logged.err;
  }
  // A failure is said from the error level up, and its status never changes.
  for (const char *level : {"quiet", "error"}) {
    SCOPED_TRACE(level);
    const ProgramResult failed = env.Decode({env.Path("missing.mpg"), "--loglevel", level});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(Lines(failed.err).size(), std::string(level) == "quiet" ? 0u : 1u) << failed.err;
  }
}

// ---- Help and version -----------------------------------------------------------------------

TEST(DecodeHelp, DocumentsEveryOptionAndTheExitStatuses) {
  DecodeEnvironment env;
  ASSERT_TRUE(env.Ready()) << env.Problem();
  const ProgramResult run = env.Decode({"--help"}, env.Path("help.txt"));
  EXPECT_EQ(run.status, 0);
  const std::vector<uint8_t> bytes = ReadAll(env.Path("help.txt"));
  const std::string help(bytes.begin(), bytes.end());
  for (const char *option : {"INPUT",          "--video-out",
                             "--audio-out",    "--format",
                             "--start",        "--frames",
                             "--delivery",     "--decoders",
                             "--thumbnails",   "--timeline",
                             "--graph",        "--quiet",
                             "--timestamps",   "chunks",
                             "--threads",      "--fps-mode",
                             "passthrough",    "'-' is standard input",
                             "--channels",     "--bits",
                             "--audio-format", "native51",
                             "--duration",     "[HH:]MM:SS",
                             "--list-streams", "--probe",
                             "--json",         "--no-accurate-seek",
                             "--raw",          "--loglevel",
                             "--verbose",      "debug",
                             "--video-stream", "--audio-stream",
                             "-map 0:a:N",     "--trace-negotiation",
                             "--help",         "--version",
                             "i420",           "iyuv",
                             "uyvy",           "yuy2",
                             "rgb32",          "packets",
                             ".y4m",           ".wav",
                             "Exit status",    "TAVRIMO_REGISTRY"})
    EXPECT_NE(help.find(option), std::string::npos) << option;

  const ProgramResult version = env.Decode({"--version"}, env.Path("version.txt"));
  EXPECT_EQ(version.status, 0);
  const std::vector<uint8_t> text = ReadAll(env.Path("version.txt"));
  EXPECT_EQ(std::string(text.begin(), text.end()).rfind("tavrimo-decode ", 0), 0u);
}

} // namespace
} // namespace tavrimo::host::test
