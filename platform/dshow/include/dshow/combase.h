// CUnknown and its relatives: the reference-counted, aggregatable object of the base classes.
// This part is a static library: every module counts its own live objects.
#pragma once

#include "dshow/platform.h"

struct INonDelegatingUnknown {
  virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void **ppv) = 0;
  virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;

protected:
  ~INonDelegatingUnknown() = default;
};
using PNDUNKNOWN = INonDelegatingUnknown *;

using LPCTSTR = const char *;
#ifndef NAME
#define NAME(x) (x)
#endif

// Counts the objects of this module that are alive, for DllCanUnloadNow.
class CBaseObject {
public:
  explicit CBaseObject(LPCTSTR name);
  virtual ~CBaseObject();
  CBaseObject(const CBaseObject &) = delete;
  CBaseObject &operator=(const CBaseObject &) = delete;
  static LONG ObjectsActive();
  // The name the object was made with, for debugging; may be null.
  LPCTSTR ObjectName() const { return m_pName; }

private:
  static volatile LONG m_cObjects;
  LPCTSTR m_pName;
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
  CUnknown(LPCTSTR name, LPUNKNOWN outer);
  CUnknown(LPCTSTR name, LPUNKNOWN outer, HRESULT *phr);
  ~CUnknown() override;

  // The object that answers the delegating IUnknown: the outer object when aggregated,
  // else this object's own non-delegating IUnknown.
  LPUNKNOWN GetOwner() const { return m_pUnknown; }
  // The non-delegating IUnknown as an IUnknown, as an outer object holds it.
  LPUNKNOWN NonDelegatingUnknown() { return &m_inner; }

  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
  ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
  ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

protected:
  volatile LONG m_cRef;

private:
  // Forwards the three IUnknown slots to the non-delegating methods, so that the inner
  // unknown is a real IUnknown and no cast between unrelated interfaces is needed.
  struct Inner final : IUnknown {
    explicit Inner(CUnknown *self) : self(self) {}
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
      return self->NonDelegatingQueryInterface(riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return self->NonDelegatingAddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return self->NonDelegatingRelease(); }
    CUnknown *self;
  };
  Inner m_inner;
  const LPUNKNOWN m_pUnknown;
};

// Hands out an interface pointer with a reference taken.
HRESULT GetInterface(LPUNKNOWN unknown, void **ppv);

// The delegating IUnknown for a class derived from CUnknown and from COM interfaces.
#define DECLARE_IUNKNOWN                                                                           \
  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {                                  \
    return GetOwner()->QueryInterface(riid, ppv);                                                  \
  }                                                                                                \
  STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); }                          \
  STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }
