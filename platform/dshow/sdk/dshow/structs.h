// Media type and format structures with their published layouts.
#pragma once

#include "com/unknown.h"
#include "win32/basetypes.h"

// Plain data with no ownership of its own: assigning one struct to another copies pbFormat and
// pUnk as pointers, so both would share one format block. The allocator and filter code therefore
// duplicates types with CreateMediaType and frees them with DeleteMediaType. formattype tells
// which structure the cbFormat bytes at pbFormat hold.
struct AM_MEDIA_TYPE {
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  ULONG lSampleSize;
  GUID formattype;
  IUnknown *pUnk;
  ULONG cbFormat;
  BYTE *pbFormat;
};

struct ALLOCATOR_PROPERTIES {
  LONG cBuffers;
  // Usable bytes of one buffer, not counting the cbPrefix bytes that CMemAllocator places in front
  // of it.
  LONG cbBuffer;
  LONG cbAlign;
  LONG cbPrefix;
};

enum PIN_DIRECTION { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };

enum FILTER_STATE { State_Stopped = 0, State_Paused = 1, State_Running = 2 };

enum QualityMessageType { Famine = 0, Flood = 1 };

struct Quality {
  QualityMessageType Type;
  LONG Proportion;
  REFERENCE_TIME Late;
  REFERENCE_TIME TimeStamp;
};

struct IBaseFilter;
struct IFilterGraph;

#define MAX_PIN_NAME 128
#define MAX_FILTER_NAME 128

struct PIN_INFO {
  IBaseFilter *pFilter;
  PIN_DIRECTION dir;
  WCHAR achName[MAX_PIN_NAME];
};

struct FILTER_INFO {
  WCHAR achName[MAX_FILTER_NAME];
  // QueryFilterInfo adds a reference to a non-null graph, so whoever receives this struct must
  // release it.
  IFilterGraph *pGraph;
};

#define BI_RGB 0L
#define BI_BITFIELDS 3L

struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};

struct VIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  // In units of 100 ns: 25 frames a second is 400000.
  REFERENCE_TIME AvgTimePerFrame;
  BITMAPINFOHEADER bmiHeader;
};

// Interlace flags of VIDEOINFOHEADER2.
#define AMINTERLACE_IsInterlaced 0x00000001
#define AMINTERLACE_1FieldPerSample 0x00000002
#define AMINTERLACE_Field1First 0x00000004
#define AMINTERLACE_UNUSED 0x00000008
// The pattern is a two-bit number, not two flags: mask first, then compare. BothIrregular (0x30)
// contains the bits of both Field2Only and BothRegular, so testing a single bit would mix them up.
#define AMINTERLACE_FieldPatternMask 0x00000030
#define AMINTERLACE_FieldPatField1Only 0x00000000
#define AMINTERLACE_FieldPatField2Only 0x00000010
#define AMINTERLACE_FieldPatBothRegular 0x00000020
#define AMINTERLACE_FieldPatBothIrregular 0x00000030
// Also a number to be masked and compared; BobOnly is zero and cannot be found with a bit test.
#define AMINTERLACE_DisplayModeMask 0x000000C0
#define AMINTERLACE_DisplayModeBobOnly 0x00000000
#define AMINTERLACE_DisplayModeWeaveOnly 0x00000040
#define AMINTERLACE_DisplayModeBobOrWeave 0x00000080

// Control flags of VIDEOINFOHEADER2; with AMCONTROL_COLORINFO_PRESENT the bits above the
// lowest eight are those of a DXVA_ExtendedFormat (its chroma siting at bits 8 to 11).
#define AMCONTROL_USED 0x00000001
#define AMCONTROL_PAD_TO_4x3 0x00000002
#define AMCONTROL_PAD_TO_16x9 0x00000004
#define AMCONTROL_COLORINFO_PRESENT 0x00000080

struct VIDEOINFOHEADER2 {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  DWORD dwInterlaceFlags;
  DWORD dwCopyProtectFlags;
  DWORD dwPictAspectRatioX;
  DWORD dwPictAspectRatioY;
  union {
    DWORD dwControlFlags;
    DWORD dwReserved1;
  };
  DWORD dwReserved2;
  BITMAPINFOHEADER bmiHeader;
};

struct MPEG1VIDEOINFO {
  VIDEOINFOHEADER hdr;
  DWORD dwStartTimeCode;
  DWORD cbSequenceHeader;
  // The first byte of a header that runs on past the struct. SIZE_MPEG1VIDEOINFO measures from
  // this field's offset, so neither the placeholder byte nor tail padding is counted: at offset
  // 96, a 20-byte header gives 116.
  BYTE bSequenceHeader[1];
};
#define SIZE_MPEG1VIDEOINFO(pv) (offsetof(MPEG1VIDEOINFO, bSequenceHeader) + (pv)->cbSequenceHeader)

// MPEG-2 profiles and levels, as MPEG2VIDEOINFO names them.
#define AM_MPEG2Profile_Simple 1
#define AM_MPEG2Profile_Main 2
#define AM_MPEG2Profile_SNRScalable 3
#define AM_MPEG2Profile_SpatiallyScalable 4
#define AM_MPEG2Profile_High 5
#define AM_MPEG2Level_Low 1
#define AM_MPEG2Level_Main 2
#define AM_MPEG2Level_High1440 3
#define AM_MPEG2Level_High 4

struct MPEG2VIDEOINFO {
  VIDEOINFOHEADER2 hdr;
  DWORD dwStartTimeCode;
  // Counts bytes, although the array below is declared in DWORDs.
  DWORD cbSequenceHeader;
  DWORD dwProfile;
  DWORD dwLevel;
  DWORD dwFlags;
  DWORD dwSequenceHeader[1];
};
#define SIZE_MPEG2VIDEOINFO(pv)                                                                    \
  (offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + (pv)->cbSequenceHeader)

#define WAVE_FORMAT_PCM 1

#pragma pack(push, 1)
// Packed to 18 bytes; default alignment would pad it to 20 and shift the fields that follow it in
// WAVEFORMATEXTENSIBLE.
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  // Bytes of extra format data that follow this struct, not the size of the struct itself.
  WORD cbSize;
};
#pragma pack(pop)

// Merits of registered filters.
#define MERIT_PREFERRED 0x800000
#define MERIT_NORMAL 0x600000
#define MERIT_UNLIKELY 0x400000
#define MERIT_DO_NOT_USE 0x200000
#define MERIT_SW_COMPRESSOR 0x100000
#define MERIT_HW_COMPRESSOR 0x100050
