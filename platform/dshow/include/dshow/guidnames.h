// Names of the identifiers a media type is made of: "MEDIATYPE_Video / MEDIASUBTYPE_I420", and
// of the result codes.
#pragma once

#include <string>

#include "dshow/platform.h"

namespace tavrimo::dshow {

// The registry form, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::string GuidString(REFGUID guid);
// The identifier's name where the base classes know it, else its registry form.
std::string GuidName(REFGUID guid);
// "major / subtype", each by GuidName.
std::string MediaTypeName(const AM_MEDIA_TYPE &mt);
// "VFW_E_TYPE_NOT_ACCEPTED (0x8004022A)" for the codes a graph commonly returns, else the
// number alone.
std::string HresultName(HRESULT hr);

} // namespace tavrimo::dshow
