// Intelligent connection: filling the gap behind an output pin with registered filters. The
// filter mapper names the filters whose input takes one of the pin's media types, highest
// merit first; each is created through CoCreateInstance, added to the graph and kept only if
// it connects (and, when rendering, if its own outputs can be rendered in turn).
#pragma once

#include <string>

#include "dshow/interfaces.h"

namespace tavrimo::dshow {

// Renders `out`: a free input pin of a filter already in the graph is tried first, then the
// registered filters. VFW_E_CANNOT_RENDER when nothing takes it; GraphBuildErrorText() says
// which pin and media type.
HRESULT RenderPin(IGraphBuilder *graph, IPin *out);

// Connects `out` to `in` through one or more registered filters, after a direct connection
// failed with `direct`.
HRESULT ConnectThroughFilters(IGraphBuilder *graph, IPin *out, IPin *in, HRESULT direct);

// Sets the text GraphBuildErrorText() answers on this thread.
void SetGraphBuildError(std::string text);

} // namespace tavrimo::dshow
