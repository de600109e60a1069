/*
 * Drives PcmFormatConverter with hand-built formats and byte blocks, and checks the bytes, the
 * length and the resampling phase it leaves behind. A conversion takes two calls in order:
 * SetSource names the format and input, then Convert names the target and hands back a pointer and
 * a length. The phase usually lives in a double of the test's own, passed to the constructor by
 * pointer, so a test can start it anywhere and read it afterwards. Expected output comes from
 * literal tables, from arithmetic on the rate ratio, or from a plain model of the rules that runs
 * beside the converter. A flag shared with a replaced allocation function lets two scopes simulate
 * a heap with no memory left.
 */
#include "audio/PcmFormatConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <atomic>
#include <new>

namespace {

// While set, every allocation that is allowed to fail does: the converter takes its output
// buffer from the non-throwing array new.
std::atomic<bool> heapExhausted{false};

// The flag is cleared on leaving the scope, also when a failed ASSERT returns early, so later
// tests get their memory back. It is a plain on/off flag, not a count: the end of an inner guard
// would also end an outer one.
struct ExhaustedHeap {
  ExhaustedHeap() { heapExhausted = true; }
  ~ExhaustedHeap() { heapExhausted = false; }
};

} // namespace

// Replaces the global function for the whole test program, which is why it stands outside the
// unnamed namespace. Ordinary throwing allocations do not look at the flag, so vectors, strings
// and the test framework keep working while it is set.
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  if (heapExhausted) return nullptr;
  try {
    // Going through the throwing form keeps the memory compatible with the ordinary array delete.
    // Its exception has to be caught here, because one leaving a noexcept function would end the
    // program.
    return ::operator new[](size);
  } catch (...) {
    return nullptr;
  }
}

namespace {

// Derives block size and byte rate from the other fields, so the result is consistent: 2 channels
// of 16 bits give 4 bytes a frame, and at 44100 Hz 176400 bytes a second. Tests that need a format
// with a wrong field change it after this call.
WAVEFORMATEX Format(int channels, DWORD rate, int bits, WORD tag = WAVE_FORMAT_PCM,
                    WORD cbSize = 0) {
  WAVEFORMATEX f{};
  f.wFormatTag = tag;
  f.nChannels = static_cast<WORD>(channels);
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = static_cast<WORD>(bits);
  f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  f.cbSize = cbSize;
  return f;
}

// Samples as the byte stream holds them: 16 bits little-endian, 8 bits as they are.
std::vector<BYTE> Bytes(const std::vector<int> &samples, int bits) {
  std::vector<BYTE> out;
  for (int s : samples) {
    if (bits == 8) {
      out.push_back(static_cast<BYTE>(s));
    } else {
      // Through int16_t first, so that a negative sample keeps its two's complement bits: -2
      // becomes 0xFFFE and is stored as FE FF.
      const auto v = static_cast<uint16_t>(static_cast<int16_t>(s));
      out.push_back(static_cast<BYTE>(v & 0xFF));
      out.push_back(static_cast<BYTE>(v >> 8));
    }
  }
  return out;
}

// A stereo 16-bit block whose frame i holds (i, -i), so that every output frame names the
// input frame it came from.
std::vector<BYTE> NumberedFrames(int frames) {
  // Numbers must stay below 32768, since FrameNumber reads them back as signed 16-bit values.
  std::vector<int> samples;
  for (int i = 0; i < frames; ++i) {
    samples.push_back(i);
    samples.push_back(-i);
  }
  return Bytes(samples, 16);
}

// Reads the left sample of a frame, taking 4 bytes per frame, so it fits 16-bit stereo data alone.
// Nothing checks the index: the caller must know that the block holds more than `frame` frames.
int FrameNumber(const BYTE *data, uint32_t frame) {
  return static_cast<int16_t>(static_cast<uint16_t>(data[frame * 4] | (data[frame * 4 + 1] << 8)));
}

// Owns nothing. `data` points into the converter's buffer, or into the input itself when both
// formats are identical, so bytes() has to copy it out before the converter is destroyed or
// converts again.
struct Result {
  bool ok = false;
  const BYTE *data = nullptr;
  uint32_t length = 0;
  std::vector<BYTE> bytes() const {
    return data ? std::vector<BYTE>(data, data + length) : std::vector<BYTE>{};
  }
};

// A refused source is recorded as a failure but does not stop the call; Convert still runs, and
// callers look at `ok`. Several callers pass a temporary as input, which is gone once the
// statement ends. Their result stays readable because their formats differ and the output is
// therefore in the converter's buffer.
Result ConvertBlock(PcmFormatConverter &converter, const WAVEFORMATEX &source,
                    const std::vector<BYTE> &input, const WAVEFORMATEX &target) {
  Result r;
  EXPECT_TRUE(converter.SetSource(&source, input.data(), static_cast<uint32_t>(input.size())));
  r.ok = converter.Convert(&target, &r.data, &r.length);
  return r;
}

// Conversions whose every output byte is fixed by the sample-width and channel rules.
struct ValueCase {
  std::string name;
  WAVEFORMATEX source;
  // Samples are given as the width stores them: 0 to 255 for 8 bits, signed for 16 bits. The same
  // holds for `out`.
  std::vector<int> in;
  WAVEFORMATEX target;
  std::vector<int> out;
};

class ConverterValues : public testing::TestWithParam<ValueCase> {};

TEST_P(ConverterValues, ProducesTheExpectedSamples) {
  const ValueCase &c = GetParam();
  double phase = 0.0;
  PcmFormatConverter converter(&phase);
  // Each list is packed at the width of its own format, so a row can change the width between `in`
  // and `out`.
  const std::vector<BYTE> input = Bytes(c.in, c.source.wBitsPerSample);
  const Result r = ConvertBlock(converter, c.source, input, c.target);
  ASSERT_TRUE(r.ok);
  EXPECT_NE(r.data, input.data()) << "a conversion writes its own buffer";
  EXPECT_EQ(r.bytes(), Bytes(c.out, c.target.wBitsPerSample));
}

// Narrowing is sample / 256 + 128 with division towards zero: -255 gives 0 + 128 = 128, while -256
// gives 127. Widening is (sample - 128) * 256, so 255 becomes 32512. Stereo to mono averages and
// rounds down: -3 and 0 give -1.5, hence -2. Six channels are not mixed; the first two are taken
// and the rest dropped. Mono is doubled for a stereo target but not for six channels. Only the
// last row changes the rate; the others run at ratio 1.0, one frame out for each frame in.
INSTANTIATE_TEST_SUITE_P(
    Pcm, ConverterValues,
    testing::Values(
        // Formats that differ only in fields the conversion does not use still convert, at
        // ratio 1.0, frame by frame, to the same bytes.
        ValueCase{"OtherFormatTag",
                  Format(2, 44100, 16, 0),
                  {1, -2, 300, -400},
                  Format(2, 44100, 16),
                  {1, -2, 300, -400}},
        ValueCase{"OtherCbSize",
                  Format(2, 44100, 16, WAVE_FORMAT_PCM, 22),
                  {7, 8, -9, 10},
                  Format(2, 44100, 16),
                  {7, 8, -9, 10}},
        ValueCase{"Sixteen_to_eight_bits",
                  Format(1, 8000, 16),
                  {-256, -255, 32767, -32768, 0},
                  Format(1, 8000, 8),
                  {127, 128, 255, 0, 128}},
        ValueCase{"Eight_to_sixteen_bits",
                  Format(1, 8000, 8),
                  {0, 128, 255},
                  Format(1, 8000, 16),
                  {-32768, 0, 32512}},
        ValueCase{"Stereo_to_mono_rounds_down",
                  Format(2, 8000, 16),
                  {-3, 0, 5, 6, -32768, -32768},
                  Format(1, 8000, 16),
                  {-2, 5, -32768}},
        ValueCase{"Stereo_to_mono_eight_bits",
                  Format(2, 8000, 8),
                  {255, 0, 10, 13},
                  Format(1, 8000, 8),
                  {127, 11}},
        ValueCase{
            "Mono_to_stereo", Format(1, 8000, 16), {-5, 9}, Format(2, 8000, 16), {-5, -5, 9, 9}},
        ValueCase{"Mono_eight_bits_to_stereo_sixteen",
                  Format(1, 8000, 8),
                  {0, 200},
                  Format(2, 8000, 16),
                  {-32768, -32768, 18432, 18432}},
        ValueCase{"Six_channels_to_stereo",
                  Format(6, 48000, 16),
                  {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                  Format(2, 48000, 16, 0),
                  {1, 2, 7, 8}},
        ValueCase{"Six_channels_to_six",
                  Format(6, 48000, 16, 0),
                  {1, 2, 3, 4, 5, 6},
                  Format(6, 48000, 16),
                  {1, 2, 0, 0, 0, 0}},
        // Channels beyond the second are zero bytes, not the 8-bit silence value.
        ValueCase{"Stereo_to_six_channels_eight_bits",
                  Format(2, 8000, 16),
                  {256, -256},
                  Format(6, 8000, 8),
                  {129, 127, 0, 0, 0, 0}},
        ValueCase{"Mono_to_six_channels_keeps_right_silent",
                  Format(1, 8000, 16),
                  {100},
                  Format(6, 8000, 16),
                  {100, 0, 0, 0, 0, 0}},
        ValueCase{"Twice_the_rate_repeats_frames",
                  Format(2, 22050, 16),
                  {1, 2, 3, 4},
                  Format(2, 44100, 16),
                  {1, 2, 1, 2, 3, 4, 3, 4}}),
    [](const testing::TestParamInfo<ValueCase> &info) { return info.param.name; });

TEST(PcmFormatConverter, IdenticalFormatsHandOutTheSource) {
  double phase = 0.25;
  PcmFormatConverter converter(&phase);
  // One object serves as source and target, so the tag and cbSize agree as well. A difference in
  // either would send the block through a conversion, as the OtherFormatTag and OtherCbSize rows
  // show.
  const WAVEFORMATEX f = Format(2, 48000, 16, WAVE_FORMAT_PCM, 0);
  const std::vector<BYTE> input = NumberedFrames(10);
  const Result r = ConvertBlock(converter, f, input, f);
  ASSERT_TRUE(r.ok);
  // Equal addresses, not just equal bytes: the input is handed out without a copy and must outlive
  // the use of the result.
  EXPECT_EQ(r.data, input.data());
  EXPECT_EQ(r.length, input.size());
  EXPECT_EQ(phase, 0.25) << "no frame was resampled";
}

// Output lengths and the phase left behind, at the two rates the filter meets most.
struct RateCase {
  std::string name;
  DWORD from;
  DWORD to;
  // In bytes, at 4 for each stereo 16-bit frame: 91 frames are 364.
  uint32_t length;
  double phaseAfter;
  int lastFrameFrom; // the input frame that the last output frame repeats
};

class ConverterRates : public testing::TestWithParam<RateCase> {};

TEST_P(ConverterRates, LengthPhaseAndLastFrame) {
  const RateCase &c = GetParam();
  double phase = 0.0;
  PcmFormatConverter converter(&phase);
  const std::vector<BYTE> input = NumberedFrames(100);
  const Result r = ConvertBlock(converter, Format(2, c.from, 16), input, Format(2, c.to, 16));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.length, c.length);
  // Compared with a tolerance because the ratio, such as 0.91875, has no exact binary form and is
  // added once for each of the 100 input frames.
  EXPECT_NEAR(phase, c.phaseAfter, 1e-9);
  // 364 bytes are 91 frames, so the last index is 90.
  EXPECT_EQ(FrameNumber(r.data, r.length / 4 - 1), c.lastFrameFrom);
  // Sample and hold: the frames come out in order, each a copy of one input frame.
  for (uint32_t i = 1; i < r.length / 4; ++i)
    EXPECT_GE(FrameNumber(r.data, i), FrameNumber(r.data, i - 1));
}

INSTANTIATE_TEST_SUITE_P(
    Pcm, ConverterRates,
    testing::Values(
        // 100 x 0.91875 = 91.875 frames: 91 are written, the last by the last input frame.
        RateCase{"From48000To44100", 48000, 44100, 364, 0.875, 99},
        // 108.84 frames fit in 432 bytes; the 108th is written by input frame 99 and the
        // phase keeps what input frame 99 had not yet written.
        RateCase{"From44100To48000", 44100, 48000, 432, 100.0 * 48000 / 44100 - 108, 99}),
    [](const testing::TestParamInfo<RateCase> &info) { return info.param.name; });

TEST(PcmFormatConverter, MonoAtHalfRateToStereoRepeatsEachSampleFourTimes) {
  double phase = 0.0;
  PcmFormatConverter converter(&phase);
  const std::vector<int> samples = {10, -20, 30, -40, 50};
  const Result r =
      ConvertBlock(converter, Format(1, 22050, 16), Bytes(samples, 16), Format(2, 44100, 16));
  ASSERT_TRUE(r.ok);
  std::vector<int> expected;
  // The ratio is 2, so each sample gives two output frames, and each frame carries it in both
  // channels: four values, or 8 bytes, per input sample.
  for (int s : samples) expected.insert(expected.end(), 4, s);
  EXPECT_EQ(r.length, 8 * samples.size());
  EXPECT_EQ(r.bytes(), Bytes(expected, 16));
}

TEST(PcmFormatConverter, PhaseCarriesOverToTheNextObject) {
  const WAVEFORMATEX from = Format(2, 48000, 16);
  const WAVEFORMATEX to = Format(2, 44100, 16);
  const std::vector<BYTE> input = NumberedFrames(100);
  double phase = 0.0;
  {
    // The first converter is destroyed before the second is made, so the caller's double is the
    // one thing that links the two conversions.
    PcmFormatConverter first(&phase);
    ASSERT_TRUE(ConvertBlock(first, from, input, to).ok);
  }
  ASSERT_NEAR(phase, 0.875, 1e-9);
  PcmFormatConverter second(&phase);
  const Result r = ConvertBlock(second, from, input, to);
  ASSERT_TRUE(r.ok);
  // Starting at 0.875 the very first input frame already writes a frame (from 0.0 it would
  // be dropped), and the phase carried in counts towards the length: 0.875 + 91.875 gives
  // 92 frames, the last written by the last input frame, so that no input frame is lost at
  // the seam between the two blocks.
  EXPECT_EQ(r.length, 368u);
  // 0.875 + 0.91875 = 1.79375 reaches 1.0, so input frame 0 is written at once and 0.79375
  // remains.
  EXPECT_EQ(FrameNumber(r.data, 0), 0);
  EXPECT_EQ(FrameNumber(r.data, 91), 99);
  // 0.875 + 91.875 = 92.75: 92 frames are written and 0.75 stays for a next block.
  EXPECT_NEAR(phase, 0.75, 1e-9);
}

// One stream converted in blocks of every size gives what converting it whole gives.
TEST(PcmFormatConverter, BlocksOfAStreamJoinWithoutLoss) {
  const WAVEFORMATEX from = Format(2, 48000, 16);
  const WAVEFORMATEX to = Format(2, 44100, 16);
  const std::vector<BYTE> input = NumberedFrames(1000);
  double wholePhase = 0.0;
  PcmFormatConverter whole(&wholePhase);
  const std::vector<BYTE> expected = ConvertBlock(whole, from, input, to).bytes();
  // 1000 x 0.91875 = 918.75, so 918 whole frames come out and 0.75 is left in the phase.
  ASSERT_EQ(expected.size(), 918u * 4);
  for (size_t frames : {1, 2, 3, 7, 100}) {
    SCOPED_TRACE("frames per block: " + std::to_string(frames));
    double phase = 0.0;
    std::vector<BYTE> joined;
    for (size_t at = 0; at < input.size(); at += frames * 4) {
      // The last block may be shorter: in blocks of 7, 142 blocks take 994 frames and 6 are left
      // over.
      const size_t n = std::min(frames * 4, input.size() - at);
      // A new converter for every block, so that nothing but the phase can carry the stream across
      // the seams.
      PcmFormatConverter converter(&phase);
      const std::vector<BYTE> block(input.begin() + static_cast<long>(at),
                                    input.begin() + static_cast<long>(at + n));
      const Result r = ConvertBlock(converter, from, block, to);
      // A block may succeed and still give no bytes. With one frame per block the first brings the
      // phase only to 0.91875, which writes nothing.
      ASSERT_TRUE(r.ok);
      const std::vector<BYTE> out = r.bytes();
      joined.insert(joined.end(), out.begin(), out.end());
    }
    EXPECT_EQ(joined, expected);
    EXPECT_NEAR(phase, wholePhase, 1e-9);
  }
}

TEST(PcmFormatConverter, WithoutAPhaseOfItsOwnTheProcessWidePhaseIsShared) {
  const WAVEFORMATEX from = Format(2, 48000, 16);
  const WAVEFORMATEX to = Format(2, 44100, 16);
  const std::vector<BYTE> input = NumberedFrames(100);
  // Needs the process-wide phase still at its starting value, so no earlier test in the same
  // process may convert with a converter built without a phase. One that did would shift the first
  // frame checked below.
  PcmFormatConverter first;
  const Result a = ConvertBlock(first, from, input, to);
  ASSERT_TRUE(a.ok);
  // Input frame 0 brings the phase to 0.91875 and writes nothing; frame 1 brings it to 1.8375 and
  // is the first one written.
  const int firstOfA = FrameNumber(a.data, 0);
  PcmFormatConverter second;
  const Result b = ConvertBlock(second, from, input, to);
  ASSERT_TRUE(b.ok);
  // The same two conversions on a phase of the test's own, started at 0.0 as the process's.
  double local = 0.0;
  PcmFormatConverter localFirst(&local);
  const Result ea = ConvertBlock(localFirst, from, input, to);
  ASSERT_TRUE(ea.ok);
  EXPECT_EQ(a.bytes(), ea.bytes());
  PcmFormatConverter localSecond(&local);
  const Result eb = ConvertBlock(localSecond, from, input, to);
  ASSERT_TRUE(eb.ok);
  EXPECT_EQ(b.bytes(), eb.bytes());
  // The second block starts where the first stopped: its first frame is input frame 0, not 1.
  EXPECT_EQ(firstOfA, 1);
  EXPECT_EQ(FrameNumber(b.data, 0), 0);
}

TEST(PcmFormatConverter, RefusedTargetsLeaveTheOutputsUntouched) {
  // Each of these formats breaks one rule: the channel count, the sample width, the block size (2
  // where 4 is due) or the byte rate (176401 where 176400 is due).
  WAVEFORMATEX fourChannels = Format(4, 44100, 16);
  WAVEFORMATEX twentyFourBits = Format(2, 44100, 24);
  WAVEFORMATEX badAlign = Format(2, 44100, 16);
  badAlign.nBlockAlign = 2;
  WAVEFORMATEX badRate = Format(2, 44100, 16);
  badRate.nAvgBytesPerSec += 1;
  double phase = 0.0;
  PcmFormatConverter converter(&phase);
  const std::vector<BYTE> input = NumberedFrames(4);
  // The format rule applies to sources too. The good source set next makes sure that the refusals
  // in the loop come from the target.
  ASSERT_TRUE(converter.SetSource(&badAlign, input.data(), 16) == false);
  const WAVEFORMATEX source = Format(2, 48000, 16);
  ASSERT_TRUE(converter.SetSource(&source, input.data(), static_cast<uint32_t>(input.size())));
  for (const WAVEFORMATEX *target : {&fourChannels, &twentyFourBits, &badAlign, &badRate,
                                     static_cast<WAVEFORMATEX *>(nullptr)}) {
    // A real address and an unlikely length, so that any write to the outputs shows, even one of
    // null or zero.
    const BYTE sentinel = 0;
    const BYTE *data = &sentinel;
    uint32_t length = 12345;
    EXPECT_FALSE(converter.Convert(target, &data, &length));
    EXPECT_EQ(data, &sentinel);
    EXPECT_EQ(length, 12345u);
    EXPECT_FALSE(PcmFormatConverter::IsValidFormat(target));
  }
  EXPECT_EQ(phase, 0.0);
}

TEST(PcmFormatConverter, RefusedSourcesStoreNothing) {
  const std::vector<BYTE> input = NumberedFrames(4);
  const WAVEFORMATEX target = Format(2, 44100, 16);
  WAVEFORMATEX zeroRate = Format(2, 0, 16);
  WAVEFORMATEX threeChannels = Format(3, 44100, 16);
  for (const WAVEFORMATEX *source : {&zeroRate, &threeChannels}) {
    PcmFormatConverter converter;
    EXPECT_FALSE(converter.SetSource(source, input.data(), 16));
    const BYTE sentinel = 0;
    const BYTE *data = &sentinel;
    uint32_t length = 0;
    // The target is valid here, so what fails is the lack of a source. In this case the pointer is
    // set to null, unlike a refused target, which leaves both outputs alone.
    EXPECT_FALSE(converter.Convert(&target, &data, &length));
    EXPECT_EQ(data, nullptr);
  }
  // A refused format after an accepted one keeps the accepted source.
  double phase = 0.0;
  PcmFormatConverter converter(&phase);
  // Tag 0 differs from the target's tag, so the kept source is really converted, at ratio 1.0, and
  // not just handed out.
  const WAVEFORMATEX source = Format(2, 44100, 16, 0);
  ASSERT_TRUE(converter.SetSource(&source, input.data(), 16));
  // Null data and length 0 come with the refused format; had they been stored, the conversion
  // below could not give back the 16 bytes.
  EXPECT_FALSE(converter.SetSource(&zeroRate, nullptr, 0));
  const BYTE *data = nullptr;
  uint32_t length = 0;
  ASSERT_TRUE(converter.Convert(&target, &data, &length));
  EXPECT_EQ(std::vector<BYTE>(data, data + length), input);
}

TEST(PcmFormatConverter, ShorterThanOneFrameGivesNothing) {
  double phase = 0.5;
  PcmFormatConverter converter(&phase);
  // Three bytes against a frame of four. Convert still succeeds, with length 0 and a pointer that
  // is not null, and the phase stays put since no whole frame was read.
  const std::vector<BYTE> input = {1, 2, 3};
  const Result r = ConvertBlock(converter, Format(2, 48000, 16), input, Format(2, 44100, 16));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.length, 0u);
  EXPECT_NE(r.data, nullptr);
  EXPECT_EQ(phase, 0.5);
}

TEST(PcmFormatConverter, OutputBufferGrowsAndIsKept) {
  double phase = 0.0;
  PcmFormatConverter converter(&phase);
  // 200000 mono frames become 800000 stereo bytes, more than the first 500000.
  std::vector<int> samples(200000);
  // Runs through the whole 16-bit range and starts again every 65536 samples, so a frame copied
  // from the wrong place nearby shows a different value. Sample 199999 is 3391 - 32768 = -29377.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int>(i % 65536) - 32768;
  const Result big =
      ConvertBlock(converter, Format(1, 44100, 16), Bytes(samples, 16), Format(2, 44100, 16));
  ASSERT_TRUE(big.ok);
  ASSERT_EQ(big.length, 800000u);
  EXPECT_EQ(FrameNumber(big.data, 199999), samples[199999]);
  EXPECT_EQ(FrameNumber(big.data, 123456), samples[123456]);
  // This overwrites the memory `big` points to; from here on its address may be compared but its
  // contents are gone.
  const Result small =
      ConvertBlock(converter, Format(1, 44100, 16), Bytes({1, 2}, 16), Format(2, 44100, 16));
  ASSERT_TRUE(small.ok);
  EXPECT_EQ(small.data, big.data) << "the grown buffer is used again";
  EXPECT_EQ(small.bytes(), Bytes({1, 1, 2, 2}, 16));
}

// No buffer, no conversion: false, the outputs and the phase left alone, and the object
// still usable once memory is there again.
TEST(PcmFormatConverter, AnOutputBufferThatCannotBeAllocatedGivesFalse) {
  double phase = 0.25;
  // At ratio 2 these give 400000 stereo frames, or 1600000 bytes, which needs more than the first
  // buffer.
  std::vector<int> samples(200000, 1000);
  const std::vector<BYTE> large = Bytes(samples, 16);
  const WAVEFORMATEX mono = Format(1, 22050, 16);
  const WAVEFORMATEX stereo = Format(2, 44100, 16);
  const BYTE marker = 0;
  const BYTE *data = &marker;
  uint32_t length = 7;

  PcmFormatConverter grown(&phase);
  ASSERT_TRUE(grown.SetSource(&mono, large.data(), static_cast<uint32_t>(large.size())));
  {
    ExhaustedHeap exhausted;
    EXPECT_FALSE(grown.Convert(&stereo, &data, &length));
  }
  EXPECT_EQ(data, &marker);
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(phase, 0.25);
  // No second SetSource: the failed attempt must have kept the source and its position. The phase
  // ends at 0.25 again, since every sample adds exactly 2 and writes two frames.
  ASSERT_TRUE(grown.Convert(&stereo, &data, &length));
  EXPECT_EQ(length, 200000u * 8);
  EXPECT_EQ(FrameNumber(data, length / 4 - 1), 1000);

  // Not even the first buffer: a block that would fit it is refused the same way.
  std::unique_ptr<PcmFormatConverter> bare;
  {
    ExhaustedHeap exhausted;
    // make_unique allocates the object with the ordinary throwing new, which the flag does not
    // touch, so the converter itself is built and only its buffer is refused.
    bare = std::make_unique<PcmFormatConverter>(&phase);
  }
  const std::vector<BYTE> small = Bytes({5, 6}, 16);
  ASSERT_TRUE(bare->SetSource(&mono, small.data(), static_cast<uint32_t>(small.size())));
  {
    ExhaustedHeap exhausted;
    EXPECT_FALSE(bare->Convert(&stereo, &data, &length));
  }
  // Must get its buffer now although the constructor had none. From phase 0.25 each sample brings
  // 2.25 and writes two frames, four values in all.
  ASSERT_TRUE(bare->Convert(&stereo, &data, &length));
  EXPECT_EQ(std::vector<BYTE>(data, data + length), Bytes({5, 5, 5, 5, 6, 6, 6, 6}, 16));
}

// The conversion as the rules state it, frame by frame with two cleared working frames, written
// here without any shortcut: what the converter's faster paths must give, byte for byte, with
// the phase left exactly where this leaves it.
std::vector<BYTE> RuleByRule(const WAVEFORMATEX &source, const std::vector<BYTE> &input,
                             const WAVEFORMATEX &target, double &phase) {
  // 8-bit samples are unsigned, 0 to 255 with silence at 128; 16-bit samples are signed and
  // little-endian.
  auto read = [](const BYTE *frame, int channel, int bits) {
    if (bits == 8) return static_cast<int>(frame[channel]);
    return static_cast<int>(static_cast<int16_t>(
        static_cast<uint16_t>(frame[2 * channel] | (frame[2 * channel + 1] << 8))));
  };
  // The division must cut towards zero. A right shift would take -255 to -1 and so to 127 instead
  // of 128.
  auto width = [](int sample, int from, int to) {
    if (from == to) return sample;
    return from == 16 ? sample / 256 + 128 : (sample - 128) * 256;
  };
  auto write = [](BYTE *frame, int channel, int bits, int value) {
    if (bits == 8) {
      frame[channel] = static_cast<BYTE>(value);
    } else {
      frame[2 * channel] = static_cast<BYTE>(value & 0xFF);
      frame[2 * channel + 1] = static_cast<BYTE>((value >> 8) & 0xFF);
    }
  };
  const double ratio =
      static_cast<double>(target.nSamplesPerSec) / static_cast<double>(source.nSamplesPerSec);
  std::vector<BYTE> out;
  // Bytes at the end that do not fill a source frame are left out and do not move the phase.
  for (size_t at = 0; at + source.nBlockAlign <= input.size(); at += source.nBlockAlign) {
    // Twelve bytes hold the largest frame, six channels of 16 bits. The clearing matters: for a
    // mono source the second channel is read from these zeros. From 8 bits to six channels of 16
    // bits that 0 widens to (0 - 128) * 256 = -32768, not to silence.
    BYTE in[12] = {};
    BYTE frame[12] = {};
    phase += ratio;
    std::memcpy(in, input.data() + at, source.nBlockAlign);
    // A skipped frame has already added its ratio to the phase, and that is what lets a later
    // frame reach 1.0.
    if (phase < 1.0) continue;
    int left = read(in, 0, source.wBitsPerSample);
    int right = read(in, 1, source.wBitsPerSample);
    if (source.nChannels == 1 && target.nChannels == 2) {
      right = left;
    } else if (source.nChannels == 2 && target.nChannels == 1) {
      // Integer division would round -3 / 2 to -1; floor gives the -2 that the rule asks for. The
      // sum cannot overflow, as both samples have at most 16 bits.
      left = static_cast<int>(std::floor((left + right) / 2.0));
      right = 0;
    }
    const int from = source.wBitsPerSample;
    const int to = target.wBitsPerSample;
    write(frame, 0, to, width(left, from, to));
    write(frame, 1, to, width(right, from, to));
    while (phase >= 1.0) {
      // Copies one target frame: a mono target leaves out the second channel written above, and a
      // target with six channels takes zero bytes for the other four.
      out.insert(out.end(), frame, frame + target.nBlockAlign);
      // Subtracted one at a time, in the same order as the rule states it, because the caller
      // compares the final phase for exact equality.
      phase -= 1.0;
    }
  }
  return out;
}

// Every layout pair the format test lets through, at rates down, up and level, in blocks of
// several sizes from two starting phases.
TEST(PcmFormatConverter, EveryPathGivesWhatTheRulesGive) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated. The unsigned
  // arithmetic wraps by definition, and the top byte of each value is used.
  uint32_t seed = 99;
  // 120 frames of the largest size, 12 bytes; smaller layouts use only the front part.
  std::vector<BYTE> input(120 * 12);
  for (BYTE &b : input) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<BYTE>(seed >> 24);
  }
  for (int sourceChannels : {1, 2, 6})
    for (int sourceBits : {8, 16})
      for (DWORD sourceRate : {DWORD{8000}, DWORD{22050}, DWORD{44100}, DWORD{48000}})
        for (int targetChannels : {1, 2, 6})
          for (int targetBits : {8, 16})
            for (DWORD targetRate : {DWORD{44100}, DWORD{48000}}) {
              // Tag 0 against the target's PCM tag keeps the formats from ever being identical, so
              // even equal layouts and rates go through a conversion.
              const WAVEFORMATEX source = Format(sourceChannels, sourceRate, sourceBits, 0);
              const WAVEFORMATEX target = Format(targetChannels, targetRate, targetBits);
              for (size_t frames : {size_t{1}, size_t{7}, size_t{120}})
                for (double start : {0.0, 0.3}) {
                  SCOPED_TRACE(std::to_string(sourceChannels) + "x" + std::to_string(sourceBits) +
                               " at " + std::to_string(sourceRate) + " to " +
                               std::to_string(targetChannels) + "x" + std::to_string(targetBits) +
                               " at " + std::to_string(targetRate) + ", blocks of " +
                               std::to_string(frames) + ", phase " + std::to_string(start));
                  double phase = start;
                  double expectedPhase = start;
                  // One converter takes all the blocks of a case, with a new SetSource for each,
                  // so its buffer and source are reused as well as its phase.
                  PcmFormatConverter converter(&phase);
                  std::vector<BYTE> got;
                  std::vector<BYTE> expected;
                  const size_t block = frames * source.nBlockAlign;
                  const size_t total = 120u * source.nBlockAlign;
                  for (size_t at = 0; at < total; at += block) {
                    const size_t end = std::min(at + block, total);
                    const std::vector<BYTE> piece(input.begin() + static_cast<long>(at),
                                                  input.begin() + static_cast<long>(end));
                    const Result r = ConvertBlock(converter, source, piece, target);
                    ASSERT_TRUE(r.ok);
                    const std::vector<BYTE> bytes = r.bytes();
                    got.insert(got.end(), bytes.begin(), bytes.end());
                    // The model gets the same pieces but a phase of its own, so an error in the
                    // converter's phase cannot leak into the expected bytes.
                    const std::vector<BYTE> rule = RuleByRule(source, piece, target, expectedPhase);
                    expected.insert(expected.end(), rule.begin(), rule.end());
                  }
                  ASSERT_EQ(got, expected);
                  // Exact, not within a tolerance: a faster path that computes the phase by
                  // another sequence of additions and subtractions could differ in the last bit
                  // and would fail here.
                  ASSERT_EQ(phase, expectedPhase);
                }
            }
}

TEST(PcmFormatConverter, ConvertingAgainStartsAtTheBeginningOfTheSource) {
  double phase = 0.0;
  PcmFormatConverter converter(&phase);
  const std::vector<BYTE> input = Bytes({4, 5, 6}, 16);
  const WAVEFORMATEX source = Format(1, 8000, 16);
  ASSERT_TRUE(converter.SetSource(&source, input.data(), static_cast<uint32_t>(input.size())));
  const WAVEFORMATEX target = Format(2, 8000, 16);
  for (int round = 0; round < 2; ++round) {
    const BYTE *data = nullptr;
    uint32_t length = 0;
    // Convert does not use up the source, so a second call needs no new SetSource. At ratio 1.0
    // every frame returns the phase to 0.0, and both rounds start alike.
    ASSERT_TRUE(converter.Convert(&target, &data, &length));
    EXPECT_EQ(std::vector<BYTE>(data, data + length), Bytes({4, 4, 5, 5, 6, 6}, 16));
  }
}

} // namespace
