// Names of the media type, subtype and format identifiers, for messages and graph listings.
#include "dshow/guidnames.h"

namespace tavrimo::dshow {

namespace {

struct NamedGuid {
  const GUID *guid;
  const char *name;
};

const NamedGuid kNames[] = {
    {&MEDIATYPE_Video, "MEDIATYPE_Video"},
    {&MEDIATYPE_Audio, "MEDIATYPE_Audio"},
    {&MEDIATYPE_Stream, "MEDIATYPE_Stream"},
    {&MEDIASUBTYPE_MPEG2_VIDEO, "MEDIASUBTYPE_MPEG2_VIDEO"},
    {&MEDIASUBTYPE_MPEG1Packet, "MEDIASUBTYPE_MPEG1Packet"},
    {&MEDIASUBTYPE_MPEG1Payload, "MEDIASUBTYPE_MPEG1Payload"},
    {&MEDIASUBTYPE_MPEG1AudioPayload, "MEDIASUBTYPE_MPEG1AudioPayload"},
    {&MEDIASUBTYPE_MPEG2_AUDIO, "MEDIASUBTYPE_MPEG2_AUDIO"},
    {&MEDIASUBTYPE_DOLBY_AC3, "MEDIASUBTYPE_DOLBY_AC3"},
    {&MEDIASUBTYPE_DVD_LPCM_AUDIO, "MEDIASUBTYPE_DVD_LPCM_AUDIO"},
    {&MEDIASUBTYPE_PCM, "MEDIASUBTYPE_PCM"},
    {&MEDIASUBTYPE_IYUV, "MEDIASUBTYPE_IYUV"},
    {&MEDIASUBTYPE_I420, "MEDIASUBTYPE_I420"},
    {&MEDIASUBTYPE_YV12, "MEDIASUBTYPE_YV12"},
    {&MEDIASUBTYPE_NV12, "MEDIASUBTYPE_NV12"},
    {&MEDIASUBTYPE_UYVY, "MEDIASUBTYPE_UYVY"},
    {&MEDIASUBTYPE_YUY2, "MEDIASUBTYPE_YUY2"},
    {&MEDIASUBTYPE_RGB24, "MEDIASUBTYPE_RGB24"},
    {&MEDIASUBTYPE_RGB32, "MEDIASUBTYPE_RGB32"},
    {&FORMAT_None, "FORMAT_None"},
    {&FORMAT_VideoInfo, "FORMAT_VideoInfo"},
    {&FORMAT_VideoInfo2, "FORMAT_VideoInfo2"},
    {&FORMAT_WaveFormatEx, "FORMAT_WaveFormatEx"},
    {&FORMAT_MPEGVideo, "FORMAT_MPEGVideo"},
    {&FORMAT_MPEG2Video, "FORMAT_MPEG2Video"},
};

} // namespace

std::string GuidString(REFGUID guid) {
  WCHAR wide[40] = {};
  if (StringFromGUID2(guid, wide, 40) <= 0) return "{?}";
  // The registry form is plain ASCII.
  std::string text;
  for (const WCHAR *c = wide; *c; ++c) text += static_cast<char>(*c);
  return text;
}

std::string GuidName(REFGUID guid) {
  for (const NamedGuid &named : kNames)
    if (*named.guid == guid) return named.name;
  return GuidString(guid);
}

std::string MediaTypeName(const AM_MEDIA_TYPE &mt) {
  return GuidName(mt.majortype) + " / " + GuidName(mt.subtype);
}

} // namespace tavrimo::dshow
