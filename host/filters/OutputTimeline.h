// The time line the picture file and the sound file share, so that they last equally long.
// They start at the same instant: the later stream is padded back to it (the first picture
// repeated, or silence) and sound that begins before it is cut there, to the sample. The
// instant is the earlier of the two streams' first times, or, after a start inside the file,
// the first picture's (the key frame decoding resumes at). And they can be made to end at the
// same time: where the further one has come, the other going on to it.
#pragma once

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <streams.h>

namespace tavrimo::host {

// How far an output follows a sample's time away from where the output stands: a gap up to
// the bound is filled (the picture before repeated, silence before the first sound), a time
// that far before it is dropped or cut; beyond the bound either way the time is a jump, and
// the output goes on from that sample as if the stream had continued there: nothing is filled
// or cut for it, and what comes after follows on. Ten seconds, the jump beyond which the file
// source and ffmpeg take a program or transport stream's times as broken (a real gap of a
// recording is shorter, and ffmpeg's constant-rate files fill it): no single time can blow an
// output up by more than that.
//
//   distance from the output   what the output does
//   0 .. 10 s ahead            fills the gap (pictures repeated, silence at the start)
//   0 .. 10 s behind           drops or cuts what lies before the output (as ffmpeg does)
//   more than 10 s either way  a jump: written where the output stands, noted
struct OutputGap {
  static constexpr REFERENCE_TIME kLongest = 10 * 10000000LL;

  // `distance`: how far a sample's time lies after where the output stands, in 100 ns units
  // (negative: before it).
  static bool Follows(double distance) { return std::fabs(distance) <= kLongest; }
  // A distance or time worked out in doubles (so that no two times overflow), back in 100 ns
  // units, saturated where it would not fit.
  static REFERENCE_TIME Clamped(double time) {
    constexpr double kMost = 9.2e18; // just inside what a REFERENCE_TIME holds
    return static_cast<REFERENCE_TIME>(std::llround(std::fmin(std::fmax(time, -kMost), kMost)));
  }
};

class OutputTimeline {
public:
  enum Stream { Pictures = 0, Sound = 1 };

  // The first picture alone sets the origin; the sound waits for it.
  void FollowFirstPicture();
  // The origin is this instant, whatever the streams' first times (an exact start time).
  void StartAt(REFERENCE_TIME origin);

  // A stream's first sample, at `first`: waits until the origin is settled (the other stream's
  // first sample came, or it ended), until `cancelled()` says so or `limit` has passed, and
  // answers it. A stream that comes after the origin was settled without it is placed against
  // the origin as it stands.
  template <typename Cancelled>
  REFERENCE_TIME Origin(Stream stream, REFERENCE_TIME first, Cancelled &&cancelled,
                        std::chrono::milliseconds limit = std::chrono::seconds(3));
  // The stream ended or stopped: nothing waits for its first sample any longer.
  void Ended(Stream stream);

  // Before a stream's output takes its playing time (from the start of the file) on to `to`,
  // with a picture or a piece of sound: how far it may. All the way until the outputs end
  // together; from then on no further than their end, which is where the further of the two
  // had come. A renderer writes no more than it was answered, so neither file passes the end.
  REFERENCE_TIME Claim(Stream stream, REFERENCE_TIME to);
  // The outputs end together from now on (or from the first claim after `when()` says so,
  // which is looked at on every claim: an interrupt caught at once, by the stream that is
  // ahead).
  void EndTogether();
  void EndTogetherWhen(std::function<bool()> when);

private:
  bool Ready(Stream stream) const;
  void Settle();
  void EndTogetherLocked();

  std::mutex mutex_;
  std::condition_variable changed_;
  bool followPicture_ = false;
  bool arrived_[2] = {false, false};
  bool ended_[2] = {false, false};
  REFERENCE_TIME first_[2] = {0, 0};
  bool settled_ = false;
  REFERENCE_TIME origin_ = 0;
  // The claims, and the end they share once they end together.
  std::mutex claimMutex_;
  std::function<bool()> endWhen_;
  REFERENCE_TIME claimed_[2] = {0, 0};
  bool ending_ = false;
  REFERENCE_TIME end_ = 0;
};

template <typename Cancelled>
REFERENCE_TIME OutputTimeline::Origin(Stream stream, REFERENCE_TIME first, Cancelled &&cancelled,
                                      std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> lock(mutex_);
  arrived_[stream] = true;
  first_[stream] = first;
  changed_.notify_all();
  // Woken now and then to look at `cancelled`, which another thread sets without this lock.
  while (!settled_ && !Ready(stream) && !cancelled() && std::chrono::steady_clock::now() < until)
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  if (!settled_) Settle();
  return origin_;
}

} // namespace tavrimo::host
