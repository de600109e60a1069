// Allocation failures at every place the decoders allocate: codec contexts, parsers, frames,
// packets, the converted picture, FIFOs and their growth, work buffers, sample copies, media
// types and output buffers. A clean run first finds the module's allocation sites; then each
// site fails once, at its first call and, where it is called per sample, at a later one. Each
// failure must give one of the documented outcomes (the connection refused, the stream ended
// or aborted with an error event, or the upstream told that a sample was not taken), never a
// crash, a hang or a leak (the sanitizer build checks leaks at exit); and afterwards the same
// filters must decode the whole stream correctly again.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "AllocationFaults.h"
#include "ReliabilityGraph.h"
#include "Reference.h"
#include "StreamDamage.h"

namespace tavrimo::reliability {
namespace {

using com::ComPtr;
using test::CutFixed;
using test::CutFrames;
using test::FixturePath;
using test::ReadFile;

struct Scenario {
  const char *name;
  CLSID decoder;
  CMediaType input;
  std::vector<Bytes> pieces;
  std::optional<CMediaType> rendererType;
  std::optional<CMediaType> outputType; // connect the decoder's output with exactly this
};

Scenario VideoScenario() {
  return {"video", kVideoDecoder, Mpeg2VideoType(100, 60),
          CutFixed(ReadFile(FixturePath("m2v_odd.m2v")), 1024), IyuvType()};
}
// A packed output needs the conversion context as well.
Scenario VideoYuy2Scenario() {
  Scenario s = VideoScenario();
  s.name = "video to YUY2";
  s.rendererType = AcceptedType(MEDIATYPE_Video, MEDIASUBTYPE_YUY2);
  return s;
}

// A picture of 480 rows is converted in bands on several threads (on a machine of more than
// one core), through a frame around the buffer: should that frame fail, the delivery thread
// converts the picture alone.
Scenario VideoYuy2BandsScenario() {
  Scenario s = VideoYuy2Scenario();
  s.name = "video to YUY2 in bands";
  s.input = Mpeg2VideoType(720, 480);
  s.pieces = CutFixed(ReadFile(FixturePath("m2v_480i.m2v")), 4096);
  return s;
}

// At the output's rate, so that a second run gives the same bytes as the first: the
// converter's resampling phase goes on from run to run.
Scenario Mp2Scenario() {
  auto frames = CutFrames(ReadFile(FixturePath("mp2_44k.mp2")), AV_CODEC_ID_MP3);
  frames.resize(16);
  return {"mp2", kAudioDecoder, AudioType(MEDIASUBTYPE_MPEG2_AUDIO, 2, 44100, 0), frames,
          std::nullopt};
}
Scenario LpcmScenario() {
  Bytes pcm = ReadFile(FixturePath("lpcm_48k_stereo.pcm"));
  pcm.resize(2016 * 12);
  return {"lpcm", kAudioDecoder,
          AudioType(MEDIASUBTYPE_DVD_LPCM_AUDIO, 2, 44100, 16, WAVE_FORMAT_PCM),
          CutFixed(pcm, 2016), std::nullopt};
}

enum class Outcome { Complete, Aborted, SampleRefused, ConnectionRefused, CreationRefused };

const char *Describe(Outcome o) {
  switch (o) {
  case Outcome::Complete: return "complete";
  case Outcome::Aborted: return "aborted with an error event";
  case Outcome::SampleRefused: return "a sample refused upstream";
  case Outcome::ConnectionRefused: return "connection refused";
  case Outcome::CreationRefused: return "decoder not created";
  }
  return "?";
}

class FaultInjection : public ModuleTest {
protected:
  // One graph with the scenario's chain; `inject` runs around connection and streaming.
  // Returns the outcome and, after the injection is over, checks that the same graph decodes
  // the whole stream to `clean` (when given).
  Outcome RunOnce(const Scenario &s, const std::function<void()> &inject, bool *injected,
                  std::vector<Bytes> *output, const std::vector<Bytes> *clean) {
    Graph graph;
    EXPECT_EQ(graph.created, S_OK);
    inject();
    Branch &branch =
        graph.Add(s.decoder, s.input, UntimedSamples(s.pieces), s.rendererType,
                  /*rendererRefusesOwnAllocator=*/true, s.outputType ? &*s.outputType : nullptr);
    if (FAILED(branch.create)) {
      *injected = faults::Stop();
      // The class factory answers for its object; the module must still serve the next one.
      EXPECT_EQ(branch.create, E_OUTOFMEMORY) << branch.createText;
      if (clean) {
        std::vector<Bytes> again;
        bool none = false;
        EXPECT_EQ(RunOnce(
                      s, [] {}, &none, &again, nullptr),
                  Outcome::Complete);
        EXPECT_TRUE(again == *clean) << "a decoder made after the failure decoded differently";
      }
      return Outcome::CreationRefused;
    }
    Outcome outcome = Outcome::ConnectionRefused;
    lastConnectOutput = branch.connectOutput;
    if (SUCCEEDED(branch.connectInput) && SUCCEEDED(branch.connectOutput)) {
      outcome = RunBounded(graph, branch);
      EXPECT_EQ(graph.control->Stop(), S_OK);
    }
    *injected = faults::Stop();
    watchdog.Pet("injected run");
    if (output) *output = branch.Received();
    if (!clean) return outcome;

    // The same filters, nothing failing now, from the start of the stream.
    ComPtr<IPin> in, out;
    branch.decoder->FindPin(L"In", in.Put());
    branch.decoder->FindPin(L"Out", out.Put());
    if (FAILED(branch.connectInput)) {
      graph.builder->Disconnect(branch.source->Pin());
      graph.builder->Disconnect(in.Get());
      EXPECT_EQ(graph.builder->ConnectDirect(branch.source->Pin(), in.Get(), nullptr), S_OK);
    }
    if (FAILED(branch.connectOutput)) {
      graph.builder->Disconnect(out.Get());
      graph.builder->Disconnect(branch.renderer->Pin());
      EXPECT_EQ(graph.builder->ConnectDirect(out.Get(), branch.renderer->Pin(),
                                             s.outputType ? &*s.outputType : nullptr),
                S_OK);
    }
    const size_t before = branch.renderer->SampleCount();
    branch.source->EndFlush(0);
    EXPECT_EQ(graph.RunToEnd(), EC_COMPLETE);
    EXPECT_EQ(graph.control->Stop(), S_OK);
    watchdog.Pet("clean run after a failure");
    const auto all = branch.Received();
    const std::vector<Bytes> again(
        all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end());
    EXPECT_EQ(again.size(), clean->size());
    EXPECT_TRUE(again == *clean) << "the run after the failure decoded differently";
    return outcome;
  }

  // Until the graph completes or aborts, or the source has been refused a sample (it then stops
  // sending, as a source does when its downstream fails).
  static Outcome RunBounded(Graph &graph, Branch &branch) {
    if (FAILED(graph.control->Run())) return Outcome::Aborted;
    for (int waited = 0; waited < kCompletionMs; waited += 20) {
      LONG code = 0;
      if (graph.events->WaitForCompletion(20, &code) == S_OK)
        return code == EC_COMPLETE ? Outcome::Complete : Outcome::Aborted;
      for (HRESULT hr : branch.source->DeliverResults())
        if (FAILED(hr)) {
          // A decoder that could not copy a sample says so; one that the graph failed to
          // run refuses samples as a stopped filter does.
          EXPECT_TRUE(hr == E_OUTOFMEMORY || hr == VFW_E_WRONG_STATE) << std::hex << hr;
          return Outcome::SampleRefused;
        }
    }
    ADD_FAILURE() << "the stream neither ended nor stopped";
    return Outcome::Aborted;
  }

  void Sweep(const Scenario &s) {
    SCOPED_TRACE(s.name);
    bool injected = false;
    std::vector<Bytes> clean;
    ASSERT_EQ(RunOnce(
                  s, [] { faults::Watch(); }, &injected, &clean, nullptr),
              Outcome::Complete);
    const std::vector<faults::Site> sites = faults::Sites();
    ASSERT_FALSE(clean.empty());
    // Connection, decoding and delivery all allocate: a sweep that found few sites would miss
    // the hooks altogether.
    ASSERT_GE(sites.size(), 5u);

    for (const faults::Site &site : sites) {
      for (size_t occurrence : {size_t{1}, size_t{3}}) {
        if (occurrence > site.calls) continue;
        SCOPED_TRACE(site.Name() + ", call " + std::to_string(occurrence));
        const Outcome outcome = RunOnce(
            s, [&] { faults::FailAt(site, occurrence); }, &injected, nullptr, &clean);
        EXPECT_TRUE(injected) << "the chosen call was not made";
        SCOPED_TRACE(Describe(outcome));
        ++outcomes[static_cast<int>(outcome)];
      }
    }
    if (std::getenv("TAVRIMO_FAULT_SITES"))
      for (const faults::Site &site : sites)
        std::printf("%s site %s, %zu calls\n", s.name, site.Name().c_str(), site.calls);
    // Nothing a failure left behind holds the module.
    ExpectModuleReleased();
    std::printf("%s: %zu allocation sites; outcomes:", s.name, sites.size());
    for (int o = 0; o < 5; ++o)
      std::printf(" %s %d;", Describe(static_cast<Outcome>(o)), outcomes[o]);
    std::printf("\n");
  }

  int outcomes[5] = {};
  HRESULT lastConnectOutput = S_OK;
};

TEST_F(FaultInjection, VideoDecoderSurvivesEachAllocationFailing) { Sweep(VideoScenario()); }
TEST_F(FaultInjection, VideoDecoderSurvivesEachAllocationFailingWithAPackedOutput) {
  Sweep(VideoYuy2Scenario());
}
TEST_F(FaultInjection, VideoDecoderSurvivesEachAllocationFailingWhileConvertingInBands) {
  Sweep(VideoYuy2BandsScenario());
}
TEST_F(FaultInjection, AudioDecoderSurvivesEachAllocationFailingForMpegAudio) {
  Sweep(Mp2Scenario());
}
TEST_F(FaultInjection, AudioDecoderSurvivesEachAllocationFailingForLpcm) { Sweep(LpcmScenario()); }

// The documented answers where a failure has one: the video decoder's initialisation at
// connection time refuses the output connection for any allocation but the codec context's,
// which it leaves for the first run to retry.
TEST_F(FaultInjection, VideoConnectionAnswersAsDocumented) {
  Scenario s = VideoScenario();
  bool injected = false;
  std::vector<Bytes> clean;
  {
    Graph graph;
    faults::Watch();
    Branch &branch = graph.Add(s.decoder, s.input, UntimedSamples(s.pieces), s.rendererType, true);
    faults::Stop();
    ASSERT_EQ(branch.connectOutput, S_OK);
    // One type only: with none given, the connection would go on to the next type offered
    // and try the initialisation again.
    s.outputType = branch.renderer->ConnectionType();
  }
  const std::vector<faults::Site> atConnection = faults::Sites();
  ASSERT_EQ(RunOnce(
                s, [] { faults::Watch(); }, &injected, &clean, nullptr),
            Outcome::Complete);
  int refusals = 0;
  for (const faults::Site &site : atConnection) {
    const std::string name = site.function;
    const bool codecLibrary = name.rfind("av", 0) == 0 || name.rfind("sws", 0) == 0;
    if (!codecLibrary) continue;
    SCOPED_TRACE(site.Name());
    const Outcome outcome = RunOnce(
        s, [&] { faults::FailAt(site, 1); }, &injected, nullptr, &clean);
    ASSERT_TRUE(injected);
    if (name == "avcodec_alloc_context3") {
      EXPECT_EQ(outcome, Outcome::Complete) << "no context at connection is retried by the run";
    } else {
      EXPECT_EQ(outcome, Outcome::ConnectionRefused);
      ++refusals;
      EXPECT_EQ(lastConnectOutput, E_FAIL);
    }
  }
  EXPECT_GE(refusals, 4) << "frame, packet, picture and FIFO allocations at connection";
}

} // namespace
} // namespace tavrimo::reliability
