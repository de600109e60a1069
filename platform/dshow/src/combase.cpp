/*
 * Supplies reference counting, interface lookup and a count of live objects for the classes built
 * on CUnknown. NonDelegatingQueryInterface takes references through GetInterface, and the
 * NonDelegatingRelease that brings the count to zero deletes the object.
 */
#include "dshow/combase.h"

volatile LONG CBaseObject::m_cObjects = 0;

CBaseObject::CBaseObject(LPCTSTR name) : m_pName(name) { InterlockedIncrement(&m_cObjects); }

CBaseObject::~CBaseObject() { InterlockedDecrement(&m_cObjects); }

LONG CBaseObject::ObjectsActive() { return __atomic_load_n(&m_cObjects, __ATOMIC_SEQ_CST); }

// The count starts at zero, so a creator must take the first reference. m_pUnknown is the outer
// object when aggregated, otherwise the object's own m_inner.
CUnknown::CUnknown(LPCTSTR name, LPUNKNOWN outer)
    : CBaseObject(name), m_cRef(0), m_inner(this), m_pUnknown(outer ? outer : &m_inner) {}

CUnknown::CUnknown(LPCTSTR name, LPUNKNOWN outer, HRESULT *) : CUnknown(name, outer) {}

CUnknown::~CUnknown() = default;

HRESULT STDMETHODCALLTYPE CUnknown::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  // Returns m_inner rather than m_pUnknown, so an outer object gets the inner IUnknown and not
  // itself.
  if (riid == IID_IUnknown) return GetInterface(&m_inner, ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingAddRef() {
  LONG count = InterlockedIncrement(&m_cRef);
  return static_cast<ULONG>(count > 1 ? count : 1);
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingRelease() {
  LONG count = InterlockedDecrement(&m_cRef);
  if (count == 0) {
    // Guard against a re-entrant release while the object is being destroyed.
    InterlockedIncrement(&m_cRef);
    delete this;
    return 0;
  }
  return static_cast<ULONG>(count > 1 ? count : 1);
}

HRESULT GetInterface(LPUNKNOWN unknown, void **ppv) {
  if (!ppv) return E_POINTER;
  *ppv = unknown;
  unknown->AddRef();
  return S_OK;
}
