// tavrimo-decode run on the fixtures with Transform.ax registered into a registry of the
// test's own, and the ffmpeg command line's decode of the same files to hold it against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ProgramRun.h"
#include "TestFilters.h"
#include "source/audio/ConverterModel.h"

namespace tavrimo::host::test {

// A temporary folder with a registry in which Transform.ax is registered.
class DecodeEnvironment {
public:
  DecodeEnvironment();
  // An empty registry, for the runs that must find no decoder.
  std::string EmptyRegistry() const { return dir_.Path("empty-registry.json"); }
  std::string Path(const std::string &name) const { return dir_.Path(name); }
  bool Ready() const { return ready_; }
  const std::string &Problem() const { return problem_; }

  // tavrimo-decode with these arguments, this environment's registry.
  ProgramResult Decode(const std::vector<std::string> &args, const std::string &outPath = "",
                       const std::string &registry = "") const;
  // The same, the file at inputPath piped into standard input.
  ProgramResult DecodeFromPipe(const std::vector<std::string> &args, const std::string &inputPath,
                               const std::string &outPath = "") const;
  // The same, with `signal` sent once the file written to `watched` has passed `bytes`, and
  // `thenSignal` (when not 0) right after it.
  ProgramResult DecodeAndSignal(const std::vector<std::string> &args, const std::string &watched,
                                size_t bytes, int signal, int thenSignal = 0) const;
  // The same, with standard output (fd 1) or error (fd 2) a pipe closed by its reader after
  // `bytes` (RunProgramIntoClosedPipe).
  ProgramResult DecodeIntoClosedPipe(const std::vector<std::string> &args, int fd,
                                     size_t bytes) const;
  // The same, run from /bin/sh under `ulimit LIMIT` ("-v 300000": an address space that may
  // leave no room for a thread; "-n 6": a few descriptors).
  ProgramResult DecodeUnderUlimit(const std::string &limit, const std::vector<std::string> &args,
                                  const std::string &outPath = "") const;

  // How far a run that goes wrong may go: one that outlives `seconds` is ended (status 124,
  // timeout's), and no file it writes may grow past `fileBytes` (the write fails, EFBIG), so
  // that an output that grows without end fails the run in place of filling the disk.
  struct Bounds {
    int seconds = 60;
    uint64_t fileBytes = uint64_t{128} << 20;
  };
  // tavrimo-decode within those bounds, standard output into outPath.
  ProgramResult DecodeWithin(const Bounds &bounds, const std::vector<std::string> &args,
                             const std::string &outPath = "") const;

private:
  TempDir dir_;
  bool ready_ = false;
  std::string problem_;
};

// The ffmpeg command line, when there is one.
bool HaveFfmpeg();
// In a test: fails it when the environment could not be made, skips it without ffmpeg.
#define REQUIRE_DECODE_ENVIRONMENT(env)                                                            \
  do {                                                                                             \
    ASSERT_TRUE((env).Ready()) << (env).Problem();                                                 \
    if (!HaveFfmpeg()) GTEST_SKIP() << "the ffmpeg command line is not installed";                 \
  } while (0)
// The first video stream as I420 (yuv420p), back to back: at its constant rate, ffmpeg's
// default for a raw file, which repeats a picture whose time says so; or each picture once.
// besideSound: the sound is decoded in the same run, as tavrimo-decode always does; a stream
// that starts after the other then has its first picture repeated back to the other's start.
std::vector<uint8_t> FfmpegPictures(const std::string &file, const std::string &scratch,
                                    bool constantRate = true, bool besideSound = false);

enum class AudioCodec { Mpeg, Ac3, Lpcm };
// The audio stream `n` (counted among the audio streams, from 0) as interleaved 16-bit samples
// at its own rate: MPEG audio through mp3float (the decoder the audio filter uses), AC-3
// downmixed to stereo.
std::vector<int16_t> FfmpegSamples(const std::string &file, AudioCodec codec,
                                   const std::string &scratch, int n = 0);

struct WavFile {
  bool valid = false;
  std::string problem;
  uint16_t formatTag = 0, channels = 0, bits = 0, blockAlign = 0;
  uint32_t rate = 0, bytesPerSecond = 0;
  // WAVE_FORMAT_EXTENSIBLE only: the valid bits, the speakers and the sample coding's tag.
  uint16_t validBits = 0, subFormat = 0;
  uint32_t channelMask = 0;
  std::vector<int16_t> samples; // the data as 16-bit samples
  std::vector<uint8_t> data;    // as it is
};
// A WAV file; one whose data size is left open (written to a pipe) runs to the end.
WavFile ReadWav(const std::string &path);

// The ffmpeg command line with these arguments, quiet but for errors, overwriting its outputs.
ProgramResult Ffmpeg(std::vector<std::string> args);

// A line of a --timestamps log: a sample a renderer received.
struct LoggedSample {
  std::string stream;
  double start = -1, stop = -1; // -1: none
  long length = 0;
  bool sync = false, discontinuity = false;
};
// Every sample of the log at `path`, in the order received.
std::vector<LoggedSample> ReadTimestamps(const std::string &path);

// A YUV4MPEG2 file of 4:2:0 pictures.
struct Y4mFile {
  bool valid = false;
  std::string problem;
  std::string header; // the stream header without its newline
  size_t pictureSize = 0;
  std::vector<uint8_t> pictures; // back to back without their frame headers, as ffmpeg's raw
  size_t Count() const { return pictureSize ? pictures.size() / pictureSize : 0; }
};
Y4mFile ReadY4m(const std::string &path);

// Empty when `got` (16-bit stereo at 44100 Hz) is `source` (channels, rate) through the
// converter's model, give or take a frame at a few block ends for rates that do not divide
// 44100; else where it went wrong.
std::string CompareConvertedAudio(const std::vector<int16_t> &got,
                                  const std::vector<int16_t> &source, int channels, int rate);

} // namespace tavrimo::host::test
