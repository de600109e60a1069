// Published DirectShow identifiers and constants that the SDK headers of mingw-w64 lack.
#pragma once

#include <guiddef.h>

// The planar 4:2:0 format with U before V (the same layout as IYUV, under its FOURCC).
DEFINE_GUID(MEDIASUBTYPE_I420, 0x30323449, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38,
            0x9b, 0x71);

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
// decoder. codecapi.h names it in a form of its own.
DEFINE_GUID(CODECAPI_AVDecNumWorkerThreads, 0x9561c3e8, 0xea9e, 0x4435, 0x9b, 0x1e, 0xa9, 0x3e,
            0x69, 0x18, 0x94, 0xd8);
