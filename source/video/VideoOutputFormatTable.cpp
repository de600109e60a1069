#include "VideoOutputFormatTable.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <streams.h>

namespace {

// Pixel formats are matched by memory layout: planar Y, U, V at 4:2:0; packed U Y0 V Y1;
// packed Y0 U Y1 V; 32-bit pixels whose bytes are blue, green, red, alpha; Y then interleaved
// U V at 4:2:0. FFmpeg has no planar format with V first: YV12 is converted as Y, U, V and
// its chroma planes are laid out the other way round.
OutputFormatEntry rows[kOutputFormatCount] = {
    {AV_PIX_FMT_YUV420P, GUID_NULL, 12, MAKEFOURCC('I', '4', '2', '0'), PictureLayout::Planar420},
    {AV_PIX_FMT_YUV420P, GUID_NULL, 12, MAKEFOURCC('I', 'Y', 'U', 'V'), PictureLayout::Planar420},
    {AV_PIX_FMT_UYVY422, GUID_NULL, 16, MAKEFOURCC('U', 'Y', 'V', 'Y'), PictureLayout::Packed},
    {AV_PIX_FMT_YUYV422, GUID_NULL, 16, MAKEFOURCC('Y', 'U', 'Y', '2'), PictureLayout::Packed},
    {AV_PIX_FMT_BGRA, GUID_NULL, 32, 0, PictureLayout::Packed},
    {AV_PIX_FMT_NV12, GUID_NULL, 12, MAKEFOURCC('N', 'V', '1', '2'), PictureLayout::SemiPlanar420},
    {AV_PIX_FMT_YUV420P, GUID_NULL, 12, MAKEFOURCC('Y', 'V', '1', '2'),
     PictureLayout::Planar420VFirst},
};

[[maybe_unused]] const bool subtypesFilled = (FillOutputFormatSubtypes(), true);

} // namespace

const OutputFormatEntry (&VideoOutputFormatTable)[kOutputFormatCount] = rows;

void FillOutputFormatSubtypes() {
  rows[0].mediaSubtype = MEDIASUBTYPE_IYUV;
  rows[1].mediaSubtype = MEDIASUBTYPE_IYUV;
  rows[2].mediaSubtype = MEDIASUBTYPE_UYVY;
  rows[3].mediaSubtype = MEDIASUBTYPE_YUY2;
  rows[4].mediaSubtype = MEDIASUBTYPE_RGB32;
  rows[5].mediaSubtype = MEDIASUBTYPE_NV12;
  rows[6].mediaSubtype = MEDIASUBTYPE_YV12;
}

bool IsPlanar(int row) { return VideoOutputFormatTable[row].layout != PictureLayout::Packed; }

bool IsPacked422(int row) {
  return VideoOutputFormatTable[row].pixelFormat == AV_PIX_FMT_UYVY422 ||
         VideoOutputFormatTable[row].pixelFormat == AV_PIX_FMT_YUYV422;
}

int FindOutputFormat(const GUID &subtype) {
  for (int row = 0; row < kOutputFormatCount; ++row)
    if (VideoOutputFormatTable[row].mediaSubtype == subtype) return row;
  return -1;
}
