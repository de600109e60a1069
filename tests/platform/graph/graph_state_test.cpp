// Run, Pause and Stop: the order in which filters change state, and GetState.
#include <algorithm>
#include <map>

#include "graphfixture.h"

namespace graphtest {
namespace {

// A demultiplexer feeding a video chain and an audio renderer:
//   source -> decoder -> videoRenderer
//   source -> audioRenderer
// added to the graph in the order given by the case.
struct Topology {
  // The members below are initialised before this body runs, so the log, the filters and the graph
  // exist already. The connections are made in one fixed order, so cases differ only in the order
  // of the AddFilter calls.
  explicit Topology(const std::vector<std::string> &addOrder) {
    // at() throws for a tag that is not in the map, where operator[] would insert a null filter.
    for (const std::string &tag : addOrder)
      EXPECT_TRUE(
          SUCCEEDED(graph.Add(filters.at(tag), std::wstring(tag.begin(), tag.end()).c_str())));
    EXPECT_EQ(graph.Connect(filters["source"]->Out(0), filters["decoder"]->In()), S_OK);
    EXPECT_EQ(graph.Connect(filters["decoder"]->Out(), filters["videoRenderer"]->In()), S_OK);
    EXPECT_EQ(graph.Connect(filters["source"]->Out(1), filters["audioRenderer"]->In()), S_OK);
  }

  // Every (upstream, downstream) pair of a connection.
  const std::vector<std::pair<std::string, std::string>> edges{
      {"source", "decoder"}, {"decoder", "videoRenderer"}, {"source", "audioRenderer"}};

  // Declared before the filters, which are given its address, and so destroyed after them. The
  // graph is declared last and goes first, so a filter called while the graph is released still
  // has its log.
  CallLog log;
  std::map<std::string, ComPtr<FakeFilter>> filters{
      {"source", FakeFilter::Create("source", &log, 0, 2)},
      {"decoder", FakeFilter::Create("decoder", &log, 1, 1)},
      {"videoRenderer", FakeFilter::Create("videoRenderer", &log, 1, 0)},
      {"audioRenderer", FakeFilter::Create("audioRenderer", &log, 1, 0)}};
  Graph graph;
};

// Checks that every filter got the call once and each downstream filter before its
// upstream one.
void ExpectDownstreamFirst(const std::vector<std::string> &entries, const std::string &call,
                           const Topology &t) {
  // Each filter's tag, with the position of its entry in the whole list.
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string &entry = entries[i];
    // rfind from position 0 is a prefix test. The space belongs to the prefix, so for "Pause" the
    // entry "Pause decoder" matches and substr(6) leaves "decoder". Entries of other calls are
    // skipped.
    if (entry.rfind(call + " ", 0) != 0) continue;
    const std::string tag = entry.substr(call.size() + 1);
    EXPECT_EQ(at.count(tag), 0u) << call << " twice: " << tag;
    at[tag] = i;
  }
  // With repeats reported above, four distinct tags mean one call for each of the four filters.
  EXPECT_EQ(at.size(), t.filters.size()) << call;
  for (const auto &[up, down] : t.edges) {
    // Checked first because at[] would insert a missing tag at position 0 and make the comparison
    // meaningless. ASSERT leaves this helper only; the calling test goes on.
    ASSERT_TRUE(at.count(up) && at.count(down)) << call << " " << up << " " << down;
    // Pause entries in the order videoRenderer, decoder, audioRenderer, source have positions 0 to
    // 3 and pass: 1 < 3, 0 < 1 and 2 < 3. The audio renderer may come anywhere before the source,
    // as no edge ties it to the video chain.
    EXPECT_LT(at[down], at[up]) << call << ": " << down << " before " << up;
  }
}

class GraphStateOrder : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(GraphStateOrder, DownstreamFiltersChangeStateFirst) {
  Topology t(GetParam());

  ASSERT_EQ(t.graph.control->Run(), S_OK);
  std::vector<std::string> entries = t.log.Entries();
  // Run from Stopped pauses every filter first.
  ASSERT_EQ(entries.size(), 8u);
  // Each half must hold all four filters, so a graph that paused and ran one filter before pausing
  // the next would fail here even with eight entries in total.
  ExpectDownstreamFirst({entries.begin(), entries.begin() + 4}, "Pause", t);
  ExpectDownstreamFirst({entries.begin() + 4, entries.end()}, "Run", t);

  t.log.Clear();
  ASSERT_EQ(t.graph.control->Pause(), S_OK);
  ExpectDownstreamFirst(t.log.Entries(), "Pause", t);

  t.log.Clear();
  ASSERT_EQ(t.graph.control->Stop(), S_OK);
  ExpectDownstreamFirst(t.log.Entries(), "Stop", t);
}

// The first order is upstream first and the second its reverse, so a graph that merely walked its
// filters backwards or forwards would pass one of them. The last two defeat both walks: in the
// third, forwards puts the decoder before the video renderer and backwards puts the source before
// the decoder.
INSTANTIATE_TEST_SUITE_P(
    AddOrders, GraphStateOrder,
    ::testing::Values(
        std::vector<std::string>{"source", "decoder", "videoRenderer", "audioRenderer"},
        std::vector<std::string>{"audioRenderer", "videoRenderer", "decoder", "source"},
        std::vector<std::string>{"decoder", "source", "audioRenderer", "videoRenderer"},
        std::vector<std::string>{"videoRenderer", "source", "decoder", "audioRenderer"}));

TEST(GraphState, GetStateFollowsEachTransition) {
  Topology t({"source", "decoder", "videoRenderer", "audioRenderer"});
  EXPECT_EQ(t.graph.State(), State_Stopped);
  ASSERT_EQ(t.graph.control->Pause(), S_OK);
  EXPECT_EQ(t.graph.State(), State_Paused);
  for (const auto &[tag, filter] : t.filters) EXPECT_EQ(filter->State(), State_Paused) << tag;
  ASSERT_EQ(t.graph.control->Run(), S_OK);
  EXPECT_EQ(t.graph.State(), State_Running);
  for (const auto &[tag, filter] : t.filters) EXPECT_EQ(filter->State(), State_Running) << tag;
  // Already there: nothing is asked of the filters.
  t.log.Clear();
  // Asking for the current state still succeeds with S_OK, not with an error or S_FALSE.
  ASSERT_EQ(t.graph.control->Run(), S_OK);
  EXPECT_TRUE(t.log.Entries().empty());
  ASSERT_EQ(t.graph.control->Stop(), S_OK);
  EXPECT_EQ(t.graph.State(), State_Stopped);
  for (const auto &[tag, filter] : t.filters) EXPECT_EQ(filter->State(), State_Stopped) << tag;
  EXPECT_EQ(t.graph.control->GetState(0, nullptr), E_POINTER);
}

// The control interface is an automation interface, as the platform's is: reachable as
// IDispatch, with StopWhenReady cueing every filter (paused) before it stops them.
TEST(GraphState, TheAutomationFormOfTheControlInterface) {
  Topology t({"source", "decoder", "videoRenderer", "audioRenderer"});
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(t.graph.builder.As(IID_IDispatch, dispatch), S_OK);
  // IMediaControl derives from IDispatch, so both can be one pointer. The casts compare the bare
  // addresses, which a separate dispatch object would not share.
  EXPECT_EQ(static_cast<void *>(dispatch.Get()), static_cast<void *>(t.graph.control.Get()));
  // A value the call must overwrite, so that the zero below is known to come from it.
  UINT count = 99;
  EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 0u);

  t.log.Clear();
  ASSERT_EQ(t.graph.control->StopWhenReady(), S_OK);
  EXPECT_EQ(t.graph.State(), State_Stopped);
  const std::vector<std::string> calls = t.log.Entries();
  for (const char *tag : {"source", "decoder", "videoRenderer", "audioRenderer"}) {
    // The positions of each filter's first Pause and first Stop are compared; the order between
    // filters is not checked here.
    const auto paused = std::find(calls.begin(), calls.end(), "Pause " + std::string(tag));
    const auto stopped = std::find(calls.begin(), calls.end(), "Stop " + std::string(tag));
    EXPECT_NE(paused, calls.end()) << tag;
    EXPECT_TRUE(paused < stopped) << tag;
  }
}

TEST(GraphState, AFilterStillOnItsWayMakesTheStateIntermediate) {
  Topology t({"source", "decoder", "videoRenderer", "audioRenderer"});
  ASSERT_EQ(t.graph.control->Pause(), S_OK);
  // One filter of the four is enough to change the answer for the whole graph.
  t.filters["videoRenderer"]->stateResult = VFW_S_STATE_INTERMEDIATE;
  // Not a valid state, so State_Paused below must have been written by GetState, even though the
  // result is not S_OK.
  OAFilterState state = -1;
  EXPECT_EQ(t.graph.control->GetState(10, &state), VFW_S_STATE_INTERMEDIATE);
  EXPECT_EQ(state, State_Paused);
  t.filters["videoRenderer"]->stateResult = VFW_S_CANT_CUE;
  EXPECT_EQ(t.graph.control->GetState(10, &state), VFW_S_CANT_CUE);
  t.filters["videoRenderer"]->stateResult = E_UNEXPECTED;
  EXPECT_EQ(t.graph.control->GetState(10, &state), E_UNEXPECTED);
}

// One refused transition. The name in `what` becomes part of the test's name, so it must be unique
// and hold only letters, digits and underscores; `failing` must be a tag of Topology.
struct FailureCase {
  const char *what;
  const char *failing;
  bool failRun; // else Pause fails
  bool fromPaused;
};
// Found by GoogleTest through the argument's namespace, so that messages show the case's name
// instead of its raw bytes.
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.what; }

class GraphStateFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(GraphStateFailure, ARefusedTransitionLeavesTheGraphStopped) {
  const FailureCase &c = GetParam();
  Topology t({"source", "decoder", "videoRenderer", "audioRenderer"});
  // The failure is set after this Pause, so only the step to Running can be refused.
  if (c.fromPaused) {
    ASSERT_EQ(t.graph.control->Pause(), S_OK);
  }
  // A reference to the filter's own switch, so the assignment further down clears the same one.
  HRESULT &fail = c.failRun ? t.filters[c.failing]->failRun : t.filters[c.failing]->failPause;
  fail = VFW_E_NO_ALLOCATOR;
  // The filter's own error code comes back from Run, and filters that had already changed state
  // have to be stopped again.
  EXPECT_EQ(t.graph.control->Run(), VFW_E_NO_ALLOCATOR);
  EXPECT_EQ(t.graph.State(), State_Stopped);
  for (const auto &[tag, filter] : t.filters) EXPECT_EQ(filter->State(), State_Stopped) << tag;

  // Once the filter is well again the graph runs.
  fail = S_OK;
  EXPECT_EQ(t.graph.control->Run(), S_OK);
  EXPECT_EQ(t.graph.State(), State_Running);
}

// The failing filter decides how much must be undone. With downstream first, a source refusing
// Pause comes after the other three have paused, and a source refusing Run comes after the other
// three are running.
INSTANTIATE_TEST_SUITE_P(
    Cases, GraphStateFailure,
    ::testing::Values(FailureCase{"renderer_pause", "videoRenderer", false, false},
                      FailureCase{"source_pause", "source", false, false},
                      FailureCase{"decoder_run", "decoder", true, false},
                      FailureCase{"source_run_from_paused", "source", true, true}),
    [](const auto &info) { return std::string(info.param.what); });

// Without the filters' pins the graph cannot tell which filters feed which, so it must not
// start any: an upstream filter started first would have its samples turned away.
TEST(GraphState, AFilterThatCannotListItsPinsStopsTheStateChange) {
  Topology t({"source", "decoder", "videoRenderer", "audioRenderer"});
  // Both rounds use the same graph; the Stop at the end of the first lets the second begin from
  // Stopped.
  for (const bool fromPaused : {false, true}) {
    SCOPED_TRACE(fromPaused ? "from paused" : "from stopped");
    if (fromPaused) {
      ASSERT_EQ(t.graph.control->Pause(), S_OK);
    }
    // Set after the Pause, so that Run is the first call to meet it. A graph that was already
    // paused must end up stopped too.
    t.filters["decoder"]->failEnumPins = E_OUTOFMEMORY;
    EXPECT_EQ(t.graph.control->Run(), E_OUTOFMEMORY);
    EXPECT_EQ(t.graph.State(), State_Stopped);
    for (const auto &[tag, filter] : t.filters) EXPECT_EQ(filter->State(), State_Stopped) << tag;
    t.filters["decoder"]->failEnumPins = S_OK;
    EXPECT_EQ(t.graph.control->Run(), S_OK);
    EXPECT_EQ(t.graph.State(), State_Running);
    ASSERT_EQ(t.graph.control->Stop(), S_OK);
  }
}

// With no connection there is no order to derive, yet the filter must still get both calls, Pause
// before Run.
TEST(GraphState, UnconnectedFiltersChangeStateToo) {
  CallLog log;
  Graph graph;
  auto lone = FakeFilter::Create("lone", &log, 1, 1);
  ASSERT_EQ(graph.Add(lone, L"Lone"), S_OK);
  ASSERT_EQ(graph.control->Run(), S_OK);
  EXPECT_EQ(log.Entries(), (std::vector<std::string>{"Pause lone", "Run lone"}));
  ASSERT_EQ(graph.control->Stop(), S_OK);
  // Stopping a stopped graph succeeds as well.
  ASSERT_EQ(graph.control->Stop(), S_OK);
  EXPECT_EQ(lone->State(), State_Stopped);
}

} // namespace
} // namespace graphtest
