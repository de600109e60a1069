// One run of tavrimo-decode: the graph built from the file source, the decoders the registry
// names and the renderers; then the run with its progress line, the summary and the one line
// that says why it failed.
#pragma once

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
  int Fail(int status, const std::string &message);
  void Warn(const std::string &message);
  // How long the output is to last from the start (--duration, --frames at `frameTime` a
  // picture, the shorter of the two); 0 to the end.
  REFERENCE_TIME OutputLength(REFERENCE_TIME frameTime) const;
  // --list-streams: every stream, as text or JSON on standard output.
  int ListStreams(const std::vector<StreamInfo> &streams);

  DecodeOptions options_;
  std::ostream &out_;
  std::ostream &err_;
  bool showProgress_;
};

// "Tavrimo MPEG2 Video decoder" -> filters, pins, and each connection's media type, one per
// line, as --graph prints them.
std::string DescribeGraph(IFilterGraph *graph);

} // namespace tavrimo::host
