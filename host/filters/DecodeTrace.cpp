/*
 * Collects samples lane by lane, each with the figures its decoder gives at that moment.
 * WatchDecoders must come before streaming and Finish after it, because Record uses the decoder
 * pointers without a lock; only the lanes' entries are guarded. Snapshot copies the result out.
 */
#include "filters/DecodeTrace.h"

namespace tavrimo::host {

namespace {
// Yields an empty pointer for a null filter or a refused interface, so callers need only test the
// pointer.
template <typename T>
com::ComPtr<T> Ask(IBaseFilter *filter, REFIID iid) {
  com::ComPtr<T> found;
  if (!filter || FAILED(filter->QueryInterface(iid, found.PutVoid()))) found.Reset();
  return found;
}
} // namespace

void DecodeTrace::WatchDecoders(IBaseFilter *video, IBaseFilter *audio) {
  videoBuffers_ = Ask<IVideoDecoderBuffers>(video, IID_IVideoDecoderBuffers);
  videoLosses_ = Ask<IAMDroppedFrames>(video, IID_IAMDroppedFrames);
  audioLosses_ = Ask<IAMDroppedFrames>(audio, IID_IAMDroppedFrames);
  limits_ = {};
  DWORD samples = 0;
  // GetLimits writes straight into limits_, so a failed call is followed by a reset that clears
  // half-filled values.
  if (videoBuffers_ &&
      SUCCEEDED(videoBuffers_->GetLimits(&samples, &limits_.queuedBytes, &limits_.parserBytes)))
    limits_.queuedSamples = static_cast<LONG>(samples);
  else
    limits_ = {};
}

void DecodeTrace::Record(TraceLane lane, const SampleRecord &sample) {
  TraceEntry entry;
  entry.sample = sample;
  // Asked outside the lane's lock: the decoders take locks of their own to answer.
  if (lane == TraceLane::VideoIn && videoBuffers_) {
    DWORD queued = 0;
    LONGLONG queuedBytes = 0, parserBytes = 0;
    if (SUCCEEDED(videoBuffers_->GetBuffering(&queued, &queuedBytes, &parserBytes))) {
      entry.queuedSamples = static_cast<LONG>(queued);
      entry.parserBytes = parserBytes;
    }
  }
  // The input lanes leave this null, and their framesLost stays -1.
  IAMDroppedFrames *losses = lane == TraceLane::VideoOut   ? videoLosses_.Get()
                             : lane == TraceLane::AudioOut ? audioLosses_.Get()
                                                           : nullptr;
  long lost = 0;
  if (losses && SUCCEEDED(losses->GetNumDropped(&lost))) entry.framesLost = lost;
  Lane &into = lanes_[static_cast<size_t>(lane)];
  std::lock_guard<std::mutex> lock(into.mutex);
  into.entries.push_back(entry);
}

void DecodeTrace::Finish() {
  long lost = 0;
  // Read before the pointers are released below; -1 keeps an unanswered question apart from a true
  // count of 0.
  videoFramesLost_ = videoLosses_ && SUCCEEDED(videoLosses_->GetNumDropped(&lost)) ? lost : -1;
  audioFramesLost_ = audioLosses_ && SUCCEEDED(audioLosses_->GetNumDropped(&lost)) ? lost : -1;
  videoBuffers_.Reset();
  videoLosses_.Reset();
  audioLosses_.Reset();
}

TraceSnapshot DecodeTrace::Snapshot() const {
  TraceSnapshot snapshot;
  for (size_t i = 0; i < kTraceLanes; ++i) {
    // Lanes are locked one after another, so the copy is consistent across lanes only once
    // recording has ended.
    std::lock_guard<std::mutex> lock(lanes_[i].mutex);
    snapshot.lanes[i] = lanes_[i].entries;
  }
  snapshot.limits = limits_;
  snapshot.videoFramesLost = videoFramesLost_;
  snapshot.audioFramesLost = audioFramesLost_;
  return snapshot;
}

} // namespace tavrimo::host
