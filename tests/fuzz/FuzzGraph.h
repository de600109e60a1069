// The pieces the streaming fuzz targets put around a decoder: a source whose one pin
// ("Out") delivers each pushed sample synchronously from the caller's thread, and the state
// changes of a three-filter chain (source -> decoder -> renderer) in the order a graph
// manager makes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <streams.h>

#include "com/comptr.h"

namespace tavrimo::fuzz {

class PushSource;

class PushPin : public CBaseOutputPin {
public:
  PushPin(PushSource *filter, CCritSec *lock, HRESULT *phr);
  // Any type of the source's major type and subtype, so that a fuzzed format block connects.
  HRESULT CheckMediaType(const CMediaType *mt) override;
  HRESULT GetMediaType(int position, CMediaType *mt) override;
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) override;
  STDMETHODIMP Notify(IBaseFilter *, Quality) override { return S_OK; }

private:
  PushSource *source;
};

struct PushFlags {
  std::optional<REFERENCE_TIME> start; // no start: the sample carries no time
  std::optional<REFERENCE_TIME> stop;  // start without stop: VFW_S_NO_STOP_TIME
  bool sync = false;
  bool discontinuity = false;
  bool preroll = false;
  const AM_MEDIA_TYPE *attached = nullptr; // a type change carried by the sample
};

class PushSource : public CBaseFilter {
public:
  // Samples longer than maxSample are cut to it.
  static com::ComPtr<PushSource> Create(const CMediaType &type, LONG maxSample);
  ~PushSource() override;
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override;
  IPin *Pin();

  // What the downstream pin's Receive answered, or why no buffer was had.
  HRESULT Push(const uint8_t *data, size_t size, const PushFlags &flags);
  HRESULT EndOfStream();
  HRESULT BeginFlush();
  HRESULT EndFlush();
  HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);

  const CMediaType type;
  const LONG maxSample;

private:
  PushSource(const CMediaType &type, LONG maxSample);
  CCritSec lock;
  PushPin *pin = nullptr;
};

// Silences the codec library's log (a damaged stream makes it write a line per error, which
// slows fuzzing down); TAVRIMO_FUZZ_VERBOSE keeps it.
void QuietCodecLog();

// Pauses and runs, downstream first; false when a filter refused.
bool RunChain(IBaseFilter *source, IBaseFilter *decoder, IBaseFilter *renderer);
// Stops downstream first, as a graph manager does.
void StopChain(IBaseFilter *source, IBaseFilter *decoder, IBaseFilter *renderer);

} // namespace tavrimo::fuzz
