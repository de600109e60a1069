// The COM server side of a filter module: the class factory over g_Templates, the unload
// test, the entry point, and self-registration as COM classes and DirectShow filters.
#include <cwchar>
#include <new>
#include <string>

#include "dshow/factory.h"

// Stays null until DllEntryPoint stores the module handle on process attach;
// AMovieDllRegisterServer2 refuses to work before that.
HINSTANCE g_hInst = nullptr;

namespace {

// Changed only through interlocked calls, because LockServer may be called from several threads at
// once; DllCanUnloadNow reads it atomically.
volatile LONG serverLocks = 0;

// One factory object per request; it counts as a live object of the module, so the module
// is not unloaded while a caller holds a factory.
class CClassFactory final : public IClassFactory, public CBaseObject {
public:
  explicit CClassFactory(const CFactoryTemplate *factoryTemplate)
      : CBaseObject("Class factory"), template_(factoryTemplate) {}

  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory *>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override {
    return static_cast<ULONG>(InterlockedIncrement(&refs_));
  }
  STDMETHODIMP_(ULONG) Release() override {
    // The result is kept in a local because refs_ no longer exists once the object has deleted
    // itself.
    LONG count = InterlockedDecrement(&refs_);
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
  }

  // Builds the object through the template's creation function, then queries it for riid. On every
  // failure after the null check *ppv is null and no half-built object is left behind.
  STDMETHODIMP CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // An aggregated object can only be handed out as its inner IUnknown.
    if (outer && riid != IID_IUnknown) return E_NOINTERFACE;

    HRESULT hr = S_OK;
    CUnknown *object = nullptr;
    // No exception may cross the COM boundary: a constructor that ran out of memory is an
    // exhausted heap like any other.
    try {
      object = template_->CreateInstance(outer, &hr);
    } catch (const std::bad_alloc &) {
      return E_OUTOFMEMORY;
    }
    // A null object with a success code would look like a created one to the caller, so it is
    // reported as exhausted memory; a failure code set by the creation function is passed on.
    if (!object) return SUCCEEDED(hr) ? E_OUTOFMEMORY : hr;
    // The constructor reports failure through hr. No reference has been taken yet, so the object
    // is deleted directly rather than released.
    if (FAILED(hr)) {
      delete object;
      return hr;
    }
    // The temporary reference keeps the object alive during the query. If riid is refused, the
    // release drops the last reference and destroys the object; if it is granted, the caller's
    // reference remains. The non-delegating calls act on the object itself, not on outer.
    object->NonDelegatingAddRef();
    hr = object->NonDelegatingQueryInterface(riid, ppv);
    object->NonDelegatingRelease();
    return hr;
  }

  STDMETHODIMP LockServer(BOOL lock) override {
    if (lock)
      InterlockedIncrement(&serverLocks);
    else
      InterlockedDecrement(&serverLocks);
    return S_OK;
  }

private:
  ~CClassFactory() override = default;
  const CFactoryTemplate *template_;
  // Starts at 1: that reference belongs to the caller of DllGetClassObject, which hands the
  // factory out without a further AddRef.
  volatile LONG refs_ = 1;
};

// Returns a pointer into g_Templates, which the factory keeps without owning, or null when no
// entry has this class id. The first match wins.
const CFactoryTemplate *FindTemplate(REFCLSID clsid) {
  for (int i = 0; i < g_cTemplates; ++i)
    if (g_Templates[i].IsClassID(clsid)) return &g_Templates[i];
  return nullptr;
}

std::wstring ClsidKeyName(REFCLSID clsid) {
  // A GUID in braces takes 38 characters, 39 with the terminator, so 40 is enough.
  WCHAR text[40] = {};
  StringFromGUID2(clsid, text, 40);
  return std::wstring(L"CLSID\\") + text;
}

HRESULT FromWin32(LONG error) { return error == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(error); }

// The registry counts a string in bytes with its terminator: "Both" is stored as 5 characters
// times sizeof(WCHAR). A null name sets the key's default value.
LONG SetString(HKEY key, LPCWSTR name, const std::wstring &value) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

// HKCR\CLSID\{clsid} = description, with InprocServer32 = module path and its threading model.
HRESULT RegisterComClass(REFCLSID clsid, LPCWSTR description, const std::wstring &modulePath) {
  HKEY classKey = nullptr;
  LONG error = RegCreateKeyExW(HKEY_CLASSES_ROOT, ClsidKeyName(clsid).c_str(), 0, nullptr,
                               REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &classKey, nullptr);
  if (error != ERROR_SUCCESS) return FromWin32(error);
  error = SetString(classKey, nullptr, description);
  HKEY serverKey = nullptr;
  // Each step runs only if the one before succeeded, so error keeps the first failure while both
  // keys are still closed on the way out.
  if (error == ERROR_SUCCESS)
    error = RegCreateKeyExW(classKey, L"InprocServer32", 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_WRITE, nullptr, &serverKey, nullptr);
  if (error == ERROR_SUCCESS) {
    error = SetString(serverKey, nullptr, modulePath);
    if (error == ERROR_SUCCESS) error = SetString(serverKey, L"ThreadingModel", L"Both");
    RegCloseKey(serverKey);
  }
  RegCloseKey(classKey);
  return FromWin32(error);
}

HRESULT UnregisterComClass(REFCLSID clsid) {
  LONG error = RegDeleteTreeW(HKEY_CLASSES_ROOT, ClsidKeyName(clsid).c_str());
  // A key that is already gone counts as success, so unregistering twice does not fail.
  return error == ERROR_FILE_NOT_FOUND ? S_OK : FromWin32(error);
}

// Holds COM initialised for the duration of a registration.
struct ComScope {
  ComScope() : hr(CoInitialize(nullptr)) {}
  ~ComScope() {
    // Only a successful CoInitialize, S_FALSE included, needs a matching CoUninitialize. When the
    // thread already uses another threading model the call fails, and undoing it would upset the
    // owner's count.
    if (SUCCEEDED(hr)) CoUninitialize();
  }
  HRESULT hr;
};

} // namespace

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID *ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // The interface is checked before the class, so an unsupported iid gives E_NOINTERFACE even for
  // an unknown clsid.
  if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
  const CFactoryTemplate *factoryTemplate = FindTemplate(clsid);
  if (!factoryTemplate) return CLASS_E_CLASSNOTAVAILABLE;
  auto *factory = new (std::nothrow) CClassFactory(factoryTemplate);
  if (!factory) return E_OUTOFMEMORY;
  *ppv = static_cast<IClassFactory *>(factory);
  return S_OK;
}

// The module may go only when there are neither server locks nor live CBaseObject instances; a
// factory held by a client is one of these.
STDAPI DllCanUnloadNow() {
  bool locked = __atomic_load_n(&serverLocks, __ATOMIC_SEQ_CST) > 0;
  return !locked && CBaseObject::ObjectsActive() == 0 ? S_OK : S_FALSE;
}

// Runs the optional init routine of each template, with TRUE on attach and FALSE on detach, both
// times in table order.
BOOL WINAPI DllEntryPoint(HINSTANCE instance, ULONG reason, LPVOID) {
  switch (reason) {
  case DLL_PROCESS_ATTACH:
    g_hInst = instance;
    DisableThreadLibraryCalls(instance);
    for (int i = 0; i < g_cTemplates; ++i)
      if (g_Templates[i].m_lpfnInit) g_Templates[i].m_lpfnInit(TRUE, g_Templates[i].m_ClsID);
    break;
  case DLL_PROCESS_DETACH:
    for (int i = 0; i < g_cTemplates; ++i)
      if (g_Templates[i].m_lpfnInit) g_Templates[i].m_lpfnInit(FALSE, g_Templates[i].m_ClsID);
    break;
  default: break;
  }
  return TRUE;
}

// Registering writes the class keys first and the mapper entries second; unregistering goes the
// other way, and removes the class keys only if the mapper part succeeded. Templates without
// filter setup data are handled as COM classes alone.
HRESULT AMovieDllRegisterServer2(BOOL doRegister) {
  // Without the instance handle the path would be the program's, not the module's.
  if (!g_hInst) return E_UNEXPECTED;
  WCHAR modulePath[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(g_hInst, modulePath, MAX_PATH * 4);
  // A path that does not fit is cut and reported with the full buffer size, so a length equal to
  // the limit is a failure too, not a usable path.
  if (length == 0 || length >= MAX_PATH * 4) return E_FAIL;

  if (doRegister) {
    for (int i = 0; i < g_cTemplates; ++i) {
      HRESULT hr = RegisterComClass(*g_Templates[i].m_ClsID, g_Templates[i].m_Name, modulePath);
      if (FAILED(hr)) return hr;
    }
  }

  // Must outlive the mapper, which is why the mapper is released explicitly before this scope
  // ends.
  ComScope com;
  IFilterMapper2 *mapper = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFilterMapper2, reinterpret_cast<void **>(&mapper));
  if (FAILED(hr)) return hr;

  HRESULT result = S_OK;
  for (int i = 0; i < g_cTemplates && SUCCEEDED(result); ++i) {
    const AMOVIESETUP_FILTER *setup = g_Templates[i].m_pAMovieSetup_Filter;
    if (!setup) continue;
    // A filter the mapper does not hold is no error here.
    hr = mapper->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, *setup->clsID);
    // Storing the failure in result also ends the loop, so later templates are left untouched.
    if (FAILED(hr) && hr != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) result = hr;
    if (doRegister && SUCCEEDED(result)) {
      REGFILTER2 rf2{};
      // Version 1 selects the plain pin list (cPins and rgPins) in the structure's union.
      rf2.dwVersion = 1;
      rf2.dwMerit = setup->dwMerit;
      rf2.cPins = setup->nPins;
      rf2.rgPins = setup->lpPin;
      result = mapper->RegisterFilter(*setup->clsID, setup->strName, nullptr,
                                      &CLSID_LegacyAmFilterCategory, nullptr, &rf2);
    }
  }
  mapper->Release();

  if (!doRegister && SUCCEEDED(result)) {
    for (int i = 0; i < g_cTemplates && SUCCEEDED(result); ++i)
      result = UnregisterComClass(*g_Templates[i].m_ClsID);
  }
  return result;
}
