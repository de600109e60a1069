// The filter mapper on the registry. A registered filter lives under
//   HKCR\CLSID\{category}\Instance\{instance}
// with "FriendlyName", "CLSID" and "Merit", and a "Pins" key holding one key per pin ("0",
// "1", ...) with the pin's name, flags and a "Types" key of major/minor type pairs.
#include "dshow/mapper.h"

#include <algorithm>
#include <mutex>
#include <cwchar>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <objbase.h>
#include <windows.h>

#include "dshow/combase.h"
#include "dshow/errors.h"

namespace {

using tavrimo::com::GuidToWideString;

// Registrations travel from a REGFILTER2 into the registry and back out as monikers.
// RegisterFilter writes one instance key inside a transaction; EnumMatchingFilters reads the
// registered filters back into plain structs under a snapshot, narrows them by merit and pin
// types, and hands a sorted copy to an enumerator. Enumerator, moniker and property bag each own a
// copy of the data, so later registry changes do not reach them. The registry is touched again
// only through BindToObject, which asks CoCreateInstance for the class. The string and variant
// helpers below serve the property bag and its callers.
inline constexpr CLSID CLSID_ActiveMovieCategories =
    tavrimo::com::MakeGuid("DA4E3DA0-D07D-11D0-BD50-00A0C911CE86");

// An open registry key, closed when it goes out of scope.
class Key {
public:
  Key() = default;
  Key(const Key &) = delete;
  Key &operator=(const Key &) = delete;
  // The source is emptied so that only one of the two objects closes the handle.
  Key(Key &&other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  ~Key() {
    if (key_) RegCloseKey(key_);
  }
  // Writes straight into out.key_, so `out` must be a fresh Key: a handle it already held would be
  // overwritten without being closed. The result is a Win32 code, not an HRESULT.
  static LONG Open(HKEY parent, const std::wstring &path, Key &out) {
    return RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ, &out.key_);
  }
  // Opens the key if it exists and otherwise creates it along with missing parents, which is why
  // WriteFilter can ask for "Pins\0" without making "Pins" first. As with Open, `out` must hold no
  // handle yet.
  static LONG Create(HKEY parent, const std::wstring &path, Key &out) {
    return RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_ALL_ACCESS, nullptr, &out.key_, nullptr);
  }
  HKEY get() const { return key_; }

  // The size is in bytes and includes the terminating null, as REG_SZ expects: "Main" is stored as
  // five characters.
  LONG SetString(LPCWSTR name, const std::wstring &value) const {
    return RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
  }
  LONG SetDword(LPCWSTR name, DWORD value) const {
    return RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value),
                          sizeof value);
  }
  // Asks for the size first, then reads. Absent values, values of another type and failed reads
  // all come back as nullopt, so callers choose the default with value_or.
  std::optional<std::wstring> GetString(LPCWSTR name) const {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key_, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_SZ)
      return std::nullopt;
    // One character more than the stored size, zeroed: a value of 5 characters gets a buffer of 6.
    // Text stored without its terminator therefore still ends inside the buffer.
    std::vector<WCHAR> buffer(size / sizeof(WCHAR) + 1, L'\0');
    DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(WCHAR));
    if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE *>(buffer.data()),
                         &bytes) != ERROR_SUCCESS)
      return std::nullopt;
    buffer.back() = L'\0';
    // Built from the pointer, so the string stops at the first null and the stored terminator does
    // not become part of the text.
    return std::wstring(buffer.data());
  }
  // A value that is not a REG_DWORD counts as absent, and one too long for four bytes makes the
  // query itself fail.
  std::optional<DWORD> GetDword(LPCWSTR name) const {
    DWORD type = 0, value = 0, size = sizeof value;
    if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE *>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD)
      return std::nullopt;
    return value;
  }
  // Collects the names up front, so callers can open the subkeys without an enumeration in
  // progress. Whatever error ends the loop, the names gathered so far are returned.
  std::vector<std::wstring> SubkeyNames() const {
    std::vector<std::wstring> names;
    for (DWORD index = 0;; ++index) {
      WCHAR name[256];
      // In and out: the buffer's capacity going in, the name's length without its null coming out.
      // It has to be set afresh each round, or a short name would shrink the room for the next
      // one. Registry key names have at most 255 characters, so 256 leaves room for the null.
      DWORD length = 256;
      LONG error = RegEnumKeyExW(key_, index, name, &length, nullptr, nullptr, nullptr, nullptr);
      if (error != ERROR_SUCCESS) break;
      names.emplace_back(name, length);
    }
    return names;
  }

private:
  HKEY key_ = nullptr;
};

// Win32 codes are positive and would pass SUCCEEDED if returned as they are; the macro turns 5
// (access denied), for example, into 0x80070005.
HRESULT FromWin32(LONG error) { return error == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(error); }

// Relative to HKEY_CLASSES_ROOT. Registering, unregistering and creating a category all build
// their path here, so they agree on where an instance lives.
std::wstring InstancePath(REFCLSID category, const std::wstring &instance) {
  return L"CLSID\\" + GuidToWideString(category) + L"\\Instance\\" + instance;
}

std::optional<GUID> ParseWide(const std::wstring &text) {
  CLSID value;
  if (FAILED(CLSIDFromString(text.c_str(), &value))) return std::nullopt;
  return value;
}

// One media type a pin accepts or offers. GUID_NULL in either half stands for any type when the
// match is not exact (GuidMatches).
struct PinType {
  GUID major;
  GUID minor;
};

// Holds just what matching needs; the pin's name and its "Zero" and "Many" values are written to
// the registry but not read back.
struct RegisteredPin {
  bool output = false;
  bool rendered = false;
  std::vector<PinType> types;
};

// A registration copied out of the registry, holding no open keys. The category it came from is
// not recorded.
struct RegisteredFilter {
  CLSID clsid;
  std::wstring name;
  DWORD merit = 0;
  std::vector<RegisteredPin> pins;
};

// Only the class id is indispensable: without one that parses there is nothing to create, and the
// instance is dropped. Other gaps get defaults: an empty name, MERIT_DO_NOT_USE, no pins.
std::optional<RegisteredFilter> ReadFilter(const Key &instance) {
  RegisteredFilter filter;
  auto clsidText = instance.GetString(L"CLSID");
  auto clsid = clsidText ? ParseWide(*clsidText) : std::nullopt;
  if (!clsid) return std::nullopt;
  filter.clsid = *clsid;
  filter.name = instance.GetString(L"FriendlyName").value_or(L"");
  filter.merit = instance.GetDword(L"Merit").value_or(MERIT_DO_NOT_USE);
  Key pins;
  if (Key::Open(instance.get(), L"Pins", pins) == ERROR_SUCCESS) {
    for (const auto &pinName : pins.SubkeyNames()) {
      Key pinKey;
      if (Key::Open(pins.get(), pinName, pinKey) != ERROR_SUCCESS) continue;
      RegisteredPin pin;
      pin.output = pinKey.GetDword(L"Output").value_or(0) != 0;
      pin.rendered = pinKey.GetDword(L"Rendered").value_or(0) != 0;
      Key types;
      if (Key::Open(pinKey.get(), L"Types", types) == ERROR_SUCCESS) {
        for (const auto &typeName : types.SubkeyNames()) {
          Key typeKey;
          if (Key::Open(types.get(), typeName, typeKey) != ERROR_SUCCESS) continue;
          auto major = ParseWide(typeKey.GetString(L"MajorType").value_or(L""));
          auto minor = ParseWide(typeKey.GetString(L"SubType").value_or(L""));
          // A type half that is missing or does not parse becomes GUID_NULL, which a non-exact
          // search takes as a wildcard. The pair is kept, so the pin still counts as having a
          // type.
          pin.types.push_back({major.value_or(GUID_NULL), minor.value_or(GUID_NULL)});
        }
      }
      filter.pins.push_back(std::move(pin));
    }
  }
  return filter;
}

// Every filter registered in any category, by scanning the categories' Instance keys, from one
// version of the registry file: a registration committed meanwhile is seen whole or not at
// all. A registry that cannot be read is a failure, not a registry without filters.
HRESULT ReadAllFilters(std::vector<RegisteredFilter> &filters) {
  // Has to stay alive for the whole scan: the keys opened below are read under it.
  tavrimo::com::RegistrySnapshot snapshot;
  if (snapshot.Status() != ERROR_SUCCESS) return FromWin32(snapshot.Status());
  Key classes;
  // No CLSID key at all means nothing has been registered, so the result is an empty list and
  // S_OK; other errors are passed on.
  if (const LONG error = Key::Open(HKEY_CLASSES_ROOT, L"CLSID", classes); error != ERROR_SUCCESS)
    return error == ERROR_FILE_NOT_FOUND ? S_OK : FromWin32(error);
  for (const auto &category : classes.SubkeyNames()) {
    // The instances in this category are the categories themselves, written by CreateCategory with
    // a "CLSID" value like a filter's. Without this test they would be offered as filters.
    if (ParseWide(category) == CLSID_ActiveMovieCategories) continue;
    Key instances;
    // Categories share the CLSID key with ordinary classes; a key without "Instance" is not a
    // category and is passed over.
    if (Key::Open(classes.get(), category + L"\\Instance", instances) != ERROR_SUCCESS) continue;
    for (const auto &instanceName : instances.SubkeyNames()) {
      Key instance;
      if (Key::Open(instances.get(), instanceName, instance) != ERROR_SUCCESS) continue;
      if (auto filter = ReadFilter(instance)) filters.push_back(std::move(*filter));
    }
  }
  return S_OK;
}

// With `exact`, GUID_NULL equals only GUID_NULL. Without it, GUID_NULL on either side matches
// whatever the other side holds.
bool GuidMatches(REFGUID registered, REFGUID requested, bool exact) {
  if (registered == requested) return true;
  return !exact && (registered == GUID_NULL || requested == GUID_NULL);
}

// Looks for one pin of the asked direction that fits one of the requested types. `types` holds
// major and minor GUIDs in turn, so typeCount counts pairs: with typeCount 2, pair 1 is types[2]
// and types[3], and the array has four entries. `needed` matters only for a filter with no pin in
// that direction.
bool PinsMatch(const RegisteredFilter &filter, bool output, bool needed, bool rendered,
               DWORD typeCount, const GUID *types, bool exact) {
  bool anyPin = false;
  for (const auto &pin : filter.pins) {
    if (pin.output != output) continue;
    anyPin = true;
    if (rendered && !pin.rendered) continue;
    // Without requested types the pin's own types do not matter: the first pin with the right
    // direction, and rendered if asked, is enough.
    if (typeCount == 0 || !types) return true;
    for (const auto &type : pin.types)
      for (DWORD i = 0; i < typeCount; ++i)
        if (GuidMatches(type.major, types[2 * i], exact) &&
            GuidMatches(type.minor, types[2 * i + 1], exact))
          return true;
  }
  // No type asked for and no pin required: a filter without such pins still matches.
  return !needed && !anyPin && typeCount == 0;
}

class PropertyBag final : public CUnknown, public IPropertyBag {
public:
  // Copies the registration, so the bag remains usable after its moniker is released.
  explicit PropertyBag(const RegisteredFilter &filter)
      : CUnknown("Filter property bag", nullptr), filter_(filter) {}
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override {
    if (riid == IID_IPropertyBag) return GetInterface(static_cast<IPropertyBag *>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  // Names are compared case-sensitively, and the type the caller may have set in `var` is ignored:
  // the class id comes as text, the merit as VT_UI4. What `var` held before is overwritten, not
  // freed; the caller releases the result with VariantClear.
  STDMETHODIMP Read(LPCWSTR name, VARIANT *var, IErrorLog *) override {
    if (!name || !var) return E_POINTER;
    std::wstring property = name;
    if (property == L"FriendlyName" || property == L"CLSID") {
      std::wstring value = property == L"CLSID" ? GuidToWideString(filter_.clsid) : filter_.name;
      var->vt = VT_BSTR;
      var->bstrVal = SysAllocString(value.c_str());
      // The text passed in is not null, so a null here can only mean that memory ran out.
      return var->bstrVal ? S_OK : E_OUTOFMEMORY;
    }
    if (property == L"Merit") {
      var->vt = VT_UI4;
      var->ulVal = filter_.merit;
      return S_OK;
    }
    return E_INVALIDARG;
  }
  STDMETHODIMP Write(LPCWSTR, VARIANT *) override { return E_NOTIMPL; }

private:
  RegisteredFilter filter_;
};

class FilterMoniker final : public CUnknown, public tavrimo::dshow::BindingMoniker {
public:
  explicit FilterMoniker(const RegisteredFilter &filter)
      : CUnknown("Filter moniker", nullptr), filter_(filter) {}
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override {
    if (riid == IID_IMoniker) return GetInterface(static_cast<IMoniker *>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  // Creates a new filter on each call. The bind context and left moniker play no part, and a class
  // that cannot be created shows up as CoCreateInstance's error.
  STDMETHODIMP BindToObject(IBindCtx *, IMoniker *, REFIID riid, void **ppv) override {
    return CoCreateInstance(filter_.clsid, nullptr, CLSCTX_INPROC_SERVER, riid, ppv);
  }
  STDMETHODIMP BindToStorage(IBindCtx *, IMoniker *, REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Tested before the bag is made, so the query at the end asks for an interface the bag is
    // known to answer.
    if (riid != IID_IPropertyBag) return E_NOINTERFACE;
    auto *bag = new (std::nothrow) PropertyBag(filter_);
    if (!bag) return E_OUTOFMEMORY;
    return bag->NonDelegatingQueryInterface(riid, ppv);
  }
  // The name is composed from the class id alone; the category part is fixed, since
  // RegisteredFilter carries none. The caller frees the text with CoTaskMemFree.
  STDMETHODIMP GetDisplayName(IBindCtx *, IMoniker *, LPWSTR *name) override {
    if (!name) return E_POINTER;
    std::wstring text = L"@device:sw:" + GuidToWideString(CLSID_LegacyAmFilterCategory) + L"\\" +
                        GuidToWideString(filter_.clsid);
    auto *copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (!copy) return E_OUTOFMEMORY;
    std::wmemcpy(copy, text.c_str(), text.size() + 1);
    *name = copy;
    return S_OK;
  }

private:
  RegisteredFilter filter_;
};

class MonikerEnumerator final : public CUnknown, public IEnumMoniker {
public:
  // Takes the list by value, so enumeration keeps to the filters found at the time of the search.
  explicit MonikerEnumerator(std::vector<RegisteredFilter> filters)
      : CUnknown("Filter enumerator", nullptr), filters_(std::move(filters)) {}
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override {
    if (riid == IID_IEnumMoniker) return GetInterface(static_cast<IEnumMoniker *>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  // Monikers are made on demand, one per filter handed out. With three filters, Next(2) gives two
  // and S_OK; a second Next(2) gives one, sets fetched to 1 and returns S_FALSE.
  STDMETHODIMP Next(ULONG count, IMoniker **monikers, ULONG *fetched) override {
    // COM lets a caller leave out `fetched` only when asking for a single item, where the result
    // code alone tells whether one came.
    if (!monikers || (count > 1 && !fetched)) return E_POINTER;
    ULONG done = 0;
    while (done < count && position_ < filters_.size()) {
      auto *moniker = new (std::nothrow) FilterMoniker(filters_[position_]);
      // Ends the batch early without moving position_, so the next call starts again at the same
      // filter. The monikers already stored are counted and belong to the caller.
      if (!moniker) break;
      moniker->NonDelegatingQueryInterface(IID_IMoniker,
                                           reinterpret_cast<void **>(&monikers[done]));
      ++done;
      ++position_;
    }
    if (fetched) *fetched = done;
    return done == count ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG count) override {
    position_ = std::min(filters_.size(), position_ + count);
    return position_ < filters_.size() ? S_OK : S_FALSE;
  }
  STDMETHODIMP Reset() override {
    position_ = 0;
    return S_OK;
  }
  // The copy gets its own list and the current position; after that the two advance independently.
  STDMETHODIMP Clone(IEnumMoniker **clone) override {
    if (!clone) return E_POINTER;
    auto *copy = new (std::nothrow) MonikerEnumerator(filters_);
    if (!copy) return E_OUTOFMEMORY;
    copy->position_ = position_;
    return copy->NonDelegatingQueryInterface(IID_IEnumMoniker, reinterpret_cast<void **>(clone));
  }

private:
  std::vector<RegisteredFilter> filters_;
  // Index of the next filter to hand out; equal to filters_.size() when none are left.
  size_t position_ = 0;
};

class FilterMapper final : public CUnknown, public IFilterMapper2 {
public:
  FilterMapper() : CUnknown("Filter mapper", nullptr) {}
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override {
    if (riid == IID_IFilterMapper2) return GetInterface(static_cast<IFilterMapper2 *>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  // Stores the category as an instance of CLSID_ActiveMovieCategories, named by its own class id.
  // Calling it again for the same category overwrites the three values. The first error is kept in
  // `error`, and every later step, the commit included, is then skipped.
  STDMETHODIMP CreateCategory(REFCLSID category, DWORD merit, LPCWSTR description) override {
    tavrimo::com::RegistryTransaction transaction;
    LONG error = transaction.Status();
    {
      // Declared in an inner block so that the key is closed before the commit.
      Key key;
      if (error == ERROR_SUCCESS)
        error =
            Key::Create(HKEY_CLASSES_ROOT,
                        InstancePath(CLSID_ActiveMovieCategories, GuidToWideString(category)), key);
      if (error == ERROR_SUCCESS)
        error = key.SetString(L"FriendlyName", description ? description : L"");
      if (error == ERROR_SUCCESS) error = key.SetString(L"CLSID", GuidToWideString(category));
      if (error == ERROR_SUCCESS) error = key.SetDword(L"Merit", merit);
    }
    if (error == ERROR_SUCCESS) error = transaction.Commit();
    return FromWin32(error);
  }

  // The defaults for category and instance are the same as in RegisterFilter, so a filter
  // registered without them is found again without them. The whole instance key goes, pins and
  // types included.
  STDMETHODIMP UnregisterFilter(const CLSID *category, LPCWSTR instance, REFCLSID filter) override {
    std::wstring path = InstancePath(category ? *category : CLSID_LegacyAmFilterCategory,
                                     instance ? instance : GuidToWideString(filter));
    LONG error = RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str());
    // A filter this mapper does not hold is already unregistered.
    return error == ERROR_FILE_NOT_FOUND ? S_OK : FromWin32(error);
  }

  STDMETHODIMP RegisterFilter(REFCLSID filter, LPCWSTR name, IMoniker **moniker,
                              const CLSID *category, LPCWSTR instance,
                              const REGFILTER2 *rf2) override {
    if (!name || !rf2) return E_POINTER;
    // The version tells which member of the REGFILTER2 union is valid, so an unknown one is
    // refused before anything is read from it or written.
    if (rf2->dwVersion != 1 && rf2->dwVersion != 2) return E_INVALIDARG;
    if (moniker) *moniker = nullptr;
    const CLSID &cat = category ? *category : CLSID_LegacyAmFilterCategory;
    std::wstring path = InstancePath(cat, instance ? instance : GuidToWideString(filter));
    // One transaction: readers see the old registration or the new one, never a part, and a
    // failure half way leaves the registry as it was, with every other writer's work in it.
    tavrimo::com::RegistryTransaction transaction;
    if (transaction.Status() != ERROR_SUCCESS) return FromWin32(transaction.Status());
    // The keys WriteFilter opens are closed by the time it returns, ahead of the commit. On an
    // error Commit is not reached.
    LONG error = WriteFilter(filter, name, path, rf2);
    if (error == ERROR_SUCCESS) error = transaction.Commit();
    return FromWin32(error);
  }

  // The registration at `path`, replacing the one there whole.
  static LONG WriteFilter(REFCLSID filter, LPCWSTR name, const std::wstring &path,
                          const REGFILTER2 *rf2) {
    // Removing the old tree first keeps leftovers out: if three pins were registered before and
    // one now, "Pins\1" and "Pins\2" would otherwise survive. The caller's transaction hides the
    // gap between deletion and rewriting. A missing key just means a first registration.
    LONG error = RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str());
    if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND) return error;

    Key key;
    error = Key::Create(HKEY_CLASSES_ROOT, path, key);
    if (error == ERROR_SUCCESS) error = key.SetString(L"FriendlyName", name);
    if (error == ERROR_SUCCESS) error = key.SetString(L"CLSID", GuidToWideString(filter));
    if (error == ERROR_SUCCESS) error = key.SetDword(L"Merit", rf2->dwMerit);
    // Both counts sit in a union beside their arrays, so the version decides here which is read,
    // and again below for each pin.
    const ULONG pinCount = rf2->dwVersion == 1 ? rf2->cPins : rf2->cPins2;
    for (ULONG i = 0; i < pinCount && error == ERROR_SUCCESS; ++i) {
      Key pin;
      error = Key::Create(key.get(), L"Pins\\" + std::to_wstring(i), pin);
      if (error != ERROR_SUCCESS) break;
      UINT typeCount = 0;
      const REGPINTYPES *types = nullptr;
      if (rf2->dwVersion == 1) {
        const REGFILTERPINS &p = rf2->rgPins[i];
        error = pin.SetString(L"Name", p.strName ? p.strName : L"");
        if (error == ERROR_SUCCESS) error = pin.SetDword(L"Output", p.bOutput ? 1 : 0);
        if (error == ERROR_SUCCESS) error = pin.SetDword(L"Rendered", p.bRendered ? 1 : 0);
        if (error == ERROR_SUCCESS) error = pin.SetDword(L"Zero", p.bZero ? 1 : 0);
        if (error == ERROR_SUCCESS) error = pin.SetDword(L"Many", p.bMany ? 1 : 0);
        // Written only when given, unlike the pin name, which is stored as an empty string when
        // null.
        if (error == ERROR_SUCCESS && p.strConnectsToPin)
          error = pin.SetString(L"ConnectsToPin", p.strConnectsToPin);
        typeCount = p.nMediaTypes;
        types = p.lpMediaType;
      } else {
        // Version 2 packs the booleans of version 1 into flag bits; they are unpacked into the
        // same four values, so ReadFilter need not know which version was registered. This form
        // stores no pin name.
        const REGFILTERPINS2 &p = rf2->rgPins2[i];
        error = pin.SetDword(L"Output", (p.dwFlags & REG_PINFLAG_B_OUTPUT) ? 1 : 0);
        if (error == ERROR_SUCCESS)
          error = pin.SetDword(L"Rendered", (p.dwFlags & REG_PINFLAG_B_RENDERER) ? 1 : 0);
        if (error == ERROR_SUCCESS)
          error = pin.SetDword(L"Zero", (p.dwFlags & REG_PINFLAG_B_ZERO) ? 1 : 0);
        if (error == ERROR_SUCCESS)
          error = pin.SetDword(L"Many", (p.dwFlags & REG_PINFLAG_B_MANY) ? 1 : 0);
        typeCount = p.nMediaTypes;
        types = p.lpMediaType;
      }
      // A null array counts as no types whatever the count says. Such a pin gets no "Types" key
      // and later matches only searches that name no type for its direction.
      for (UINT t = 0; t < typeCount && types && error == ERROR_SUCCESS; ++t) {
        Key type;
        error = Key::Create(pin.get(), L"Types\\" + std::to_wstring(t), type);
        // A null pointer in either half is stored as GUID_NULL, the wildcard of GuidMatches.
        if (error == ERROR_SUCCESS)
          error = type.SetString(
              L"MajorType",
              GuidToWideString(types[t].clsMajorType ? *types[t].clsMajorType : GUID_NULL));
        if (error == ERROR_SUCCESS)
          error = type.SetString(
              L"SubType",
              GuidToWideString(types[t].clsMinorType ? *types[t].clsMinorType : GUID_NULL));
      }
    }
    return error;
  }

  // Flags, mediums and pin categories are accepted but not used for matching. If nothing matches,
  // the caller still gets S_OK and an enumerator, whose first Next(1) answers S_FALSE.
  STDMETHODIMP EnumMatchingFilters(IEnumMoniker **enumerator, DWORD, BOOL exactMatch, DWORD merit,
                                   BOOL inputNeeded, DWORD inputTypes, const GUID *inputTypesArray,
                                   const REGPINMEDIUM *, const CLSID *, BOOL render,
                                   BOOL outputNeeded, DWORD outputTypes,
                                   const GUID *outputTypesArray, const REGPINMEDIUM *,
                                   const CLSID *) override {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    std::vector<RegisteredFilter> filters, matches;
    if (const HRESULT hr = ReadAllFilters(filters); FAILED(hr)) return hr;
    for (auto &filter : filters) {
      // The limit is inclusive: a filter whose merit equals the one asked for stays in.
      if (filter.merit < merit) continue;
      // `render` applies to input pins only; the output check below passes false in its place.
      if (!PinsMatch(filter, false, inputNeeded, render, inputTypes, inputTypesArray, exactMatch))
        continue;
      if (!PinsMatch(filter, true, outputNeeded, false, outputTypes, outputTypesArray, exactMatch))
        continue;
      // A filter registered in several categories is offered once, at its highest merit.
      auto same = std::find_if(matches.begin(), matches.end(),
                               [&](const RegisteredFilter &m) { return m.clsid == filter.clsid; });
      // Only registrations that passed the checks above compete here. If one class matches with
      // merits 0x400000 and 0x600000, the second replaces the first whole, name and pins included;
      // at equal merit the one scanned first stays.
      if (same == matches.end())
        matches.push_back(std::move(filter));
      else if (filter.merit > same->merit)
        *same = std::move(filter);
    }
    // Highest merit first. The stable sort keeps filters of equal merit in the order they were
    // found.
    std::stable_sort(
        matches.begin(), matches.end(),
        [](const RegisteredFilter &a, const RegisteredFilter &b) { return a.merit > b.merit; });
    auto *result = new (std::nothrow) MonikerEnumerator(std::move(matches));
    if (!result) return E_OUTOFMEMORY;
    return result->NonDelegatingQueryInterface(IID_IEnumMoniker,
                                               reinterpret_cast<void **>(enumerator));
  }
};

// The creation function handed to RegisterSystemClass. The reference from CreateFilterMapper is
// given up after the query, so on success the caller holds the only one, and on failure the mapper
// is destroyed here.
HRESULT CreateMapperObject(REFIID riid, void **ppv) {
  IFilterMapper2 *mapper = nullptr;
  HRESULT hr = tavrimo::dshow::CreateFilterMapper(&mapper);
  if (FAILED(hr)) return hr;
  hr = mapper->QueryInterface(riid, ppv);
  mapper->Release();
  return hr;
}

} // namespace

// Allocates with CoTaskMemAlloc and stores only the characters and their null, without a length in
// front. The text therefore ends at its first null, and SysFreeString is its counterpart. Null
// gives null.
BSTR SysAllocString(const WCHAR *text) {
  if (!text) return nullptr;
  size_t length = std::wcslen(text);
  auto *copy = static_cast<BSTR>(CoTaskMemAlloc((length + 1) * sizeof(WCHAR)));
  if (copy) std::wmemcpy(copy, text, length + 1);
  return copy;
}

void SysFreeString(BSTR text) { CoTaskMemFree(text); }

// Sets the fields without looking at the old contents, so it suits a VARIANT that was not
// initialised yet; nothing is freed.
void VariantInit(VARIANT *var) {
  if (!var) return;
  var->vt = VT_EMPTY;
  var->wReserved1 = var->wReserved2 = var->wReserved3 = 0;
  var->ulVal = 0;
}

// Reads vt to decide whether there is a string to free, so the variant must have been initialised.
// Only VT_BSTR owns memory here; other types are simply reset. Ending as VT_EMPTY makes a second
// call harmless.
HRESULT VariantClear(VARIANT *var) {
  if (!var) return E_POINTER;
  if (var->vt == VT_BSTR) SysFreeString(var->bstrVal);
  VariantInit(var);
  return S_OK;
}

namespace tavrimo::dshow {

HRESULT CreateFilterMapper(IFilterMapper2 **mapper) {
  if (!mapper) return E_POINTER;
  *mapper = nullptr;
  auto *object = new (std::nothrow) FilterMapper();
  if (!object) return E_OUTOFMEMORY;
  return object->NonDelegatingQueryInterface(IID_IFilterMapper2, reinterpret_cast<void **>(mapper));
}

// May be called repeatedly and from several threads: the lock lets one caller register at a time,
// and later calls return S_OK at once. The flag is set only on success, so a failed attempt is
// tried again by the next call. Both statics live inside the function because the initialiser at
// the end calls it while globals are still being set up.
HRESULT RegisterFilterMapperClass() {
  static std::mutex lock;
  static bool registered = false;
  std::lock_guard guard(lock);
  if (registered) return S_OK;
  HRESULT hr = tavrimo::com::RegisterSystemClass(CLSID_FilterMapper2, &CreateMapperObject);
  registered = SUCCEEDED(hr);
  return hr;
}

} // namespace tavrimo::dshow

namespace {
// Every process that loads the mapper can create it by class id, as on the platform, where the
// system registers it once for all.
[[maybe_unused]] const HRESULT mapperClassRegistered = tavrimo::dshow::RegisterFilterMapperClass();
} // namespace
