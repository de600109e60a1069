// Intelligent connection in the filter graph, against a filter mapper of the test's own: the
// candidates it names are created through CoCreateInstance in its order, the first that
// connects (all the way to a renderer, when rendering) is kept, the others leave the graph,
// and a pin nobody takes fails with a text naming its media type.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <objbase.h>

#include "FakeUnknown.h"
#include "MediaTypes.h"
#include "TestFilters.h"
#include "com/activation.h"
#include "dshow/comptr.h"
#include "dshow/graph.h"
#include "dshow/graphbuild.h"
#include "dshow/mapper.h"
#include "dshow/transform.h"

namespace tavrimo::host::test {
namespace {

using com::ComPtr;
using testfilters::FakeUnknown;
using testfilters::SelfDeletingFakeUnknown;

// Runs the graph builder's Connect and Render against filters that only agree on media types; no
// test here runs the graph. The fixture puts a fake mapper and three filter factories into the
// process's COM class table, then builds a graph holding a source whose pin offers subtype X. A
// test fills `mapper.candidates`, and each lookup by the graph passes from the mapper through an
// enumerator, a moniker and a property bag to a CLSID, which leads back to one of the factories.
// The factories' `created` counts, the mapper's `asked` list, the graph's members and the pins'
// peers then show what was tried and what was kept. The classes must be registered before a test
// connects anything, and revoked before the fixture that owns the factories is destroyed.
constexpr GUID kSubtypeX = com::MakeGuid("5A3F0C11-0000-4000-8000-000000000001");
constexpr GUID kSubtypeY = com::MakeGuid("5A3F0C11-0000-4000-8000-000000000002");
constexpr GUID kSubtypeZ = com::MakeGuid("5A3F0C11-0000-4000-8000-000000000003");
constexpr CLSID kConverterXY = com::MakeGuid("5A3F0C11-1000-4000-8000-000000000001");
constexpr CLSID kConverterXZ = com::MakeGuid("5A3F0C11-1000-4000-8000-000000000002");
constexpr CLSID kRefuser = com::MakeGuid("5A3F0C11-1000-4000-8000-000000000003");
// SetUp registers no factory for this class, so creating it fails and the graph has to go on to
// the next candidate.
constexpr CLSID kNobody = com::MakeGuid("5A3F0C11-1000-4000-8000-000000000004");

CMediaType VideoOf(const GUID &subtype) { return testfilters::BareType(MEDIATYPE_Video, subtype); }

// Takes `from`, gives `to`; `from` GUID_NULL refuses everything.
class Converter : public CTransformFilter {
public:
  Converter(const CLSID &clsid, const GUID &from, const GUID &to)
      : CTransformFilter(NAME("converter"), nullptr, clsid), from_(from), to_(to) {}
  HRESULT CheckInputType(const CMediaType *mt) override {
    // The last condition matters for the refuser, whose `from_` is GUID_NULL: without it, a video
    // type with a null subtype would compare equal and be accepted.
    return mt->majortype == MEDIATYPE_Video && mt->subtype == from_ && from_ != GUID_NULL
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT CheckTransform(const CMediaType *, const CMediaType *out) override {
    // Only the output is looked at here, as CheckInputType has already judged the input.
    return out->subtype == to_ ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  // One buffer of 64 bytes is enough for the pins to agree on an allocator, and no sample has to
  // fit a real picture. The allocator's own answer in `actual` is not needed.
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) override {
    props->cBuffers = 1;
    props->cbBuffer = 64;
    ALLOCATOR_PROPERTIES actual;
    return allocator->SetProperties(props, &actual);
  }
  HRESULT GetMediaType(int position, CMediaType *mt) override {
    if (position < 0) return E_INVALIDARG;
    // Position 0 is the one type offered, so position 1 already ends the list. VFW_S_NO_MORE_ITEMS
    // is a success code: a caller has to compare with S_OK, as SUCCEEDED would take it for another
    // type.
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    *mt = VideoOf(to_);
    return S_OK;
  }

private:
  GUID from_, to_;
};

// A renderer that takes one subtype, of any major type and format.
ComPtr<TestRenderer> SubtypeSink(const GUID &subtype) {
  ComPtr<TestRenderer> sink = TestRenderer::Create();
  sink->SetAcceptedTypes({testfilters::AcceptedType(GUID_NULL, subtype)});
  return sink;
}

// A class factory that makes filters with a function of the test's.
class FilterFactory final : public FakeUnknown<IClassFactory, &IID_IUnknown, &IID_IClassFactory> {
public:
  explicit FilterFactory(std::function<IBaseFilter *()> make) : make_(std::move(make)) {}
  STDMETHODIMP CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    // Counted once aggregation is ruled out and before the interface is asked for, so a filter
    // that later refuses to connect still counts as created.
    ++created;
    IBaseFilter *filter = make_();
    // The extra reference keeps the filter alive over the query. When the query succeeds the
    // caller's reference remains after Release; when it fails, Release drops the last one and the
    // filter goes away.
    filter->AddRef();
    const HRESULT hr = filter->QueryInterface(riid, ppv);
    filter->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
  int created = 0;

private:
  std::function<IBaseFilter *()> make_;
};

struct Candidate {
  CLSID clsid;
  std::wstring name;
  GUID takes; // the input subtype it is registered with
};

class FakeBag final
    : public SelfDeletingFakeUnknown<IPropertyBag, &IID_IUnknown, &IID_IPropertyBag> {
public:
  explicit FakeBag(const Candidate &c) : candidate_(c) {}
  // Answers the two properties a candidate has. The string is a fresh BSTR that passes to the
  // caller, who frees it with the VARIANT; another name gives E_INVALIDARG.
  STDMETHODIMP Read(LPCWSTR name, VARIANT *var, IErrorLog *) override {
    const std::wstring key = name;
    var->vt = VT_BSTR;
    if (key == L"CLSID")
      var->bstrVal = SysAllocString(com::GuidToWideString(candidate_.clsid).c_str());
    else if (key == L"FriendlyName")
      var->bstrVal = SysAllocString(candidate_.name.c_str());
    else
      return E_INVALIDARG;
    return S_OK;
  }
  STDMETHODIMP Write(LPCWSTR, VARIANT *) override { return E_NOTIMPL; }

private:
  Candidate candidate_;
};

class FakeMoniker final
    : public SelfDeletingFakeUnknown<dshow::BindingMoniker, &IID_IUnknown, &IID_IMoniker> {
public:
  explicit FakeMoniker(const Candidate &c) : candidate_(c) {}
  // The graph is to create the filter itself, through CoCreateInstance.
  STDMETHODIMP BindToObject(IBindCtx *, IMoniker *, REFIID, void **ppv) override {
    *ppv = nullptr;
    // A filter handed out here would bypass the factories and leave their counts at 0. The CLSID
    // in the bag from BindToStorage is the way that remains.
    return E_NOTIMPL;
  }
  STDMETHODIMP BindToStorage(IBindCtx *, IMoniker *, REFIID riid, void **ppv) override {
    return (new FakeBag(candidate_))->QueryInterface(riid, ppv);
  }
  STDMETHODIMP GetDisplayName(IBindCtx *, IMoniker *, LPWSTR *) override { return E_NOTIMPL; }

private:
  Candidate candidate_;
};

class FakeMonikers final
    : public SelfDeletingFakeUnknown<IEnumMoniker, &IID_IUnknown, &IID_IEnumMoniker> {
public:
  explicit FakeMonikers(std::vector<Candidate> c) : candidates_(std::move(c)) {}
  // Hands out up to `count` monikers, each with a reference that the caller releases, and moves
  // `next_` on past them. With two candidates left, Next(3) fills two entries, sets `fetched` to 2
  // and returns S_FALSE, and the call after that gives 0.
  STDMETHODIMP Next(ULONG count, IMoniker **out, ULONG *fetched) override {
    ULONG n = 0;
    while (n < count && next_ < candidates_.size()) {
      out[n] = new FakeMoniker(candidates_[next_++]);
      out[n++]->AddRef();
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG count) override {
    next_ += count;
    return S_OK;
  }
  STDMETHODIMP Reset() override {
    next_ = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(IEnumMoniker **) override { return E_NOTIMPL; }

private:
  std::vector<Candidate> candidates_;
  size_t next_ = 0;
};

// Names the candidates, in the order given (the real mapper's merit order), whose registered
// input subtype is among the types asked for; records what it was asked.
class FakeMapper final : public FakeUnknown<IFilterMapper2, &IID_IUnknown, &IID_IFilterMapper2> {
public:
  STDMETHODIMP CreateCategory(REFCLSID, DWORD, LPCWSTR) override { return E_NOTIMPL; }
  STDMETHODIMP UnregisterFilter(const CLSID *, LPCWSTR, REFCLSID) override { return E_NOTIMPL; }
  STDMETHODIMP RegisterFilter(REFCLSID, LPCWSTR, IMoniker **, const CLSID *, LPCWSTR,
                              const REGFILTER2 *) override {
    return E_NOTIMPL;
  }
  // `types` is a flat array of pairs, major type at 2t and subtype at 2t + 1, so `inputTypes`
  // counts pairs and not GUIDs. Merit, exact matching and the output types are ignored. Matching
  // is literal, with no wildcards: a request for video of subtype Z finds none of the candidates
  // in these tests, as they are all registered for X, and gets an empty enumerator with S_OK.
  STDMETHODIMP EnumMatchingFilters(IEnumMoniker **out, DWORD, BOOL, DWORD, BOOL inputNeeded,
                                   DWORD inputTypes, const GUID *types, const REGPINMEDIUM *,
                                   const CLSID *, BOOL, BOOL, DWORD, const GUID *,
                                   const REGPINMEDIUM *, const CLSID *) override {
    std::vector<Candidate> matching;
    for (DWORD t = 0; t < inputTypes; ++t) asked.push_back({types[2 * t], types[2 * t + 1]});
    for (const Candidate &c : candidates)
      for (DWORD t = 0; inputNeeded && t < inputTypes; ++t)
        if (types[2 * t] == MEDIATYPE_Video && types[2 * t + 1] == c.takes) {
          matching.push_back(c);
          // A candidate is listed once even if several of the types asked for match it; otherwise
          // the graph could create it twice and the counts would be off.
          break;
        }
    *out = new FakeMonikers(std::move(matching));
    (*out)->AddRef();
    return S_OK;
  }
  std::vector<Candidate> candidates;
  std::vector<std::pair<GUID, GUID>> asked;
};

// Hands out the same mapper on every creation, so `asked` gathers the questions of a whole test
// and a change to `candidates` is seen by the next lookup. The pointer owns nothing: the fixture
// declares the mapper before this factory, so it outlives it.
class FakeMapperFactory final
    : public FakeUnknown<IClassFactory, &IID_IUnknown, &IID_IClassFactory> {
public:
  explicit FakeMapperFactory(FakeMapper *mapper) : mapper_(mapper) {}
  STDMETHODIMP CreateInstance(IUnknown *, REFIID riid, void **ppv) override {
    return mapper_->QueryInterface(riid, ppv);
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }

private:
  FakeMapper *mapper_;
};

class IntelligentConnect : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    // The program's own mapper may hold this CLSID already, so it is taken out before the fake
    // goes in. TearDown puts it back for the tests that follow.
    com::RevokeSystemClass(CLSID_FilterMapper2);
    ASSERT_EQ(com::RegisterSystemClass(CLSID_FilterMapper2, &mapperFactory), S_OK);
    ASSERT_EQ(com::RegisterSystemClass(kConverterXY, &xy), S_OK);
    ASSERT_EQ(com::RegisterSystemClass(kConverterXZ, &xz), S_OK);
    ASSERT_EQ(com::RegisterSystemClass(kRefuser, &refuser), S_OK);
    ASSERT_EQ(dshow::CreateFilterGraph(graph.Put()), S_OK);
    ASSERT_EQ(graph->AddFilter(source.Get(), L"source"), S_OK);
  }
  void TearDown() override {
    // googletest calls TearDown even when an assertion in SetUp failed, so there may be no graph
    // yet.
    if (graph) {
      // The members are collected before anything changes, because a filter enumerator goes out of
      // step once the graph is altered. The list also holds a reference to each filter until the
      // graph itself is gone.
      std::vector<ComPtr<IBaseFilter>> members = Members();
      for (const ComPtr<IBaseFilter> &filter : members) {
        ComPtr<IEnumPins> pins;
        filter->EnumPins(pins.Put());
        IPin *pin = nullptr;
        ULONG fetched = 0;
        while (pins && pins->Next(1, &pin, &fetched) == S_OK) {
          // Disconnect undoes one side of a connection only. The loops reach both sides since they
          // visit each pin of each member; for a pin that is not connected the call does nothing,
          // and its result is ignored.
          graph->Disconnect(pin);
          pin->Release();
        }
      }
      for (const ComPtr<IBaseFilter> &filter : members) graph->RemoveFilter(filter.Get());
      graph.Reset();
    }
    // The class table refers to factories that are members of this fixture, so they have to leave
    // it before the fixture dies.
    for (const CLSID *clsid : {&kConverterXY, &kConverterXZ, &kRefuser, &CLSID_FilterMapper2})
      com::RevokeSystemClass(*clsid);
    dshow::RegisterFilterMapperClass();
    CoUninitialize();
  }

  std::vector<ComPtr<IBaseFilter>> Members() {
    std::vector<ComPtr<IBaseFilter>> members;
    ComPtr<IEnumFilters> filters;
    graph->EnumFilters(filters.Put());
    IBaseFilter *filter = nullptr;
    ULONG fetched = 0;
    while (filters && filters->Next(1, &filter, &fetched) == S_OK)
      members.push_back(ComPtr<IBaseFilter>::Attach(filter));
    return members;
  }
  std::vector<std::string> MemberNames() {
    std::vector<std::string> names;
    for (const ComPtr<IBaseFilter> &filter : Members()) {
      FILTER_INFO info{};
      filter->QueryFilterInfo(&info);
      // QueryFilterInfo returns the graph with a reference added, which would keep the graph alive
      // if it were not released here.
      if (info.pGraph) info.pGraph->Release();
      std::string name;
      // Narrowing each character by a cast is enough because the names used here are plain ASCII.
      for (const WCHAR *c = info.achName; *c; ++c) name += static_cast<char>(*c);
      names.push_back(name);
    }
    return names;
  }
  // The filter on the far side of a pin, by its CLSID; GUID_NULL when unconnected.
  static CLSID PeerClass(IPin *pin) {
    ComPtr<IPin> peer;
    CLSID clsid = GUID_NULL;
    if (FAILED(pin->ConnectedTo(peer.Put())) || !peer) return clsid;
    PIN_INFO info{};
    peer->QueryPinInfo(&info);
    if (info.pFilter) {
      info.pFilter->GetClassID(&clsid);
      // QueryPinInfo adds a reference to the owning filter, and it has to be given back.
      info.pFilter->Release();
    }
    return clsid;
  }

  // googletest builds a new fixture for each test, so the counts start at 0 and `asked` starts
  // empty. The order of declaration matters: `mapperFactory` takes the address of `mapper`.
  FakeMapper mapper;
  FakeMapperFactory mapperFactory{&mapper};
  FilterFactory xy{[] { return new Converter(kConverterXY, kSubtypeX, kSubtypeY); }};
  FilterFactory xz{[] { return new Converter(kConverterXZ, kSubtypeX, kSubtypeZ); }};
  FilterFactory refuser{[] { return new Converter(kRefuser, GUID_NULL, kSubtypeY); }};
  ComPtr<PushSource> source = PushSource::Create(VideoOf(kSubtypeX), 64);
  ComPtr<TestRenderer> sink = SubtypeSink(kSubtypeY);
  ComPtr<IGraphBuilder> graph;
};

TEST_F(IntelligentConnect, RenderKeepsTheFirstCandidateThatConnectsAllTheWay) {
  ASSERT_EQ(graph->AddFilter(sink.Get(), L"sink"), S_OK);
  // In merit order: one that refuses the type, one whose output nothing renders, then the
  // one that reaches the sink; a class nobody registered is passed over.
  mapper.candidates = {{kNobody, L"nobody", kSubtypeX},
                       {kRefuser, L"refuser", kSubtypeX},
                       {kConverterXZ, L"x to z", kSubtypeX},
                       {kConverterXY, L"x to y", kSubtypeX}};
  // S_OK is asked for exactly, since Render also has success codes for a partial result.
  ASSERT_EQ(graph->Render(source->Pin()), S_OK) << dshow::GraphBuildErrorText();
  // Candidates failed on the way to this success, and none of their failures may remain in the
  // text.
  EXPECT_EQ(dshow::GraphBuildErrorText(), "");

  // The mapper was asked for the pin's own type.
  ASSERT_FALSE(mapper.asked.empty());
  // Only the first question is compared, as the graph may ask again for the output of a converter
  // it is trying, such as Z after "x to z".
  EXPECT_TRUE(mapper.asked.front() == std::make_pair(MEDIATYPE_Video, kSubtypeX));
  // Each candidate that exists was created, in order, and only the last stayed.
  EXPECT_EQ(refuser.created, 1);
  EXPECT_EQ(xz.created, 1);
  EXPECT_EQ(xy.created, 1);
  // The list is exact, so it also shows that the refuser and "x to z" were removed again.
  EXPECT_EQ(MemberNames(), (std::vector<std::string>{"source", "sink", "x to y"}));
  EXPECT_EQ(PeerClass(source->Pin()), kConverterXY);
  EXPECT_EQ(PeerClass(sink->Pin()), kConverterXY);
}

TEST_F(IntelligentConnect, AFilterAlreadyInTheGraphComesBeforeTheMapper) {
  ComPtr<TestRenderer> direct = SubtypeSink(kSubtypeX);
  ASSERT_EQ(graph->AddFilter(direct.Get(), L"direct"), S_OK);
  mapper.candidates = {{kConverterXY, L"x to y", kSubtypeX}};
  ASSERT_EQ(graph->Render(source->Pin()), S_OK) << dshow::GraphBuildErrorText();
  // The converter would accept X as well, so a count of 0 shows that the mapper's candidate was
  // not even created while "direct" could take the pin.
  EXPECT_EQ(xy.created, 0);
  EXPECT_EQ(MemberNames(), (std::vector<std::string>{"source", "direct"}));
}

TEST_F(IntelligentConnect, RenderThatNothingTakesNamesThePinAndItsMediaType) {
  ASSERT_EQ(graph->AddFilter(sink.Get(), L"sink"), S_OK);
  // Nothing registered for the type at all.
  EXPECT_EQ(graph->Render(source->Pin()), VFW_E_CANNOT_RENDER);
  std::string text = dshow::GraphBuildErrorText();
  EXPECT_NE(text.find("MEDIATYPE_Video / " + com::GuidToString(kSubtypeX)), std::string::npos)
      << text;
  EXPECT_NE(text.find("'source'"), std::string::npos) << text;
  EXPECT_NE(text.find("no registered filter"), std::string::npos) << text;

  // A candidate that connects but leads nowhere is taken out again, and the text says where
  // the chain stopped.
  mapper.candidates = {{kConverterXZ, L"x to z", kSubtypeX}};
  // The same pin is rendered a second time, which works only if the first failure left it
  // unconnected.
  EXPECT_EQ(graph->Render(source->Pin()), VFW_E_CANNOT_RENDER);
  text = dshow::GraphBuildErrorText();
  EXPECT_NE(text.find("'x to z'"), std::string::npos) << text;
  // The type named is Z, which the converter at the end of the chain offers, and not the X of the
  // pin that was to be rendered.
  EXPECT_NE(text.find(com::GuidToString(kSubtypeZ)), std::string::npos) << text;
  EXPECT_EQ(MemberNames(), (std::vector<std::string>{"source", "sink"}));
  EXPECT_EQ(PeerClass(source->Pin()), GUID_NULL);
}

TEST_F(IntelligentConnect, ADirectConnectAfterAFailedRenderLeavesNoFailureText) {
  ASSERT_EQ(graph->AddFilter(sink.Get(), L"sink"), S_OK);
  EXPECT_EQ(graph->Render(source->Pin()), VFW_E_CANNOT_RENDER);
  // Without a text to begin with, the last check of this test would prove nothing.
  ASSERT_NE(dshow::GraphBuildErrorText(), "");
  ComPtr<TestRenderer> direct = SubtypeSink(kSubtypeX);
  ASSERT_EQ(graph->AddFilter(direct.Get(), L"direct"), S_OK);
  ASSERT_EQ(graph->Connect(source->Pin(), direct->Pin()), S_OK);
  EXPECT_EQ(dshow::GraphBuildErrorText(), "");
}

TEST_F(IntelligentConnect, ConnectPutsARegisteredFilterBetweenPinsThatDoNotMatch) {
  ASSERT_EQ(graph->AddFilter(sink.Get(), L"sink"), S_OK);
  // "x to z" comes first and accepts the source's X, but its Z cannot enter the sink, which takes
  // Y. The graph has to undo it and go on to "x to y".
  mapper.candidates = {{kConverterXZ, L"x to z", kSubtypeX}, {kConverterXY, L"x to y", kSubtypeX}};
  ASSERT_EQ(graph->Connect(source->Pin(), sink->Pin()), S_OK) << dshow::GraphBuildErrorText();
  EXPECT_EQ(MemberNames(), (std::vector<std::string>{"source", "sink", "x to y"}));
  EXPECT_EQ(PeerClass(sink->Pin()), kConverterXY);
}

TEST_F(IntelligentConnect, ConnectWithNoFilterInBetweenKeepsTheDirectAnswer) {
  ASSERT_EQ(graph->AddFilter(sink.Get(), L"sink"), S_OK);
  mapper.candidates = {{kConverterXZ, L"x to z", kSubtypeX}};
  const HRESULT hr = graph->Connect(source->Pin(), sink->Pin());
  // The exact code is left open; what counts is that the call fails and that the text names the
  // sink.
  EXPECT_TRUE(FAILED(hr));
  EXPECT_NE(dshow::GraphBuildErrorText().find("'sink'"), std::string::npos)
      << dshow::GraphBuildErrorText();
  // "x to z" could connect to the source but not to the sink, so it must not stay behind.
  EXPECT_EQ(MemberNames(), (std::vector<std::string>{"source", "sink"}));
}

} // namespace
} // namespace tavrimo::host::test
