// The decode loop both filters run: the parser is given each byte once and cuts it into frames,
// each frame goes to the decoder in a packet of its own, and every frame the decoder gives back
// is handed on; at the end of a stream the decoder gives up what it holds, and a flush resets
// parser and decoder. What a call did is its status, not a flag left behind.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
}

enum class DecodeStatus {
  Frames,   // the frame went in, and the decoder gave one or more frames
  NoFrames, // it went in and gave none: held back, or damaged beyond a picture
  Refused,  // the decoder refused it as damaged, and gave none
  Failed,   // no packet could be made for it
};

// Reused packet bytes: the buffer is kept from frame to frame while the decoder holds no
// reference to it, so a frame costs no allocation.
struct PacketBuffer {
  AVPacket *packet = nullptr;
  AVBufferRef *bytes = nullptr;
};

// Sends `size` bytes (the codec's padding zeroed behind them) stamped `pts`, and hands every
// frame the decoder then gives to `onFrame(AVFrame *)`, which takes or unrefs it.
template <typename OnFrame>
DecodeStatus DecodePacket(AVCodecContext *decoder, PacketBuffer &buffer, AVFrame *frame,
                          const uint8_t *data, int size, int64_t pts, OnFrame &&onFrame);

// Gives every frame the decoder still holds to `onFrame`, then readies it to go on decoding.
template <typename OnFrame>
DecodeStatus DrainDecoder(AVCodecContext *decoder, AVFrame *frame, OnFrame &&onFrame);

// The parser made afresh and the decoder's held frames dropped: nothing before it is kept.
void ResetDecoding(AVCodecParserContext **parser, AVCodecContext *decoder, int codecId);

// Gives every byte of [data, data + size) to the parser once (the bytes must be followed by
// the codec's padding), calling `onParsed(const uint8_t *frame, int size, int64_t pts)` for
// each whole frame it ends, until `stop()` says so. `pts` is the time of the data's first
// byte (AV_NOPTS_VALUE for none). Answers the bytes the parser took; the parser keeps the frame
// it is still building. An empty call (size 0) makes it give that frame up.
template <typename Stop, typename OnParsed>
size_t ParseFrames(AVCodecParserContext *parser, AVCodecContext *decoder, const uint8_t *data,
                   size_t size, int64_t pts, Stop &&stop, OnParsed &&onParsed);

// ---- Implementation -------------------------------------------------------------------------

bool FillPacket(PacketBuffer &buffer, const uint8_t *data, int size, int64_t pts);

template <typename OnFrame>
bool ReceiveFrames(AVCodecContext *decoder, AVFrame *frame, OnFrame &onFrame) {
  bool any = false;
  while (avcodec_receive_frame(decoder, frame) >= 0) {
    any = true;
    onFrame(frame);
  }
  return any;
}

template <typename OnFrame>
DecodeStatus DecodePacket(AVCodecContext *decoder, PacketBuffer &buffer, AVFrame *frame,
                          const uint8_t *data, int size, int64_t pts, OnFrame &&onFrame) {
  if (!FillPacket(buffer, data, size, pts)) return DecodeStatus::Failed;
  bool any = false;
  int sent = avcodec_send_packet(decoder, buffer.packet);
  if (sent == AVERROR(EAGAIN)) {
    // Frames are still waiting to be taken: they make room for this one.
    any = ReceiveFrames(decoder, frame, onFrame);
    sent = avcodec_send_packet(decoder, buffer.packet);
  }
  av_packet_unref(buffer.packet);
  if (sent >= 0 && ReceiveFrames(decoder, frame, onFrame)) any = true;
  if (any) return DecodeStatus::Frames;
  return sent < 0 && sent != AVERROR(EAGAIN) ? DecodeStatus::Refused : DecodeStatus::NoFrames;
}

template <typename OnFrame>
DecodeStatus DrainDecoder(AVCodecContext *decoder, AVFrame *frame, OnFrame &&onFrame) {
  bool any = false;
  if (avcodec_send_packet(decoder, nullptr) >= 0) any = ReceiveFrames(decoder, frame, onFrame);
  avcodec_flush_buffers(decoder);
  return any ? DecodeStatus::Frames : DecodeStatus::NoFrames;
}

template <typename Stop, typename OnParsed>
size_t ParseFrames(AVCodecParserContext *parser, AVCodecContext *decoder, const uint8_t *data,
                   size_t size, int64_t pts, Stop &&stop, OnParsed &&onParsed) {
  size_t at = 0;
  do {
    uint8_t *frame = nullptr;
    int frameSize = 0;
    const int used = av_parser_parse2(parser, decoder, &frame, &frameSize, data + at,
                                      static_cast<int>(size - at), pts, AV_NOPTS_VALUE, 0);
    // The time belongs to the data's first bytes only.
    pts = AV_NOPTS_VALUE;
    if (used < 0) break;
    at += static_cast<size_t>(used);
    if (frameSize > 0 && frame)
      onParsed(frame, frameSize, parser->pts);
    else if (used == 0)
      break;
  } while (at < size && !stop());
  return at;
}
