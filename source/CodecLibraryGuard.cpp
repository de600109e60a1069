#include "CodecLibraryGuard.h"

#include <algorithm>
#include <climits>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/dict.h>
#include <libavutil/fifo.h>
#include <libavutil/log.h>
}

namespace {
#if defined(__SANITIZE_THREAD__)
#define TAVRIMO_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAVRIMO_THREAD_SANITIZER 1
#endif
#endif

// The thread sanitizer cannot see how the codec library's slice threads hand work back (the
// library is not instrumented and counts finished slices with atomics), so it would report every
// picture as a race; a build under it decodes each picture on the calling thread alone.
#if defined(TAVRIMO_THREAD_SANITIZER)
constexpr int kThreadLimit = 1;
#else
constexpr int kThreadLimit = kVideoDecoderThreadLimit;
#endif
} // namespace

// codecLibraryGuard itself is defined by the module, whose static initialisation orders it
// before everything else that runs at load.

// The codec library registers what it has by itself and its log belongs to the host: the guard
// makes no library call. The module's own diagnostics are debugger texts it writes itself.
CodecLibraryGuard::CodecLibraryGuard() = default;

CodecLibraryGuard::~CodecLibraryGuard() = default;

int VideoDecoderThreadCount() {
  // The cores this process may run on, as the library counts them for itself: a host pinned
  // to fewer cores than the machine has would only make its slice threads take turns.
  return std::clamp(av_cpu_count(), 1, kThreadLimit);
}

namespace {
constexpr int kDefaultChannels = 2;

// Only values of the enumeration may become an AVCodecID; no decoder has any other id.
const AVCodec *FindDecoder(int codecId) {
  if (codecId <= AV_CODEC_ID_NONE || codecId > AV_CODEC_ID_WRAPPED_AVFRAME) return nullptr;
  return avcodec_find_decoder(static_cast<AVCodecID>(codecId));
}

// The bound the library puts on picture sizes, so that aligning cannot overflow either.
bool DescribesPicture(int width, int height) {
  return width > 0 && height > 0 &&
         (static_cast<int64_t>(width) + 128) * (static_cast<int64_t>(height) + 128) < INT_MAX / 8;
}

// Leaves a fresh, not yet open context in the handle, releasing whatever it held before.
// False when no context could be allocated (the handle is then null).
bool AllocateContext(AVCodecContext **handle) {
  CloseDecoder(handle);
  *handle = avcodec_alloc_context3(nullptr);
  return *handle != nullptr;
}
} // namespace

HRESULT OpenVideoDecoder(AVCodecContext **handle, int codecId, int width, int height, int threads) {
  if (!handle) return E_POINTER;
  if (!AllocateContext(handle)) return S_OK;
  AVCodecContext *context = *handle;

  const AVCodec *codec = FindDecoder(codecId);
  if (!codec) return E_FAIL;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  // Frame threads would hold pictures back and hand them out a call later; slice threads
  // decode the one frame given, which needs the whole picture in one packet (the parser's).
  context->thread_type = FF_THREAD_SLICE;
  // No more threads than rows of macroblocks, which are the most slices a picture can have.
  if (threads <= 0) threads = VideoDecoderThreadCount();
  if (DescribesPicture(width, height)) threads = std::min(threads, std::max(1, (height + 15) / 16));
  context->thread_count = threads;
  if (avcodec_open2(context, codec, nullptr) < 0) return E_FAIL;

  // After opening, as the decoder would size its pictures: the aligned size is the one the
  // filter's conversion picture and row layout are made for.
  if (DescribesPicture(width, height)) {
    int alignedWidth = width;
    int alignedHeight = height;
    int linesizeAlign[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(context, &alignedWidth, &alignedHeight, linesizeAlign);
    context->width = context->coded_width = alignedWidth;
    context->height = context->coded_height = alignedHeight;
  }
  return S_OK;
}

HRESULT OpenAudioDecoder(AVCodecContext **handle, int codecId, const WAVEFORMATEX *input,
                         bool downmix) {
  if (!handle) return E_POINTER;
  if (!AllocateContext(handle)) return S_OK;
  AVCodecContext *context = *handle;

  const AVCodec *codec = FindDecoder(codecId);
  if (!codec) return E_FAIL;
  context->codec_type = AVMEDIA_TYPE_AUDIO;
  // Decoders with a stream header take the layout and rate from it; raw PCM has only these.
  const int channels = input && input->nChannels > 0 ? input->nChannels : kDefaultChannels;
  av_channel_layout_uninit(&context->ch_layout);
  av_channel_layout_default(&context->ch_layout, channels);
  if (input && input->nSamplesPerSec > 0 && input->nSamplesPerSec <= INT_MAX)
    context->sample_rate = static_cast<int>(input->nSamplesPerSec);
  context->bits_per_coded_sample = 16;
  context->request_sample_fmt = AV_SAMPLE_FMT_S16;

  // The AC-3 decoder mixes down only streams with more channels than asked for, so asking for
  // stereo brings 5.1 to two channels and leaves mono and stereo streams alone. It is a private
  // option of the decoder, which exists only once the context is opened with it.
  AVDictionary *options = nullptr;
  int result = 0;
  if (codec->id == AV_CODEC_ID_AC3 && downmix)
    result = av_dict_set(&options, "downmix", "stereo", 0);
  if (result >= 0) result = avcodec_open2(context, codec, &options);
  av_dict_free(&options);
  return result < 0 ? E_FAIL : S_OK;
}

HRESULT CloseDecoder(AVCodecContext **handle) {
  if (!handle) return E_POINTER;
  // Closes an open context and releases an unopened one alike.
  avcodec_free_context(handle);
  return S_OK;
}

HRESULT ReleaseFifo(AVFifo **fifo) {
  if (!fifo) return E_POINTER;
  av_fifo_freep2(fifo);
  return S_OK;
}
