/*
 * Settles the one start time two streams share: Origin waits until Ready or its time limit, then
 * calls Settle unless the origin is fixed already.
 */
#include "filters/OutputTimeline.h"

#include <algorithm>

namespace tavrimo::host {

void OutputTimeline::FollowFirstPicture() {
  std::lock_guard<std::mutex> lock(mutex_);
  followPicture_ = true;
}

// No notify here: a wait in Origin wakes after about 20 ms and sees settled_.
void OutputTimeline::StartAt(REFERENCE_TIME origin) {
  std::lock_guard<std::mutex> lock(mutex_);
  settled_ = true;
  origin_ = origin;
}

void OutputTimeline::Ended(Stream stream) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_[stream] = true;
  }
  changed_.notify_all();
}

bool OutputTimeline::Ready(Stream stream) const {
  if (followPicture_) return arrived_[Pictures] || ended_[Pictures];
  const Stream other = stream == Pictures ? Sound : Pictures;
  return arrived_[other] || ended_[other];
}

// Called with mutex_ held. With pictures first at 500 and sound at 300 the origin is 300, or 500
// when the picture is followed.
void OutputTimeline::Settle() {
  settled_ = true;
  if (followPicture_ && arrived_[Pictures])
    origin_ = first_[Pictures];
  else if (arrived_[Pictures] && arrived_[Sound])
    origin_ = std::min(first_[Pictures], first_[Sound]);
  else
    origin_ = arrived_[Pictures] ? first_[Pictures] : first_[Sound];
  changed_.notify_all();
}

} // namespace tavrimo::host
