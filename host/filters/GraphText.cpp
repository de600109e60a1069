/*
 * Turns DirectShow objects into short UTF-8 texts. FormatDetails joins the names of a media type
 * and its format with picture or sound figures, asking PictureOf first and reading the MPEG and
 * wave blocks itself. The two NameOf overloads query a filter or a pin and give back the
 * references those queries return.
 */
#include "filters/GraphText.h"

#include <cmath>
#include <cstdio>

#include "dshow/comptr.h"
#include "dshow/guidnames.h"
#include "filters/HostPlatform.h"

namespace tavrimo::host {

using com::ComPtr;

// Writes info only when it returns true. The format block is untyped bytes, so each cast waits for
// the format GUID, the pointer and the length to agree.
bool PictureOf(const AM_MEDIA_TYPE &mt, PictureInfo *info) {
  if (mt.formattype == FORMAT_VideoInfo && mt.pbFormat && mt.cbFormat >= sizeof(VIDEOINFOHEADER)) {
    const auto *vih = reinterpret_cast<const VIDEOINFOHEADER *>(mt.pbFormat);
    *info = {vih->bmiHeader.biWidth, vih->bmiHeader.biHeight, vih->AvgTimePerFrame};
    return true;
  }
  if (mt.formattype == FORMAT_VideoInfo2 && mt.pbFormat &&
      mt.cbFormat >= sizeof(VIDEOINFOHEADER2)) {
    const auto *vih = reinterpret_cast<const VIDEOINFOHEADER2 *>(mt.pbFormat);
    *info = {vih->bmiHeader.biWidth, vih->bmiHeader.biHeight, vih->AvgTimePerFrame};
    return true;
  }
  return false;
}

std::string FormatDetails(const AM_MEDIA_TYPE &mt) {
  char text[128] = "";
  PictureInfo picture;
  if (PictureOf(mt, &picture)) {
    // The height is negative for a top-down bitmap, hence the absolute value. Frame time is in 100
    // ns units: 333667 gives 1e7 / 333667 = 29.970 fps; zero or less prints 0.000.
    std::snprintf(text, sizeof text, ", %dx%d, %.3f fps", picture.width, std::abs(picture.height),
                  picture.frameTime > 0 ? 1e7 / static_cast<double>(picture.frameTime) : 0.0);
  } else if ((mt.formattype == FORMAT_MPEG2Video || mt.formattype == FORMAT_MPEGVideo) &&
             mt.pbFormat && mt.cbFormat >= sizeof(VIDEOINFOHEADER)) {
    const auto *vih = reinterpret_cast<const VIDEOINFOHEADER *>(mt.pbFormat);
    const BITMAPINFOHEADER &bmi =
        mt.formattype == FORMAT_MPEG2Video
            ? reinterpret_cast<const MPEG2VIDEOINFO *>(mt.pbFormat)->hdr.bmiHeader
            : vih->bmiHeader;
    const REFERENCE_TIME frameTime =
        mt.formattype == FORMAT_MPEG2Video
            ? reinterpret_cast<const MPEG2VIDEOINFO *>(mt.pbFormat)->hdr.AvgTimePerFrame
            : vih->AvgTimePerFrame;
    std::snprintf(text, sizeof text, ", %dx%d, %.3f fps", static_cast<int>(bmi.biWidth),
                  static_cast<int>(std::abs(bmi.biHeight)),
                  frameTime > 0 ? 1e7 / static_cast<double>(frameTime) : 0.0);
  } else if (mt.formattype == FORMAT_WaveFormatEx && mt.pbFormat &&
             mt.cbFormat >= sizeof(WAVEFORMATEX)) {
    const auto *wfx = reinterpret_cast<const WAVEFORMATEX *>(mt.pbFormat);
    std::snprintf(text, sizeof text, ", %u Hz, %u ch, %u bits",
                  static_cast<unsigned>(wfx->nSamplesPerSec), static_cast<unsigned>(wfx->nChannels),
                  static_cast<unsigned>(wfx->wBitsPerSample));
  }
  // With no branch taken, text is still empty and the two names stand alone.
  return dshow::MediaTypeName(mt) + " / " + dshow::GuidName(mt.formattype) + text;
}

std::string NameOf(IBaseFilter *filter) {
  FILTER_INFO info{};
  if (FAILED(filter->QueryFilterInfo(&info))) return "?";
  // QueryFilterInfo adds a reference to the graph, which would leak if kept.
  if (info.pGraph) info.pGraph->Release();
  info.achName[MAX_FILTER_NAME - 1] = 0;
  return Utf8FromWide(info.achName);
}

std::string NameOf(IPin *pin, std::string *owner) {
  PIN_INFO info{};
  if (FAILED(pin->QueryPinInfo(&info))) return "?";
  // The filter comes with a reference too, which Attach takes over. When the query fails or gives
  // no filter, owner is left as it was.
  auto filter = ComPtr<IBaseFilter>::Attach(info.pFilter);
  if (owner && filter) *owner = NameOf(filter.Get());
  info.achName[MAX_PIN_NAME - 1] = 0;
  return Utf8FromWide(info.achName);
}

} // namespace tavrimo::host
