/*
 * Decodes media files and elementary streams with the FFmpeg libraries into packed pictures and
 * interleaved 16-bit samples, and reports what the streams declare. Files enter through OpenInput
 * and FirstStream, bare streams through CutFrames and Fill; both paths meet in Decode, which hands
 * frames to a callback. Pictures then pass through TakePicture and Converter, audio through
 * Interleaver. After the last packet a reference needs one Decode call with null, and audio needs
 * Interleaver::Drain after that, or trailing output can be lost. FFmpeg objects sit in unique_ptr
 * aliases, so a throw from Fail releases them.
 */
#include "Reference.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
}

namespace tavrimo::test {
namespace {

struct FormatCloser {
  void operator()(AVFormatContext *c) const { avformat_close_input(&c); }
};
struct CodecFreer {
  void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
  void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketFreer {
  void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct ParserCloser {
  void operator()(AVCodecParserContext *p) const { av_parser_close(p); }
};
struct SwsFreer {
  void operator()(SwsContext *s) const { sws_freeContext(s); }
};
struct SwrFreer {
  void operator()(SwrContext *s) const { swr_free(&s); }
};
struct ImageFreer { // the first plane pointer of av_image_alloc owns the whole image
  void operator()(uint8_t *p) const { av_free(p); }
};

using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using ParserPtr = std::unique_ptr<AVCodecParserContext, ParserCloser>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFreer>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFreer>;
using ImagePtr = std::unique_ptr<uint8_t, ImageFreer>;

// Raw LPCM has no container to say what it is; the fixtures are all this.
constexpr int kRawPcmRate = 48000;
constexpr int kRawPcmChannels = 2;

std::string ErrorText(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof text);
  return text;
}

[[noreturn]] void Fail(const std::string &what, int err) {
  throw std::runtime_error(what + ": " + ErrorText(err));
}

[[noreturn]] void Fail(const std::string &what) { throw std::runtime_error(what); }

bool IsRawPcm(const std::string &path) {
  return path.size() >= 4 && path.compare(path.size() - 4, 4, ".pcm") == 0;
}

FramePtr NewFrame() {
  FramePtr frame(av_frame_alloc());
  if (!frame) Fail("out of memory for a frame");
  return frame;
}

PacketPtr NewPacket() {
  PacketPtr packet(av_packet_alloc());
  if (!packet) Fail("out of memory for a packet");
  return packet;
}

// raw gets an owner only once avformat_open_input has succeeded, since on failure that call frees
// the context itself. After that, a throw closes the file through FormatPtr.
FormatPtr OpenInput(const std::string &path) {
  AVFormatContext *raw = nullptr;
  if (int err = avformat_open_input(&raw, path.c_str(), nullptr, nullptr); err < 0)
    Fail("cannot open " + path, err);
  FormatPtr input(raw);
  if (int err = avformat_find_stream_info(input.get(), nullptr); err < 0)
    Fail("cannot read the streams of " + path, err);
  return input;
}

int FirstStream(AVFormatContext *input, AVMediaType type, const std::string &path) {
  for (unsigned i = 0; i < input->nb_streams; ++i)
    if (input->streams[i]->codecpar->codec_type == type) return static_cast<int>(i);
  Fail(path + " has no " + av_get_media_type_string(type) + " stream");
}

// MPEG audio of every layer goes to the decoder AV_CODEC_ID_MP3 finds: it is the one the audio
// decoder uses, and the layer I/II decoders that their own ids find round differently.
const AVCodec *DecoderFor(AVCodecID codec) {
  if (codec == AV_CODEC_ID_MP1 || codec == AV_CODEC_ID_MP2) codec = AV_CODEC_ID_MP3;
  const AVCodec *decoder = avcodec_find_decoder(codec);
  if (!decoder) Fail(std::string("no decoder for ") + avcodec_get_name(codec));
  return decoder;
}

// parameters is null for a bare elementary stream; the decoder then learns size, rate and layout
// from the data. channelsHint matters to AC-3 alone, and 0 means not known.
CodecPtr OpenDecoder(const AVCodec *decoder, const AVCodecParameters *parameters,
                     int channelsHint) {
  CodecPtr context(avcodec_alloc_context3(decoder));
  if (!context) Fail("out of memory for a codec context");
  if (parameters) {
    if (int err = avcodec_parameters_to_context(context.get(), parameters); err < 0)
      Fail("cannot take the stream parameters", err);
    // Has to follow the copy, which writes the container's codec id: AV_CODEC_ID_MP2 for a layer
    // II stream. avcodec_open2 refuses a context whose id differs from the decoder's.
    context->codec_id = decoder->id; // MPEG audio layers I and II open the MP3 decoder
  }
  context->thread_count = 1;
  AVDictionary *options = nullptr;
  // A hint of 6 asks for the downmix to two channels; 0, 1 or 2 leaves the channels as coded.
  if (decoder->id == AV_CODEC_ID_AC3 && channelsHint > 2)
    av_dict_set(&options, "downmix", "stereo", 0);
  // avcodec_open2 leaves the entries it did not use in options, so the dictionary is freed before
  // err is checked; a throw ahead of that would leak it.
  int err = avcodec_open2(context.get(), decoder, &options);
  av_dict_free(&options);
  if (err < 0) Fail(std::string("cannot open the ") + decoder->name + " decoder", err);
  return context;
}

// Sends one packet (null: the end) and hands every frame that comes out to `take`. A packet the
// decoder rejects is skipped, as a player would: decoding goes on behind it.
template <typename Take>
void Decode(AVCodecContext *context, const AVPacket *packet, AVFrame *frame, Take &&take) {
  // A failed send ends the call only when there was a packet. With null the receive loop runs
  // whatever the send returned, so that frames still held can come out. As the loop normally runs
  // until AVERROR(EAGAIN), the decoder has room for the next packet.
  int err = avcodec_send_packet(context, packet);
  if (err < 0 && err != AVERROR_EOF && packet) return;
  // A damaged frame can fail a receive; the next one goes on. The bound keeps a decoder that
  // fails for ever from holding the test.
  for (int failures = 0; failures < 16;) {
    err = avcodec_receive_frame(context, frame);
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return;
    if (err < 0) {
      ++failures;
      continue;
    }
    take(frame);
    // take has to copy what it needs, because the frame gives up its buffers here and is used
    // again for the next receive.
    av_frame_unref(frame);
  }
}

// A packet holding a copy of the bytes, with the zeroed padding FFmpeg reads behind the data.
void Fill(AVPacket *packet, const std::vector<uint8_t> &bytes) {
  // The callers fill one packet again and again. av_new_packet overwrites its fields without
  // releasing them, so the previous buffer has to go first.
  av_packet_unref(packet);
  if (int err = av_new_packet(packet, static_cast<int>(bytes.size())); err < 0)
    Fail("out of memory for a packet", err);
  std::copy(bytes.begin(), bytes.end(), packet->data);
}

// Copies a picture held in `data`/`lines` into a tightly packed buffer.
std::vector<uint8_t> Pack(const uint8_t *const data[4], const int lines[4], AVPixelFormat format,
                          int width, int height) {
  // PictureSize counts with alignment 1 and the copy below passes alignment 1 too; the two must
  // agree for the buffer to fit exactly. Row padding in the source is dropped.
  std::vector<uint8_t> out(PictureSize(format, width, height));
  int err = av_image_copy_to_buffer(out.data(), static_cast<int>(out.size()), data, lines, format,
                                    width, height, 1);
  if (err < 0) Fail("cannot pack a picture", err);
  return out;
}

// Converts pictures at their own size to one format, keeping the swscale context between
// pictures of the same kind.
class Converter {
public:
  explicit Converter(AVPixelFormat to) : to(to) {}

  std::vector<uint8_t> Convert(const uint8_t *const data[4], const int lines[4], AVPixelFormat from,
                               int width, int height) {
    if (from == AV_PIX_FMT_YUV420P && to == AV_PIX_FMT_YUV420P)
      return Pack(data, lines, from, width, height);
    // release() and not get(): sws_getCachedContext takes over the old context and either returns
    // it or frees it and builds another. If sws still owned the old pointer, the reset below would
    // free a context that is already gone or still wanted.
    SwsContext *cached = sws_getCachedContext(sws.release(), width, height, from, width, height, to,
                                              kReferenceSwsFlags, nullptr, nullptr, nullptr);
    sws.reset(cached);
    if (!sws)
      Fail(std::string("swscale cannot convert ") + av_get_pix_fmt_name(from) + " to " +
           av_get_pix_fmt_name(to));
    // swscale may write whole pixel groups past an odd width: convert into a padded image,
    // then pack it.
    uint8_t *planes[4] = {};
    int planeLines[4] = {};
    if (int err = av_image_alloc(planes, planeLines, width, height, to, 64); err < 0)
      Fail("out of memory for a picture", err);
    // Takes ownership before Pack, which can throw. The other plane pointers lie in the same
    // allocation and must not be freed.
    ImagePtr owner(planes[0]);
    sws_scale(sws.get(), data, lines, 0, height, planes, planeLines);
    return Pack(planes, planeLines, to, width, height);
  }

private:
  AVPixelFormat to;
  SwsPtr sws;
};

// The reference keeps the size of its first picture. A later picture of another size is converted
// at its own size, so its entry can have a different byte count.
void TakePicture(const AVFrame *frame, Converter &converter, VideoReference &reference) {
  if (reference.pictures.empty()) {
    reference.width = frame->width;
    reference.height = frame->height;
  }
  reference.pictures.push_back(converter.Convert(frame->data, frame->linesize,
                                                 static_cast<AVPixelFormat>(frame->format),
                                                 frame->width, frame->height));
}

// Turns decoded audio into interleaved 16-bit samples at the same rate and channel count.
class Interleaver {
public:
  // A resampler serves one input format, rate and layout, so it is rebuilt when a frame differs in
  // one of them. Rate and layout are the same on both sides, which leaves only sample format and
  // interleaving to change.
  void Take(const AVFrame *frame, AudioReference &reference) {
    if (!swr || frame->format != format || frame->sample_rate != rate ||
        av_channel_layout_compare(&frame->ch_layout, &layout) != 0) {
      // Has to come before layout changes: Run sizes its output by layout.nb_channels, which must
      // still describe the old resampler.
      Drain(reference);
      format = frame->format;
      rate = frame->sample_rate;
      av_channel_layout_uninit(&layout);
      if (int err = av_channel_layout_copy(&layout, &frame->ch_layout); err < 0)
        Fail("cannot take the channel layout", err);
      SwrContext *raw = nullptr;
      int err = swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_S16, rate, &layout,
                                    static_cast<AVSampleFormat>(format), rate, 0, nullptr);
      // Owned before the check, so that a failing swr_init does not leak it.
      swr.reset(raw);
      if (err < 0 || (err = swr_init(swr.get())) < 0)
        Fail("libswresample cannot take the decoded audio", err);
      // One channel count describes all of the interleaved samples, so a switch from 2 channels to
      // 1 could not be told from the data. The first frame passes because channels is still 0.
      if (reference.channels && reference.channels != layout.nb_channels)
        Fail("the channel count changes within the stream");
      reference.sampleRate = rate;
      reference.channels = layout.nb_channels;
    }
    // extended_data and not data, which has room for only eight plane pointers when planar audio
    // has more channels.
    Run(frame->extended_data, frame->nb_samples, reference);
  }

  void Drain(AudioReference &reference) {
    // Null input with a count of 0 makes libswresample give out what it still holds. Before the
    // first frame there is no resampler and nothing to do.
    if (swr) Run(nullptr, 0, reference);
  }

  ~Interleaver() { av_channel_layout_uninit(&layout); }

private:
  void Run(uint8_t *const *in, int count, AudioReference &reference) {
    // This is an upper bound: samples grows to it, is written to, then is cut back to what was
    // made. With two channels, a bound of 1200 and 1152 made, it grows by 2400 values and keeps
    // 2304. A bound of 0 or an error code leaves samples untouched.
    int room = swr_get_out_samples(swr.get(), count);
    if (room <= 0) return;
    size_t at = reference.samples.size();
    reference.samples.resize(at + static_cast<size_t>(room) * layout.nb_channels);
    // Taken after the resize, which can move the storage. One pointer is enough because packed S16
    // has a single plane.
    uint8_t *out = reinterpret_cast<uint8_t *>(reference.samples.data() + at);
    int made = swr_convert(
        swr.get(), &out, room,
        const_cast<const uint8_t **>(reinterpret_cast<const uint8_t *const *>(in)), count);
    if (made < 0) Fail("libswresample failed", made);
    reference.samples.resize(at + static_cast<size_t>(made) * layout.nb_channels);
  }

  SwrPtr swr;
  int format = -1, rate = 0;
  AVChannelLayout layout{};
};

AudioReference RawPcm(const std::vector<uint8_t> &bytes) {
  AudioReference reference;
  reference.sampleRate = kRawPcmRate;
  reference.channels = kRawPcmChannels;
  size_t frameBytes = 2 * kRawPcmChannels;
  // Dividing first drops a broken tail: 10 bytes give 10 / 4 = 2 frames, so 4 samples, and the
  // last 2 bytes are left out.
  size_t count = bytes.size() / frameBytes * kRawPcmChannels; // whole sample frames only
  reference.samples.resize(count);
  // The high byte comes first: FF FE makes 65534 as an int, and the cast turns it into -2.
  for (size_t i = 0; i < count; ++i)
    reference.samples[i] = static_cast<int16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  return reference;
}

// Returns the first sequence header, or nothing when there is none. In 00 00 01 B3 11 22 00 00 01
// B5 33 00 00 01 B8 the scan passes the B5 extension and stops at offset 11, so bytes 0 to 10 come
// back.
std::vector<uint8_t> SequenceHeaderIn(const uint8_t *data, size_t size) {
  for (size_t i = 0; i + 4 <= size; ++i) {
    if (data[i] || data[i + 1] || data[i + 2] != 1 || data[i + 3] != 0xB3) continue;
    // The header runs on through its extensions up to the next start code of another kind.
    size_t end = i + 4;
    for (; end + 4 <= size; ++end)
      if (!data[end] && !data[end + 1] && data[end + 2] == 1 && data[end + 3] != 0xB5) break;
    // With no further start code the loop stops short of the end, where four bytes no longer fit;
    // the header then takes all the rest.
    if (end + 4 > size) end = size;
    return {data + i, data + end};
  }
  return {};
}

} // namespace

std::string FixturePath(const std::string &name) {
  return std::string(TAVRIMO_FIXTURE_DIR) + "/" + name;
}

std::vector<uint8_t> ReadFile(const std::string &path) {
  std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) Fail("cannot read " + path + ": " + std::strerror(errno));
  std::vector<uint8_t> data;
  uint8_t chunk[65536];
  size_t got;
  // fread returns 0 at the end of the file and on an error alike, so ferror has to tell them apart
  // afterwards. An empty file gives an empty vector.
  while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0)
    data.insert(data.end(), chunk, chunk + got);
  if (std::ferror(file.get())) Fail("cannot read " + path + ": read error");
  return data;
}

// For 5 x 3 in YUV420P this is 15 bytes of Y and 3 x 2 = 6 for each chroma plane, 27 in all.
// Dimensions that libavutil rejects throw.
size_t PictureSize(AVPixelFormat format, int width, int height) {
  int size = av_image_get_buffer_size(format, width, height, 1);
  if (size < 0) Fail("no picture size for that format and size", size);
  return static_cast<size_t>(size);
}

VideoReference DecodeVideoReference(const std::string &path, AVPixelFormat format) {
  FormatPtr input = OpenInput(path);
  int index = FirstStream(input.get(), AVMEDIA_TYPE_VIDEO, path);
  AVStream *stream = input->streams[index];
  CodecPtr context = OpenDecoder(DecoderFor(stream->codecpar->codec_id), stream->codecpar, 0);

  VideoReference reference;
  reference.frameRate = av_guess_frame_rate(input.get(), stream, nullptr);
  Converter converter(format);
  FramePtr frame = NewFrame();
  PacketPtr packet = NewPacket();
  auto take = [&](const AVFrame *f) { TakePicture(f, converter, reference); };
  int err;
  while ((err = av_read_frame(input.get(), packet.get())) >= 0) {
    if (packet->stream_index == index) Decode(context.get(), packet.get(), frame.get(), take);
    av_packet_unref(packet.get());
  }
  // Only the end of the file may end the loop; after another error the pictures would pass for a
  // complete reference.
  if (err != AVERROR_EOF) Fail("cannot read " + path, err);
  Decode(context.get(), nullptr, frame.get(), take);
  if (reference.pictures.empty()) {
    reference.width = stream->codecpar->width;
    reference.height = stream->codecpar->height;
  }
  return reference;
}

// CutFrames stands in for the demultiplexer here. There are no stream parameters to fall back on,
// so width and height stay 0 when no picture decodes.
VideoReference DecodeVideoReference(const std::vector<uint8_t> &stream, AVCodecID codec,
                                    AVPixelFormat format) {
  CodecPtr context = OpenDecoder(DecoderFor(codec), nullptr, 0);
  VideoReference reference;
  Converter converter(format);
  FramePtr frame = NewFrame();
  auto take = [&](const AVFrame *f) { TakePicture(f, converter, reference); };
  PacketPtr packet = NewPacket();
  for (const std::vector<uint8_t> &bytes : CutFrames(stream, codec)) {
    Fill(packet.get(), bytes);
    Decode(context.get(), packet.get(), frame.get(), take);
  }
  Decode(context.get(), nullptr, frame.get(), take);
  // Read after decoding, because the decoder sets it from the headers it meets on the way.
  reference.frameRate = context->framerate;
  return reference;
}

std::vector<uint8_t> ConvertPicture(const uint8_t *i420, int width, int height, AVPixelFormat to) {
  size_t size = PictureSize(AV_PIX_FMT_YUV420P, width, height);
  if (to == AV_PIX_FMT_YUV420P) return {i420, i420 + size};
  // Laid out as a decoder lays out a frame (aligned, padded rows) so that swscale takes the
  // same paths as for a decoded picture.
  uint8_t *planes[4] = {};
  int lines[4] = {};
  if (int err = av_image_alloc(planes, lines, width, height, AV_PIX_FMT_YUV420P, 64); err < 0)
    Fail("out of memory for a picture", err);
  ImagePtr owner(planes[0]);
  // Nothing is copied by av_image_fill_arrays; it works out where the planes of i420 begin, hence
  // the const_cast. For 5 x 3 they begin at 0, 15 and 21, with rows of 5, 3 and 3 bytes.
  const uint8_t *tight[4] = {};
  int tightLines[4] = {};
  av_image_fill_arrays(const_cast<uint8_t **>(tight), tightLines, i420, AV_PIX_FMT_YUV420P, width,
                       height, 1);
  av_image_copy(planes, lines, tight, tightLines, AV_PIX_FMT_YUV420P, width, height);
  Converter converter(to);
  return converter.Convert(planes, lines, AV_PIX_FMT_YUV420P, width, height);
}

AudioReference DecodeAudioReference(const std::string &path) {
  if (IsRawPcm(path)) return RawPcm(ReadFile(path));
  FormatPtr input = OpenInput(path);
  int index = FirstStream(input.get(), AVMEDIA_TYPE_AUDIO, path);
  AVStream *stream = input->streams[index];
  CodecPtr context = OpenDecoder(DecoderFor(stream->codecpar->codec_id), stream->codecpar,
                                 stream->codecpar->ch_layout.nb_channels);
  AudioReference reference;
  Interleaver interleaver;
  FramePtr frame = NewFrame();
  PacketPtr packet = NewPacket();
  auto take = [&](const AVFrame *f) { interleaver.Take(f, reference); };
  int err;
  while ((err = av_read_frame(input.get(), packet.get())) >= 0) {
    if (packet->stream_index == index) {
      // Has to come before Decode: libavcodec acts on skip-samples side data itself and would trim
      // the frames it returns.
      av_packet_free_side_data(packet.get());
      ++reference.frames;
      Decode(context.get(), packet.get(), frame.get(), take);
    }
    av_packet_unref(packet.get());
  }
  if (err != AVERROR_EOF) Fail("cannot read " + path, err);
  // Flushing the decoder can still send frames through Take, so the interleaver is drained last.
  Decode(context.get(), nullptr, frame.get(), take);
  interleaver.Drain(reference);
  return reference;
}

AudioReference DecodeAudioReference(const std::vector<uint8_t> &stream, AVCodecID codec) {
  if (codec == AV_CODEC_ID_PCM_S16BE) return RawPcm(stream);
  const AVCodec *decoder = DecoderFor(codec);
  std::vector<std::vector<uint8_t>> frames = CutFrames(stream, codec);
  FramePtr frame = NewFrame();
  PacketPtr packet = NewPacket();
  // The channel count decides the AC-3 downmix before the decoder opens: take it from the
  // first frame that decodes.
  int channels = 0;
  if (codec == AV_CODEC_ID_AC3) {
    // The probe has a decoder of its own, so that the real one starts at the first frame with no
    // state from this pass. If no frame decodes, channels stays 0 and no downmix is asked for.
    CodecPtr probe = OpenDecoder(decoder, nullptr, 0);
    for (size_t i = 0; i < frames.size() && !channels; ++i) {
      Fill(packet.get(), frames[i]);
      Decode(probe.get(), packet.get(), frame.get(),
             [&](const AVFrame *f) { channels = f->ch_layout.nb_channels; });
    }
  }
  CodecPtr context = OpenDecoder(decoder, nullptr, channels);
  AudioReference reference;
  Interleaver interleaver;
  auto take = [&](const AVFrame *f) { interleaver.Take(f, reference); };
  for (const std::vector<uint8_t> &bytes : frames) {
    Fill(packet.get(), bytes);
    // Counted before decoding, so a frame the decoder rejects counts too.
    ++reference.frames;
    Decode(context.get(), packet.get(), frame.get(), take);
  }
  Decode(context.get(), nullptr, frame.get(), take);
  interleaver.Drain(reference);
  return reference;
}

// 10 bytes cut by 4 give samples of 4, 4 and 2 bytes; empty data gives none. A size of 0 would
// keep the loop from ever advancing.
std::vector<std::vector<uint8_t>> CutFixed(const std::vector<uint8_t> &data, size_t size) {
  if (size == 0) throw std::invalid_argument("CutFixed: a sample size of 0");
  std::vector<std::vector<uint8_t>> samples;
  for (size_t at = 0; at < data.size(); at += size)
    samples.emplace_back(data.begin() + static_cast<ptrdiff_t>(at),
                         data.begin() + static_cast<ptrdiff_t>(std::min(at + size, data.size())));
  return samples;
}

std::vector<std::vector<uint8_t>> CutFrames(const std::vector<uint8_t> &data, AVCodecID codec) {
  ParserPtr parser(av_parser_init(codec));
  if (!parser)
    throw std::invalid_argument(std::string("CutFrames: no parser for ") + avcodec_get_name(codec));
  // Parsers note what they learn of the stream in a codec context.
  CodecPtr context(avcodec_alloc_context3(nullptr));
  if (!context) Fail("out of memory for a codec context");
  context->codec_id = codec;
  context->codec_type = avcodec_get_type(codec);
  if (data.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    Fail("CutFrames: the stream is too large for the parser");

  // Parsers may read a little past the end of their input; the zeroed padding keeps those reads
  // inside the buffer.
  std::vector<uint8_t> padded(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::copy(data.begin(), data.end(), padded.begin());
  std::vector<std::vector<uint8_t>> frames;
  const uint8_t *at = padded.data();
  int left = static_cast<int>(data.size());
  // The parser only lets go of its last frame when given no data; once more it has nothing.
  for (bool flushed = false; !flushed;) {
    // The pass that begins with left at 0 is the flush and the last one. If the parser takes 600
    // of 1000 bytes and then 400, a third pass sends null and collects the final frame. Empty data
    // goes straight to that pass.
    flushed = left == 0;
    uint8_t *out = nullptr;
    int outSize = 0;
    int used = av_parser_parse2(parser.get(), context.get(), &out, &outSize, flushed ? nullptr : at,
                                left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (used < 0) Fail("CutFrames: the parser failed", used);
    // Taking no bytes is fine when a frame came out; with neither, the same call would repeat for
    // ever.
    if (used == 0 && outSize == 0 && !flushed) Fail("CutFrames: the parser does not move on");
    at += used;
    left -= used;
    // Copied at once, since out can point into the parser's own buffer, which the next call may
    // reuse.
    if (outSize > 0) frames.emplace_back(out, out + outSize);
  }
  return frames;
}

std::vector<size_t> FindStartCodes(const std::vector<uint8_t> &data, uint8_t code) {
  std::vector<size_t> offsets;
  // Adding to i avoids size() - 4, which would wrap around for fewer than four bytes. 00 00 00 01
  // B3 gives offset 1, because the extra leading zero is not part of the code.
  for (size_t i = 0; i + 4 <= data.size(); ++i)
    if (!data[i] && !data[i + 1] && data[i + 2] == 1 && data[i + 3] == code) offsets.push_back(i);
  return offsets;
}

VideoStreamInfo ProbeVideo(const std::string &path) {
  FormatPtr input = OpenInput(path);
  int index = FirstStream(input.get(), AVMEDIA_TYPE_VIDEO, path);
  AVStream *stream = input->streams[index];
  const AVCodecParameters *p = stream->codecpar;

  VideoStreamInfo info;
  info.width = p->width;
  info.height = p->height;
  info.frameRate = av_guess_frame_rate(input.get(), stream, nullptr);
  info.interlaced = p->field_order != AV_FIELD_UNKNOWN && p->field_order != AV_FIELD_PROGRESSIVE;
  info.profile = p->profile;
  info.level = p->level;
  info.codec = p->codec_id;
  AVRational sar = av_guess_sample_aspect_ratio(input.get(), stream, nullptr);
  // Display aspect is pixel aspect times picture size: 16:15 pixels at 720 x 576 give 11520 /
  // 8640, reduced to 4/3. The products need 64 bits before av_reduce brings both terms within its
  // limit.
  if (sar.num > 0 && sar.den > 0 && p->width > 0 && p->height > 0)
    av_reduce(&info.displayAspect.num, &info.displayAspect.den,
              static_cast<int64_t>(sar.num) * p->width, static_cast<int64_t>(sar.den) * p->height,
              1 << 30);

  PacketPtr packet = NewPacket();
  // Reads no further than the first packet of this stream with a sequence header. If none has one,
  // the loop runs until reading stops and the field stays empty.
  while (info.sequenceHeader.empty() && av_read_frame(input.get(), packet.get()) >= 0) {
    if (packet->stream_index == index)
      info.sequenceHeader = SequenceHeaderIn(packet->data, static_cast<size_t>(packet->size));
    av_packet_unref(packet.get());
  }
  return info;
}

double StreamStartSeconds(const std::string &path, AVMediaType type) {
  FormatPtr input = OpenInput(path);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream *stream = input->streams[i];
    if (stream->codecpar->codec_type != type) continue;
    // The first stream of the type decides; when it gives no start, later ones are not asked.
    if (stream->start_time == AV_NOPTS_VALUE) return -1;
    const int64_t origin = input->start_time != AV_NOPTS_VALUE ? input->start_time : 0;
    // The stream counts in its own time_base, the file in microseconds. A stream start of 54000 at
    // 1/90000 is 0.6 s; less a file start of 500000, or 0.5 s, that leaves 0.1.
    return stream->start_time * av_q2d(stream->time_base) - origin / double(AV_TIME_BASE);
  }
  return -1;
}

AudioStreamInfo ProbeAudio(const std::string &path) {
  AudioStreamInfo info;
  if (IsRawPcm(path)) {
    // Opened only so that an unreadable file throws; nothing is read, and the values below are
    // fixed, with a bit rate of 48000 x 2 x 16 = 1536000.
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) Fail("cannot read " + path + ": " + std::strerror(errno));
    info.rate = kRawPcmRate;
    info.channels = kRawPcmChannels;
    info.codec = AV_CODEC_ID_PCM_S16BE;
    info.bitsPerSample = 16;
    info.bitRate = int64_t{kRawPcmRate} * kRawPcmChannels * 16;
    return info;
  }
  FormatPtr input = OpenInput(path);
  int index = FirstStream(input.get(), AVMEDIA_TYPE_AUDIO, path);
  const AVCodecParameters *p = input->streams[index]->codecpar;
  info.rate = p->sample_rate;
  info.channels = p->ch_layout.nb_channels;
  info.codec = p->codec_id;
  // Relies on AVCodecID keeping the PCM ids in one block that ends before the first ADPCM id.
  bool pcm = p->codec_id >= AV_CODEC_ID_PCM_S16LE && p->codec_id < AV_CODEC_ID_ADPCM_IMA_QT;
  // The stream's own figure goes first, as it can be below the stored width, such as 20 bits in
  // 24-bit samples. Otherwise the codec id decides: 16 for AV_CODEC_ID_PCM_S16LE.
  if (pcm)
    info.bitsPerSample =
        p->bits_per_raw_sample > 0 ? p->bits_per_raw_sample : av_get_bits_per_sample(p->codec_id);
  info.bitRate = p->bit_rate;
  return info;
}

} // namespace tavrimo::test
