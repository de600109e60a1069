// Throughput of the PCM converter on the two conversions the audio decoder does most: 48 kHz
// stereo (MP2, AC-3, LPCM) down to 44.1 kHz, and 22.05 kHz mono (low-rate MP3) up to 44.1 kHz
// stereo. "frames/s" counts source frames.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "audio/PcmFormatConverter.h"

namespace {

WAVEFORMATEX Pcm16(WORD channels, DWORD rate) {
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = channels;
  format.nSamplesPerSec = rate;
  format.wBitsPerSample = 16;
  format.nBlockAlign = static_cast<WORD>(channels * 2);
  format.nAvgBytesPerSec = rate * format.nBlockAlign;
  return format;
}

// The 16-bit layout of a decoded stream still carrying the tag of its coded format (MPEG
// layer III, 0x0055): it differs from the PCM target in the tag alone, which is enough to
// make the converter walk the block frame by frame at a ratio of 1.
WAVEFORMATEX Pcm16Tagged(WORD channels, DWORD rate) {
  WAVEFORMATEX format = Pcm16(channels, rate);
  format.wFormatTag = 0x0055;
  format.cbSize = 12;
  return format;
}

// Samples that change from frame to frame, so that nothing can be folded away.
std::vector<BYTE> SourceBlock(const WAVEFORMATEX &format, int64_t frames) {
  std::vector<BYTE> block(static_cast<size_t>(frames) * format.nBlockAlign);
  uint32_t state = 12345;
  for (size_t i = 0; i + 1 < block.size(); i += 2) {
    state = state * 1664525u + 1013904223u;
    const auto sample = static_cast<uint16_t>(state >> 16);
    block[i] = static_cast<BYTE>(sample & 0xFF);
    block[i + 1] = static_cast<BYTE>(sample >> 8);
  }
  return block;
}

// One converter converts block after block, as a caller that keeps its converter would.
void ConvertReused(benchmark::State &state, WAVEFORMATEX source, WAVEFORMATEX target) {
  const int64_t frames = state.range(0);
  const std::vector<BYTE> block = SourceBlock(source, frames);
  double phase = 0.0;
  PcmFormatConverter converter(&phase);
  for (auto _ : state) {
    const BYTE *out = nullptr;
    uint32_t length = 0;
    if (!converter.SetSource(&source, block.data(), static_cast<uint32_t>(block.size())) ||
        !converter.Convert(&target, &out, &length) || length == 0) {
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(out[length - 1]);
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

// A new converter for every block, as a filter that does not keep its converter would build
// one per conversion (the audio filter keeps one): this adds the allocation of the
// converter's initial output buffer to each block.
void ConvertNewConverter(benchmark::State &state, WAVEFORMATEX source, WAVEFORMATEX target) {
  const int64_t frames = state.range(0);
  const std::vector<BYTE> block = SourceBlock(source, frames);
  double phase = 0.0;
  for (auto _ : state) {
    PcmFormatConverter converter(&phase);
    const BYTE *out = nullptr;
    uint32_t length = 0;
    if (!converter.SetSource(&source, block.data(), static_cast<uint32_t>(block.size())) ||
        !converter.Convert(&target, &out, &length) || length == 0) {
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(out[length - 1]);
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

// Block sizes: one MPEG-1 layer II frame at 48 kHz (1152), one MPEG-2 layer III frame (576),
// one AC-3 frame (1536), and a whole second.
BENCHMARK_CAPTURE(ConvertReused, Stereo48kTo44k, Pcm16(2, 48000), Pcm16(2, 44100))
    ->Arg(1152)
    ->Arg(1536)
    ->Arg(48000);
BENCHMARK_CAPTURE(ConvertReused, Mono22kToStereo44k, Pcm16(1, 22050), Pcm16(2, 44100))
    ->Arg(576)
    ->Arg(22050);
// 44.1 kHz stereo into itself: handed out unchanged when the formats match in every field,
// converted frame by frame when only the tag differs.
BENCHMARK_CAPTURE(ConvertReused, Stereo44kSameFormat, Pcm16(2, 44100), Pcm16(2, 44100))->Arg(1152);
BENCHMARK_CAPTURE(ConvertReused, Stereo44kOtherTag, Pcm16Tagged(2, 44100), Pcm16(2, 44100))
    ->Arg(1152);
BENCHMARK_CAPTURE(ConvertNewConverter, Stereo48kTo44k, Pcm16(2, 48000), Pcm16(2, 44100))
    ->Arg(1152)
    ->Arg(1536)
    ->Arg(48000);
BENCHMARK_CAPTURE(ConvertNewConverter, Mono22kToStereo44k, Pcm16(1, 22050), Pcm16(2, 44100))
    ->Arg(576)
    ->Arg(22050);

} // namespace
