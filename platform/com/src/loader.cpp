// The loader over the dynamic linker: a table of the modules loaded through LoadLibrary, with
// their counts, so that DllMain sees exactly one attach and one detach per load into the
// process.
#include "com/loader.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "win32/synch.h"
#include "win32/text.h"
#include "win32/winerror.h"

namespace {

using EntryPoint = BOOL (*)(HINSTANCE, DWORD, LPVOID);

struct Loaded {
  void *handle;
  LONG count;
  EntryPoint entry;
};

// The loader lock: held while a module's DllMain runs, as the platform holds its own, so a
// DllMain may load or free other modules (the lock is recursive) but must not wait on threads
// that do.
std::recursive_mutex &LoaderLock() {
  static auto *lock = new std::recursive_mutex;
  return *lock;
}

// In load order. Never destroyed: the exit handler still needs it after static destruction
// has begun.
std::vector<Loaded> &Modules() {
  static auto *modules = new std::vector<Loaded>;
  return *modules;
}

tavrimo::com::LoaderObserver &Observer() {
  static auto *observer = new tavrimo::com::LoaderObserver;
  return *observer;
}

thread_local std::string lastError;

std::set<std::string> LoadedObjects() {
  std::set<std::string> names;
  dl_iterate_phdr(
      [](struct dl_phdr_info *info, size_t, void *data) {
        if (info->dlpi_name && *info->dlpi_name)
          static_cast<std::set<std::string> *>(data)->insert(info->dlpi_name);
        return 0;
      },
      &names);
  return names;
}

// The libraries a module brought into the process stay when the module goes: many system
// libraries keep allocations or exit handlers that do not survive being unmapped.
void PinNewDependencies(const std::set<std::string> &before, void *module) {
  struct link_map *self = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &self) != 0 || !self) return;
  for (const std::string &name : LoadedObjects()) {
    if (before.count(name) || (self->l_name && name == self->l_name)) continue;
    if (void *dependency = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE))
      dlclose(dependency);
  }
}

BOOL Notify(const Loaded &module, DWORD reason, LPVOID reserved) {
  BOOL result = TRUE;
  if (module.entry) result = module.entry(static_cast<HINSTANCE>(module.handle), reason, reserved);
  if (auto &observer = Observer()) observer(static_cast<HMODULE>(module.handle), reason, result);
  return result;
}

// At exit the modules still loaded are told, last loaded first, before the static objects of
// any of them are destroyed; they stay mapped, as the process is going anyway.
void DetachAllAtExit() {
  std::lock_guard lock(LoaderLock());
  auto &modules = Modules();
  while (!modules.empty()) {
    Loaded module = modules.back();
    modules.pop_back();
    Notify(module, DLL_PROCESS_DETACH, reinterpret_cast<LPVOID>(1));
  }
}

} // namespace

HMODULE LoadLibraryA(LPCSTR path) {
  if (!path || !*path) {
    lastError = "no module path given";
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The dynamic loader opens what it is given and would wait on a FIFO for a writer.
  if (std::strchr(path, '/')) {
    if (const std::string kind = tavrimo::com::SpecialFileKind(path); !kind.empty()) {
      lastError = std::string(path) + " is " + kind + ", not a module file";
      SetLastError(ERROR_BAD_EXE_FORMAT);
      return nullptr;
    }
  }
  std::lock_guard lock(LoaderLock());
  const std::set<std::string> before = LoadedObjects();
  void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char *why = dlerror();
    lastError = why ? why : "cannot load the module";
    // The dynamic loader keeps no errno, only the system's words for it.
    const int error = lastError.find(std::strerror(EMFILE)) != std::string::npos   ? EMFILE
                      : lastError.find(std::strerror(ENFILE)) != std::string::npos ? ENFILE
                                                                                   : 0;
    if (error) {
      // Said first: the module itself may be sound.
      lastError = tavrimo::com::FileErrorCause(error) + ": " + lastError;
      SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    } else {
      SetLastError(lastError.find("No such file") != std::string::npos ? ERROR_MOD_NOT_FOUND
                                                                       : ERROR_BAD_EXE_FORMAT);
    }
    return nullptr;
  }
  auto &modules = Modules();
  for (auto &module : modules) {
    if (module.handle == handle) {
      // The dynamic loader counts too; one of its references per module is enough.
      dlclose(handle);
      ++module.count;
      return static_cast<HMODULE>(handle);
    }
  }
  PinNewDependencies(before, handle);
  Loaded module{handle, 1, reinterpret_cast<EntryPoint>(dlsym(handle, "DllMain"))};
  if (!Notify(module, DLL_PROCESS_ATTACH, nullptr)) {
    Notify(module, DLL_PROCESS_DETACH, nullptr);
    dlclose(handle);
    lastError = std::string(path) + ": its DllMain refused to attach";
    SetLastError(ERROR_DLL_INIT_FAILED);
    return nullptr;
  }
  modules.push_back(module);
  // Registered after the module's own static destructors, so it runs before them.
  std::atexit(DetachAllAtExit);
  return static_cast<HMODULE>(handle);
}

HMODULE LoadLibraryW(LPCWSTR path) {
  if (!path) return LoadLibraryA(nullptr);
  // The round trip through the escaped bytes gives back the very path that was registered.
  return LoadLibraryA(tavrimo::win32::Utf8FromWide(path).c_str());
}

BOOL FreeLibrary(HMODULE module) {
  std::lock_guard lock(LoaderLock());
  auto &modules = Modules();
  for (auto it = modules.begin(); it != modules.end(); ++it) {
    if (it->handle != static_cast<void *>(module)) continue;
    if (--it->count > 0) return TRUE;
    Loaded loaded = *it;
    modules.erase(it);
    Notify(loaded, DLL_PROCESS_DETACH, nullptr);
    dlclose(loaded.handle);
    return TRUE;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  if (!module || !name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void *symbol = dlsym(static_cast<void *>(module), name);
  if (!symbol) SetLastError(ERROR_PROC_NOT_FOUND);
  return reinterpret_cast<FARPROC>(symbol);
}

namespace tavrimo::com {

std::string LoaderErrorText() { return lastError; }

std::string FileErrorCause(int error) {
  switch (error) {
  case EMFILE: {
    std::string text = "too many open files";
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
      text += " (this process may have " + std::to_string(limit.rlim_cur) + "; see ulimit -n)";
    return text;
  }
  case ENFILE: return "too many open files in the system";
  case ENOSPC: return "no space left on the device";
  case EDQUOT: return "the disk quota is used up";
  default: return std::strerror(error);
  }
}

std::string SpecialFileKind(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a named pipe (FIFO)";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "a special file";
}

LoaderObserver SetLoaderObserver(LoaderObserver observer) {
  std::lock_guard lock(LoaderLock());
  return std::exchange(Observer(), std::move(observer));
}

bool IsModuleMapped(const std::string &path) {
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return false;
  dlclose(handle);
  return true;
}

} // namespace tavrimo::com
