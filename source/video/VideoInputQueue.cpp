/*
 * Passes samples, segments and the end of stream from the delivering thread to a worker under one
 * mutex. Two running counters keep them in order: samplesQueued minus samplesTaken equals the
 * length of sampleQueue, and a segment stores the count it must wait for. Both events are
 * manual-reset and act as standing flags, changed while the mutex is held except in PrepareQueue,
 * which sets roomEvent after letting go. AddToQueue itself does not wait for room; that is left to
 * its caller.
 */
#include "video/VideoInputQueue.h"

#include <algorithm>

#include "KMediaSample.h"

namespace {
uint64_t BytesOf(KMediaSample *copy) {
  // A negative length would turn into a huge unsigned count, so it counts as 0.
  return static_cast<uint64_t>(std::max<LONG>(copy->GetActualDataLength(), 0));
}
} // namespace

VideoInputQueue::VideoInputQueue()
    : queueMutex(CreateMutex(nullptr, FALSE, nullptr)),
      dataEvent(CreateEvent(nullptr, TRUE, FALSE, nullptr)),
      roomEvent(CreateEvent(nullptr, TRUE, FALSE, nullptr)) {}

// Empties the queue without the mutex, so no other thread may still be using it.
VideoInputQueue::~VideoInputQueue() {
  EmptyQueue();
  for (HANDLE *handle : {&queueMutex, &dataEvent, &roomEvent}) {
    if (*handle) CloseHandle(*handle);
    *handle = nullptr;
  }
}

bool VideoInputQueue::QueueCreated() const { return queueMutex && dataEvent && roomEvent; }

bool VideoInputQueue::AddToQueue(KMediaSample *copy, const std::atomic<bool> &flushing) {
  WaitForSingleObject(queueMutex, INFINITE);
  // A flush that began while the caller waited for room empties the queue without it.
  if (flushing) {
    ReleaseMutex(queueMutex);
    copy->Release();
    return false;
  }
  sampleQueue.push_back(copy);
  ++samplesQueued;
  queuedBytes += BytesOf(copy);
  SetEvent(dataEvent);
  // 200 entries leave the room open and the 201st closes it; TakeFromQueue opens it again at 200
  // if the bytes fit too.
  if (sampleQueue.size() > kQueueLimit || queuedBytes > kQueueByteLimit) ResetEvent(roomEvent);
  ReleaseMutex(queueMutex);
  return true;
}

void VideoInputQueue::QueueEndOfStream() {
  WaitForSingleObject(queueMutex, INFINITE);
  endOfStreamPending = TRUE;
  SetEvent(dataEvent);
  ReleaseMutex(queueMutex);
}

bool VideoInputQueue::QueueSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  WaitForSingleObject(queueMutex, INFINITE);
  const bool queued = workerRunning;
  if (queued) {
    // With 5 samples queued so far, the segment gets after = 5 and goes out once samplesTaken
    // reaches 5.
    pendingSegments.push_back(PendingSegment{samplesQueued, start, stop, rate});
    SetEvent(dataEvent);
  }
  ReleaseMutex(queueMutex);
  return queued;
}

void VideoInputQueue::FlushQueue() {
  WaitForSingleObject(queueMutex, INFINITE);
  ++flushGeneration;
  EmptyQueue();
  SetEvent(roomEvent);
  ResetEvent(dataEvent);
  endOfStreamPending = FALSE;
  ReleaseMutex(queueMutex);
}

void VideoInputQueue::PrepareQueue() {
  WaitForSingleObject(queueMutex, INFINITE);
  endOfStreamPending = FALSE;
  ReleaseMutex(queueMutex);
  SetEvent(roomEvent);
}

void VideoInputQueue::SetWorkerRunning(bool running) {
  WaitForSingleObject(queueMutex, INFINITE);
  workerRunning = running;
  ReleaseMutex(queueMutex);
}

// Unlike FlushQueue, this drops waiting segments too and leaves flushGeneration alone. The
// counters are not zeroed, since only their difference matters.
void VideoInputQueue::ResetQueue() {
  WaitForSingleObject(queueMutex, INFINITE);
  workerRunning = false;
  EmptyQueue();
  pendingSegments.clear();
  SetEvent(roomEvent);
  ResetEvent(dataEvent);
  endOfStreamPending = FALSE;
  ReleaseMutex(queueMutex);
}

VideoInputQueue::Taken VideoInputQueue::TakeFromQueue() {
  Taken taken;
  WaitForSingleObject(queueMutex, INFINITE);
  // Read under the same lock as the take, so no flush can fall between an item and its generation.
  taken.generation = flushGeneration;
  if (!pendingSegments.empty() && pendingSegments.front().after <= samplesTaken) {
    taken.kind = Taken::Kind::Segment;
    taken.segment = pendingSegments.front();
    pendingSegments.pop_front();
  } else if (!sampleQueue.empty()) {
    taken.kind = Taken::Kind::Sample;
    taken.copy = sampleQueue.front();
    sampleQueue.pop_front();
    ++samplesTaken;
    // The length is read anew here; the clamp keeps a larger one from wrapping the unsigned total.
    queuedBytes -= std::min(queuedBytes, BytesOf(taken.copy));
    if (sampleQueue.size() <= kQueueLimit && queuedBytes <= kQueueByteLimit) SetEvent(roomEvent);
  } else {
    // No segment can be left here, because an empty sampleQueue means the counters are equal. A
    // take resets the event only at this point, so the worker can go on taking until it gets
    // nothing.
    ResetEvent(dataEvent);
    if (endOfStreamPending) taken.kind = Taken::Kind::EndOfStream;
    endOfStreamPending = FALSE;
  }
  ReleaseMutex(queueMutex);
  return taken;
}

size_t VideoInputQueue::QueuedSamples() {
  WaitForSingleObject(queueMutex, INFINITE);
  const size_t length = sampleQueue.size();
  ReleaseMutex(queueMutex);
  return length;
}

void VideoInputQueue::QueueFill(size_t *samples, uint64_t *bytes) {
  WaitForSingleObject(queueMutex, INFINITE);
  *samples = sampleQueue.size();
  *bytes = queuedBytes;
  ReleaseMutex(queueMutex);
}

void VideoInputQueue::EmptyQueue() {
  for (KMediaSample *copy : sampleQueue) copy->Release();
  sampleQueue.clear();
  queuedBytes = 0;
  // The samples dropped count as taken: a segment that waited for them goes next.
  samplesTaken = samplesQueued;
}
