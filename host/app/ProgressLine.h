// The line tavrimo-decode keeps rewriting on a terminal while it decodes, in ffmpeg's words:
// pictures, their rate, the position against the length, the speed, the bytes written and
// the time still to go.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <streams.h>

namespace tavrimo::host {

struct ProgressSnapshot {
  uint64_t pictures = 0;
  // How far each output is from its start; none for a stream the run does not have. A stream
  // that ended no longer holds the position back.
  std::optional<REFERENCE_TIME> picturesAt, soundAt;
  bool picturesEnded = false, soundEnded = false;
  REFERENCE_TIME length = 0; // the output's whole length; 0 when unknown
  uint64_t bytes = 0;        // written to the outputs so far
  double wallSeconds = 0;    // since the run began
};

// The position is that of the stream the output is behind on: the file is finished only
// when both are.
REFERENCE_TIME ProgressPosition(const ProgressSnapshot &snapshot);

// "frame=  250 fps= 98 time=00:00:10.00/00:01:00.00 (16.7%) size=  75.0MiB speed=3.92x
// eta=00:00:12"; without a length, no percentage and no eta.
std::string ProgressLine(const ProgressSnapshot &snapshot);

} // namespace tavrimo::host
