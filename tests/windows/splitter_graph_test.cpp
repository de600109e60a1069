// The audio decoder in a graph of the runtime's own filters: File Source (Async), the MPEG-1
// splitter, our decoder, a Sample Grabber that records every buffer, and a Null Renderer.
// It plays the file through, pauses and plays it again, seeks while stopped and while running,
// and stops in the middle, checking each time how much sound came out and from where.
//   splitter_graph_test.exe [--decoder {CLSID}] FILE.mp2 OUT.raw
// OUT.raw receives the first full run's PCM, for comparison with another decode.
#include <windows.h>
#include <objbase.h>
#include <control.h>
#include <evcode.h>
#include <mmreg.h>
#include <qedit.h>
#include <strmif.h>
#include <uuids.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "GraphHelpers.h"
#include "MpegAudioFrames.h"
#include "TestGuids.h"
#include "WinTest.h"

using namespace wintest;

namespace {

constexpr REFERENCE_TIME kUnitsPerSecond = 10000000;
// What our decoder always gives: 16-bit stereo at 44100 Hz.
constexpr int kOutputRate = 44100;
constexpr int kOutputBlock = 4;
constexpr double kOutputBytesPerSecond = kOutputRate * kOutputBlock;

// ---- The grabber's callback ------------------------------------------------------------------

// Collects the PCM of one phase at a time. BufferCB runs on the streaming thread; the test
// thread reads a copy under the lock.
class Recorder : public GrabberCallback {
public:
  STDMETHODIMP BufferCB(double sampleTime, BYTE *buffer, LONG length) override {
    Hold hold(*this);
    if (buffers_ == 0) firstTime_ = sampleTime;
    lastTime_ = sampleTime;
    ++buffers_;
    if (length < 0 || length % kOutputBlock != 0) ++oddBuffers_;
    if (buffer != nullptr && length > 0) data_.insert(data_.end(), buffer, buffer + length);
    return S_OK;
  }

  struct Phase {
    std::vector<BYTE> data;
    long buffers = 0;
    long oddBuffers = 0;
    double firstTime = 0;
    double lastTime = 0;
  };

  // What arrived since the last call; the recorder starts over.
  Phase Take() {
    Phase p;
    Hold hold(*this);
    p.data.swap(data_);
    p.buffers = buffers_;
    p.oddBuffers = oddBuffers_;
    p.firstTime = firstTime_;
    p.lastTime = lastTime_;
    buffers_ = 0;
    oddBuffers_ = 0;
    firstTime_ = lastTime_ = 0;
    return p;
  }

  size_t Bytes() {
    Hold hold(*this);
    return data_.size();
  }

private:
  std::vector<BYTE> data_;
  long buffers_ = 0;
  long oddBuffers_ = 0;
  double firstTime_ = 0;
  double lastTime_ = 0;
};

// Polls until at least `bytes` of PCM have arrived or the time runs out.
bool WaitForBytes(Recorder &recorder, size_t bytes, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  while (recorder.Bytes() < bytes) {
    if (GetTickCount() - start > timeoutMs) return false;
    Sleep(5);
  }
  return true;
}

// ---- PCM comparison --------------------------------------------------------------------------

size_t Frames(const std::vector<BYTE> &pcm) { return pcm.size() / kOutputBlock; }

int16_t SampleAt(const std::vector<BYTE> &pcm, size_t index) {
  int16_t v;
  std::memcpy(&v, &pcm[index * 2], 2);
  return v;
}

// How two decodes of the same stretch differ, for the log: a failed comparison says how far off
// the sound is, not only that it is.
// A replay must give the same sound. Our decoder's sample-and-hold rate converter carries its
// phase from one run into the next by design (a stop does not reset it), so a resampled stream
// replays shifted by a fraction of an input sample: there the two must be as long, to a sample
// frame, and agree to within what that shift changes. Without resampling they are identical.
bool SameSound(const std::vector<BYTE> &a, const std::vector<BYTE> &b, bool resampled) {
  if (!resampled) return a == b;
  const size_t frameBytes = 4;
  const size_t longer = std::max(a.size(), b.size()), shorter = std::min(a.size(), b.size());
  if (shorter == 0 || longer - shorter > frameBytes) return false;
  const size_t values = shorter / 2;
  double error = 0, signal = 0;
  for (size_t i = 0; i < values; ++i) {
    const double d = double(SampleAt(a, i)) - double(SampleAt(b, i));
    error += d * d;
    signal += double(SampleAt(a, i)) * double(SampleAt(a, i));
  }
  // A shift of under one input sample, measured at 48 kHz on the fixtures, is about 0.07.
  return signal > 0 && std::sqrt(error / signal) < 0.15;
}

std::string Difference(const std::vector<BYTE> &a, const std::vector<BYTE> &b) {
  if (a == b) return "identical";
  const size_t values = std::min(a.size(), b.size()) / 2;
  size_t differing = 0, first = values;
  int largest = 0;
  for (size_t i = 0; i < values; ++i) {
    const int d = std::abs(int(SampleAt(a, i)) - int(SampleAt(b, i)));
    if (d == 0) continue;
    if (first == values) first = i;
    ++differing;
    largest = std::max(largest, d);
  }
  char text[200];
  std::snprintf(text, sizeof text,
                "%zu vs %zu bytes; %zu of %zu 16-bit values differ, by at most %d, the first at "
                "sample frame %zu (%.4f s)",
                a.size(), b.size(), differing, values, largest, first / 2,
                double(first / 2) / kOutputRate);
  return text;
}

// Where in `whole` a stretch of `part` lies: the offset (in sample frames) around `expected`
// that fits best, and how well it fits, as the RMS of the difference over the RMS of the
// signal. A decoder started anew at a frame needs a few hundred samples before its output
// matches the one that ran through, so the stretch compared begins `skip` frames into `part`.
struct Location {
  bool found = false;
  long offset = 0;
  double misfit = 1e9;
  bool exact = false;
};

Location Locate(const std::vector<BYTE> &whole, const std::vector<BYTE> &part, long expected,
                long range, size_t skip, size_t window) {
  Location best;
  if (Frames(part) < skip + window) return best;
  const long lo = std::max(0L, expected - range);
  const long hi = std::min(static_cast<long>(Frames(whole)) - static_cast<long>(skip + window),
                           expected + range);
  double energy = 0;
  for (size_t i = 0; i < window * 2; ++i) {
    const double v = SampleAt(part, skip * 2 + i);
    energy += v * v;
  }
  if (energy <= 0) return best;
  for (long o = lo; o <= hi; ++o) {
    double diff = 0;
    const size_t base = (static_cast<size_t>(o) + skip) * 2;
    for (size_t i = 0; i < window * 2; ++i) {
      const double d = double(SampleAt(whole, base + i)) - SampleAt(part, skip * 2 + i);
      diff += d * d;
      if (diff > best.misfit * best.misfit * energy) break;
    }
    const double misfit = std::sqrt(diff / energy);
    if (misfit < best.misfit) {
      best.found = true;
      best.misfit = misfit;
      best.offset = o;
      best.exact = diff == 0;
    }
  }
  return best;
}

// ---- The test --------------------------------------------------------------------------------

struct Options {
  CLSID decoder = kClsidAudioDecoder;
  std::wstring input;
  std::string output;
};

bool ParseOptions(int argc, char **argv, Options &o) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--decoder") == 0 && i + 1 < argc) {
      if (FAILED(CLSIDFromString(Widen(argv[++i]).c_str(), &o.decoder))) return false;
    } else {
      positional.push_back(argv[i]);
    }
  }
  if (positional.size() != 2) return false;
  o.input = Widen(positional[0].c_str());
  o.output = positional[1];
  return true;
}

HRESULT SeekTo(IMediaSeeking *seeking, REFERENCE_TIME position) {
  REFERENCE_TIME start = position;
  return seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr,
                               AM_SEEKING_NoPositioning);
}

double Seconds(REFERENCE_TIME t) { return double(t) / kUnitsPerSecond; }

class GraphTest {
public:
  GraphTest(const Options &options) : options_(options) {}
  int Run();

private:
  bool Build();
  void FullRun();
  void PauseThenRun();
  void SeekWhileStopped();
  void SeekWhileRunning();
  void StopInTheMiddle();
  void TearDown();

  // Sound at the output rate for a stretch of the stream, from the frame walk.
  double ExpectedFrames(double seconds) const { return seconds * kOutputRate; }
  // How far from the expected length a run may come out, in sample frames. Our decoder gives
  // all the sound of every frame it is given, the resampler's rounding aside; another decoder
  // (--decoder) may hold back or drop up to a couple of frames.
  double FrameTolerance() const {
    return 2.0 * stream_.samplesPerFrame * double(kOutputRate) / stream_.sampleRate;
  }
  double LengthTolerance() const { return ours_ ? 2.0 : FrameTolerance(); }
  // How far the sound may lie from where its time stamps put it.
  double PlacementTolerance() const { return ours_ ? 0.001 * kOutputRate : FrameTolerance(); }
  void CheckLength(const char *what, const Recorder::Phase &p, double expectedFrames);
  void CheckSeekedAudio(const char *what, const Recorder::Phase &p, double targetSeconds);

  Options options_;
  bool ours_ = false;
  MpegAudioStream stream_;
  bool Resampled() const { return stream_.sampleRate != kOutputRate; }
  double streamSeconds_ = 0;
  Recorder recorder_;
  Ptr<IGraphBuilder> graph_;
  Ptr<IMediaControl> control_;
  Ptr<IMediaEventEx> events_;
  Ptr<IMediaSeeking> graphSeeking_;
  // What the phases seek through: the graph, unless it cannot seek.
  Ptr<IMediaSeeking> seeking_;
  bool graphSeeks_ = false;
  Ptr<IBaseFilter> source_, splitter_, decoder_, grabberFilter_, renderer_;
  Ptr<ISampleGrabber> grabber_;
  REFERENCE_TIME duration_ = 0;
  std::vector<BYTE> full_;
};

bool GraphTest::Build() {
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                graph_.OutVoid());
  if (!Check(SUCCEEDED(hr), "CoCreateInstance(CLSID_FilterGraph) (%s)", Hr(hr).c_str()))
    return false;
  graph_.As(control_);
  graph_.As(events_, IID_IMediaEventEx);
  graph_.As(graphSeeking_);
  if (!Check(control_ && events_ && graphSeeking_,
             "the graph has IMediaControl, IMediaEventEx and IMediaSeeking"))
    return false;

  // The decoder goes in first: intelligent connect tries the filters in the graph before the
  // registry, where the runtime's own MPEG audio decoder outranks ours by merit.
  hr = CoCreateInstance(options_.decoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        decoder_.OutVoid());
  if (!Check(SUCCEEDED(hr), "CoCreateInstance(decoder %s) (%s)", GuidText(options_.decoder).c_str(),
             Hr(hr).c_str()))
    return false;
  hr = graph_->AddFilter(decoder_.Get(), L"Audio decoder");
  if (!Check(SUCCEEDED(hr), "AddFilter(decoder) (%s)", Hr(hr).c_str())) return false;

  hr = CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        source_.OutVoid());
  if (!Check(SUCCEEDED(hr), "CoCreateInstance(CLSID_AsyncReader) (%s)", Hr(hr).c_str()))
    return false;
  hr = graph_->AddFilter(source_.Get(), L"File source");
  if (!Check(SUCCEEDED(hr), "AddFilter(file source) (%s)", Hr(hr).c_str())) return false;
  Ptr<IFileSourceFilter> fileSource;
  source_.As(fileSource);
  hr = fileSource ? fileSource->Load(options_.input.c_str(), nullptr) : E_NOINTERFACE;
  if (!Check(SUCCEEDED(hr), "IFileSourceFilter::Load(%s) (%s)",
             Narrow(options_.input.c_str()).c_str(), Hr(hr).c_str()))
    return false;

  hr = CoCreateInstance(CLSID_MPEG1Splitter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        splitter_.OutVoid());
  if (!Check(SUCCEEDED(hr), "CoCreateInstance(CLSID_MPEG1Splitter) (%s)", Hr(hr).c_str()))
    return false;
  hr = graph_->AddFilter(splitter_.Get(), L"MPEG-1 splitter");
  if (!Check(SUCCEEDED(hr), "AddFilter(splitter) (%s)", Hr(hr).c_str())) return false;

  hr = CoCreateInstance(kClsidSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        grabberFilter_.OutVoid());
  if (!Check(SUCCEEDED(hr), "CoCreateInstance(Sample Grabber) (%s)", Hr(hr).c_str())) return false;
  grabberFilter_.As(grabber_);
  if (!Check(static_cast<bool>(grabber_), "the Sample Grabber has ISampleGrabber")) return false;
  AM_MEDIA_TYPE want{};
  want.majortype = kMediaTypeAudio;
  want.subtype = kSubtypePcm;
  want.formattype = GUID_NULL;
  hr = grabber_->SetMediaType(&want);
  Check(SUCCEEDED(hr), "ISampleGrabber::SetMediaType(MEDIATYPE_Audio/PCM) (%s)", Hr(hr).c_str());
  grabber_->SetBufferSamples(FALSE);
  grabber_->SetOneShot(FALSE);
  hr = grabber_->SetCallback(&recorder_, 1);
  if (!Check(SUCCEEDED(hr), "ISampleGrabber::SetCallback(BufferCB) (%s)", Hr(hr).c_str()))
    return false;
  hr = graph_->AddFilter(grabberFilter_.Get(), L"Sample grabber");
  if (!Check(SUCCEEDED(hr), "AddFilter(grabber) (%s)", Hr(hr).c_str())) return false;

  // Source to splitter, directly: nothing belongs between them.
  Ptr<IPin> sourceOut = FindPin(source_.Get(), PINDIR_OUTPUT, true);
  Ptr<IPin> splitterIn = FindPin(splitter_.Get(), PINDIR_INPUT, true);
  hr = sourceOut && splitterIn ? graph_->ConnectDirect(sourceOut.Get(), splitterIn.Get(), nullptr)
                               : E_POINTER;
  if (!Check(SUCCEEDED(hr), "source -> splitter connects (%s)", Hr(hr).c_str())) return false;

  Ptr<IPin> splitterOut = FindPin(splitter_.Get(), PINDIR_OUTPUT, true);
  if (!Check(static_cast<bool>(splitterOut),
             "the splitter offers an output pin once its input is connected"))
    return false;
  {
    Ptr<IEnumMediaTypes> types;
    if (SUCCEEDED(splitterOut->EnumMediaTypes(types.Out())) && types) {
      for (int guard = 0; guard < 16; ++guard) {
        AM_MEDIA_TYPE *mt = nullptr;
        if (types->Next(1, &mt, nullptr) != S_OK) break;
        Info("splitter pin \"%s\" offers %s", PinName(splitterOut.Get()).c_str(),
             DescribeType(*mt).c_str());
        DeleteMediaTypeBlock(mt);
      }
    }
  }

  // Splitter to grabber through intelligent connect, which is to put our decoder between them.
  Ptr<IPin> grabberIn = FindPin(grabberFilter_.Get(), PINDIR_INPUT, true);
  hr = grabberIn ? graph_->Connect(splitterOut.Get(), grabberIn.Get()) : E_POINTER;
  if (!Check(SUCCEEDED(hr), "IGraphBuilder::Connect(splitter out, grabber in) (%s)",
             Hr(hr).c_str()))
    return false;

  Ptr<IPin> splitterPeer = PeerOf(splitterOut.Get());
  PinOwner afterSplitter = OwnerOf(splitterPeer.Get());
  Check(IsEqualGUID(afterSplitter.clsid, options_.decoder),
        "the splitter feeds the decoder added first: %s \"%s\" (pin \"%s\")",
        GuidText(afterSplitter.clsid).c_str(), afterSplitter.name.c_str(),
        PinName(splitterPeer.Get()).c_str());
  Ptr<IPin> grabberPeer = PeerOf(grabberIn.Get());
  PinOwner beforeGrabber = OwnerOf(grabberPeer.Get());
  Check(IsEqualGUID(beforeGrabber.clsid, options_.decoder),
        "the grabber is fed by the same decoder: %s \"%s\" (pin \"%s\")",
        GuidText(beforeGrabber.clsid).c_str(), beforeGrabber.name.c_str(),
        PinName(grabberPeer.Get()).c_str());

  AM_MEDIA_TYPE mt{};
  if (splitterPeer && SUCCEEDED(splitterOut->ConnectionMediaType(&mt))) {
    Info("splitter -> decoder type: %s", DescribeType(mt).c_str());
    FreeMediaTypeContents(mt);
  }
  mt = AM_MEDIA_TYPE{};
  hr = grabber_->GetConnectedMediaType(&mt);
  if (Check(SUCCEEDED(hr), "the grabber reports its connected type (%s)", Hr(hr).c_str())) {
    Info("decoder -> grabber type: %s", DescribeType(mt).c_str());
    const auto *wfx = reinterpret_cast<const WAVEFORMATEX *>(mt.pbFormat);
    const bool pcm = IsEqualGUID(mt.majortype, kMediaTypeAudio) &&
                     IsEqualGUID(mt.subtype, kSubtypePcm) &&
                     IsEqualGUID(mt.formattype, kFormatWaveFormatEx) && wfx != nullptr &&
                     mt.cbFormat >= sizeof(WAVEFORMATEX);
    if (ours_) {
      Check(pcm && wfx->wFormatTag == WAVE_FORMAT_PCM && wfx->nChannels == 2 &&
                wfx->nSamplesPerSec == kOutputRate && wfx->wBitsPerSample == 16 &&
                wfx->nBlockAlign == kOutputBlock && wfx->nAvgBytesPerSec == kOutputBytesPerSecond,
            "the decoder's output is 16-bit stereo PCM at 44100 Hz");
    } else {
      Check(pcm, "the decoder's output is PCM in a WAVEFORMATEX");
    }
    FreeMediaTypeContents(mt);
  }

  hr = CoCreateInstance(kClsidNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        renderer_.OutVoid());
  if (!Check(SUCCEEDED(hr), "CoCreateInstance(Null Renderer) (%s)", Hr(hr).c_str())) return false;
  hr = graph_->AddFilter(renderer_.Get(), L"Null renderer");
  if (!Check(SUCCEEDED(hr), "AddFilter(null renderer) (%s)", Hr(hr).c_str())) return false;
  Ptr<IPin> grabberOut = FindPin(grabberFilter_.Get(), PINDIR_OUTPUT, true);
  Ptr<IPin> rendererIn = FindPin(renderer_.Get(), PINDIR_INPUT, true);
  hr = grabberOut && rendererIn ? graph_->Connect(grabberOut.Get(), rendererIn.Get()) : E_POINTER;
  if (!Check(SUCCEEDED(hr), "grabber -> null renderer connects (%s)", Hr(hr).c_str())) return false;

  // A renderer seeks through the pin it is fed by; the graph's IMediaSeeking reaches the
  // splitter only if each filter on the way passes it upstream from its output pin.
  Ptr<IPin> decoderOut = PeerOf(grabberIn.Get());
  Ptr<IMediaSeeking> decoderSeeking;
  hr = decoderOut ? decoderOut.As(decoderSeeking) : E_POINTER;
  Check(SUCCEEDED(hr) && decoderSeeking,
        "the decoder's output pin has IMediaSeeking, to pass seeking on to the splitter (%s)",
        Hr(hr).c_str());

  DWORD caps = 0;
  hr = graphSeeking_->GetCapabilities(&caps);
  graphSeeks_ = SUCCEEDED(hr) && (caps & AM_SEEKING_CanSeekAbsolute);
  Check(graphSeeks_, "IMediaSeeking on the graph can seek to an absolute position (caps 0x%lX, %s)",
        static_cast<unsigned long>(caps), Hr(hr).c_str());
  hr = graphSeeking_->IsFormatSupported(&TIME_FORMAT_MEDIA_TIME);
  Check(hr == S_OK, "the graph seeks in TIME_FORMAT_MEDIA_TIME (%s)", Hr(hr).c_str());
  hr = graphSeeking_->GetDuration(&duration_);
  const double tolerance = double(stream_.samplesPerFrame) / stream_.sampleRate;
  Check(SUCCEEDED(hr) && std::fabs(Seconds(duration_) - streamSeconds_) <= tolerance,
        "the graph's duration %.4f s is the stream's %.4f s to within a frame (%s)",
        Seconds(duration_), streamSeconds_, Hr(hr).c_str());

  if (graphSeeks_) {
    seeking_ = graphSeeking_;
  } else {
    // The failure stands; seeking the splitter's own pin from here on still tests how the
    // decoder takes a flush and a new segment, which is what a graph seek would bring it.
    splitterOut.As(seeking_);
    if (!Check(static_cast<bool>(seeking_), "the splitter's output pin has IMediaSeeking"))
      return false;
    Info("the graph cannot seek: the phases below seek the splitter's output pin directly");
    hr = seeking_->GetDuration(&duration_);
    Info("the splitter pin's duration is %.4f s (%s)", Seconds(duration_), Hr(hr).c_str());
  }
  if (FAILED(hr) || duration_ <= 0)
    duration_ = static_cast<REFERENCE_TIME>(streamSeconds_ * kUnitsPerSecond);
  return true;
}

void GraphTest::CheckLength(const char *what, const Recorder::Phase &p, double expectedFrames) {
  const double frames = double(p.data.size()) / kOutputBlock;
  Check(p.oddBuffers == 0 && p.data.size() % kOutputBlock == 0,
        "%s: %zu bytes in %ld buffers, whole 4-byte sample frames (%ld buffers of another size)",
        what, p.data.size(), p.buffers, p.oddBuffers);
  Check(std::fabs(frames - expectedFrames) <= LengthTolerance(),
        "%s: %.0f sample frames, expected %.1f +- %.0f", what, frames, expectedFrames,
        LengthTolerance());
}

// After a seek the stream restarts at the target: its first sample is stamped with its time
// from there. A splitter may start a little before the target (Wine's starts a number of
// frames early, with negative times) and the decoder's output carries those times on, so the
// sound is checked against its time stamps: what is stamped t must be the full run's sound at
// target + t, and it must run on from there to the end.
void GraphTest::CheckSeekedAudio(const char *what, const Recorder::Phase &p, double targetSeconds) {
  if (!Check(!p.data.empty(), "%s: sound arrived after the seek (%zu bytes)", what, p.data.size()))
    return;
  const double startSeconds = targetSeconds + p.firstTime;
  if (p.firstTime < 0)
    Info("%s: the first sound after the seek is stamped %.4f s: it starts %.1f ms before the "
         "target",
         what, p.firstTime, -1000.0 * p.firstTime);
  const double frameSeconds = double(stream_.samplesPerFrame) / stream_.sampleRate;
  Check(p.firstTime <= frameSeconds && p.firstTime > -1.0,
        "%s: the stream restarts at the target or shortly before it (first stamp %.4f s)", what,
        p.firstTime);
  CheckLength(what, p, ExpectedFrames(streamSeconds_ - startSeconds));

  // The tones change in pitch and loudness over the file, so a stretch fits in one place only.
  const long expected = static_cast<long>(std::lround(startSeconds * kOutputRate));
  const long range = static_cast<long>(FrameTolerance()) + 2048;
  const Location at = Locate(full_, p.data, expected, range, 2048, 4096);
  if (!Check(at.found && at.misfit < 0.05,
             "%s: the sound after the seek is the full run's from %.4f s (misfit %.5f%s)", what,
             double(at.offset) / kOutputRate, at.misfit, at.exact ? ", bit-exact" : ""))
    return;
  Check(std::fabs(double(at.offset) - expected) <= PlacementTolerance(),
        "%s: its time stamps place it %.2f ms from where its sound lies (at most %.2f ms allowed)",
        what, 1000.0 * (double(expected) - at.offset) / kOutputRate,
        1000.0 * PlacementTolerance() / kOutputRate);
}

void GraphTest::FullRun() {
  std::printf("-- full run\n");
  DrainEvents(events_.Get(), "before the run");
  recorder_.Take();
  HRESULT hr = control_->Run();
  Check(SUCCEEDED(hr), "full run: IMediaControl::Run (%s)", Hr(hr).c_str());
  WaitComplete(events_.Get(), "full run");
  const Drained d = DrainEvents(events_.Get(), "full run");
  Check(d.errors == 0, "full run: no error events (%d)", d.errors);
  hr = control_->Stop();
  Check(SUCCEEDED(hr), "full run: Stop (%s)", Hr(hr).c_str());
  WaitForState(control_.Get(), State_Stopped, "full run");

  Recorder::Phase p = recorder_.Take();
  Check(!p.data.empty(), "full run: the decoder delivered sound (%zu bytes)", p.data.size());
  Info("full run: first buffer at %.4f s, last at %.4f s", p.firstTime, p.lastTime);
  CheckLength("full run", p, ExpectedFrames(streamSeconds_));
  full_ = p.data;

  FILE *f = std::fopen(options_.output.c_str(), "wb");
  const size_t written = f ? std::fwrite(full_.data(), 1, full_.size(), f) : 0;
  if (f) std::fclose(f);
  Check(f != nullptr && written == full_.size(), "full run: %zu bytes written to %s", written,
        options_.output.c_str());
}

void GraphTest::PauseThenRun() {
  std::printf("-- pause, then run\n");
  HRESULT hr = SeekTo(seeking_.Get(), 0);
  Check(SUCCEEDED(hr), "pause: seek back to 0 while stopped (%s)", Hr(hr).c_str());
  DrainEvents(events_.Get(), "before pausing");
  recorder_.Take();
  hr = control_->Pause();
  Check(SUCCEEDED(hr), "pause: IMediaControl::Pause (%s)", Hr(hr).c_str());
  WaitForState(control_.Get(), State_Paused, "pause");
  // Paused, the renderer holds the first sample it got; upstream of it the stream stands.
  const size_t cued = recorder_.Bytes();
  Sleep(300);
  const size_t later = recorder_.Bytes();
  Check(cued > 0, "pause: the decoder cued sound for the renderer (%zu bytes)", cued);
  Check(later == cued, "pause: nothing more arrives while paused (%zu bytes, 300 ms later %zu)",
        cued, later);

  hr = control_->Run();
  Check(SUCCEEDED(hr), "pause: Run from paused (%s)", Hr(hr).c_str());
  NoteStaleCompletion(events_.Get(), "pause then run");
  int errors = 0;
  WaitCompleteEvent(events_.Get(), "pause then run", &errors);
  errors += DrainEvents(events_.Get(), "pause then run").errors;
  Check(errors == 0, "pause then run: no error events (%d)", errors);
  control_->Stop();
  WaitForState(control_.Get(), State_Stopped, "pause then run");
  Recorder::Phase p = recorder_.Take();
  Check(SameSound(full_, p.data, Resampled()),
        "pause then run: the same sound as the full run (%s)", Difference(full_, p.data).c_str());
}

void GraphTest::SeekWhileStopped() {
  std::printf("-- seek while stopped\n");
  const REFERENCE_TIME target = duration_ / 2;
  HRESULT hr = SeekTo(seeking_.Get(), target);
  Check(SUCCEEDED(hr), "seek: SetPositions(%.4f s) while stopped (%s)", Seconds(target),
        Hr(hr).c_str());
  REFERENCE_TIME current = -1;
  hr = seeking_->GetCurrentPosition(&current);
  Info("seek: the current position reads %.4f s (%s)", Seconds(current), Hr(hr).c_str());
  DrainEvents(events_.Get(), "before the run");
  recorder_.Take();
  hr = control_->Run();
  Check(SUCCEEDED(hr), "seek: Run (%s)", Hr(hr).c_str());
  NoteStaleCompletion(events_.Get(), "seek while stopped");
  int errors = 0;
  WaitCompleteEvent(events_.Get(), "seek while stopped", &errors);
  errors += DrainEvents(events_.Get(), "seek while stopped").errors;
  Check(errors == 0, "seek while stopped: no error events (%d)", errors);
  control_->Stop();
  WaitForState(control_.Get(), State_Stopped, "seek while stopped");
  Recorder::Phase p = recorder_.Take();
  Info("seek: first buffer at %.4f s, last at %.4f s", p.firstTime, p.lastTime);
  Check(!p.data.empty() && p.data.size() < full_.size(),
        "seek: less sound than the full run came out (%zu of %zu bytes)", p.data.size(),
        full_.size());
  CheckSeekedAudio("seek while stopped", p, Seconds(target));
}

void GraphTest::SeekWhileRunning() {
  std::printf("-- seek while running (a flush in mid-stream)\n");
  HRESULT hr = SeekTo(seeking_.Get(), 0);
  Check(SUCCEEDED(hr), "flush: seek back to 0 while stopped (%s)", Hr(hr).c_str());
  DrainEvents(events_.Get(), "before the run");
  recorder_.Take();
  hr = control_->Run();
  Check(SUCCEEDED(hr), "flush: Run (%s)", Hr(hr).c_str());
  // A third of a second in, well before the end; the renderer keeps the stream to the clock.
  const size_t wanted =
      static_cast<size_t>(kOutputBytesPerSecond / 3) / kOutputBlock * kOutputBlock;
  NoteStaleCompletion(events_.Get(), "seek while running");
  const bool started = WaitForBytes(recorder_, wanted, 5000);
  const size_t arrived = recorder_.Bytes();
  Check(started, "flush: %zu bytes (at least %zu) arrived before the seek", arrived, wanted);
  const REFERENCE_TIME target = duration_ * 6 / 10;
  REFERENCE_TIME before = -1;
  seeking_->GetCurrentPosition(&before);
  hr = SeekTo(seeking_.Get(), target);
  Check(SUCCEEDED(hr), "flush: SetPositions(%.4f s) while running, at %.4f s (%s)", Seconds(target),
        Seconds(before), Hr(hr).c_str());
  Recorder::Phase early = recorder_.Take();
  Check(early.data.size() < full_.size(),
        "flush: the run had not ended at the seek (%zu of %zu bytes)", early.data.size(),
        full_.size());
  int errors = 0;
  WaitCompleteEvent(events_.Get(), "seek while running", &errors);
  errors += DrainEvents(events_.Get(), "seek while running").errors;
  Check(errors == 0, "flush: no error events (%d)", errors);
  control_->Stop();
  WaitForState(control_.Get(), State_Stopped, "seek while running");
  Recorder::Phase p = recorder_.Take();
  Info("flush: %zu bytes before the seek, %zu after; first buffer after it at %.4f s",
       early.data.size(), p.data.size(), p.firstTime);
  CheckSeekedAudio("after the running seek", p, Seconds(target));
}

void GraphTest::StopInTheMiddle() {
  std::printf("-- stop in the middle, then run from the start\n");
  HRESULT hr = SeekTo(seeking_.Get(), 0);
  Check(SUCCEEDED(hr), "stop: seek back to 0 (%s)", Hr(hr).c_str());
  DrainEvents(events_.Get(), "before the run");
  recorder_.Take();
  hr = control_->Run();
  Check(SUCCEEDED(hr), "stop: Run (%s)", Hr(hr).c_str());
  const size_t wanted =
      static_cast<size_t>(kOutputBytesPerSecond / 4) / kOutputBlock * kOutputBlock;
  const bool started = WaitForBytes(recorder_, wanted, 5000);
  const size_t arrived = recorder_.Bytes();
  Check(started, "stop: %zu bytes (at least %zu) arrived before the stop", arrived, wanted);
  const DWORD t0 = GetTickCount();
  hr = control_->Stop();
  const DWORD took = GetTickCount() - t0;
  Check(SUCCEEDED(hr) && took < 2000, "stop: Stop in mid-stream returns in %lu ms (%s)",
        static_cast<unsigned long>(took), Hr(hr).c_str());
  WaitForState(control_.Get(), State_Stopped, "stop in mid-stream");
  Recorder::Phase cut = recorder_.Take();
  Check(cut.data.size() < full_.size(), "stop: the run was cut short (%zu of %zu bytes)",
        cut.data.size(), full_.size());
  DrainEvents(events_.Get(), "after the stop");

  // What the stopped run left half decoded must not leak into the next one.
  hr = SeekTo(seeking_.Get(), 0);
  Check(SUCCEEDED(hr), "stop: seek back to 0 again (%s)", Hr(hr).c_str());
  hr = control_->Run();
  Check(SUCCEEDED(hr), "stop: Run again (%s)", Hr(hr).c_str());
  NoteStaleCompletion(events_.Get(), "run after a stop");
  int errors = 0;
  WaitCompleteEvent(events_.Get(), "run after a stop", &errors);
  errors += DrainEvents(events_.Get(), "run after a stop").errors;
  Check(errors == 0, "run after a stop: no error events (%d)", errors);
  control_->Stop();
  WaitForState(control_.Get(), State_Stopped, "run after a stop");
  Recorder::Phase p = recorder_.Take();
  Check(SameSound(full_, p.data, Resampled()),
        "stop: the next run gives the same sound as the full run (%s)",
        Difference(full_, p.data).c_str());
}

void GraphTest::TearDown() {
  if (control_) control_->Stop();
  if (grabber_) grabber_->SetCallback(nullptr, 1);
  grabber_.Reset();
  seeking_.Reset();
  graphSeeking_.Reset();
  events_.Reset();
  control_.Reset();
  renderer_.Reset();
  grabberFilter_.Reset();
  decoder_.Reset();
  splitter_.Reset();
  source_.Reset();
  graph_.Reset();
}

int GraphTest::Run() {
  ours_ = IsEqualGUID(options_.decoder, kClsidAudioDecoder);
  std::printf("splitter_graph_test: %s through %s\n", Narrow(options_.input.c_str()).c_str(),
              ours_ ? "our audio decoder" : GuidText(options_.decoder).c_str());
  const std::vector<uint8_t> file = ReadWholeFile(options_.input);
  stream_ = WalkMpegAudio(file);
  if (!Check(stream_.frames > 0 && stream_.sampleRate > 0,
             "the input is MPEG audio: %d frames of layer %d, %d Hz, %d channel(s), %lld samples",
             stream_.frames, stream_.layer, stream_.sampleRate, stream_.channels,
             static_cast<long long>(stream_.totalSamples)))
    return Finish("splitter_graph_test");
  streamSeconds_ = double(stream_.totalSamples) / stream_.sampleRate;

  if (Build()) {
    FullRun();
    if (!full_.empty()) {
      PauseThenRun();
      SeekWhileStopped();
      SeekWhileRunning();
      StopInTheMiddle();
    }
  }
  TearDown();
  Check(recorder_.References() == 1,
        "the graph let go of the grabber's callback (%ld references left)",
        recorder_.References() - 1);
  return Finish("splitter_graph_test");
}

} // namespace

int main(int argc, char **argv) {
  StartWatchdog(90000, "splitter_graph_test");
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::printf("usage: splitter_graph_test [--decoder {CLSID}] FILE OUT.raw\n");
    return 2;
  }
  // The grabber calls back on the streaming thread; no apartment has to pump messages for it.
  ComScope com(COINIT_MULTITHREADED);
  if (!Check(SUCCEEDED(com.Result()), "CoInitializeEx (%s)", Hr(com.Result()).c_str()))
    return Finish("splitter_graph_test");
  GraphTest test(options);
  return test.Run();
}
