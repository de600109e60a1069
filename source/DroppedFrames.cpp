/*
 * Answers loss queries from two counts: the derived filter's FramesLost, and the atomic counter
 * that CountNotDropped raises and ResetNotDropped clears.
 */
#include "DroppedFrames.h"

STDMETHODIMP DroppedFrames::GetNumDropped(long *dropped) {
  if (!dropped) return E_POINTER;
  *dropped = FramesLost();
  return S_OK;
}

STDMETHODIMP DroppedFrames::GetNumNotDropped(long *notDropped) {
  if (!notDropped) return E_POINTER;
  *notDropped = this->notDropped.load(std::memory_order_relaxed);
  return S_OK;
}

STDMETHODIMP DroppedFrames::GetDroppedInfo(long, long *frames, long *copied) {
  if (!frames || !copied) return E_POINTER;
  *copied = 0;
  // A caller that ignores the refusal still reads zero entries.
  return E_NOTIMPL;
}

STDMETHODIMP DroppedFrames::GetAverageFrameSize(long *averageSize) {
  if (!averageSize) return E_POINTER;
  return E_NOTIMPL;
}
