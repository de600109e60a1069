/*
 * Joins and separates two pins by calling them directly, answering E_POINTER when either is null.
 */
#include "ConnectPins.h"

namespace tavrimo::testfilters {

HRESULT ConnectPins(IPin *out, IPin *in, const AM_MEDIA_TYPE *mt) {
  if (!out || !in) return E_POINTER;
  return out->Connect(in, mt);
}

HRESULT DisconnectPins(IPin *out, IPin *in) {
  if (!out || !in) return E_POINTER;
  HRESULT first = out->Disconnect();
  // Runs even if the first end failed.
  HRESULT second = in->Disconnect();
  return FAILED(first) ? first : second;
}

} // namespace tavrimo::testfilters
