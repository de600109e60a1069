// A module for the loader and activation tests: it writes what happens to it (static
// construction and destruction, each DllMain notification) to the file named by
// TAVRIMO_PROBE_LOG, and serves one class whose objects it counts for DllCanUnloadNow.
// TAVRIMO_PROBE_REFUSE=1 makes its DllMain refuse the process attach.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <objbase.h>

#include "ProbeClass.h"
#include "support/filters/FakeUnknown.h"

namespace {

void Log(const char *event) {
  const char *path = std::getenv("TAVRIMO_PROBE_LOG");
  if (!path) return;
  if (FILE *file = std::fopen(path, "a")) {
    std::fprintf(file, "%s\n", event);
    std::fclose(file);
  }
}

struct StaticProbe {
  StaticProbe() { Log("construct"); }
  ~StaticProbe() { Log("destruct"); }
} staticProbe;

std::atomic<long> liveObjects{0};
std::atomic<long> locks{0};

class ProbeObject final
    : public tavrimo::testfilters::SelfDeletingFakeUnknown<IUnknown, &IID_IUnknown> {
public:
  ProbeObject() { ++liveObjects; }

private:
  ~ProbeObject() override { --liveObjects; }
};

class ProbeFactory final : public IClassFactory {
public:
  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    *ppv = static_cast<IClassFactory *>(this);
    AddRef();
    return S_OK;
  }
  // Static: its references keep the module, as locks do.
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++locks); }
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--locks); }
  STDMETHODIMP CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto *object = new (std::nothrow) ProbeObject;
    if (!object) return E_OUTOFMEMORY;
    object->AddRef();
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL lock) override {
    lock ? ++locks : --locks;
    return S_OK;
  }
} factory;

} // namespace

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

PROBE_EXPORT BOOL DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  switch (reason) {
  case DLL_PROCESS_ATTACH: {
    Log("attach");
    const char *refuse = std::getenv("TAVRIMO_PROBE_REFUSE");
    return refuse && refuse[0] == '1' ? FALSE : TRUE;
  }
  case DLL_PROCESS_DETACH: Log(reserved ? "detach at exit" : "detach"); break;
  default: Log("thread notification"); break;
  }
  return TRUE;
}

PROBE_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void **ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (clsid != CLSID_Probe) return CLASS_E_CLASSNOTAVAILABLE;
  return factory.QueryInterface(iid, ppv);
}

PROBE_EXPORT HRESULT DllCanUnloadNow() { return liveObjects == 0 && locks == 0 ? S_OK : S_FALSE; }
