/*
 * Wraps the COM calls that list and describe pins, putting each returned reference in a ComPtr so
 * callers release nothing by hand.
 */
#include "pins.h"

#include <utility>

using tavrimo::com::ComPtr;

namespace tavrimo::dshow {

ComPtr<IUnknown> IdentityOf(IUnknown *object) {
  ComPtr<IUnknown> identity;
  // COM guarantees one IUnknown pointer per object, while its other interface pointers may differ.
  if (object) object->QueryInterface(IID_IUnknown, identity.PutVoid());
  return identity;
}

std::vector<ComPtr<IPin>> PinsOf(IBaseFilter *filter, HRESULT *result) {
  std::vector<ComPtr<IPin>> pins;
  ComPtr<IEnumPins> enumerator;
  const HRESULT hr = filter->EnumPins(enumerator.Put());
  if (FAILED(hr) || !enumerator) {
    // Written only here, so the caller must initialise `result` to a success code.
    if (result) *result = FAILED(hr) ? hr : E_UNEXPECTED;
    return pins;
  }
  for (;;) {
    IPin *pin = nullptr;
    ULONG fetched = 0;
    if (enumerator->Next(1, &pin, &fetched) != S_OK || fetched != 1 || !pin) break;
    pins.push_back(ComPtr<IPin>::Attach(pin));
  }
  return pins;
}

std::vector<ComPtr<IPin>> PinsOf(IBaseFilter *filter, PIN_DIRECTION wanted) {
  std::vector<ComPtr<IPin>> pins;
  for (ComPtr<IPin> &pin : PinsOf(filter))
    if (DirectionIs(pin.Get(), wanted)) pins.push_back(std::move(pin));
  return pins;
}

bool DirectionIs(IPin *pin, PIN_DIRECTION wanted) {
  PIN_DIRECTION dir;
  // A pin that fails the query matches neither direction, and `dir` is never read unset.
  return SUCCEEDED(pin->QueryDirection(&dir)) && dir == wanted;
}

ComPtr<IPin> PeerOf(IPin *pin) {
  ComPtr<IPin> peer;
  if (FAILED(pin->ConnectedTo(peer.Put()))) peer.Reset();
  return peer;
}

ComPtr<IBaseFilter> OwnerOf(IPin *pin) {
  PIN_INFO info{};
  if (FAILED(pin->QueryPinInfo(&info))) return {};
  // QueryPinInfo already took a reference on pFilter; Attach adopts it without adding another.
  return ComPtr<IBaseFilter>::Attach(info.pFilter);
}

} // namespace tavrimo::dshow
