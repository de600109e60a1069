// Owning pointers for the FFmpeg objects the host filters hold.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace tavrimo::host {

// An I/O context of the host's own, with its buffer (which libavformat may have replaced).
inline void FreeIoContext(AVIOContext **io) {
  if (!*io) return;
  av_freep(&(*io)->buffer);
  avio_context_free(io);
}

// A context that reads through an I/O context of the host's own leaves that to its owner:
// it goes with the context.
struct FormatContextDeleter {
  void operator()(AVFormatContext *context) const {
    AVIOContext *io = context && (context->flags & AVFMT_FLAG_CUSTOM_IO) ? context->pb : nullptr;
    avformat_close_input(&context);
    FreeIoContext(&io);
  }
};
using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextDeleter>;

struct PacketDeleter {
  void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

// FFmpeg's text for an error code.
inline std::string AvErrorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

} // namespace tavrimo::host
