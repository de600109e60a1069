// Names of the media type, subtype and format identifiers, for messages and graph listings.
#include "dshow/guidnames.h"

#include <cstdint>
#include <cstdio>

namespace tavrimo::dshow {

namespace {

// Holds the address of the identifier, not its value, so the comparison in GuidName has to
// dereference it.
struct NamedGuid {
  const GUID *guid;
  const char *name;
};

// Searched from the top by GuidName, so the first entry with an equal value supplies the name. An
// identifier absent from here is still printable, in its registry form.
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
  // The registry form takes 38 characters, braces and hyphens included, plus a terminator, so 40
  // leaves one to spare. StringFromGUID2 returns 0 when the buffer is too small.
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

// Video in NV12 gives "MEDIATYPE_Video / MEDIASUBTYPE_NV12". Each half falls back to the registry
// form on its own.
std::string MediaTypeName(const AM_MEDIA_TYPE &mt) {
  return GuidName(mt.majortype) + " / " + GuidName(mt.subtype);
}

// A listed code gives its name and value, as in "E_FAIL (0x80004005)". Any other code gives the
// eight hex digits alone.
std::string HresultName(HRESULT hr) {
  struct Known {
    HRESULT hr;
    const char *name;
  };
// The # operator takes the argument as spelled, before macro expansion, so the text is the
// constant's name even where the constant is itself a macro.
#define TAVRIMO_NAMED(code)                                                                        \
  { code, #code }
  static const Known known[] = {
      TAVRIMO_NAMED(S_OK),
      TAVRIMO_NAMED(S_FALSE),
      TAVRIMO_NAMED(E_FAIL),
      TAVRIMO_NAMED(E_NOTIMPL),
      TAVRIMO_NAMED(E_NOINTERFACE),
      TAVRIMO_NAMED(E_POINTER),
      TAVRIMO_NAMED(E_INVALIDARG),
      TAVRIMO_NAMED(E_OUTOFMEMORY),
      TAVRIMO_NAMED(E_ABORT),
      TAVRIMO_NAMED(E_UNEXPECTED),
      TAVRIMO_NAMED(REGDB_E_CLASSNOTREG),
      TAVRIMO_NAMED(CLASS_E_CLASSNOTAVAILABLE),
      TAVRIMO_NAMED(VFW_S_NO_MORE_ITEMS),
      TAVRIMO_NAMED(VFW_S_PARTIAL_RENDER),
      TAVRIMO_NAMED(VFW_E_NOT_CONNECTED),
      TAVRIMO_NAMED(VFW_E_ALREADY_CONNECTED),
      TAVRIMO_NAMED(VFW_E_CANNOT_CONNECT),
      TAVRIMO_NAMED(VFW_E_CANNOT_RENDER),
      TAVRIMO_NAMED(VFW_E_NO_ACCEPTABLE_TYPES),
      TAVRIMO_NAMED(VFW_E_INVALID_DIRECTION),
      TAVRIMO_NAMED(VFW_E_TYPE_NOT_ACCEPTED),
      TAVRIMO_NAMED(VFW_E_NOT_STOPPED),
      TAVRIMO_NAMED(VFW_E_WRONG_STATE),
      TAVRIMO_NAMED(VFW_E_NO_ALLOCATOR),
      TAVRIMO_NAMED(VFW_E_SIZENOTSET),
      TAVRIMO_NAMED(VFW_E_BADALIGN),
      TAVRIMO_NAMED(VFW_E_INVALIDMEDIATYPE),
      TAVRIMO_NAMED(VFW_E_INVALIDSUBTYPE),
      TAVRIMO_NAMED(VFW_E_NOT_FOUND),
      TAVRIMO_NAMED(VFW_E_UNSUPPORTED_STREAM),
  };
#undef TAVRIMO_NAMED
  // The longest listed names have 25 characters. With the 13 of " (0x80004005)" and the terminator
  // that makes 39, well within the buffer.
  char text[96];
  for (const Known &k : known)
    if (k.hr == hr) {
      // The step through uint32_t stops sign extension where unsigned long has 64 bits. Without it
      // E_FAIL would print as FFFFFFFF80004005.
      std::snprintf(text, sizeof text, "%s (0x%08lX)", k.name,
                    static_cast<unsigned long>(static_cast<uint32_t>(hr)));
      return text;
    }
  std::snprintf(text, sizeof text, "0x%08lX",
                static_cast<unsigned long>(static_cast<uint32_t>(hr)));
  return text;
}

} // namespace tavrimo::dshow
