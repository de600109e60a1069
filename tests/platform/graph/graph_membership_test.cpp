// Filters joining and leaving a graph, their names and the graph's references to them.
#include <memory>

#include "graphfixture.h"

namespace graphtest {
namespace {

// COM requires a query for IUnknown to give the same pointer from any interface of an object. The
// other interface pointers may differ from one another, so the test compares only the IUnknown
// ones.
TEST(GraphInterfaces, EveryInterfaceLeadsBackToTheSameObject) {
  Graph graph;
  ComPtr<IUnknown> identity;
  ASSERT_EQ(graph.builder.As(IID_IUnknown, identity), S_OK);
  for (const IID &iid : {IID_IUnknown, IID_IFilterGraph, IID_IGraphBuilder, IID_IMediaControl,
                         IID_IMediaEvent, IID_IMediaEventSink}) {
    ComPtr<IUnknown> face;
    ASSERT_EQ(graph.builder.As(iid, face), S_OK) << tavrimo::com::GuidToString(iid);
    ComPtr<IUnknown> back;
    ASSERT_EQ(face.As(IID_IUnknown, back), S_OK);
    EXPECT_EQ(back.Get(), identity.Get());
  }
  ComPtr<IUnknown> none;
  // An unsupported interface must also leave the output pointer empty, so that no caller uses or
  // releases something it was not given.
  EXPECT_EQ(graph.builder.As(IID_IPin, none), E_NOINTERFACE);
  EXPECT_FALSE(none);
}

TEST(GraphInterfaces, CreationChecksItsPointer) {
  EXPECT_EQ(tavrimo::dshow::CreateFilterGraph(nullptr), E_POINTER);
}

TEST(GraphMembership, AddFilterJoinsTheGraphUnderItsName) {
  Graph graph;
  auto filter = FakeFilter::Create("f", nullptr, 1, 0);
  ASSERT_EQ(graph.Add(filter, L"Renderer"), S_OK);
  EXPECT_EQ(filter->Joins(), 1);
  EXPECT_EQ(filter->JoinedName(), L"Renderer");
  ComPtr<IFilterGraph> asFilterGraph;
  // One object can have different addresses for different interfaces. The pointer the filter
  // received is an IFilterGraph, so it is compared with exactly that interface and not with
  // builder.
  ASSERT_EQ(graph.builder.As(IID_IFilterGraph, asFilterGraph), S_OK);
  EXPECT_EQ(filter->Graph(), asFilterGraph.Get());
  // The graph's sink, which the filter found through the graph, takes events.
  EXPECT_EQ(filter->Send(EC_PAUSED), S_OK);
  EXPECT_EQ(graph.Drain(), std::vector<LONG>{EC_PAUSED});
}

// Names asked for one after another, with the name each filter gets and the result.
struct NamingCase {
  // May contain spaces here, since the name generator below replaces them.
  const char *what;
  std::vector<const wchar_t *> requested;
  // Runs in step with requested and results: the test reads all three by the same index, so they
  // must have the same length.
  std::vector<std::wstring> given;
  std::vector<HRESULT> results;
};
void PrintTo(const NamingCase &c, std::ostream *os) { *os << c.what; }

// Longer than MAX_FILTER_NAME, to force shortening. It lives at namespace scope, defined before
// the cases that store its c_str pointer, so the pointer is valid when they are built and stays
// valid while they run.
const std::wstring kLong(200, L'x');

class GraphNaming : public ::testing::TestWithParam<NamingCase> {};

TEST_P(GraphNaming, ClashesGetUniqueNames) {
  const NamingCase &c = GetParam();
  Graph graph;
  std::vector<ComPtr<FakeFilter>> filters;
  for (size_t i = 0; i < c.requested.size(); ++i) {
    filters.push_back(FakeFilter::Create("f", nullptr, 0, 1));
    EXPECT_EQ(graph.Add(filters.back(), c.requested[i]), c.results[i]) << i;
    EXPECT_EQ(filters.back()->JoinedName(), c.given[i]) << i;
    // Strictly less, so that the name and its terminating null fit a buffer of MAX_FILTER_NAME
    // characters.
    EXPECT_LT(filters.back()->JoinedName().size(), size_t{MAX_FILTER_NAME});
  }
  // Looked up only after all have been added, which shows that later clashes did not rename or
  // hide the earlier filters.
  for (size_t i = 0; i < filters.size(); ++i) {
    ComPtr<IBaseFilter> found;
    ASSERT_EQ(graph.builder->FindFilterByName(c.given[i].c_str(), found.Put()), S_OK) << i;
    EXPECT_EQ(found.Get(), filters[i].Get());
  }
}

// A clash adds a space and a four-digit number, and numbers already taken are skipped: with "Src"
// and "Src 0001" present, another "Src" becomes "Src 0002". A null or empty request becomes
// "Filter", and numbering it is not reported as a duplicate because the caller asked for no name.
// Long names are cut to 127 characters, and the number has to fit within that: 122 characters plus
// the 5 of " 0001" make 127 again.
INSTANTIATE_TEST_SUITE_P(
    Cases, GraphNaming,
    ::testing::Values(NamingCase{"distinct", {L"A", L"B"}, {L"A", L"B"}, {S_OK, S_OK}},
                      NamingCase{"clashes",
                                 {L"Src", L"Src", L"Src"},
                                 {L"Src", L"Src 0001", L"Src 0002"},
                                 {S_OK, VFW_S_DUPLICATE_NAME, VFW_S_DUPLICATE_NAME}},
                      NamingCase{"clash with a numbered name",
                                 {L"Src", L"Src 0001", L"Src"},
                                 {L"Src", L"Src 0001", L"Src 0002"},
                                 {S_OK, S_OK, VFW_S_DUPLICATE_NAME}},
                      NamingCase{"no name",
                                 {nullptr, nullptr, L""},
                                 {L"Filter", L"Filter 0001", L"Filter 0002"},
                                 {S_OK, S_OK, S_OK}},
                      NamingCase{"too long",
                                 {kLong.c_str(), kLong.c_str()},
                                 {std::wstring(127, L'x'), std::wstring(122, L'x') + L" 0001"},
                                 {S_OK, VFW_S_DUPLICATE_NAME}}),
    [](const auto &info) {
      // GoogleTest allows only letters, digits and underscores in test names, so spaces are
      // replaced.
      std::string name = info.param.what;
      for (char &ch : name)
        if (ch == ' ') ch = '_';
      return name;
    });

TEST(GraphMembership, AFilterIsAddedOnce) {
  Graph graph;
  auto filter = FakeFilter::Create("f", nullptr, 0, 1);
  ASSERT_EQ(graph.Add(filter, L"A"), S_OK);
  // The new name does not help: it is the filter itself that is already in the graph. The filter
  // is not told to join again and keeps its first name.
  EXPECT_EQ(graph.Add(filter, L"B"), E_INVALIDARG);
  EXPECT_EQ(filter->Joins(), 1);
  EXPECT_EQ(filter->JoinedName(), L"A");
  EXPECT_EQ(graph.builder->AddFilter(nullptr, L"C"), E_POINTER);
}

TEST(GraphMembership, AFilterThatRefusesToJoinIsNotKept) {
  Graph graph;
  auto filter = FakeFilter::Create("f", nullptr, 0, 1);
  // The fake answers the request to join with this code, and the graph has to hand it on to the
  // caller unchanged.
  filter->failJoin = E_OUTOFMEMORY;
  EXPECT_EQ(graph.Add(filter, L"A"), E_OUTOFMEMORY);
  // The one reference left is the test's own, so the graph has given back whatever it took while
  // trying.
  EXPECT_EQ(filter->References(), 1u);
  ComPtr<IBaseFilter> found;
  EXPECT_EQ(graph.builder->FindFilterByName(L"A", found.Put()), VFW_E_NOT_FOUND);
  EXPECT_FALSE(found);
}

TEST(GraphMembership, TheGraphHoldsItsFiltersUntilTheyAreRemoved) {
  Graph graph;
  // Shared with the filter, which sets it while it exists and clears it when destroyed. The flag
  // outlives the filter and can be read after it is gone.
  auto alive = std::make_shared<std::atomic<bool>>(false);
  auto filter = FakeFilter::Create("f", nullptr, 1, 0, alive);
  // Holds no reference. It may be used only while the graph, or found further down, keeps the
  // filter alive.
  FakeFilter *raw = filter.Get();
  ASSERT_EQ(graph.Add(filter, L"A"), S_OK);
  // Leaves the graph as the only owner, so the flag still being set proves that it holds a
  // reference.
  filter.Reset();
  ASSERT_TRUE(*alive);

  ComPtr<IBaseFilter> found;
  ASSERT_EQ(graph.builder->FindFilterByName(L"A", found.Put()), S_OK);
  EXPECT_EQ(raw->Leaves(), 0);
  // found still holds a reference, so the filter survives its removal and its state can be read
  // through raw.
  ASSERT_EQ(graph.builder->RemoveFilter(found.Get()), S_OK);
  EXPECT_EQ(raw->Leaves(), 1);
  EXPECT_EQ(raw->Graph(), nullptr);
  EXPECT_EQ(raw->JoinedName(), L"");
  // The second removal finds nothing and must not tell the filter to leave again.
  EXPECT_EQ(graph.builder->RemoveFilter(found.Get()), VFW_E_NOT_FOUND);
  found.Reset();
  // found was the last reference: had the graph kept one after the removal, the filter would still
  // be alive.
  EXPECT_FALSE(*alive);
  EXPECT_EQ(graph.builder->RemoveFilter(nullptr), E_POINTER);
}

TEST(GraphMembership, RemovingAFilterDisconnectsBothSidesOfItsConnections) {
  Graph graph;
  auto source = FakeFilter::Create("s", nullptr, 0, 1);
  auto transform = FakeFilter::Create("t", nullptr, 1, 1);
  auto renderer = FakeFilter::Create("r", nullptr, 1, 0);
  ASSERT_EQ(graph.Add(source, L"S"), S_OK);
  ASSERT_EQ(graph.Add(transform, L"T"), S_OK);
  ASSERT_EQ(graph.Add(renderer, L"R"), S_OK);
  ASSERT_EQ(graph.Connect(source->Out(), transform->In()), S_OK);
  ASSERT_EQ(graph.Connect(transform->Out(), renderer->In()), S_OK);

  // The filter in the middle is removed, so both neighbours are involved. Unlike Disconnect, which
  // frees one pin, this also frees the source's output and the renderer's input.
  ASSERT_EQ(graph.builder->RemoveFilter(transform.Get()), S_OK);
  EXPECT_FALSE(source->Out()->IsConnected());
  EXPECT_FALSE(transform->In()->IsConnected());
  EXPECT_FALSE(transform->Out()->IsConnected());
  EXPECT_FALSE(renderer->In()->IsConnected());
}

TEST(GraphMembership, AStreamingGraphKeepsItsFilters) {
  Graph graph;
  auto source = FakeFilter::Create("s", nullptr, 0, 1);
  auto renderer = FakeFilter::Create("r", nullptr, 1, 0);
  ASSERT_EQ(graph.Add(source, L"S"), S_OK);
  ASSERT_EQ(graph.Add(renderer, L"R"), S_OK);
  ASSERT_EQ(graph.Connect(source->Out(), renderer->In()), S_OK);
  // Pointers to members let one body check both states. The graph goes from stopped to paused to
  // running without a stop in between.
  for (auto transition : {&IMediaControl::Pause, &IMediaControl::Run}) {
    // The inner parentheses are needed because a call binds more tightly than the ->* operator.
    ASSERT_EQ((graph.control.Get()->*transition)(), S_OK);
    EXPECT_EQ(graph.builder->RemoveFilter(renderer.Get()), VFW_E_NOT_STOPPED);
    // The refusal comes before any change: the filter has not been told to leave and its
    // connection is intact.
    EXPECT_EQ(renderer->Leaves(), 0);
    EXPECT_EQ(renderer->In()->Peer(), source->Out());
  }
  ASSERT_EQ(graph.control->Stop(), S_OK);
  EXPECT_EQ(graph.builder->RemoveFilter(renderer.Get()), S_OK);
  EXPECT_FALSE(source->Out()->IsConnected());
}

TEST(GraphMembership, ReleasingTheGraphLetsEveryFilterGo) {
  auto sourceAlive = std::make_shared<std::atomic<bool>>(false);
  auto rendererAlive = std::make_shared<std::atomic<bool>>(false);
  FakeFilter *source = nullptr;
  {
    Graph graph;
    auto s = FakeFilter::Create("s", nullptr, 0, 1, sourceAlive);
    auto r = FakeFilter::Create("r", nullptr, 1, 0, rendererAlive);
    ASSERT_EQ(graph.Add(s, L"S"), S_OK);
    ASSERT_EQ(graph.Add(r, L"R"), S_OK);
    ASSERT_EQ(graph.Connect(s->Out(), r->In()), S_OK);
    ASSERT_EQ(graph.control->Run(), S_OK);
    source = s.Get();
    // This plain reference is not managed by a ComPtr and is balanced by the Release at the end.
    // On leaving the block r and s go first and graph last, so the graph does the final release of
    // the renderer.
    s->AddRef(); // kept past the graph, to see that it was stopped and left
  }
  EXPECT_FALSE(*rendererAlive);
  ASSERT_TRUE(*sourceAlive);
  // The graph was still running when it was released, so letting go of it has to stop the filters,
  // disconnect them and tell them to leave.
  EXPECT_EQ(source->State(), State_Stopped);
  EXPECT_EQ(source->Leaves(), 1);
  EXPECT_FALSE(source->Out()->IsConnected());
  // Only the reference added by hand is left, and releasing it below destroys the filter.
  EXPECT_EQ(source->References(), 1u);
  source->Release();
  EXPECT_FALSE(*sourceAlive);
}

TEST(GraphEnumFilters, WalksTheFiltersAndNoticesChanges) {
  Graph graph;
  std::vector<ComPtr<FakeFilter>> filters;
  for (const wchar_t *name : {L"A", L"B", L"C"}) {
    filters.push_back(FakeFilter::Create("f", nullptr, 0, 1));
    ASSERT_EQ(graph.Add(filters.back(), name), S_OK);
  }
  ComPtr<IEnumFilters> enumerator;
  ASSERT_EQ(graph.builder->EnumFilters(enumerator.Put()), S_OK);

  IBaseFilter *got[4] = {};
  ULONG fetched = 0;
  // Asking for 4 of 3 filters hands over the 3 there are. S_FALSE says that fewer came than were
  // asked for, so fetched must be read to know how many entries are valid.
  ASSERT_EQ(enumerator->Next(4, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 3u);
  for (ULONG i = 0; i < fetched; ++i) {
    EXPECT_EQ(got[i], filters[i].Get());
    // Next adds a reference to each filter it returns, and the caller has to release it.
    got[i]->Release();
  }
  EXPECT_EQ(enumerator->Next(1, got, nullptr), S_FALSE);
  // The count may be left out only when asking for one filter, where the result alone says whether
  // it came. For 2 it is refused.
  EXPECT_EQ(enumerator->Next(2, got, nullptr), E_POINTER);

  ASSERT_EQ(enumerator->Reset(), S_OK);
  ASSERT_EQ(enumerator->Skip(1), S_OK);
  ComPtr<IEnumFilters> clone;
  // The clone takes over the position as well: after Reset and Skip(1) it stands at index 1, so
  // its first Next gives the second filter.
  ASSERT_EQ(enumerator->Clone(clone.Put()), S_OK);
  ASSERT_EQ(clone->Next(1, got, nullptr), S_OK);
  EXPECT_EQ(got[0], filters[1].Get());
  got[0]->Release();
  // The original still stands at index 1 with two filters ahead, fewer than the 5 to skip. The
  // clone's Next did not move it.
  EXPECT_EQ(enumerator->Skip(5), S_FALSE);

  auto late = FakeFilter::Create("f", nullptr, 0, 1);
  ASSERT_EQ(graph.Add(late, L"D"), S_OK);
  // The added filter makes the clone's view outdated, so it refuses to go on until it is reset.
  EXPECT_EQ(clone->Next(1, got, nullptr), VFW_E_ENUM_OUT_OF_SYNC);
  EXPECT_EQ(clone->Skip(1), VFW_E_ENUM_OUT_OF_SYNC);
  ASSERT_EQ(clone->Reset(), S_OK);
  // After Reset the enumerator sees the current list, with the late filter last, and all 4 can be
  // delivered.
  ASSERT_EQ(clone->Next(4, got, &fetched), S_OK);
  EXPECT_EQ(got[3], late.Get());
  for (ULONG i = 0; i < fetched; ++i) got[i]->Release();
}

TEST(GraphEnumFilters, TheEnumeratorKeepsTheGraphAlive) {
  ComPtr<IEnumFilters> enumerator;
  auto filter = FakeFilter::Create("f", nullptr, 0, 1);
  {
    Graph graph;
    ASSERT_EQ(graph.Add(filter, L"A"), S_OK);
    ASSERT_EQ(graph.builder->EnumFilters(enumerator.Put()), S_OK);
  }
  // The Graph object is gone, but the enumerator's reference keeps the underlying graph, so the
  // filter has not been told to leave.
  EXPECT_EQ(filter->Leaves(), 0);
  IBaseFilter *got = nullptr;
  ASSERT_EQ(enumerator->Next(1, &got, nullptr), S_OK);
  EXPECT_EQ(got, filter.Get());
  got->Release();
  enumerator.Reset();
  // Releasing the enumerator dropped the last reference to the graph, and only then did the filter
  // leave.
  EXPECT_EQ(filter->Leaves(), 1);
}

TEST(GraphMembership, FindFilterByNameChecksItsArguments) {
  Graph graph;
  ComPtr<IBaseFilter> found;
  EXPECT_EQ(graph.builder->FindFilterByName(nullptr, found.Put()), E_POINTER);
  EXPECT_EQ(graph.builder->FindFilterByName(L"A", nullptr), E_POINTER);
  EXPECT_EQ(graph.builder->FindFilterByName(L"A", found.Put()), VFW_E_NOT_FOUND);
}

} // namespace
} // namespace graphtest
