// The audio decoder fed arbitrary bytes through its pins: source -> decoder -> test renderer.
// One program per codec (TAVRIMO_FUZZ_CODEC: 0 MPEG audio, 1 AC-3, 2 DVD LPCM), so that each
// keeps a corpus of its own streams.
//
// Input: a wave format, then operations until the input ends.
//   format      1 byte: bits 0-1 the subtype (MPEG audio: one of its four subtypes), bits 4-5
//               the decoder's output type to connect with (0 the first offer, as a graph
//               takes it; else that offer where there is one: the stream's own rate or
//               channels, which follow a change in the stream), bit 6 a renderer that keeps
//               its type once connected; then WaveFormat() below
//   operation   one byte; its low four bits choose what happens:
//     0-6, 14, 15  a sample: 2-byte length, then the payload; bit 4 timed (a 4-byte signed
//                  start in ms follows the length), bit 5 with a stop time, bit 6
//                  discontinuity, bit 7 sync point
//     7     end of stream        8  begin flush        9  end flush
//     10    stop and run again
//     11    a sample that carries a changed type (any of the six input subtypes, a new wave
//           format), then a sample as above
//     12    QueryAccept on the decoder's input with such a type
//     13    a new segment
#include <cstring>

#include <mmreg.h>
#include <streams.h>

#include "ConnectPins.h"
#include "FuzzGraph.h"
#include "FuzzInput.h"
#include "MediaTypes.h"
#include "TestRenderer.h"
#include "audio/AudioDecoderFilter.h"

#ifndef TAVRIMO_FUZZ_CODEC
#define TAVRIMO_FUZZ_CODEC 0
#endif

using tavrimo::com::ComPtr;
using namespace tavrimo::fuzz;
using tavrimo::testfilters::AudioType;
using tavrimo::testfilters::ConnectPins;
using tavrimo::testfilters::TestRenderer;

namespace {

constexpr LONG kMaxSample = 1 << 16;

const GUID *const kMpegSubtypes[] = {&MEDIASUBTYPE_MPEG2_AUDIO, &MEDIASUBTYPE_MPEG1Payload,
                                     &MEDIASUBTYPE_MPEG1AudioPayload, &MEDIASUBTYPE_MPEG1Packet};
const GUID *const kAllSubtypes[] = {&MEDIASUBTYPE_MPEG2_AUDIO,       &MEDIASUBTYPE_MPEG1Payload,
                                    &MEDIASUBTYPE_MPEG1AudioPayload, &MEDIASUBTYPE_DOLBY_AC3,
                                    &MEDIASUBTYPE_MPEG1Packet,       &MEDIASUBTYPE_DVD_LPCM_AUDIO};

const GUID &CodecSubtype(uint8_t choice) {
  switch (TAVRIMO_FUZZ_CODEC) {
  case 1: return MEDIASUBTYPE_DOLBY_AC3;
  case 2: return MEDIASUBTYPE_DVD_LPCM_AUDIO;
  default: return *kMpegSubtypes[choice % 4];
  }
}

// 1 byte channels (0-8), 1 byte rate (a common rate, or with bit 7 a 4-byte rate of its own),
// 1 byte bits per sample (0, 8, 16, 20, 24, 32, or with bit 7 the value itself), 1 byte: bit 0
// block align and byte rate as given in 4 more bytes instead of computed, bit 1 format tag 1.
WAVEFORMATEX WaveFormat(FuzzInput &in) {
  // The last two are rates no codec carries, which a careless upstream filter may still state.
  static const DWORD kRates[] = {48000, 44100, 32000, 24000, 22050, 16000,
                                 11025, 8000,  96000, 1000,  1};
  static const WORD kBits[] = {16, 0, 8, 20, 24, 32};
  WAVEFORMATEX wfx{};
  wfx.nChannels = in.U8() % 9;
  const uint8_t rate = in.U8();
  wfx.nSamplesPerSec = (rate & 0x80) ? in.U32() : kRates[rate % 11];
  const uint8_t bits = in.U8();
  wfx.wBitsPerSample = (bits & 0x80) ? static_cast<WORD>(bits & 0x7f) : kBits[bits % 6];
  const uint8_t rest = in.U8();
  if (rest & 1) {
    wfx.nBlockAlign = in.U16();
    wfx.nAvgBytesPerSec = in.U16() * 4u;
  } else {
    wfx.nBlockAlign = static_cast<WORD>(wfx.nChannels * wfx.wBitsPerSample / 8);
    wfx.nAvgBytesPerSec = wfx.nBlockAlign * wfx.nSamplesPerSec;
  }
  wfx.wFormatTag = (rest & 2) || TAVRIMO_FUZZ_CODEC == 2 ? 1 : 0;
  return wfx;
}

// A stop time, where a sample has one, 24 ms after its start.
constexpr REFERENCE_TIME kSampleDuration = 240000;

size_t BlockAlignOf(const CMediaType &mt) {
  if (mt.FormatLength() < sizeof(WAVEFORMATEX) || mt.Format() == nullptr) return 0;
  WAVEFORMATEX f;
  std::memcpy(&f, mt.Format(), sizeof f);
  return f.nBlockAlign;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  QuietCodecLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t choice = in.U8();
  const GUID &subtype = CodecSubtype(choice);
  const CMediaType input = AudioType(subtype, WaveFormat(in));

  Chain<AudioDecoderFilter> chain(input, kMaxSample, MEDIATYPE_Audio);
  if (choice & 0x40) chain.renderer->KeepTypeWhileConnected();
  CMediaType offered;
  const bool inputConnected =
      SUCCEEDED(ConnectPins(chain.source->Pin(), chain.DecoderIn(), &input));
  const int offer = (choice >> 4) & 3;
  const bool chosen =
      inputConnected && offer > 0 && chain.decoder->GetMediaType(offer, &offered) == S_OK;
  if (inputConnected &&
      SUCCEEDED(
          ConnectPins(chain.DecoderOut(), chain.renderer->Pin(), chosen ? &offered : nullptr)) &&
      chain.Run()) {
    while (!in.Empty()) {
      const uint8_t op = in.U8();
      switch (op & 15) {
      case 7: chain.source->EndOfStream(); break;
      case 8: chain.BeginFlush(); break;
      case 9: chain.EndFlush(); break;
      case 10:
        chain.Stop();
        chain.Run();
        break;
      case 11: {
        const GUID &changedSubtype = *kAllSubtypes[in.U8() % 6];
        const CMediaType changed = AudioType(changedSubtype, WaveFormat(in));
        chain.PushSample(in, in.U8(), &changed, kSampleDuration);
        break;
      }
      case 12: {
        const GUID &changedSubtype = *kAllSubtypes[in.U8() % 6];
        const CMediaType changed = AudioType(changedSubtype, WaveFormat(in));
        chain.DecoderIn()->QueryAccept(&changed);
        break;
      }
      case 13:
        chain.source->NewSegment(0, static_cast<REFERENCE_TIME>(in.U32()) * 10000, 1.0);
        break;
      default: chain.PushSample(in, op, nullptr, kSampleDuration); break;
      }
    }
    chain.EndFlush();
    chain.source->EndOfStream();
    Report("audio samples", chain.renderer->SampleCount());
    // What comes out is always whole frames of the type in effect (the connection's, or the
    // last one a sample carried), stamped, the stop not before the start.
    size_t frameBytes = BlockAlignOf(chain.renderer->ConnectionType());
    for (const auto &sample : chain.renderer->Samples()) {
      if (sample.mediaType) frameBytes = BlockAlignOf(*sample.mediaType);
      Check(frameBytes > 0 && !sample.bytes.empty() && sample.bytes.size() % frameBytes == 0,
            "a delivered audio sample that is empty or not whole frames of its type");
      Check(sample.timeResult == S_OK && sample.stop && sample.start &&
                *sample.stop >= *sample.start,
            "a delivered audio sample without a sound time stamp");
    }
  }
  return 0;
}
