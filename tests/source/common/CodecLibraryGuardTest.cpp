/*
 * Exercises the calls that open and close libavcodec contexts, release a fifo and choose a thread
 * count, and checks what a guard object does to the library's log. Contexts live in a handle that
 * closes them at scope end; one helper decodes up to the first frame, the other decodes a whole
 * stream and drains it, so that two decoders can be compared. The outcome of an open is read from
 * the result and the handle together: S_OK with an open context, E_FAIL with an allocated but
 * unopened one, or S_OK with a null handle when allocation fails. Some tests change state that
 * outlives them, such as the allocation limit, the core mask and the log callback, and put it
 * back.
 */
#include "CodecLibraryGuard.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/fifo.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "win32/debug.h"

// A class derived from the guard may be deleted through a base pointer, so the destructor has to
// stay virtual. Losing that stops the build here.
static_assert(std::has_virtual_destructor_v<CodecLibraryGuard>);

namespace {

// Closes whatever a test leaves in a handle, so that a failing assertion leaks nothing.
struct Handle {
  // Runs for a null context too, which CloseDecoder accepts with S_OK, so a test may close the
  // context itself and still let the handle go out of scope.
  ~Handle() { CloseDecoder(&context); }
  AVCodecContext *context = nullptr;
};

struct FrameDeleter {
  // The free functions of frames and packets take the address of the pointer and null it. Here
  // that is the deleter's own parameter.
  void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct ParserDeleter {
  // Unlike the two deleters above, the parser is closed through the pointer itself.
  void operator()(AVCodecParserContext *p) const { av_parser_close(p); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// Makes the library's allocator refuse everything for the life of the object.
struct AllocationsRefused {
  // The limit holds for the whole process, so keep the object's scope down to the call under test.
  // Any other use of the library's allocator meanwhile would fail as well.
  AllocationsRefused() { av_max_alloc(1); }
  ~AllocationsRefused() { av_max_alloc(INT_MAX); }
};

// Describes 16-bit samples, with the derived fields kept consistent: Wave(6, 48000) gives a block
// of 6 * 2 = 12 bytes and 48000 * 12 = 576000 bytes per second.
WAVEFORMATEX Wave(WORD channels, DWORD rate) {
  WAVEFORMATEX wf{};
  wf.wFormatTag = 1;
  wf.nChannels = channels;
  wf.nSamplesPerSec = rate;
  wf.wBitsPerSample = 16;
  wf.nBlockAlign = static_cast<WORD>(channels * 2);
  wf.nAvgBytesPerSec = rate * wf.nBlockAlign;
  return wf;
}

// A file that cannot be opened gives an empty vector and no error. Callers that depend on the
// content check for that, or fail later when no frame comes out.
std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A fixture by name. The path is appended to in place: GCC 12 at -O2 takes the inlined
// `std::string + const char *` for a write past the string's buffer (-Warray-bounds).
std::vector<uint8_t> ReadFixture(const std::string &name) {
  std::string path = TAVRIMO_FIXTURE_DIR;
  path += '/';
  path += name;
  return ReadFile(path);
}

// Cuts the stream with the codec's parser and decodes until the first frame comes out.
FramePtr FirstFrame(AVCodecContext *context, const std::vector<uint8_t> &stream) {
  // The parser is chosen by the id stored in the context, so the context must already have its
  // codec, which opening gives it.
  std::unique_ptr<AVCodecParserContext, ParserDeleter> parser(av_parser_init(context->codec_id));
  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!parser || !packet || !frame) return nullptr;
  std::vector<uint8_t> padded(stream);
  // The library may read beyond the end of its input, so the copy gets zeroed padding. The loop
  // still counts with stream.size(), so the padding is not parsed as stream data.
  padded.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  size_t offset = 0;
  while (offset < stream.size()) {
    uint8_t *out = nullptr;
    int outSize = 0;
    // Returns how much input was consumed, while outSize tells whether a complete frame is ready.
    // The two are independent: input can be consumed with no frame yet, and the loop then feeds
    // the rest.
    int used = av_parser_parse2(parser.get(), context, &out, &outSize, padded.data() + offset,
                                static_cast<int>(stream.size() - offset), AV_NOPTS_VALUE,
                                AV_NOPTS_VALUE, 0);
    if (used < 0) return nullptr;
    offset += static_cast<size_t>(used);
    if (outSize == 0) continue;
    // The parser's output pointer is only good until the next parse call, so the frame is copied
    // into a packet with a buffer of its own, which also brings the padding the decoder needs.
    if (av_new_packet(packet.get(), outSize) < 0) return nullptr;
    std::memcpy(packet->data, out, static_cast<size_t>(outSize));
    int sent = avcodec_send_packet(context, packet.get());
    // The decoder keeps its own reference to the data, so the packet can be emptied at once and
    // reused for the next frame.
    av_packet_unref(packet.get());
    // A frame the decoder rejects is skipped, and the search goes on with the next one.
    if (sent < 0) continue;
    // A nonzero result here usually means that the decoder wants more input. The decoder is never
    // drained, so a stream whose only picture is still held back gives null.
    if (avcodec_receive_frame(context, frame.get()) == 0) return frame;
  }
  return nullptr;
}

TEST(CloseDecoder, NullHandleAndTwice) {
  AVCodecContext *context = nullptr;
  EXPECT_EQ(S_OK, CloseDecoder(&context));
  EXPECT_EQ(nullptr, context);
  // A missing handle is an error, whereas a handle that holds null is simply nothing to close.
  EXPECT_EQ(E_POINTER, CloseDecoder(nullptr));

  ASSERT_EQ(S_OK, OpenVideoDecoder(&context, AV_CODEC_ID_MPEG2VIDEO, 720, 576));
  ASSERT_NE(nullptr, context);
  EXPECT_TRUE(avcodec_is_open(context));
  EXPECT_EQ(S_OK, CloseDecoder(&context));
  EXPECT_EQ(nullptr, context);
  EXPECT_EQ(S_OK, CloseDecoder(&context));
  EXPECT_EQ(nullptr, context);
}

// Widths are rounded up to a multiple of 16 and heights to a multiple of 32. The 352x240 case
// tells the two apart: 240 is already 15 * 16, yet the context gets 256, which is 8 * 32. In the
// last case 101 becomes 112 and 61 becomes 64.
TEST(OpenVideoDecoder, ContextTakesTheAlignedDimensions) {
  struct Case {
    int width, height, alignedWidth, alignedHeight;
  };
  for (Case c : {Case{1920, 1080, 1920, 1088}, Case{720, 480, 720, 480}, Case{720, 576, 720, 576},
                 Case{352, 240, 352, 256}, Case{101, 61, 112, 64}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    Handle handle;
    // Passed as variables so that the checks at the end would notice an opener that wrote the
    // aligned values back to its caller.
    int width = c.width;
    int height = c.height;
    ASSERT_EQ(S_OK, OpenVideoDecoder(&handle.context, AV_CODEC_ID_MPEG2VIDEO, width, height));
    ASSERT_NE(nullptr, handle.context);
    EXPECT_TRUE(avcodec_is_open(handle.context));
    EXPECT_EQ(AV_PIX_FMT_YUV420P, handle.context->pix_fmt);
    EXPECT_EQ(c.alignedWidth, handle.context->width);
    EXPECT_EQ(c.alignedHeight, handle.context->height);
    EXPECT_EQ(c.alignedWidth, handle.context->coded_width);
    EXPECT_EQ(c.alignedHeight, handle.context->coded_height);
    EXPECT_EQ(c.width, width);
    EXPECT_EQ(c.height, height);
  }
}

// Unusable dimensions do not fail the open; the context starts at 0x0. The cases cover a zero or
// negative side, sides so near INT_MAX that rounding up would overflow, and 65536x65536, where
// each side is modest but the product, 2 to the power 32, does not fit an int.
TEST(OpenVideoDecoder, DimensionsThatDescribeNoPictureAreLeftToTheStream) {
  struct Case {
    int width, height;
  };
  for (Case c : {Case{0, 0}, Case{720, 0}, Case{720, -480}, Case{-720, 480}, Case{INT_MAX, INT_MAX},
                 Case{INT_MAX, 1}, Case{65536, 65536}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    Handle handle;
    ASSERT_EQ(S_OK, OpenVideoDecoder(&handle.context, AV_CODEC_ID_MPEG2VIDEO, c.width, c.height));
    ASSERT_NE(nullptr, handle.context);
    EXPECT_TRUE(avcodec_is_open(handle.context));
    EXPECT_EQ(0, handle.context->width);
    EXPECT_EQ(0, handle.context->height);
  }
}

TEST(OpenVideoDecoder, DecodesARealStream) {
  Handle handle;
  ASSERT_EQ(S_OK, OpenVideoDecoder(&handle.context, AV_CODEC_ID_MPEG2VIDEO, 1920, 1080));
  FramePtr frame = FirstFrame(handle.context, ReadFixture("m2v_1080i.m2v"));
  // The decoder holds back the first picture until the next one arrives; the parser gives it
  // whole frames, so a picture comes out within the stream.
  ASSERT_NE(nullptr, frame);
  EXPECT_EQ(AV_PIX_FMT_YUV420P, frame->format);
  EXPECT_EQ(1920, frame->width);
  // The context was opened with the aligned height 1088. The frame has 1080 because the stream's
  // own headers replace what the opener set.
  EXPECT_EQ(1080, frame->height);
}

// Some of these ids exist in the library without naming something it can decode, and -1 and
// INT_MAX lie outside its list. Both openers must treat them alike. The int{...} casts give the
// list a single element type.
TEST(OpenDecoder, CodecIdsWithoutDecoder) {
  for (int codecId :
       {int{AV_CODEC_ID_NONE}, int{AV_CODEC_ID_PROBE}, int{AV_CODEC_ID_MPEG2TS}, -1, INT_MAX}) {
    SCOPED_TRACE(codecId);
    for (bool audio : {true, false}) {
      AVCodecContext *context = nullptr;
      HRESULT hr = audio ? OpenAudioDecoder(&context, codecId)
                         : OpenVideoDecoder(&context, codecId, 720, 480);
      EXPECT_EQ(E_FAIL, hr);
      // Allocated but not open: the caller's CloseDecoder releases it.
      ASSERT_NE(nullptr, context);
      EXPECT_FALSE(avcodec_is_open(context));
      EXPECT_EQ(S_OK, CloseDecoder(&context));
      EXPECT_EQ(nullptr, context);
    }
  }
}

// Here the ids do have decoders, as other tests open them, so the failure comes from the open step
// and not from the lookup. The result is the same as for an unknown id: E_FAIL and a context that
// the caller still has to close.
TEST(OpenAudioDecoder, DecoderThatDoesNotOpen) {
  struct Case {
    const char *name;
    int codecId;
    WAVEFORMATEX input;
  };
  const Case cases[] = {
      // A video decoder refuses an audio context.
      {"video codec", AV_CODEC_ID_MPEG2VIDEO, Wave(2, 48000)},
      {"more channels than the library takes", AV_CODEC_ID_PCM_S16BE, Wave(1000, 48000)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    AVCodecContext *context = nullptr;
    EXPECT_EQ(E_FAIL, OpenAudioDecoder(&context, c.codecId, &c.input));
    ASSERT_NE(nullptr, context);
    EXPECT_FALSE(avcodec_is_open(context));
    EXPECT_EQ(S_OK, CloseDecoder(&context));
    EXPECT_EQ(nullptr, context);
  }
}

// Without an input format the context starts with 2 channels and rate 0, the rate being left open.
// With one, its channel count and rate are taken over, so mono at 44100 gives 1 and 44100. The
// 16-bit settings are the same in both situations.
TEST(OpenAudioDecoder, OpensTheModulesCodecs) {
  const WAVEFORMATEX mono = Wave(1, 44100);
  struct Case {
    int codecId;
    const WAVEFORMATEX *input;
    int channels, rate;
  };
  const Case cases[] = {
      {AV_CODEC_ID_AC3, nullptr, 2, 0},       {AV_CODEC_ID_MP3, nullptr, 2, 0},
      {AV_CODEC_ID_PCM_S16BE, nullptr, 2, 0}, {AV_CODEC_ID_PCM_S16BE, &mono, 1, 44100},
      {AV_CODEC_ID_MP3, &mono, 1, 44100},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << avcodec_get_name(static_cast<AVCodecID>(c.codecId))
                                    << (c.input ? " with input format" : ""));
    Handle handle;
    ASSERT_EQ(S_OK, OpenAudioDecoder(&handle.context, c.codecId, c.input));
    ASSERT_NE(nullptr, handle.context);
    EXPECT_TRUE(avcodec_is_open(handle.context));
    EXPECT_EQ(AVMEDIA_TYPE_AUDIO, handle.context->codec_type);
    EXPECT_EQ(c.codecId, handle.context->codec_id);
    EXPECT_EQ(c.channels, handle.context->ch_layout.nb_channels);
    EXPECT_EQ(c.rate, handle.context->sample_rate);
    EXPECT_EQ(16, handle.context->bits_per_coded_sample);
    EXPECT_EQ(AV_SAMPLE_FMT_S16, handle.context->request_sample_fmt);
  }
}

// Two channels are an upper bound and not a target: 6 channels come out as 2, while stereo stays 2
// and mono stays 1. The mono stream is also opened with a null format, where the context starts
// with 2 channels, and still must decode to 1.
TEST(OpenAudioDecoder, Ac3IsMixedDownToStereoOnly) {
  const WAVEFORMATEX surround = Wave(6, 48000);
  const WAVEFORMATEX stereo = Wave(2, 48000);
  const WAVEFORMATEX mono = Wave(1, 48000);
  struct Case {
    std::string path;
    const WAVEFORMATEX *input;
    int sourceChannels, decodedChannels;
  };
  const std::string fixtures = TAVRIMO_FIXTURE_DIR;
  const Case cases[] = {
      {fixtures + "/ac3_51.ac3", &surround, 6, 2},
      {fixtures + "/ac3_51.ac3", nullptr, 6, 2},
      {fixtures + "/ac3_20.ac3", &stereo, 2, 2},
      {std::string(COMMON_DATA_DIR) + "/ac3_10.ac3", &mono, 1, 1},
      {std::string(COMMON_DATA_DIR) + "/ac3_10.ac3", nullptr, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path + (c.input ? " with input format" : ""));
    const std::vector<uint8_t> stream = ReadFile(c.path);
    ASSERT_FALSE(stream.empty());
    Handle handle;
    ASSERT_EQ(S_OK, OpenAudioDecoder(&handle.context, AV_CODEC_ID_AC3, c.input));
    FramePtr frame = FirstFrame(handle.context, stream);
    ASSERT_NE(nullptr, frame);
    EXPECT_EQ(c.decodedChannels, frame->ch_layout.nb_channels);
    EXPECT_EQ(48000, frame->sample_rate);
    // An AC-3 frame carries six blocks of 256 samples per channel, and 6 * 256 = 1536. The downmix
    // changes the channels, not this count.
    EXPECT_EQ(1536, frame->nb_samples);

    // Without the downmix the same stream keeps its own channels: the fixture is what it says.
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext *)> plain(
        avcodec_alloc_context3(nullptr), [](AVCodecContext *p) { avcodec_free_context(&p); });
    // Opened with no settings at all, so whatever the opener does to request stereo is absent here
    // and the stream's own layout shows.
    ASSERT_EQ(0, avcodec_open2(plain.get(), avcodec_find_decoder(AV_CODEC_ID_AC3), nullptr));
    FramePtr own = FirstFrame(plain.get(), stream);
    ASSERT_NE(nullptr, own);
    EXPECT_EQ(c.sourceChannels, own->ch_layout.nb_channels);
  }
}

// Raw samples carry no header, so the input format is the only place from which the decoder can
// learn the channels and the rate. No parser is needed either: a slice of the file is a valid
// packet.
TEST(OpenAudioDecoder, PcmTakesChannelsAndRateFromTheInputFormat) {
  const std::vector<uint8_t> stream = ReadFixture("lpcm_48k_stereo.pcm");
  ASSERT_GE(stream.size(), 4096u);
  const WAVEFORMATEX input = Wave(2, 48000);
  Handle handle;
  ASSERT_EQ(S_OK, OpenAudioDecoder(&handle.context, AV_CODEC_ID_PCM_S16BE, &input));

  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  ASSERT_EQ(0, av_new_packet(packet.get(), 4096));
  std::memcpy(packet->data, stream.data(), 4096);
  ASSERT_EQ(0, avcodec_send_packet(handle.context, packet.get()));
  FramePtr frame(av_frame_alloc());
  ASSERT_EQ(0, avcodec_receive_frame(handle.context, frame.get()));
  EXPECT_EQ(2, frame->ch_layout.nb_channels);
  EXPECT_EQ(48000, frame->sample_rate);
  // 4096 bytes divided by 2 channels of 2 bytes each gives 1024 samples per channel.
  EXPECT_EQ(1024, frame->nb_samples);
  // Fatal on purpose, because the cast below reads the data as interleaved 16-bit samples and
  // makes sense for this format only. Interleaved means left, right, left, so samples[2] is the
  // second left sample.
  ASSERT_EQ(AV_SAMPLE_FMT_S16, frame->format);
  // Big-endian bytes become native samples: the second left sample is bytes 4 and 5.
  const auto *samples = reinterpret_cast<const int16_t *>(frame->data[0]);
  EXPECT_EQ(static_cast<int16_t>((stream[4] << 8) | stream[5]), samples[2]);
}

TEST(OpenDecoder, ContextThatCannotBeAllocated) {
  for (bool audio : {true, false}) {
    SCOPED_TRACE(audio ? "audio" : "video");
    AVCodecContext *context = nullptr;
    HRESULT hr;
    {
      // Lives in an inner block so that the limit is lifted before the results are checked and
      // before the next round.
      AllocationsRefused refused;
      hr = audio ? OpenAudioDecoder(&context, AV_CODEC_ID_AC3)
                 : OpenVideoDecoder(&context, AV_CODEC_ID_MPEG2VIDEO, 720, 480);
    }
    // Success with no decoder: the caller tests the handle.
    EXPECT_EQ(S_OK, hr);
    // S_OK alone does not prove that there is a decoder. This is the counterpart of the E_FAIL
    // cases, where the context exists but is not open.
    EXPECT_EQ(nullptr, context);
  }
  EXPECT_EQ(E_POINTER, OpenVideoDecoder(nullptr, AV_CODEC_ID_MPEG2VIDEO, 720, 480));
  EXPECT_EQ(E_POINTER, OpenAudioDecoder(nullptr, AV_CODEC_ID_AC3));
}

TEST(OpenDecoder, OpeningAgainReleasesTheContextHeld) {
  // Under the leak checker, a context dropped by the second open would fail the run.
  Handle handle;
  ASSERT_EQ(S_OK, OpenVideoDecoder(&handle.context, AV_CODEC_ID_MPEG2VIDEO, 720, 480));
  ASSERT_EQ(S_OK, OpenAudioDecoder(&handle.context, AV_CODEC_ID_MP3));
  ASSERT_NE(nullptr, handle.context);
  EXPECT_EQ(AVMEDIA_TYPE_AUDIO, handle.context->codec_type);
  // Even a failing open lets go of what the handle held: the caller is left with the new, unopened
  // context and not with the MP3 decoder from before.
  EXPECT_EQ(E_FAIL, OpenVideoDecoder(&handle.context, AV_CODEC_ID_NONE, 720, 480));
  ASSERT_NE(nullptr, handle.context);
  EXPECT_FALSE(avcodec_is_open(handle.context));
}

TEST(ReleaseFifo, NeverInitialisedReleasedAndMissing) {
  EXPECT_EQ(E_POINTER, ReleaseFifo(nullptr));

  AVFifo *fifo = nullptr;
  EXPECT_EQ(S_OK, ReleaseFifo(&fifo));
  EXPECT_EQ(nullptr, fifo);

  fifo = av_fifo_alloc2(4096, 1, 0);
  ASSERT_NE(nullptr, fifo);
  const uint8_t bytes[100] = {1, 2, 3};
  // Leaves 100 unread bytes in the fifo, so the release is tested on one that is not empty.
  ASSERT_EQ(0, av_fifo_write(fifo, bytes, sizeof bytes));
  EXPECT_EQ(S_OK, ReleaseFifo(&fifo));
  EXPECT_EQ(nullptr, fifo);
  EXPECT_EQ(S_OK, ReleaseFifo(&fifo));
  EXPECT_EQ(nullptr, fifo);
}

// ---- Slice threads -------------------------------------------------------------------------

// What a decoder gives for each frame of a stream: whether a picture came out right after the
// frame went in, and that picture's planes.
struct PictureTrace {
  // One entry for each frame decoded. Pictures that come out only in the final drain add no entry,
  // so this can be shorter than the list of pictures or differ from it in other ways, and both
  // have to be compared.
  std::vector<bool> pictureAfterFrame;
  std::vector<std::vector<uint8_t>> pictures;
};

// Flattens a planar 4:2:0 picture into luma followed by the two chroma planes. Chroma sides are
// halved rounding up: 101x61 gives planes of 51x31, in all 6161 + 2 * 1581 = 9323 bytes.
std::vector<uint8_t> PictureBytes(const AVFrame *frame) {
  std::vector<uint8_t> bytes;
  for (int plane = 0; plane < 3; ++plane) {
    const int width = plane == 0 ? frame->width : (frame->width + 1) / 2;
    const int height = plane == 0 ? frame->height : (frame->height + 1) / 2;
    for (int row = 0; row < height; ++row) {
      const uint8_t *from =
          frame->data[plane] + static_cast<ptrdiff_t>(row) * frame->linesize[plane];
      // Copies the visible width only. The rest of each line is padding with undefined content,
      // and would make equal pictures compare as different.
      bytes.insert(bytes.end(), from, from + width);
    }
  }
  return bytes;
}

// Cuts the stream into frames with the parser and decodes them one by one, then drains.
PictureTrace Trace(AVCodecContext *context, const std::vector<uint8_t> &stream) {
  PictureTrace trace;
  std::unique_ptr<AVCodecParserContext, ParserDeleter> parser(av_parser_init(context->codec_id));
  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!parser || !packet || !frame) return trace;
  std::vector<uint8_t> padded(stream);
  padded.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  auto decode = [&](const uint8_t *data, int size) {
    if (av_new_packet(packet.get(), size) < 0) return;
    std::memcpy(packet->data, data, static_cast<size_t>(size));
    const int sent = avcodec_send_packet(context, packet.get());
    av_packet_unref(packet.get());
    // Stays false when the packet was refused or when the decoder holds the picture back, so a
    // delay shows up in the trace as a false entry.
    bool got = false;
    // Takes out everything that is ready, as one packet can release more than one picture.
    while (sent >= 0 && avcodec_receive_frame(context, frame.get()) == 0) {
      got = true;
      trace.pictures.push_back(PictureBytes(frame.get()));
      av_frame_unref(frame.get());
    }
    trace.pictureAfterFrame.push_back(got);
  };
  size_t offset = 0;
  for (;;) {
    uint8_t *out = nullptr;
    int outSize = 0;
    // Once the input is used up the loop runs one more round with null and size 0. That makes the
    // parser hand over the last frame, which it holds because it has seen no start of a following
    // one.
    const bool end = offset >= stream.size();
    const int used = av_parser_parse2(
        parser.get(), context, &out, &outSize, end ? nullptr : padded.data() + offset,
        end ? 0 : static_cast<int>(stream.size() - offset), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (used < 0) break;
    offset += static_cast<size_t>(used);
    if (outSize > 0) decode(out, outSize);
    if (end) break;
  }
  // A null packet puts the decoder into draining, and it then gives out the pictures it still
  // holds. The context takes no further packets after this, so a context can be traced once.
  if (avcodec_send_packet(context, nullptr) >= 0) {
    while (avcodec_receive_frame(context, frame.get()) == 0) {
      trace.pictures.push_back(PictureBytes(frame.get()));
      av_frame_unref(frame.get());
    }
  }
  return trace;
}

// The cores the calling thread may run on.
int AllowedCores() {
  // Zero stands for a mask that could not be read, and the caller then skips the exact comparison.
  // The process id 0 means the calling thread.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  return sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
}

#if defined(__SANITIZE_THREAD__)
// Under the thread sanitizer a single thread is expected. GCC announces it by this macro and Clang
// through __has_feature, which is tested in a nested #if because a compiler without it could not
// parse the call.
constexpr int kThreadLimit = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kThreadLimit = 1;
#else
constexpr int kThreadLimit = kVideoDecoderThreadLimit;
#endif
#else
constexpr int kThreadLimit = kVideoDecoderThreadLimit;
#endif

// The expected count is the smaller of the allowed cores and the limit: with 2 cores allowed and a
// higher limit it is 2.
TEST(OpenVideoDecoder, SliceThreadsOnlyOneThreadPerCoreAtMost) {
  const int threads = VideoDecoderThreadCount();
  EXPECT_GE(threads, 1);
  EXPECT_LE(threads, kVideoDecoderThreadLimit);
  if (AllowedCores() > 0) {
    EXPECT_EQ(std::min(AllowedCores(), kThreadLimit), threads);
  }

  // Pinned to one core, as a host under taskset: one thread.
  cpu_set_t was;
  CPU_ZERO(&was);
  if (sched_getaffinity(0, sizeof was, &was) == 0) {
    // Looks for a core that is really in the mask. Core 0 may be excluded, and pinning to an
    // excluded core can fail.
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &was)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(0, sched_setaffinity(0, sizeof one, &one));
    // The count was already asked for above with the full mask, so on a host with several cores a
    // 1 here also shows that the answer follows the current mask.
    EXPECT_EQ(1, VideoDecoderThreadCount());
    Handle pinned;
    // Not fatal, unlike the checks after it: leaving the test here would skip the restoring call
    // and keep later tests on one core.
    EXPECT_EQ(S_OK, OpenVideoDecoder(&pinned.context, AV_CODEC_ID_MPEG2VIDEO, 1920, 1080));
    sched_setaffinity(0, sizeof was, &was);
    ASSERT_NE(nullptr, pinned.context);
    EXPECT_EQ(1, pinned.context->thread_count);
  }

  Handle handle;
  ASSERT_EQ(S_OK, OpenVideoDecoder(&handle.context, AV_CODEC_ID_MPEG2VIDEO, 1920, 1080));
  EXPECT_EQ(FF_THREAD_SLICE, handle.context->thread_type);
  EXPECT_EQ(threads, handle.context->thread_count);
  // What the decoder really runs with: never frame threads.
  EXPECT_EQ(threads > 1 ? FF_THREAD_SLICE : 0, handle.context->active_thread_type);

  // 61 rows are four rows of macroblocks: four slices at most.
  Handle small;
  ASSERT_EQ(S_OK, OpenVideoDecoder(&small.context, AV_CODEC_ID_MPEG2VIDEO, 101, 61));
  EXPECT_EQ(std::min(threads, 4), small.context->thread_count);
}

// Threading must change neither the content nor the timing. Frame threads would add a delay, which
// the entries per frame would reveal.
TEST(OpenVideoDecoder, SliceThreadsGiveWhatOneThreadGives) {
  // The same pictures, each out after the same frame as from a decoder on one thread.
  for (const char *name : {"m2v_1080i.m2v", "m2v_480i.m2v", "m1v_240p.m1v", "m2v_101x61.m2v"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> stream = ReadFixture(name);
    ASSERT_FALSE(stream.empty());

    Handle threaded;
    // The same 720x480 is given for streams of other sizes, so the decoder also has to adapt to
    // the real dimensions. The MPEG-1 stream goes through this decoder as well, which reads both
    // formats.
    ASSERT_EQ(S_OK, OpenVideoDecoder(&threaded.context, AV_CODEC_ID_MPEG2VIDEO, 720, 480));
    const PictureTrace ours = Trace(threaded.context, stream);

    Handle single;
    single.context = avcodec_alloc_context3(nullptr);
    ASSERT_NE(nullptr, single.context);
    // Must be set before the open, because the library creates its threads there.
    single.context->thread_count = 1;
    ASSERT_EQ(0,
              avcodec_open2(single.context, avcodec_find_decoder(AV_CODEC_ID_MPEG2VIDEO), nullptr));
    const PictureTrace reference = Trace(single.context, stream);

    // Keeps the comparison from passing on two empty traces.
    ASSERT_GT(reference.pictures.size(), 1u);
    EXPECT_EQ(reference.pictureAfterFrame, ours.pictureAfterFrame);
    ASSERT_EQ(reference.pictures.size(), ours.pictures.size());
    // Compares inside EXPECT_TRUE so that a mismatch reports the index and does not print two
    // whole pictures.
    for (size_t i = 0; i < reference.pictures.size(); ++i)
      EXPECT_TRUE(reference.pictures[i] == ours.pictures[i]) << "picture " << i;
  }
}

// ---- The library's log ----------------------------------------------------------------------

// What the host's own log callback received.
std::mutex hostLogLock;
std::vector<std::string> hostLog;
void HostLog(void *, int level, const char *format, va_list arguments) {
  // The library does not filter by level before it calls a custom callback, so this one has to.
  // Bits above the low eight can carry a colour hint and are masked off. Larger numbers are less
  // severe, so information and debug lines are dropped.
  if ((level & 0xff) > AV_LOG_WARNING) return;
  char line[256];
  // Lines longer than 255 characters are cut off, and the buffer is still terminated.
  std::vsnprintf(line, sizeof line, format, arguments);
  std::lock_guard<std::mutex> guard(hostLogLock);
  hostLog.push_back(line);
}

// The log is the host's, process-wide: a module that loads, decodes and unloads neither takes
// it over nor puts the library's default back in its place, and leaves the level as it was.
TEST(CodecLibraryGuard, LeavesTheHostsLogCallbackAndLevelAlone) {
  const int level = av_log_get_level();
  av_log_set_level(AV_LOG_INFO);
  av_log_set_callback(HostLog);
  {
    std::lock_guard<std::mutex> guard(hostLogLock);
    hostLog.clear();
  }
  std::vector<uint8_t> stream = ReadFixture("m2v_1080i.m2v");
  // Makes sure that the overwritten range, bytes 20000 to 20399, lies inside the stream with
  // plenty of data after it.
  ASSERT_GT(stream.size(), 60000u);
  // Slice data overwritten, so that the decoder has something to say.
  for (size_t i = 20000; i < 20400; ++i) stream[i] = 0xFF;
  {
    // Declared before the handle, so the decoder closes first and the guard goes last, as
    // destruction runs in reverse order.
    CodecLibraryGuard guard;
    EXPECT_EQ(av_log_get_level(), AV_LOG_INFO);
    Handle handle;
    ASSERT_EQ(S_OK, OpenVideoDecoder(&handle.context, AV_CODEC_ID_MPEG2VIDEO, 1920, 1080));
    EXPECT_GT(Trace(handle.context, stream).pictures.size(), 0u);
  }
  // Logged once the guard is gone. It reaches the host's list only if the guard's destructor left
  // the callback installed.
  av_log(nullptr, AV_LOG_ERROR, "after the guard\n");
  std::vector<std::string> seen;
  {
    std::lock_guard<std::mutex> guard(hostLogLock);
    seen = hostLog;
  }
  // The callback and the level are put back before the fatal check below, which could otherwise
  // leave the test with the host callback still installed.
  av_log_set_callback(av_log_default_callback);
  EXPECT_EQ(av_log_get_level(), AV_LOG_INFO);
  av_log_set_level(level);
  ASSERT_GE(seen.size(), 2u); // the damage, then the line after the guard
  EXPECT_EQ(seen.back(), "after the guard\n");
}

} // namespace
