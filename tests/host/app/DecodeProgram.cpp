/*
 * Runs the decoder, the registration tool and the ffmpeg command line as child processes, and
 * turns what they write into values a test can compare. A DecodeEnvironment registers the module
 * into a registry in its own temporary folder when it is constructed, and its run methods hand
 * that registry to the decoder through TAVRIMO_REGISTRY. The runners wait for the child to end, so
 * an output file can be read as soon as a call returns. The WAV and Y4M readers load such a file
 * whole and describe a malformed one in `problem`; CompareConvertedAudio holds decoded sound
 * against the converter's model.
 */
#include "DecodeProgram.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tavrimo::host::test {

namespace {

// Put ahead of "-i" by both reference decodes, so "-threads 1" applies to the input, that is to
// ffmpeg's decoders.
std::vector<std::string> FfmpegArgs() {
  return {"-hide_banner", "-nostdin", "-loglevel", "error", "-threads", "1"};
}

// Reads byte by byte, so `at` needs no alignment, but the caller must have made sure that four
// bytes are there. The cast keeps a top byte of 0x80 or more out of an int's sign bit. Bytes 10 B1
// 02 00 give 0x0002B110, which is 176400.
uint32_t Le32(const std::vector<uint8_t> &b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t Le16(const std::vector<uint8_t> &b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

// Takes the bytes in the host's order, so little-endian data needs a little-endian host. An odd
// last byte is dropped: 5 bytes give 2 samples.
std::vector<int16_t> Samples(const std::vector<uint8_t> &bytes) {
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

} // namespace

// A failed registration is kept in ready_ and problem_, not thrown, so a test has to ask Ready()
// before it decodes.
DecodeEnvironment::DecodeEnvironment() {
  const ProgramResult reg = RunProgram(TAVRIMO_REGSVR, {"-s", TAVRIMO_MODULE}, "",
                                       {"TAVRIMO_REGISTRY=" + dir_.Path("registry.json")});
  ready_ = reg.status == 0;
  if (!ready_) problem_ = "tavrimo-regsvr failed (" + std::to_string(reg.status) + "): " + reg.err;
}

ProgramResult DecodeEnvironment::Decode(const std::vector<std::string> &args,
                                        const std::string &outPath,
                                        const std::string &registry) const {
  return RunProgram(
      TAVRIMO_DECODE, args, outPath,
      {"TAVRIMO_REGISTRY=" + (registry.empty() ? dir_.Path("registry.json") : registry)});
}

// inputPath is only fed into the pipe; it is not added to `args`.
ProgramResult DecodeEnvironment::DecodeFromPipe(const std::vector<std::string> &args,
                                                const std::string &inputPath,
                                                const std::string &outPath) const {
  return RunProgramWithInput(TAVRIMO_DECODE, args, inputPath, outPath,
                             {"TAVRIMO_REGISTRY=" + dir_.Path("registry.json")});
}

// `watched` is not passed to the decoder either: `args` must make it write there, or the signal
// goes out only when the wait for the file's growth runs out.
ProgramResult DecodeEnvironment::DecodeAndSignal(const std::vector<std::string> &args,
                                                 const std::string &watched, size_t bytes,
                                                 int signal, int thenSignal) const {
  return RunProgramAndSignal(TAVRIMO_DECODE, args,
                             {"TAVRIMO_REGISTRY=" + dir_.Path("registry.json")}, watched, bytes,
                             signal, thenSignal);
}

// What is read from the pipe is dropped. With fd 2 the result's `err` stays empty, as the error
// output went into the pipe.
ProgramResult DecodeEnvironment::DecodeIntoClosedPipe(const std::vector<std::string> &args, int fd,
                                                      size_t bytes) const {
  return RunProgramIntoClosedPipe(TAVRIMO_DECODE, args,
                                  {"TAVRIMO_REGISTRY=" + dir_.Path("registry.json")}, fd, bytes);
}

// `limit` goes into the script unquoted, so that "-n 6" splits into option and value. The shell
// takes the word after the script as $0 and the rest as $@, here the decoder and its arguments,
// quoted so that a space inside one survives. exec puts the decoder in the shell's place, so the
// status is the decoder's own; if ulimit refuses, && ends the shell with a failing status and
// nothing is decoded.
ProgramResult DecodeEnvironment::DecodeUnderUlimit(const std::string &limit,
                                                   const std::vector<std::string> &args,
                                                   const std::string &outPath) const {
  // The limit is the shell's, set for the program it becomes: this process keeps its own.
  std::vector<std::string> line = {"-c", "ulimit " + limit + " && exec \"$0\" \"$@\"",
                                   TAVRIMO_DECODE};
  line.insert(line.end(), args.begin(), args.end());
  return RunProgram("/bin/sh", line, outPath, {"TAVRIMO_REGISTRY=" + dir_.Path("registry.json")});
}

// Without a timeout program the decoder is started directly, and only the bound on file size
// holds.
ProgramResult DecodeEnvironment::DecodeWithin(const Bounds &bounds,
                                              const std::vector<std::string> &args,
                                              const std::string &outPath) const {
  std::string program = TAVRIMO_DECODE;
  std::vector<std::string> line;
  if (std::string(TAVRIMO_TIMEOUT).size() > 0) {
    // A program that does not end on the polite signal is killed five seconds later.
    program = TAVRIMO_TIMEOUT;
    line = {"-k", "5", std::to_string(bounds.seconds), TAVRIMO_DECODE};
  }
  line.insert(line.end(), args.begin(), args.end());
  // The limit on a file's size is inherited by the child: it is set here for the spawn alone
  // and given back at once. Ignored, the signal a write past it raises leaves the write to
  // fail, which the program reports as the failure it is.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  getrlimit(RLIMIT_FSIZE, &before);
  rlimit bounded = before;
  // A soft limit above the hard one would be refused, so the smaller is taken; with the default
  // bound and no hard limit that is 128 << 20 = 134217728 bytes. The hard limit stays as it was,
  // which is what lets the old soft limit be set again below.
  bounded.rlim_cur = std::min<rlim_t>(before.rlim_max, bounds.fileBytes);
  setrlimit(RLIMIT_FSIZE, &bounded);
  ProgramResult result =
      RunProgram(program, line, outPath, {"TAVRIMO_REGISTRY=" + dir_.Path("registry.json")});
  // Reached only after the child has ended, so during the run this process is under the bound too,
  // with any file its other threads write.
  setrlimit(RLIMIT_FSIZE, &before);
  return result;
}

bool HaveFfmpeg() {
  return std::string(TAVRIMO_FFMPEG).size() > 0 && access(TAVRIMO_FFMPEG, X_OK) == 0;
}

// ffmpeg applies options to the next file named, so order matters: -map, -fps_mode and -f must
// stand between the input and the "-" they belong to. That "-" is standard output, which goes to
// `scratch`. An empty result means a failed run or no picture.
std::vector<uint8_t> FfmpegPictures(const std::string &file, const std::string &scratch,
                                    bool constantRate, bool besideSound) {
  std::vector<std::string> args = FfmpegArgs();
  for (const char *a : {"-i", file.c_str(), "-map", "0:v:0"}) args.push_back(a);
  if (!constantRate) args.insert(args.end(), {"-fps_mode", "passthrough"});
  for (const char *a : {"-f", "rawvideo", "-pix_fmt", "yuv420p", "-"}) args.push_back(a);
  // A second output into the null muxer: the sound gets decoded, but adds no bytes to `scratch`.
  if (besideSound) args.insert(args.end(), {"-map", "0:a:0", "-f", "null", "-"});
  const ProgramResult run = RunProgram(TAVRIMO_FFMPEG, args, scratch);
  if (run.status != 0) return {};
  return ReadAll(scratch);
}

// The codec options go before "-i", where they choose and set up the decoder; after it they would
// concern the output. With n = 1, `stream` is "a:1", which gives "-c:a:1" for the decoder and
// "0:a:1" for the map.
std::vector<int16_t> FfmpegSamples(const std::string &file, AudioCodec codec,
                                   const std::string &scratch, int n) {
  std::vector<std::string> args = FfmpegArgs();
  const std::string stream = "a:" + std::to_string(n);
  if (codec == AudioCodec::Mpeg) args.insert(args.end(), {"-c:" + stream, "mp3float"});
  if (codec == AudioCodec::Ac3) args.insert(args.end(), {"-downmix", "stereo"});
  for (const std::string &a : {std::string("-i"), file, std::string("-map"), "0:" + stream,
                               std::string("-f"), std::string("s16le"), std::string("-")})
    args.push_back(a);
  const ProgramResult run = RunProgram(TAVRIMO_FFMPEG, args, scratch);
  if (run.status != 0) return {};
  return Samples(ReadAll(scratch));
}

// Walks the chunks from byte 12 and stops at the first data chunk. `valid` is set only if a fmt
// chunk of at least 16 bytes came before it; on failure the fields read so far stay filled in.
WavFile ReadWav(const std::string &path) {
  WavFile wav;
  const std::vector<uint8_t> b = ReadAll(path);
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
      std::memcmp(&b[8], "WAVE", 4) != 0) {
    wav.problem = "no RIFF WAVE header";
    return wav;
  }
  // A WAV written to a pipe leaves its sizes open.
  if (Le32(b, 4) != b.size() - 8 && Le32(b, 4) != 0xFFFFFFFFu) {
    wav.problem =
        "RIFF size " + std::to_string(Le32(b, 4)) + " for a file of " + std::to_string(b.size());
    return wav;
  }
  bool haveFormat = false;
  // A whole 8-byte chunk header must be left, which also keeps b.size() - body from wrapping below
  // zero.
  for (size_t at = 12; at + 8 <= b.size();) {
    uint32_t size = Le32(b, at + 4);
    const size_t body = at + 8;
    // A WAV written to a pipe leaves its data size open: the data runs to the end.
    if (size == 0xFFFFFFFFu && std::memcmp(&b[at], "data", 4) == 0)
      size = static_cast<uint32_t>(b.size() - body);
    // Has to come before the field reads and the copy below, which do no range checks of their
    // own.
    if (body + size > b.size()) {
      wav.problem = "a chunk runs past the end";
      return wav;
    }
    if (std::memcmp(&b[at], "fmt ", 4) == 0 && size >= 16) {
      wav.formatTag = Le16(b, body);
      wav.channels = Le16(b, body + 2);
      wav.rate = Le32(b, body + 4);
      wav.bytesPerSecond = Le32(b, body + 8);
      wav.blockAlign = Le16(b, body + 12);
      wav.bits = Le16(b, body + 14);
      // The extensible form is 40 bytes long. Its sub-format GUID starts at offset 24, and the
      // first two bytes hold the plain format tag, 1 for PCM.
      if (wav.formatTag == 0xFFFE && size >= 40) {
        wav.validBits = Le16(b, body + 18);
        wav.channelMask = Le32(b, body + 20);
        wav.subFormat = Le16(b, body + 24);
      }
      haveFormat = true;
    } else if (std::memcmp(&b[at], "data", 4) == 0) {
      if (!haveFormat) {
        wav.problem = "data before fmt";
        return wav;
      }
      wav.data.assign(b.begin() + body, b.begin() + body + size);
      wav.samples = Samples(wav.data);
      wav.valid = true;
      return wav;
    }
    // RIFF pads an odd chunk with one byte that its size leaves out: a body at 44 with size 5 puts
    // the next chunk at 44 + 5 + 1 = 50.
    at = body + size + (size & 1);
  }
  wav.problem = "no data chunk";
  return wav;
}

// With "-nostdin" nobody can answer the question whether to overwrite, hence "-y". Standard output
// is discarded, so `args` must name a file for any output that is wanted.
ProgramResult Ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"-hide_banner", "-nostdin", "-loglevel", "error", "-y"});
  return RunProgram(TAVRIMO_FFMPEG, args);
}

std::vector<LoggedSample> ReadTimestamps(const std::string &path) {
  std::vector<LoggedSample> samples;
  const std::vector<uint8_t> bytes = ReadAll(path);
  for (const std::string &line : Lines(std::string(bytes.begin(), bytes.end()))) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    LoggedSample s;
    std::string start, stop;
    int sync = 0, discontinuity = 0;
    in >> s.stream >> start >> stop >> s.length >> sync >> discontinuity;
    if (in.fail()) continue; // a line cut short by a run that was stopped
    // "-" is sorted out first because std::stod throws on text that is not a number.
    s.start = start == "-" ? -1 : std::stod(start);
    s.stop = stop == "-" ? -1 : std::stod(stop);
    s.sync = sync;
    s.discontinuity = discontinuity;
    samples.push_back(s);
  }
  return samples;
}

// A stream header with no frames after it is valid and has a Count() of 0. After a bad frame
// `valid` stays false, though the pictures before it are kept.
Y4mFile ReadY4m(const std::string &path) {
  Y4mFile y4m;
  const std::vector<uint8_t> b = ReadAll(path);
  const auto newline = std::find(b.begin(), b.end(), '\n');
  if (b.size() < 10 || std::memcmp(b.data(), "YUV4MPEG2 ", 10) != 0 || newline == b.end()) {
    y4m.problem = "no YUV4MPEG2 stream header";
    return y4m;
  }
  y4m.header.assign(b.begin(), newline);
  long width = 0, height = 0;
  std::istringstream fields(y4m.header);
  for (std::string field; fields >> field;) {
    if (field[0] == 'W') width = std::atol(field.c_str() + 1);
    if (field[0] == 'H') height = std::atol(field.c_str() + 1);
  }
  if (width <= 0 || height <= 0) {
    y4m.problem = "no picture size in '" + y4m.header + "'";
    return y4m;
  }
  // One full plane and two of half the width and height, rounded up: 5x3 gives 15 + 2 * 3 * 2 = 27
  // bytes. The header's colour field is not looked at, so any other layout is measured as 4:2:0
  // too.
  y4m.pictureSize =
      static_cast<size_t>(width * height + 2 * ((width + 1) / 2) * ((height + 1) / 2));
  // Each turn starts on a frame header, whose end is searched for because FRAME may carry
  // parameters. Picture bytes can hold a newline as well, so they are skipped by size, not
  // searched.
  for (auto at = newline + 1; at != b.end();) {
    const auto end = std::find(at, b.end(), '\n');
    if (end == b.end() || end - at < 5 || std::memcmp(&*at, "FRAME", 5) != 0) {
      y4m.problem = "a frame header is missing at byte " + std::to_string(at - b.begin());
      return y4m;
    }
    if (static_cast<size_t>(b.end() - (end + 1)) < y4m.pictureSize) {
      y4m.problem = "the last picture is cut short";
      return y4m;
    }
    y4m.pictures.insert(y4m.pictures.end(), end + 1, end + 1 + static_cast<long>(y4m.pictureSize));
    at = end + 1 + static_cast<long>(y4m.pictureSize);
  }
  y4m.valid = true;
  return y4m;
}

// Walks both streams in step and stops at the first difference that a block end cannot explain.
// `rate` must not be 0.
std::string CompareConvertedAudio(const std::vector<int16_t> &got,
                                  const std::vector<int16_t> &source, int channels, int rate) {
  using namespace audiotest;
  const std::vector<StereoFrame> frames = Frames(got);
  const std::vector<StereoFrame> expected = ModelConvert(source, channels, rate);
  // The converter's phase runs on from block to block, so the stream converts as one block;
  // but each block's length is worked out on its own, so where the two disagree a block ends
  // with a silent frame or one frame short. Rates the converter maps frame for frame or frame
  // to two frames have no such ends.
  const bool exact = 44100 % rate == 0;
  // 48000 Hz is not exact, so 88200 output frames may hold 88200 / 2000 + 2 = 46 odd ones; 22050
  // Hz is exact and may hold none.
  const size_t allowed = exact ? 0 : frames.size() / 2000 + 2;
  size_t i = 0, j = 0, silent = 0, dropped = 0;
  while (i < frames.size() && j < expected.size()) {
    // Equality is tried first, so silence that the model has too is not counted. For a model of A
    // B C, an output of A 0 B C counts one silent frame and A C one dropped frame. Two model
    // frames missing in a row fit no case and end the comparison.
    if (frames[i] == expected[j]) {
      ++i, ++j;
    } else if (!exact && frames[i] == StereoFrame{}) {
      ++i, ++silent;
    } else if (!exact && j + 1 < expected.size() && frames[i] == expected[j + 1]) {
      ++j, ++dropped;
    } else {
      return "output frame " + std::to_string(i) + " is (" + std::to_string(frames[i].left) + "," +
             std::to_string(frames[i].right) + "), the model's frame " + std::to_string(j) + " (" +
             std::to_string(expected[j].left) + "," + std::to_string(expected[j].right) + ")";
    }
  }
  // What is left of either stream counts against the allowance, so a truncated output does not
  // pass for a match.
  silent += frames.size() - i;
  dropped += expected.size() - j;
  if (silent + dropped > allowed)
    return std::to_string(silent) + " silent frames and " + std::to_string(dropped) +
           " frames missing at block ends, more than " + std::to_string(allowed) + " (got " +
           std::to_string(frames.size()) + " frames, the model " + std::to_string(expected.size()) +
           ")";
  return {};
}

} // namespace tavrimo::host::test
