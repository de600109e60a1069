// The pieces the streaming fuzz targets put around a decoder: the shared push source, which
// delivers each pushed sample synchronously from the caller's thread, and the state changes of
// a three-filter chain (source -> decoder -> renderer) in the order a graph manager makes them.
#pragma once

#include <cstddef>
#include <cstdint>

#include <streams.h>

#include "FuzzInput.h"
#include "PushSource.h"
#include "TestRenderer.h"
#include "dshow/comptr.h"

namespace tavrimo::fuzz {

using testfilters::PushSource;

// Silences the codec library's log (a damaged stream makes it write a line per error, which
// slows fuzzing down); TAVRIMO_FUZZ_VERBOSE keeps it.
void QuietCodecLog();

// Pauses and runs, downstream first; false when a filter refused.
bool RunChain(IBaseFilter *source, IBaseFilter *decoder, IBaseFilter *renderer);
// Stops downstream first, as a graph manager does.
void StopChain(IBaseFilter *source, IBaseFilter *decoder, IBaseFilter *renderer);

// A sample from the input, as the streaming targets read it: a 2-byte length (at most
// maxSample, the source's buffer), with bit 4 of `op` a 4-byte signed start in ms and with bit
// 5 a stop `duration` after it, bit 6 discontinuity, bit 7 sync point; then the payload.
// `attached`, when given, is a type change the sample carries.
void PushSample(PushSource &source, LONG maxSample, FuzzInput &in, uint8_t op,
                const AM_MEDIA_TYPE *attached, REFERENCE_TIME duration);

// A decoder as its class factory makes it.
template <typename Decoder>
com::ComPtr<Decoder> NewDecoder() {
  HRESULT hr = S_OK;
  return com::ComPtr<Decoder>(static_cast<Decoder *>(Decoder::CreateInstance(nullptr, &hr)));
}

// A push source with one buffer of maxSample bytes, a decoder and a test renderer taking the
// renderer's major type, not yet connected; stopped and disconnected when the chain goes. The
// source takes any type of its input's major type and subtype, so that a fuzzed format block
// connects.
template <typename Decoder>
struct Chain {
  Chain(const CMediaType &input, LONG maxSample, const GUID &rendererMajor)
      : source(PushSource::Create(input, maxSample)), decoder(NewDecoder<Decoder>()),
        renderer(testfilters::TestRenderer::Create(rendererMajor)), maxSample(maxSample) {
    Check(source && decoder && renderer, "filters could not be made");
    source->AcceptAnyFormatOfSubtype();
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
  void PushSample(FuzzInput &in, uint8_t op, const AM_MEDIA_TYPE *attached,
                  REFERENCE_TIME duration) {
    fuzz::PushSample(*source.Get(), maxSample, in, op, attached, duration);
  }

  com::ComPtr<PushSource> source;
  com::ComPtr<Decoder> decoder;
  com::ComPtr<testfilters::TestRenderer> renderer;
  const LONG maxSample;
  bool flushing = false;
};

} // namespace tavrimo::fuzz
