// What a decoder filter tells of the frames a damaged stream cost it, as the platform's
// IAMDroppedFrames asks: the frames it dropped or could only conceal, and those it delivered.
// An application shows these to say that a decode was not whole, and how far.
#pragma once

#include <atomic>

#include <streams.h>

class DroppedFrames : public IAMDroppedFrames {
public:
  STDMETHODIMP GetNumDropped(long *dropped) override;
  STDMETHODIMP GetNumNotDropped(long *notDropped) override;
  // Which frames went is not kept: only how many.
  STDMETHODIMP GetDroppedInfo(long size, long *frames, long *copied) override;
  STDMETHODIMP GetAverageFrameSize(long *averageSize) override;

protected:
  virtual ~DroppedFrames() = default;
  // Frames dropped or concealed since the filter last started streaming.
  virtual long FramesLost() const = 0;
  void CountNotDropped() { notDropped.fetch_add(1, std::memory_order_relaxed); }
  void ResetNotDropped() { notDropped.store(0, std::memory_order_relaxed); }

private:
  std::atomic<long> notDropped{0};
};
