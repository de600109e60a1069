// The video decoder's input queue: copies of the samples upstream delivered, waiting for the
// worker, with the new segments and the end of stream in their places among them. Upstream
// adds, the worker takes, a flush empties it and moves the flush generation on. Everything
// here is guarded by queueMutex; the events tell the worker there is data and upstream there
// is room.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include <streams.h>

class KMediaSample;

class VideoInputQueue {
protected:
  using SampleQueue = std::deque<KMediaSample *>; // each entry holds one reference
  // A new segment waiting for the samples queued before it to be decoded.
  struct PendingSegment {
    uint64_t after = 0; // samples taken from the queue before it goes
    REFERENCE_TIME start = 0, stop = 0;
    double rate = 1.0;
  };
  // What the worker took, and the flush generation it belongs to.
  struct Taken {
    enum class Kind { Nothing, Sample, Segment, EndOfStream };
    Kind kind = Kind::Nothing;
    KMediaSample *copy = nullptr; // Sample: the queue's reference, now the taker's
    PendingSegment segment;       // Segment
    uint32_t generation = 0;
  };

  static constexpr size_t kQueueLimit = 200;             // the add that passes it closes the queue
  static constexpr uint64_t kQueueByteLimit = 0x4000000; // 64 MiB of samples, likewise

  VideoInputQueue();
  ~VideoInputQueue();
  VideoInputQueue(const VideoInputQueue &) = delete;
  VideoInputQueue &operator=(const VideoInputQueue &) = delete;
  bool QueueCreated() const;

  // Upstream. Adds the copy, whose reference the queue takes; once `flushing` is set (a flush
  // began while the caller waited for room) the copy is released instead and the answer is
  // false. Full by count or by bytes, the queue closes behind it; a sample larger than the
  // byte limit still goes into an empty queue.
  bool AddToQueue(KMediaSample *copy, const std::atomic<bool> &flushing);
  void QueueEndOfStream();
  // False when no worker runs: nothing can come before the segment, and the caller delivers
  // it at once.
  bool QueueSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);

  // A flush: the generation moves on, every entry goes, the room opens.
  void FlushQueue();
  // The worker's life: a start clears an old end of stream and opens the room; once the
  // worker runs, segments wait for it; a stop lets them through again; the end of streaming
  // empties everything.
  void PrepareQueue();
  void SetWorkerRunning(bool running);
  void ResetQueue();

  // The worker: the next segment whose samples are all taken, else the next sample, else a
  // pending end of stream, else nothing (the data event is then reset).
  Taken TakeFromQueue();
  size_t QueuedSamples();
  // The samples queued and their bytes, read together; any thread.
  void QueueFill(size_t *samples, uint64_t *bytes);

  SampleQueue sampleQueue;
  std::deque<PendingSegment> pendingSegments;
  uint64_t samplesQueued = 0;
  uint64_t samplesTaken = 0;
  uint64_t queuedBytes = 0;   // the bytes of the samples in sampleQueue
  bool workerRunning = false; // from a successful start to the stop that ends it
  BOOL endOfStreamPending = FALSE;
  HANDLE queueMutex = nullptr;
  HANDLE dataEvent = nullptr;
  HANDLE roomEvent = nullptr;
  // Counts flushes (changed under queueMutex): a step that began before one keeps nothing
  // and delivers nothing.
  std::atomic<uint32_t> flushGeneration{0};

private:
  // Under queueMutex.
  void EmptyQueue();
};
