// What a graph says when it cannot build: Render and Connect leave a sentence on the calling
// thread that names the pin and the media type nobody took.
#pragma once

#include <string>

#include "dshow/guidnames.h"

namespace tavrimo::dshow {

// Why the last Render or Connect on this thread failed; empty after one that succeeded.
std::string GraphBuildErrorText();

} // namespace tavrimo::dshow
