// The source-stream helper, through the test source and renderer: its thread delivers, stops,
// restarts and reports end of stream as a source filter relies on.
#include <gtest/gtest.h>

#include <streams.h>

#include <dshow/graph.h>

#include "ConnectPins.h"
#include "MediaTypes.h"
#include "TestRenderer.h"
#include "TestSource.h"

namespace {

using namespace tavrimo::testfilters;

CMediaType StreamType() { return BareType(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_VIDEO); }

// The first byte of each sample is its index, which lets a test tell from bytes[0] which samples
// arrived and in what order. Times follow on without gaps: sample 2 runs from 200 to 300. The
// index must fit in a byte, so count may be 256 at most.
std::vector<TestSample> Numbered(int count) {
  std::vector<TestSample> samples;
  for (int i = 0; i < count; ++i)
    samples.push_back(TimedSample({static_cast<uint8_t>(i), 0xAA}, i * 100, i * 100 + 100));
  return samples;
}

// A source connected straight to a renderer; states change downstream first, as a graph does.
struct SourceToRenderer {
  // The buffer count is set before anything connects, because the allocator is agreed during the
  // connection.
  explicit SourceToRenderer(std::vector<TestSample> samples, LONG buffers = 2)
      : source(TestSource::Create(StreamType(), std::move(samples))),
        renderer(TestRenderer::Create()) {
    source->SetBufferCount(buffers);
  }
  // Pins can be disconnected only while their filters are stopped, so Stop comes first. It runs
  // again here for tests that have stopped the chain already.
  ~SourceToRenderer() {
    Stop();
    // Connected pins hold each other's filters.
    DisconnectPins(source->Pin(), renderer->Pin());
  }
  HRESULT Connect() { return ConnectPins(source->Pin(), renderer->Pin()); }
  // The renderer must be ready to receive before the source's thread starts delivering. If the
  // renderer fails to run, the source is not started.
  HRESULT Run() {
    HRESULT hr = renderer->Run(0);
    if (SUCCEEDED(hr)) hr = source->Run(0);
    return hr;
  }
  // Stopping the renderer first makes a Receive that blocks in it return. The source's Stop waits
  // for its thread, which could otherwise be stuck in that call. Both are stopped even if the
  // first fails, and the first failure is the one returned.
  HRESULT Stop() {
    HRESULT first = renderer->Stop();
    HRESULT second = source->Stop();
    return FAILED(first) ? first : second;
  }

  tavrimo::com::ComPtr<TestSource> source;
  tavrimo::com::ComPtr<TestRenderer> renderer;
};

TEST(SourceStream, DeliversEverySampleWithItsPropertiesThenEndOfStream) {
  std::vector<TestSample> samples = Numbered(3);
  samples[1].sync = false;
  samples[1].preroll = true;
  samples[1].discontinuity = true;
  samples[2].stop.reset();
  // The chain gets a copy, so samples stays intact as the expected result.
  SourceToRenderer chain(samples);
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  ASSERT_TRUE(chain.renderer->WaitForEndOfStream());

  const auto got = chain.renderer->Samples();
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].bytes, samples[i].bytes);
    EXPECT_EQ(got[i].start, samples[i].start);
    EXPECT_EQ(got[i].stop, samples[i].stop);
    EXPECT_EQ(got[i].sync, samples[i].sync);
    EXPECT_EQ(got[i].preroll, samples[i].preroll);
    EXPECT_EQ(got[i].discontinuity, samples[i].discontinuity);
  }
  // A missing stop time is reported by a success code, so checking for failure alone would not
  // reveal it.
  EXPECT_EQ(got[2].timeResult, VFW_S_NO_STOP_TIME);
  EXPECT_EQ(chain.renderer->Log(), (std::vector<std::string>{"sample", "sample", "sample", "eos"}));
  EXPECT_EQ(chain.Stop(), S_OK);
}

TEST(SourceStream, SendsAnAttachedMediaTypeWithItsSample) {
  std::vector<TestSample> samples = Numbered(2);
  CMediaType changed = StreamType();
  changed.SetSubtype(&MEDIASUBTYPE_MPEG1Payload);
  samples[1].mediaType = changed;
  SourceToRenderer chain(samples);
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.Run(), S_OK);
  ASSERT_TRUE(chain.renderer->WaitForEndOfStream());
  const auto got = chain.renderer->Samples();
  ASSERT_EQ(got.size(), 2u);
  // The type belongs to the one sample it was attached to: the sample before it carries none.
  EXPECT_FALSE(got[0].mediaType.has_value());
  ASSERT_TRUE(got[1].mediaType.has_value());
  EXPECT_EQ(*got[1].mediaType->Subtype(), MEDIASUBTYPE_MPEG1Payload);
}

TEST(SourceStream, ConnectsOnlyWithItsOwnType) {
  auto source = TestSource::Create(StreamType(), Numbered(1));
  auto renderer = TestRenderer::Create(MEDIATYPE_Audio);
  // Without a given type the pins try what they have and report that nothing fitted. With a full
  // type, as below, only that type is tried, and the error says that it was refused.
  EXPECT_EQ(ConnectPins(source->Pin(), renderer->Pin()), VFW_E_NO_ACCEPTABLE_TYPES);

  auto any = TestRenderer::Create();
  CMediaType other = StreamType();
  other.SetSubtype(&MEDIASUBTYPE_MPEG1Payload);
  EXPECT_EQ(ConnectPins(source->Pin(), any->Pin(), &other), VFW_E_TYPE_NOT_ACCEPTED);
  // The same two pins connect now, so the refused attempt left neither of them half connected.
  EXPECT_EQ(ConnectPins(source->Pin(), any->Pin()), S_OK);
  EXPECT_EQ(any->ConnectionType(), StreamType());
  EXPECT_EQ(DisconnectPins(source->Pin(), any->Pin()), S_OK);
}

// Nothing here calls Run: the thread starts on Pause, and both samples and the end of stream
// arrive in that state.
TEST(SourceStream, PausedSourceAlreadyDelivers) {
  SourceToRenderer chain(Numbered(2));
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.renderer->Pause(), S_OK);
  ASSERT_EQ(chain.source->Pause(), S_OK);
  EXPECT_TRUE(chain.renderer->WaitForEndOfStream());
  EXPECT_EQ(chain.renderer->SampleCount(), 2u);
}

TEST(SourceStream, StopWhileHeldAndRunAgainStartsAtTheHeldSample) {
  SourceToRenderer chain(Numbered(4));
  ASSERT_EQ(chain.Connect(), S_OK);
  // Samples 0 and 1 go through before the hold, hence the count of 2 after the stop. Stopping must
  // end the thread without sending an end of stream.
  chain.source->HoldAt(2);
  ASSERT_EQ(chain.Run(), S_OK);
  ASSERT_TRUE(chain.source->WaitUntilHeld());
  EXPECT_EQ(chain.Stop(), S_OK);
  EXPECT_FALSE(chain.source->SourcePin()->ThreadExists());
  EXPECT_EQ(chain.renderer->SampleCount(), 2u);
  EXPECT_EQ(chain.renderer->EndOfStreamCount(), 0);

  // Lifts the hold so that the second run can get past sample 2. The source keeps its position
  // over the stop, so the total is 4 samples; starting from 0 again would give 6.
  chain.source->Resume();
  ASSERT_EQ(chain.Run(), S_OK);
  ASSERT_TRUE(chain.renderer->WaitForEndOfStream());
  const auto got = chain.renderer->Samples();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].bytes[0], 2);
}

TEST(SourceStream, StopWhileBlockedInGetBufferReturns) {
  SourceToRenderer chain(Numbered(6), 2);
  ASSERT_EQ(chain.Connect(), S_OK);
  // The renderer keeps what it gets, so after two samples both buffers are taken and the thread
  // waits for a third.
  chain.renderer->HoldSamples(true);
  ASSERT_EQ(chain.Run(), S_OK);
  ASSERT_TRUE(chain.renderer->WaitForSamples(2));
  ASSERT_TRUE(chain.source->WaitUntilInGetBuffer());
  // The source alone: its own decommit must free the waiting thread.
  EXPECT_EQ(chain.source->Stop(), S_OK);
  EXPECT_FALSE(chain.source->SourcePin()->ThreadExists());
  EXPECT_EQ(chain.renderer->Stop(), S_OK);
  EXPECT_EQ(chain.renderer->SampleCount(), 2u);
  // Gives the two samples back only now, after the allocator they came from has been decommitted.
  chain.renderer->ReleaseHeld();
}

TEST(SourceStream, StopWhileDeliverIsBlockedDownstream) {
  SourceToRenderer chain(Numbered(3));
  ASSERT_EQ(chain.Connect(), S_OK);
  // The thread is caught inside the renderer's Receive with sample 0. The renderer's stop lets
  // that call return with VFW_E_WRONG_STATE, so the sample counts as refused and not as received.
  chain.renderer->BlockReceive(true);
  ASSERT_EQ(chain.Run(), S_OK);
  ASSERT_TRUE(chain.renderer->WaitUntilBlocked());
  EXPECT_EQ(chain.Stop(), S_OK);
  EXPECT_EQ(chain.renderer->SampleCount(), 0u);
  EXPECT_EQ(chain.renderer->Refusals(), std::vector<HRESULT>{VFW_E_WRONG_STATE});
}

TEST(SourceStream, RestartFlushesDownstreamAndGoesOnFromThePosition) {
  SourceToRenderer chain(Numbered(4));
  // With a start segment set, the renderer logs a segment before the samples of each start or
  // restart.
  chain.source->SetStartSegment(0, 400, 1.0);
  ASSERT_EQ(chain.Connect(), S_OK);
  chain.source->HoldAt(2);
  ASSERT_EQ(chain.Run(), S_OK);
  ASSERT_TRUE(chain.source->WaitUntilHeld());
  // A seek while the thread streams: the hold gives way to the restart.
  ASSERT_EQ(chain.source->Restart(1), S_OK);
  // Comes after Restart, so the restart meets a thread that is really held. It is still needed,
  // because the restarted stream passes sample 2 again.
  chain.source->Resume();
  ASSERT_TRUE(chain.renderer->WaitForEndOfStream());
  // And one after end of stream, with the thread idle.
  ASSERT_EQ(chain.source->Restart(3), S_OK);
  ASSERT_TRUE(chain.renderer->WaitForEndOfStream(2));

  EXPECT_EQ(chain.renderer->Log(),
            (std::vector<std::string>{"segment", "sample", "sample", "begin-flush", "end-flush",
                                      "segment", "sample", "sample", "sample", "eos", "begin-flush",
                                      "end-flush", "segment", "sample", "eos"}));
  // The renderer keeps its samples over a flush, so all three passes show: 0, 1 up to the hold,
  // then 1, 2, 3 from position 1, then 3 alone.
  std::vector<int> firstBytes;
  for (const auto &sample : chain.renderer->Samples()) firstBytes.push_back(sample.bytes[0]);
  EXPECT_EQ(firstBytes, (std::vector<int>{0, 1, 1, 2, 3, 3}));
  const auto segments = chain.renderer->Segments();
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[2].stop, 400);
}

// Sample 0 is delivered and filling sample 1 fails. Downstream still gets an end of stream, so the
// renderer does not wait for more, and the graph gets the error code as an event. A real graph is
// needed here to collect that event.
TEST(SourceStream, FillBufferFailureEndsTheStreamAndAbortsTheGraph) {
  SourceToRenderer chain(Numbered(3));
  chain.source->FailAt(1, E_OUTOFMEMORY);
  tavrimo::com::ComPtr<IGraphBuilder> graph;
  ASSERT_EQ(tavrimo::dshow::CreateFilterGraph(graph.Put()), S_OK);
  ASSERT_EQ(graph->AddFilter(chain.source.Get(), L"source"), S_OK);
  ASSERT_EQ(graph->AddFilter(chain.renderer.Get(), L"renderer"), S_OK);
  ASSERT_EQ(graph->ConnectDirect(chain.source->Pin(), chain.renderer->Pin(), nullptr), S_OK);
  tavrimo::com::ComPtr<IMediaControl> control;
  tavrimo::com::ComPtr<IMediaEvent> events;
  ASSERT_EQ(graph.As(IID_IMediaControl, control), S_OK);
  ASSERT_EQ(graph.As(IID_IMediaEvent, events), S_OK);
  ASSERT_EQ(control->Run(), S_OK);
  LONG code = 0;
  ASSERT_EQ(events->WaitForCompletion(10000, &code), S_OK);
  ASSERT_TRUE(chain.renderer->WaitForEndOfStream());
  EXPECT_EQ(chain.renderer->Log(), (std::vector<std::string>{"sample", "eos"}));
  // The abort reaches the queue after the end of stream that the renderer reported.
  bool aborted = false;
  // Waits up to 100 ms in each of at most 100 rounds, about ten seconds in all. Other events may
  // come first and are passed over.
  for (int i = 0; i < 100 && !aborted; ++i) {
    LONG_PTR p1 = 0, p2 = 0;
    if (events->GetEvent(&code, &p1, &p2, 100) != S_OK) continue;
    if (code == EC_ERRORABORT) {
      aborted = true;
      EXPECT_EQ(static_cast<HRESULT>(p1), E_OUTOFMEMORY);
    }
    // Event parameters can own memory or references, so each event taken from the queue is freed,
    // whichever it was.
    events->FreeEventParams(code, p1, p2);
  }
  EXPECT_TRUE(aborted);
  ASSERT_EQ(control->Stop(), S_OK);
  // Taken out by hand once the graph has stopped. The chain's destructor afterwards works on
  // filters that no longer belong to a graph.
  graph->RemoveFilter(chain.source.Get());
  graph->RemoveFilter(chain.renderer.Get());
}

// S_FALSE tells the caller that nothing was restarted. The empty log shows that neither a flush
// nor a segment went downstream.
TEST(SourceStream, RestartWhileStoppedDoesNothing) {
  SourceToRenderer chain(Numbered(1));
  ASSERT_EQ(chain.Connect(), S_OK);
  EXPECT_EQ(chain.source->Restart(0), S_FALSE);
  EXPECT_TRUE(chain.renderer->Log().empty());
}

} // namespace
