// WAVEFORMATEX, and WAVEFORMATEXTENSIBLE for sound of more channels or wider samples than
// plain PCM describes.
#pragma once

#include "dshow/structs.h"

#define WAVE_FORMAT_EXTENSIBLE 0xFFFE

#pragma pack(push, 1)
struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format; // cbSize 22: the fields below
  union {
    WORD wValidBitsPerSample;
    WORD wSamplesPerBlock;
    WORD wReserved;
  } Samples;
  DWORD dwChannelMask; // which speakers the channels are for, in this order
  GUID SubFormat;      // the sample coding: MEDIASUBTYPE_PCM's value for integer PCM
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40, "the published layout");
