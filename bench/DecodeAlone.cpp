// The decode alone: what the module's decoders cannot do without, and nothing else. It reads a
// file as tavrimo-decode's source does (libavformat, whole frames, generated times), gives each
// packet to the parser the module uses (av_parser_parse2, every byte once), and each frame the
// parser ends to the decoder, opened by the module's own routines so that codec, threads,
// sample format and downmix are the module's; DVD LPCM goes to the PCM decoder in the module's
// pieces. Nothing is converted, copied out or written. The time of the whole graph over this
// one is what the graph costs beyond decoding.
//
//   tavrimo_decode_alone [--video | --audio] [--threads N] [--verbose] FILE
//
// --video / --audio decode only the first stream of that kind (default: the first of each);
// --threads is the video decoder's (default: one per core it may use, at most 8, as the
// module); --verbose says what was decoded on standard error.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "CodecLibraryGuard.h"

namespace {

// The DVD LPCM header in front of every packet libavformat gives: the source strips it.
constexpr int kLpcmHeaderBytes = 3;
// The module decodes LPCM in pieces of about this size.
constexpr int kLpcmPiece = 8192;

struct Stream {
  int index = -1;
  AVCodecContext *decoder = nullptr;
  AVCodecParserContext *parser = nullptr; // none for LPCM
  int lpcmGroup = 0;                      // bytes of a whole LPCM sample frame group
  std::vector<uint8_t> lpcm;              // LPCM bytes of a group not yet whole, and padding
  int64_t frames = 0;                     // pictures or sound frames out of the decoder
  int64_t samples = 0;                    // sound samples per channel
  int64_t refused = 0;                    // packets the decoder refused
};

bool IsVideo(const AVCodecParameters *par) {
  return par->codec_id == AV_CODEC_ID_MPEG1VIDEO || par->codec_id == AV_CODEC_ID_MPEG2VIDEO;
}

// The module's codec for the stream, or none when its decoders do not take it.
AVCodecID AudioCodecOf(const AVCodecParameters *par) {
  switch (par->codec_id) {
  case AV_CODEC_ID_MP1:
  case AV_CODEC_ID_MP2:
  case AV_CODEC_ID_MP3: return AV_CODEC_ID_MP3; // one decoder for the three layers
  case AV_CODEC_ID_AC3: return AV_CODEC_ID_AC3;
  case AV_CODEC_ID_PCM_DVD:
    return par->bits_per_coded_sample > 16 ? AV_CODEC_ID_PCM_DVD : AV_CODEC_ID_PCM_S16BE;
  default: return AV_CODEC_ID_NONE;
  }
}

void Receive(Stream &stream, AVFrame *frame) {
  while (avcodec_receive_frame(stream.decoder, frame) >= 0) {
    ++stream.frames;
    stream.samples += frame->nb_samples;
    av_frame_unref(frame);
  }
}

void Send(Stream &stream, AVPacket *packet, AVFrame *frame) {
  int sent = avcodec_send_packet(stream.decoder, packet);
  if (sent == AVERROR(EAGAIN)) {
    Receive(stream, frame);
    sent = avcodec_send_packet(stream.decoder, packet);
  }
  if (sent < 0 && sent != AVERROR_EOF) ++stream.refused;
  Receive(stream, frame);
}

// Every byte to the parser once; every frame it ends to the decoder. Null data drains both.
void Decode(Stream &stream, const uint8_t *data, int size, AVPacket *packet, AVFrame *frame) {
  if (!stream.parser) {
    // Raw PCM, in whole groups of sample frames of at most the module's piece; part of a group
    // waits for the next packet, as in the module's buffer.
    if (!data) return;
    std::vector<uint8_t> &bytes = stream.lpcm;
    bytes.insert(bytes.end(), data, data + size);
    const int group = stream.lpcmGroup;
    const int piece = std::max(group, kLpcmPiece / group * group);
    const int whole = static_cast<int>(bytes.size()) / group * group;
    bytes.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    for (int at = 0; at < whole;) {
      const int n = std::min(whole - at, piece);
      packet->data = bytes.data() + at;
      packet->size = n;
      Send(stream, packet, frame);
      at += n;
    }
    bytes.erase(bytes.begin(), bytes.begin() + whole);
    bytes.resize(bytes.size() - AV_INPUT_BUFFER_PADDING_SIZE);
    return;
  }
  const bool drain = data == nullptr;
  int at = 0;
  do {
    uint8_t *parsed = nullptr;
    int parsedSize = 0;
    const int used =
        av_parser_parse2(stream.parser, stream.decoder, &parsed, &parsedSize,
                         drain ? nullptr : data + at, size - at, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (used < 0) break;
    at += used;
    if (parsedSize > 0 && parsed) {
      packet->data = parsed;
      packet->size = parsedSize;
      Send(stream, packet, frame);
    } else if (used == 0) {
      break;
    }
  } while (at < size);
}

bool Open(AVFormatContext *format, int index, int threads, Stream *stream) {
  const AVCodecParameters *par = format->streams[index]->codecpar;
  stream->index = index;
  if (IsVideo(par)) {
    // The module takes MPEG-1 and MPEG-2 alike with the MPEG-2 decoder and parser.
    if (FAILED(OpenVideoDecoder(&stream->decoder, AV_CODEC_ID_MPEG2VIDEO, par->width, par->height,
                                threads)) ||
        !stream->decoder)
      return false;
    stream->parser = av_parser_init(AV_CODEC_ID_MPEG2VIDEO);
    return stream->parser != nullptr;
  }
  const AVCodecID codec = AudioCodecOf(par);
  WAVEFORMATEX input{};
  input.nChannels = static_cast<WORD>(std::max(par->ch_layout.nb_channels, 0));
  input.nSamplesPerSec = static_cast<DWORD>(std::max(par->sample_rate, 0));
  input.wBitsPerSample = 16;
  if (FAILED(OpenAudioDecoder(&stream->decoder, codec, &input)) || !stream->decoder) return false;
  if (codec == AV_CODEC_ID_PCM_S16BE || codec == AV_CODEC_ID_PCM_DVD) {
    const int channels = std::max(stream->decoder->ch_layout.nb_channels, 1);
    stream->lpcmGroup =
        codec == AV_CODEC_ID_PCM_DVD ? channels * 2 * par->bits_per_coded_sample / 8 : channels * 2;
    return codec == AV_CODEC_ID_PCM_S16BE; // the wider layouts need the module's frame headers
  }
  stream->parser = av_parser_init(codec);
  return stream->parser != nullptr;
}

int Usage() {
  std::fprintf(stderr, "usage: tavrimo_decode_alone [--video | --audio] [--threads N] "
                       "[--verbose] FILE\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  bool wantVideo = true, wantAudio = true, verbose = false;
  int threads = 0;
  const char *path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--video")
      wantAudio = false;
    else if (arg == "--audio")
      wantVideo = false;
    else if (arg == "--verbose")
      verbose = true;
    else if (arg == "--threads" && i + 1 < argc)
      threads = std::atoi(argv[++i]);
    else if (!arg.empty() && arg[0] != '-' && !path)
      path = argv[i];
    else
      return Usage();
  }
  if (!path || threads < 0) return Usage();
  // As tavrimo-decode --quiet: the libraries say only what went wrong.
  if (!verbose) av_log_set_level(AV_LOG_ERROR);

  AVFormatContext *format = avformat_alloc_context();
  if (!format) return 1;
  // As the source reads for whole frames.
  format->flags |= AVFMT_FLAG_GENPTS;
  if (avformat_open_input(&format, path, nullptr, nullptr) < 0) {
    std::fprintf(stderr, "tavrimo_decode_alone: cannot open %s\n", path);
    return 1;
  }
  if (avformat_find_stream_info(format, nullptr) < 0) {
    std::fprintf(stderr, "tavrimo_decode_alone: cannot read the streams of %s\n", path);
    avformat_close_input(&format);
    return 1;
  }
  Stream video, audio;
  bool failed = false;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVCodecParameters *par = format->streams[i]->codecpar;
    if (wantVideo && video.index < 0 && IsVideo(par) && par->width > 0 && par->height > 0)
      failed |= !Open(format, static_cast<int>(i), threads, &video);
    else if (wantAudio && audio.index < 0 && AudioCodecOf(par) != AV_CODEC_ID_NONE)
      failed |= !Open(format, static_cast<int>(i), threads, &audio);
  }
  if (failed || (video.index < 0 && audio.index < 0)) {
    std::fprintf(stderr,
                 "tavrimo_decode_alone: no stream of %s the module decodes could be "
                 "opened\n",
                 path);
    return 1;
  }

  AVPacket *read = av_packet_alloc();
  AVPacket *packet = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  if (!read || !packet || !frame) return 1;
  while (av_read_frame(format, read) >= 0) {
    Stream *stream = read->stream_index == video.index   ? &video
                     : read->stream_index == audio.index ? &audio
                                                         : nullptr;
    if (stream) {
      const bool lpcm = stream->parser == nullptr;
      const int skip = lpcm ? kLpcmHeaderBytes : 0;
      if (read->size > skip) Decode(*stream, read->data + skip, read->size - skip, packet, frame);
    }
    av_packet_unref(read);
  }
  for (Stream *stream : {&video, &audio}) {
    if (stream->index < 0) continue;
    if (stream->parser) Decode(*stream, nullptr, 0, packet, frame);
    Send(*stream, nullptr, frame);
    if (verbose)
      std::fprintf(stderr, "%s %s: %lld frames, %lld samples, %lld refused, %d threads\n",
                   stream == &video ? "video" : "audio", stream->decoder->codec->name,
                   static_cast<long long>(stream->frames), static_cast<long long>(stream->samples),
                   static_cast<long long>(stream->refused), stream->decoder->thread_count);
    av_parser_close(stream->parser);
    CloseDecoder(&stream->decoder);
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  av_packet_free(&read);
  avformat_close_input(&format);
  return 0;
}
