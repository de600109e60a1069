#include "video/PictureDecoder.h"

#include <algorithm>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
}

#include "CodecLibraryGuard.h"

namespace {

// Full 64-bit additions that wrap instead of overflowing.
REFERENCE_TIME AddTime(REFERENCE_TIME a, REFERENCE_TIME b) {
  return static_cast<REFERENCE_TIME>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

bool BeginsWithSequenceHeader(const uint8_t *data, size_t length) {
  return length >= 4 && data[0] == 0x00 && data[1] == 0x00 && data[2] == 0x01 && data[3] == 0xB3;
}

} // namespace

void FrameClock::Stamp(int64_t time, REFERENCE_TIME shown, REFERENCE_TIME *start,
                       REFERENCE_TIME *stop) {
  if (time != AV_NOPTS_VALUE && (!stamped || time > last)) next = time;
  stamped = true;
  last = next;
  *start = next;
  *stop = AddTime(next, shown > 0 ? shown : kStopOffset);
  next = AddTime(next, shown > 0 ? shown : duration);
}

PictureDecoder::~PictureDecoder() { Close(); }

// ---- Opening and closing --------------------------------------------------------------------

HRESULT PictureDecoder::Open(int width, int height, REFERENCE_TIME frameDuration, int threads) {
  owner.Check();
  Close();
  clock.duration = frameDuration;
  lossCount = 0;
  const HRESULT hr =
      OpenVideoDecoder(&decoderContext, AV_CODEC_ID_MPEG2VIDEO, width, height, threads);
  if (FAILED(hr)) return hr;
  parserContext = av_parser_init(AV_CODEC_ID_MPEG2VIDEO);
  if (!decoderContext) return S_FALSE;
  if (!parserContext) return E_POINTER;
  decodedFrame = av_frame_alloc();
  if (!decodedFrame) return E_POINTER;
  packets.packet = av_packet_alloc();
  if (!packets.packet) return E_POINTER;
  if (!GrowWorkBuffer(kParsePieceBytes)) return E_POINTER;
  return S_OK;
}

void PictureDecoder::Close() {
  owner.Check();
  av_frame_free(&decodedFrame);
  av_packet_free(&packets.packet);
  av_buffer_unref(&packets.bytes);
  delete[] workBuffer;
  workBuffer = nullptr;
  workCapacity = 0;
  if (parserContext) {
    av_parser_close(parserContext);
    parserContext = nullptr;
  }
  // What the parser held went with it: the next parser starts from nothing, and the limit
  // counts only what it is given.
  bytesSinceFrame.store(0, std::memory_order_relaxed);
  CloseDecoder(&decoderContext);
}

bool PictureDecoder::HasContext() const {
  owner.Check();
  return decoderContext != nullptr;
}

void PictureDecoder::Restart() {
  owner.Check();
  discarding = false;
  skipRequested = false;
  pictureSinceHeader = false;
  clock.stamped = false;
}

bool PictureDecoder::GrowWorkBuffer(size_t capacity) {
  if (workBuffer && capacity <= workCapacity) return true;
  auto *grown = new (std::nothrow) uint8_t[capacity + AV_INPUT_BUFFER_PADDING_SIZE];
  if (!grown) return false;
  delete[] workBuffer;
  workBuffer = grown;
  workCapacity = capacity;
  return true;
}

// ---- Requests from other threads ------------------------------------------------------------

void PictureDecoder::RequestResync() { resetRequested = true; }

void PictureDecoder::RequestSkip() { skipRequested = true; }

// ---- Decoding -------------------------------------------------------------------------------

void PictureDecoder::FollowResyncRequest() {
  if (!resetRequested.exchange(false)) return;
  ResetParserAndDecoder();
  waitForSequenceHeader = true;
}

void PictureDecoder::Decode(const uint8_t *data, size_t length, int64_t pts, Step &step) {
  owner.Check();
  FollowResyncRequest();
  if (!parserContext) return;
  Parse(data, length, pts, step);
}

void PictureDecoder::Parse(const uint8_t *data, size_t length, int64_t pts, Step &step) {
  // Every byte goes to the parser once, a piece at a time through the work buffer (the parser
  // reads a little past what it is given); the parser keeps the frame it is still building
  // for the next sample.
  while (length > 0 && step.Current()) {
    const size_t piece = std::min(length, workCapacity);
    std::memcpy(workBuffer, data, piece);
    std::memset(workBuffer + piece, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    data += piece;
    length -= piece;
    bool frameEnded = false;
    const size_t taken = ParseFrames(
        parserContext, decoderContext, workBuffer, piece, pts, [&] { return !step.Current(); },
        [&](const uint8_t *frame, int frameSize, int64_t framePts) {
          frameEnded = true;
          TakeFrame(frame, frameSize, framePts, step);
        });
    // The time belongs to the sample's first bytes only.
    pts = AV_NOPTS_VALUE;
    // Counted to within a piece: what follows the last frame end is the frame being built.
    const size_t held = frameEnded ? 0 : bytesSinceFrame.load(std::memory_order_relaxed) + taken;
    bytesSinceFrame.store(held, std::memory_order_relaxed);
    if (held > accumulatorLimit) LoseUnendedFrame();
    if (taken < piece) break;
  }
}

void PictureDecoder::LoseUnendedFrame() {
  // No frame ends within the limit: what the parser holds is dropped, and decoding resumes at
  // the next sequence header, by a reset parser and decoder, so that no frame spans the gap.
  OutputDebugStringA("no frame ends within the buffer limit: its bytes are dropped until the "
                     "next sequence header\n");
  ++lossCount;
  ResetParserAndDecoder();
  waitForSequenceHeader = true;
}

void PictureDecoder::TakeFrame(const uint8_t *frame, int size, int64_t pts, Step &step) {
  const bool sequenceHeader = BeginsWithSequenceHeader(frame, static_cast<size_t>(size));
  if (waitForSequenceHeader) {
    if (!sequenceHeader) return;
    waitForSequenceHeader = false;
    discarding = false;
    pictureSinceHeader = false;
  }
  if (sequenceHeader) {
    if (discarding) {
      discarding = false;
    } else if (pictureSinceHeader && skipRequested.exchange(false)) {
      // A group of pictures goes, with the picture held back for reordering, so that
      // decoding resumes cleanly at the next sequence header.
      discarding = true;
      DiscardHeldPictures();
    }
    pictureSinceHeader = false;
  }
  if (discarding) return;
  if (!DecodeFrame(frame, size, pts, step))
    OutputDebugStringA("the sample is not parsed, skip it\n");
}

bool PictureDecoder::DecodeFrame(const uint8_t *data, int size, int64_t pts, Step &step) {
  const DecodeStatus status =
      DecodePacket(decoderContext, packets, decodedFrame, data, size, pts, [&](AVFrame *) {
        pictureSinceHeader = true;
        DeliverPicture(step);
      });
  if (status == DecodeStatus::Refused || status == DecodeStatus::Failed) ++lossCount;
  return status == DecodeStatus::Frames;
}

void PictureDecoder::DeliverPicture(Step &step) {
  // Parts of a damaged picture are made up from its neighbours; it still goes, counted.
  if (decodedFrame->decode_error_flags != 0 || (decodedFrame->flags & AV_FRAME_FLAG_CORRUPT))
    ++lossCount;
  // A picture that is not delivered is dropped; one delivered has left decodedFrame empty.
  if (step.Current()) step.Deliver(decodedFrame);
  av_frame_unref(decodedFrame);
}

void PictureDecoder::Drain(Step &step) {
  owner.Check();
  // The frame being built and the pictures held back may be from before a flush.
  FollowResyncRequest();
  if (!parserContext) return;
  if (step.Current() && !discarding) {
    // An empty parse gives up the frame the parser is still building.
    ParseFrames(
        parserContext, decoderContext, workBuffer, 0, AV_NOPTS_VALUE, [] { return false; },
        [&](const uint8_t *frame, int frameSize, int64_t pts) {
          TakeFrame(frame, frameSize, pts, step);
        });
    // Then the pictures the decoder holds back for reordering.
    if (!discarding)
      DrainDecoder(decoderContext, decodedFrame, [&](AVFrame *) { DeliverPicture(step); });
  }
  ResetParserAndDecoder();
}

void PictureDecoder::ResetParserAndDecoder() {
  ResetDecoding(&parserContext, decoderContext, AV_CODEC_ID_MPEG2VIDEO);
  bytesSinceFrame.store(0, std::memory_order_relaxed);
}

void PictureDecoder::DiscardHeldPictures() {
  DrainDecoder(decoderContext, decodedFrame, [](AVFrame *picture) { av_frame_unref(picture); });
}

void PictureDecoder::StampPicture(const AVFrame *picture, REFERENCE_TIME *start,
                                  REFERENCE_TIME *stop) {
  owner.Check();
  // Half a frame of the stream's own rate for each field shown again; a count no stream
  // codes is not believed.
  REFERENCE_TIME shown = 0;
  if (picture->repeat_pict > 0 && picture->repeat_pict <= 4) {
    const AVRational rate = decoderContext ? decoderContext->framerate : AVRational{0, 1};
    const REFERENCE_TIME frame =
        rate.num > 0 && rate.den > 0 ? av_rescale(10000000, rate.den, rate.num) : clock.duration;
    shown = frame + frame * picture->repeat_pict / 2;
  }
  clock.Stamp(picture->best_effort_timestamp, shown, start, stop);
}
