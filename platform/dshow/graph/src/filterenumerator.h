// IEnumFilters over a graph's filters; it goes out of sync when filters are added or removed.
#pragma once

#include "dshow/combase.h"
#include "dshow/comptr.h"
#include "dshow/interfaces.h"

class FilterGraph;

class FilterEnumerator final : public CUnknown, public IEnumFilters {
public:
  // graph is kept alive by a reference to owner, its IUnknown.
  FilterEnumerator(FilterGraph *graph, IUnknown *owner);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  STDMETHODIMP Next(ULONG count, IBaseFilter **filters, ULONG *fetched) override;
  STDMETHODIMP Skip(ULONG count) override;
  STDMETHODIMP Reset() override;
  STDMETHODIMP Clone(IEnumFilters **clone) override;

private:
  FilterGraph *m_pGraph;
  tavrimo::com::ComPtr<IUnknown> m_owner;
  size_t m_position = 0;
  LONG m_version;
};
