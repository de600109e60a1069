// A three-filter chain for the audio decoder tests, driven from the test's own thread:
//
//   PushSource ("Out") -> AudioDecoderFilter -> TestRenderer ("In")
//
// The source delivers each pushed sample synchronously, so that everything the decoder
// delivers for it has reached the renderer when Push returns. Several chains may run on
// several threads at once; one chain belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <mmreg.h>
#include <streams.h>

#include "EventGraph.h"
#include "MediaTypes.h"
#include "PushSource.h"
#include "TestRenderer.h"
#include "audio/AudioDecoderFilter.h"
#include "dshow/comptr.h"

namespace audiotest {

// The audio input type a demultiplexer would offer: MEDIATYPE_Audio, the subtype,
// FORMAT_WaveFormatEx with an 18-byte block.
using tavrimo::testfilters::AudioType;
using tavrimo::testfilters::EventGraph;
using tavrimo::testfilters::PushSource;
using tavrimo::testfilters::TestRenderer;

// Source, decoder and renderer, connected (the source's type given to the decoder's input,
// the decoder's output type chosen by the framework). The source takes any format of its
// subtype, as a demultiplexer that does not know the rate would; the renderer any audio.
class Chain {
public:
  // maxSample: the largest sample that will be pushed.
  explicit Chain(const CMediaType &inputType, LONG maxSample = 262144);
  ~Chain();

  HRESULT Pause();
  HRESULT Run();
  HRESULT Stop();

  // Delivers one sample as a demultiplexer does: a sync point, its start time when given
  // (stop = start + 1), the discontinuity flag and the new media type it carries when given.
  HRESULT Push(const uint8_t *data, size_t size, std::optional<REFERENCE_TIME> start = {},
               bool discontinuity = false, const CMediaType *newType = nullptr);
  HRESULT Push(const std::vector<uint8_t> &bytes, std::optional<REFERENCE_TIME> start = {}) {
    return Push(bytes.data(), bytes.size(), start);
  }

  // Samples received when the last end of stream came (0 before one came).
  size_t SamplesAtEndOfStream();
  // Samples received since the last end of a flush (all of them before one).
  size_t SamplesSinceEndFlush();
  // Every received sample's bytes as 16-bit values.
  std::vector<int16_t> AllSamples();
  // The decoder's output connected again, with `type` (null: the type the pins agree on).
  HRESULT ReconnectOutput(const CMediaType *type);
  // Has the renderer ask the upstream allocator negotiation for `count` buffers (0: nothing
  // asked); read while connecting.
  void RequestBuffers(LONG count);

  // The graph the three filters belong to: what they notify is kept here.
  EventGraph events;
  tavrimo::com::ComPtr<PushSource> source;
  tavrimo::com::ComPtr<AudioDecoderFilter> decoder;
  tavrimo::com::ComPtr<TestRenderer> renderer;
  HRESULT connectInput = E_FAIL;
  HRESULT connectOutput = E_FAIL;
};

// The chain's source on its own: offers `type`, takes any format of its subtype.
tavrimo::com::ComPtr<PushSource> NewSource(const CMediaType &type, LONG maxSample);

// A new decoder with one reference, as the class factory hands it out.
tavrimo::com::ComPtr<AudioDecoderFilter> NewDecoder();

} // namespace audiotest
