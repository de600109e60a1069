// A failure that leaves the audio decoder without any way to make sound (no decoder, no parser,
// no resampler) is told to the graph, once a run, as EC_ERRORABORT with its HRESULT; the
// samples are still taken, nothing crashes or waits, and the next run decodes again. A damaged
// frame is no such failure: it is counted as lost and decoding goes on.
//
// The codec library's allocating calls are made to fail by this program's own definitions of
// them, which the decoder's calls bind to and which hand on to the library's when not failing.
#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AudioTestGraph.h"
#include "Reference.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

namespace {

// One library call that can be made to fail: every call from the `failFrom`-th on (counted
// while armed) fails, as an allocation does while memory stays short.
struct Hook {
  std::atomic<bool> armed{false};
  std::atomic<int> calls{0};
  std::atomic<int> failFrom{0};

  bool Fails() {
    if (!armed.load()) return false;
    const int call = ++calls;
    return failFrom.load() > 0 && call >= failFrom.load();
  }
};

Hook openHook, parserHook, resamplerHook, contextHook;

template <typename F>
F Real(const char *name) {
  void *found = dlsym(RTLD_NEXT, name);
  if (found == nullptr) std::abort();
  return reinterpret_cast<F>(found);
}

} // namespace

extern "C" {

int avcodec_open2(AVCodecContext *context, const AVCodec *codec, AVDictionary **options) {
  if (openHook.Fails()) return AVERROR(ENOMEM);
  static auto real =
      Real<int (*)(AVCodecContext *, const AVCodec *, AVDictionary **)>("avcodec_open2");
  return real(context, codec, options);
}

AVCodecContext *avcodec_alloc_context3(const AVCodec *codec) {
  if (contextHook.Fails()) return nullptr;
  static auto real = Real<AVCodecContext *(*)(const AVCodec *)>("avcodec_alloc_context3");
  return real(codec);
}

AVCodecParserContext *av_parser_init(int codecId) {
  if (parserHook.Fails()) return nullptr;
  static auto real = Real<AVCodecParserContext *(*)(int)>("av_parser_init");
  return real(codecId);
}

int swr_init(struct SwrContext *context) {
  if (resamplerHook.Fails()) return AVERROR(ENOMEM);
  static auto real = Real<int (*)(SwrContext *)>("swr_init");
  return real(context);
}

} // extern "C"

namespace {

using audiotest::AudioType;
using audiotest::Chain;
using tavrimo::test::CutFixed;
using tavrimo::test::CutFrames;
using tavrimo::test::FixturePath;
using tavrimo::test::ReadFile;

struct Input {
  const char *file;
  const GUID *subtype;
  WORD channels;
  DWORD rate;
  WORD bits;
  WORD formatTag;
  AVCodecID parserCodec; // AV_CODEC_ID_NONE: cut in pieces of a fixed size
};

constexpr Input kMp2 = {"mp2_48k.mp2", &MEDIASUBTYPE_MPEG2_AUDIO, 2, 48000, 0, 0, AV_CODEC_ID_MP3};
// Decoded to floating-point samples, which the resampler makes 16-bit.
constexpr Input kAc3 = {"ac3_20.ac3", &MEDIASUBTYPE_DOLBY_AC3, 2, 48000, 0, 0, AV_CODEC_ID_AC3};
constexpr Input kLpcm = {
    "lpcm_48k_stereo.pcm", &MEDIASUBTYPE_DVD_LPCM_AUDIO, 2, 48000, 16, WAVE_FORMAT_PCM,
    AV_CODEC_ID_NONE};

std::vector<std::vector<uint8_t>> Pieces(const Input &input) {
  const std::vector<uint8_t> bytes = ReadFile(FixturePath(input.file));
  return input.parserCodec == AV_CODEC_ID_NONE ? CutFixed(bytes, 4000)
                                               : CutFrames(bytes, input.parserCodec);
}

struct Case {
  const char *name;
  Input input;
  Hook *hook;        // null: nothing fails
  int failFrom;      // the first call of the run that fails
  bool flushHalfway; // the stream is flushed in the middle (the parser is made anew)
  HRESULT expected;  // what the graph is told; S_OK: nothing
};

const Case kCases[] = {
    // OpenAudioDecoder answers a decoder that does not open with E_FAIL.
    {"decoder does not open", kMp2, &openHook, 1, false, E_FAIL},
    {"LPCM decoder does not open", kLpcm, &openHook, 1, false, E_FAIL},
    {"no codec context", kMp2, &contextHook, 1, false, E_OUTOFMEMORY},
    {"no parser", kAc3, &parserHook, 1, false, E_OUTOFMEMORY},
    {"no parser after a flush", kMp2, &parserHook, 2, true, E_OUTOFMEMORY},
    {"no resampler", kAc3, &resamplerHook, 1, false, E_OUTOFMEMORY},
    {"nothing fails, with a flush", kAc3, nullptr, 0, true, S_OK},
};

// One run of the whole stream (flushed halfway when asked) with `hook` failing as the case
// says; every sample must be taken.
void RunStream(Chain &chain, const Case &c, const std::vector<std::vector<uint8_t>> &pieces,
               bool failing) {
  ASSERT_EQ(chain.Pause(), S_OK);
  if (failing && c.hook != nullptr) {
    c.hook->calls = 0;
    c.hook->failFrom = c.failFrom;
    c.hook->armed = true;
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (c.flushHalfway && i == pieces.size() / 2) {
      ASSERT_EQ(chain.source->BeginFlush(), S_OK);
      ASSERT_EQ(chain.source->EndFlush(), S_OK);
    }
    EXPECT_EQ(chain.Push(pieces[i]), S_OK) << "sample " << i;
  }
  EXPECT_EQ(chain.source->EndOfStream(), S_OK);
  if (c.hook != nullptr) {
    c.hook->armed = false;
    if (failing) {
      EXPECT_GE(c.hook->calls.load(), c.failFrom) << "the failing call was not made";
    }
  }
  ASSERT_EQ(chain.Stop(), S_OK);
}

int Aborts(Chain &chain, HRESULT *last) {
  int count = 0;
  for (const auto &event : chain.events.Events()) {
    if (event.code != EC_ERRORABORT) continue;
    ++count;
    *last = static_cast<HRESULT>(event.param1);
  }
  return count;
}

TEST(AudioDecoderFailure, TellsTheGraphOnceARunWhenItCannotMakeSound) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const auto pieces = Pieces(c.input);
    ASSERT_FALSE(pieces.empty());
    size_t largest = 0;
    for (const auto &piece : pieces) largest = std::max(largest, piece.size());
    Chain chain(AudioType(*c.input.subtype, c.input.channels, c.input.rate, c.input.bits,
                          c.input.formatTag),
                static_cast<LONG>(largest));
    ASSERT_EQ(chain.connectOutput, S_OK);
    const int expectedAborts = FAILED(c.expected) ? 1 : 0;

    // The failing run: told once, with the cause.
    RunStream(chain, c, pieces, true);
    HRESULT told = S_OK;
    EXPECT_EQ(Aborts(chain, &told), expectedAborts);
    if (expectedAborts != 0) {
      EXPECT_EQ(told, c.expected) << std::hex << told;
    }
    if (c.failFrom == 1) {
      EXPECT_EQ(chain.renderer->SampleCount(), 0u);
    } else {
      EXPECT_GT(chain.renderer->SampleCount(), 0u);
    }

    // A run with nothing failing decodes the stream and tells the graph nothing more.
    const size_t before = chain.renderer->SampleCount();
    RunStream(chain, c, pieces, false);
    EXPECT_GT(chain.renderer->SampleCount(), before);
    EXPECT_EQ(Aborts(chain, &told), expectedAborts);

    // Another failing run is told again: once for each run.
    RunStream(chain, c, pieces, true);
    EXPECT_EQ(Aborts(chain, &told), 2 * expectedAborts);
  }
}

// Damage inside the stream loses frames, counted, and no more: the graph hears of no failure.
// (AC-3 frames carry checksums, so that the damage surely costs frames.)
TEST(AudioDecoderFailure, DamagedFramesAreNoFailure) {
  av_log_set_level(AV_LOG_QUIET); // the decoder's complaints of the damage
  auto pieces = Pieces(kAc3);
  ASSERT_GE(pieces.size(), 8u);
  for (size_t i = 2; i < pieces.size(); i += 3)
    for (size_t at = 8; at < pieces[i].size(); at += 7) pieces[i][at] ^= 0x5A;
  Chain chain(AudioType(*kAc3.subtype, kAc3.channels, kAc3.rate, kAc3.bits, kAc3.formatTag));
  ASSERT_EQ(chain.connectOutput, S_OK);
  const Case plain = {"damaged", kAc3, nullptr, 0, false, S_OK};
  RunStream(chain, plain, pieces, true);
  long lost = 0;
  EXPECT_EQ(static_cast<IAMDroppedFrames *>(chain.decoder.Get())->GetNumDropped(&lost), S_OK);
  EXPECT_GT(lost, 0) << "the damage cost no frame";
  HRESULT told = S_OK;
  EXPECT_EQ(Aborts(chain, &told), 0) << std::hex << told;
  EXPECT_GT(chain.renderer->SampleCount(), 0u);
}

} // namespace
