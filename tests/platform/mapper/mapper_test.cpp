// The filter mapper on a registry of its own: registering filters with pins and media types,
// finding them again by input type and merit, unregistering.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <streams.h>

#include "dshow/comptr.h"
#include "support/filters/FakeUnknown.h"
#include "dshow/mapper.h"
#include "platform/registry/TempRegistry.h"

namespace {

using tavrimo::com::ComPtr;
using tavrimo::com::MakeGuid;
using tavrimo::test::KeyExists;
using tavrimo::test::TempRegistry;

// SetUp registers the first three ids for every test. They are ids without a class behind them,
// except where AMonikerCreatesTheFilterByItsClassId supplies a factory for kAudioFilter.
// kOtherCategory serves as a second category to register under.
constexpr CLSID kVideoFilter = MakeGuid("{11111111-0000-0000-0000-000000000001}");
constexpr CLSID kAudioFilter = MakeGuid("{11111111-0000-0000-0000-000000000002}");
constexpr CLSID kMpegVideoFilter = MakeGuid("{11111111-0000-0000-0000-000000000003}");
constexpr CLSID kOtherCategory = MakeGuid("{22222222-0000-0000-0000-000000000001}");

// GUID_NULL as the subtype is the wildcard: such a pin takes any subtype of its major type. Both
// fields are pointers, so the GUIDs they refer to must outlive the registration call.
const REGPINTYPES kAnyVideo = {&MEDIATYPE_Video, &GUID_NULL};
const REGPINTYPES kAnyAudio = {&MEDIATYPE_Audio, &GUID_NULL};
const REGPINTYPES kMpeg2Video = {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO};

// What varies between the registrations here. inputType is borrowed, not copied, and must stay
// valid until Register returns.
struct Registration {
  CLSID clsid;
  const wchar_t *name;
  DWORD merit;
  const REGPINTYPES *inputType;
};

// Registers a filter with one input and one output pin, both carrying the same single type, under
// the legacy category when none is given. It hands back the HRESULT instead of asserting, so the
// forked child, which reports through its exit code, can use it too.
HRESULT Register(IFilterMapper2 *mapper, const Registration &r, const CLSID *category = nullptr) {
  // The registration structure names its pins through writable strings, as the SDK's does.
  WCHAR input[] = L"Input", output[] = L"Output";
  // The second of the four flags is what marks a pin as output. Input matching has to go by that
  // flag.
  const REGFILTERPINS pins[] = {
      {input, FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, L"Output", 1, r.inputType},
      {output, FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, L"Input", 1, r.inputType},
  };
  // dwVersion says which half of the structure's union is in use: 1 means cPins and rgPins, 2
  // means cPins2 and rgPins2. The pins are locals, so the pointer is good only during the call.
  REGFILTER2 rf2{};
  rf2.dwVersion = 1;
  rf2.dwMerit = r.merit;
  rf2.cPins = 2;
  rf2.rgPins = pins;
  return mapper->RegisterFilter(r.clsid, r.name, nullptr,
                                category ? category : &CLSID_LegacyAmFilterCategory, nullptr, &rf2);
}

struct Found {
  std::wstring name;
  std::wstring clsid;
  DWORD merit;
};

// Asks for filters with an input pin of this type and reads each moniker's property bag into a
// Found, keeping the enumeration order so that callers can check the ranking. No output type is
// asked for, so a type that appears only on an output pin must not produce a match.
std::vector<Found> Match(IFilterMapper2 *mapper, const GUID &major, const GUID &minor,
                         DWORD merit = 0, BOOL exact = FALSE) {
  // One type is a pair of GUIDs, major then minor, which is why the count passed below is 1 for an
  // array of two.
  const GUID types[2] = {major, minor};
  ComPtr<IEnumMoniker> found;
  EXPECT_EQ(mapper->EnumMatchingFilters(found.Put(), 0, exact, merit, TRUE, 1, types, nullptr,
                                        nullptr, FALSE, FALSE, 0, nullptr, nullptr, nullptr),
            S_OK);
  std::vector<Found> result;
  // A failed EXPECT does not leave the function, so a missing enumerator has to be caught before
  // the loop uses it.
  if (!found) return result;
  ComPtr<IMoniker> moniker;
  while (found->Next(1, moniker.Put(), nullptr) == S_OK) {
    ComPtr<IPropertyBag> bag;
    EXPECT_EQ(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.PutVoid()), S_OK);
    Found entry;
    VARIANT value;
    VariantInit(&value);
    EXPECT_EQ(bag->Read(L"FriendlyName", &value, nullptr), S_OK);
    // The string belongs to the VARIANT, so it is copied before VariantClear frees it. The merit
    // further down is a plain number and needs no clearing.
    entry.name = value.bstrVal;
    VariantClear(&value);
    EXPECT_EQ(bag->Read(L"CLSID", &value, nullptr), S_OK);
    entry.clsid = value.bstrVal;
    VariantClear(&value);
    EXPECT_EQ(bag->Read(L"Merit", &value, nullptr), S_OK);
    entry.merit = value.ulVal;
    // A property that does not exist has to be reported as an error, not as an empty value.
    EXPECT_EQ(bag->Read(L"NoSuchProperty", &value, nullptr), E_INVALIDARG);
    result.push_back(entry);
  }
  return result;
}

std::vector<std::wstring> Names(const std::vector<Found> &found) {
  std::vector<std::wstring> names;
  for (const auto &f : found) names.push_back(f.name);
  return names;
}

// Gives each test a temporary registry holding the same three filters. The registry is a member,
// so it is in place before SetUp creates the mapper and registers anything.
class MapperTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    // Created by class id, as the base classes' registration creates it.
    ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IFilterMapper2, mapper.PutVoid()),
              S_OK)
        << tavrimo::com::ActivationErrorText();
    // The merits are chosen to make the order visible: MERIT_NORMAL (0x600000) ranks below
    // MERIT_PREFERRED (0x800000), so "Any video" comes after "MPEG-2 video" although it is
    // registered first.
    ASSERT_EQ(Register(mapper.Get(), {kVideoFilter, L"Any video", MERIT_NORMAL, &kAnyVideo}), S_OK);
    ASSERT_EQ(Register(mapper.Get(), {kAudioFilter, L"Any audio", MERIT_PREFERRED, &kAnyAudio}),
              S_OK);
    ASSERT_EQ(
        Register(mapper.Get(), {kMpegVideoFilter, L"MPEG-2 video", MERIT_PREFERRED, &kMpeg2Video}),
        S_OK);
  }
  void TearDown() override {
    // The mapper is a COM object and must be released before CoUninitialize; left to the member's
    // destructor, it would be released afterwards.
    mapper.Reset();
    CoUninitialize();
  }
  TempRegistry registry;
  ComPtr<IFilterMapper2> mapper;
};

struct MatchCase {
  const char *what;
  GUID major, minor;
  DWORD merit;
  BOOL exact;
  std::vector<std::wstring> expected; // highest merit first
};

TEST_F(MapperTest, FindsFiltersByInputTypeAndMeritHighestFirst) {
  // In the minimum merit case "MPEG-2 video" has exactly MERIT_PREFERRED and is still expected, so
  // the limit is inclusive, while "Any video" at MERIT_NORMAL falls below it. In the exact case
  // "Any video" drops out because its registered subtype is GUID_NULL.
  const MatchCase cases[] = {
      {"a subtype of its own, and any subtype",
       MEDIATYPE_Video,
       MEDIASUBTYPE_MPEG2_VIDEO,
       0,
       FALSE,
       {L"MPEG-2 video", L"Any video"}},
      {"another subtype: only the filter taking any",
       MEDIATYPE_Video,
       MEDIASUBTYPE_MPEG1Payload,
       0,
       FALSE,
       {L"Any video"}},
      {"no subtype asked: every video filter",
       MEDIATYPE_Video,
       GUID_NULL,
       0,
       FALSE,
       {L"MPEG-2 video", L"Any video"}},
      {"audio", MEDIATYPE_Audio, MEDIASUBTYPE_PCM, 0, FALSE, {L"Any audio"}},
      {"a minimum merit",
       MEDIATYPE_Video,
       MEDIASUBTYPE_MPEG2_VIDEO,
       MERIT_PREFERRED,
       FALSE,
       {L"MPEG-2 video"}},
      {"an exact match leaves the wildcards out",
       MEDIATYPE_Video,
       MEDIASUBTYPE_MPEG2_VIDEO,
       0,
       TRUE,
       {L"MPEG-2 video"}},
      {"a type no filter takes", MEDIATYPE_Stream, GUID_NULL, 0, FALSE, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Names(Match(mapper.Get(), c.major, c.minor, c.merit, c.exact)), c.expected);
  }
  const auto video = Match(mapper.Get(), MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO);
  // An ASSERT, because the lines below index both entries.
  ASSERT_EQ(video.size(), 2u);
  EXPECT_EQ(video[0].clsid, tavrimo::com::GuidToWideString(kMpegVideoFilter));
  EXPECT_EQ(video[0].merit, static_cast<DWORD>(MERIT_PREFERRED));
  EXPECT_EQ(video[1].merit, static_cast<DWORD>(MERIT_NORMAL));
}

// The same class id in the same category must overwrite: two names come back, not three, and the
// new name and lower merit have taken the place of the old ones.
TEST_F(MapperTest, RegisteringAgainReplacesTheRegistration) {
  ASSERT_EQ(Register(mapper.Get(), {kVideoFilter, L"Renamed video", MERIT_UNLIKELY, &kAnyVideo}),
            S_OK);
  const auto found = Match(mapper.Get(), MEDIATYPE_Video, GUID_NULL);
  EXPECT_EQ(Names(found), (std::vector<std::wstring>{L"MPEG-2 video", L"Renamed video"}));
  EXPECT_EQ(found.back().merit, static_cast<DWORD>(MERIT_UNLIKELY));
}

TEST_F(MapperTest, AFilterInSeveralCategoriesIsOfferedOnceAtItsHighestMerit) {
  // SetUp's entry in the legacy category stays, so the filter now has two registrations. One more
  // than MERIT_PREFERRED is enough to put it ahead of "MPEG-2 video"; if the lower merit were used
  // it would come second, and if both entries were listed there would be three.
  ASSERT_EQ(Register(mapper.Get(), {kVideoFilter, L"Any video", MERIT_PREFERRED + 1, &kAnyVideo},
                     &kOtherCategory),
            S_OK);
  const auto found = Match(mapper.Get(), MEDIATYPE_Video, GUID_NULL);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].name, L"Any video");
  EXPECT_EQ(found[0].merit, static_cast<DWORD>(MERIT_PREFERRED + 1));
}

TEST_F(MapperTest, UnregisteringRemovesTheFilterAndAnUnknownOneIsNoError) {
  const std::wstring instance = L"CLSID\\" +
                                tavrimo::com::GuidToWideString(CLSID_LegacyAmFilterCategory) +
                                L"\\Instance\\" + tavrimo::com::GuidToWideString(kVideoFilter);
  // Checked before unregistering too, so that the key's absence afterwards shows a removal and not
  // a wrongly built path.
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, instance));
  EXPECT_EQ(mapper->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, kVideoFilter), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, instance));
  EXPECT_EQ(Names(Match(mapper.Get(), MEDIATYPE_Video, GUID_NULL)),
            std::vector<std::wstring>{L"MPEG-2 video"});
  // Removing the same filter a second time must succeed as well, as must an id that was never
  // registered, given with no category.
  EXPECT_EQ(mapper->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, kVideoFilter), S_OK);
  EXPECT_EQ(mapper->UnregisterFilter(nullptr, nullptr,
                                     MakeGuid("{99999999-0000-0000-0000-000000000000}")),
            S_OK);
}

TEST_F(MapperTest, ARegistrationIsKeptInTheRegistryFile) {
  // Another mapper, reading the file afresh, sees the same filters.
  ComPtr<IFilterMapper2> other;
  ASSERT_EQ(tavrimo::dshow::CreateFilterMapper(other.Put()), S_OK);
  registry.Write(registry.Text());
  EXPECT_EQ(Names(Match(other.Get(), MEDIATYPE_Audio, GUID_NULL)),
            std::vector<std::wstring>{L"Any audio"});
  // The quotes are part of the search, so the name has to be stored as a whole string.
  EXPECT_NE(registry.Text().find("\"Any audio\""), std::string::npos);
}

TEST_F(MapperTest, VersionTwoPinsAreRegisteredByTheirFlags) {
  // Version 2 pins have no separate output field: flags of 0 describe an input,
  // REG_PINFLAG_B_OUTPUT an output. Giving the two pins different major types shows whether they
  // are kept apart.
  const REGFILTERPINS2 pins[] = {
      {0, 1, 1, &kAnyAudio, 0, nullptr, nullptr},
      {REG_PINFLAG_B_OUTPUT, 1, 1, &kAnyVideo, 0, nullptr, nullptr},
  };
  REGFILTER2 rf2{};
  rf2.dwVersion = 2;
  // Above every merit SetUp uses, so the filter must come first wherever it matches.
  rf2.dwMerit = MERIT_PREFERRED + 2;
  rf2.cPins2 = 2;
  rf2.rgPins2 = pins;
  constexpr CLSID kVisualiser = MakeGuid("{11111111-0000-0000-0000-000000000004}");
  ASSERT_EQ(mapper->RegisterFilter(kVisualiser, L"Visualiser", nullptr, nullptr, nullptr, &rf2),
            S_OK);
  EXPECT_EQ(Names(Match(mapper.Get(), MEDIATYPE_Audio, GUID_NULL)),
            (std::vector<std::wstring>{L"Visualiser", L"Any audio"}));
  // Its output pin takes video, its input does not.
  EXPECT_EQ(Names(Match(mapper.Get(), MEDIATYPE_Video, GUID_NULL)),
            (std::vector<std::wstring>{L"MPEG-2 video", L"Any video"}));
}

TEST_F(MapperTest, BadArgumentsAreRefused) {
  REGFILTER2 rf2{};
  rf2.dwVersion = 3;
  EXPECT_EQ(mapper->RegisterFilter(kVideoFilter, L"x", nullptr, nullptr, nullptr, &rf2),
            E_INVALIDARG);
  // The version is still the invalid 3, so this also fixes the precedence: a null name is reported
  // as E_POINTER before the version is refused.
  EXPECT_EQ(mapper->RegisterFilter(kVideoFilter, nullptr, nullptr, nullptr, nullptr, &rf2),
            E_POINTER);
  EXPECT_EQ(mapper->EnumMatchingFilters(nullptr, 0, FALSE, 0, FALSE, 0, nullptr, nullptr, nullptr,
                                        FALSE, FALSE, 0, nullptr, nullptr, nullptr),
            E_POINTER);
}

TEST_F(MapperTest, AMonikerCreatesTheFilterByItsClassId) {
  struct Factory final
      : tavrimo::testfilters::FakeUnknown<IClassFactory, &IID_IClassFactory, &IID_IUnknown> {
    Factory() : FakeUnknown(1) {}
    STDMETHODIMP CreateInstance(IUnknown *, REFIID, void **ppv) override {
      ++created;
      *ppv = nullptr;
      // An unusual code, so that getting it back from BindToObject shows the call reached this
      // factory and its result was passed on unchanged.
      return E_ABORT;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
    int created = 0;
  } factory;
  ASSERT_EQ(tavrimo::com::RegisterSystemClass(kAudioFilter, &factory), S_OK);
  const GUID types[2] = {MEDIATYPE_Audio, GUID_NULL};
  ComPtr<IEnumMoniker> found;
  ASSERT_EQ(mapper->EnumMatchingFilters(found.Put(), 0, FALSE, 0, TRUE, 1, types, nullptr, nullptr,
                                        FALSE, FALSE, 0, nullptr, nullptr, nullptr),
            S_OK);
  ComPtr<IMoniker> moniker;
  ASSERT_EQ(found->Next(1, moniker.Put(), nullptr), S_OK);
  ComPtr<IBaseFilter> filter;
  EXPECT_EQ(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.PutVoid()), E_ABORT);
  EXPECT_EQ(factory.created, 1);
  EXPECT_EQ(found->Next(1, moniker.Put(), nullptr), S_FALSE);
  // The factory is a local variable, so its registration is withdrawn before it goes out of scope.
  tavrimo::com::RevokeSystemClass(kAudioFilter);
}

// A registration is one transaction: a decode enumerating the filters while the filter is
// registered again finds it whole every time, never gone and never without its pins.
TEST_F(MapperTest, AFilterRegisteredAgainMeanwhileIsFoundWholeEveryTime) {
  // The child rewrites the registration while the parent keeps searching. It leaves through _exit,
  // which skips the fixture's teardown and the test framework's own exit handling; the exit code
  // tells a missing mapper (2) from a failed registration (1).
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    IFilterMapper2 *other = nullptr;
    if (FAILED(tavrimo::dshow::CreateFilterMapper(&other))) _exit(2);
    for (int i = 0; i < 40; ++i)
      if (Register(other, {kVideoFilter, L"Any video", MERIT_NORMAL, &kAnyVideo}) != S_OK) _exit(1);
    other->Release();
    _exit(0);
  }
  int looks = 0, missed = 0, status = 0;
  // With WNOHANG, waitpid returns 0 while the child is running, so the parent searches until the
  // child ends and its status is collected.
  while (waitpid(child, &status, WNOHANG) == 0) {
    ++looks;
    // The filter is found by the type on its input pin, so a registration without its pins is
    // missed too.
    const auto names = Names(Match(mapper.Get(), MEDIATYPE_Video, MEDIASUBTYPE_MPEG1Payload));
    // Only the wildcard filter takes this subtype, and the child always writes the same values, so
    // any answer but this one name is a miss.
    if (names != std::vector<std::wstring>{L"Any video"}) ++missed;
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a registration failed";
  EXPECT_EQ(missed, 0) << "of " << looks << " looks, " << missed << " missed the filter";
}

TEST_F(MapperTest, ARegistrationIsPartOfTheCallersTransaction) {
  constexpr CLSID kTried = MakeGuid("{11111111-0000-0000-0000-000000000005}");
  const std::string before = registry.Text();
  {
    // Nothing commits this transaction, so leaving the block must discard both registrations.
    tavrimo::com::RegistryTransaction transaction;
    ASSERT_EQ(transaction.Status(), ERROR_SUCCESS);
    ASSERT_EQ(Register(mapper.Get(), {kTried, L"Tried", MERIT_NORMAL, &kAnyAudio}), S_OK);
    ASSERT_EQ(Register(mapper.Get(), {kAudioFilter, L"Renamed", MERIT_NORMAL, &kAnyAudio}), S_OK);
    // Within the transaction the mapper sees the pending changes, while the file's text stays as
    // it was. Both filters have MERIT_NORMAL, so the expected list also fixes the order of a tie.
    EXPECT_EQ(Names(Match(mapper.Get(), MEDIATYPE_Audio, GUID_NULL)),
              (std::vector<std::wstring>{L"Renamed", L"Tried"}));
    EXPECT_EQ(registry.Text(), before);
  }
  EXPECT_EQ(registry.Text(), before);
  EXPECT_EQ(Names(Match(mapper.Get(), MEDIATYPE_Audio, GUID_NULL)),
            std::vector<std::wstring>{L"Any audio"});
}

TEST_F(MapperTest, ARegistryThatCannotBeReadIsAFailureNotAnEmptyList) {
  registry.Write("{ broken");
  const GUID types[2] = {MEDIATYPE_Video, GUID_NULL};
  ComPtr<IEnumMoniker> found;
  EXPECT_EQ(mapper->EnumMatchingFilters(found.Put(), 0, FALSE, 0, TRUE, 1, types, nullptr, nullptr,
                                        FALSE, FALSE, 0, nullptr, nullptr, nullptr),
            HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT));
  // On failure the out pointer must stay empty, and the problem text must name the file that could
  // not be read.
  EXPECT_FALSE(found);
  EXPECT_NE(tavrimo::com::RegistryProblem().find(registry.Path()), std::string::npos);
}

} // namespace
