// What `regsvr32 Transform.ax` leaves in the registry, read back through the registry itself,
// through the filter mapper (as intelligent connect finds filters) and through COM activation.
//   registration_test.exe                  after regsvr32: everything is there
//   registration_test.exe --expect-absent  after regsvr32 /u: nothing of it is left
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <strmif.h>
#include <uuids.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "TestGuids.h"
#include "WinTest.h"

using namespace wintest;

namespace {

// These two merits bracket the registration: each filter must be offered at kMeritPreferred but
// not at one more, and kMeritDoNotUse + 1 is the floor for a filter that counts as usable.
constexpr DWORD kMeritPreferred = 0x00800000;
constexpr DWORD kMeritDoNotUse = 0x00200000;
// CLSID_ActiveMovieCategories: the list of filter categories, with their merits.
constexpr CLSID kCategoryList = {
    0xDA4E3DA0, 0xD07D, 0x11D0, {0xBD, 0x50, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
// Compared without regard to case with the last component of the InprocServer32 path.
constexpr wchar_t kModuleName[] = L"Transform.ax";

// The pointers are not owned and must refer to GUIDs that outlive the pair; name is used for log
// text only.
struct TypePair {
  const GUID *major;
  const GUID *minor;
  const char *name;
};

// One row per filter under test. The same rows drive the checks for presence and for absence, so
// adding a filter to Filters() covers both modes.
struct FilterExpectation {
  const CLSID *clsid;
  const wchar_t *className;     // default value of HKCR\CLSID\{clsid}
  const wchar_t *friendlyName;  // FriendlyName in the filter category
  const GUID *pinMajor;         // the major type both registered pins carry
  std::vector<TypePair> inputs; // input types the mapper is to find the filter for
  TypePair foreign;             // an input type it must not be found for
};

const TypePair kVideoMpeg2 = {&kMediaTypeVideo, &kSubtypeMpeg2Video,
                              "MEDIATYPE_Video/MEDIASUBTYPE_MPEG2_VIDEO"};
const TypePair kAudioMpeg1 = {&kMediaTypeAudio, &kSubtypeMpeg1AudioPayload,
                              "MEDIATYPE_Audio/MEDIASUBTYPE_MPEG1AudioPayload"};
const TypePair kAudioAc3 = {&kMediaTypeAudio, &kSubtypeDolbyAc3,
                            "MEDIATYPE_Audio/MEDIASUBTYPE_DOLBY_AC3"};

// Each filter's foreign type is an input type of the other filter, so it is one that the module
// really registers, but under a different major type.
std::vector<FilterExpectation> Filters() {
  return {
      {&kClsidVideoDecoder,
       L"MPEG2 Video decoder",
       L"Tavrimo MPEG2 Video decoder",
       &kMediaTypeVideo,
       {kVideoMpeg2},
       kAudioMpeg1},
      {&kClsidAudioDecoder,
       L"MPEG2 Audio decoder",
       L"Tavrimo MPEG2 Audio decoder",
       &kMediaTypeAudio,
       {kAudioMpeg1, kAudioAc3},
       kVideoMpeg2},
  };
}

// ---- Registry --------------------------------------------------------------------------------

class Key {
public:
  Key() = default;
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  // The destructor closes the handle, so a copy would close the same handle a second time.
  Key(const Key &) = delete;
  Key &operator=(const Key &) = delete;

  // Returns the raw registry error so that CheckKeysAbsent can tell a missing key from one that
  // merely could not be opened. Call it once per Key: it stores into key_ without closing a handle
  // that is already there.
  LONG Open(HKEY root, const std::wstring &path) {
    return RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key_);
  }
  // A missing value and a value of another type both come back as an error, not as text.
  LONG ReadString(const wchar_t *name, std::wstring &value) const {
    DWORD type = 0;
    DWORD size = 0;
    // With no data buffer this call reports just the type and the size in bytes, which the buffer
    // below is sized from.
    LONG rc = RegQueryValueExW(key_, name, nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return rc;
    // REG_EXPAND_SZ is accepted, but its environment references are returned as they are stored,
    // not expanded.
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATATYPE;
    // Registry strings may be stored without a terminator, so there is one zeroed element to
    // spare. "Both" stored as 8 bytes gets 5 elements, and the fifth stays zero because size still
    // limits the second read to 8 bytes.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    rc = RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE *>(buffer.data()),
                          &size);
    if (rc != ERROR_SUCCESS) return rc;
    // The assignment stops at the first zero, so stored terminators do not end up in value and ==
    // against a literal works.
    value = buffer.data();
    return ERROR_SUCCESS;
  }
  // The type is looked at only after the read, so value may have been overwritten even when
  // ERROR_INVALID_DATATYPE comes back. Use value only on ERROR_SUCCESS.
  LONG ReadDword(const wchar_t *name, DWORD &value) const {
    DWORD type = 0;
    DWORD size = sizeof value;
    const LONG rc =
        RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE *>(&value), &size);
    if (rc != ERROR_SUCCESS) return rc;
    return type == REG_DWORD ? ERROR_SUCCESS : ERROR_INVALID_DATATYPE;
  }
  // Gives type and size without fetching the data, which is enough for the first look at
  // FilterData.
  LONG ValueSize(const wchar_t *name, DWORD &type, DWORD &size) const {
    return RegQueryValueExW(key_, name, nullptr, &type, nullptr, &size);
  }

private:
  HKEY key_ = nullptr;
};

std::wstring ClassKeyPath(REFCLSID clsid) { return L"CLSID\\" + GuidWide(clsid); }

// A filter is listed as an instance below the CLSID key of its category, separately from its own
// class key, so the two can be present or absent independently.
std::wstring InstanceKeyPath(REFCLSID clsid) {
  return L"CLSID\\" + GuidWide(kLegacyFilterCategory) + L"\\Instance\\" + GuidWide(clsid);
}

// Compares the whole last component rather than a suffix: C:\x\TRANSFORM.AX passes and
// C:\x\MyTransform.ax does not. A bare Transform.ax without a directory passes too.
bool EndsWithModuleName(const std::wstring &path) {
  const size_t slash = path.find_last_of(L"\\/");
  const std::wstring file = slash == std::wstring::npos ? path : path.substr(slash + 1);
  return _wcsicmp(file.c_str(), kModuleName) == 0;
}

// The quotes make an empty string visible in the log, where a failed read would otherwise leave a
// gap.
std::string Quoted(const std::wstring &text) {
  std::string quoted(1, '"');
  quoted.append(Narrow(text.c_str()));
  quoted.push_back('"');
  return quoted;
}

// A missing key ends the function, since every read below it would fail for the same reason. A
// wrong value does not, so one run reports all wrong values.
void CheckClassKeyPresent(const FilterExpectation &f) {
  const std::string id = GuidText(*f.clsid);
  Key classKey;
  LONG rc = classKey.Open(HKEY_CLASSES_ROOT, ClassKeyPath(*f.clsid));
  if (!Check(rc == ERROR_SUCCESS, "HKCR\\CLSID\\%s exists (RegOpenKeyEx %ld)", id.c_str(), rc))
    return;
  std::wstring name;
  // A null value name reads the key's default value.
  rc = classKey.ReadString(nullptr, name);
  Check(rc == ERROR_SUCCESS && name == f.className,
        "HKCR\\CLSID\\%s default value is %s (read %s, rc %ld)", id.c_str(),
        Quoted(f.className).c_str(), Quoted(name).c_str(), rc);

  Key server;
  rc = server.Open(HKEY_CLASSES_ROOT, ClassKeyPath(*f.clsid) + L"\\InprocServer32");
  if (!Check(rc == ERROR_SUCCESS, "HKCR\\CLSID\\%s\\InprocServer32 exists (RegOpenKeyEx %ld)",
             id.c_str(), rc))
    return;
  std::wstring path;
  rc = server.ReadString(nullptr, path);
  Check(rc == ERROR_SUCCESS && EndsWithModuleName(path),
        "InprocServer32 of %s names Transform.ax (read %s, rc %ld)", id.c_str(),
        Quoted(path).c_str(), rc);
  // The name check looks at text only; this one asks the file system whether the registered path
  // leads to a file. It is skipped when no path could be read, as that failure is already
  // reported.
  if (rc == ERROR_SUCCESS) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    Check(attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY),
          "the InprocServer32 path of %s is an existing file (GetFileAttributes 0x%lX)", id.c_str(),
          static_cast<unsigned long>(attributes));
  }
  // "Both" lets COM create the filter directly in a single-threaded or a multithreaded apartment,
  // without a proxy between caller and filter.
  std::wstring model;
  rc = server.ReadString(L"ThreadingModel", model);
  Check(rc == ERROR_SUCCESS && model == L"Both",
        "ThreadingModel of %s is \"Both\" (read %s, rc %ld)", id.c_str(), Quoted(model).c_str(),
        rc);
}

void CheckInstanceKeyPresent(const FilterExpectation &f) {
  const std::string id = GuidText(*f.clsid);
  Key instance;
  LONG rc = instance.Open(HKEY_CLASSES_ROOT, InstanceKeyPath(*f.clsid));
  if (!Check(rc == ERROR_SUCCESS,
             "the filter category holds an instance key for %s (RegOpenKeyEx %ld)", id.c_str(), rc))
    return;
  std::wstring friendly;
  rc = instance.ReadString(L"FriendlyName", friendly);
  Check(rc == ERROR_SUCCESS && friendly == f.friendlyName,
        "instance FriendlyName of %s is %s (read %s, rc %ld)", id.c_str(),
        Quoted(f.friendlyName).c_str(), Quoted(friendly).c_str(), rc);
  std::wstring clsidText;
  rc = instance.ReadString(L"CLSID", clsidText);
  CLSID read{};
  // The text is parsed and compared as a GUID, so the case of its hex digits does not matter. A
  // failed read short-circuits and leaves read zeroed.
  const bool parsed = rc == ERROR_SUCCESS && SUCCEEDED(CLSIDFromString(clsidText.c_str(), &read));
  Check(parsed && IsEqualGUID(read, *f.clsid), "instance CLSID value of %s matches (read %s)",
        id.c_str(), Quoted(clsidText).c_str());
  DWORD type = 0;
  DWORD size = 0;
  rc = instance.ValueSize(L"FilterData", type, size);
  // 16 bytes is the length of the header, the offset at which ParseFilterData starts on the pins.
  // The contents are checked later, on the copy that the mapper's moniker hands out.
  Check(rc == ERROR_SUCCESS && type == REG_BINARY && size >= 16,
        "instance FilterData of %s is binary data (rc %ld, type %lu, %lu bytes)", id.c_str(), rc,
        static_cast<unsigned long>(type), static_cast<unsigned long>(size));
}

// Only ERROR_FILE_NOT_FOUND counts as gone. Another error, such as access denied, would not prove
// that the key was removed.
void CheckKeysAbsent(const FilterExpectation &f) {
  const std::string id = GuidText(*f.clsid);
  Key classKey;
  LONG rc = classKey.Open(HKEY_CLASSES_ROOT, ClassKeyPath(*f.clsid));
  Check(rc == ERROR_FILE_NOT_FOUND, "HKCR\\CLSID\\%s is gone (RegOpenKeyEx %ld)", id.c_str(), rc);
  Key instance;
  rc = instance.Open(HKEY_CLASSES_ROOT, InstanceKeyPath(*f.clsid));
  Check(rc == ERROR_FILE_NOT_FOUND,
        "the filter category's instance key for %s is gone (RegOpenKeyEx %ld)", id.c_str(), rc);
}

// ---- FilterData --------------------------------------------------------------------------

// What the binary FilterData value of a filter says: the version-2 layout the mapper writes,
// a header (version, merit, pin count, reserved) followed by one record per pin ("0pi3",
// flags, instances, type count, medium count, category offset) and one per type ("0ty3",
// reserved, offsets of the major and minor type GUIDs within the value).
struct FilterDataPin {
  // REG_PINFLAG_ bits; CheckFilterData uses the output bit to tell the pin's direction.
  DWORD flags = 0;
  // Major type first, minor type second, with GUID_NULL standing for any.
  std::vector<std::pair<GUID, GUID>> types;
};

struct FilterData {
  // Set only once the whole value has been walked. After a failure, problem says why, and the
  // other fields hold just what was read up to that point.
  bool valid = false;
  std::string problem;
  DWORD version = 0;
  DWORD merit = 0;
  std::vector<FilterDataPin> pins;
};

// Walks the value with the cursor at, checking each read against size. Two pins with one type each
// and no mediums take 16 + 2 * (24 + 16) = 96 bytes of header and records; the GUIDs are reached
// through offsets from the start of the value, not through the cursor.
FilterData ParseFilterData(const BYTE *data, size_t size) {
  FilterData out;
  // Copies instead of casting because data carries no alignment guarantee. It returns false,
  // leaving value unchanged, when fewer than four bytes remain at offset.
  auto dword = [&](size_t offset, DWORD &value) {
    if (offset + 4 > size) return false;
    std::memcpy(&value, data + offset, 4);
    return true;
  };
  auto guid = [&](DWORD offset, GUID &value) {
    // Offset 0 would point into the header, so it cannot locate a GUID and is taken as the
    // wildcard GUID_NULL.
    if (offset == 0) {
      value = GUID_NULL;
      return true;
    }
    if (static_cast<size_t>(offset) + sizeof(GUID) > size) return false;
    std::memcpy(&value, data + offset, sizeof(GUID));
    return true;
  };
  DWORD pinCount = 0;
  if (!dword(0, out.version) || !dword(4, out.merit) || !dword(8, pinCount)) {
    out.problem = "shorter than its header";
    return out;
  }
  if (out.version != 2) {
    out.problem = "version " + std::to_string(out.version) + ", not 2";
    return out;
  }
  // The fourth header field is reserved and is not read, so the first pin record starts at 16 and
  // not at 12.
  size_t at = 16;
  // The caps of 64 pins and, below, 256 types bound the work when a count is corrupt. Usually a
  // read past the end stops such a value first.
  for (DWORD p = 0; p < pinCount && p < 64; ++p) {
    DWORD signature = 0, flags = 0, instances = 0, types = 0, mediums = 0, category = 0;
    if (!dword(at, signature) || !dword(at + 4, flags) || !dword(at + 8, instances) ||
        !dword(at + 12, types) || !dword(at + 16, mediums) || !dword(at + 20, category)) {
      out.problem = "pin record " + std::to_string(p) + " runs past the end";
      return out;
    }
    // The first signature byte is left out of the comparison, so "0pi3" and "1pi3" both match. The
    // bytes are known to be in range because the dword at this offset has just been read.
    if (std::memcmp(data + at + 1, "pi3", 3) != 0) {
      out.problem = "pin record " + std::to_string(p) + " lacks its signature";
      return out;
    }
    at += 24;
    FilterDataPin pin;
    pin.flags = flags;
    for (DWORD t = 0; t < types && t < 256; ++t) {
      DWORD tsig = 0, reserved = 0, majorOffset = 0, minorOffset = 0;
      // The order matters: the reads prove that all 16 bytes of the record are there before memcmp
      // touches the signature.
      if (!dword(at, tsig) || !dword(at + 4, reserved) || !dword(at + 8, majorOffset) ||
          !dword(at + 12, minorOffset) || std::memcmp(data + at + 1, "ty3", 3) != 0) {
        out.problem =
            "type record " + std::to_string(t) + " of pin " + std::to_string(p) + " is malformed";
        return out;
      }
      GUID major{}, minor{};
      if (!guid(majorOffset, major) || !guid(minorOffset, minor)) {
        out.problem = "a type GUID offset points past the end";
        return out;
      }
      pin.types.emplace_back(major, minor);
      at += 16;
    }
    // Each medium takes one 4-byte offset after the type records; these are stepped over unread,
    // so two mediums move the cursor by 8. If that leaves it past the end, the next pin's first
    // read fails.
    at += 4 * static_cast<size_t>(mediums);
    out.pins.push_back(pin);
  }
  out.valid = true;
  return out;
}

// ---- Mapper ----------------------------------------------------------------------------------

std::wstring ReadBagString(IPropertyBag *bag, const wchar_t *name, HRESULT &hr) {
  VARIANT value;
  VariantInit(&value);
  std::wstring text;
  hr = bag->Read(name, &value, nullptr);
  if (SUCCEEDED(hr)) {
    // Another type, or a null BSTR, becomes a failure code, so a caller can tell an unusable value
    // from text that was really read.
    if (value.vt == VT_BSTR && value.bstrVal != nullptr)
      text = value.bstrVal;
    else
      hr = DISP_E_TYPEMISMATCH;
  }
  // Frees what Read allocated; text already holds its own copy of the string.
  VariantClear(&value);
  return text;
}

// Returns a copy of a binary property, which has to arrive as an array of bytes. Anything else is
// reported as DISP_E_TYPEMISMATCH.
std::vector<BYTE> ReadBagBytes(IPropertyBag *bag, const wchar_t *name, HRESULT &hr) {
  VARIANT value;
  VariantInit(&value);
  std::vector<BYTE> bytes;
  hr = bag->Read(name, &value, nullptr);
  if (SUCCEEDED(hr)) {
    if (value.vt == (VT_ARRAY | VT_UI1) && value.parray != nullptr) {
      void *data = nullptr;
      const LONG count = value.parray->rgsabound[0].cElements;
      // If the array cannot be locked, bytes stays empty while hr still reports success, which is
      // why CheckMapperPresent tests for emptiness as well.
      if (SUCCEEDED(SafeArrayAccessData(value.parray, &data))) {
        bytes.assign(static_cast<BYTE *>(data), static_cast<BYTE *>(data) + count);
        SafeArrayUnaccessData(value.parray);
      }
    } else {
      hr = DISP_E_TYPEMISMATCH;
    }
  }
  VariantClear(&value);
  return bytes;
}

// Use a new object for each search: FindByInputType sets found but does not clear it, and it
// appends to others.
struct FoundFilter {
  bool found = false;
  std::wstring friendlyName;
  std::vector<BYTE> filterData;
  HRESULT friendlyHr = S_OK;
  HRESULT filterDataHr = S_OK;
  std::vector<std::string> others; // every other filter the enumeration gave, for the log
};

// The filters the mapper offers for one input type at or above a merit, as intelligent
// connect asks for them: wildcard matching, so that a pin registered with GUID_NULL as its
// subtype matches any subtype of its major type.
HRESULT FindByInputType(IFilterMapper2 *mapper, const TypePair &type, DWORD merit, REFCLSID wanted,
                        FoundFilter &result) {
  // Major and minor type lie side by side because the mapper takes input types as a flat array of
  // GUID pairs; the count of 1 passed below means one pair, not one GUID.
  const GUID types[2] = {*type.major, *type.minor};
  Ptr<IEnumMoniker> monikers;
  // The first FALSE turns exact matching off, which enables the wildcards, and TRUE demands an
  // input pin. The later FALSE arguments ask for neither a rendering filter nor an output pin, so
  // nothing but the input type and the merit narrows the result.
  HRESULT hr = mapper->EnumMatchingFilters(monikers.Out(), 0, FALSE, merit, TRUE, 1, types, nullptr,
                                           nullptr, FALSE, FALSE, 0, nullptr, nullptr, nullptr);
  if (FAILED(hr)) return hr;
  // Success without an enumerator is turned into a failure, so callers need to test only the
  // HRESULT.
  if (!monikers) return E_POINTER;
  // The guard ends the loop even if the enumerator never reports its end.
  for (int guard = 0; guard < 10000; ++guard) {
    Ptr<IMoniker> moniker;
    ULONG fetched = 0;
    if (monikers->Next(1, moniker.Out(), &fetched) != S_OK || fetched != 1) break;
    Ptr<IPropertyBag> bag;
    if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.OutVoid()))) continue;
    HRESULT readHr = S_OK;
    const std::wstring clsidText = ReadBagString(bag.Get(), L"CLSID", readHr);
    // Stays GUID_NULL when the value is missing, so that such a filter lands among the others
    // instead of matching wanted.
    CLSID clsid = GUID_NULL;
    if (SUCCEEDED(readHr)) CLSIDFromString(clsidText.c_str(), &clsid);
    HRESULT nameHr = S_OK;
    const std::wstring name = ReadBagString(bag.Get(), L"FriendlyName", nameHr);
    if (IsEqualGUID(clsid, wanted)) {
      // The loop goes on after a match so that others is complete for the log and for the test for
      // an empty list in CheckMapperPresent.
      result.found = true;
      result.friendlyName = name;
      result.friendlyHr = nameHr;
      result.filterData = ReadBagBytes(bag.Get(), L"FilterData", result.filterDataHr);
    } else {
      result.others.push_back(Narrow(name.c_str()) + " " + Narrow(clsidText.c_str()));
    }
  }
  return S_OK;
}

// Joins at most six items: eight filters give six names followed by "; ...", and an empty list
// gives "none".
std::string JoinFew(const std::vector<std::string> &items) {
  std::string text;
  for (size_t i = 0; i < items.size() && i < 6; ++i) text += (i ? "; " : "") + items[i];
  if (items.size() > 6) text += "; ...";
  return text.empty() ? "none" : text;
}

// Checks the meaning of the value, merit first and then pins and types. An unparsable value ends
// it early, as its fields would be incomplete.
void CheckFilterData(const FilterExpectation &f, const std::vector<BYTE> &bytes) {
  const std::string id = GuidText(*f.clsid);
  const FilterData data = ParseFilterData(bytes.data(), bytes.size());
  if (!Check(data.valid, "FilterData of %s parses (%zu bytes%s%s)", id.c_str(), bytes.size(),
             data.problem.empty() ? "" : ": ", data.problem.c_str()))
    return;
  Check(data.merit == kMeritPreferred, "FilterData merit of %s is 0x%08lX (read 0x%08lX)",
        id.c_str(), static_cast<unsigned long>(kMeritPreferred),
        static_cast<unsigned long>(data.merit));
  int inputs = 0, outputs = 0;
  bool typesRight = true;
  std::string typeText;
  for (const FilterDataPin &pin : data.pins) {
    ++((pin.flags & REG_PINFLAG_B_OUTPUT) ? outputs : inputs);
    // One wildcard type per pin is enough: the audio decoder is found for both MPEG-1 audio and
    // AC-3 through the same major type/GUID_NULL record.
    if (pin.types.size() != 1) typesRight = false;
    for (const auto &t : pin.types) {
      if (!IsEqualGUID(t.first, *f.pinMajor) || !IsEqualGUID(t.second, GUID_NULL))
        typesRight = false;
      typeText += (typeText.empty() ? "" : ", ") + GuidText(t.first) + "/" + GuidText(t.second);
    }
  }
  Check(inputs == 1 && outputs == 1, "FilterData of %s has one input and one output pin (%d, %d)",
        id.c_str(), inputs, outputs);
  Check(typesRight, "each registered pin of %s carries %s/GUID_NULL (read %s)", id.c_str(),
        GuidText(*f.pinMajor).c_str(), typeText.c_str());
}

// The merit of the filter category itself, from the category list.
DWORD CategoryMerit() {
  Key category;
  const std::wstring path =
      L"CLSID\\" + GuidWide(kCategoryList) + L"\\Instance\\" + GuidWide(kLegacyFilterCategory);
  // A missing key, a missing value and a value of the wrong type all give 0, which the caller
  // cannot tell from a stored merit of 0.
  if (category.Open(HKEY_CLASSES_ROOT, path) != ERROR_SUCCESS) return 0;
  DWORD merit = 0;
  return category.ReadDword(L"Merit", merit) == ERROR_SUCCESS ? merit : 0;
}

void CheckMapperPresent(IFilterMapper2 *mapper, const FilterExpectation &f) {
  const std::string id = GuidText(*f.clsid);
  // FilterData belongs to the filter, not to the input type searched for, so it is examined once,
  // at the first type that finds the filter.
  bool filterDataChecked = false;
  for (const TypePair &type : f.inputs) {
    // Every filter worth using: above MERIT_DO_NOT_USE, in categories above it too.
    FoundFilter usable;
    // The merit argument is an inclusive lower bound, so adding 1 shuts out filters registered at
    // exactly MERIT_DO_NOT_USE. If this search fails or misses the filter, the narrower ones below
    // would say nothing new, so the loop moves on to the next type.
    HRESULT hr = FindByInputType(mapper, type, kMeritDoNotUse + 1, *f.clsid, usable);
    if (!Check(SUCCEEDED(hr), "EnumMatchingFilters for %s succeeds (%s)", type.name,
               Hr(hr).c_str()))
      continue;
    if (!Check(usable.found, "the mapper offers %s for %s at merit > MERIT_DO_NOT_USE (others: %s)",
               id.c_str(), type.name, JoinFew(usable.others).c_str()))
      continue;
    Check(SUCCEEDED(usable.friendlyHr) && usable.friendlyName == f.friendlyName,
          "the moniker's FriendlyName is %s (read %s, %s)", Quoted(f.friendlyName).c_str(),
          Quoted(usable.friendlyName).c_str(), Hr(usable.friendlyHr).c_str());
    if (!filterDataChecked) {
      filterDataChecked = true;
      if (Check(SUCCEEDED(usable.filterDataHr) && !usable.filterData.empty(),
                "the moniker of %s has FilterData (%s, %zu bytes)", id.c_str(),
                Hr(usable.filterDataHr).c_str(), usable.filterData.size()))
        CheckFilterData(f, usable.filterData);
    }

    // The merit seen through the enumeration's own filter: offered at MERIT_PREFERRED, not
    // above it.
    FoundFilter atMerit;
    hr = FindByInputType(mapper, type, kMeritPreferred, *f.clsid, atMerit);
    const DWORD categoryMerit = CategoryMerit();
    // All conditions are needed: a single other filter in the list would show that the mapper does
    // return results at this merit, and then the absence of ours is a real failure. A category at
    // 0x00600000 lies below the 0x00800000 asked for, so it qualifies.
    if (SUCCEEDED(hr) && !atMerit.found && atMerit.others.empty() &&
        categoryMerit < kMeritPreferred) {
      // Wine's mapper also leaves out every filter whose category has a merit below dwMerit;
      // DirectShow leaves out only categories at or below MERIT_DO_NOT_USE. The legacy filter
      // category has MERIT_NORMAL, so above that nothing at all is listed, and the merit can be
      // bracketed no closer than the category's own.
      Info("the mapper lists nothing for %s at merit >= 0x%08lX: it filters categories by "
           "dwMerit too (legacy filter category merit 0x%08lX); bracketing at that merit instead",
           type.name, static_cast<unsigned long>(kMeritPreferred),
           static_cast<unsigned long>(categoryMerit));
      FoundFilter atCategory;
      // Asks at the category's own merit, the highest at which such a mapper still lists the
      // category. The check above the preferred merit is then skipped, because an empty list there
      // would prove nothing.
      hr = FindByInputType(mapper, type, categoryMerit, *f.clsid, atCategory);
      Check(SUCCEEDED(hr) && atCategory.found,
            "the mapper offers %s for %s at merit >= 0x%08lX (%s)", id.c_str(), type.name,
            static_cast<unsigned long>(categoryMerit), Hr(hr).c_str());
      continue;
    }
    Check(SUCCEEDED(hr) && atMerit.found,
          "the mapper offers %s for %s at merit >= 0x%08lX (%s; others: %s)", id.c_str(), type.name,
          static_cast<unsigned long>(kMeritPreferred), Hr(hr).c_str(),
          JoinFew(atMerit.others).c_str());
    // Together with the search before it this pins the merit exactly: offered at 0x00800000 and
    // not at 0x00800001 leaves only 0x00800000.
    FoundFilter above;
    hr = FindByInputType(mapper, type, kMeritPreferred + 1, *f.clsid, above);
    Check(SUCCEEDED(hr) && !above.found,
          "the mapper does not offer %s for %s at merit >= 0x%08lX (%s)", id.c_str(), type.name,
          static_cast<unsigned long>(kMeritPreferred + 1), Hr(hr).c_str());
  }
  // The enumeration tells types apart: the filter is not offered for another major type.
  FoundFilter foreign;
  // Merit 0 rules out merit as the reason for not finding the filter, leaving the type as what
  // kept it out.
  HRESULT hr = FindByInputType(mapper, f.foreign, 0, *f.clsid, foreign);
  Check(SUCCEEDED(hr) && !foreign.found, "the mapper does not offer %s for %s (%s)", id.c_str(),
        f.foreign.name, Hr(hr).c_str());
}

void CheckMapperAbsent(IFilterMapper2 *mapper, const FilterExpectation &f) {
  const std::string id = GuidText(*f.clsid);
  for (const TypePair &type : f.inputs) {
    FoundFilter any;
    // Merit 0: every registered filter of that type, whatever its merit.
    HRESULT hr = FindByInputType(mapper, type, 0, *f.clsid, any);
    // The count of other filters shows in the log whether the enumeration still returned something
    // or the list was simply empty.
    Check(SUCCEEDED(hr) && !any.found, "the mapper no longer offers %s for %s (%s; %zu others)",
          id.c_str(), type.name, Hr(hr).c_str(), any.others.size());
  }
}

// ---- Activation ------------------------------------------------------------------------------

void CheckActivationPresent(const FilterExpectation &f) {
  const std::string id = GuidText(*f.clsid);
  Ptr<IBaseFilter> filter;
  HRESULT hr =
      CoCreateInstance(*f.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, filter.OutVoid());
  // Needs an interface pointer as well as a success code, since the calls below go through it.
  if (!Check(SUCCEEDED(hr) && filter, "CoCreateInstance(%s, IBaseFilter) succeeds (%s)", id.c_str(),
             Hr(hr).c_str()))
    return;
  CLSID reported = GUID_NULL;
  // The object must name the class it was created as; a module that handed out the wrong filter
  // for this CLSID would fail here.
  hr = filter->GetClassID(&reported);
  Check(SUCCEEDED(hr) && IsEqualGUID(reported, *f.clsid), "GetClassID gives %s (%s, %s)",
        id.c_str(), GuidText(reported).c_str(), Hr(hr).c_str());
  Ptr<IEnumPins> pins;
  hr = filter->EnumPins(pins.Out());
  if (!Check(SUCCEEDED(hr) && pins, "EnumPins on %s succeeds (%s)", id.c_str(), Hr(hr).c_str()))
    return;
  int inputs = 0, outputs = 0;
  std::string names;
  for (int guard = 0; guard < 64; ++guard) {
    Ptr<IPin> pin;
    // The fetched count may be null because a single pin is asked for.
    if (pins->Next(1, pin.Out(), nullptr) != S_OK) break;
    PIN_INFO info{};
    if (FAILED(pin->QueryPinInfo(&info))) continue;
    // QueryPinInfo returns pFilter with a reference added. Without this release the filter would
    // outlive the test's own pointer.
    if (info.pFilter) info.pFilter->Release();
    ++(info.dir == PINDIR_INPUT ? inputs : outputs);
    names += (names.empty() ? "" : ", ") + Narrow(info.achName) +
             (info.dir == PINDIR_INPUT ? " (in)" : " (out)");
  }
  Check(inputs == 1 && outputs == 1, "%s has one input and one output pin: %s", id.c_str(),
        names.c_str());
}

void CheckActivationAbsent(const FilterExpectation &f) {
  Ptr<IBaseFilter> filter;
  HRESULT hr =
      CoCreateInstance(*f.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, filter.OutVoid());
  // The exact code matters: if the class were still registered but its module would not load,
  // creation would fail too, with a different error.
  Check(hr == REGDB_E_CLASSNOTREG, "CoCreateInstance(%s) says the class is not registered (%s)",
        GuidText(*f.clsid).c_str(), Hr(hr).c_str());
}

} // namespace

int main(int argc, char **argv) {
  StartWatchdog(60000, "registration_test");
  bool expectAbsent = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--expect-absent") == 0) {
      expectAbsent = true;
    } else {
      std::printf("usage: registration_test [--expect-absent]\n");
      // A bad argument ends the program with 2 before any check has run, so a mistyped option is
      // not mistaken for a test result.
      return 2;
    }
  }
  std::printf("registration_test: %s\n", expectAbsent
                                             ? "after unregistration, nothing of the module is left"
                                             : "after registration, both filters are registered");

  // Declared before mapper and so destroyed after it, because interface pointers have to be
  // released before COM is shut down on the thread.
  ComScope com(COINIT_MULTITHREADED);
  if (!Check(SUCCEEDED(com.Result()), "CoInitializeEx (%s)", Hr(com.Result()).c_str()))
    return Finish("registration_test");

  Ptr<IFilterMapper2> mapper;
  HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFilterMapper2, mapper.OutVoid());
  // A failure here is recorded but does not end the run: the registry and activation checks work
  // without the mapper, and the mapper checks are skipped.
  Check(SUCCEEDED(hr) && mapper, "CoCreateInstance(CLSID_FilterMapper2) (%s)", Hr(hr).c_str());

  // The range-based loop keeps the temporary vector alive until it ends, so f stays valid
  // throughout each pass.
  for (const FilterExpectation &f : Filters()) {
    std::printf("-- %s %s\n", Narrow(f.friendlyName).c_str(), GuidText(*f.clsid).c_str());
    if (expectAbsent) {
      CheckKeysAbsent(f);
      if (mapper) CheckMapperAbsent(mapper.Get(), f);
      CheckActivationAbsent(f);
    } else {
      CheckClassKeyPresent(f);
      CheckInstanceKeyPresent(f);
      if (mapper) CheckMapperPresent(mapper.Get(), f);
      CheckActivationPresent(f);
    }
  }
  mapper.Reset();
  return Finish("registration_test");
}
