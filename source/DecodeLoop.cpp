/*
 * Copies each frame into a reference-counted buffer that the decoder may hold on to, and restarts
 * parser and decoder after a break in the stream.
 */
#include "DecodeLoop.h"

#include <algorithm>
#include <cstring>

bool FillPacket(PacketBuffer &buffer, const uint8_t *data, int size, int64_t pts) {
  if (!buffer.packet || size < 0) return false;
  const size_t needed = static_cast<size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE;
  // A buffer the decoder still references is not writable, so it is replaced, never overwritten;
  // the replacement is at least as large as the old one.
  if (!buffer.bytes || buffer.bytes->size < needed || !av_buffer_is_writable(buffer.bytes)) {
    const size_t previous = buffer.bytes ? buffer.bytes->size : 0;
    av_buffer_unref(&buffer.bytes);
    buffer.bytes = av_buffer_alloc(std::max(needed, previous));
    if (!buffer.bytes) return false;
  }
  if (size > 0) std::memcpy(buffer.bytes->data, data, static_cast<size_t>(size));
  std::memset(buffer.bytes->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  // The packet takes a reference of its own, which DecodePacket drops after sending.
  buffer.packet->buf = av_buffer_ref(buffer.bytes);
  if (!buffer.packet->buf) return false;
  buffer.packet->data = buffer.bytes->data;
  buffer.packet->size = size;
  buffer.packet->pts = pts;
  return true;
}

void ResetDecoding(AVCodecParserContext **parser, AVCodecContext *decoder, int codecId) {
  if (*parser) av_parser_close(*parser);
  *parser = av_parser_init(codecId);
  if (decoder && avcodec_is_open(decoder)) avcodec_flush_buffers(decoder);
}
