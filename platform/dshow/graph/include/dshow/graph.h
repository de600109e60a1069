// The filter graph manager: it holds the filters of one graph, connects their pins, moves them
// through Stopped, Paused and Running (downstream filters first) and gathers their events.
//
// The graph answers IGraphBuilder (and IFilterGraph), IMediaControl, IMediaEvent and
// IMediaEventSink. It has no reference clock of its own: filters run unclocked, which is what
// a decoding host wants (every sample is rendered as soon as it arrives).
#pragma once

#include "dshow/interfaces.h"

namespace tavrimo::dshow {
// Creates an empty filter graph; CoCreateInstance(CLSID_FilterGraph) is to reach the same.
HRESULT CreateFilterGraph(IGraphBuilder **graph);
// Makes CLSID_FilterGraph creatable in this process. The library does it when it is loaded, as
// the system registers its graph manager once for all; later calls change nothing.
HRESULT RegisterFilterGraphClass();
} // namespace tavrimo::dshow
