/*
 * Walks the graph's member list by position, fetching one filter at a time under the graph's lock
 * instead of copying the list. Each enumerator keeps the membership version it started from; once
 * the graph's version differs, Next and Skip fail until Reset takes the current one and starts
 * over.
 */
#include "filterenumerator.h"

#include <new>

#include "dshow/errors.h"
#include "filtergraph.h"

FilterEnumerator::FilterEnumerator(FilterGraph *graph, IUnknown *owner)
    : CUnknown("Filter enumerator", nullptr), m_pGraph(graph), m_owner(owner),
      m_version(graph->Version()) {}

STDMETHODIMP FilterEnumerator::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_IEnumFilters) return GetInterface(static_cast<IEnumFilters *>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP FilterEnumerator::Next(ULONG count, IBaseFilter **filters, ULONG *fetched) {
  if (!filters) return E_POINTER;
  if (!fetched && count != 1) return E_POINTER;
  if (fetched) *fetched = 0;
  ULONG done = 0;
  while (done < count) {
    HRESULT hr = m_pGraph->FilterAt(m_position, m_version, &filters[done]);
    if (hr == VFW_E_ENUM_OUT_OF_SYNC) {
      // The list changed midway: the references already gathered are given back, so the caller has
      // nothing to release.
      for (ULONG i = 0; i < done; ++i) {
        filters[i]->Release();
        filters[i] = nullptr;
      }
      return hr;
    }
    if (hr != S_OK) break;
    ++done;
    ++m_position;
  }
  if (fetched) *fetched = done;
  return done == count ? S_OK : S_FALSE;
}

STDMETHODIMP FilterEnumerator::Skip(ULONG count) {
  if (m_pGraph->Version() != m_version) return VFW_E_ENUM_OUT_OF_SYNC;
  const size_t total = m_pGraph->FilterCount();
  const size_t left = total > m_position ? total - m_position : 0;
  // With 5 filters and position 3, Skip(3) exceeds the 2 left: the position becomes 5 and S_FALSE
  // is returned.
  if (count > left) {
    m_position = total;
    return S_FALSE;
  }
  m_position += count;
  return S_OK;
}

STDMETHODIMP FilterEnumerator::Reset() {
  m_position = 0;
  m_version = m_pGraph->Version();
  return S_OK;
}

STDMETHODIMP FilterEnumerator::Clone(IEnumFilters **clone) {
  if (!clone) return E_POINTER;
  *clone = nullptr;
  auto *copy = new (std::nothrow) FilterEnumerator(m_pGraph, m_owner.Get());
  if (!copy) return E_OUTOFMEMORY;
  copy->m_position = m_position;
  // Copying the version keeps a clone of an outdated enumerator outdated.
  copy->m_version = m_version;
  return copy->NonDelegatingQueryInterface(IID_IEnumFilters, reinterpret_cast<void **>(clone));
}
