/*
 * Settles one start for two streams, then bounds how far each may write. Origin, in the header,
 * waits on Ready and calls Settle, both under mutex_. Claims are kept apart under claimMutex_.
 */
#include "filters/OutputTimeline.h"

#include <algorithm>

namespace tavrimo::host {

void OutputTimeline::FollowFirstPicture() {
  std::lock_guard<std::mutex> lock(mutex_);
  followPicture_ = true;
}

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

void OutputTimeline::Settle() {
  settled_ = true;
  // First times of 500 for pictures and 200 for sound give 200, or 500 when following the picture.
  if (followPicture_ && arrived_[Pictures])
    origin_ = first_[Pictures];
  else if (arrived_[Pictures] && arrived_[Sound])
    origin_ = std::min(first_[Pictures], first_[Sound]);
  else
    origin_ = arrived_[Pictures] ? first_[Pictures] : first_[Sound];
  changed_.notify_all();
}

REFERENCE_TIME OutputTimeline::Claim(Stream stream, REFERENCE_TIME to) {
  std::lock_guard<std::mutex> lock(claimMutex_);
  // endWhen_ runs under claimMutex_, so it must not call back into Claim. The end is fixed before
  // this claim counts: with 700 and 400 claimed, a request for 900 gets 700.
  if (!ending_ && endWhen_ && endWhen_()) EndTogetherLocked();
  if (ending_) return std::min(to, end_);
  claimed_[stream] = std::max(claimed_[stream], to);
  return to;
}

void OutputTimeline::EndTogether() {
  std::lock_guard<std::mutex> lock(claimMutex_);
  EndTogetherLocked();
}

void OutputTimeline::EndTogetherWhen(std::function<bool()> when) {
  std::lock_guard<std::mutex> lock(claimMutex_);
  endWhen_ = std::move(when);
}

void OutputTimeline::EndTogetherLocked() {
  // A later call must not move an end already answered.
  if (ending_) return;
  ending_ = true;
  end_ = std::max(claimed_[Pictures], claimed_[Sound]);
}

} // namespace tavrimo::host
