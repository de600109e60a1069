// The video decoder's settings through the platform's ICodecAPI: the number of worker threads
// (CODECAPI_AVDecNumWorkerThreads), the one setting it has. A damaged stream decodes the same
// on every run with one thread; the decoder's own choice is as many as the process may use.
// A setting takes effect when the decoder is next opened, at the start of streaming.
#pragma once

#include <atomic>

#include <streams.h>

class CodecSettings : public ICodecAPI {
public:
  // The most threads that may be asked for.
  static constexpr LONG kMaximumWorkerThreads = 64;

  STDMETHODIMP IsSupported(const GUID *api) override;
  STDMETHODIMP IsModifiable(const GUID *api) override;
  STDMETHODIMP GetParameterRange(const GUID *api, VARIANT *minimum, VARIANT *maximum,
                                 VARIANT *step) override;
  STDMETHODIMP GetParameterValues(const GUID *api, VARIANT **values, ULONG *count) override;
  STDMETHODIMP GetDefaultValue(const GUID *api, VARIANT *value) override;
  STDMETHODIMP GetValue(const GUID *api, VARIANT *value) override;
  // VT_I4 (VT_UI4 taken as well): 1 to kMaximumWorkerThreads, or -1 for the decoder's choice.
  STDMETHODIMP SetValue(const GUID *api, VARIANT *value) override;
  STDMETHODIMP RegisterForEvent(const GUID *api, LONG_PTR userData) override;
  STDMETHODIMP UnregisterForEvent(const GUID *api) override;
  STDMETHODIMP SetAllDefaults() override;
  STDMETHODIMP SetValueWithNotify(const GUID *api, VARIANT *value, GUID **changed,
                                  ULONG *changedCount) override;
  STDMETHODIMP SetAllDefaultsWithNotify(GUID **changed, ULONG *changedCount) override;
  STDMETHODIMP GetAllSettings(IStream *stream) override;
  STDMETHODIMP SetAllSettings(IStream *stream) override;
  STDMETHODIMP SetAllSettingsWithNotify(IStream *stream, GUID **changed,
                                        ULONG *changedCount) override;

protected:
  virtual ~CodecSettings() = default;
  // The threads to open the decoder with; 0 for its own choice.
  int WorkerThreads() const;

private:
  std::atomic<LONG> workerThreads{-1};
};
