/*
 * Turns the command line into a DecodeOptions, or into help, version text or a one-line usage
 * error with its exit status. ParseDecodeOptions first looks through the raw words for --version
 * and for foreign single-dash options, then lets CLI11 fill plain strings and fields. After that
 * it converts the strings with the small parsers above it and tests the options against each
 * other. The first problem found ends the parse, and the options reach the result only after the
 * last test has passed.
 */
#include "app/DecodeOptions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/TimelinePlot.h"
#include "filters/HostPlatform.h"

#ifndef TAVRIMO_VERSION
// Stands in when the build defines no version.
#define TAVRIMO_VERSION "unknown"
#endif

namespace tavrimo::host {

namespace {

constexpr const char *kProgram = "tavrimo-decode";
// The largest sample --delivery chunks makes: 64 MiB.
constexpr uint64_t kMaxChunkBytes = 64u << 20;

// CLI11 says "--format: ..." over several lines at times; one line is what a failure gets.
std::string OneLine(std::string text) {
  // Works on its own copy. Trailing blanks go too, so that a message ending in a line break still
  // joins neatly with the " (see ... --help)" that follows it.
  for (char &c : text)
    if (c == '\n' || c == '\r') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

} // namespace

std::string DecodeVersionText() {
  return std::string(kProgram) + " " + TAVRIMO_VERSION +
         " (Tavrimo Transform: MPEG-1/2 video and MPEG audio / AC-3 / DVD LPCM decoders)";
}

namespace {

// A time as seconds ("90", "2.5") or as [HH:]MM:SS[.fraction] ("1:30", "01:02:03.250"), as
// ffmpeg takes it; false for anything else, a negative time included.
bool ParseTime(const std::string &text, double *seconds) {
  // *seconds is written only on success, so a refused text leaves the caller's value as it was.
  if (text.empty()) return false;
  std::vector<std::string> parts;
  size_t from = 0;
  // Empty fields are kept as parts, so that "1::2" and "5:" are refused below instead of being
  // read as something shorter.
  for (size_t colon; (colon = text.find(':', from)) != std::string::npos; from = colon + 1)
    parts.push_back(text.substr(from, colon - from));
  parts.push_back(text.substr(from));
  if (parts.size() > 3) return false;
  double total = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string &part = parts[i];
    // A lone number is both first and last: it may have a fraction and is not held below 60, so
    // "90" is a minute and a half.
    const bool last = i + 1 == parts.size();
    // Digits, and a fraction only in the seconds.
    if (part.empty() ||
        part.find_first_not_of(last ? "0123456789." : "0123456789") != std::string::npos ||
        part.front() == '.' || std::count(part.begin(), part.end(), '.') > 1)
      return false;
    // The characters are already checked, so signs, exponents, "inf" and hexadecimal never get
    // here. "5." passes as 5, while ".5" was refused for its leading point.
    const double value = std::strtod(part.c_str(), nullptr);
    // Minutes and seconds under a field above them stay below 60.
    if (i > 0 && value >= 60) return false;
    // Each field moves those before it up by a factor of 60: "01:02:03.250" goes 1, 62, 3723.25.
    total = total * 60 + value;
  }
  // A very long run of digits can overflow to infinity; this refuses it, and anything over 1e9
  // seconds.
  if (!std::isfinite(total) || total > 1e9) return false;
  *seconds = total;
  return true;
}

// Empty when the output's name says a file this program writes: Y4M, WAV or raw bytes under
// any name that claims no other format; else why not. A name that claims a container or a
// coded format (out.mp4) would hold raw bytes under a name that lies.
std::string OutputNameProblem(const std::string &path, bool video) {
  // Both kinds of slash end the directory part, so a dot in a directory's name is not taken for an
  // extension.
  const size_t slash = path.find_last_of("/\\");
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  const size_t dot = name.rfind('.');
  // No extension to judge: an empty path (option not given), "-" for standard output, "out" and
  // ".pcm" all pass here.
  if (dot == std::string::npos || dot == 0) return {};
  std::string extension = name.substr(dot + 1);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be in a plain char.
  for (char &c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // wav and y4m are missing on purpose: each is right for one kind of output, and the test below
  // refuses it for the other.
  static constexpr const char *kOtherFormats[] = {
      "mp4",  "m4v",  "mkv",  "webm", "avi", "mov", "wmv",  "flv", "ts",   "m2ts", "mts",
      "mpg",  "mpeg", "vob",  "m2v",  "m1v", "mpv", "h264", "264", "hevc", "265",  "ogv",
      "3gp",  "mxf",  "mp3",  "mp2",  "mpa", "ac3", "aac",  "m4a", "flac", "ogg",  "oga",
      "opus", "wma",  "aiff", "aif",  "caf", "mka", "png",  "jpg", "jpeg", "gif",  "bmp"};
  const std::string quoted = "'" + path + "'";
  if (extension == (video ? "wav" : "y4m"))
    return quoted + " names a " + (video ? "sound" : "picture") + " file; " +
           (video ? "pictures go to .y4m or raw" : "sound goes to .wav or raw");
  for (const char *other : kOtherFormats)
    if (extension == other)
      return quoted + ": ." + extension + " is not a format this program writes; " +
             (video ? "use .y4m, or any other name for raw pictures (.yuv)"
                    : "use .wav, or any other name for raw samples (.pcm)");
  // Any other extension passes, the empty one of "out." included.
  return {};
}

// "N" (the file's stream N) or "K:N" (the N-th stream of kind K, from 0).
bool ParseStreamChoice(const std::string &text, char kind, StreamChoice *choice) {
  // With kind 'v', "v:1" is the second video stream and "1" the file's stream 1. "a:1" and a bare
  // "v:" keep their letter and fail as numbers. The choice is changed even when the result is
  // false, so a caller must not use it then.
  std::string_view number = text;
  choice->by = StreamChoice::By::Index;
  if (text.size() > 2 && text[0] == kind && text[1] == ':') {
    number.remove_prefix(2);
    choice->by = StreamChoice::By::OfKind;
  }
  // from_chars skips no blanks and takes no plus sign. The end test refuses "1x", and the last
  // test a number below 0.
  const auto [end, error] =
      std::from_chars(number.data(), number.data() + number.size(), choice->number);
  return error == std::errc() && end == number.data() + number.size() && choice->number >= 0;
}

// An ffmpeg option that this program does not have, given as ffmpeg takes it ("-ss 2"): the
// one line that says what to write here instead. `next` is the word after it (empty at the
// end). Empty when ffmpeg has no such option that this program has an answer for.
std::string FfmpegHabit(const std::string &word, const std::string &next) {
  // Words are compared whole, so an option with a stream suffix matches only if it is listed with
  // it, as -frames:v is.
  static constexpr std::pair<const char *, const char *> kInstead[] = {
      {"-ss", "--start"},        {"-vframes", "--frames"},
      {"-frames:v", "--frames"}, {"-frames", "--frames"},
      {"-threads", "--threads"}, {"-loglevel", "--loglevel"},
      {"-pix_fmt", "--format"},  {"-version", "--version"},
      {"-help", "--help"},       {"-nostats", "--quiet"},
      {"-ac", "--channels"},     {"-map", "--video-stream or --audio-stream"}};
  for (const auto &[ffmpeg, ours] : kInstead)
    if (word == ffmpeg) return std::string("use ") + ours + " for " + ffmpeg;
  static constexpr std::pair<const char *, const char *> kNotNeeded[] = {
      {"-y", "an output is replaced only when the run succeeds"},
      {"-hide_banner", "there is no banner"},
      {"-nostdin", "standard input is read only when the input is '-'"},
      {"-vn", "without --video-out no picture is written"},
      {"-an", "without --audio-out no sound is written"}};
  for (const auto &[ffmpeg, why] : kNotNeeded)
    if (word == ffmpeg) return std::string(ffmpeg) + " is not needed: " + why;
  // The two count differently: -ss 10 -to 25 corresponds to --start 10 --duration 15.
  if (word == "-to")
    return "use --duration for -to: it takes the length from --start, not the time to stop at";
  if (word == "-i")
    return "-i is not needed: give the input itself, as in '" + std::string(kProgram) + " " +
           (next.empty() ? "FILE" : next) + "'";
  // This has to come before the plain -f case below, which would otherwise answer for it.
  if (word == "-f" && next == "null")
    return "-f null is not needed: without --video-out and --audio-out the streams are decoded "
           "and counted only";
  if (word == "-f")
    return "-f is not needed: the input's format is read from the file, an output's from its "
           "name (.y4m, .wav, else raw)";
  return {};
}

// Empty when every single-dash word of the command line is one of `app`'s short options (or
// a value an option takes); else the one line a usage error says about the first that is not:
// what to use instead of an ffmpeg option, or that the option is unknown. Without this, CLI11
// reads "-vn" as -v and -n, and "-hide_banner" as a run of short flags that asks for the help.
std::string ForeignOption(const CLI::App &app, int argc, const char *const *argv) {
  // Flags expect no value, so their minimum is 0. An unknown name gives a null option and counts
  // as taking none.
  const auto takesValue = [&](const std::string &name) {
    const CLI::Option *option = app.get_option_no_throw(name);
    return option != nullptr && option->get_expected_min() > 0;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") break; // the rest are positional
    if (word.rfind("--", 0) == 0) {
      // The next word belongs to this option and is skipped, so that a value that looks like an
      // option is not reported. "--start=5" carries its value in itself. Unknown double-dash words
      // are left for CLI11 to refuse.
      if (word.find('=') == std::string::npos && takesValue(word)) ++i;
      continue;
    }
    // '-' alone is standard input, "-2" a number.
    if (word.size() < 2 || word[0] != '-' || !std::isalpha(static_cast<unsigned char>(word[1])))
      continue;
    // A short option of this program, written on its own, with its value if it takes one in the
    // next word.
    if (app.get_option_no_throw(word) != nullptr) {
      if (takesValue(word)) ++i;
      continue;
    }
    // This must come before the attached-value test: "-to" and "-threads" both start with -t and
    // would pass there as a duration of "o" or "hreads".
    if (std::string habit = FfmpegHabit(word, i + 1 < argc ? argv[i + 1] : ""); !habit.empty())
      return habit;
    // A short option with its value attached ("-t5"), as CLI11 takes it.
    if (takesValue(word.substr(0, 2))) continue;
    return "unknown option " + word;
  }
  return {};
}

} // namespace

ParsedCommandLine ParseDecodeOptions(int argc, const char *const *argv, std::ostream &out,
                                     std::ostream &err) {
  ParsedCommandLine result;
  DecodeOptions options;
  // Options with a fixed set of words, and times and counts, are read as text first, so that the
  // checks after the parse can refuse them in this program's own words. The values here are what
  // holds when an option is not given; an empty format means that none was asked for.
  std::string format, delivery = "frames", framesText, decoders = "tavrimo", fpsMode = "cfr",
                      audioFormat = "native", channels = "stereo", startText, durationText,
                      logLevel = "info";
  // Registered below so that the help lists the option; the scan before the parse is what answers
  // it.
  bool version = false;

  CLI::App app("Decodes the MPEG video and sound of a file through a DirectShow filter graph, "
               "with the decoders registered by tavrimo-regsvr.",
               kProgram);
  app.add_option("INPUT", options.input,
                 "The file to decode (program stream, VOB, transport "
                 "stream or elementary stream); '-' is standard input. A pipe or standard input is "
                 "read once, from its start")
      ->required();
  app.add_option("--video-out", options.videoOut,
                 "Write the pictures to PATH: YUV4MPEG2 when it ends in .y4m (i420, iyuv and "
                 "yv12 only), else the pictures' bytes back to back, rows top down (a name that "
                 "claims another format, as .mp4, is refused); '-' is standard output, as Y4M "
                 "unless --raw")
      ->type_name("PATH");
  app.add_option("--audio-out", options.audioOut,
                 "Write the sound to PATH: a WAV file when it ends in .wav, else raw "
                 "little-endian 16-bit samples (a name that claims another format, as .mp3, "
                 "is refused); '-' is standard output, as WAV unless --raw")
      ->type_name("PATH");
  // Kept as text because "N" and "v:N" mean different things; ParseStreamChoice tells them apart
  // after the parse.
  std::string videoStream, audioStream;
  app.add_option("--video-stream", videoStream,
                 "Decode this video stream: N is the file's stream N, as --list-streams numbers "
                 "them; v:N the N-th video stream counted from 0, as ffmpeg's -map 0:v:N "
                 "(default: the first the decoder takes)")
      ->type_name("N|v:N");
  app.add_option("--audio-stream", audioStream,
                 "Decode this audio stream (a second DVD language): N is the file's stream N, "
                 "as --list-streams numbers them; a:N the N-th audio stream counted from 0, as "
                 "ffmpeg's -map 0:a:N (default: the first the decoder takes)")
      ->type_name("N|a:N");
  app.add_option(
         "--format", format,
         "Picture format asked of the video decoder: i420, iyuv, uyvy, yuy2, rgb32, nv12 or "
         "yv12 (default: the decoder's first offer, i420)")
      ->type_name("FORMAT");
  app.add_option("--start", startText,
                 "Start at this time (seconds, or [HH:]MM:SS[.mmm]) exactly, as ffmpeg does: "
                 "decoding resumes at the key frame at or before it, the pictures before the "
                 "time are decoded but not written and the sound is cut to the sample")
      ->type_name("TIME");
  // A separate variable, so that --no-accurate-seek wins over --accurate-seek in whatever order
  // they are given.
  bool keyFrameStart = false;
  app.add_flag("--no-accurate-seek", keyFrameStart,
               "Start at the key frame at or before --start, with everything from there, "
               "instead of at the start time itself (the default: the pictures before it are "
               "decoded but not written, the sound cut to the sample)");
  app.add_flag("--accurate-seek", options.accurateSeek, "The default; see --no-accurate-seek");
  app.add_option("-t,--duration", durationText,
                 "Write this much (seconds, or [HH:]MM:SS[.mmm]) from the start: pictures and "
                 "sound end together")
      ->type_name("TIME");
  app.add_option("--frames", framesText, "Stop after N pictures (sound stops with them)")
      ->type_name("N");
  app.add_option("--audio-format", audioFormat,
                 "native (the default): the sound at the stream's own rate, stereo 16-bit, as "
                 "decoded; native51: with all its channels (as --channels native); fixed: "
                 "44100 Hz stereo 16-bit, the decoder's first offer, converted")
      ->type_name("native|native51|fixed");
  app.add_option("--channels", channels,
                 "stereo (the default) or native: every channel of the stream (5.1 AC-3, LPCM "
                 "of up to 8), as a WAVE_FORMAT_EXTENSIBLE WAV; at the stream's own rate")
      ->type_name("stereo|native");
  // A value outside the set makes CLI11 throw, and the ParseError handler turns that into a usage
  // error. The range of --threads, both ends included, works the same way.
  app.add_option("--bits", options.bits,
                 "16 (the default) or 24: 24-bit samples where the stream has them (20- and "
                 "24-bit DVD LPCM); at the stream's own rate")
      ->type_name("16|24")
      ->check(CLI::IsMember({16, 24}));
  app.add_option("--fps-mode", fpsMode,
                 "cfr (the default): the picture file is a constant-rate one, as ffmpeg writes "
                 "it: a picture the stream shows longer (3:2 pulldown) or that comes after a "
                 "gap of up to 10 s is repeated, one whose time the file has passed dropped, so "
                 "pictures and sound last equally long (a time further off is a jump, which the "
                 "pictures after it follow on from); passthrough: every decoded picture once")
      ->type_name("cfr|passthrough");
  app.add_option("--threads", options.threads,
                 "Worker threads of the video decoder (default: the decoder's choice); 1 makes a "
                 "damaged file decode the same on every run")
      ->type_name("N")
      ->check(CLI::Range(1, 64));
  // The optional :BYTES is split off by hand after the parse.
  app.add_option("--delivery", delivery,
                 "How the source hands out the streams: frames (whole frames, the default), "
                 "packets (the container's payloads as they lie) or chunks[:BYTES] (an "
                 "elementary stream's bytes in samples of BYTES, 65536 unless given, without "
                 "times, as a plain file reader)")
      ->type_name("frames|packets|chunks[:BYTES]");
  app.add_option("--timestamps", options.timestamps,
                 "Write one line per sample the renderers receive to PATH: stream, start and "
                 "stop in seconds, length, sync point, discontinuity")
      ->type_name("PATH");
  app.add_option("--decoders", decoders,
                 "Which decoders the graph uses: tavrimo (the default: Transform.ax's, put into "
                 "the graph first) or system (whatever the registry's merits choose)")
      ->type_name("tavrimo|system");
  app.add_option("--thumbnails", options.thumbnails,
                 "Write a contact sheet of pictures spread over the stream, with their times, "
                 "to PATH.png")
      ->type_name("PATH.png");
  app.add_option("--timeline", options.timeline,
                 "Draw the run over stream time to PATH.png: every sample into and out of each "
                 "decoder (size, sync points, discontinuities), the video decoder's queue and "
                 "parser fill, and the frames dropped or concealed (Linux builds only: drawn "
                 "with cairo)")
      ->type_name("PATH.png");
  // Two names for one flag: either sets listStreams.
  app.add_flag("--list-streams,--probe", options.listStreams,
               "List every stream of the file (index, codec, size or rate and channels, "
               "duration, language, the registered decoder that takes it) without decoding");
  app.add_flag("--json", options.json,
               "The summary, or the listing, as one JSON object on standard output, for scripts");
  app.add_flag("--raw", options.raw,
               "'-' gets raw bytes: the pictures back to back, little-endian samples; without "
               "it '-' gets YUV4MPEG2 (i420, iyuv, yv12) or a WAV that a pipe can read");
  app.add_flag("--graph", options.graph,
               "Print the graph as built: filters, pins and the media type of each connection");
  app.add_flag("--trace-negotiation", options.traceNegotiation,
               "Print to standard error each pin connection the graph tries from the source "
               "and to the renderers: every media type offered, by whom, who took or refused "
               "it, and why (the HRESULT by name, the renderer's reason)");
  app.add_flag("--quiet", options.quiet, "No progress line and no summary");
  app.add_option("--loglevel", logLevel,
                 "What goes to standard error: quiet, error, warning, info (the default: also "
                 "the progress line and the summary) or debug (also FFmpeg's messages and the "
                 "decoders' debugger texts)")
      ->type_name("LEVEL");
  bool verbose = false;
  app.add_flag("-v,--verbose", verbose, "The same as --loglevel debug");
  app.add_flag("--version", version, "Print the version and exit");
  app.footer("Exit status: 0 when the file was decoded (a damaged stream decodes what can be "
             "decoded), 1 when decoding failed, 2 for a usage error, 130 (143) when interrupted "
             "by SIGINT (SIGTERM), the files finished as far as they came.\n"
             "The decoders are found through " +
             std::string(RegistryHelp()) + "; register them with '" + RegistrationTool() +
             " Transform.ax'.");

  // Prints the line, sets the status and returns a copy of the result whose options were never
  // filled, so that each check can end the parse with "return usage(...)".
  auto usage = [&](const std::string &message) {
    err << kProgram << ": " << OneLine(message) << " (see " << kProgram << " --help)\n";
    result.exitStatus = kExitUsage;
    return result;
  };

  try {
    // --version works without INPUT.
    for (int i = 1; i < argc; ++i)
      if (std::string(argv[i]) == "--version") {
        // Looks at the raw words, since the parse would fail first for the missing INPUT. Any word
        // equal to --version counts, wherever it stands, and nothing else on the line is checked.
        out << DecodeVersionText() << "\n";
        return result;
      }
    if (const std::string foreign = ForeignOption(app, argc, argv); !foreign.empty())
      return usage(foreign);
    // CLI11 reports a request for help by throwing, and those exceptions derive from ParseError.
    // Their handlers therefore come first; after the ParseError one they would never be reached
    // and --help would end as a usage error.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    out << app.help();
    return result;
  } catch (const CLI::CallForAllHelp &) {
    out << app.help();
    return result;
  } catch (const CLI::ParseError &e) {
    return usage(e.what());
  }

  // Without --format, options.format keeps the default it was built with.
  if (!format.empty()) {
    const std::optional<VideoFormat> parsed = ParseVideoFormat(format);
    if (!parsed)
      return usage("unknown format '" + format +
                   "': use i420, iyuv, uyvy, yuy2, rgb32, nv12 or yv12");
    options.format = *parsed;
  }
  // The tuples hold pointers, so the loop reads the parsed texts and writes straight into options.
  for (const auto &[name, text, kind, choice] :
       {std::tuple{"--video-stream", &videoStream, 'v', &options.videoStream},
        std::tuple{"--audio-stream", &audioStream, 'a', &options.audioStream}}) {
    // Asks whether the option was given, not whether its text is empty: an empty value is an
    // error, while an absent option leaves the default choice.
    if (!app.count(name)) continue;
    if (!ParseStreamChoice(*text, kind, choice))
      return usage(std::string(name) + " takes a stream number N or " + kind + ":N, not '" + *text +
                   "'");
  }
  static constexpr std::pair<const char *, LogLevel> kLevels[] = {{"quiet", LogLevel::Quiet},
                                                                  {"error", LogLevel::Error},
                                                                  {"warning", LogLevel::Warning},
                                                                  {"info", LogLevel::Info},
                                                                  {"debug", LogLevel::Debug}};
  // The names match exactly, in lower case; if none does, the flag stays false and the level is
  // refused.
  bool knownLevel = false;
  for (const auto &[name, level] : kLevels)
    if (logLevel == name) {
      options.logLevel = level;
      knownLevel = true;
    }
  if (!knownLevel)
    return usage("--loglevel takes quiet, error, warning, info or debug, not '" + logLevel + "'");
  // Comes after the level is read, so -v wins over any --loglevel. A wrong level is still an error
  // beside -v.
  if (verbose) options.logLevel = LogLevel::Debug;
  if (keyFrameStart) options.accurateSeek = false;
  // native and native51 both set nativeAudio; what sets them apart is the channel choice below.
  if (audioFormat == "native" || audioFormat == "native51" || audioFormat == "fixed")
    options.nativeAudio = audioFormat != "fixed";
  else
    return usage("unknown audio format '" + audioFormat + "': use native, native51 or fixed");
  if (channels != "stereo" && channels != "native")
    return usage("--channels takes stereo or native, not '" + channels + "'");
  // Either option asks for all channels, so native51 together with --channels stereo still gives
  // them.
  options.nativeChannels = channels == "native" || audioFormat == "native51";
  // The fixed format leaves no choice of channels or sample size, so asking for either is refused,
  // not ignored.
  if (!options.nativeAudio && (options.nativeChannels || options.bits != 16))
    return usage("--audio-format fixed is 44100 Hz stereo 16-bit: --channels native and "
                 "--bits 24 need the stream's own rate");
  if (fpsMode == "cfr" || fpsMode == "passthrough")
    options.constantRate = fpsMode == "cfr";
  else
    return usage("unknown fps mode '" + fpsMode + "': use cfr or passthrough");
  if (delivery == "frames") {
    options.delivery = Delivery::Frames;
  } else if (delivery == "packets") {
    options.delivery = Delivery::Packets;
  } else if (delivery == "chunks" || delivery.rfind("chunks:", 0) == 0) {
    options.delivery = Delivery::Chunks;
    // Plain "chunks" leaves chunkBytes at its default. Only the exact word or the prefix with its
    // colon gets here, so "chunksize" is an unknown delivery.
    if (delivery != "chunks") {
      // Seven characters are the length of "chunks:". With nothing after it the text is empty,
      // which from_chars reports as an error.
      const std::string bytes = delivery.substr(7);
      uint64_t value = 0;
      // Reading into an unsigned type refuses a minus sign, and a number too large for 64 bits
      // comes back as an error instead of wrapping. What is left must use up the text and lie
      // between 1 and 67108864, so "64k" is refused.
      const auto [end, error] = std::from_chars(bytes.data(), bytes.data() + bytes.size(), value);
      if (error != std::errc() || end != bytes.data() + bytes.size() || value == 0 ||
          value > kMaxChunkBytes)
        return usage("--delivery chunks:BYTES takes a size from 1 to " +
                     std::to_string(kMaxChunkBytes) + ", not '" + bytes + "'");
      options.chunkBytes = static_cast<size_t>(value);
    }
  } else {
    return usage("unknown delivery '" + delivery + "': use frames, packets or chunks[:BYTES]");
  }
  if (decoders == "tavrimo")
    options.preferOwnDecoders = true;
  else if (decoders == "system")
    options.preferOwnDecoders = false;
  else
    return usage("unknown decoders '" + decoders + "': use tavrimo or system");
  // A start of 0 is valid and the same as none; a duration of 0 would write nothing and is refused
  // below.
  if (app.count("--start") && !ParseTime(startText, &options.startSeconds))
    return usage("--start must be a time, seconds or [HH:]MM:SS[.mmm], 0 or more, not '" +
                 startText + "'");
  // The order inside the test matters: durationSeconds is compared only once ParseTime has filled
  // it.
  if (app.count("--duration") &&
      (!ParseTime(durationText, &options.durationSeconds) || options.durationSeconds <= 0))
    return usage("--duration must be a time more than 0, seconds or [HH:]MM:SS[.mmm], not '" +
                 durationText + "'");
  // An explicit --start 0 passes with chunks, since there is nothing to seek to.
  if (options.delivery == Delivery::Chunks && options.startSeconds > 0)
    return usage("--start needs --delivery frames or packets: chunks carry no times to start at");
  // Counting the option and not testing its text makes --frames "" an error. Without the option,
  // options.frames stays as it was built.
  if (app.count("--frames")) {
    // Digits only: a sign or a fraction is a mistake, not a count.
    uint64_t frames = 0;
    const char *end = framesText.data() + framesText.size();
    const auto parsed = std::from_chars(framesText.data(), end, frames);
    if (framesText.empty() || parsed.ec != std::errc() || parsed.ptr != end || frames == 0)
      return usage("--frames must be a count of pictures, 1 or more, not '" + framesText + "'");
    options.frames = frames;
  }
  // Any passes, because the format is then not yet known here. The test runs after the format has
  // been converted, which it depends on.
  if (!options.videoOut.empty() && IsY4mPath(options.videoOut) &&
      options.format != VideoFormat::Any && !Y4mHolds(options.format))
    return usage("a .y4m file holds i420, iyuv or yv12 only, not " +
                 std::string(VideoFormatName(options.format)));
  // An output that was not asked for has an empty path, which OutputNameProblem lets through.
  for (const auto &[option, path, video] : {std::tuple{"--video-out", &options.videoOut, true},
                                            std::tuple{"--audio-out", &options.audioOut, false}}) {
    if (const std::string why = OutputNameProblem(*path, video); !why.empty())
      return usage(std::string(option) + " " + why);
  }
  for (const auto &[option, path] : {std::pair{"--thumbnails", &options.thumbnails},
                                     std::pair{"--timeline", &options.timeline}}) {
    // An empty path means the option was not given. The ending is matched as .png or .PNG only, so
    // "sheet.Png" is refused.
    const std::string &t = *path;
    const bool png = t.size() >= 4 && (t.compare(t.size() - 4, 4, ".png") == 0 ||
                                       t.compare(t.size() - 4, 4, ".PNG") == 0);
    if (!t.empty() && !png)
      return usage(std::string(option) + " needs a path ending in .png, not '" + t + "'");
  }
  // A build without the plot refuses the option up front, before anything is decoded.
  if (!options.timeline.empty() && !kTimelinePlotBuilt)
    return usage(
        "--timeline is not in this build: it draws with cairo, which the Windows build lacks");
  // This test and the two after it cover each pair among the pictures, the sound, the timestamps
  // and the JSON, so at most one of the four goes to standard output. Two of them there would mix
  // their bytes. A new option that can write to '-' needs adding to these tests.
  if (options.timestamps == "-" && (options.videoOut == "-" || options.audioOut == "-"))
    return usage("--timestamps and an output cannot both go to standard output");
  if (options.json &&
      (options.videoOut == "-" || options.audioOut == "-" || options.timestamps == "-"))
    return usage("--json writes to standard output, which an output already takes");
  if (options.videoOut == "-" && options.audioOut == "-")
    return usage("only one of --video-out and --audio-out can be standard output");
  // Moved only now, so a caller that finds options in the result has a set that passed all the
  // checks above.
  result.options = std::move(options);
  return result;
}

} // namespace tavrimo::host
