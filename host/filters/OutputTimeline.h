// The instant at which the picture file and the sound file both start, shared by the two
// renderers so that they last equally long: the later stream is padded back to it (the first
// picture repeated, or silence) and sound that begins before it is cut there, to the sample.
// The instant is the earlier of the two streams' first times, or, after a start inside the
// file, the first picture's (the key frame decoding resumes at).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <streams.h>

namespace tavrimo::host {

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

private:
  bool Ready(Stream stream) const;
  void Settle();

  std::mutex mutex_;
  std::condition_variable changed_;
  bool followPicture_ = false;
  bool arrived_[2] = {false, false};
  bool ended_[2] = {false, false};
  REFERENCE_TIME first_[2] = {0, 0};
  bool settled_ = false;
  REFERENCE_TIME origin_ = 0;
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
