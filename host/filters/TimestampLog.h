// One line per sample the renderers receive, for checking times by eye or by script:
//   STREAM START STOP LENGTH SYNC DISCONTINUITY
// times in seconds ("-" when the sample has none), SYNC and DISCONTINUITY 1 or 0. Shared by
// the renderers, whose streaming threads write to it at once.
#pragma once

#include <mutex>
#include <string>

#include <streams.h>

#include "filters/OutputFile.h"

namespace tavrimo::host {

// What the log says of a sample, and the timeline picture draws.
struct SampleRecord {
  REFERENCE_TIME start = 0, stop = 0;
  bool hasStart = false, hasStop = false;
  LONG length = 0;
  bool syncPoint = false, discontinuity = false;

  static SampleRecord Of(IMediaSample *sample);
};

class TimestampLog {
public:
  // Creates or truncates path ("-": standard output); on failure Error() says why.
  HRESULT Open(const std::string &path);
  void Record(const char *stream, IMediaSample *sample);
  HRESULT Close();
  // Flushed and closed, for OutputFile::Commit with the run's other outputs (Output()); or
  // not kept at all.
  HRESULT Complete();
  void Discard();
  OutputFile *Output() { return &file_; }
  std::string Error() const;

private:
  mutable std::mutex mutex_;
  OutputFile file_;
};

} // namespace tavrimo::host
