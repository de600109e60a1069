// What the video decoder tests read and set inside the filter and its parts, the picture
// decoder and the picture output: the one friend each of the three names. A test sets nothing
// while a worker runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include <streams.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "video/VideoDecoderFilter.h"

struct VideoDecoderTestAccess {
  using DecoderState = VideoDecoderFilter::DecoderState;

  static const BITMAPINFOHEADER *BitmapHeaderOf(const AM_MEDIA_TYPE *mt) {
    return VideoDecoderFilter::BitmapHeaderOf(mt);
  }
  static bool UpdateOutputLayout(VideoDecoderFilter &f, IMediaSample *buffer) {
    return f.UpdateOutputLayout(buffer);
  }

  // What negotiation recorded.
  static DecoderState State(const VideoDecoderFilter &f) { return f.decoderState; }
  static const BITMAPINFOHEADER &InputBitmapHeader(const VideoDecoderFilter &f) {
    return f.inputBitmapHeader;
  }
  static REFERENCE_TIME InputAvgTimePerFrame(const VideoDecoderFilter &f) {
    return f.inputAvgTimePerFrame;
  }
  static REFERENCE_TIME FrameDuration(const VideoDecoderFilter &f) { return f.frameDuration; }
  static int OutputFormatIndex(const VideoDecoderFilter &f) { return f.outputFormatIndex; }

  // The worker and the delivery thread; null while they do not run.
  static HANDLE WorkerThread(const VideoDecoderFilter &f) { return f.workerThread; }
  static HANDLE DeliveryThread(const VideoDecoderFilter &f) { return f.deliveryThread; }

  // The input queue, with its mutex and events.
  static VideoDecoderFilter::SampleQueue &SampleQueue(VideoDecoderFilter &f) {
    return f.sampleQueue;
  }
  // The queue's length, read as the filter reads it.
  static size_t QueueLength(VideoDecoderFilter &f) {
    WaitForSingleObject(f.queueMutex, INFINITE);
    const size_t length = f.sampleQueue.size();
    ReleaseMutex(f.queueMutex);
    return length;
  }
  static HANDLE QueueMutex(const VideoDecoderFilter &f) { return f.queueMutex; }
  static HANDLE RoomEvent(const VideoDecoderFilter &f) { return f.roomEvent; }
  static HANDLE DataEvent(const VideoDecoderFilter &f) { return f.dataEvent; }
  static bool EndOfStreamPending(const VideoDecoderFilter &f) { return f.endOfStreamPending; }
  static bool Flushing(const VideoDecoderFilter &f) { return f.flushing; }

  // The picture decoder.
  static PictureDecoder &PictureDecoderOf(VideoDecoderFilter &f) { return f.pictureDecoder; }
  static size_t &AccumulatorLimit(VideoDecoderFilter &f) {
    return f.pictureDecoder.accumulatorLimit;
  }
  static uint32_t LossCount(const VideoDecoderFilter &f) { return f.pictureDecoder.lossCount; }
  static bool SkipRequested(const VideoDecoderFilter &f) { return f.pictureDecoder.skipRequested; }
  // The threads the open decoder runs; 0 when none is open.
  static int Threads(const VideoDecoderFilter &f) {
    const PictureDecoder &decoder = f.pictureDecoder;
    return decoder.decoderContext ? decoder.decoderContext->thread_count : 0;
  }
  // Waits, or will at its next step, for a sequence header before it decodes a frame.
  static bool WaitsForSequenceHeader(const VideoDecoderFilter &f) {
    return f.pictureDecoder.waitForSequenceHeader || f.pictureDecoder.resetRequested;
  }

  // The picture output.
  // The threads the conversion context runs; 0 while there is none.
  static int ConversionThreads(const VideoDecoderFilter &f) {
    const PictureOutput &output = f.pictureOutput;
    return output.scaleContext ? output.scaleThreads : 0;
  }
  // The row layout, and whether the next buffer derives it afresh.
  static std::optional<OutputLayout> &Layout(VideoDecoderFilter &f) {
    return f.pictureOutput.layout;
  }
  static std::atomic<bool> &LayoutPending(VideoDecoderFilter &f) {
    return f.pictureOutput.layoutPending;
  }
};
