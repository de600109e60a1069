// CTransformFilter's connection side through a pass-through filter: the order and locks of
// the calls a filter gets, the choice of output type, allocator agreement and the way quality
// messages travel upstream.
#include <gtest/gtest.h>

#include "TransformChain.h"

namespace dshowtest {
namespace {

using Names = std::vector<std::string>;

// The recorded calls are compared as whole lists, so an additional, missing or reordered call
// fails the test. A derived filter may rely on this order, for example on having its input type
// set before it is asked for output types.
TEST(TransformConnect, CallsComeInTheFrameworkOrderUnderTheFilterLock) {
  TransformChain chain;
  ASSERT_EQ(chain.ConnectInput(), S_OK);
  EXPECT_EQ(chain.filter->CallNames(),
            (Names{"CheckConnect in", "CheckInputType", "SetMediaType in", "CompleteConnect in"}));
  // Clears the input's calls, so the list and the lock check below cover the output connection
  // alone.
  chain.filter->ClearCalls();

  ASSERT_EQ(chain.ConnectOutput(), S_OK);
  // The output type is offered, tested against the input, and the connection completed
  // before the allocator is agreed.
  EXPECT_EQ(chain.filter->CallNames(),
            (Names{"GetMediaType 0", "CheckConnect out", "CheckTransform", "SetMediaType out",
                   "CompleteConnect out", "DecideBufferSize"}));
  for (const Call &call : chain.filter->Calls()) {
    SCOPED_TRACE(call.name);
    EXPECT_TRUE(call.filterLock);
  }
  EXPECT_TRUE(chain.filter->GetMediaTypeGotEmptyTypes());
  EXPECT_EQ(chain.renderer->ConnectionType(), VideoType(MEDIASUBTYPE_RGB32));

  AM_MEDIA_TYPE mt{};
  // ConnectionMediaType fills mt with a copy that the caller owns, hence the FreeMediaType below.
  // The CMediaType in the comparison is a separate deep copy that frees itself.
  ASSERT_EQ(chain.filter->In()->ConnectionMediaType(&mt), S_OK);
  EXPECT_EQ(CMediaType(mt), StreamType());
  FreeMediaType(mt);
}

// A transform can only name its output types once it knows its input. Without a given type the
// attempt just has to fail; with a full type the exact error is fixed. In both cases the filter is
// never asked for a type, and both pins end up unconnected.
TEST(TransformConnect, OutputOffersNothingWhileTheInputIsUnconnected) {
  TransformChain chain;
  EXPECT_TRUE(FAILED(chain.ConnectOutput()));
  CMediaType full = VideoType(MEDIASUBTYPE_RGB32);
  EXPECT_EQ(chain.ConnectOutput(&full), E_UNEXPECTED);
  EXPECT_EQ(CountCalls(chain.filter.Get(), "GetMediaType 0"), 0u);
  // ConnectedTo hands out a reference only when it succeeds. It must fail here, so there is
  // nothing to release.
  IPin *peer = nullptr;
  EXPECT_EQ(chain.filter->Out()->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(chain.renderer->Pin()->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
}

TEST(TransformConnect, InputRefusesATypeCheckInputTypeRefuses) {
  TransformChain chain;
  // The source offers a stream type, so asking for audio makes CheckInputType refuse it. The
  // refusal has to come before SetMediaType, or the filter would keep a type from a connection
  // that never came about.
  chain.filter->SetInputMajorType(MEDIATYPE_Audio);
  EXPECT_EQ(chain.ConnectInput(), VFW_E_NO_ACCEPTABLE_TYPES);
  EXPECT_EQ(CountCalls(chain.filter.Get(), "SetMediaType in"), 0u);
  IPin *peer = nullptr;
  EXPECT_EQ(chain.source->Pin()->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(chain.filter->In()->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
}

// One attempt to connect the output. A null chosen means that it must fail and leave both pins
// unconnected.
struct OutputTypeCase {
  const char *name;
  std::vector<GUID> rendererOffers;  // subtypes of video types the renderer prefers
  std::vector<GUID> rendererAccepts; // subtypes; empty: any video type
  const GUID *connectWith;           // a full type to connect with, or null
  bool partialVideo;                 // connect with {Video, any subtype, any format}
  HRESULT expected;
  const GUID *chosen; // the subtype the connection ends up with
};

class TransformOutputType : public testing::TestWithParam<OutputTypeCase> {};

TEST_P(TransformOutputType, FollowsTheConnectionProtocol) {
  const OutputTypeCase &c = GetParam();
  TransformChain chain;
  // The order matters: the filter offers YUY2 first and RGB32 second. UYVY is not in the list, so
  // the cases use it as the type CheckTransform refuses.
  chain.filter->SetOutputTypes({VideoType(MEDIASUBTYPE_YUY2), VideoType(MEDIASUBTYPE_RGB32)});
  std::vector<CMediaType> offers;
  for (const GUID &subtype : c.rendererOffers) offers.push_back(VideoType(subtype));
  chain.renderer->SetOfferedTypes(offers);
  std::vector<CMediaType> accepts;
  for (const GUID &subtype : c.rendererAccepts) accepts.push_back(VideoType(subtype));
  // A type with only its major type set works as a pattern that any video type fits.
  if (accepts.empty()) accepts.push_back(CMediaType(&MEDIATYPE_Video));
  chain.renderer->SetAcceptedTypes(accepts);
  ASSERT_EQ(chain.ConnectInput(), S_OK);

  // Stays empty, and is not passed on, when the case gives no type. No case sets both connectWith
  // and partialVideo; if one did, the partial type would replace the full one.
  CMediaType given;
  if (c.connectWith) given = VideoType(*c.connectWith);
  if (c.partialVideo) given = CMediaType(&MEDIATYPE_Video);
  const bool withType = c.connectWith || c.partialVideo;
  EXPECT_EQ(chain.ConnectOutput(withType ? &given : nullptr), c.expected);
  if (c.chosen) {
    EXPECT_EQ(*chain.renderer->ConnectionType().Subtype(), *c.chosen);
    // The choice is read from both ends, since each pin keeps its own copy of the connection's
    // type.
    CMediaType current = chain.filter->OutputPin()->CurrentMediaType();
    EXPECT_EQ(*current.Subtype(), *c.chosen);
  } else {
    IPin *peer = nullptr;
    EXPECT_EQ(chain.filter->Out()->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(chain.renderer->Pin()->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
  }
}

// The renderer's offers are tried before the filter's own types: RGB32 wins when the renderer
// offers it, although the filter lists YUY2 first. An offer that CheckTransform refuses, such as
// UYVY, does not end the search, which goes on with YUY2. A full type that is given leaves no such
// way out, so UYVY fails at once.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransformOutputType,
    testing::Values(
        OutputTypeCase{"OwnFirstTypeWhenTheRendererOffersNone",
                       {},
                       {},
                       nullptr,
                       false,
                       S_OK,
                       &MEDIASUBTYPE_YUY2},
        OutputTypeCase{"RendererPreferredTypeFirst",
                       {MEDIASUBTYPE_RGB32},
                       {},
                       nullptr,
                       false,
                       S_OK,
                       &MEDIASUBTYPE_RGB32},
        OutputTypeCase{"OwnTypesWhenCheckTransformRefusesTheRenderers",
                       {MEDIASUBTYPE_UYVY},
                       {},
                       nullptr,
                       false,
                       S_OK,
                       &MEDIASUBTYPE_YUY2},
        OutputTypeCase{"NextOwnTypeWhenTheRendererRefusesTheFirst",
                       {},
                       {MEDIASUBTYPE_RGB32},
                       nullptr,
                       false,
                       S_OK,
                       &MEDIASUBTYPE_RGB32},
        OutputTypeCase{"NoTypeBothSidesTake",
                       {},
                       {MEDIASUBTYPE_UYVY},
                       nullptr,
                       false,
                       VFW_E_NO_ACCEPTABLE_TYPES,
                       nullptr},
        OutputTypeCase{
            "GivenFullType", {}, {}, &MEDIASUBTYPE_RGB32, false, S_OK, &MEDIASUBTYPE_RGB32},
        OutputTypeCase{"GivenFullTypeCheckTransformRefuses",
                       {},
                       {},
                       &MEDIASUBTYPE_UYVY,
                       false,
                       VFW_E_TYPE_NOT_ACCEPTED,
                       nullptr},
        OutputTypeCase{
            "GivenPartialTypeTakesTheFirstMatch", {}, {}, nullptr, true, S_OK, &MEDIASUBTYPE_YUY2}),
    [](const testing::TestParamInfo<OutputTypeCase> &info) { return info.param.name; });

// QueryAccept can come while the filter streams, so the filter's checks run with neither the
// filter lock nor the receive lock held. A check that needs steady state has to take care of that
// itself.
TEST(TransformConnect, QueryAcceptAsksTheFilterWithoutALock) {
  TransformChain chain;
  ASSERT_EQ(chain.Connect(), S_OK);
  chain.filter->ClearCalls();
  CMediaType stream = StreamType();
  EXPECT_EQ(chain.filter->In()->QueryAccept(&stream), S_OK);
  // With the output connected, the transform to the output's type decides too.
  EXPECT_EQ(chain.filter->CallNames(), (Names{"CheckInputType", "CheckTransform"}));
  for (const Call &call : chain.filter->Calls()) {
    SCOPED_TRACE(call.name);
    EXPECT_FALSE(call.filterLock);
    EXPECT_FALSE(call.receiveLock);
  }
  CMediaType audio(&MEDIATYPE_Audio);
  // A refusal is S_FALSE, which is a success code. Callers must compare with S_OK, because
  // SUCCEEDED would take the refusal for a yes.
  EXPECT_EQ(chain.filter->In()->QueryAccept(&audio), S_FALSE);
  CMediaType rgb = VideoType(MEDIASUBTYPE_RGB32);
  EXPECT_EQ(chain.filter->Out()->QueryAccept(&rgb), S_OK);
  CMediaType uyvy = VideoType(MEDIASUBTYPE_UYVY);
  EXPECT_EQ(chain.filter->Out()->QueryAccept(&uyvy), S_FALSE);
}

// The properties are written in the order of the structure: number of buffers, size, alignment,
// prefix.
struct AllocatorCase {
  const char *name;
  bool requirements;              // the renderer states requirements
  ALLOCATOR_PROPERTIES need;      // ... these
  bool refuseOwnAllocator;        // the renderer has no allocator to offer
  ALLOCATOR_PROPERTIES requested; // what DecideBufferSize is handed
  ALLOCATOR_PROPERTIES granted;   // what the allocator grants the filter's request
};

class TransformAllocator : public testing::TestWithParam<AllocatorCase> {};

TEST_P(TransformAllocator, IsAgreedWithTheDownstreamRequirements) {
  const AllocatorCase &c = GetParam();
  TransformChain chain;
  // The filter asks for at least 2 buffers of 64 bytes; the granted values combine this with what
  // the renderer needs.
  chain.filter->SetOutputBuffers(2, 64);
  if (c.requirements) chain.renderer->SetAllocatorRequirements(c.need);
  if (c.refuseOwnAllocator) chain.renderer->RefuseOwnAllocator();
  ASSERT_EQ(chain.Connect(), S_OK);

  // The structure has no comparison operator, so the fields are compared one by one.
  auto same = [](const ALLOCATOR_PROPERTIES &a, const ALLOCATOR_PROPERTIES &b) {
    return a.cBuffers == b.cBuffers && a.cbBuffer == b.cbBuffer && a.cbAlign == b.cbAlign &&
           a.cbPrefix == b.cbPrefix;
  };
  EXPECT_TRUE(same(chain.filter->RequestedProperties(), c.requested));
  EXPECT_TRUE(same(chain.filter->GrantedProperties(), c.granted));
  // The renderer must be told the values that were granted, not those that were requested, since
  // it may plan its buffers by them.
  auto notified = chain.renderer->NotifiedProperties();
  ASSERT_TRUE(notified.has_value());
  EXPECT_TRUE(same(*notified, c.granted));

  // Whichever allocator it is, the output's buffers come from it once streaming.
  IMemAllocator *allocator = chain.renderer->NotifiedAllocator();
  ASSERT_NE(allocator, nullptr);
  ALLOCATOR_PROPERTIES props{};
  // Asks the allocator itself as well, to show that the properties reported to the renderer are
  // the ones in force.
  ASSERT_EQ(allocator->GetProperties(&props), S_OK);
  EXPECT_TRUE(same(props, c.granted));
}

// Without requirements the alignment still arrives as 1, since 0 is not a usable alignment. In the
// second case the larger of 100 and 64 is 100, rounded up to a multiple of 16: 112. In the third,
// size and prefix are rounded together: 64 + 4 = 68 goes up to 72, and taking off the prefix of 4
// leaves 68. In the last, 4 buffers from the renderer meet 64 bytes from the filter.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransformAllocator,
    testing::Values(AllocatorCase{"NoRequirements", false, {}, false, {0, 0, 1, 0}, {2, 64, 1, 0}},
                    AllocatorCase{"RendererNeedsMoreAndAligned",
                                  true,
                                  {3, 100, 16, 0},
                                  false,
                                  {3, 100, 16, 0},
                                  {3, 112, 16, 0}},
                    AllocatorCase{"PrefixCountsTowardsTheAlignment",
                                  true,
                                  {1, 10, 8, 4},
                                  false,
                                  {1, 10, 8, 4},
                                  {2, 68, 8, 4}},
                    AllocatorCase{"OwnAllocatorWhenTheRendererHasNone",
                                  true,
                                  {4, 32, 1, 0},
                                  true,
                                  {4, 32, 1, 0},
                                  {4, 64, 1, 0}}),
    [](const testing::TestParamInfo<AllocatorCase> &info) { return info.param.name; });

struct QualityCase {
  const char *name;
  HRESULT alterQuality;
  HRESULT notifyResult; // what the renderer's message comes back with
  bool reachesSource;
};

class TransformQuality : public testing::TestWithParam<QualityCase> {};

// AlterQuality sees the message exactly once in each case, and its result decides the rest.
// S_FALSE means not dealt with, so the message goes on to the source; S_OK ends it at the filter;
// a failure goes back to the renderer and nothing is sent upstream.
TEST_P(TransformQuality, GoesToAlterQualityAndUpstreamOnSFalse) {
  const QualityCase &c = GetParam();
  TransformChain chain;
  ASSERT_EQ(chain.Connect(), S_OK);
  chain.filter->SetAlterQualityResult(c.alterQuality);
  // Late and TimeStamp are in units of 100 ns, so 250000 means 25 ms late. Proportion is in
  // thousandths: 800 asks for 80 percent of the present rate. The four values differ, so a
  // mixed-up field would show.
  Quality q{Famine, 800, 250000, 1234};
  EXPECT_EQ(chain.renderer->SendQuality(q), c.notifyResult);

  const auto seen = chain.filter->QualityMessages();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Late, 250000);
  const auto upstream = chain.source->QualityMessages();
  // Also the guard for the index below: upstream[0] is read only if a message has arrived.
  ASSERT_EQ(upstream.size(), c.reachesSource ? 1u : 0u);
  if (c.reachesSource) {
    EXPECT_EQ(upstream[0].Type, Famine);
    EXPECT_EQ(upstream[0].Proportion, 800);
    EXPECT_EQ(upstream[0].Late, 250000);
    EXPECT_EQ(upstream[0].TimeStamp, 1234);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TransformQuality,
                         testing::Values(QualityCase{"PassedOn", S_FALSE, S_OK, true},
                                         QualityCase{"HandledByTheFilter", S_OK, S_OK, false},
                                         QualityCase{"FailureComesBack", E_FAIL, E_FAIL, false}),
                         [](const testing::TestParamInfo<QualityCase> &info) {
                           return info.param.name;
                         });

// A pin has both an id and a name, and they differ. FindPin goes by the id, so "In" finds the
// input pin while its name "XForm In" finds nothing.
TEST(TransformConnect, PinsAnswerTheirNamesAndIds) {
  auto filter = PassThroughFilter::Create();
  EXPECT_EQ(filter->GetPinCount(), 2);
  struct Expected {
    const wchar_t *id;
    const wchar_t *name;
    PIN_DIRECTION dir;
  };
  for (const Expected &e : {Expected{L"In", L"XForm In", PINDIR_INPUT},
                            Expected{L"Out", L"XForm Out", PINDIR_OUTPUT}}) {
    IPin *pin = nullptr;
    ASSERT_EQ(filter->FindPin(e.id, &pin), S_OK);
    PIN_INFO info{};
    ASSERT_EQ(pin->QueryPinInfo(&info), S_OK);
    EXPECT_EQ(std::wstring(info.achName), e.name);
    EXPECT_EQ(info.dir, e.dir);
    EXPECT_EQ(info.pFilter, static_cast<IBaseFilter *>(filter.Get()));
    // QueryPinInfo adds a reference to the filter it returns. Without this release the filter
    // would outlive the test.
    info.pFilter->Release();
    LPWSTR id = nullptr;
    ASSERT_EQ(pin->QueryId(&id), S_OK);
    EXPECT_EQ(std::wstring(id), e.id);
    // The id string is allocated for the caller, who frees it with the COM task allocator.
    CoTaskMemFree(id);
    pin->Release();
  }
  IPin *none = nullptr;
  EXPECT_EQ(filter->FindPin(L"XForm In", &none), VFW_E_NOT_FOUND);
  // On failure the out pointer must be null, so that a caller who tests only the pointer is not
  // misled.
  EXPECT_EQ(none, nullptr);
}

// What the pin upstream of the transform is asked to seek: each call recorded.
class RecordingSeeking final : public CUnknown, public IMediaSeeking {
public:
  // A CUnknown starts with a count of zero and deletes itself when its last reference goes, so it
  // has to be created with new and held by a reference soon after.
  RecordingSeeking() : CUnknown(NAME("RecordingSeeking"), nullptr) {}
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override {
    // GetInterface adds the reference for the caller. The cast picks the IMediaSeeking base, whose
    // address may differ from that of the object.
    if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking *>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP GetCapabilities(DWORD *c) override {
    *c = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanGetDuration;
    return S_OK;
  }
  STDMETHODIMP CheckCapabilities(DWORD *) override { return E_NOTIMPL; }
  STDMETHODIMP IsFormatSupported(const GUID *f) override {
    return *f == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
  }
  STDMETHODIMP QueryPreferredFormat(GUID *) override { return E_NOTIMPL; }
  STDMETHODIMP GetTimeFormat(GUID *) override { return E_NOTIMPL; }
  STDMETHODIMP IsUsingTimeFormat(const GUID *) override { return E_NOTIMPL; }
  STDMETHODIMP SetTimeFormat(const GUID *) override { return E_NOTIMPL; }
  STDMETHODIMP GetDuration(LONGLONG *d) override {
    *d = 123456789;
    return S_OK;
  }
  STDMETHODIMP GetStopPosition(LONGLONG *) override { return E_NOTIMPL; }
  STDMETHODIMP GetCurrentPosition(LONGLONG *) override { return E_NOTIMPL; }
  STDMETHODIMP ConvertTimeFormat(LONGLONG *, const GUID *, LONGLONG, const GUID *) override {
    return E_NOTIMPL;
  }
  // Only the current position and its flags are recorded. The stop pointer is never read, so the
  // caller may pass null for it. The current pointer must be valid.
  STDMETHODIMP SetPositions(LONGLONG *current, DWORD currentFlags, LONGLONG *, DWORD) override {
    seekedTo = *current;
    seekFlags = currentFlags;
    return S_OK;
  }
  STDMETHODIMP GetPositions(LONGLONG *, LONGLONG *) override { return E_NOTIMPL; }
  STDMETHODIMP GetAvailable(LONGLONG *, LONGLONG *) override { return E_NOTIMPL; }
  STDMETHODIMP SetRate(double) override { return E_NOTIMPL; }
  STDMETHODIMP GetRate(double *) override { return E_NOTIMPL; }
  STDMETHODIMP GetPreroll(LONGLONG *) override { return E_NOTIMPL; }

  // No seek in the test goes to -1, so this value means that SetPositions has not been called.
  LONGLONG seekedTo = -1;
  DWORD seekFlags = 0;
};

// A graph seeks through its renderers, which ask the pin they are connected to; a transform
// holds no position, so its output pin hands each call to the pin upstream of its input.
TEST(TransformConnect, TheOutputPinPassesSeekingUpstream) {
  TransformChain chain;
  // The plain pointer is for reading the record later. It owns nothing: the object lives through
  // the reference that keep takes below.
  auto *upstream = new RecordingSeeking;
  ComPtr<IMediaSeeking> keep;
  ASSERT_EQ(upstream->NonDelegatingQueryInterface(IID_IMediaSeeking, keep.PutVoid()), S_OK);
  chain.source->SourcePin()->SetSeeking(keep.Get());

  ComPtr<IMediaSeeking> seeking;
  // Fetched before the input is connected and used unchanged afterwards. The same object first
  // answers E_NOTIMPL and then the real duration, so it has to look for the upstream pin at each
  // call and not just once when it is made.
  ASSERT_EQ(chain.filter->Out()->QueryInterface(IID_IMediaSeeking, seeking.PutVoid()), S_OK);
  LONGLONG duration = 0;
  // Nothing upstream yet.
  EXPECT_EQ(seeking->GetDuration(&duration), E_NOTIMPL);

  ASSERT_EQ(chain.ConnectInput(), S_OK);
  ASSERT_EQ(seeking->GetDuration(&duration), S_OK);
  EXPECT_EQ(duration, 123456789);
  // Five seconds, at 10,000,000 units of 100 ns to the second.
  LONGLONG to = 5 * 10000000LL;
  ASSERT_EQ(
      seeking->SetPositions(&to, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
      S_OK);
  // Position and flags must arrive unchanged, since the transform has no timeline of its own to
  // convert them to.
  EXPECT_EQ(upstream->seekedTo, to);
  EXPECT_EQ(upstream->seekFlags, static_cast<DWORD>(AM_SEEKING_AbsolutePositioning));

  // The seeking object belongs to the pin: it leads back to it.
  ComPtr<IPin> pin;
  ASSERT_EQ(seeking.As(IID_IPin, pin), S_OK);
  // Compares the pointers themselves: under COM's identity rules a caller can go from the seeking
  // interface to the pin and must land on the very same pin.
  EXPECT_EQ(pin.Get(), chain.filter->Out());
}

} // namespace
} // namespace dshowtest
