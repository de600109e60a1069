// The part of a stream's decoded sound that is its own: an encoder's delay before it and the
// padding after it (an MP3's LAME/Xing header gives both) are decoded but not heard. The file
// source learns the two bounds from the packets as it reads them; the sound's renderer leaves
// out what lies outside, to the sample. Set on the reading thread, read on the streaming one:
// a bound always comes before the sound it bounds.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

#include <streams.h>

namespace tavrimo::host {

class SoundTrim {
public:
  // The first instant of the stream's own sound; the first bound given holds.
  void BeginAt(REFERENCE_TIME time) {
    REFERENCE_TIME unset = kUnset;
    begin_.compare_exchange_strong(unset, time);
  }
  // The instant the stream's own sound ends.
  void EndAt(REFERENCE_TIME time) { end_.store(time); }

  std::optional<REFERENCE_TIME> Begin() const { return Bound(begin_); }
  std::optional<REFERENCE_TIME> End() const { return Bound(end_); }

private:
  static constexpr REFERENCE_TIME kUnset = std::numeric_limits<REFERENCE_TIME>::min();
  static std::optional<REFERENCE_TIME> Bound(const std::atomic<REFERENCE_TIME> &bound) {
    const REFERENCE_TIME time = bound.load();
    return time == kUnset ? std::nullopt : std::optional<REFERENCE_TIME>(time);
  }

  std::atomic<REFERENCE_TIME> begin_{kUnset};
  std::atomic<REFERENCE_TIME> end_{kUnset};
};

} // namespace tavrimo::host
