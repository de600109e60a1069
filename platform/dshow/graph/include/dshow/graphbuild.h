// What a graph says when it cannot build: Render and Connect leave a sentence on the calling
// thread that names the pin and the media type nobody took.
#pragma once

#include <string>

#include "dshow/interfaces.h"

namespace tavrimo::dshow {

// Why the last Render or Connect on this thread failed; empty after one that succeeded.
std::string GraphBuildErrorText();

// "MEDIATYPE_Video / MEDIASUBTYPE_MPEG2_VIDEO" for the types this platform knows by name, the
// GUIDs in registry form for the others.
std::string MediaTypeName(const AM_MEDIA_TYPE &mt);
std::string GuidName(REFGUID guid);

} // namespace tavrimo::dshow
