// Filters, pins and media types in words, as the programs print them.
#pragma once

#include <string>

#include <streams.h>

namespace tavrimo::host {

struct PictureInfo {
  int width = 0, height = 0; // height as the bitmap header has it
  REFERENCE_TIME frameTime = 0;
};

// The picture size and rate of a VIDEOINFOHEADER or VIDEOINFOHEADER2 type; false for others.
bool PictureOf(const AM_MEDIA_TYPE &mt, PictureInfo *info);
// "MEDIATYPE_Video / MEDIASUBTYPE_I420 / FORMAT_VideoInfo, 720x480, 29.970 fps".
std::string FormatDetails(const AM_MEDIA_TYPE &mt);
// The filter's name in the graph; "?" when it gives none.
std::string NameOf(IBaseFilter *filter);
// The pin's name, and its filter's in `owner`.
std::string NameOf(IPin *pin, std::string *owner = nullptr);

} // namespace tavrimo::host
