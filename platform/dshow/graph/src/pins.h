// Questions the graph asks of filters and pins through their interfaces alone.
#pragma once

#include <vector>

#include "dshow/comptr.h"
#include "dshow/interfaces.h"

namespace tavrimo::dshow {

// The object's identity, for telling whether two interfaces belong to one object.
com::ComPtr<IUnknown> IdentityOf(IUnknown *object);
// Every pin of the filter; `result`, where given, learns why a filter could not list them.
std::vector<com::ComPtr<IPin>> PinsOf(IBaseFilter *filter, HRESULT *result = nullptr);
// The pins of one direction.
std::vector<com::ComPtr<IPin>> PinsOf(IBaseFilter *filter, PIN_DIRECTION wanted);
bool DirectionIs(IPin *pin, PIN_DIRECTION wanted);
// The pin this one is connected to; null when it is not connected.
com::ComPtr<IPin> PeerOf(IPin *pin);
// The filter the pin belongs to.
com::ComPtr<IBaseFilter> OwnerOf(IPin *pin);

} // namespace tavrimo::dshow
