// The bounded queue between the source's demultiplexing thread and one output pin's thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <streams.h>

#include "filters/FfmpegPtr.h"

namespace tavrimo::host {

// The bytes of a packet behind its first `offset`, which are not payload (the DVD LPCM header).
inline size_t PayloadBytes(const PacketPtr &packet, size_t offset) {
  return packet && static_cast<size_t>(packet->size) > offset ? packet->size - offset : 0;
}

// A packet joined to a sample's first, with the offset of its payload.
struct SourcePayload {
  PacketPtr packet;
  size_t offset = 0;
};

// One packet on its way to a pin, or the end of the stream. Sound frames that follow one
// another without a gap may go out together: the packets joined to the first, in order, whose
// payloads follow its own in the same sample.
struct SourceSample {
  PacketPtr packet;
  size_t offset = 0; // leading bytes that are not payload (the DVD LPCM header)
  std::vector<SourcePayload> joined;
  size_t joinedBytes = 0;
  REFERENCE_TIME start = 0;
  REFERENCE_TIME stop = 0;
  bool hasStart = false;
  bool hasStop = false;
  bool syncPoint = false;
  bool discontinuity = false; // the first sample after the stream's times jumped
  bool endOfStream = false;
  // The format of the payload where it may change inside the stream (DVD LPCM's header names
  // its own; 0 elsewhere): samples of two formats never go out together.
  uint32_t format = 0;
  // The type the sample carries downstream: the stream's new format, from this sample on.
  std::shared_ptr<const CMediaType> mediaType;

  size_t FirstSize() const { return PayloadBytes(packet, offset); }
  size_t PayloadSize() const { return FirstSize() + joinedBytes; }
};

// Sound frames are joined into samples of up to this many bytes and this long; a frame whose
// time is off the joined frames' end by more than `slack` starts a sample of its own.
struct SampleJoinLimits {
  size_t maxBytes = 16 << 10;
  REFERENCE_TIME maxDuration = 5'000'000;
  REFERENCE_TIME slack = 1'000;
};
// The source's: a sound sample is a few dozen frames at most.
inline constexpr SampleJoinLimits kSoundJoinLimits{};

// Whether `next` can go out in the same sample as `sample`, after what that already holds: a
// frame with a time joins only where the sample's last frame ends (the time it would get from
// the sample's start and the bytes before it); one without joins wherever, as it has no time
// to lose, and ends what is known of the sample's stop. A frame that must be marked (a
// discontinuity, a type) or that is in another format starts a sample of its own.
inline bool CanJoin(const SourceSample &sample, const SourceSample &next,
                    const SampleJoinLimits &limits) {
  if (sample.endOfStream || next.endOfStream || !sample.packet || !next.packet) return false;
  if (next.discontinuity || next.mediaType || next.format != sample.format) return false;
  if (sample.PayloadSize() + next.FirstSize() > limits.maxBytes || !next.joined.empty())
    return false;
  if (!next.hasStart) return true;
  if (!sample.hasStart || !sample.hasStop) return false;
  const REFERENCE_TIME gap = next.start - sample.stop;
  if (gap > limits.slack || gap < -limits.slack) return false;
  return !next.hasStop || next.stop - sample.start <= limits.maxDuration;
}

// Puts `next` behind what the sample holds; CanJoin said it may.
inline void Join(SourceSample &sample, SourceSample &&next) {
  if (sample.hasStop && next.hasStart && next.hasStop)
    sample.stop += next.stop - next.start; // the durations add up: no rounding is gathered
  else
    sample.hasStop = false;
  sample.joinedBytes += next.FirstSize();
  sample.joined.push_back(SourcePayload{std::move(next.packet), next.offset});
}

class SourceSampleQueue {
public:
  // Full at maxItems samples or maxBytes bytes, whichever comes first; one sample always fits.
  // Once full, the queue takes more only when it is down to half of both bounds.
  SourceSampleQueue(size_t maxItems, size_t maxBytes)
      : maxItems_(maxItems), maxBytes_(maxBytes), lowItems_(maxItems / 2), lowBytes_(maxBytes / 2) {
  }

  // Batched wakes: the pin's thread, once it waits for samples, is woken only when the queue
  // holds as many as it drains to (or is full), for the first sample after a reset, for the
  // end of the stream, and by WakePin; each wake-up then takes several samples at once. The
  // reader must call WakePin on every queue before it waits on one (Push's `beforeWait`), so
  // that no pin sleeps on samples while the reader waits for room. Off, every sample wakes it.
  void BatchWakes(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    batchWakes_ = on;
  }

  // Whether the pin's thread waits for a sample now.
  bool PinWaiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return poppersWaiting_ > 0;
  }

  // Wakes the pin's thread if it waits while samples are queued.
  void WakePin() {
    std::unique_lock<std::mutex> lock(mutex_);
    const int waiting = items_.empty() ? 0 : poppersWaiting_;
    lock.unlock();
    Wake(data_, waiting);
  }

  // The pin's thread hands back the packets of a sample it has delivered; the reader frees
  // them in its next Push. The packets were allocated on the reader's thread, and freed there
  // they go back to its own heap without the lock that freeing them on another thread takes.
  void GiveBack(SourceSample &sample) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!closed_ && spent_.size() < kMostSpent) {
        if (sample.packet) spent_.push_back(std::move(sample.packet));
        for (SourcePayload &part : sample.joined)
          if (spent_.size() < kMostSpent) spent_.push_back(std::move(part.packet));
      }
    }
    sample.packet.reset();
    sample.joined.clear();
  }

  // Waits while the queue is full, calling `beforeWait` first (without the lock) when it has
  // to. False once the queue is closed. A discarding queue takes the sample and drops it at
  // once, so that a pin that gave up never holds the reader back.
  template <typename BeforeWait>
  bool Push(SourceSample &&sample, BeforeWait &&beforeWait) {
    // The packets the pin handed back are freed on the way out, once the lock is given up: the
    // guard is made before the lock, so it goes after it.
    struct FreeOnReturn {
      std::vector<PacketPtr> &packets;
      ~FreeOnReturn() { packets.clear(); }
    } freeOnReturn{freeing_};
    std::unique_lock<std::mutex> lock(mutex_);
    freeing_.swap(spent_);
    const size_t size = sample.PayloadSize();
    if (MustWait(size)) {
      lock.unlock();
      beforeWait();
      lock.lock();
    }
    // A queue found full takes nothing more until it has drained to its low-water mark: the
    // reader then fills it in one go instead of the two threads taking turns for every packet.
    // An empty queue takes any sample, so the wait always ends.
    while (MustWait(size)) {
      draining_ = true;
      // The flag and the count change under the lock only, so no wake-up can be missed.
      ++pushersWaiting_;
      room_.wait(lock);
      --pushersWaiting_;
    }
    if (closed_) return false;
    if (discarding_) return true;
    bytes_ += size;
    const bool end = sample.endOfStream;
    items_.push_back(std::move(sample));
    if (items_.size() >= maxItems_ || bytes_ >= maxBytes_) draining_ = true;
    const bool wake = !batchWakes_ || first_ || end || draining_ || items_.size() >= lowItems_ ||
                      bytes_ >= lowBytes_;
    first_ = false;
    // Woken once the lock is given up, so that the woken thread does not wait for it at once.
    const int waiting = wake ? poppersWaiting_ : 0;
    lock.unlock();
    Wake(data_, waiting);
    return true;
  }
  bool Push(SourceSample &&sample) {
    return Push(std::move(sample), [] {});
  }

  // Waits while the queue is empty. False once the queue is closed.
  bool Pop(SourceSample *sample) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!closed_ && items_.empty()) {
      ++poppersWaiting_;
      data_.wait(lock);
      --poppersWaiting_;
    }
    if (closed_) return false;
    *sample = std::move(items_.front());
    items_.pop_front();
    bytes_ -= sample->PayloadSize();
    if (draining_ && (items_.empty() || (items_.size() <= lowItems_ && bytes_ <= lowBytes_))) {
      draining_ = false;
      const int waiting = pushersWaiting_;
      lock.unlock();
      Wake(room_, waiting);
    }
    return true;
  }

  // Wakes both sides; everything waiting or queued is given up.
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    items_.clear();
    spent_.clear();
    bytes_ = 0;
    draining_ = false;
    data_.notify_all();
    room_.notify_all();
  }

  void Discard() {
    std::lock_guard<std::mutex> lock(mutex_);
    discarding_ = true;
    items_.clear();
    bytes_ = 0;
    draining_ = false;
    room_.notify_all();
  }

  // Empty and open again, for the next run.
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    first_ = true;
    closed_ = false;
    spent_.clear();
    discarding_ = false;
    items_.clear();
    bytes_ = 0;
    draining_ = false;
    room_.notify_all();
  }

private:
  // More spent packets than this are freed where they are given back.
  static constexpr size_t kMostSpent = 256;

  bool MustWait(size_t size) const {
    return !closed_ && !discarding_ && !items_.empty() &&
           (draining_ || items_.size() >= maxItems_ || bytes_ + size > maxBytes_);
  }

  // The source has one reader thread and a pin one streaming thread, so there is one waiter at
  // most on either side; should there be more, all of them look again.
  static void Wake(std::condition_variable &condition, int waiting) {
    if (waiting == 1)
      condition.notify_one();
    else if (waiting > 1)
      condition.notify_all();
  }

  const size_t maxItems_;
  const size_t maxBytes_;
  const size_t lowItems_;
  const size_t lowBytes_;
  std::mutex mutex_;
  std::condition_variable data_;
  std::condition_variable room_;
  std::deque<SourceSample> items_;
  std::vector<PacketPtr> spent_;   // handed back by the pin's thread
  std::vector<PacketPtr> freeing_; // the reader's, reused from one Push to the next
  size_t bytes_ = 0;
  bool closed_ = false;
  bool discarding_ = false;
  bool draining_ = false; // full until drained to the low-water mark
  bool batchWakes_ = false;
  bool first_ = true; // no sample since the queue was made or reset
  int pushersWaiting_ = 0;
  int poppersWaiting_ = 0;
};

} // namespace tavrimo::host
