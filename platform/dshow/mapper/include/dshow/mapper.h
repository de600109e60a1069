// The filter mapper: registered filters with their merit, pins and media types, kept in the
// registry, and found again by media type. Filters found are handed out as monikers that
// create the filter (BindToObject) and describe it (BindToStorage gives an IPropertyBag with
// "FriendlyName", "CLSID" and "Merit").
#pragma once

#include <string>

#include "com/unknown.h"
#include "dshow/interfaces.h"

// The moniker and property bag subset the mapper's users need.
using BSTR = WCHAR *;
using VARTYPE = WORD;
#define VT_EMPTY 0
#define VT_I4 3
#define VT_BSTR 8
#define VT_UI4 19

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1, wReserved2, wReserved3;
  union {
    LONG lVal;
    ULONG ulVal;
    BSTR bstrVal;
  };
};

BSTR SysAllocString(const WCHAR *text);
void SysFreeString(BSTR text);
void VariantInit(VARIANT *var);
HRESULT VariantClear(VARIANT *var);

struct IBindCtx;
struct IErrorLog;

inline constexpr IID IID_IMoniker = tavrimo::com::MakeGuid("0000000F-0000-0000-C000-000000000046");
inline constexpr IID IID_IEnumMoniker =
    tavrimo::com::MakeGuid("00000102-0000-0000-C000-000000000046");
inline constexpr IID IID_IPropertyBag =
    tavrimo::com::MakeGuid("55272A00-42CB-11CE-8135-00AA004BB851");

struct IMoniker : public IUnknown {
  STDMETHOD(BindToObject)(IBindCtx *context, IMoniker *left, REFIID riid, void **ppv) PURE;
  STDMETHOD(BindToStorage)(IBindCtx *context, IMoniker *left, REFIID riid, void **ppv) PURE;
  STDMETHOD(GetDisplayName)(IBindCtx *context, IMoniker *left, LPWSTR *name) PURE;
  COM_INTERFACE_DTOR(IMoniker)
};

struct IEnumMoniker : public IUnknown {
  STDMETHOD(Next)(ULONG count, IMoniker **monikers, ULONG *fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumMoniker **clone) PURE;
  COM_INTERFACE_DTOR(IEnumMoniker)
};

struct IPropertyBag : public IUnknown {
  STDMETHOD(Read)(LPCWSTR name, VARIANT *var, IErrorLog *log) PURE;
  STDMETHOD(Write)(LPCWSTR name, VARIANT *var) PURE;
  COM_INTERFACE_DTOR(IPropertyBag)
};

namespace tavrimo::dshow {
// Creates a filter mapper; CoCreateInstance(CLSID_FilterMapper2) reaches the same.
HRESULT CreateFilterMapper(IFilterMapper2 **mapper);
// Makes CLSID_FilterMapper2 creatable through CoCreateInstance in this process.
HRESULT RegisterFilterMapperClass();
} // namespace tavrimo::dshow
