// One run of tavrimo-decode: the graph built from the file source, the decoders the registry
// names and the renderers; then the run with its progress line, the summary and the one line
// that says why it failed.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/DecodeOptions.h"
#include "filters/FileSourceFilter.h"

namespace tavrimo::host {

class DecodeSession {
public:
  // out: where --graph prints when standard output carries no decoded data; err: progress,
  // summary and errors. showProgress: err is a terminal.
  DecodeSession(DecodeOptions options, std::ostream &out, std::ostream &err, bool showProgress);

  // The exit status: kExitSuccess, kExitDecodeFailed or kExitUsage.
  int Run();

private:
  struct RunState;
  // How the graph's run ended: why it failed (empty: it did not), or the exit status an
  // interrupt asked for.
  struct Ending {
    std::string failure;
    int interrupted = 0;
  };

  // The steps of a run, in order; each answers an exit status when the run ends there.
  // The source loaded, and what it holds checked against what is asked of it.
  std::optional<int> OpenSource(RunState &run);
  // No output is the input, nor the other output.
  std::optional<int> CheckOutputs(RunState &run);
  // The renderers, their files opened, and what they share: the output's time line, the
  // sound's trim, the time-stamp log, the negotiation trace.
  std::optional<int> MakeRenderers(RunState &run);
  // The graph: source and renderers, the decoders between them, their thread count.
  std::optional<int> BuildGraph(RunState &run);
  // What the connected types decide: how many pictures and how much sound, the contact
  // sheet's frame, the start time.
  std::optional<int> SetLimits(RunState &run);
  // Runs the graph to its end, a stall, an error or an interrupt, with the progress line.
  Ending Play(RunState &run);
  void ShowProgress(const RunState &run);
  // The files finished or discarded, the warnings and the summary; the exit status.
  int Finish(RunState &run, Ending ending);
  // Every output finished, written and closed, waiting for the commit; why not, when one fails.
  std::string CompleteOutputs(RunState &run);
  // Why the run cannot end well for its standard streams: standard error closed while the run
  // has something to say there, standard output closed under --json. Empty while they take it.
  std::string LostStandardStream() const;

  int Fail(int status, const std::string &message);
  // Said on standard error, from the warning level up, and kept for the JSON summary.
  void Warn(const std::string &message);
  // Warns of the times the outputs did not follow (jumps, OutputGap) and of an output that
  // lasts many times as long as the input; answers what the summary line adds for them, and
  // counts the jumps and the time they left unfilled.
  std::string WarnAboutTimes(RunState &run, uint64_t *jumps, REFERENCE_TIME *unfilled);
  // How long the output is to last from the start (--duration, --frames at `frameTime` a
  // picture, the shorter of the two); 0 to the end.
  REFERENCE_TIME OutputLength(REFERENCE_TIME frameTime) const;
  // --list-streams: every stream, as text or JSON on standard output.
  int ListStreams(const std::vector<StreamInfo> &streams);

  DecodeOptions options_;
  std::ostream &out_;
  std::ostream &err_;
  bool showProgress_;
  std::chrono::steady_clock::time_point began_;
  std::vector<std::string> warnings_;
  // Some output writes into standard output (error), whatever its name ("-", /dev/stdout, a
  // descriptor of the same file).
  bool stdoutTaken_ = false, stderrTaken_ = false;
};

// "Tavrimo MPEG2 Video decoder" -> filters, pins, and each connection's media type, one per
// line, as --graph prints them.
std::string DescribeGraph(IFilterGraph *graph);

} // namespace tavrimo::host
