// IUnknown and IClassFactory.
#pragma once

#include "com/guid.h"
#include "win32/winerror.h"

inline constexpr IID IID_IUnknown = tavrimo::com::MakeGuid("00000000-0000-0000-C000-000000000046");
inline constexpr IID IID_IClassFactory =
    tavrimo::com::MakeGuid("00000001-0000-0000-C000-000000000046");
inline constexpr IID IID_IPersist = tavrimo::com::MakeGuid("0000010C-0000-0000-C000-000000000046");

// The order of these methods fixes the slots that separately built modules call through, so adding
// or moving one breaks them.
struct IUnknown {
  STDMETHOD(QueryInterface)(REFIID riid, void **ppv) PURE;
  STDMETHOD_(ULONG, AddRef)() PURE;
  STDMETHOD_(ULONG, Release)() PURE;

protected:
  // Protected and not virtual, so nobody can delete an object through an interface pointer.
  // Lifetime goes through Release, and the implementing class destroys itself.
  ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown *;

struct IClassFactory : public IUnknown {
  STDMETHOD(CreateInstance)(IUnknown *outer, REFIID riid, void **ppv) PURE;
  STDMETHOD(LockServer)(BOOL lock) PURE;

protected:
  ~IClassFactory() = default;
};

struct IPersist : public IUnknown {
  STDMETHOD(GetClassID)(CLSID *classId) PURE;

protected:
  ~IPersist() = default;
};

#define NOERROR S_OK
