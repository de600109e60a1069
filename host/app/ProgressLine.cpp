/*
 * Turns one snapshot of a running decode into a line of status text. The picture and sound
 * positions are first reduced to a single time, and the clock, percentage, speed and time left all
 * derive from it. Nothing is kept between calls, so the rates are averages over the snapshot's
 * wallSeconds.
 */
#include "app/ProgressLine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tavrimo::host {
namespace {

// HH:MM:SS.cc, as ffmpeg writes a time.
std::string Clock(REFERENCE_TIME time) {
  // REFERENCE_TIME counts 100 ns units, 100,000 to a centisecond; the rest is cut off, so
  // 12,345,678 gives 00:00:01.23. Negative times show as zero.
  const int64_t centis = std::max<int64_t>(0, time / 100'000);
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%02lld",
                static_cast<long long>(centis / 360'000),
                static_cast<long long>(centis / 6000 % 60),
                static_cast<long long>(centis / 100 % 60), static_cast<long long>(centis % 100));
  return text;
}

// HH:MM:SS of a time still to go, rounded up.
std::string Remaining(double seconds) {
  const long long whole = static_cast<long long>(std::ceil(std::max(0.0, seconds)));
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                whole % 60);
  return text;
}

} // namespace

// The slowest stream still running decides: pictures at 5 s and sound at 3 s give 3 s, but 5 s
// once the sound has ended.
REFERENCE_TIME ProgressPosition(const ProgressSnapshot &s) {
  REFERENCE_TIME behind = std::numeric_limits<REFERENCE_TIME>::max();
  REFERENCE_TIME ahead = 0;
  for (const auto &[at, ended] :
       {std::pair{s.picturesAt, s.picturesEnded}, std::pair{s.soundAt, s.soundEnded}}) {
    // A stream without a position is skipped, so it cannot hold the result at zero.
    if (!at) continue;
    ahead = std::max(ahead, *at);
    if (!ended) behind = std::min(behind, *at);
  }
  // Both ended (or neither exists): as far as the longer got.
  return behind == std::numeric_limits<REFERENCE_TIME>::max() ? ahead : behind;
}

std::string ProgressLine(const ProgressSnapshot &s) {
  const REFERENCE_TIME position = ProgressPosition(s);
  const double seconds = static_cast<double>(position) / 1e7;
  const double fps = s.wallSeconds > 0 ? static_cast<double>(s.pictures) / s.wallSeconds : 0;
  const double speed = s.wallSeconds > 0 ? seconds / s.wallSeconds : 0;
  std::string line;
  char part[96];
  std::snprintf(part, sizeof part, "frame=%6llu fps=%4.0f time=%s",
                static_cast<unsigned long long>(s.pictures), fps, Clock(position).c_str());
  line += part;
  if (s.length > 0) {
    // Capped because the position may pass the length.
    const double share =
        std::min(100.0, 100.0 * static_cast<double>(position) / static_cast<double>(s.length));
    std::snprintf(part, sizeof part, "/%s (%.1f%%)", Clock(s.length).c_str(), share);
    line += part;
  }
  std::snprintf(part, sizeof part, " size=%8.1fMiB speed=%.2fx",
                static_cast<double>(s.bytes) / (1024.0 * 1024.0), speed);
  line += part;
  // A zero speed would divide by zero below, so no estimate is shown until the position moves.
  if (s.length > 0 && speed > 0) {
    // With 20 s of 60 s done in 10 s, speed is 2 and 40 / 2 leaves 20 s.
    const double left = std::max(0.0, static_cast<double>(s.length - position) / 1e7) / speed;
    line += " eta=" + Remaining(left);
  }
  return line;
}

} // namespace tavrimo::host
