/*
 * Links a source, the decoder and a recording renderer, drives them from a test and turns what the
 * renderer recorded into counts and sample values. The Chain constructor connects the pins and
 * keeps both results for the test to check. Pause and Run work from the renderer up, Stop from the
 * source down. Push hands a sample to the source; the reading methods then look only at the
 * renderer.
 */
#include "AudioTestGraph.h"

#include <cstring>

namespace audiotest {

using tavrimo::com::ComPtr;

// ---- Chain -------------------------------------------------------------------------------

ComPtr<AudioDecoderFilter> NewDecoder() {
  HRESULT hr = S_OK;
  CUnknown *object = AudioDecoderFilter::CreateInstance(nullptr, &hr);
  return ComPtr<AudioDecoderFilter>(static_cast<AudioDecoderFilter *>(object));
}

ComPtr<PushSource> NewSource(const CMediaType &type, LONG maxSample) {
  ComPtr<PushSource> source = PushSource::Create(type, maxSample);
  source->AcceptAnyFormatOfSubtype();
  return source;
}

Chain::Chain(const CMediaType &inputType, LONG maxSample)
    : source(NewSource(inputType, maxSample)), decoder(NewDecoder()),
      renderer(TestRenderer::Create(MEDIATYPE_Audio)) {
  events.AddFilter(source.Get(), L"source");
  events.AddFilter(decoder.Get(), L"decoder");
  events.AddFilter(renderer.Get(), L"renderer");
  connectInput = source->GetPin(0)->Connect(decoder->GetPin(0), &inputType);
  if (SUCCEEDED(connectInput))
    connectOutput = decoder->GetPin(1)->Connect(renderer->GetPin(0), nullptr);
}

Chain::~Chain() {
  // Comes before Stop, which could otherwise wait on a delivery still blocked in Receive.
  renderer->BlockReceive(false);
  Stop();
  renderer->ReleaseHeld();
  // Disconnect breaks only the pin it is called on, so both ends of each link need a call.
  source->GetPin(0)->Disconnect();
  decoder->GetPin(0)->Disconnect();
  decoder->GetPin(1)->Disconnect();
  renderer->GetPin(0)->Disconnect();
  // A filter a test still holds must not keep the graph, which ends here.
  source->JoinFilterGraph(nullptr, nullptr);
  decoder->JoinFilterGraph(nullptr, nullptr);
  renderer->JoinFilterGraph(nullptr, nullptr);
}

HRESULT Chain::Pause() {
  // Downstream first, so that each filter is ready before the one that feeds it. A failure leaves
  // the filters already paused as they are; on success the result is the source's own.
  HRESULT hr = renderer->Pause();
  if (SUCCEEDED(hr)) hr = decoder->Pause();
  if (SUCCEEDED(hr)) hr = source->Pause();
  return hr;
}

HRESULT Chain::Run() {
  HRESULT hr = renderer->Run(0);
  if (SUCCEEDED(hr)) hr = decoder->Run(0);
  if (SUCCEEDED(hr)) hr = source->Run(0);
  return hr;
}

HRESULT Chain::Stop() {
  // Upstream first here: every call is synchronous, so nothing waits on a downstream buffer.
  HRESULT hr = source->Stop();
  // The later filters are stopped even when an earlier one failed; the first failure is returned.
  const HRESULT decoderStop = decoder->Stop();
  if (SUCCEEDED(hr)) hr = decoderStop;
  const HRESULT rendererStop = renderer->Stop();
  if (SUCCEEDED(hr)) hr = rendererStop;
  return hr;
}

HRESULT Chain::Push(const uint8_t *data, size_t size, std::optional<REFERENCE_TIME> start,
                    bool discontinuity, const CMediaType *newType) {
  tavrimo::testfilters::TestSample sample;
  sample.bytes.assign(data, data + size);
  if (start) {
    sample.start = *start;
    sample.stop = *start + 1;
  }
  sample.sync = true;
  sample.discontinuity = discontinuity;
  if (newType != nullptr) sample.mediaType = *newType;
  return source->Push(sample);
}

size_t Chain::SamplesAtEndOfStream() {
  const std::vector<size_t> at = renderer->SamplesAt("eos");
  return at.empty() ? 0 : at.back();
}

size_t Chain::SamplesSinceEndFlush() {
  const std::vector<size_t> at = renderer->SamplesAt("end-flush");
  // With 7 samples received and flushes ended after 3 and 5, this gives 7 - 5 = 2.
  return renderer->SampleCount() - (at.empty() ? 0 : at.back());
}

std::vector<int16_t> Chain::AllSamples() {
  const std::vector<uint8_t> bytes = renderer->AllBytes();
  // An odd last byte is dropped. The low byte comes first: 0x00, 0x80 gives 0x8000, which is
  // -32768.
  std::vector<int16_t> values(bytes.size() / 2);
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  return values;
}

// The outcome is only returned; connectOutput keeps the constructor's result.
HRESULT Chain::ReconnectOutput(const CMediaType *type) {
  decoder->GetPin(1)->Disconnect();
  renderer->GetPin(0)->Disconnect();
  return decoder->GetPin(1)->Connect(renderer->GetPin(0), type);
}

// The constructor has already connected the pins, so a request takes effect at the next
// ReconnectOutput.
void Chain::RequestBuffers(LONG count) {
  if (count == 0) return;
  ALLOCATOR_PROPERTIES props{};
  props.cBuffers = count;
  props.cbBuffer = 4096;
  props.cbAlign = 1;
  renderer->SetAllocatorRequirements(props);
}

} // namespace audiotest
