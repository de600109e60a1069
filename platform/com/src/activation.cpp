// COM activation over the registry and the loader.
#include "com/activation.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "com/guid.h"
#include "com/loader.h"
#include "com/registry.h"
#include "win32/synch.h"
#include "win32/text.h"
#include "win32/winerror.h"

namespace {

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void **);
using CanUnloadNowFn = HRESULT (*)();

// One entry stands for one LoadLibrary count, given back by one FreeLibrary in FreeUnused.
// canUnloadNow is null when the module does not export it.
struct ComModule {
  std::string path;
  HMODULE module;
  GetClassObjectFn getClassObject;
  CanUnloadNowFn canUnloadNow;
};

struct State {
  // Held while a module is looked up, loaded, asked for a class object or unloaded, so that no
  // module is unloaded while a call into it is under way. Recursive: a DllGetClassObject may
  // itself create objects.
  std::recursive_mutex lock;
  std::unordered_map<GUID, IClassFactory *> systemClasses;
  std::vector<ComModule> modules;
  // Guards the two counters below. It is not recursive, so it must not be held while module code
  // runs: a module calling CoInitialize would lock it twice.
  std::mutex initLock;
  LONG initialised = 0;   // CoInitialize calls not yet undone, in all threads
  LONG multithreaded = 0; // threads in the multithreaded apartment
};

State &TheState() {
  static auto *state = new State; // never destroyed: modules may release objects at exit
  return *state;
}

// The calling thread's own nesting count. The model means something only while count is above
// zero, and the next first initialisation sets it again.
struct ThreadApartment {
  LONG count = 0;
  DWORD model = COINIT_APARTMENTTHREADED;
};
thread_local ThreadApartment apartment;
thread_local std::string activationError;

// Records the reason for ActivationErrorText and passes the code through, so a failure can be
// returned in one statement. Success does not clear the text, so it is meaningful only right after
// a failed call.
HRESULT Failed(HRESULT hr, std::string why) {
  activationError = std::move(why);
  return hr;
}

// A thread that never initialised COM may still use it while some other thread is in the
// multithreaded apartment. An apartment-threaded initialisation serves its own thread alone.
bool ComUsable() {
  if (apartment.count > 0) return true;
  State &state = TheState();
  std::lock_guard lock(state.initLock);
  return state.multithreaded > 0;
}

// The module path registered for the class, or a failure.
HRESULT RegisteredServer(REFCLSID clsid, std::wstring &path) {
  const std::string name = tavrimo::com::GuidToString(clsid);
  const std::wstring key = L"CLSID\\" + tavrimo::com::GuidToWideString(clsid) + L"\\InprocServer32";
  // The key and its values from one version of the file, whatever a registration commits
  // meanwhile.
  tavrimo::com::RegistrySnapshot snapshot;
  HKEY server = nullptr;
  LONG error = snapshot.Status();
  if (error == ERROR_SUCCESS)
    error = RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &server);
  // A missing key means the class is unknown. Other errors, including a snapshot that could not
  // begin, mean the registry could not be read, and get a different code so that a damaged file is
  // not taken for a missing registration.
  if (error == ERROR_FILE_NOT_FOUND)
    return Failed(REGDB_E_CLASSNOTREG, "class " + name + " is not registered");
  if (error != ERROR_SUCCESS)
    return Failed(REGDB_E_READREGDB, tavrimo::com::RegistryProblem() + "; class " + name +
                                         " cannot be looked up in the registry");
  DWORD type = 0, size = 0;
  error = RegQueryValueExW(server, nullptr, nullptr, &type, nullptr, &size);
  // The first query gave only the type and size in bytes. The extra element leaves room for a
  // terminator the stored data may lack: "/a.so" with its zero is 6 characters, 24 bytes at four
  // bytes each, so the buffer has 7. A size that is no whole number of characters is rounded down,
  // and the extra element covers the rest.
  std::vector<WCHAR> buffer(size / sizeof(WCHAR) + 1, L'\0');
  if (error == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
    DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(WCHAR));
    error = RegQueryValueExW(server, nullptr, nullptr, &type,
                             reinterpret_cast<BYTE *>(buffer.data()), &bytes);
  } else if (error == ERROR_SUCCESS) {
    error = ERROR_INVALID_DATA;
  }
  // Closed before the result is judged, so the failure return below does not leak the key.
  RegCloseKey(server);
  buffer.back() = L'\0';
  path = buffer.data();
  if (error != ERROR_SUCCESS || path.empty())
    return Failed(REGDB_E_CLASSNOTREG, "class " + name + " has no InprocServer32 module path");
  return S_OK;
}

// Finds or loads the module and points `out` at its entry in state.modules. The caller must hold
// state.lock. Entries are matched by the exact path text, so two classes registered with the same
// path share one entry and one load.
HRESULT LoadServer(State &state, const std::string &name, const std::wstring &widePath,
                   ComModule *&out) {
  const std::string path = tavrimo::win32::Utf8FromWide(widePath);
  for (auto &module : state.modules)
    if (module.path == path) {
      out = &module;
      return S_OK;
    }
  // Only the file the registry names: a bare or relative name would let the loader's search
  // path or the working folder decide which code runs.
  if (path.front() != '/')
    return Failed(CO_E_DLLNOTFOUND, "class " + name + " names the module \"" + path +
                                        "\", which is not an absolute path");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return Failed(CO_E_DLLNOTFOUND,
                  "class " + name + " names the module " + path + ", which does not exist");
  // Never opened: a FIFO would hold the caller until someone wrote to it.
  if (const std::string kind = tavrimo::com::SpecialFileKind(path); !kind.empty())
    return Failed(CO_E_ERRORINDLL, "class " + name + " names the module " + path + ", which is " +
                                       kind + ", not a module file");
  HMODULE module = LoadLibraryA(path.c_str());
  if (!module)
    return Failed(CO_E_ERRORINDLL, "cannot load " + path + " for class " + name + ": " +
                                       tavrimo::com::LoaderErrorText());
  auto getClassObject =
      reinterpret_cast<GetClassObjectFn>(GetProcAddress(module, "DllGetClassObject"));
  if (!getClassObject) {
    // The module was loaded but will get no entry in the table, so its load count has to be given
    // back here.
    FreeLibrary(module);
    return Failed(CO_E_ERRORINDLL, path + " has no DllGetClassObject");
  }
  auto canUnloadNow = reinterpret_cast<CanUnloadNowFn>(GetProcAddress(module, "DllCanUnloadNow"));
  state.modules.push_back(ComModule{path, module, getClassObject, canUnloadNow});
  out = &state.modules.back();
  return S_OK;
}

// Asks each module that exports DllCanUnloadNow and drops those answering S_OK. Holding the lock
// keeps CoGetClassObject from entering a module between its answer and its unloading.
void FreeUnused(State &state) {
  std::lock_guard lock(state.lock);
  for (auto it = state.modules.begin(); it != state.modules.end();) {
    // A module that cannot say is never unloaded.
    if (it->canUnloadNow && it->canUnloadNow() == S_OK) {
      // The handle is copied first because erase destroys the entry. The entry goes before the
      // library does, so the table does not keep function pointers into unmapped code.
      HMODULE module = it->module;
      it = state.modules.erase(it);
      FreeLibrary(module);
    } else {
      ++it;
    }
  }
}

} // namespace

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
  // The multithreaded model is the absence of the apartment bit, not a bit of its own, so only the
  // apartment flag can be tested.
  const DWORD model =
      (coInit & COINIT_APARTMENTTHREADED) ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
  // Refused before anything is counted, so this call must not be matched by a CoUninitialize.
  // Calls that return S_FALSE are counted and must be.
  if (apartment.count > 0 && apartment.model != model) return RPC_E_CHANGED_MODE;
  State &state = TheState();
  std::lock_guard lock(state.initLock);
  ++state.initialised;
  if (apartment.count++ > 0) return S_FALSE;
  apartment.model = model;
  if (model == COINIT_MULTITHREADED) ++state.multithreaded;
  return S_OK;
}

// Undoes one successful CoInitialize or CoInitializeEx of this thread; an extra call does nothing.
// After two multithreaded initialisations on one thread, the first call here leaves the thread in
// the apartment, and the second lowers state.multithreaded.
void CoUninitialize() {
  if (apartment.count == 0) return;
  State &state = TheState();
  bool last = false;
  {
    std::lock_guard lock(state.initLock);
    if (--apartment.count == 0 && apartment.model == COINIT_MULTITHREADED) --state.multithreaded;
    last = --state.initialised == 0;
  }
  // Run after initLock is released, since unloading calls DllCanUnloadNow and DllMain, which may
  // come back into COM.
  if (last) FreeUnused(state);
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID, REFIID iid, LPVOID *ppv) {
  if (!ppv) return Failed(E_POINTER, "no place for the class object");
  *ppv = nullptr;
  const std::string name = tavrimo::com::GuidToString(clsid);
  if (!ComUsable())
    return Failed(CO_E_NOTINITIALIZED, "COM is not initialised on this thread (CoInitialize)");
  if (!(context & CLSCTX_INPROC))
    return Failed(REGDB_E_CLASSNOTREG, "class " + name + " has no server of the kind asked for");

  State &state = TheState();
  std::lock_guard lock(state.lock);
  // System classes are looked up first, so one registered in the process wins over a registry
  // entry for the same class, and the registry is not read.
  if (auto it = state.systemClasses.find(clsid); it != state.systemClasses.end()) {
    HRESULT hr = it->second->QueryInterface(iid, ppv);
    return FAILED(hr) ? Failed(hr, "the class object of " + name + " refused the interface") : hr;
  }
  std::wstring path;
  HRESULT hr = RegisteredServer(clsid, path);
  // RegisteredServer and LoadServer have already recorded the reason, so their codes are passed on
  // without replacing the text.
  if (FAILED(hr)) return hr;
  ComModule *module = nullptr;
  hr = LoadServer(state, name, path, module);
  if (FAILED(hr)) return hr;
  hr = module->getClassObject(clsid, iid, ppv);
  if (FAILED(hr)) {
    if (*ppv) *ppv = nullptr;
    return Failed(hr, module->path + " gives no class object for " + name);
  }
  return hr;
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID *ppv) {
  if (!ppv) return Failed(E_POINTER, "no place for the object");
  *ppv = nullptr;
  IClassFactory *factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory,
                                reinterpret_cast<void **>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(outer, iid, ppv);
  // Released before the result is checked, so success and failure both drop the reference
  // CoGetClassObject gave.
  factory->Release();
  if (FAILED(hr)) {
    *ppv = nullptr;
    return Failed(hr, "the class factory of " + tavrimo::com::GuidToString(clsid) +
                          " could not create the object");
  }
  return hr;
}

void CoFreeUnusedLibraries() { FreeUnused(TheState()); }

namespace tavrimo::com {

HRESULT RegisterSystemClass(REFCLSID clsid, IClassFactory *factory) {
  if (!factory) return E_POINTER;
  State &state = TheState();
  std::lock_guard lock(state.lock);
  // emplace leaves an existing entry alone, so a class registered twice keeps its first factory
  // and the second is refused without a reference taken on it.
  if (!state.systemClasses.emplace(clsid, factory).second) return E_INVALIDARG;
  factory->AddRef();
  return S_OK;
}

namespace {

// Wraps a plain creator function as a class factory, so that system classes given as functions or
// as factories share one table and one path through CoGetClassObject.
class CreatorClassFactory final : public IClassFactory {
public:
  explicit CreatorClassFactory(SystemObjectCreator create) : create_(create) {}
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
  STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&refs_); }
  STDMETHODIMP_(ULONG) Release() override {
    const LONG left = InterlockedDecrement(&refs_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  STDMETHODIMP CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return create_(riid, ppv);
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }

private:
  SystemObjectCreator create_;
  // Starts at one for whoever constructs it, not at zero.
  LONG refs_ = 1;
};

} // namespace

HRESULT RegisterSystemClass(REFCLSID clsid, SystemObjectCreator create) {
  if (!create) return E_POINTER;
  auto *factory = new (std::nothrow) CreatorClassFactory(create);
  if (!factory) return E_OUTOFMEMORY;
  const HRESULT hr = RegisterSystemClass(clsid, factory);
  // Drops the constructor's reference. On success the count went from 1 to 2 when the table took
  // its own, and returns to 1. On a duplicate it falls from 1 to 0 and the factory deletes itself.
  factory->Release();
  return hr;
}

HRESULT RevokeSystemClass(REFCLSID clsid) {
  State &state = TheState();
  IClassFactory *factory = nullptr;
  {
    std::lock_guard lock(state.lock);
    auto it = state.systemClasses.find(clsid);
    if (it == state.systemClasses.end()) return E_INVALIDARG;
    factory = it->second;
    state.systemClasses.erase(it);
  }
  // Gives up the table's reference outside the lock. Callers that still hold the factory keep it
  // alive, while new requests for the class go to the registry.
  factory->Release();
  return S_OK;
}

std::string ActivationErrorText() { return activationError; }

// Looks only at modules loaded for activation, by exact path text; one loaded directly through
// LoadLibrary is not reported.
bool IsComModuleLoaded(const std::string &path) {
  State &state = TheState();
  std::lock_guard lock(state.lock);
  for (const auto &module : state.modules)
    if (module.path == path) return true;
  return false;
}

} // namespace tavrimo::com
