// A three-filter chain for the audio decoder tests, driven from the test's own thread:
//
//   PushSource ("Out") -> AudioDecoderFilter -> RecordingRenderer ("In")
//
// The source delivers each pushed sample synchronously, so that everything the decoder
// delivers for it has reached the renderer when Push returns. Several chains may run on
// several threads at once; one chain belongs to one thread.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include <mmreg.h>
#include <streams.h>

#include "MediaTypes.h"
#include "audio/AudioDecoderFilter.h"
#include "dshow/comptr.h"

namespace audiotest {

// The audio input type a demultiplexer would offer: MEDIATYPE_Audio, the subtype,
// FORMAT_WaveFormatEx with an 18-byte block.
using tavrimo::testfilters::AudioType;

class PushSource;

class PushPin : public CBaseOutputPin {
public:
  PushPin(PushSource *filter, CCritSec *lock, HRESULT *phr);
  HRESULT CheckMediaType(const CMediaType *mt) override;
  HRESULT GetMediaType(int position, CMediaType *mt) override;
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) override;

private:
  PushSource *source;
};

class PushSource : public CBaseFilter {
public:
  // maxSample: the largest sample that will be pushed.
  PushSource(const CMediaType &type, LONG maxSample);
  ~PushSource() override;
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override;

  // Delivers one sample; its start time when given (stop = start + 1), flags as given, and
  // the new media type it carries when given.
  HRESULT Push(const uint8_t *data, size_t size, std::optional<REFERENCE_TIME> start = {},
               bool discontinuity = false, const CMediaType *newType = nullptr);
  HRESULT Push(const std::vector<uint8_t> &bytes, std::optional<REFERENCE_TIME> start = {}) {
    return Push(bytes.data(), bytes.size(), start);
  }
  HRESULT DeliverEndOfStream();
  HRESULT DeliverBeginFlush();
  HRESULT DeliverEndFlush();

  const CMediaType type;
  const LONG maxSample;

private:
  CCritSec lock;
  PushPin *pin = nullptr;
};

struct Received {
  std::vector<uint8_t> bytes;
  HRESULT timeResult = E_FAIL;
  REFERENCE_TIME start = 0, stop = 0;
  bool sync = false, preroll = false, discontinuity = false;
};

class RecordingRenderer;

class RecordingPin : public CBaseInputPin {
public:
  RecordingPin(RecordingRenderer *filter, CCritSec *lock, HRESULT *phr);
  HRESULT CheckMediaType(const CMediaType *mt) override;
  STDMETHODIMP Receive(IMediaSample *sample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES *props) override;

private:
  RecordingRenderer *renderer;
};

class RecordingRenderer : public CBaseFilter {
public:
  RecordingRenderer();
  ~RecordingRenderer() override;
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override;

  // Read by the test after the calls that fill them have returned.
  std::vector<Received> samples;
  int endOfStreams = 0;
  size_t samplesAtEndOfStream = 0; // samples received when the last end of stream came
  int beginFlushes = 0;
  int endFlushes = 0;
  // What the next samples are answered (S_OK: accepted).
  // Asked of the upstream allocator negotiation when not 0.
  LONG requestedBuffers = 0;
  // While closed, Receive waits (as a paused renderer holds a sample) until the gate opens or a
  // flush begins, as a renderer's Receive ends then; at most a minute.
  void CloseGate();
  void OpenGate();
  // True once a Receive waits at the closed gate (within 10 s).
  bool WaitUntilAtGate();
  // Samples received since the last end of a flush.
  size_t SamplesSinceEndFlush();
  // While set, every sample received is kept (as a renderer keeps what it is to show) until the
  // end of the next flush gives them back.
  void HoldSamples(bool hold);
  size_t Held();

  // Every received byte, back to back.
  std::vector<uint8_t> AllBytes() const;
  // Every received sample's bytes as 16-bit values.
  std::vector<int16_t> AllSamples() const;

private:
  friend class RecordingPin;
  CCritSec lock;
  RecordingPin *pin = nullptr;
  std::mutex gateLock;
  std::condition_variable gateChanged;
  bool gateClosed = false;
  bool atGate = false;
  size_t samplesAtEndFlush = 0;
  bool holding = false;
  std::vector<IMediaSample *> held;
  void ReleaseHeld();
};

// Source, decoder and renderer, connected (the source's type given to the decoder's input,
// the decoder's output type chosen by the framework) and paused, ready to stream.
class Chain {
public:
  explicit Chain(const CMediaType &inputType, LONG maxSample = 262144);
  ~Chain();

  HRESULT Pause();
  HRESULT Run();
  HRESULT Stop();

  tavrimo::com::ComPtr<PushSource> source;
  tavrimo::com::ComPtr<AudioDecoderFilter> decoder;
  tavrimo::com::ComPtr<RecordingRenderer> renderer;
  HRESULT connectInput = E_FAIL;
  HRESULT connectOutput = E_FAIL;
};

// A new decoder with one reference, as the class factory hands it out.
tavrimo::com::ComPtr<AudioDecoderFilter> NewDecoder();

} // namespace audiotest

// Reads what negotiation recorded in a filter.
struct AudioDecoderFilterInspector {
  static bool Ac3(AudioDecoderFilter &f) { return f.ac3Input; }
  static bool Lpcm(AudioDecoderFilter &f) { return f.lpcmInput; }
  static WAVEFORMATEX Input(AudioDecoderFilter &f) { return f.inputFormat; }
  static WAVEFORMATEX Output(AudioDecoderFilter &f) { return f.outputFormat; }
  static bool HasPcmBuffer(AudioDecoderFilter &f) { return f.pcmBuffer != nullptr; }
  static bool HasDecoder(AudioDecoderFilter &f) { return f.decoderContext != nullptr; }
  static bool HasParser(AudioDecoderFilter &f) { return f.parserContext != nullptr; }
  static REFERENCE_TIME NextStart(AudioDecoderFilter &f) { return f.nextStartTime; }
  static double Phase(AudioDecoderFilter &f) { return f.resamplePhase; }
  static void SetPhase(AudioDecoderFilter &f, double phase) { f.resamplePhase = phase; }
  // Bytes the buffer that the FIFO's contents are parsed from can hold.
  static size_t WorkBufferBytes(AudioDecoderFilter &f) { return f.workCapacity; }
  static size_t FifoBytes(AudioDecoderFilter &f);
};
