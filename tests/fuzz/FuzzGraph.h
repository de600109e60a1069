// The pieces the streaming fuzz targets put around a decoder: a source whose one pin
// ("Out") delivers each pushed sample synchronously from the caller's thread, and the state
// changes of a three-filter chain (source -> decoder -> renderer) in the order a graph
// manager makes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <streams.h>

#include "FuzzInput.h"
#include "TestRenderer.h"
#include "dshow/comptr.h"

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

// A decoder as its class factory makes it.
template <typename Decoder> com::ComPtr<Decoder> NewDecoder() {
  HRESULT hr = S_OK;
  return com::ComPtr<Decoder>(static_cast<Decoder *>(Decoder::CreateInstance(nullptr, &hr)));
}

// A push source, a decoder and a test renderer taking the renderer's major type, not yet
// connected; stopped and disconnected when the chain goes.
template <typename Decoder> struct Chain {
  Chain(const CMediaType &input, LONG maxSample, const GUID &rendererMajor)
      : source(PushSource::Create(input, maxSample)), decoder(NewDecoder<Decoder>()),
        renderer(testfilters::TestRenderer::Create(rendererMajor)) {
    Check(source && decoder && renderer, "filters could not be made");
  }
  ~Chain() {
    Stop();
    source->Pin()->Disconnect();
    DecoderIn()->Disconnect();
    DecoderOut()->Disconnect();
    renderer->Pin()->Disconnect();
  }
  Chain(const Chain &) = delete;
  Chain &operator=(const Chain &) = delete;

  IPin *DecoderIn() { return decoder->GetPin(0); }
  IPin *DecoderOut() { return decoder->GetPin(1); }
  bool Run() { return RunChain(source.Get(), decoder.Get(), renderer.Get()); }
  void Stop() {
    StopChain(source.Get(), decoder.Get(), renderer.Get());
    flushing = false;
  }
  void BeginFlush() {
    if (flushing) return;
    source->BeginFlush();
    flushing = true;
  }
  void EndFlush() {
    if (!flushing) return;
    source->EndFlush();
    flushing = false;
  }

  com::ComPtr<PushSource> source;
  com::ComPtr<Decoder> decoder;
  com::ComPtr<testfilters::TestRenderer> renderer;
  bool flushing = false;
};

// A sample from the input, as the streaming targets read it: a 2-byte length (at most the
// source's largest sample), with bit 4 of `op` a 4-byte signed start in ms and with bit 5 a
// stop `duration` after it, bit 6 discontinuity, bit 7 sync point; then the payload.
void PushSample(PushSource &source, FuzzInput &in, uint8_t op, const AM_MEDIA_TYPE *attached,
                REFERENCE_TIME duration);

} // namespace tavrimo::fuzz
