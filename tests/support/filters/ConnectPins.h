// Direct connection of two pins for tests that use no graph. Connected pins hold references
// on each other's filters, so disconnect them (after stopping) before the last release, or
// the filters leak; a graph does this when a filter is removed.
#pragma once

#include <streams.h>

namespace tavrimo::testfilters {

// Connects an output pin to an input pin (mt may be partial or null), as IFilterGraph's
// ConnectDirect does; on failure both pins stay unconnected.
HRESULT ConnectPins(IPin *out, IPin *in, const AM_MEDIA_TYPE *mt = nullptr);
// Disconnects both ends of a connection; the filters must be stopped.
HRESULT DisconnectPins(IPin *out, IPin *in);

} // namespace tavrimo::testfilters
