// Transform.ax as a file and as a COM server: its export list and version resource, its class
// objects, the unload test, and its registration as COM classes and DirectShow filters.
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ModuleTestSupport.h"
#include "dshow/comptr.h"
#include "support/filters/FakeUnknown.h"
#include "win32/text.h"
#include "win32/version.h"

namespace tavrimo::test {
namespace {

using com::ComPtr;
using com::GuidToWideString;

// Lists the symbols the file defines for dynamic linking, by running nm and keeping the third
// column of its output. If the pipe cannot be opened or nm prints nothing, the set is empty, so a
// comparison with the expected names fails instead of passing unnoticed. The path is put between
// single quotes for the shell and must not contain one itself.
std::set<std::string> DefinedDynamicSymbols(const std::string &path) {
  std::set<std::string> names;
  const std::string command = "nm -D --defined-only '" + path + "' 2>/dev/null";
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return names;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe)) {
    std::istringstream fields(line);
    std::string address, type, name;
    // A line with fewer than three fields fails the last extraction and is left out.
    if (fields >> address >> type >> name) names.insert(name);
  }
  pclose(pipe);
  return names;
}

// The sets are compared as a whole, so an additional export fails the test just as a missing one
// does.
TEST(ModuleFileTest, ExportsExactlyTheFiveEntryPoints) {
  EXPECT_EQ(DefinedDynamicSymbols(ModulePath()),
            (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllMain",
                                   "DllRegisterServer", "DllUnregisterServer"}));
}

TEST(ModuleFileTest, ItsVersionResourceMarksASelfRegisteringFilterModule) {
  std::map<std::string, std::string> entries;
  std::string error;
  ASSERT_TRUE(win32::ReadVersionResource(ModulePath(), entries, error)) << error;
  // operator[] makes an empty string for an entry the resource lacks, so a missing entry shows up
  // as a failed comparison.
  EXPECT_EQ(entries["OLESelfRegister"], "AM20");
  EXPECT_EQ(entries["ActiveMovie"], "Filter dll");
  EXPECT_FALSE(entries["FileVersion"].empty());
  EXPECT_EQ(entries["OriginalFilename"], "Transform.ax");
}

std::wstring ClassKey(REFCLSID clsid) { return L"CLSID\\" + GuidToWideString(clsid); }

std::wstring InstancesKey() {
  return L"CLSID\\" + GuidToWideString(CLSID_LegacyAmFilterCategory) + L"\\Instance";
}

// Fixes the root for the calls below. The inner call has to be qualified: an unqualified one would
// find this one-argument overload first, which hides the two-argument one of the enclosing
// namespace.
std::vector<std::wstring> Subkeys(const std::wstring &path) {
  return tavrimo::test::Subkeys(HKEY_CLASSES_ROOT, path);
}

// Reads a DWORD below HKEY_CLASSES_ROOT. A missing key, a missing value and a value of another
// type all give 0xFFFFFFFF, not 0, because 0 is what the tests expect of several pin flags and an
// absent flag must not pass for one.
DWORD ReadDword(const std::wstring &path, LPCWSTR name) {
  HKEY key = nullptr;
  DWORD value = 0xFFFFFFFF, size = sizeof value, type = 0;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    // The type is checked as well as the result, since a short string would also fit into four
    // bytes and be read without an error.
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD)
      value = 0xFFFFFFFF;
    RegCloseKey(key);
  }
  return value;
}

// What the tests expect of one filter. The major type serves twice: it is compared with the type
// registered for both pins, and it is what the mapper is asked for.
struct Filter {
  CLSID clsid;
  const wchar_t *description; // the template name: the COM class's default value
  const wchar_t *setupName;   // the friendly name in the filter list
  const GUID *majorType;
};

const Filter kFilters[] = {
    {kVideoDecoder, L"MPEG2 Video decoder", L"Tavrimo MPEG2 Video decoder", &MEDIATYPE_Video},
    {kAudioDecoder, L"MPEG2 Audio decoder", L"Tavrimo MPEG2 Audio decoder", &MEDIATYPE_Audio},
};

// The filters the mapper offers for an input of `major` with any subtype.
std::vector<std::pair<std::wstring, DWORD>> Offered(const GUID &major) {
  ComPtr<IFilterMapper2> mapper;
  // EXPECT rather than ASSERT in this function, because ASSERT returns without a value and so
  // works only in functions returning void. The null checks below keep a failure from being
  // dereferenced.
  EXPECT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                             mapper.PutVoid()),
            S_OK);
  std::vector<std::pair<std::wstring, DWORD>> offered;
  if (!mapper) return offered;
  // One pair of major type and subtype; the 1 passed below counts pairs, not GUIDs. The audio
  // query carries the MPEG-2 video subtype too, and still has to find its filter because the pins
  // are registered with GUID_NULL, which matches any subtype.
  const GUID types[2] = {major, MEDIASUBTYPE_MPEG2_VIDEO};
  ComPtr<IEnumMoniker> found;
  EXPECT_EQ(mapper->EnumMatchingFilters(found.Put(), 0, FALSE, 0, TRUE, 1, types, nullptr, nullptr,
                                        FALSE, FALSE, 0, nullptr, nullptr, nullptr),
            S_OK);
  ComPtr<IMoniker> moniker;
  // Next stops giving S_OK once the enumerator is exhausted. Without an enumerator the result
  // stays empty.
  while (found && found->Next(1, moniker.Put(), nullptr) == S_OK) {
    ComPtr<IPropertyBag> bag;
    moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.PutVoid());
    VARIANT name, merit;
    VariantInit(&name);
    VariantInit(&merit);
    bag->Read(L"FriendlyName", &name, nullptr);
    bag->Read(L"Merit", &merit, nullptr);
    offered.emplace_back(name.bstrVal ? name.bstrVal : L"", merit.ulVal);
    // The name has been copied into the result by now, so its BSTR can be freed. The merit is a
    // plain number and owns nothing.
    VariantClear(&name);
  }
  return offered;
}

class ModuleRegistrationTest : public LoadedModule {};

// The second call must overwrite what the first one wrote. The checks then follow a registration
// downwards, from the COM class to the filter's instance, its pins and their types, and end with
// what the mapper makes of it all.
TEST_F(ModuleRegistrationTest, RegisteringTwiceLeavesOneRegistrationOfEachFilter) {
  ASSERT_EQ(registerServer(), S_OK) << com::RegistryProblem();
  ASSERT_EQ(registerServer(), S_OK) << com::RegistryProblem();

  const std::wstring modulePath = win32::WideFromUtf8(ModulePath());
  std::vector<std::wstring> instances = Subkeys(InstancesKey());
  // One instance for each filter; a second call that added instead of replacing would leave more.
  EXPECT_EQ(instances.size(), 2u);
  for (const Filter &filter : kFilters) {
    SCOPED_TRACE(win32::Utf8FromWide(filter.setupName));
    const std::wstring key = ClassKey(filter.clsid);
    // A null value name reads the key's default value.
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, key, nullptr), filter.description);
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, key + L"\\InprocServer32", nullptr), modulePath);
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, key + L"\\InprocServer32", L"ThreadingModel"), L"Both");

    const std::wstring instance = InstancesKey() + L"\\" + GuidToWideString(filter.clsid);
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, instance, L"FriendlyName"), filter.setupName);
    EXPECT_EQ(ReadDword(instance, L"Merit"), static_cast<DWORD>(MERIT_PREFERRED));
    const auto pins = Subkeys(instance + L"\\Pins");
    // Ends the test here on any other count, since the loop below indexes both entries.
    ASSERT_EQ(pins.size(), 2u);
    const wchar_t *names[] = {L"Input", L"Output"};
    const wchar_t *connectsTo[] = {L"Output", L"Input"};
    for (int p = 0; p < 2; ++p) {
      const std::wstring pin = instance + L"\\Pins\\" + pins[p];
      EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, pin, L"Name"), names[p]);
      EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, pin, L"ConnectsToPin"), connectsTo[p]);
      // The pins must be listed input first: index 0 is the input with Output = 0, index 1 the
      // output with Output = 1.
      EXPECT_EQ(ReadDword(pin, L"Output"), static_cast<DWORD>(p));
      EXPECT_EQ(ReadDword(pin, L"Rendered"), 0u);
      EXPECT_EQ(ReadDword(pin, L"Many"), 0u);
      EXPECT_EQ(ReadDword(pin, L"Zero"), 0u);
      const auto types = Subkeys(pin + L"\\Types");
      ASSERT_EQ(types.size(), 1u);
      EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, pin + L"\\Types\\" + types[0], L"MajorType"),
                GuidToWideString(*filter.majorType));
      EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, pin + L"\\Types\\" + types[0], L"SubType"),
                GuidToWideString(GUID_NULL));
    }
    // Exactly one filter for each major type: the other one is registered too, and its own major
    // type has to keep it out.
    const auto offered = Offered(*filter.majorType);
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].first, filter.setupName);
    EXPECT_EQ(offered[0].second, static_cast<DWORD>(MERIT_PREFERRED));
  }
}

TEST_F(ModuleRegistrationTest, UnregisteringRemovesBothClassesAndMayBeRepeated) {
  // Never registered: nothing to remove, and no error.
  EXPECT_EQ(unregisterServer(), S_OK);
  ASSERT_EQ(registerServer(), S_OK);
  EXPECT_EQ(unregisterServer(), S_OK);
  for (const Filter &filter : kFilters) {
    // Checks both sides, the registry key itself and the mapper, which must no longer offer the
    // filter.
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, ClassKey(filter.clsid)));
    EXPECT_TRUE(Offered(*filter.majorType).empty());
  }
  EXPECT_TRUE(Subkeys(InstancesKey()).empty());
  EXPECT_EQ(unregisterServer(), S_OK);
}

TEST_F(ModuleRegistrationTest, ADamagedRegistryFailsRegistrationAndIsKept) {
  // JSON that breaks off after its first member, so it cannot be parsed.
  registry.Write("{\"format\": \"tavrimo-registry\", ");
  const std::string before = registry.Text();
  EXPECT_EQ(registerServer(), HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT));
  EXPECT_EQ(unregisterServer(), HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT));
  // Neither failed call may rewrite the registry, not even to an empty one, or the user's other
  // registrations would be lost.
  EXPECT_EQ(registry.Text(), before);
  EXPECT_NE(com::RegistryProblem().find(registry.Path()), std::string::npos);
}

class ModuleServerTest : public LoadedModule {};

TEST_F(ModuleServerTest, HandsOutClassObjectsOnlyForItsTwoFilters) {
  // Starts as a non-null value, so that the check below can tell whether a refused request clears
  // the pointer.
  void *object = reinterpret_cast<void *>(1);
  EXPECT_EQ(getClassObject(com::MakeGuid("{00000000-1111-2222-3333-444444444444}"),
                           IID_IClassFactory, &object),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(object, nullptr);
  // A class the module does have, asked for an interface its class object lacks: a different error
  // from the unknown class above.
  EXPECT_EQ(getClassObject(kVideoDecoder, IID_IBaseFilter, &object), E_NOINTERFACE);
  EXPECT_EQ(getClassObject(kVideoDecoder, IID_IClassFactory, nullptr), E_POINTER);
  for (const Filter &filter : kFilters) {
    ComPtr<IUnknown> unknown;
    EXPECT_EQ(getClassObject(filter.clsid, IID_IUnknown, unknown.PutVoid()), S_OK);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(getClassObject(filter.clsid, IID_IClassFactory, factory.PutVoid()), S_OK);
    ComPtr<IBaseFilter> created;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, created.PutVoid()), S_OK);
    CLSID classId{};
    EXPECT_EQ(created->GetClassID(&classId), S_OK);
    EXPECT_EQ(classId, filter.clsid);
    // The pins the filters make at run time, not the registered ones.
    ComPtr<IPin> in, out;
    // FindPin takes the pin's identifier, "In", while QueryPinInfo reports its name, "XForm In";
    // the registered name is a third one, "Input".
    ASSERT_EQ(created->FindPin(L"In", in.Put()), S_OK);
    ASSERT_EQ(created->FindPin(L"Out", out.Put()), S_OK);
    PIN_INFO info{};
    ASSERT_EQ(in->QueryPinInfo(&info), S_OK);
    EXPECT_EQ(std::wstring(info.achName), L"XForm In");
    // QueryPinInfo hands out a counted reference to the filter. Unless it is released, the filter
    // outlives `created` and keeps the module from being unloadable.
    if (info.pFilter) info.pFilter->Release();
  }
}

// Takes away one reason to stay loaded at a time: filter and lock, then the lock alone, then a
// filter alone, then nothing. Each round ends in the state the next one starts from.
TEST_F(ModuleServerTest, CanUnloadOnlyWhileNoFilterLivesAndNoLockIsHeld) {
  for (const Filter &filter : kFilters) {
    SCOPED_TRACE(win32::Utf8FromWide(filter.setupName));
    EXPECT_EQ(canUnloadNow(), S_OK);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(getClassObject(filter.clsid, IID_IClassFactory, factory.PutVoid()), S_OK);
    ComPtr<IUnknown> object;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, object.PutVoid()), S_OK);
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    // The factory has to go before the question is asked, because a living factory also keeps the
    // module loaded and would hide what is being tested.
    factory.Reset();
    EXPECT_EQ(canUnloadNow(), S_FALSE) << "a filter and a lock";
    object.Reset();
    EXPECT_EQ(canUnloadNow(), S_FALSE) << "a lock";
    // The lock belongs to the module and not to the factory that took it, so a new factory can
    // release it.
    ASSERT_EQ(getClassObject(filter.clsid, IID_IClassFactory, factory.PutVoid()), S_OK);
    ASSERT_EQ(factory->LockServer(FALSE), S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, object.PutVoid()), S_OK);
    factory.Reset();
    EXPECT_EQ(canUnloadNow(), S_FALSE) << "a filter";
    object.Reset();
    EXPECT_EQ(canUnloadNow(), S_OK);
  }
}

// An outer object for aggregation: it only holds the inner unknown.
class Outer final : public testfilters::FakeUnknown<IUnknown, &IID_IUnknown> {
public:
  // IUnknown is answered by the outer object itself, which keeps one identity for the whole
  // aggregate. Other interfaces go to the inner object once there is one.
  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
    if (riid == IID_IUnknown || !inner) return FakeUnknown::QueryInterface(riid, ppv);
    return inner->QueryInterface(riid, ppv);
  }
  // A counted reference the test must release by hand; nothing in this class does.
  IUnknown *inner = nullptr;
};

TEST_F(ModuleServerTest, AnOuterObjectGetsOnlyTheInnerUnknown) {
  for (const Filter &filter : kFilters) {
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(getClassObject(filter.clsid, IID_IClassFactory, factory.PutVoid()), S_OK);
    Outer outer;
    void *object = reinterpret_cast<void *>(1);
    // An aggregated object may be asked for IUnknown alone at creation, so this is refused and the
    // pointer cleared.
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IBaseFilter, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(canUnloadNow(), S_FALSE) << "the factory";
    ASSERT_EQ(
        factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void **>(&outer.inner)),
        S_OK);
    ASSERT_NE(outer.inner, nullptr);
    ComPtr<IBaseFilter> through;
    EXPECT_EQ(outer.inner->QueryInterface(IID_IBaseFilter, through.PutVoid()), S_OK);
    // Must come before the inner object's release: that one destroys the filter, and `through`
    // would then call into a dead object.
    through.Reset();
    outer.inner->Release();
    outer.inner = nullptr;
  }
  // Holds only if the refused creations left nothing behind and the aggregated filters are gone.
  EXPECT_EQ(canUnloadNow(), S_OK);
}

} // namespace
} // namespace tavrimo::test
