// Media-type negotiation of the audio decoder with arbitrary types, format blocks and sizes:
// CheckInputType, the input pin's proposals, GetMediaType and CheckTransform as the framework
// calls them, then the same types through a real connection (source -> decoder -> test
// renderer), which runs DecideBufferSize.
//
// Input: the input type, then the output type (Type() below), then 1 byte: bit 0 connect the
// output with the fuzzed type instead of letting the pins agree.
#include <cstring>

#include <mmreg.h>
#include <streams.h>

#include "ConnectPins.h"
#include "FuzzGraph.h"
#include "FuzzInput.h"
#include "FuzzMediaType.h"
#include "TestRenderer.h"
#include "audio/AudioDecoderFilter.h"

using tavrimo::com::ComPtr;
using namespace tavrimo::fuzz;
using tavrimo::testfilters::ConnectPins;
using tavrimo::testfilters::TestRenderer;

namespace {

CMediaType Type(FuzzInput &in) {
  CMediaType mt;
  const GUID major = PickGuid(in, {&MEDIATYPE_Audio, &MEDIATYPE_Video});
  const GUID subtype =
      PickGuid(in, {&MEDIASUBTYPE_MPEG2_AUDIO, &MEDIASUBTYPE_MPEG1Payload,
                    &MEDIASUBTYPE_MPEG1AudioPayload, &MEDIASUBTYPE_DOLBY_AC3,
                    &MEDIASUBTYPE_MPEG1Packet, &MEDIASUBTYPE_DVD_LPCM_AUDIO, &MEDIASUBTYPE_PCM});
  const GUID format = PickGuid(in, {&FORMAT_WaveFormatEx, &FORMAT_VideoInfo, &GUID_NULL});
  mt.SetType(&major);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&format);
  const uint8_t sizes = in.U8();
  mt.bFixedSizeSamples = sizes & 1;
  mt.lSampleSize = in.U32();
  FillFormat(in, mt, 0);
  return mt;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  QuietCodecLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  const CMediaType input = Type(in);
  const CMediaType output = Type(in);
  const uint8_t choice = in.U8();

  {
    ComPtr<AudioDecoderFilter> decoder = NewDecoder<AudioDecoderFilter>();
    Check(decoder->CheckInputType(nullptr) == E_POINTER, "a null input type was not E_POINTER");
    const HRESULT accepted = decoder->CheckInputType(&input);
    Check(accepted == S_OK || accepted == S_FALSE || accepted == E_INVALIDARG,
          "CheckInputType answered outside its codes");
    CBasePin *pin = decoder->GetPin(0);
    for (int position = -1; position <= 21; ++position) {
      CMediaType proposed;
      const HRESULT hr = pin->GetMediaType(position, &proposed);
      if (position >= 20) Check(hr == VFW_S_NO_MORE_ITEMS, "more than twenty input types");
      if (hr != S_OK) continue;
      Check(proposed.Format() && proposed.FormatLength() == sizeof(WAVEFORMATEX),
            "a proposed input type without its 18-byte wave format");
      decoder->CheckInputType(&proposed);
    }
    decoder->CheckTransform(&input, &output);
  }

  Chain<AudioDecoderFilter> chain(input, 4096, GUID_NULL);
  IPin *decoderIn = chain.DecoderIn();
  IPin *decoderOut = chain.DecoderOut();
  if (SUCCEEDED(ConnectPins(chain.source->Pin(), decoderIn, &input))) {
    CMediaType offered;
    if (chain.decoder->GetMediaType(0, &offered) == S_OK)
      Check(offered.Format() && offered.FormatLength() == sizeof(WAVEFORMATEX),
            "the output type without its 18-byte wave format");
    ConnectPins(decoderOut, chain.renderer->Pin(), (choice & 1) ? &output : nullptr);
    decoderIn->QueryAccept(&output);
  }
  return 0;
}
