// The command line of tavrimo-decode.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "filters/FileSourceFilter.h"
#include "filters/VideoFileRenderer.h"

namespace tavrimo::host {

// What goes to standard error, as ffmpeg's -loglevel names it: quiet nothing, error the
// failures, warning also the warnings, info (the default) also the progress and the summary,
// debug also FFmpeg's own messages and the decoders' debugger texts.
enum class LogLevel { Quiet, Error, Warning, Info, Debug };

struct DecodeOptions {
  std::string input;
  std::string videoOut; // empty: pictures are decoded and counted only
  std::string audioOut; // empty: sound is decoded and counted only
  VideoFormat format = VideoFormat::Any;
  // Which video and which audio stream to decode (default: the first the decoders take).
  StreamChoice videoStream, audioStream;
  double startSeconds = 0;
  double durationSeconds = 0; // 0: to the end
  // True (the default, as ffmpeg): the output starts at the start time itself, the pictures
  // before it decoded but not written and the sound cut to the sample; false: at the key frame
  // decoding resumes at.
  bool accurateSeek = true;
  uint64_t frames = 0; // 0: every picture
  Delivery delivery = Delivery::Frames;
  size_t chunkBytes = 65536; // the sample size of Delivery::Chunks
  std::string timestamps;    // empty: no time-stamp log
  std::string thumbnails;    // empty: no contact sheet
  std::string timeline;      // empty: no timeline picture
  // True: the decoders registered under Transform.ax's filter names go into the graph first, as
  // applications that prefer a decoder do; false (--decoders system): merit alone chooses.
  bool preferOwnDecoders = true;
  // True (--audio-format native, the default): the sound at the stream's own rate, stereo
  // 16-bit, the samples as decoded; false (fixed): 44100 Hz stereo 16-bit, converted.
  bool nativeAudio = true;
  // With the stream's own rate: all its channels (--channels native), and its 24 bits where it
  // has them (--bits 24); else stereo 16-bit.
  bool nativeChannels = false;
  int bits = 16;
  // True (--fps-mode cfr, the default): the picture file is a constant-rate one, pictures
  // repeated or dropped by their times, as ffmpeg writes raw and Y4M files; false
  // (passthrough): each picture once.
  bool constantRate = true;
  // The video decoder's worker threads; 0: its own choice. 1 makes a damaged stream decode the
  // same on every run.
  int threads = 0;
  bool graph = false;
  // Prints each connection the graph tries, with every type offered and its answer.
  bool traceNegotiation = false;
  // Standard output gets raw bytes, not Y4M or WAV.
  bool raw = false;
  // Lists the streams instead of decoding.
  bool listStreams = false;
  // The summary (or the listing) as one JSON object on standard output.
  bool json = false;
  bool quiet = false;
  LogLevel logLevel = LogLevel::Info;
};

// Exit statuses of the program.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitDecodeFailed = 1;
inline constexpr int kExitUsage = 2;

struct ParsedCommandLine {
  // Set when the program is to go on and decode; otherwise exitStatus says how it ends (after
  // --help, --version or a usage error, whose text has been written).
  std::optional<DecodeOptions> options;
  int exitStatus = kExitSuccess;
};

// Parses argv; --help and --version go to `out`, usage errors to `err` as one line.
ParsedCommandLine ParseDecodeOptions(int argc, const char *const *argv, std::ostream &out,
                                     std::ostream &err);

std::string DecodeVersionText();

} // namespace tavrimo::host
