// CTransformFilter while streaming, through a pass-through filter between the test source and
// the test renderer: what Transform's answers do, what the output buffers carry, the locks of
// the streaming calls, end of stream, flushing, segments, refusals, and stops that must not
// deadlock.
#include <gtest/gtest.h>

#include <dshow/graph.h>

#include "TransformChain.h"

namespace dshowtest {
namespace {

using Names = std::vector<std::string>;
using tavrimo::testfilters::ReceivedSample;

// Reduces samples to their first bytes, which Numbered sets to the sample's index, so a list such
// as {0, 2} says which samples arrived and in what order. An empty sample becomes -1: it keeps its
// place in the list and cannot be mistaken for sample 0.
std::vector<int> FirstBytes(const std::vector<ReceivedSample> &samples) {
  std::vector<int> bytes;
  for (const ReceivedSample &sample : samples)
    bytes.push_back(sample.bytes.empty() ? -1 : sample.bytes[0]);
  return bytes;
}

// One row of the result table, played against four numbered samples. Once the queued answers run
// out, Transform succeeds: the AllDelivered row queues none and still expects all four samples.
struct TransformResultCase {
  const char *name;
  std::vector<HRESULT> results;        // Transform's answers, sample by sample
  std::vector<int> delivered;          // the samples the renderer gets
  std::vector<HRESULT> deliverResults; // what the source's Deliver got back
  bool endOfStream;
};

class TransformResults : public testing::TestWithParam<TransformResultCase> {};

// Queues the row's answers before the chain connects and runs, waits for the expected number of
// Deliver calls, and compares the results only after Stop.
TEST_P(TransformResults, DecideWhatIsDelivered) {
  const TransformResultCase &c = GetParam();
  TransformChain chain(Numbered(4));
  chain.filter->QueueTransformResults(c.results);
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  // The length of deliverResults is also the number of Deliver calls to wait for. In the
  // ErrorReturnsUpstream row that is 2, since the source gives up after E_FAIL and samples 2 and 3
  // are never sent.
  ASSERT_TRUE(chain.source->WaitForDelivered(c.deliverResults.size()));
  // After an error no end of stream follows, so waiting for one in that row could only time out.
  if (c.endOfStream) {
    ASSERT_TRUE(chain.renderer->WaitForEndOfStream());
  }
  ASSERT_EQ(chain.Stop(), S_OK);

  // A dropped sample shows up only here. With the answers S_OK, S_FALSE, S_OK, S_FALSE the
  // renderer gets samples 0 and 2, while the source still sees four times S_OK.
  EXPECT_EQ(FirstBytes(chain.renderer->Samples()), c.delivered);
  EXPECT_EQ(chain.source->DeliverResults(), c.deliverResults);
  EXPECT_EQ(chain.renderer->EndOfStreamCount(), c.endOfStream ? 1 : 0);
  // The delivered buffer holds the transformed bytes of its own input sample.
  for (const ReceivedSample &sample : chain.renderer->Samples())
    EXPECT_EQ(sample.bytes, Numbered(4)[sample.bytes[0]].bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransformResults,
    testing::Values(
        TransformResultCase{"AllDelivered", {}, {0, 1, 2, 3}, {S_OK, S_OK, S_OK, S_OK}, true},
        TransformResultCase{"SFalseDropsQuietly",
                            {S_OK, S_FALSE, S_OK, S_FALSE},
                            {0, 2},
                            {S_OK, S_OK, S_OK, S_OK},
                            true},
        TransformResultCase{"EveryOneDropped",
                            {S_FALSE, S_FALSE, S_FALSE, S_FALSE},
                            {},
                            {S_OK, S_OK, S_OK, S_OK},
                            true},
        // An error goes back upstream, and the source stops sending.
        TransformResultCase{"ErrorReturnsUpstream", {S_OK, E_FAIL}, {0}, {S_OK, E_FAIL}, false}),
    [](const testing::TestParamInfo<TransformResultCase> &info) { return info.param.name; });

// Uses a real filter graph instead of the chain's own Connect and Run, because the quality event
// travels through the graph's event sink and is read back through IMediaEvent. Two of the three
// samples are dropped, yet one event is expected.
TEST(TransformStreaming, DroppingTellsTheGraphOncePerRun) {
  TransformChain chain(Numbered(3));
  ComPtr<IGraphBuilder> graph;
  ASSERT_EQ(tavrimo::dshow::CreateFilterGraph(graph.Put()), S_OK);
  ASSERT_EQ(graph->AddFilter(chain.source.Get(), L"source"), S_OK);
  ASSERT_EQ(graph->AddFilter(chain.filter.Get(), L"transform"), S_OK);
  ASSERT_EQ(graph->AddFilter(chain.renderer.Get(), L"renderer"), S_OK);
  ASSERT_EQ(graph->ConnectDirect(chain.source->Pin(), chain.filter->In(), nullptr), S_OK);
  ASSERT_EQ(graph->ConnectDirect(chain.filter->Out(), chain.renderer->Pin(), nullptr), S_OK);
  // The last sample must get through: it shows that dropping does not end the stream, and it is
  // the single {2} expected at the renderer.
  chain.filter->QueueTransformResults({S_FALSE, S_FALSE, S_OK});
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  ASSERT_EQ(graph.As(IID_IMediaControl, control), S_OK);
  ASSERT_EQ(graph.As(IID_IMediaEvent, events), S_OK);
  ASSERT_EQ(control->Run(), S_OK);
  LONG code = 0;
  ASSERT_EQ(events->WaitForCompletion(10000, &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  int qualityChanges = 0;
  LONG_PTR p1 = 0, p2 = 0;
  // Playback has completed, so the events of interest are already queued. A timeout of 0 makes
  // GetEvent fail at once when the queue is empty, which ends the loop.
  while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
    // The comparison adds 1 for a quality change and 0 for any other event. Parameters are freed
    // for every event taken, whatever its code.
    qualityChanges += code == EC_QUALITY_CHANGE;
    events->FreeEventParams(code, p1, p2);
  }
  EXPECT_EQ(qualityChanges, 1);
  EXPECT_EQ(FirstBytes(chain.renderer->Samples()), (std::vector<int>{2}));
  ASSERT_EQ(control->Stop(), S_OK);
  // The three pointers have different class types, so each is cast to IBaseFilter to share one
  // list.
  for (IBaseFilter *f : {static_cast<IBaseFilter *>(chain.source.Get()),
                         static_cast<IBaseFilter *>(chain.filter.Get()),
                         static_cast<IBaseFilter *>(chain.renderer.Get())})
    graph->RemoveFilter(f);
}

// Sends seven samples that carry different properties and compares each output with the input of
// the same index. The count is asserted first, because the loop indexes both lists with it.
TEST(TransformStreaming, OutputCarriesTheTimesAndFlagsOfItsInput) {
  // One row per sample; each differs only in the properties it carries.
  std::vector<TestSample> samples = Numbered(7);
  samples[1].stop.reset();  // a start time only
  samples[2].start.reset(); // no times at all
  samples[2].stop.reset();
  samples[3].sync = false;         // not a sync point
  samples[4].preroll = true;       // preroll
  samples[5].discontinuity = true; // a discontinuity
  samples[6].sync = false;         // everything at once but sync
  samples[6].preroll = true;
  samples[6].discontinuity = true;
  TransformChain chain(samples);
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  ASSERT_TRUE(chain.renderer->WaitForEndOfStream());
  const auto got = chain.renderer->Samples();
  ASSERT_EQ(got.size(), samples.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].start, samples[i].start);
    EXPECT_EQ(got[i].stop, samples[i].stop);
    EXPECT_EQ(got[i].sync, samples[i].sync);
    EXPECT_EQ(got[i].preroll, samples[i].preroll);
    EXPECT_EQ(got[i].discontinuity, samples[i].discontinuity);
    // The renderer's buffer has the size agreed with the output allocator, however few bytes the
    // input sample holds.
    EXPECT_EQ(got[i].bufferSize, chain.filter->GrantedProperties().cbBuffer);
  }
  // GetTime tells the two cases apart: a start without a stop is a success code with a valid
  // start, while no times at all is an error.
  EXPECT_EQ(got[1].timeResult, VFW_S_NO_STOP_TIME);
  EXPECT_EQ(got[2].timeResult, VFW_E_SAMPLE_TIME_NOT_SET);
}

// Calls the filter's output sample setup directly with a sample that never went through the input
// pin, to show which properties come from the pin's record and which from the argument.
TEST(TransformStreaming, InitializeOutputSampleTakesTheLatestInputSample) {
  std::vector<TestSample> samples = Numbered(2);
  samples[1].sync = false;
  samples[1].preroll = true;
  TransformChain chain(samples);
  // Both samples are dropped, so nothing goes to the renderer, but each still passes the input pin
  // and updates what the pin remembers.
  chain.filter->QueueTransformResults({S_FALSE, S_FALSE});
  // With two samples, holding at 2 stops the source after both are delivered and before its end of
  // stream. The pin's latest sample is then sample 1 and stays so during the checks.
  chain.source->HoldAt(2);
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  ASSERT_TRUE(chain.source->WaitUntilHeld());

  // Seeded from sample 1 (the input pin's latest), whatever sample is passed; media times
  // come from the sample passed.
  BYTE byte = 0;
  HRESULT hr = S_OK;
  // This sample gets media times but no stream times and no preroll flag, so the 100, 200 and
  // preroll checked below cannot have come from it. It wraps the local byte, which must outlive
  // it.
  auto *older = new CMediaSample(NAME("older"), nullptr, &hr, &byte, 1);
  older->AddRef();
  LONGLONG mediaStart = 5, mediaStop = 6;
  older->SetMediaTime(&mediaStart, &mediaStop);
  IMediaSample *out = nullptr;
  ASSERT_EQ(chain.filter->OutputSampleFor(older, &out), S_OK);
  REFERENCE_TIME start = 0, stop = 0;
  EXPECT_EQ(out->GetTime(&start, &stop), S_OK);
  EXPECT_EQ(start, 100);
  EXPECT_EQ(stop, 200);
  EXPECT_EQ(out->IsSyncPoint(), S_FALSE);
  EXPECT_EQ(out->IsPreroll(), S_OK);
  EXPECT_EQ(out->IsDiscontinuity(), S_FALSE);
  LONGLONG outStart = 0, outStop = 0;
  EXPECT_EQ(out->GetMediaTime(&outStart, &outStop), S_OK);
  EXPECT_EQ(outStart, 5);
  EXPECT_EQ(outStop, 6);
  out->Release();
  older->Release();
  // The source is still held here and has to be let go before the chain is torn down.
  chain.source->Resume();
}

// The renderer attaches a changed type to one buffer. The type must show on the first sample only:
// samples 1 and 2 carry none, so it does not stick to later buffers.
TEST(TransformStreaming, ATypeTheRendererAttachesToABufferReachesTransform) {
  TransformChain chain(Numbered(3));
  CMediaType surface = VideoType(MEDIASUBTYPE_RGB32);
  surface.SetTemporalCompression(TRUE);
  chain.renderer->AttachTypeToBuffers(surface, 1);
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  ASSERT_TRUE(chain.renderer->WaitForEndOfStream());
  const auto got = chain.renderer->Samples();
  ASSERT_EQ(got.size(), 3u);
  ASSERT_TRUE(got[0].mediaType.has_value());
  EXPECT_EQ(*got[0].mediaType, surface);
  EXPECT_FALSE(got[1].mediaType.has_value());
  EXPECT_FALSE(got[2].mediaType.has_value());
}

// Checks the exact order of the filter's calls and the locks held in each. Starting and stopping
// hold both locks; Receive, Transform and EndOfStream hold the receive lock alone. If a streaming
// call took the filter lock too, it could wait for a Stop that is itself waiting for streaming to
// end.
TEST(TransformStreaming, StreamingCallsHoldTheReceiveLockOnly) {
  TransformChain chain(Numbered(2));
  ASSERT_EQ(chain.Connect(), S_OK);
  // Drops the calls made while connecting, so that the list below can be compared whole.
  chain.filter->ClearCalls();
  ASSERT_EQ(chain.Run(), S_OK);
  ASSERT_TRUE(chain.renderer->WaitForEndOfStream());
  ASSERT_EQ(chain.Stop(), S_OK);
  EXPECT_EQ(chain.filter->CallNames(), (Names{"StartStreaming", "Receive", "Transform", "Receive",
                                              "Transform", "EndOfStream", "StopStreaming"}));
  for (const Call &call : chain.filter->Calls()) {
    SCOPED_TRACE(call.name);
    const bool control = call.name == "StartStreaming" || call.name == "StopStreaming";
    EXPECT_EQ(call.filterLock, control);
    EXPECT_TRUE(call.receiveLock);
  }
  EXPECT_EQ(chain.renderer->Log(), (Names{"sample", "sample", "eos"}));
  // The input refused samples before StopStreaming was called.
  EXPECT_EQ(chain.filter->InputStateAtStopStreaming(), VFW_E_WRONG_STATE);
}

// Drives only the transform through its states. The first Pause starts streaming; the second
// Pause, the Run and the Pause after it add nothing; the first Stop ends streaming and the second
// adds nothing.
TEST(TransformStreaming, StreamingStartsLeavingStoppedAndStopsEnteringIt) {
  TransformChain chain(std::vector<TestSample>{});
  chain.source->HoldAt(0);
  ASSERT_EQ(chain.Connect(), S_OK);
  chain.filter->ClearCalls();
  IBaseFilter *filter = chain.filter.Get();
  ASSERT_EQ(filter->Pause(), S_OK);
  ASSERT_EQ(filter->Pause(), S_OK);
  ASSERT_EQ(filter->Run(0), S_OK);
  ASSERT_EQ(filter->Pause(), S_OK);
  ASSERT_EQ(filter->Stop(), S_OK);
  ASSERT_EQ(filter->Stop(), S_OK);
  // Run straight from stopped must start streaming as well, without a Pause from the caller.
  ASSERT_EQ(filter->Run(0), S_OK);
  ASSERT_EQ(filter->Stop(), S_OK);
  EXPECT_EQ(chain.filter->CallNames(),
            (Names{"StartStreaming", "StopStreaming", "StartStreaming", "StopStreaming"}));
}

// A failing StartStreaming must come back from Pause and leave the state unchanged, so that a
// later Pause can try again and succeed.
TEST(TransformStreaming, FailingStartStreamingLeavesTheFilterStopped) {
  TransformChain chain(std::vector<TestSample>{});
  ASSERT_EQ(chain.Connect(), S_OK);
  chain.filter->SetStartStreamingResult(E_OUTOFMEMORY);
  EXPECT_EQ(chain.filter->Pause(), E_OUTOFMEMORY);
  // Starts at a value that is not expected, so a GetState that writes nothing would be noticed.
  FILTER_STATE state = State_Running;
  EXPECT_EQ(chain.filter->GetState(0, &state), S_OK);
  EXPECT_EQ(state, State_Stopped);
  chain.filter->SetStartStreamingResult(S_OK);
  EXPECT_EQ(chain.filter->Pause(), S_OK);
  EXPECT_EQ(chain.filter->GetState(0, &state), S_OK);
  EXPECT_EQ(state, State_Paused);
}

// Flushes after sample 0 and restarts the source at 0. The renderer therefore sees sample 0, the
// flush, then samples 0, 1 and 2: four samples and four Transform calls in all.
TEST(TransformStreaming, FlushReachesDownstreamAndSamplesAreRefusedInBetween) {
  TransformChain chain(Numbered(3));
  chain.source->HoldAt(1);
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  ASSERT_TRUE(chain.source->WaitUntilHeld());
  ASSERT_EQ(chain.source->BeginFlush(), S_OK);

  // In the middle of the flush nothing gets through.
  BYTE byte = 7;
  HRESULT hr = S_OK;
  auto *stray = new CMediaSample(NAME("stray"), nullptr, &hr, &byte, 1);
  stray->AddRef();
  // Refusal during a flush is S_FALSE and not an error code, both for samples and for end of
  // stream.
  EXPECT_EQ(chain.filter->InputPin()->Receive(stray), S_FALSE);
  EXPECT_EQ(chain.filter->In()->EndOfStream(), S_FALSE);
  stray->Release();

  // The flush has already begun, so if the source goes on with sample 1 now, the sample is refused
  // and cannot land between begin-flush and end-flush in the log.
  chain.source->Resume();
  ASSERT_EQ(chain.source->EndFlush(0), S_OK);
  ASSERT_TRUE(chain.renderer->WaitForEndOfStream());
  EXPECT_EQ(chain.renderer->Log(),
            (Names{"sample", "begin-flush", "end-flush", "sample", "sample", "sample", "eos"}));
  EXPECT_EQ(FirstBytes(chain.renderer->Samples()), (std::vector<int>{0, 0, 1, 2}));
  for (const Call &call : chain.filter->Calls()) {
    if (call.name != "BeginFlush" && call.name != "EndFlush") continue;
    SCOPED_TRACE(call.name);
    // Flush calls hold the filter lock but must not need the receive lock: a Receive blocked
    // downstream keeps that lock, and the flush is what has to free it.
    EXPECT_TRUE(call.filterLock);
    EXPECT_FALSE(call.receiveLock);
  }
  EXPECT_EQ(CountCalls(chain.filter.Get(), "BeginFlush"), 1u);
  EXPECT_EQ(CountCalls(chain.filter.Get(), "EndFlush"), 1u);
  // The stray sample never reached Transform.
  EXPECT_EQ(CountCalls(chain.filter.Get(), "Transform"), 4u);
}

// The segment must reach the renderer ahead of the first sample and also be stored on the
// transform's input pin. The source sends one here because SetStartSegment was called; the logs of
// the other tests have no such entry.
TEST(TransformStreaming, NewSegmentIsPassedOn) {
  TransformChain chain(Numbered(1));
  chain.source->SetStartSegment(1000, 5000, 2.0);
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  ASSERT_TRUE(chain.renderer->WaitForEndOfStream());
  const auto segments = chain.renderer->Segments();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].start, 1000);
  EXPECT_EQ(segments[0].stop, 5000);
  EXPECT_EQ(segments[0].rate, 2.0);
  EXPECT_EQ(chain.filter->InputPin()->CurrentStartTime(), 1000);
  EXPECT_EQ(chain.filter->InputPin()->CurrentStopTime(), 5000);
  EXPECT_EQ(chain.filter->InputPin()->CurrentRate(), 2.0);
  EXPECT_EQ(chain.renderer->Log(), (Names{"segment", "sample", "eos"}));
  EXPECT_EQ(CountCalls(chain.filter.Get(), "NewSegment"), 1u);
}

// Sample 1 carries an audio type that the input refuses. The pin itself then ends the stream
// downstream, the source gets the error and stops, and sample 2 is never sent.
TEST(TransformStreaming, SampleWithATypeTheInputRefusesEndsTheStream) {
  std::vector<TestSample> samples = Numbered(3);
  samples[1].mediaType = CMediaType(&MEDIATYPE_Audio);
  TransformChain chain(samples);
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  ASSERT_TRUE(chain.renderer->WaitForEndOfStream());
  // The end of stream is sent from inside the refused Receive, so the renderer can see it before
  // the source has recorded that call's result. Both waits are needed.
  ASSERT_TRUE(chain.source->WaitForDelivered(2));
  EXPECT_EQ(chain.source->DeliverResults(), (std::vector<HRESULT>{S_OK, VFW_E_INVALIDMEDIATYPE}));
  EXPECT_EQ(chain.renderer->Log(), (Names{"sample", "eos"}));
  // Refused from then on, until the next stop.
  BYTE byte = 0;
  HRESULT hr = S_OK;
  auto *late = new CMediaSample(NAME("late"), nullptr, &hr, &byte, 1);
  late->AddRef();
  EXPECT_EQ(chain.filter->InputPin()->Receive(late), VFW_E_RUNTIME_ERROR);
  ASSERT_EQ(chain.Stop(), S_OK);
  ASSERT_EQ(chain.Pause(), S_OK);
  // Stop followed by Pause must clear the runtime error. Only that code is ruled out; whichever
  // other answer the pin gives is accepted.
  EXPECT_NE(chain.filter->InputPin()->CheckStreaming(), VFW_E_RUNTIME_ERROR);
  late->Release();
}

// All states but Stopped are reached through a Pause: Flushing adds a BeginFlush on the input, and
// OutputUnconnected skips the output connection.
enum class InputState { Stopped, Flushing, OutputUnconnected, Paused };

struct RefusalCase {
  const char *name;
  InputState state;
  HRESULT receive;
  HRESULT endOfStream;
};

class TransformRefusals : public testing::TestWithParam<RefusalCase> {};

// Brings the filter into the row's state, then calls Receive and EndOfStream on its input directly
// and checks both the answers and what got through.
TEST_P(TransformRefusals, InputAnswersByState) {
  const RefusalCase &c = GetParam();
  // The source holds before its end of stream, so only the test's calls reach the filter.
  TransformChain chain(std::vector<TestSample>{});
  chain.source->HoldAt(0);
  ASSERT_EQ(c.state == InputState::OutputUnconnected ? chain.ConnectInput() : chain.Connect(),
            S_OK);
  if (c.state != InputState::Stopped) {
    ASSERT_EQ(chain.Pause(), S_OK);
  }
  if (c.state == InputState::Flushing) {
    ASSERT_EQ(chain.filter->In()->BeginFlush(), S_OK);
  }

  BYTE bytes[3] = {9, 8, 7};
  HRESULT hr = S_OK;
  auto *sample = new CMediaSample(NAME("direct"), nullptr, &hr, bytes, 3);
  sample->AddRef();
  EXPECT_EQ(chain.filter->InputPin()->Receive(sample), c.receive);
  // Comes after the Receive in the same state, so in the Paused row the sample goes through first
  // and the end of stream follows it.
  EXPECT_EQ(chain.filter->In()->EndOfStream(), c.endOfStream);
  sample->Release();
  // A refused sample must reach neither Transform nor the renderer, so one number, 0 or 1, serves
  // for both counts.
  const size_t delivered = c.receive == S_OK ? 1 : 0;
  EXPECT_EQ(CountCalls(chain.filter.Get(), "Transform"), delivered);
  EXPECT_EQ(chain.renderer->SampleCount(), delivered);
  EXPECT_EQ(chain.renderer->EndOfStreamCount(), c.endOfStream == S_OK ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransformRefusals,
    testing::Values(RefusalCase{"Stopped", InputState::Stopped, VFW_E_WRONG_STATE,
                                VFW_E_WRONG_STATE},
                    RefusalCase{"Flushing", InputState::Flushing, S_FALSE, S_FALSE},
                    RefusalCase{"OutputUnconnected", InputState::OutputUnconnected,
                                VFW_E_NOT_CONNECTED, VFW_E_NOT_CONNECTED},
                    RefusalCase{"Paused", InputState::Paused, S_OK, S_OK}),
    [](const testing::TestParamInfo<RefusalCase> &info) { return info.param.name; });

// With the output unconnected the input pin refuses the flush itself, before the filter's own
// BeginFlush is called; hence the count of 0.
TEST(TransformStreaming, FlushNeedsBothPinsConnected) {
  TransformChain chain(std::vector<TestSample>{});
  ASSERT_EQ(chain.ConnectInput(), S_OK);
  EXPECT_EQ(chain.filter->In()->BeginFlush(), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(chain.filter->In()->EndFlush(), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(CountCalls(chain.filter.Get(), "BeginFlush"), 0u);
}

// With no input, nothing upstream would ever end the stream, so the filter sends the end of stream
// itself when it leaves the stopped state. Streaming is never started in this case.
TEST(TransformStreaming, PauseWithTheInputUnconnectedEndsTheStreamDownstreamOnce) {
  TransformChain chain(std::vector<TestSample>{});
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(tavrimo::testfilters::DisconnectPins(chain.source->Pin(), chain.filter->In()), S_OK);
  // The renderer is paused first so that it is ready to take the end of stream that the filter's
  // Pause sends.
  ASSERT_EQ(chain.renderer->Pause(), S_OK);
  ASSERT_EQ(chain.filter->Pause(), S_OK);
  ASSERT_EQ(chain.filter->Pause(), S_OK);
  ASSERT_EQ(chain.filter->Run(0), S_OK);
  // The second Pause and the Run add nothing. After the Stop, the next Pause counts as a new start
  // and brings the total to 2.
  EXPECT_EQ(chain.renderer->EndOfStreamCount(), 1);
  ASSERT_EQ(chain.filter->Stop(), S_OK);
  ASSERT_EQ(chain.filter->Pause(), S_OK);
  EXPECT_EQ(chain.renderer->EndOfStreamCount(), 2);
  EXPECT_EQ(CountCalls(chain.filter.Get(), "StartStreaming"), 0u);
}

TEST(TransformStreaming, ConnectionChangesOnlyWhileStopped) {
  TransformChain chain(std::vector<TestSample>{});
  ASSERT_EQ(chain.Connect(), S_OK);
  chain.source->HoldAt(0);
  ASSERT_EQ(chain.Pause(), S_OK);
  EXPECT_EQ(chain.filter->Out()->Disconnect(), VFW_E_NOT_STOPPED);
  // The refused Disconnect must have left the connection in place. ConnectedTo adds a reference to
  // the pin it returns, which is released at once.
  IPin *peer = nullptr;
  EXPECT_EQ(chain.filter->Out()->ConnectedTo(&peer), S_OK);
  peer->Release();
  ASSERT_EQ(chain.Stop(), S_OK);
  chain.filter->ClearCalls();
  EXPECT_EQ(chain.filter->Out()->Disconnect(), S_OK);
  // Disconnecting an unconnected pin is S_FALSE and causes no second BreakConnect, as the single
  // entry in the call list shows.
  EXPECT_EQ(chain.filter->Out()->Disconnect(), S_FALSE);
  EXPECT_EQ(chain.filter->CallNames(), (Names{"BreakConnect out"}));
  // Disconnect clears only the pin it is called on, so the renderer's end has to be cleared too
  // before the pins can connect again.
  EXPECT_EQ(chain.renderer->Pin()->Disconnect(), S_OK);
  // Connected again, to a renderer that now wants the other type.
  chain.renderer->SetAcceptedTypes({VideoType(MEDIASUBTYPE_RGB32)});
  EXPECT_EQ(chain.ConnectOutput(), S_OK);
}

// Who is stopped first: the order the graph uses, or the transform on its own.
enum class StopOrder { DownstreamFirst, TransformAlone };

struct StopCase {
  const char *name;
  StopOrder order;
};

class TransformStopWhileBlocked : public testing::TestWithParam<StopCase> {
protected:
  // Stops the chain; each call must come back.
  void StopChain(TransformChain &chain) {
    // The transform stops while its neighbours still run, then the source, then the renderer.
    // ReturnsWithin puts a time limit on the calls that could hang, so a deadlock fails the test
    // instead of blocking the run.
    if (GetParam().order == StopOrder::TransformAlone) {
      EXPECT_EQ(ReturnsWithin([&] { return chain.filter->Stop(); }, "transform Stop"), S_OK);
      EXPECT_EQ(ReturnsWithin([&] { return chain.source->Stop(); }, "source Stop"), S_OK);
      EXPECT_EQ(chain.renderer->Stop(), S_OK);
    } else {
      EXPECT_EQ(ReturnsWithin([&] { return chain.Stop(); }, "chain Stop"), S_OK);
    }
    EXPECT_FALSE(chain.source->SourcePin()->ThreadExists());
    // Counts from the creation of the filter, so StopChain suits only the first stop of a chain.
    EXPECT_EQ(CountCalls(chain.filter.Get(), "StopStreaming"), 1u);
  }
};

// The renderer keeps both output buffers, so the third Receive waits for a free one while holding
// the receive lock. Stop must end that wait by decommitting the output allocator before it needs
// the same lock.
TEST_P(TransformStopWhileBlocked, RendererHoldsEveryOutputBuffer) {
  TransformChain chain(Numbered(6));
  chain.filter->SetOutputBuffers(2, 64);
  chain.renderer->HoldSamples(true);
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  ASSERT_TRUE(chain.renderer->WaitForSamples(2));
  // The third Receive waits for an output buffer, inside the receive lock.
  ASSERT_TRUE(WaitForCalls(chain.filter.Get(), "Receive", 3));
  StopChain(chain);
  EXPECT_EQ(chain.renderer->SampleCount(), 2u);
  // Both buffers are still with the renderer. Without giving them back the second run would have
  // none to write to.
  chain.renderer->ReleaseHeld();

  // And it streams again afterwards, from where the source stood.
  chain.renderer->HoldSamples(false);
  ASSERT_EQ(chain.Run(), S_OK);
  ASSERT_TRUE(chain.renderer->WaitForEndOfStream());
  // Samples 0 and 1 arrived in the first run. Sample 2 had left the source and was lost in the
  // stop, so the second run brings 3, 4 and 5: five of the six.
  EXPECT_EQ(chain.renderer->SampleCount(), 2u + 3u);
}

// Here the wait is on the other side. The filter keeps both input samples, so the source finds no
// free buffer for its third and waits in GetBuffer outside the filter's locks. Stopping must free
// it there, or its thread would never end.
TEST_P(TransformStopWhileBlocked, SourceWaitsInGetBuffer) {
  TransformChain chain(Numbered(6));
  chain.source->SetBufferCount(2);
  chain.filter->HoldInput(true);
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  ASSERT_TRUE(chain.source->WaitForDelivered(2));
  ASSERT_TRUE(chain.source->WaitUntilInGetBuffer());
  StopChain(chain);
  EXPECT_EQ(chain.renderer->SampleCount(), 2u);
}

// The streaming thread is inside the renderer's Receive, called from the transform's Receive. When
// the renderer is stopped first, that stop ends the block.
TEST_P(TransformStopWhileBlocked, RendererBlocksInReceive) {
  TransformChain chain(Numbered(3));
  chain.renderer->BlockReceive(true);
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  ASSERT_TRUE(chain.renderer->WaitUntilBlocked());
  if (GetParam().order == StopOrder::TransformAlone) {
    // A renderer that blocks until it is stopped holds the transform's Deliver for as long;
    // the transform waits for it like the platform's does, so release the renderer first.
    chain.renderer->BlockReceive(false);
  }
  StopChain(chain);
}

// Runs each of the three tests above in both stop orders, six runs in all.
INSTANTIATE_TEST_SUITE_P(Orders, TransformStopWhileBlocked,
                         testing::Values(StopCase{"DownstreamFirst", StopOrder::DownstreamFirst},
                                         StopCase{"TransformAlone", StopOrder::TransformAlone}),
                         [](const testing::TestParamInfo<StopCase> &info) {
                           return info.param.name;
                         });

} // namespace
} // namespace dshowtest
