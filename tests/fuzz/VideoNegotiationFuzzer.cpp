// Media-type negotiation of the video decoder with arbitrary types, format blocks and sizes:
// CheckInputType, GetMediaType, CheckTransform called as the framework calls them, then the
// same types through a real connection (source -> decoder -> test renderer), which runs
// CompleteConnect and DecideBufferSize on what was agreed.
//
// Input: the input type, then the output type (Type() below), then 1 byte choosing the
// output type for the connection (bit 0: one the decoder offers, at position bits 1-4,
// instead of the fuzzed one).
#include <cstdlib>
#include <cstring>

#include <dvdmedia.h>
#include <streams.h>

#include "ConnectPins.h"
#include "FuzzGraph.h"
#include "FuzzInput.h"
#include "FuzzMediaType.h"
#include "TestRenderer.h"
#include "video/VideoDecoderFilter.h"
#include "video/VideoOutputFormatTable.h"

using tavrimo::com::ComPtr;
using namespace tavrimo::fuzz;
using tavrimo::testfilters::ConnectPins;
using tavrimo::testfilters::TestRenderer;

namespace {

// Where a bitmap header sits in the blocks of the format types the decoder knows.
size_t HeaderOffset(const GUID &formattype) {
  if (formattype == FORMAT_MPEG2Video || formattype == FORMAT_VideoInfo2)
    return offsetof(VIDEOINFOHEADER2, bmiHeader);
  return offsetof(VIDEOINFOHEADER, bmiHeader);
}

CMediaType Type(FuzzInput &in) {
  CMediaType mt;
  const GUID major = PickGuid(in, {&MEDIATYPE_Video, &MEDIATYPE_Audio});
  const GUID subtype = PickGuid(in, {&MEDIASUBTYPE_MPEG2_VIDEO, &MEDIASUBTYPE_MPEG1Payload,
                                     &MEDIASUBTYPE_IYUV, &MEDIASUBTYPE_YUY2, &MEDIASUBTYPE_UYVY,
                                     &MEDIASUBTYPE_RGB32, &MEDIASUBTYPE_RGB24});
  const GUID format = PickGuid(in, {&FORMAT_MPEG2Video, &FORMAT_MPEGVideo, &FORMAT_VideoInfo,
                                    &FORMAT_VideoInfo2, &FORMAT_WaveFormatEx, &GUID_NULL});
  mt.SetType(&major);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&format);
  const uint8_t sizes = in.U8();
  mt.bFixedSizeSamples = sizes & 1;
  mt.bTemporalCompression = (sizes >> 1) & 1;
  mt.lSampleSize = in.U32();
  FillFormat(in, mt, HeaderOffset(format));
  return mt;
}

// The picture a type's header describes, when the type has one where the decoder looks.
bool PictureTooLarge(const CMediaType &mt) {
  const size_t offset = HeaderOffset(*mt.FormatType());
  if (!mt.Format() || mt.FormatLength() < offset + sizeof(BITMAPINFOHEADER)) return false;
  BITMAPINFOHEADER bmi;
  std::memcpy(&bmi, mt.Format() + offset, sizeof(bmi));
  // Pictures beyond 4096 x 4096 are legal for MPEG-2 but make every run allocate hundreds of
  // megabytes; they say nothing that a smaller odd size does not.
  return std::llabs(static_cast<long long>(bmi.biWidth)) *
             std::llabs(static_cast<long long>(bmi.biHeight)) >
         4096LL * 4096LL;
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

  // The overrides on their own, as QueryAccept and the enumerations call them.
  {
    ComPtr<VideoDecoderFilter> decoder = NewDecoder<VideoDecoderFilter>();
    Check(decoder->CheckInputType(nullptr) == E_POINTER, "a null input type was not E_POINTER");
    const HRESULT accepted = decoder->CheckInputType(&input);
    Check(accepted == S_OK || accepted == E_INVALIDARG || accepted == VFW_E_TYPE_NOT_ACCEPTED,
          "CheckInputType answered outside its codes");
    if (accepted == S_OK) {
      for (int position = -1; position <= kOfferedTypeCount + 1; ++position) {
        CMediaType offered;
        const HRESULT hr = decoder->GetMediaType(position, &offered);
        if (position < 0) Check(hr == E_INVALIDARG, "a negative position was not E_INVALIDARG");
        if (position >= kOfferedTypeCount)
          Check(hr == VFW_S_NO_MORE_ITEMS, "more output types than the table offers");
        if (hr != S_OK) continue;
        const bool videoInfo2 = OfferedWithVideoInfo2(position);
        Check(*offered.FormatType() == (videoInfo2 ? FORMAT_VideoInfo2 : FORMAT_VideoInfo) &&
                  offered.Format() &&
                  offered.FormatLength() ==
                      (videoInfo2 ? sizeof(VIDEOINFOHEADER2) : sizeof(VIDEOINFOHEADER)),
              "an offered output type without its whole VIDEOINFOHEADER(2)");
        Touch(offered.Format(), offered.FormatLength());
        decoder->CheckTransform(&input, &offered);
      }
      decoder->CheckTransform(&input, &output);
    }
  }

  if (PictureTooLarge(input) || PictureTooLarge(output)) return 0;

  // The same types through the framework's connection.
  Chain<VideoDecoderFilter> chain(input, 4096, GUID_NULL);
  IPin *decoderIn = chain.DecoderIn();
  IPin *decoderOut = chain.DecoderOut();
  if (SUCCEEDED(ConnectPins(chain.source->Pin(), decoderIn, &input))) {
    CMediaType offered;
    const CMediaType *proposed = &output;
    if ((choice & 1) && chain.decoder->GetMediaType((choice >> 1) & 15, &offered) == S_OK)
      proposed = &offered;
    if (SUCCEEDED(ConnectPins(decoderOut, chain.renderer->Pin(), proposed))) {
      // A second agreement on the same connection, as a renderer's reconnection makes.
      CMediaType again;
      decoderOut->ConnectionMediaType(&again);
      decoderIn->QueryAccept(&input);
      decoderOut->QueryAccept(&again);
    }
  }
  return 0;
}
