#include "video/PictureDecoder.h"

#include <algorithm>
#include <cstring>
#include <iterator>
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

// What a sequence header, with the extensions that follow it in its frame, says of the pictures
// after it: their rate, and their shape as far as the decoder starts afresh when it changes
// (the sizes, the aspect ratio and the display size it is worked out from, progressive or
// interlaced, the chroma format).
struct SequenceFacts {
  uint8_t rateCode = 0;
  uint8_t rateExtension = 0; // frame_rate_extension_n << 5 | frame_rate_extension_d
  uint64_t shape = 0;
};

SequenceFacts ReadSequenceHeader(const uint8_t *frame, size_t size) {
  SequenceFacts facts;
  // The start code, the sizes, the aspect and rate codes; the bit rate and the flags after them.
  if (size < 12) return facts;
  uint64_t width = (uint64_t{frame[4]} << 4) | (frame[5] >> 4);
  uint64_t height = (static_cast<uint64_t>(frame[5] & 0x0F) << 8) | frame[6];
  const uint64_t aspect = frame[7] >> 4;
  facts.rateCode = frame[7] & 0x0F;
  uint64_t progressive = 0, chroma = 0, displayWidth = 0, displayHeight = 0;
  // The extensions, up to the group of pictures or the picture that the header is followed by.
  // A quantiser matrix holds no zero byte, so no start code is found inside one.
  for (size_t at = 12; at + 4 <= size; ++at) {
    if (frame[at] != 0 || frame[at + 1] != 0 || frame[at + 2] != 1) continue;
    const uint8_t code = frame[at + 3];
    if (code == 0x00 || code == 0xB8) break;
    if (code != 0xB5 || at + 5 > size) continue;
    const uint8_t *extension = frame + at + 4;
    const size_t room = size - at - 4;
    const int id = extension[0] >> 4;
    if (id == 1 && room >= 6) {
      progressive = (extension[1] >> 3) & 1;
      chroma = (extension[1] >> 1) & 3;
      width |= ((static_cast<uint64_t>(extension[1] & 1) << 1) | (extension[2] >> 7)) << 12;
      height |= static_cast<uint64_t>((extension[2] >> 5) & 3) << 12;
      facts.rateExtension = extension[5] & 0x7F;
    } else if (id == 2) {
      // A colour description of three bytes may come before the display size.
      const size_t skip = (extension[0] & 1) ? 4 : 1;
      if (room >= skip + 4) {
        const uint8_t *display = extension + skip;
        displayWidth = (uint64_t{display[0]} << 6) | (display[1] >> 2);
        displayHeight = (static_cast<uint64_t>(display[1] & 1) << 13) |
                        (uint64_t{display[2]} << 5) | (display[3] >> 3);
      }
    }
  }
  facts.shape = width | height << 14 | aspect << 28 | progressive << 32 | chroma << 33 |
                displayWidth << 35 | displayHeight << 49;
  return facts;
}

// The rates frame_rate_code names, as frames in so many seconds; the codes the standard
// reserves, 9 to 13, as libavcodec decodes them.
constexpr int64_t kFrameRates[14][2] = {
    {0, 0},        {24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1}, {50, 1},
    {60000, 1001}, {60, 1},       {15, 1}, {5, 1},  {10, 1},       {12, 1}, {15, 1}};

// The time of one frame at the code's rate with its extension, to the nearest 100 ns; 0 when
// the code names no rate or the time is no frame's.
REFERENCE_TIME FrameDurationOf(uint8_t code, uint8_t extension) {
  if (code == 0 || code >= std::size(kFrameRates)) return 0;
  const int64_t frames = kFrameRates[code][0] * ((extension >> 5) + 1);
  const int64_t seconds = kFrameRates[code][1] * ((extension & 0x1F) + 1);
  const REFERENCE_TIME frame = av_rescale(10000000, seconds, frames);
  return PictureDecoder::FrameDurationUsable(frame) ? frame : 0;
}

// What a frame carries through the decoder to its picture, packed into the decoder's
// reordered_opaque, which every picture keeps from the frame it was decoded from.
struct FrameTag {
  uint32_t restarts = 0;
  uint8_t rateCode = 0;
  uint8_t rateExtension = 0;
  bool discontinuity = false;
  bool preroll = false;
};

int64_t Pack(const FrameTag &tag) {
  return static_cast<int64_t>(uint64_t{tag.restarts} | uint64_t{tag.rateCode & 0x0Fu} << 32 |
                              uint64_t{tag.rateExtension & 0x7Fu} << 36 |
                              uint64_t{tag.discontinuity} << 43 | uint64_t{tag.preroll} << 44);
}

FrameTag Unpack(int64_t packed) {
  const auto bits = static_cast<uint64_t>(packed);
  FrameTag tag;
  tag.restarts = static_cast<uint32_t>(bits);
  tag.rateCode = static_cast<uint8_t>((bits >> 32) & 0x0F);
  tag.rateExtension = static_cast<uint8_t>((bits >> 36) & 0x7F);
  tag.discontinuity = (bits >> 43) & 1;
  tag.preroll = (bits >> 44) & 1;
  return tag;
}

} // namespace

bool FrameClock::Stamp(int64_t time, REFERENCE_TIME shown, REFERENCE_TIME *start,
                       REFERENCE_TIME *stop) {
  bool discontinuity = restarted;
  restarted = false;
  if (time != AV_NOPTS_VALUE) {
    const InputTimeRule::Judgement judged = rule.Judge(time, next);
    switch (judged.verdict) {
    case InputTimeRule::Verdict::Taken:
    case InputTimeRule::Verdict::Believed:
      if (!stamped || judged.time > last) next = judged.time;
      break;
    case InputTimeRule::Verdict::Jumped:
      next = judged.time;
      discontinuity = true;
      break;
    case InputTimeRule::Verdict::Doubted: break;
    }
  }
  stamped = true;
  last = next;
  *start = next;
  *stop = AddTime(next, shown > 0 ? shown : kStopOffset);
  next = AddTime(next, shown > 0 ? shown : duration);
  return discontinuity;
}

void FrameClock::Restart() {
  stamped = false;
  restarted = true;
  rule.Restart();
}

PictureDecoder::~PictureDecoder() { Close(); }

// ---- Opening and closing --------------------------------------------------------------------

HRESULT PictureDecoder::Open(int width, int height, REFERENCE_TIME frameDuration, int threads) {
  owner.Check();
  Close();
  fallbackDuration = frameDuration;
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
  ForgetMarks();
  decodedShape.reset();
  rateCode = rateExtension = 0;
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
  ++restarts;
}

void PictureDecoder::FollowNewSegment() {
  owner.Check();
  ++restarts;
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
  ++restarts;
}

void PictureDecoder::Decode(const uint8_t *data, size_t length, int64_t pts, SampleFlags flags,
                            Step &step) {
  owner.Check();
  FollowResyncRequest();
  if (!parserContext) return;
  MarkSample(parserContext->cur_offset, flags);
  Parse(data, length, pts, step);
}

// ---- The flags of each frame ----------------------------------------------------------------

void PictureDecoder::MarkSample(int64_t start, SampleFlags flags) {
  // Only what changes is kept: most samples are neither discontinuities nor preroll.
  if (flags.discontinuity || flags.preroll != lastPreroll) {
    if (markedSamples.size() >= kMostMarkedSamples) {
      // So many marks and no frame begun: the oldest goes to the frames before the others, its
      // discontinuity to the next frame decoded, so that no break is lost.
      framePreroll = markedSamples.front().flags.preroll;
      pendingDiscontinuity = pendingDiscontinuity || markedSamples.front().flags.discontinuity;
      markedSamples.pop_front();
    }
    markedSamples.push_back(MarkedSample{start, flags});
  }
  lastPreroll = flags.preroll;
}

PictureDecoder::SampleFlags PictureDecoder::FlagsOfFrameAt(int64_t offset) {
  SampleFlags frame{false, framePreroll};
  // A frame takes the preroll of the sample it begins in, and the discontinuity of every
  // sample that began since the frame before it began.
  while (!markedSamples.empty() && markedSamples.front().start <= offset) {
    frame.discontinuity = frame.discontinuity || markedSamples.front().flags.discontinuity;
    frame.preroll = framePreroll = markedSamples.front().flags.preroll;
    markedSamples.pop_front();
  }
  return frame;
}

void PictureDecoder::ForgetMarks() {
  markedSamples.clear();
  framePreroll = lastPreroll;
  pendingDiscontinuity = false;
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
  // The stream breaks where the bytes went: the first frame after them says so.
  MarkSample(0, SampleFlags{true, lastPreroll});
}

void PictureDecoder::TakeFrame(const uint8_t *frame, int size, int64_t pts, Step &step) {
  // Every frame takes its flags, whether it is decoded or not: a discontinuity then waits for
  // the next frame that is.
  const SampleFlags flags = FlagsOfFrameAt(parserContext->frame_offset);
  pendingDiscontinuity = pendingDiscontinuity || flags.discontinuity;
  const bool sequenceHeader = BeginsWithSequenceHeader(frame, static_cast<size_t>(size));
  std::optional<uint64_t> shape;
  if (sequenceHeader) {
    const SequenceFacts facts = ReadSequenceHeader(frame, static_cast<size_t>(size));
    rateCode = facts.rateCode;
    rateExtension = facts.rateExtension;
    shape = facts.shape;
  }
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
  if (shape) {
    // The decoder starts afresh on a sequence of another shape, and would drop the pictures it
    // holds back for reordering: they go out first. No picture of a new sequence refers to
    // them.
    if (decodedShape && *decodedShape != *shape) GiveUpHeldPictures(step);
    decodedShape = shape;
  }
  decoderContext->reordered_opaque =
      Pack(FrameTag{restarts, rateCode, rateExtension, pendingDiscontinuity, flags.preroll});
  const DecodeStatus status = DecodeFrame(frame, size, pts, step);
  // A frame the decoder refused becomes no picture to carry the break: the next one does.
  if (status != DecodeStatus::Refused && status != DecodeStatus::Failed)
    pendingDiscontinuity = false;
  if (status != DecodeStatus::Frames) OutputDebugStringA("the sample is not parsed, skip it\n");
}

DecodeStatus PictureDecoder::DecodeFrame(const uint8_t *data, int size, int64_t pts, Step &step) {
  const DecodeStatus status =
      DecodePacket(decoderContext, packets, decodedFrame, data, size, pts, [&](AVFrame *) {
        pictureSinceHeader = true;
        DeliverPicture(step);
      });
  if (status == DecodeStatus::Refused || status == DecodeStatus::Failed) ++lossCount;
  return status;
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
  ForgetMarks();
  decodedShape.reset();
}

void PictureDecoder::DiscardHeldPictures() {
  DrainDecoder(decoderContext, decodedFrame, [](AVFrame *picture) { av_frame_unref(picture); });
}

void PictureDecoder::GiveUpHeldPictures(Step &step) {
  DrainDecoder(decoderContext, decodedFrame, [&](AVFrame *) { DeliverPicture(step); });
}

PictureDecoder::PictureStamp PictureDecoder::StampPicture(const AVFrame *picture) {
  owner.Check();
  const FrameTag tag = Unpack(picture->reordered_opaque);
  // The first picture of a frame given since a restart starts the clock again; those the
  // decoder held from before it have gone on with the old one.
  if (tag.restarts != stampedRestarts) {
    stampedRestarts = tag.restarts;
    clock.Restart();
  }
  // A frame of the picture's own sequence's rate, or the one Open was given.
  const REFERENCE_TIME own = FrameDurationOf(tag.rateCode, tag.rateExtension);
  clock.duration = own > 0 ? own : fallbackDuration;
  // Half a frame for each field shown again; a count no stream codes is not believed.
  REFERENCE_TIME shown = 0;
  if (picture->repeat_pict > 0 && picture->repeat_pict <= 4)
    shown = clock.duration + clock.duration * picture->repeat_pict / 2;
  PictureStamp stamp;
  const bool broke = clock.Stamp(picture->best_effort_timestamp, shown, &stamp.start, &stamp.stop);
  stamp.discontinuity = broke || tag.discontinuity;
  stamp.preroll = tag.preroll;
  return stamp;
}
