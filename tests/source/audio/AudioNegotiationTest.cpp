// What the audio decoder proposes, accepts, records and offers while its pins connect.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AudioDecoderTestAccess.h"
#include "AudioTestGraph.h"

#include "support/filters/FakeUnknown.h"
#include "audio/AudioDecoderInputPin.h"

namespace {

using audiotest::AudioType;
using audiotest::Chain;
using audiotest::NewDecoder;
using Access = AudioDecoderTestAccess;

// Copies the first 18 bytes of the format block without looking at cbFormat, so the block must
// exist and be at least that long. The result is a copy and stays valid after DeleteMediaType has
// freed the type. Of a longer block only the WAVEFORMATEX part is read.
WAVEFORMATEX WaveOf(const AM_MEDIA_TYPE &mt) {
  WAVEFORMATEX wfx{};
  std::memcpy(&wfx, mt.pbFormat, sizeof(wfx));
  return wfx;
}

// Comparing raw bytes works because the fields fill the 18 bytes of WAVEFORMATEX with no padding
// between or after them. cbSize is compared too.
bool SameWave(const WAVEFORMATEX &a, const WAVEFORMATEX &b) {
  return std::memcmp(&a, &b, sizeof(WAVEFORMATEX)) == 0;
}

// Stores the numbers as given and works nothing out, so a row can also hold an impossible or
// incomplete format. cbSize stays 0, which means that an expected value built here also demands a
// cbSize of 0 from the decoder.
WAVEFORMATEX Wave(WORD tag, WORD channels, DWORD rate, DWORD bytesPerSecond, WORD align,
                  WORD bits) {
  WAVEFORMATEX w{};
  w.wFormatTag = tag;
  w.nChannels = channels;
  w.nSamplesPerSec = rate;
  w.nAvgBytesPerSec = bytesPerSecond;
  w.nBlockAlign = align;
  w.wBitsPerSample = bits;
  return w;
}

// ---- The twenty proposed types --------------------------------------------------------------

TEST(AudioInputPin, ProposesTwentyTypesInOrder) {
  auto decoder = NewDecoder();
  IPin *input = decoder->GetPin(0);
  ASSERT_NE(input, nullptr);
  IEnumMediaTypes *types = nullptr;
  ASSERT_EQ(input->EnumMediaTypes(&types), S_OK);

  // Each subtype covers four positions in a row, so position / 4 picks it: 0 to 3 are MPEG-2
  // audio, 16 to 19 DVD LPCM. A change to the order of the decoder's list must be repeated here.
  const GUID *subtypes[] = {&MEDIASUBTYPE_MPEG2_AUDIO, &MEDIASUBTYPE_MPEG1AudioPayload,
                            &MEDIASUBTYPE_DOLBY_AC3, &MEDIASUBTYPE_MPEG1Packet,
                            &MEDIASUBTYPE_DVD_LPCM_AUDIO};
  for (int position = 0; position < 20; ++position) {
    SCOPED_TRACE("position " + std::to_string(position));
    AM_MEDIA_TYPE *mt = nullptr;
    ULONG fetched = 0;
    ASSERT_EQ(types->Next(1, &mt, &fetched), S_OK);
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(mt->majortype, MEDIATYPE_Audio);
    EXPECT_EQ(mt->subtype, *subtypes[position / 4]);
    EXPECT_EQ(mt->formattype, FORMAT_WaveFormatEx);
    ASSERT_EQ(mt->cbFormat, 18u);
    // Within a group of four come stereo at 48000, stereo at 44100, mono at 48000 and mono at
    // 44100. Position 7, for example, gives 7 / 4 = 1 (MPEG1AudioPayload), 7 % 4 = 3 (mono) and an
    // odd number (44100 Hz), so 2 bytes a block and 88200 bytes a second.
    const WORD channels = position % 4 < 2 ? 2 : 1;
    const DWORD rate = position % 2 == 0 ? 48000 : 44100;
    const WORD tag = position >= 16 ? WAVE_FORMAT_PCM : 0;
    EXPECT_TRUE(SameWave(WaveOf(*mt), Wave(tag, channels, rate, channels * 2u * rate,
                                           static_cast<WORD>(channels * 2), 16)));
    // The rest as a fresh media type has it.
    EXPECT_TRUE(mt->bFixedSizeSamples);
    EXPECT_FALSE(mt->bTemporalCompression);
    EXPECT_EQ(mt->lSampleSize, 1u);
    // Next hands over ownership of the type and its format block, so each one is freed before the
    // pointer is used again.
    DeleteMediaType(mt);
  }
  // The twenty-first request must end the list: S_FALSE with nothing fetched, hence nothing to
  // free.
  AM_MEDIA_TYPE *mt = nullptr;
  ULONG fetched = 0;
  EXPECT_EQ(types->Next(1, &mt, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  types->Release();
}

// Asks the pin itself, without an enumerator, to tell the two ends apart: past the list is
// VFW_S_NO_MORE_ITEMS, which is a success code, while a negative position is an error. Position 19
// is the last one: LPCM, mono, 44100 Hz, and 44100 * 2 = 88200 bytes a second.
TEST(AudioInputPin, PositionsOutsideTheListAndNullTypes) {
  auto decoder = NewDecoder();
  auto *pin = static_cast<AudioDecoderInputPin *>(decoder->GetPin(0));
  CMediaType mt;
  EXPECT_EQ(pin->GetMediaType(20, &mt), VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(pin->GetMediaType(-1, &mt), E_INVALIDARG);
  EXPECT_EQ(pin->GetMediaType(0, nullptr), E_POINTER);
  ASSERT_EQ(pin->GetMediaType(19, &mt), S_OK);
  EXPECT_TRUE(SameWave(WaveOf(mt), Wave(WAVE_FORMAT_PCM, 1, 44100, 88200, 2, 16)));
}

// ---- CheckInputType --------------------------------------------------------------------------

struct InputCase {
  const char *name;
  GUID major;
  GUID subtype;
  GUID format;
  int formatBytes; // -1: no format block
  WAVEFORMATEX wave;
  HRESULT result;
  // These flags and the recorded format are compared only in rows that expect S_OK. After a
  // refusal the test looks for the type recorded earlier instead.
  bool ac3, lpcm;
  WAVEFORMATEX recorded; // when accepted
};

// The recorded format is not the offered one but what the decoder makes of it: more than two
// channels become 2, and 0 or 24 bits become 16. Block size and byte rate are then worked out
// anew, so six-channel AC-3 at 48000 Hz is recorded as 2 * 2 = 4 bytes a block and 48000 * 4 =
// 192000 a second. In the 12-bit row the bytes per sample are rounded down, 12 / 8 = 1, which
// gives a block of 2 and 32000 * 2 = 64000.
const InputCase kInputCases[] = {
    {"Ac3SurroundWithoutBits", MEDIATYPE_Audio, MEDIASUBTYPE_DOLBY_AC3, FORMAT_WaveFormatEx, 18,
     Wave(0x2000, 6, 48000, 56000, 0, 0), S_OK, true, false, Wave(0x2000, 2, 48000, 192000, 4, 16)},
    {"MonoMpeg", MEDIATYPE_Audio, MEDIASUBTYPE_MPEG2_AUDIO, FORMAT_WaveFormatEx, 18,
     Wave(0x50, 1, 22050, 6000, 1, 0), S_OK, false, false, Wave(0x50, 1, 22050, 44100, 2, 16)},
    {"Lpcm24Bit", MEDIATYPE_Audio, MEDIASUBTYPE_DVD_LPCM_AUDIO, FORMAT_WaveFormatEx, 18,
     Wave(1, 2, 96000, 576000, 6, 24), S_OK, false, true, Wave(1, 2, 96000, 384000, 4, 16)},
    {"Mpeg1PayloadNeverProposed", MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1Payload, FORMAT_WaveFormatEx,
     18, Wave(0x50, 2, 44100, 28000, 1, 0), S_OK, false, false,
     Wave(0x50, 2, 44100, 176400, 4, 16)},
    {"Mpeg1Packet12Bits", MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1Packet, FORMAT_WaveFormatEx, 18,
     Wave(0, 2, 32000, 0, 0, 12), S_OK, false, false, Wave(0, 2, 32000, 64000, 2, 12)},
    {"MpegAudioPayloadLongerBlock", MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1AudioPayload,
     FORMAT_WaveFormatEx, 40, Wave(0x50, 2, 48000, 0, 0, 16), S_OK, false, false,
     Wave(0x50, 2, 48000, 192000, 4, 16)},
    {"PcmIsNotForTheInput",
     MEDIATYPE_Audio,
     MEDIASUBTYPE_PCM,
     FORMAT_WaveFormatEx,
     18,
     Wave(1, 2, 44100, 176400, 4, 16),
     S_FALSE,
     false,
     false,
     {}},
    {"VideoMajorType",
     MEDIATYPE_Video,
     MEDIASUBTYPE_MPEG2_AUDIO,
     FORMAT_WaveFormatEx,
     18,
     Wave(0, 2, 48000, 0, 0, 16),
     S_FALSE,
     false,
     false,
     {}},
    {"VideoFormatBlock",
     MEDIATYPE_Audio,
     MEDIASUBTYPE_DOLBY_AC3,
     FORMAT_VideoInfo,
     18,
     Wave(0, 2, 48000, 0, 0, 16),
     S_FALSE,
     false,
     false,
     {}},
    {"NoFormatBlock",
     MEDIATYPE_Audio,
     MEDIASUBTYPE_DOLBY_AC3,
     FORMAT_WaveFormatEx,
     -1,
     Wave(0, 2, 48000, 0, 0, 16),
     E_INVALIDARG,
     false,
     false,
     {}},
    {"ShortFormatBlock",
     MEDIATYPE_Audio,
     MEDIASUBTYPE_DVD_LPCM_AUDIO,
     FORMAT_WaveFormatEx,
     16,
     Wave(1, 2, 48000, 0, 0, 16),
     E_INVALIDARG,
     false,
     false,
     {}},
    // Rates no stream has: converted to 44100 Hz, one small sample would become a flood.
    {"LpcmAtOneHertz",
     MEDIATYPE_Audio,
     MEDIASUBTYPE_DVD_LPCM_AUDIO,
     FORMAT_WaveFormatEx,
     18,
     Wave(1, 2, 1, 4, 4, 16),
     S_FALSE,
     false,
     false,
     {}},
    {"RateZero",
     MEDIATYPE_Audio,
     MEDIASUBTYPE_MPEG2_AUDIO,
     FORMAT_WaveFormatEx,
     18,
     Wave(0x50, 2, 0, 0, 0, 0),
     S_FALSE,
     false,
     false,
     {}},
    {"MpegJustBelowTheLowestRate",
     MEDIATYPE_Audio,
     MEDIASUBTYPE_MPEG1AudioPayload,
     FORMAT_WaveFormatEx,
     18,
     Wave(0x55, 1, 7999, 0, 0, 0),
     S_FALSE,
     false,
     false,
     {}},
    {"Ac3AboveTheHighestRate",
     MEDIATYPE_Audio,
     MEDIASUBTYPE_DOLBY_AC3,
     FORMAT_WaveFormatEx,
     18,
     Wave(0x2000, 2, 192001, 0, 0, 0),
     S_FALSE,
     false,
     false,
     {}},
    {"LpcmFarAboveTheHighestRate",
     MEDIATYPE_Audio,
     MEDIASUBTYPE_DVD_LPCM_AUDIO,
     FORMAT_WaveFormatEx,
     18,
     Wave(1, 2, 0xFFFFFFFF, 0, 4, 16),
     S_FALSE,
     false,
     false,
     {}},
    // The lowest and the highest rate a stream may have are taken.
    {"MpegAtTheLowestRate", MEDIATYPE_Audio, MEDIASUBTYPE_MPEG2_AUDIO, FORMAT_WaveFormatEx, 18,
     Wave(0x50, 1, 8000, 1000, 1, 0), S_OK, false, false, Wave(0x50, 1, 8000, 16000, 2, 16)},
    {"LpcmAtTheHighestRate", MEDIATYPE_Audio, MEDIASUBTYPE_DVD_LPCM_AUDIO, FORMAT_WaveFormatEx, 18,
     Wave(1, 2, 192000, 768000, 4, 16), S_OK, false, true, Wave(1, 2, 192000, 768000, 4, 16)},
};

class CheckInput : public ::testing::TestWithParam<InputCase> {};

TEST_P(CheckInput, AcceptsRecordsOrRefuses) {
  const InputCase &c = GetParam();
  auto decoder = NewDecoder();
  // Something recorded before, which a refusal must leave alone.
  const CMediaType earlier = AudioType(MEDIASUBTYPE_DOLBY_AC3, 1, 32000, 16);
  // The earlier type is mono AC-3 at 32000 Hz, a format that no row records. Whatever a refused
  // type wrongly left behind would therefore show up in the comparison at the end.
  ASSERT_EQ(decoder->CheckInputType(&earlier), S_OK);

  CMediaType mt;
  mt.SetType(&c.major);
  mt.SetSubtype(&c.subtype);
  mt.SetFormatType(&c.format);
  // With -1 the block is never set, so the type says FORMAT_WaveFormatEx but has no format bytes.
  // That is a different case from a block that is too short.
  if (c.formatBytes >= 0) {
    std::vector<BYTE> block(static_cast<size_t>(c.formatBytes), 0);
    // The smaller size limits the copy both ways. A 16-byte block gets all fields but cbSize, so
    // it is refused for lacking just two bytes; a 40-byte block gets the 18 bytes and keeps zeros
    // after them.
    std::memcpy(block.data(), &c.wave, std::min(block.size(), sizeof(WAVEFORMATEX)));
    mt.SetFormat(block.data(), static_cast<ULONG>(block.size()));
  }
  // Without a format block both ends of the range are null, which makes an empty vector, so the
  // comparison below holds for that row too.
  const std::vector<BYTE> blockBefore(mt.Format(), mt.Format() + mt.FormatLength());

  EXPECT_EQ(decoder->CheckInputType(&mt), c.result);
  // The type itself is never adjusted.
  EXPECT_EQ(std::vector<BYTE>(mt.Format(), mt.Format() + mt.FormatLength()), blockBefore);
  if (c.result == S_OK) {
    EXPECT_EQ(Access::Ac3(*decoder.Get()), c.ac3);
    EXPECT_EQ(Access::Lpcm(*decoder.Get()), c.lpcm);
    EXPECT_TRUE(SameWave(Access::Input(*decoder.Get()), c.recorded));
  } else {
    // A refusal must leave flags and format as the earlier type set them: its 0 tag, one channel,
    // and 32000 * 2 = 64000 bytes a second.
    EXPECT_TRUE(Access::Ac3(*decoder.Get()));
    EXPECT_FALSE(Access::Lpcm(*decoder.Get()));
    EXPECT_TRUE(SameWave(Access::Input(*decoder.Get()), Wave(0, 1, 32000, 64000, 2, 16)));
  }
}

// The row's name becomes part of the test's name, so names must be unique and made of letters and
// digits only. The prefix \"Types/\" also keeps this suite apart from the plain tests below that
// use the name CheckInput.
INSTANTIATE_TEST_SUITE_P(Types, CheckInput, ::testing::ValuesIn(kInputCases),
                         [](const ::testing::TestParamInfo<InputCase> &info) {
                           return std::string(info.param.name);
                         });

TEST(CheckInput, NullType) {
  auto decoder = NewDecoder();
  EXPECT_EQ(decoder->CheckInputType(nullptr), E_POINTER);
}

// Merely asking has an effect: an accepted QueryAccept replaces the recorded input although the
// connection was made for MPEG audio at 48000 Hz. The refused PCM type after it changes nothing,
// so LPCM stays recorded.
TEST(CheckInput, QueryAcceptOnTheConnectedPinRecordsTheLatestType) {
  Chain chain(AudioType(MEDIASUBTYPE_MPEG2_AUDIO, 2, 48000, 0));
  ASSERT_EQ(chain.connectInput, S_OK);
  const CMediaType lpcm = AudioType(MEDIASUBTYPE_DVD_LPCM_AUDIO, 1, 44100, 16, WAVE_FORMAT_PCM);
  EXPECT_EQ(chain.decoder->GetPin(0)->QueryAccept(&lpcm), S_OK);
  EXPECT_TRUE(Access::Lpcm(*chain.decoder.Get()));
  EXPECT_EQ(Access::Input(*chain.decoder.Get()).nSamplesPerSec, 44100u);
  const CMediaType pcm = AudioType(MEDIASUBTYPE_PCM, 2, 48000, 16, WAVE_FORMAT_PCM);
  EXPECT_EQ(chain.decoder->GetPin(0)->QueryAccept(&pcm), S_FALSE);
  EXPECT_TRUE(Access::Lpcm(*chain.decoder.Get()));
}

// ---- The output side -------------------------------------------------------------------------

const WAVEFORMATEX kOutput = Wave(WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16);

// The same state is seen in two ways: the filter answers VFW_E_NOT_CONNECTED, while the pin's
// enumerator can still be made and simply turns out empty.
TEST(AudioOutput, NoTypeUntilTheInputIsConnected) {
  auto decoder = NewDecoder();
  CMediaType mt;
  EXPECT_EQ(decoder->GetMediaType(0, &mt), VFW_E_NOT_CONNECTED);
  IEnumMediaTypes *types = nullptr;
  ASSERT_EQ(decoder->GetPin(1)->EnumMediaTypes(&types), S_OK);
  AM_MEDIA_TYPE *none = nullptr;
  ULONG fetched = 0;
  EXPECT_EQ(types->Next(1, &none, &fetched), S_FALSE);
  types->Release();
  // The fixed output format is there from construction on.
  EXPECT_TRUE(SameWave(Access::Output(*decoder.Get()), kOutput));
}

TEST(AudioOutput, TheFixedTypeComesFirstAndTheStreamsOwnRateAfterIt) {
  // Connected input at 22050 Hz mono: the first type is 44100 Hz stereo all the same, the
  // second stereo at the stream's own rate.
  audiotest::PushSource *source = nullptr;
  auto decoder = NewDecoder();
  const CMediaType input = AudioType(MEDIASUBTYPE_MPEG2_AUDIO, 1, 22050, 0);
  tavrimo::com::ComPtr<audiotest::PushSource> holder = audiotest::NewSource(input, 4096);
  source = holder.Get();
  // Only the input side is connected. That is enough for the output pin to list its types, and the
  // second of them depends on the rate agreed here.
  ASSERT_EQ(source->GetPin(0)->Connect(decoder->GetPin(0), &input), S_OK);

  IEnumMediaTypes *types = nullptr;
  ASSERT_EQ(decoder->GetPin(1)->EnumMediaTypes(&types), S_OK);
  AM_MEDIA_TYPE *mt = nullptr;
  ULONG fetched = 0;
  ASSERT_EQ(types->Next(1, &mt, &fetched), S_OK);
  EXPECT_EQ(mt->majortype, MEDIATYPE_Audio);
  EXPECT_EQ(mt->subtype, MEDIASUBTYPE_PCM);
  EXPECT_EQ(mt->formattype, FORMAT_WaveFormatEx);
  ASSERT_EQ(mt->cbFormat, 18u);
  EXPECT_TRUE(SameWave(WaveOf(*mt), kOutput));
  EXPECT_TRUE(mt->bFixedSizeSamples);
  EXPECT_FALSE(mt->bTemporalCompression);
  // The sample size of an offered type is its byte rate, one second of sound, and not the 4 bytes
  // of a block. The second type follows the same rule with 22050 * 4 = 88200.
  EXPECT_EQ(mt->lSampleSize, 176400u);
  DeleteMediaType(mt);
  ASSERT_EQ(types->Next(1, &mt, &fetched), S_OK);
  const WAVEFORMATEX own = WaveOf(*mt);
  EXPECT_EQ(mt->subtype, MEDIASUBTYPE_PCM);
  EXPECT_EQ(own.wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(own.nSamplesPerSec, 22050u);
  EXPECT_EQ(own.nChannels, 2);
  EXPECT_EQ(own.wBitsPerSample, 16);
  EXPECT_EQ(own.nBlockAlign, 4);
  EXPECT_EQ(own.nAvgBytesPerSec, 88200u);
  EXPECT_EQ(mt->lSampleSize, 88200u);
  DeleteMediaType(mt);
  EXPECT_EQ(types->Next(1, &mt, &fetched), S_FALSE);
  types->Release();

  // Mono 16-bit input adds nothing beyond the two stereo types, so position 2 is already past the
  // end.
  CMediaType direct;
  EXPECT_EQ(decoder->GetMediaType(2, &direct), VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(decoder->GetMediaType(-1, &direct), E_INVALIDARG);
  // Connected pins hold references to each other, and Disconnect gives up only the caller's side,
  // so it has to be called on both ends before the filters go away.
  source->GetPin(0)->Disconnect();
  decoder->GetPin(0)->Disconnect();
}

// Any plain PCM the converter can make is taken, and the sound is made in it; nothing else,
// so that no connection says one format while the samples are in another.
TEST(AudioOutput, CheckTransformTakesWhatTheConverterCanMake) {
  auto decoder = NewDecoder();
  const CMediaType in = AudioType(MEDIASUBTYPE_DOLBY_AC3, 6, 48000, 0);
  struct Case {
    const char *what;
    CMediaType out;
    HRESULT result;
  };
  CMediaType video = AudioType(MEDIASUBTYPE_PCM, 2, 44100, 16, WAVE_FORMAT_PCM);
  video.SetType(&MEDIATYPE_Video);
  // Two channels of 16 bits need blocks of 4 bytes. With nBlockAlign alone set to 2 the format
  // contradicts itself and must be refused, although its channels, rate and bits would each be
  // fine.
  CMediaType inconsistent = AudioType(MEDIASUBTYPE_PCM, 2, 48000, 16, WAVE_FORMAT_PCM);
  reinterpret_cast<WAVEFORMATEX *>(inconsistent.Format())->nBlockAlign = 2;
  // Dropping the block leaves the major type and subtype in place, so the type still claims to be
  // PCM but gives no channels, rate or bits to go by.
  CMediaType noFormat = AudioType(MEDIASUBTYPE_PCM, 2, 48000, 16, WAVE_FORMAT_PCM);
  noFormat.ResetFormatBuffer();
  const Case cases[] = {
      {"the fixed type", AudioType(MEDIASUBTYPE_PCM, 2, 44100, 16, WAVE_FORMAT_PCM), S_OK},
      {"the stream's own rate", AudioType(MEDIASUBTYPE_PCM, 2, 48000, 16, WAVE_FORMAT_PCM), S_OK},
      {"8-bit mono", AudioType(MEDIASUBTYPE_PCM, 1, 44100, 8, WAVE_FORMAT_PCM), S_OK},
      {"six channels", AudioType(MEDIASUBTYPE_PCM, 6, 48000, 16, WAVE_FORMAT_PCM),
       VFW_E_TYPE_NOT_ACCEPTED},
      {"24 bits", AudioType(MEDIASUBTYPE_PCM, 2, 48000, 24, WAVE_FORMAT_PCM),
       VFW_E_TYPE_NOT_ACCEPTED},
      {"a rate no input has", AudioType(MEDIASUBTYPE_PCM, 2, 4000, 16, WAVE_FORMAT_PCM),
       VFW_E_TYPE_NOT_ACCEPTED},
      {"float samples", AudioType(MEDIASUBTYPE_PCM, 2, 48000, 32, 3), VFW_E_TYPE_NOT_ACCEPTED},
      {"sizes that do not fit", inconsistent, VFW_E_TYPE_NOT_ACCEPTED},
      {"no format block", noFormat, VFW_E_TYPE_NOT_ACCEPTED},
      {"coded sound", AudioType(MEDIASUBTYPE_DOLBY_AC3, 2, 44100, 16), VFW_E_TYPE_NOT_ACCEPTED},
      {"pictures", video, VFW_E_TYPE_NOT_ACCEPTED},
  };
  for (const Case &c : cases) EXPECT_EQ(decoder->CheckTransform(&in, &c.out), c.result) << c.what;
}

// Builds a consistent 40-byte extensible format: 6 channels of 24 bits give 6 * 24 / 8 = 18 bytes
// a block and 48000 * 18 = 864000 a second. The mask is taken as given, so it may disagree with
// the channel count. `coding` changes only the SubFormat inside the block; the media subtype stays
// PCM, which lets a row test that the block itself is read.
CMediaType Extensible(WORD channels, DWORD rate, WORD bits, DWORD mask,
                      const GUID &coding = MEDIASUBTYPE_PCM) {
  WAVEFORMATEXTENSIBLE f{};
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.nChannels = channels;
  f.Format.nSamplesPerSec = rate;
  f.Format.wBitsPerSample = bits;
  f.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
  // The bytes that follow the WAVEFORMATEX part: 2 for the valid bits, 4 for the mask and 16 for
  // the SubFormat.
  f.Format.cbSize = 22;
  f.Samples.wValidBitsPerSample = bits;
  f.dwChannelMask = mask;
  f.SubFormat = coding;
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Audio);
  mt.SetSubtype(&MEDIASUBTYPE_PCM);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  mt.SetFormat(reinterpret_cast<BYTE *>(&f), sizeof f);
  return mt;
}

// After the fixed type and the own rate: the stream's own channels, and its 24 bits where it
// has them, as WAVE_FORMAT_EXTENSIBLE with the usual speakers for the count (5.1 with the
// surround speakers behind).
TEST(AudioOutput, TheStreamsOwnChannelsAndBitsAreOfferedAfterTheFixedTypes) {
  struct Case {
    const char *what;
    CMediaType input;
    std::vector<std::vector<DWORD>> offered; // tag, channels, rate, bits, mask
  };
  // The order is fixed type, stereo at the own rate, own channels at 16 bits, then the 24-bit
  // forms, and a step that would repeat an earlier type is left out. At 44100 Hz the own-rate
  // stereo type equals the fixed one, so the 5.1 LPCM row goes straight on to six channels and the
  // last row has a single entry. The masks hold one bit per channel: 0x3F has six, 0x3 two.
  const Case cases[] = {
      {"5.1 AC-3",
       AudioType(MEDIASUBTYPE_DOLBY_AC3, 6, 48000, 0),
       {{1, 2, 44100, 16, 0}, {1, 2, 48000, 16, 0}, {0xFFFE, 6, 48000, 16, 0x3F}}},
      {"24-bit stereo LPCM",
       AudioType(MEDIASUBTYPE_DVD_LPCM_AUDIO, 2, 48000, 24, WAVE_FORMAT_PCM),
       {{1, 2, 44100, 16, 0}, {1, 2, 48000, 16, 0}, {0xFFFE, 2, 48000, 24, 0x3}}},
      {"24-bit 5.1 LPCM at 44.1 kHz",
       AudioType(MEDIASUBTYPE_DVD_LPCM_AUDIO, 6, 44100, 24, WAVE_FORMAT_PCM),
       {{1, 2, 44100, 16, 0},
        {0xFFFE, 6, 44100, 16, 0x3F},
        {0xFFFE, 2, 44100, 24, 0x3},
        {0xFFFE, 6, 44100, 24, 0x3F}}},
      {"stereo MPEG audio at 44.1 kHz",
       AudioType(MEDIASUBTYPE_MPEG2_AUDIO, 2, 44100, 0),
       {{1, 2, 44100, 16, 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    audiotest::PushSource *source = nullptr;
    auto decoder = NewDecoder();
    tavrimo::com::ComPtr<audiotest::PushSource> holder = audiotest::NewSource(c.input, 4096);
    source = holder.Get();
    ASSERT_EQ(source->GetPin(0)->Connect(decoder->GetPin(0), &c.input), S_OK);
    // Runs one step past the expected list on purpose, so that a type offered too many is noticed
    // as well as a missing one.
    for (size_t i = 0; i <= c.offered.size(); ++i) {
      CMediaType mt;
      const HRESULT hr = decoder->GetMediaType(static_cast<int>(i), &mt);
      if (i == c.offered.size()) {
        EXPECT_EQ(hr, VFW_S_NO_MORE_ITEMS);
        break;
      }
      ASSERT_EQ(hr, S_OK) << i;
      // A plain PCM block is shorter than this structure, so only the leading Format part may be
      // read until the tag says 0xFFFE. The mask is therefore read behind that check and counts as
      // 0 otherwise.
      const auto *f = reinterpret_cast<const WAVEFORMATEXTENSIBLE *>(mt.Format());
      const std::vector<DWORD> got = {f->Format.wFormatTag, f->Format.nChannels,
                                      f->Format.nSamplesPerSec, f->Format.wBitsPerSample,
                                      f->Format.wFormatTag == 0xFFFE ? f->dwChannelMask : 0};
      EXPECT_EQ(got, c.offered[i]) << i;
      // What is offered is taken back.
      EXPECT_EQ(decoder->CheckTransform(&c.input, &mt), S_OK) << i;
    }
    source->GetPin(0)->Disconnect();
    decoder->GetPin(0)->Disconnect();
  }
}

TEST(AudioOutput, CheckTransformTakesTheStreamsOwnChannelsAndBitsOnly) {
  auto decoder = NewDecoder();
  const CMediaType in = AudioType(MEDIASUBTYPE_DOLBY_AC3, 6, 48000, 0);
  // Records the six-channel stream first, in the order a real connection follows, since the rows
  // ask what is the stream's own.
  ASSERT_EQ(decoder->CheckInputType(&in), S_OK);
  // Each refused row is wrong in one respect. 0x60F and 0x3F both name six speakers and pass for
  // six channels, while 0x3 names two and fails. 0x33 does name four speakers for its four
  // channels, so that row is refused for the channel count and not for the mask.
  const struct {
    const char *what;
    CMediaType out;
    HRESULT result;
  } cases[] = {
      {"own channels", Extensible(6, 48000, 16, 0x60F), S_OK},
      {"own channels, other speakers", Extensible(6, 48000, 16, 0x3F), S_OK},
      {"stereo", Extensible(2, 48000, 16, 0x3), S_OK},
      {"another rate", Extensible(6, 44100, 16, 0x60F), VFW_E_TYPE_NOT_ACCEPTED},
      {"other channels", Extensible(4, 48000, 16, 0x33), VFW_E_TYPE_NOT_ACCEPTED},
      {"speakers that are not the channels", Extensible(6, 48000, 16, 0x3),
       VFW_E_TYPE_NOT_ACCEPTED},
      {"24 bits from 16", Extensible(6, 48000, 24, 0x60F), VFW_E_TYPE_NOT_ACCEPTED},
      {"float",
       Extensible(6, 48000, 16, 0x60F,
                  tavrimo::com::MakeGuid("00000003-0000-0010-8000-00AA00389B71")),
       VFW_E_TYPE_NOT_ACCEPTED},
  };
  for (const auto &c : cases) EXPECT_EQ(decoder->CheckTransform(&in, &c.out), c.result) << c.what;
}

// DVD LPCM names its sample size in every packet and may widen inside the stream: a 16-bit one
// takes a 24-bit output too (its samples are exact in it); a stream that cannot widen does not.
TEST(AudioOutput, SixteenBitDvdLpcmTakesTwentyFourBitsForWhatMayCome) {
  const struct {
    const char *what;
    CMediaType in;
    HRESULT result;
  } cases[] = {
      {"16-bit DVD LPCM", AudioType(MEDIASUBTYPE_DVD_LPCM_AUDIO, 2, 48000, 16, WAVE_FORMAT_PCM),
       S_OK},
      {"AC-3", AudioType(MEDIASUBTYPE_DOLBY_AC3, 2, 48000, 0), VFW_E_TYPE_NOT_ACCEPTED},
      {"MPEG audio", AudioType(MEDIASUBTYPE_MPEG1AudioPayload, 2, 48000, 0),
       VFW_E_TYPE_NOT_ACCEPTED},
  };
  for (const auto &c : cases) {
    // A new decoder for each row, because CheckInputType records the input and the answer to the
    // 24-bit type must depend on this row's stream alone.
    auto decoder = NewDecoder();
    ASSERT_EQ(decoder->CheckInputType(&c.in), S_OK) << c.what;
    const CMediaType wide = Extensible(2, 48000, 24, 0x3);
    EXPECT_EQ(decoder->CheckTransform(&c.in, &wide), c.result) << c.what;
  }
}

// ---- DecideBufferSize ------------------------------------------------------------------------

// An allocator that grants what it is asked, or less.
class GrantingAllocator : public tavrimo::testfilters::FakeUnknown<IMemAllocator> {
public:
  explicit GrantingAllocator(LONG most) : FakeUnknown(1), most(most) {}
  // Keeps the request as it came, before the size is cut, so a test can tell what was asked from
  // what was granted. `actual` is filled even when the call then returns an error.
  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES *request, ALLOCATOR_PROPERTIES *actual) override {
    asked = *request;
    *actual = *request;
    // Only the buffer size is ever reduced; count, alignment and prefix are granted as asked.
    if (actual->cbBuffer > most) actual->cbBuffer = most;
    return refuse;
  }
  STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES *props) override {
    *props = asked;
    return S_OK;
  }
  STDMETHODIMP Commit() override { return S_OK; }
  STDMETHODIMP Decommit() override { return S_OK; }
  STDMETHODIMP GetBuffer(IMediaSample **, REFERENCE_TIME *, REFERENCE_TIME *, DWORD) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP ReleaseBuffer(IMediaSample *) override { return S_OK; }

  LONG most;
  // The result SetProperties returns. S_OK, the default, means that nothing is refused.
  HRESULT refuse = S_OK;
  ALLOCATOR_PROPERTIES asked{};
};

struct BufferCase {
  const char *name;
  // What the downstream side wished for, put into the properties before the call. The size is
  // there to be overridden.
  LONG buffers, size, align, prefix;
  LONG granted;
  HRESULT allocatorResult;
  HRESULT result;
  // The count the decoder should pass to the allocator, checked in failing rows too.
  LONG askedBuffers;
};

// The count is raised to at least two: 0 and 1 become 2, while 3 and 8 stay. A limit of 1 << 20 =
// 1048576 bytes is above the 176400 asked for, so those requests are met in full; 100000 is below
// it, and success from the allocator with too small a buffer must still end in E_FAIL.
const BufferCase kBufferCases[] = {
    {"NoCountGetsTwo", 0, 4096, 1, 0, 1 << 20, S_OK, S_OK, 2},
    {"EightStayEight", 8, 4096, 16, 8, 1 << 20, S_OK, S_OK, 8},
    {"OneBecomesTwo", 1, 4096, 1, 0, 1 << 20, S_OK, S_OK, 2},
    {"SmallerBuffersFail", 3, 4096, 1, 0, 100000, S_OK, E_FAIL, 3},
    {"RefusalIsPassedOn", 0, 4096, 1, 0, 1 << 20, VFW_E_BADALIGN, VFW_E_BADALIGN, 2},
};

class DecideBuffers : public ::testing::TestWithParam<BufferCase> {};

TEST_P(DecideBuffers, AsksForOneSecondOfOutputPerBuffer) {
  const BufferCase &c = GetParam();
  auto decoder = NewDecoder();
  GrantingAllocator allocator(c.granted);
  allocator.refuse = c.allocatorResult;
  // The braces fill the structure in its declared order: count, size, alignment, prefix.
  ALLOCATOR_PROPERTIES props{c.buffers, c.size, c.align, c.prefix};
  EXPECT_EQ(decoder->DecideBufferSize(&allocator, &props), c.result);
  EXPECT_EQ(allocator.asked.cBuffers, c.askedBuffers);
  // One second of the fixed output, 44100 * 4 bytes, in place of the 4096 the row wished for.
  EXPECT_EQ(allocator.asked.cbBuffer, 176400);
  EXPECT_EQ(allocator.asked.cbAlign, c.align);
  EXPECT_EQ(allocator.asked.cbPrefix, c.prefix);
  // Holds for the failing rows as well: the decoder's own buffer is there even when the allocator
  // refuses or grants too little.
  EXPECT_TRUE(Access::HasPcmBuffer(*decoder.Get()));
}

INSTANTIATE_TEST_SUITE_P(Requests, DecideBuffers, ::testing::ValuesIn(kBufferCases),
                         [](const ::testing::TestParamInfo<BufferCase> &info) {
                           return std::string(info.param.name);
                         });

// Both arguments are checked before anything is allocated, so a refused call leaves no PCM buffer
// behind.
TEST(DecideBuffers, NullArguments) {
  auto decoder = NewDecoder();
  GrantingAllocator allocator(1 << 20);
  ALLOCATOR_PROPERTIES props{};
  EXPECT_EQ(decoder->DecideBufferSize(nullptr, &props), E_POINTER);
  EXPECT_EQ(decoder->DecideBufferSize(&allocator, nullptr), E_POINTER);
  EXPECT_FALSE(Access::HasPcmBuffer(*decoder.Get()));
}

TEST(DecideBuffers, ThroughTheConnection) {
  for (LONG requested : {0, 8}) {
    Chain chain(AudioType(MEDIASUBTYPE_MPEG2_AUDIO, 2, 48000, 0), 4096);
    chain.RequestBuffers(requested);
    // The renderer's request is read while connecting: connect again.
    ASSERT_EQ(chain.ReconnectOutput(nullptr), S_OK);
    IMemInputPin *input = nullptr;
    ASSERT_EQ(chain.renderer->GetPin(0)->QueryInterface(IID_IMemInputPin,
                                                        reinterpret_cast<void **>(&input)),
              S_OK);
    IMemAllocator *allocator = nullptr;
    ASSERT_EQ(input->GetAllocator(&allocator), S_OK);
    ALLOCATOR_PROPERTIES props{};
    ASSERT_EQ(allocator->GetProperties(&props), S_OK);
    EXPECT_EQ(props.cBuffers, requested == 0 ? 2 : 8);
    // An allocator may grant more than it is asked, so only the lower bound is checked here.
    EXPECT_GE(props.cbBuffer, 176400);
    // GetAllocator and QueryInterface each added a reference, which must be given back before the
    // chain is taken down at the end of the pass.
    allocator->Release();
    input->Release();
  }
}

// ---- Pins ------------------------------------------------------------------------------------

TEST(AudioPins, GetPinCreatesBothPinsWhateverTheIndex) {
  // The first call on a fresh filter is made with an index above the range, one below it and a
  // valid one. An invalid index must return null and yet leave the filter able to hand out both
  // pins, the same ones on each later call.
  for (int first : {2, -1, 0}) {
    auto decoder = NewDecoder();
    EXPECT_EQ(decoder->GetPin(first), first == 0 ? decoder->GetPin(0) : nullptr);
    CBasePin *input = decoder->GetPin(0);
    CBasePin *output = decoder->GetPin(1);
    ASSERT_NE(input, nullptr);
    ASSERT_NE(output, nullptr);
    // Other tests here cast this pin to AudioDecoderInputPin without a check, which is right only
    // while this holds.
    EXPECT_NE(dynamic_cast<AudioDecoderInputPin *>(input), nullptr);
    EXPECT_EQ(decoder->GetPin(0), input);
    EXPECT_EQ(decoder->GetPin(2), nullptr);
    EXPECT_EQ(decoder->GetPin(-1), nullptr);
    // A pin's name and its id are separate strings: \"XForm In\" is the name, \"In\" the id that
    // QueryId returns. The id is allocated for the caller, hence the CoTaskMemFree after each one.
    EXPECT_EQ(std::wstring(input->Name()), L"XForm In");
    EXPECT_EQ(std::wstring(output->Name()), L"XForm Out");
    LPWSTR id = nullptr;
    ASSERT_EQ(input->QueryId(&id), S_OK);
    EXPECT_EQ(std::wstring(id), L"In");
    CoTaskMemFree(id);
    ASSERT_EQ(output->QueryId(&id), S_OK);
    EXPECT_EQ(std::wstring(id), L"Out");
    CoTaskMemFree(id);
  }
}

TEST(AudioPins, ConnectingUpstreamPicksTheFirstProposedTypeTheSourceTakes) {
  // The source takes any AC-3 type: the first one proposed is stereo at 48 kHz.
  const CMediaType offered = AudioType(MEDIASUBTYPE_DOLBY_AC3, 1, 44100, 16);
  auto decoder = NewDecoder();
  tavrimo::com::ComPtr<audiotest::PushSource> source = audiotest::NewSource(offered, 4096);
  // With no type given, the pins have to find one themselves. Positions 0 to 7 of the decoder's
  // list are MPEG audio, which this source does not take, so position 8 is the first match: 8 / 4
  // = 2 is AC-3 and 8 % 4 = 0 is stereo at 48000 Hz. The source's own mono 44100 Hz is not what
  // ends up recorded.
  ASSERT_EQ(source->GetPin(0)->Connect(decoder->GetPin(0), nullptr), S_OK);
  EXPECT_TRUE(Access::Ac3(*decoder.Get()));
  EXPECT_TRUE(SameWave(Access::Input(*decoder.Get()), Wave(0, 2, 48000, 192000, 4, 16)));
  source->GetPin(0)->Disconnect();
  decoder->GetPin(0)->Disconnect();
}

} // namespace
