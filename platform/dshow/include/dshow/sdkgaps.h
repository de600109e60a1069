// Published DirectShow identifiers and constants that the SDK headers of mingw-w64 lack.
#pragma once

#include <guiddef.h>

// The planar 4:2:0 format with U before V (the same layout as IYUV, under its FOURCC).
DEFINE_GUID(MEDIASUBTYPE_I420, 0x30323449, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b,
            0x71);

// MPEG-2 profiles and levels, as MPEG2VIDEOINFO names them.
#ifndef AM_MPEG2Profile_Simple
enum AM_MPEG2Profile {
  AM_MPEG2Profile_Simple = 1,
  AM_MPEG2Profile_Main = 2,
  AM_MPEG2Profile_SNRScalable = 3,
  AM_MPEG2Profile_SpatiallyScalable = 4,
  AM_MPEG2Profile_High = 5
};
enum AM_MPEG2Level {
  AM_MPEG2Level_Low = 1,
  AM_MPEG2Level_Main = 2,
  AM_MPEG2Level_High1440 = 3,
  AM_MPEG2Level_High = 4
};
#endif

// The number of worker threads a video decoder uses (ICodecAPI, VT_I4); -1 leaves it to the
// decoder. uuids.h defines it where INITGUID is set (with codecapi.h's other identifiers).
EXTERN_C const GUID CODECAPI_AVDecNumWorkerThreads;
