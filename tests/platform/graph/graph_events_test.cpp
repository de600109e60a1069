// The event queue: what filters notify, and the completion gathered from the renderers.
#include <algorithm>

#include "graphfixture.h"
#include "win32/synch.h"

namespace graphtest {
namespace {

// source -> two renderers, as a demultiplexer with a video and an audio stream; plus a
// renderer that nothing feeds.
struct TwoRenderers {
  TwoRenderers() {
    EXPECT_EQ(graph.Add(source, L"S"), S_OK);
    EXPECT_EQ(graph.Add(video, L"V"), S_OK);
    EXPECT_EQ(graph.Add(audio, L"A"), S_OK);
    // In the graph but left unconnected. It sends no completion in these tests, so a graph that
    // waited for it would never complete.
    EXPECT_EQ(graph.Add(unfed, L"U"), S_OK);
    EXPECT_EQ(graph.Connect(source->Out(0), video->In()), S_OK);
    EXPECT_EQ(graph.Connect(source->Out(1), audio->In()), S_OK);
  }
  Graph graph;
  ComPtr<FakeFilter> source = FakeFilter::Create("s", nullptr, 0, 2);
  ComPtr<FakeFilter> video = FakeFilter::Create("v", nullptr, 1, 0);
  ComPtr<FakeFilter> audio = FakeFilter::Create("a", nullptr, 1, 0);
  ComPtr<FakeFilter> unfed = FakeFilter::Create("u", nullptr, 1, 0);
};

// The zero timeout makes this a poll: it reports the state of the handle at once and does not
// block. OAEVENT is an integer wide enough for a handle, hence the cast.
bool Signalled(IMediaEvent *events) {
  OAEVENT handle = 0;
  EXPECT_EQ(events->GetEventHandle(&handle), S_OK);
  return WaitForSingleObject(reinterpret_cast<HANDLE>(handle), 0) == WAIT_OBJECT_0;
}

TEST(GraphEvents, NotifiedEventsReachTheApplicationInOrder) {
  TwoRenderers t;
  LONG code = -1;
  LONG_PTR p1 = -1, p2 = -1;
  EXPECT_EQ(t.graph.events->GetEvent(&code, &p1, &p2, 0), E_ABORT);
  // The same result as with no timeout, but after waiting for up to 20 milliseconds.
  EXPECT_EQ(t.graph.events->GetEvent(&code, &p1, &p2, 20), E_ABORT);
  // It began as -1, so a failed GetEvent does write to the code and sets it to 0.
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(Signalled(t.graph.events.Get()));

  ASSERT_EQ(t.source->Send(EC_PAUSED, 7, 8), S_OK);
  ASSERT_EQ(t.video->Send(EC_VIDEO_SIZE_CHANGED, 0x01E00280, 0), S_OK);
  EXPECT_TRUE(Signalled(t.graph.events.Get()));

  ASSERT_EQ(t.graph.events->GetEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(code, EC_PAUSED);
  EXPECT_EQ(p1, 7);
  EXPECT_EQ(p2, 8);
  EXPECT_EQ(t.graph.events->FreeEventParams(code, p1, p2), S_OK);
  // One of the two events is still queued. The handle follows whether the queue holds anything,
  // not single notifications, and goes quiet only after the second GetEvent below.
  EXPECT_TRUE(Signalled(t.graph.events.Get()));
  ASSERT_EQ(t.graph.events->GetEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(code, EC_VIDEO_SIZE_CHANGED);
  EXPECT_EQ(p1, 0x01E00280);
  EXPECT_FALSE(Signalled(t.graph.events.Get()));
  EXPECT_EQ(t.graph.events->GetEvent(nullptr, &p1, &p2, 0), E_POINTER);
}

// Which renderers send EC_COMPLETE after Run, and whether the graph completes.
struct CompletionCase {
  const char *what;
  std::vector<const char *> senders; // "v", "a", or "0" for a completion that names no one
  // True when the senders cover both connected renderers, or when two completions name no one.
  bool complete;
};
void PrintTo(const CompletionCase &c, std::ostream *os) { *os << c.what; }

class GraphCompletion : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(GraphCompletion, TheGraphCompletesOnceEveryRendererHas) {
  TwoRenderers t;
  ASSERT_EQ(t.graph.control->Run(), S_OK);
  for (const char *sender : GetParam().senders) {
    // Held as a string so that the comparisons look at the characters. Comparing the const char
    // pointers would compare addresses.
    const std::string who = sender;
    // "0" takes the video renderer as well: something has to send the event, but the parameter
    // then names no filter.
    FakeFilter *renderer = who == "a" ? t.audio.Get() : t.video.Get();
    const LONG_PTR named = who == "0" ? 0 : reinterpret_cast<LONG_PTR>(renderer);
    ASSERT_EQ(renderer->Send(EC_COMPLETE, S_OK, named), S_OK);
  }
  LONG code = -1;
  // The queue is emptied before waiting, so WaitForCompletion must answer from the state the graph
  // keeps and not from an event still in the queue.
  const std::vector<LONG> queued = t.graph.Drain();
  const auto completions = std::count(queued.begin(), queued.end(), EC_COMPLETE);
  if (GetParam().complete) {
    // Exactly one, however many renderers report: their own events are absorbed and the graph
    // queues a single one in their place.
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(t.graph.events->WaitForCompletion(0, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
  } else {
    EXPECT_EQ(completions, 0);
    EXPECT_EQ(t.graph.events->WaitForCompletion(0, &code), E_ABORT);
    EXPECT_EQ(code, 0);
  }
}

// Two renderers are expected. In one_twice the same filter is named twice and counts once, so 1 of
// 2 is reached. In unnamed_twice there is no name to tell the senders apart, so each event counts
// and 2 of 2 is reached. In both_and_again the last two arrive after the graph has completed and
// add nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, GraphCompletion,
    ::testing::Values(CompletionCase{"none", {}, false}, CompletionCase{"one_of_two", {"v"}, false},
                      CompletionCase{"one_twice", {"a", "a"}, false},
                      CompletionCase{"both", {"v", "a"}, true},
                      CompletionCase{"both_and_again", {"a", "v", "v", "a"}, true},
                      CompletionCase{"unnamed_twice", {"0", "0"}, true}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(GraphEvents, TheCountStartsAfreshAtEachRunFromStopped) {
  TwoRenderers t;
  LONG code = 0;
  // Completions while stopped belong to no run.
  ASSERT_EQ(t.video->Complete(), S_OK);
  ASSERT_EQ(t.audio->Complete(), S_OK);
  // The events are not queued for the application either, so a stray completion cannot be taken
  // for the end of a later run.
  EXPECT_TRUE(t.graph.Drain().empty());

  ASSERT_EQ(t.graph.control->Pause(), S_OK);
  ASSERT_EQ(t.video->Complete(), S_OK); // counted from leaving Stopped
  // Going from Pause to Run keeps the count, so the video completion sent while paused and the
  // audio one below make two.
  ASSERT_EQ(t.graph.control->Run(), S_OK);
  ASSERT_EQ(t.audio->Complete(), S_OK);
  ASSERT_EQ(t.graph.events->WaitForCompletion(0, &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);

  ASSERT_EQ(t.graph.control->Stop(), S_OK);
  ASSERT_EQ(t.graph.control->Run(), S_OK);
  // Stopping and running again clears the earlier completion. Otherwise this wait would return at
  // once with the result of the first run.
  EXPECT_EQ(t.graph.events->WaitForCompletion(0, &code), E_ABORT);
  ASSERT_EQ(t.video->Complete(), S_OK);
  EXPECT_EQ(t.graph.events->WaitForCompletion(0, &code), E_ABORT);
  ASSERT_EQ(t.audio->Complete(), S_OK);
  EXPECT_EQ(t.graph.events->WaitForCompletion(0, &code), S_OK);
  const std::vector<LONG> queued = t.graph.Drain();
  // One for each of the two runs. The first is still there because waiting for completion does not
  // take events off the queue.
  EXPECT_EQ(std::count(queued.begin(), queued.end(), EC_COMPLETE), 2);
}

struct AbortCase {
  const char *what;
  LONG code;
  // Travels as the first parameter of the event and is what the application reads back from it.
  HRESULT failure;
};
void PrintTo(const AbortCase &c, std::ostream *os) { *os << c.what; }

class GraphAbort : public ::testing::TestWithParam<AbortCase> {};

TEST_P(GraphAbort, AnAbortEndsTheWaitAtOnceWithItsResult) {
  TwoRenderers t;
  ASSERT_EQ(t.graph.control->Run(), S_OK);
  // Sent by the source and not by a renderer: an abort ends the wait whoever reports it, with no
  // count to reach.
  ASSERT_EQ(t.source->Send(GetParam().code, GetParam().failure, 0), S_OK);
  LONG code = 0;
  ASSERT_EQ(t.graph.events->WaitForCompletion(0, &code), S_OK);
  EXPECT_EQ(code, GetParam().code);
  // The renderers completing later change nothing of what ended the wait.
  ASSERT_EQ(t.video->Complete(), S_OK);
  ASSERT_EQ(t.audio->Complete(), S_OK);
  ASSERT_EQ(t.graph.events->WaitForCompletion(0, &code), S_OK);
  EXPECT_EQ(code, GetParam().code);

  LONG_PTR p1 = 0, p2 = 0;
  ASSERT_EQ(t.graph.events->GetEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(code, GetParam().code);
  // The parameter is as wide as a pointer, so it is narrowed back to an HRESULT before the
  // comparison.
  EXPECT_EQ(static_cast<HRESULT>(p1), GetParam().failure);
  ASSERT_EQ(t.graph.events->GetEvent(&code, &p1, &p2, 0), S_OK);
  // The renderers' completion is still queued behind the abort. The first outcome decides what
  // WaitForCompletion reports, while the queue keeps both events.
  EXPECT_EQ(code, EC_COMPLETE);
}

INSTANTIATE_TEST_SUITE_P(Cases, GraphAbort,
                         ::testing::Values(AbortCase{"sample_rejected", EC_ERRORABORT,
                                                     VFW_E_SAMPLE_REJECTED},
                                           AbortCase{"out_of_memory", EC_ERRORABORT, E_OUTOFMEMORY},
                                           AbortCase{"user", EC_USERABORT, S_OK}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST(GraphEvents, WaitForCompletionNeedsARunningGraph) {
  TwoRenderers t;
  LONG code = -1;
  // Tested in Stopped and then in Paused: both are refused as the wrong state instead of waiting,
  // and the code is set to 0.
  EXPECT_EQ(t.graph.events->WaitForCompletion(0, &code), VFW_E_WRONG_STATE);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(t.graph.control->Pause(), S_OK);
  EXPECT_EQ(t.graph.events->WaitForCompletion(0, &code), VFW_E_WRONG_STATE);
  ASSERT_EQ(t.graph.control->Run(), S_OK);
  // Running but not complete gives E_ABORT once the timeout has passed, which tells it apart from
  // the wrong state above.
  EXPECT_EQ(t.graph.events->WaitForCompletion(20, &code), E_ABORT);
  EXPECT_EQ(t.graph.events->WaitForCompletion(0, nullptr), E_POINTER);
}

// The platform's graph waits only for the filters that say they render (IAMFilterMiscFlags):
// a sink that does not say so is not counted, however its pins look.
TEST(GraphEvents, OnlyFiltersThatSayTheyRenderAreWaitedFor) {
  TwoRenderers t;
  // The input pin stays connected and only the claim changes. The single completion from video
  // below is then enough to complete the graph.
  t.audio->claimsRenderer = false;
  ASSERT_EQ(t.graph.control->Run(), S_OK);
  ASSERT_EQ(t.video->Send(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(t.video.Get())), S_OK);
  LONG code = -1;
  EXPECT_EQ(t.graph.events->WaitForCompletion(0, &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
}

TEST(GraphEvents, AGraphWithNothingToRenderCompletesWhenItRuns) {
  Graph graph;
  auto source = FakeFilter::Create("s", nullptr, 0, 1);
  ASSERT_EQ(graph.Add(source, L"S"), S_OK);
  ASSERT_EQ(graph.control->Pause(), S_OK);
  // With no renderer the count is met from the start, yet pausing reports nothing. The completion
  // is held back until Run.
  EXPECT_TRUE(graph.Drain().empty());
  ASSERT_EQ(graph.control->Run(), S_OK);
  LONG code = 0;
  ASSERT_EQ(graph.events->WaitForCompletion(0, &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
}

TEST(GraphEvents, WithoutDefaultHandlingEachCompletionReachesTheApplication) {
  TwoRenderers t;
  // From here on the graph passes EC_COMPLETE through instead of absorbing it.
  ASSERT_EQ(t.graph.events->CancelDefaultHandling(EC_COMPLETE), S_OK);
  ASSERT_EQ(t.graph.control->Run(), S_OK);
  ASSERT_EQ(t.video->Complete(), S_OK);
  LONG code = 0;
  LONG_PTR p1 = -1, p2 = 0;
  ASSERT_EQ(t.graph.events->GetEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  // The event passed through keeps its sender in the second parameter, so the application can tell
  // which renderer finished.
  EXPECT_EQ(p2, reinterpret_cast<LONG_PTR>(t.video.Get()));

  // Restored in the middle of a run, the count is still right.
  ASSERT_EQ(t.graph.events->RestoreDefaultHandling(EC_COMPLETE), S_OK);
  // Video was counted even while its event went straight to the application. Audio is therefore
  // the second of two, and the graph completes.
  ASSERT_EQ(t.audio->Complete(), S_OK);
  ASSERT_EQ(t.graph.events->GetEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  // This event is the graph's own and not audio's, so it names no filter.
  EXPECT_EQ(p2, 0);

  // Both calls refuse a code that has no default handling to switch off or on.
  EXPECT_EQ(t.graph.events->CancelDefaultHandling(EC_PAUSED), E_INVALIDARG);
  EXPECT_EQ(t.graph.events->RestoreDefaultHandling(EC_PAUSED), E_INVALIDARG);
}

} // namespace
} // namespace graphtest
