#include "VideoOutputFormatTable.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <streams.h>

namespace {

// Pixel formats are matched by memory layout: planar Y, U, V at 4:2:0; packed U Y0 V Y1;
// packed Y0 U Y1 V; 32-bit pixels whose bytes are blue, green, red, alpha.
OutputFormatEntry rows[OutputFormatCount] = {
    {AV_PIX_FMT_YUV420P, GUID_NULL, 12, MAKEFOURCC('I', '4', '2', '0')},
    {AV_PIX_FMT_YUV420P, GUID_NULL, 12, MAKEFOURCC('I', 'Y', 'U', 'V')},
    {AV_PIX_FMT_UYVY422, GUID_NULL, 16, MAKEFOURCC('U', 'Y', 'V', 'Y')},
    {AV_PIX_FMT_YUYV422, GUID_NULL, 16, MAKEFOURCC('Y', 'U', 'Y', '2')},
    {AV_PIX_FMT_BGRA, GUID_NULL, 32, 0},
};

[[maybe_unused]] const bool subtypesFilled = (FillOutputFormatSubtypes(), true);

} // namespace

const OutputFormatEntry (&VideoOutputFormatTable)[OutputFormatCount] = rows;

void FillOutputFormatSubtypes() {
  rows[0].mediaSubtype = MEDIASUBTYPE_IYUV;
  rows[1].mediaSubtype = MEDIASUBTYPE_IYUV;
  rows[2].mediaSubtype = MEDIASUBTYPE_UYVY;
  rows[3].mediaSubtype = MEDIASUBTYPE_YUY2;
  rows[4].mediaSubtype = MEDIASUBTYPE_RGB32;
}

bool IsPlanar(int row) { return VideoOutputFormatTable[row].pixelFormat == AV_PIX_FMT_YUV420P; }

bool IsPacked422(int row) {
  return VideoOutputFormatTable[row].pixelFormat == AV_PIX_FMT_UYVY422 ||
         VideoOutputFormatTable[row].pixelFormat == AV_PIX_FMT_YUYV422;
}

int FindOutputFormat(const GUID &subtype) {
  for (int row = 0; row < OutputFormatCount; ++row)
    if (VideoOutputFormatTable[row].mediaSubtype == subtype) return row;
  return -1;
}
