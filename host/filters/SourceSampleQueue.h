// The bounded queue between the source's demultiplexing thread and one output pin's thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "filters/FfmpegPtr.h"
#include "win32/basetypes.h"

namespace tavrimo::host {

// One packet on its way to a pin, or the end of the stream.
struct SourceSample {
  PacketPtr packet;
  size_t offset = 0; // leading bytes that are not payload (the DVD LPCM header)
  REFERENCE_TIME start = 0;
  REFERENCE_TIME stop = 0;
  bool hasStart = false;
  bool hasStop = false;
  bool syncPoint = false;
  bool endOfStream = false;

  size_t PayloadSize() const {
    return packet && static_cast<size_t>(packet->size) > offset ? packet->size - offset : 0;
  }
};

class SourceSampleQueue {
public:
  // Full at maxItems samples or maxBytes bytes, whichever comes first; one sample always fits.
  SourceSampleQueue(size_t maxItems, size_t maxBytes) : maxItems_(maxItems), maxBytes_(maxBytes) {}

  // Waits while the queue is full. False once the queue is closed. A discarding queue takes
  // the sample and drops it at once, so that a pin that gave up never holds the reader back.
  bool Push(SourceSample &&sample) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] {
      return closed_ || discarding_ || items_.empty() ||
             (items_.size() < maxItems_ && bytes_ + sample.PayloadSize() <= maxBytes_);
    });
    if (closed_) return false;
    if (discarding_) return true;
    bytes_ += sample.PayloadSize();
    items_.push_back(std::move(sample));
    data_.notify_one();
    return true;
  }

  // Waits while the queue is empty. False once the queue is closed.
  bool Pop(SourceSample *sample) {
    std::unique_lock<std::mutex> lock(mutex_);
    data_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (closed_) return false;
    *sample = std::move(items_.front());
    items_.pop_front();
    bytes_ -= sample->PayloadSize();
    room_.notify_all();
    return true;
  }

  // Wakes both sides; everything waiting or queued is given up.
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    items_.clear();
    bytes_ = 0;
    data_.notify_all();
    room_.notify_all();
  }

  void Discard() {
    std::lock_guard<std::mutex> lock(mutex_);
    discarding_ = true;
    items_.clear();
    bytes_ = 0;
    room_.notify_all();
  }

  // Empty and open again, for the next run.
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = false;
    discarding_ = false;
    items_.clear();
    bytes_ = 0;
  }

private:
  const size_t maxItems_;
  const size_t maxBytes_;
  std::mutex mutex_;
  std::condition_variable data_;
  std::condition_variable room_;
  std::deque<SourceSample> items_;
  size_t bytes_ = 0;
  bool closed_ = false;
  bool discarding_ = false;
};

} // namespace tavrimo::host
