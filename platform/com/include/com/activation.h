// COM initialisation and activation: class objects from the classes this process registered
// itself (the platform's system classes) or from the module that the registry names under
// HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32.
#pragma once

#include <string>

#include "com/unknown.h"
#include "win32/basetypes.h"

#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_REMOTE_SERVER 0x10
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_ALL                                                                                 \
  (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

enum COINIT {
  COINIT_MULTITHREADED = 0x0,
  COINIT_APARTMENTTHREADED = 0x2,
};

// S_OK for the first initialisation of a thread, S_FALSE for each further one (each still
// needs its CoUninitialize), RPC_E_CHANGED_MODE for a second call asking for the other model.
// A thread that joined the multithreaded apartment makes COM usable on every thread.
HRESULT CoInitialize(LPVOID reserved);
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
// When the last initialisation in the process is undone, the modules that COM loaded and that
// hold no objects any more are unloaded; a module whose objects still live stays loaded.
void CoUninitialize();

// CO_E_NOTINITIALIZED on a thread where COM is not initialised; REGDB_E_CLASSNOTREG for a class
// nobody registered; CO_E_DLLNOTFOUND when the registered module is missing or its path is not
// absolute; CO_E_ERRORINDLL when it cannot be loaded or has no DllGetClassObject; otherwise
// what the module's DllGetClassObject answers.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID serverInfo, REFIID iid, LPVOID *ppv);
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID *ppv);
// Unloads each module COM loaded whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();

namespace tavrimo::com {

// Makes a class of the platform itself (the filter mapper, the filter graph) creatable in this
// process, ahead of the registry. The factory is held with a reference until it is revoked.
// E_INVALIDARG when the class is already registered.
HRESULT RegisterSystemClass(REFCLSID clsid, IClassFactory *factory);
// The same for a class whose objects a function makes: COM supplies the class object, which
// refuses aggregation and asks `create` for the interface wanted.
using SystemObjectCreator = HRESULT (*)(REFIID iid, void **object);
HRESULT RegisterSystemClass(REFCLSID clsid, SystemObjectCreator create);
HRESULT RevokeSystemClass(REFCLSID clsid);

// Why the last failed CoGetClassObject or CoCreateInstance on this thread failed, in words
// (which class, which module path, what the loader or the registry said).
std::string ActivationErrorText();

// True while COM holds the module at `path` loaded.
bool IsComModuleLoaded(const std::string &path);

} // namespace tavrimo::com
