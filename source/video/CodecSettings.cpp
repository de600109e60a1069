/*
 * Answers ICodecAPI for one setting, kept in a single atomic so that setting and reading it from
 * different threads needs no lock. The queries and setters that take a GUID check their pointers
 * first, then the GUID, and touch the stored value last. A stored -1 leaves the choice to the
 * decoder, and WorkerThreads turns it into the 0 that opening expects. The notifying variants go
 * through the plain ones.
 */
#include "video/CodecSettings.h"

#include <cstring>

namespace {

// Compares the whole GUID; a null pointer matches nothing.
bool IsWorkerThreads(const GUID *api) {
  return api && std::memcmp(api, &CODECAPI_AVDecNumWorkerThreads, sizeof(GUID)) == 0;
}

// Overwrites the variant without clearing it, so it must own nothing beforehand.
void SetLong(VARIANT *value, LONG number) {
  value->vt = VT_I4;
  value->lVal = number;
}

} // namespace

// One load serves both test and result, so a concurrent SetValue cannot come between them.
int CodecSettings::WorkerThreads() const {
  const LONG threads = workerThreads.load();
  return threads > 0 ? static_cast<int>(threads) : 0;
}

STDMETHODIMP CodecSettings::IsSupported(const GUID *api) {
  if (!api) return E_POINTER;
  return IsWorkerThreads(api) ? S_OK : E_NOTIMPL;
}

STDMETHODIMP CodecSettings::IsModifiable(const GUID *api) { return IsSupported(api); }

STDMETHODIMP CodecSettings::GetParameterRange(const GUID *api, VARIANT *minimum, VARIANT *maximum,
                                              VARIANT *step) {
  if (!api || !minimum || !maximum || !step) return E_POINTER;
  if (!IsWorkerThreads(api)) return E_NOTIMPL;
  SetLong(minimum, 1);
  SetLong(maximum, kMaximumWorkerThreads);
  SetLong(step, 1);
  return S_OK;
}

// Neither output is written; the bounds come from GetParameterRange.
STDMETHODIMP CodecSettings::GetParameterValues(const GUID *api, VARIANT **values, ULONG *count) {
  if (!api || !values || !count) return E_POINTER;
  // A range, not a list of values.
  return IsWorkerThreads(api) ? VFW_E_CODECAPI_LINEAR_RANGE : E_NOTIMPL;
}

STDMETHODIMP CodecSettings::GetDefaultValue(const GUID *api, VARIANT *value) {
  if (!api || !value) return E_POINTER;
  if (!IsWorkerThreads(api)) return E_NOTIMPL;
  SetLong(value, -1);
  return S_OK;
}

// Hands out the stored number as it is, so -1 stays -1 here.
STDMETHODIMP CodecSettings::GetValue(const GUID *api, VARIANT *value) {
  if (!api || !value) return E_POINTER;
  if (!IsWorkerThreads(api)) return E_NOTIMPL;
  SetLong(value, workerThreads.load());
  return S_OK;
}

STDMETHODIMP CodecSettings::SetValue(const GUID *api, VARIANT *value) {
  if (!api || !value) return E_POINTER;
  if (!IsWorkerThreads(api)) return E_NOTIMPL;
  LONG threads = 0;
  // An unsigned value is bounded before the cast: 4294967295 would otherwise turn into -1 and pass
  // as the decoder's choice.
  if (value->vt == VT_I4)
    threads = value->lVal;
  else if (value->vt == VT_UI4 && value->ulVal <= static_cast<ULONG>(kMaximumWorkerThreads))
    threads = static_cast<LONG>(value->ulVal);
  else
    return E_INVALIDARG;
  // Refuses 0, -2 and 65 alike, and the earlier setting stays in force.
  if (threads != -1 && (threads < 1 || threads > kMaximumWorkerThreads)) return E_INVALIDARG;
  workerThreads = threads;
  return S_OK;
}

STDMETHODIMP CodecSettings::RegisterForEvent(const GUID *, LONG_PTR) { return E_NOTIMPL; }
STDMETHODIMP CodecSettings::UnregisterForEvent(const GUID *) { return E_NOTIMPL; }

STDMETHODIMP CodecSettings::SetAllDefaults() {
  workerThreads = -1;
  return S_OK;
}

STDMETHODIMP CodecSettings::SetValueWithNotify(const GUID *api, VARIANT *value, GUID **changed,
                                               ULONG *changedCount) {
  // The list of changes is emptied before the value is tried, so a refused value leaves it empty
  // too.
  if (!changed || !changedCount) return E_POINTER;
  *changed = nullptr;
  *changedCount = 0;
  return SetValue(api, value);
}

STDMETHODIMP CodecSettings::SetAllDefaultsWithNotify(GUID **changed, ULONG *changedCount) {
  if (!changed || !changedCount) return E_POINTER;
  *changed = nullptr;
  *changedCount = 0;
  return SetAllDefaults();
}

STDMETHODIMP CodecSettings::GetAllSettings(IStream *) { return E_NOTIMPL; }
STDMETHODIMP CodecSettings::SetAllSettings(IStream *) { return E_NOTIMPL; }
STDMETHODIMP CodecSettings::SetAllSettingsWithNotify(IStream *, GUID **, ULONG *) {
  return E_NOTIMPL;
}
