// The video decoder fed arbitrary bytes through its pins: source -> decoder -> test renderer,
// with sample sizes, times and flags, flushes, stops, quality messages, type changes and
// end-of-stream drains all taken from the input.
//
// Input: a 5-byte header, then operations until the input ends.
//   header[0]   bits 0-2 output row (mod 5); bit 3 MPEG-1 payload with MPEG1VIDEOINFO;
//               bit 4 negative height; bit 5 AvgTimePerFrame 0 instead of 29.97 fps
//   header[1-2] width  = 1 + value % 360
//   header[3-4] height = 1 + value % 288
//   operation   one byte; its low four bits choose what happens:
//     0-6, 15  a sample: 2-byte length, then that many payload bytes; bit 4 timed (a 4-byte
//          signed start in ms follows the length), bit 5 with a stop time, bit 6
//          discontinuity, bit 7 sync point
//     7    end of stream, then wait until it has come out of the decoder (a drain)
//     8    drain, then begin flush     9   end flush
//     10   drain, then stop and run again
//     11   a quality message: 8-byte lateness
//     12   a sample that carries a changed input type (2-byte width, 2-byte height first)
//     13   QueryAccept on the decoder's input with a new size (2-byte width, 2-byte height)
//     14   a new segment
// The run ends with end of stream (waited for), stop and disconnection. Flushes and stops
// come after a drain, so that what a run does follows from its input alone.
#include <chrono>
#include <cstring>

#include <dvdmedia.h>
#include <streams.h>

#include "ConnectPins.h"
#include "FuzzGraph.h"
#include "FuzzInput.h"
#include "MediaTypes.h"
#include "TestRenderer.h"
#include "video/VideoDecoderFilter.h"

using tavrimo::com::ComPtr;
using namespace tavrimo::fuzz;
using tavrimo::testfilters::ConnectPins;
using tavrimo::testfilters::MpegVideoType;
using tavrimo::testfilters::TestRenderer;

namespace {

constexpr LONG kMaxSample = 1 << 16;
// Far beyond what a drain needs here; reaching it means the decoder hangs.
constexpr auto kPatience = std::chrono::seconds(20);

// Planes left at 0, as a demultiplexer that fills in only the size leaves them.
CMediaType InputType(bool mpeg1, LONG width, LONG height, REFERENCE_TIME avgTime) {
  return mpeg1 ? MpegVideoType(MEDIASUBTYPE_MPEG1Payload, FORMAT_MPEGVideo, width, height, avgTime,
                               -1, 0)
               : MpegVideoType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, width, height, avgTime,
                               -1, 0);
}

// A stop time, where a sample has one, one frame at 29.97 frames a second after its start.
constexpr REFERENCE_TIME kSampleDuration = 333667;

struct VideoChain : Chain<VideoDecoderFilter> {
  using Chain::Chain;
  int endOfStreams = 0;

  void Drain() {
    if (flushing) return; // a flushing pin passes no end of stream on
    source->EndOfStream();
    ++endOfStreams;
    Check(renderer->WaitForEndOfStream(endOfStreams, kPatience),
          "end of stream did not come out of the video decoder");
  }
  void Restart() {
    Stop();
    endOfStreams = renderer->EndOfStreamCount();
    Run();
  }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  QuietCodecLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t shape = in.U8();
  const int row = (shape & 7) % 5;
  const bool mpeg1 = (shape & 8) != 0;
  const LONG width = 1 + in.U16() % 360;
  LONG height = 1 + in.U16() % 288;
  if (shape & 0x10) height = -height;
  const REFERENCE_TIME avgTime = (shape & 0x20) ? 0 : 333667;

  const CMediaType input = InputType(mpeg1, width, height, avgTime);
  VideoChain chain(input, kMaxSample, MEDIATYPE_Video);
  if (SUCCEEDED(ConnectPins(chain.source->Pin(), chain.DecoderIn(), &input))) {
    CMediaType output;
    if (chain.decoder->GetMediaType(row, &output) == S_OK &&
        SUCCEEDED(ConnectPins(chain.DecoderOut(), chain.renderer->Pin(), &output)) && chain.Run()) {
      while (!in.Empty()) {
        const uint8_t op = in.U8();
        switch (op & 15) {
        case 7: chain.Drain(); break;
        case 8:
          if (!chain.flushing) {
            chain.Drain();
            chain.BeginFlush();
          }
          break;
        case 9: chain.EndFlush(); break;
        case 10:
          chain.Drain();
          chain.Restart();
          break;
        case 11: {
          Quality q{};
          q.Type = Famine;
          q.Proportion = 1000;
          q.Late = static_cast<REFERENCE_TIME>(in.U64());
          chain.renderer->SendQuality(q);
          break;
        }
        case 12: {
          const LONG w = 1 + in.U16() % 360;
          const LONG h = 1 + in.U16() % 288;
          const CMediaType changed = InputType(mpeg1, w, h, avgTime);
          chain.PushSample(in, 0, &changed, kSampleDuration);
          break;
        }
        case 13: {
          const LONG w = 1 + in.U16() % 360;
          const LONG h = 1 + in.U16() % 288;
          const CMediaType changed = InputType(mpeg1, w, h, avgTime);
          chain.DecoderIn()->QueryAccept(&changed);
          break;
        }
        case 14:
          chain.source->NewSegment(0, static_cast<REFERENCE_TIME>(in.U32()) * 10000, 1.0);
          break;
        default: chain.PushSample(in, op, nullptr, kSampleDuration); break;
        }
      }
      chain.EndFlush();
      chain.Drain();
      Report("pictures", chain.renderer->SampleCount());
      // Every picture that comes out is stamped, a sync point, and not empty.
      for (const auto &sample : chain.renderer->Samples())
        Check(sample.timeResult == S_OK && sample.sync && !sample.bytes.empty(),
              "a delivered picture without its time, sync point or data");
    }
  }
  return 0;
}
