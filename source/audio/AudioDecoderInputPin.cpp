/*
 * Works out each proposed input type from its position number alone, with no state kept between
 * calls; everything else is left to the base transform pin.
 */
#include "audio/AudioDecoderInputPin.h"

#include <windows.h>
#include <mmreg.h>

namespace {

// Four types for each entry of the table below; a larger value would let position / 4 index past
// its end.
constexpr int kProposedTypes = 20;

const GUID *const kProposedSubtypes[] = {&MEDIASUBTYPE_MPEG2_AUDIO, &MEDIASUBTYPE_MPEG1AudioPayload,
                                         &MEDIASUBTYPE_DOLBY_AC3, &MEDIASUBTYPE_MPEG1Packet,
                                         &MEDIASUBTYPE_DVD_LPCM_AUDIO};

} // namespace

AudioDecoderInputPin::AudioDecoderInputPin(LPCTSTR objectName, CTransformFilter *filter,
                                           HRESULT *phr, LPCWSTR name)
    : CTransformInputPin(objectName, filter, phr, name) {}

AudioDecoderInputPin::~AudioDecoderInputPin() = default;

HRESULT AudioDecoderInputPin::GetMediaType(int position, CMediaType *mt) {
  if (position >= kProposedTypes) return VFW_S_NO_MORE_ITEMS;
  if (position < 0) return E_INVALIDARG;
  if (mt == nullptr) return E_POINTER;

  mt->SetType(&MEDIATYPE_Audio);
  mt->SetFormatType(&FORMAT_WaveFormatEx);
  auto *wfx = reinterpret_cast<WAVEFORMATEX *>(mt->AllocFormatBuffer(sizeof(WAVEFORMATEX)));
  if (wfx == nullptr) {
    mt->ResetFormatBuffer();
    return E_OUTOFMEMORY;
  }
  *wfx = WAVEFORMATEX{};

  // Position 6, for example, gives entry 1 (MPEG-1 payload), an even number so 48000 Hz, and 6 % 4
  // = 2 so mono.
  const GUID *subtype = kProposedSubtypes[position / 4];
  mt->SetSubtype(subtype);
  // The other subtypes keep the format tag 0 left by the clearing above.
  if (*subtype == MEDIASUBTYPE_DVD_LPCM_AUDIO) wfx->wFormatTag = WAVE_FORMAT_PCM;

  wfx->wBitsPerSample = 16;
  wfx->nSamplesPerSec = position % 2 == 0 ? 48000 : 44100;
  wfx->nChannels = position % 4 < 2 ? 2 : 1;
  // Sized as 16-bit PCM even for the compressed subtypes: stereo at 48000 Hz gives 4 and 192000
  // bytes per second.
  wfx->nBlockAlign = static_cast<WORD>(wfx->nChannels * 16 / 8);
  wfx->nAvgBytesPerSec = wfx->nBlockAlign * wfx->nSamplesPerSec;
  return S_OK;
}
