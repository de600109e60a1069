// The class identifiers of the host's filters and the module's own interface identifiers,
// defined once for the program; the SDK makes a GUID a definition only where <initguid.h>
// comes first.
#include <initguid.h>

#include "tavrimo/IVideoDecoderBuffers.h"

#include "filters/AudioFileRenderer.h"
#include "filters/FileSourceFilter.h"
#include "filters/VideoFileRenderer.h"
