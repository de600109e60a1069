// Shared pieces of the video decoder tests: a view inside the filter, and media types as an
// MPEG demultiplexer or a renderer would propose them.
#pragma once

#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include <dvdmedia.h>
#include <streams.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "MediaTypes.h"
#include "video/VideoDecoderFilter.h"
#include "video/VideoOutputFormatTable.h"

// Reads and sets the insides of the decoder's parts, for tests that run no worker while they do.
struct VideoDecoderInspector {
  static size_t &AccumulatorLimit(PictureDecoder &decoder) { return decoder.accumulatorLimit; }
  static uint32_t LossCount(const PictureDecoder &decoder) { return decoder.lossCount; }
  static bool SkipRequested(const PictureDecoder &decoder) { return decoder.skipRequested; }
  // The threads the open decoder runs; 0 when none is open.
  static int Threads(const PictureDecoder &decoder) {
    return decoder.decoderContext ? decoder.decoderContext->thread_count : 0;
  }
  // Waits, or will at its next step, for a sequence header before it decodes a frame.
  static bool WaitsForSequenceHeader(const PictureDecoder &decoder) {
    return decoder.waitForSequenceHeader || decoder.resetRequested;
  }
  // The threads the conversion context runs; 0 while there is none.
  static int ConversionThreads(const PictureOutput &output) {
    return output.scaleContext ? output.scaleThreads : 0;
  }
  static std::optional<OutputLayout> &Layout(PictureOutput &output) { return output.layout; }
  static std::atomic<bool> &LayoutPending(PictureOutput &output) { return output.layoutPending; }
};

namespace tavrimo::test {

using Inspect = VideoDecoderInspector;

// The filter with its insides in reach of the tests.
class VideoDecoderProbe : public VideoDecoderFilter {
public:
  explicit VideoDecoderProbe(HRESULT *phr) : VideoDecoderFilter(nullptr, phr) {}

  using VideoDecoderFilter::BitmapHeaderOf;
  using VideoDecoderFilter::UpdateOutputLayout;

  using VideoDecoderFilter::decoderState;
  using VideoDecoderFilter::DecoderState;
  using VideoDecoderFilter::frameDuration;
  using VideoDecoderFilter::inputAvgTimePerFrame;
  using VideoDecoderFilter::inputBitmapHeader;
  using VideoDecoderFilter::outputFormatIndex;
  using VideoDecoderFilter::sampleQueue;
  using VideoDecoderFilter::workerThread;
  using VideoDecoderFilter::deliveryThread;
  using VideoDecoderFilter::dataEvent;
  using VideoDecoderFilter::endOfStreamPending;
  using VideoDecoderFilter::flushing;
  using VideoDecoderFilter::queueMutex;
  using VideoDecoderFilter::roomEvent;
  using VideoDecoderFilter::pictureDecoder;
  using VideoDecoderFilter::pictureOutput;

  // The queue's length, read as the filter reads it.
  size_t QueueLength() {
    WaitForSingleObject(queueMutex, INFINITE);
    const size_t length = sampleQueue.size();
    ReleaseMutex(queueMutex);
    return length;
  }
  static bool Signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }
  // The picture output's row layout, and whether the next buffer derives it afresh.
  std::optional<OutputLayout> &Layout() { return Inspect::Layout(pictureOutput); }
  std::atomic<bool> &LayoutPending() { return Inspect::LayoutPending(pictureOutput); }
};

// Holds one reference to a COM object made with new, released when the holder goes.
template <typename T> class Held {
public:
  explicit Held(T *object) : object(object) {
    if (object) object->NonDelegatingAddRef();
  }
  ~Held() {
    if (object) object->NonDelegatingRelease();
  }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  T *operator->() const { return object; }
  T *get() const { return object; }

private:
  T *object;
};

// The media types as a demultiplexer or a renderer proposes them, shared with the other harnesses.
using testfilters::BitmapHeader;
using testfilters::MpegVideoType;
using testfilters::VideoInfoType;

} // namespace tavrimo::test
