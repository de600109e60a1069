// What went into and came out of each decoder in a run, for the timeline picture: every sample
// the source's pins delivered and the renderers received, as --timestamps records it, each
// with what the decoder said of itself just after it. After a sample the video decoder was
// given: the samples waiting in its queue and the bytes its parser holds (IVideoDecoderBuffers);
// after a sample a decoder delivered: the frames it has dropped or concealed so far
// (IAMDroppedFrames). The streaming threads of the source's pins and of the renderers record at
// once, each into a lane of its own.
#pragma once

#include <array>
#include <mutex>
#include <vector>

#include <streams.h>

#include "dshow/comptr.h"
#include "filters/TimestampLog.h"
#include "tavrimo/IVideoDecoderBuffers.h"

namespace tavrimo::host {

enum class TraceLane { VideoIn, VideoOut, AudioIn, AudioOut };
inline constexpr size_t kTraceLanes = 4;

struct TraceEntry {
  SampleRecord sample;
  // -1 where the decoder was not asked, or cannot say.
  LONG queuedSamples = -1;   // VideoIn: samples waiting in the video decoder's queue
  LONGLONG parserBytes = -1; // VideoIn: bytes its parser holds of an unfinished frame
  LONG framesLost = -1;      // VideoOut, AudioOut: the decoder's count so far
};

// What the video decoder may hold; all 0 when it does not say.
struct TraceLimits {
  LONG queuedSamples = 0;
  LONGLONG queuedBytes = 0, parserBytes = 0;
};

// Everything a trace holds, lane by lane (indexed by TraceLane), each in the order recorded.
struct TraceSnapshot {
  std::array<std::vector<TraceEntry>, kTraceLanes> lanes;
  TraceLimits limits;
  // Each decoder's count once the run ended (-1: not told), which takes in frames lost after
  // the last sample it delivered.
  LONG videoFramesLost = -1, audioFramesLost = -1;

  const std::vector<TraceEntry> &operator[](TraceLane lane) const {
    return lanes[static_cast<size_t>(lane)];
  }
};

class DecodeTrace {
public:
  // The decoders to ask, as the graph connected them (either may be null, or not answer).
  // Call before the graph runs.
  void WatchDecoders(IBaseFilter *video, IBaseFilter *audio);
  // A streaming thread: the sample as it went into (or came out of) a decoder.
  void Record(TraceLane lane, const SampleRecord &sample);
  // Once the graph has stopped: the decoders' last word on what they lost; then the trace lets
  // go of them.
  void Finish();

  // A copy, for drawing once the graph has stopped.
  TraceSnapshot Snapshot() const;

private:
  struct Lane {
    mutable std::mutex mutex;
    std::vector<TraceEntry> entries;
  };

  std::array<Lane, kTraceLanes> lanes_;
  com::ComPtr<IVideoDecoderBuffers> videoBuffers_;
  com::ComPtr<IAMDroppedFrames> videoLosses_, audioLosses_;
  TraceLimits limits_;
  LONG videoFramesLost_ = -1, audioFramesLost_ = -1; // set by Finish
};

} // namespace tavrimo::host
