// The filter mapper: registered filters with their merit, pins and media types, kept in the
// registry, and found again by media type. Filters found are handed out as monikers that
// create the filter (BindToObject) and describe it (BindToStorage gives an IPropertyBag with
// "FriendlyName", "CLSID" and "Merit").
#pragma once

#include <string>

#include "com/unknown.h"
#include "dshow/interfaces.h"

// The moniker and property bag subset the mapper's users need.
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

struct IStream;
struct IEnumMoniker;

union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  };
  ULONGLONG QuadPart;
};

struct IPersistStream : public IPersist {
  STDMETHOD(IsDirty)() PURE;
  STDMETHOD(Load)(IStream *stream) PURE;
  STDMETHOD(Save)(IStream *stream, BOOL clearDirty) PURE;
  STDMETHOD(GetSizeMax)(ULARGE_INTEGER *size) PURE;
  COM_INTERFACE_DTOR(IPersistStream)
};

struct IMoniker : public IPersistStream {
  STDMETHOD(BindToObject)(IBindCtx *context, IMoniker *left, REFIID riid, void **ppv) PURE;
  STDMETHOD(BindToStorage)(IBindCtx *context, IMoniker *left, REFIID riid, void **ppv) PURE;
  STDMETHOD(Reduce)(IBindCtx *context, DWORD howFar, IMoniker **left, IMoniker **reduced) PURE;
  STDMETHOD(ComposeWith)(IMoniker *right, BOOL onlyIfNotGeneric, IMoniker **composite) PURE;
  STDMETHOD(Enum)(BOOL forward, IEnumMoniker **monikers) PURE;
  STDMETHOD(IsEqual)(IMoniker *other) PURE;
  STDMETHOD(Hash)(DWORD *hash) PURE;
  STDMETHOD(IsRunning)(IBindCtx *context, IMoniker *left, IMoniker *newlyRunning) PURE;
  STDMETHOD(GetTimeOfLastChange)(IBindCtx *context, IMoniker *left, FILETIME *time) PURE;
  STDMETHOD(Inverse)(IMoniker **inverse) PURE;
  STDMETHOD(CommonPrefixWith)(IMoniker *other, IMoniker **prefix) PURE;
  STDMETHOD(RelativePathTo)(IMoniker *other, IMoniker **path) PURE;
  STDMETHOD(GetDisplayName)(IBindCtx *context, IMoniker *left, LPWSTR *name) PURE;
  STDMETHOD(ParseDisplayName)
  (IBindCtx *context, IMoniker *left, LPWSTR name, ULONG *eaten, IMoniker **result) PURE;
  STDMETHOD(IsSystemMoniker)(DWORD *kind) PURE;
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

// A moniker that only binds and names: what a filter enumeration hands out. Everything a
// composite or persistent moniker does is refused.
struct BindingMoniker : public IMoniker {
  STDMETHODIMP GetClassID(CLSID *) override { return E_NOTIMPL; }
  STDMETHODIMP IsDirty() override { return S_FALSE; }
  STDMETHODIMP Load(IStream *) override { return E_NOTIMPL; }
  STDMETHODIMP Save(IStream *, BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP GetSizeMax(ULARGE_INTEGER *) override { return E_NOTIMPL; }
  STDMETHODIMP Reduce(IBindCtx *, DWORD, IMoniker **, IMoniker **reduced) override {
    if (reduced) *reduced = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP ComposeWith(IMoniker *, BOOL, IMoniker **composite) override {
    if (composite) *composite = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP Enum(BOOL, IEnumMoniker **monikers) override {
    if (monikers) *monikers = nullptr;
    return S_OK; // a simple moniker has no parts
  }
  STDMETHODIMP IsEqual(IMoniker *other) override {
    return other == static_cast<IMoniker *>(this) ? S_OK : S_FALSE;
  }
  STDMETHODIMP Hash(DWORD *) override { return E_NOTIMPL; }
  STDMETHODIMP IsRunning(IBindCtx *, IMoniker *, IMoniker *) override { return S_FALSE; }
  STDMETHODIMP GetTimeOfLastChange(IBindCtx *, IMoniker *, FILETIME *) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP Inverse(IMoniker **inverse) override {
    if (inverse) *inverse = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP CommonPrefixWith(IMoniker *, IMoniker **prefix) override {
    if (prefix) *prefix = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP RelativePathTo(IMoniker *, IMoniker **path) override {
    if (path) *path = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP ParseDisplayName(IBindCtx *, IMoniker *, LPWSTR, ULONG *,
                                IMoniker **result) override {
    if (result) *result = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP IsSystemMoniker(DWORD *kind) override {
    if (!kind) return E_POINTER;
    *kind = 0; // MKSYS_NONE
    return S_FALSE;
  }
};

// Creates a filter mapper; CoCreateInstance(CLSID_FilterMapper2) reaches the same.
HRESULT CreateFilterMapper(IFilterMapper2 **mapper);
// Makes CLSID_FilterMapper2 creatable through CoCreateInstance in this process.
HRESULT RegisterFilterMapperClass();
} // namespace tavrimo::dshow
