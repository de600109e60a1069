// Loading and unloading modules, with the notifications a module's entry point expects.
//
// Loading runs the module's static initialisation (the dynamic loader does that), then its
// DllMain, if it has one, with DLL_PROCESS_ATTACH; a module whose DllMain refuses the attach is
// told DLL_PROCESS_DETACH and closed again. Each LoadLibrary counts: the last FreeLibrary calls
// DllMain with DLL_PROCESS_DETACH and then closes the library, whose static objects are
// destroyed as it leaves the process. Modules still loaded when the process exits are told
// DLL_PROCESS_DETACH (with a non-null reserved argument) before their static objects go.
// Thread notifications are never sent: the modules of this platform turn them off. The
// libraries a module brought with it (the codec library and what that needs) stay loaded when
// it is freed: many of them cannot be unloaded safely.
#pragma once

#include <functional>
#include <string>

#include "win32/basetypes.h"
#include "win32/module.h"

using FARPROC = void (*)();

// A path without a slash is looked up as the dynamic loader looks up libraries; give a path
// with a slash to load exactly that file. Null on failure, with GetLastError set
// (ERROR_MOD_NOT_FOUND, ERROR_BAD_EXE_FORMAT, ERROR_DLL_INIT_FAILED, and
// ERROR_TOO_MANY_OPEN_FILES when the process or the system ran out of them). A path that names a
// folder, a FIFO, a device or a socket is refused at once (ERROR_BAD_EXE_FORMAT), never opened:
// opening a FIFO would wait for a writer.
HMODULE LoadLibraryA(LPCSTR path);
HMODULE LoadLibraryW(LPCWSTR path);
BOOL FreeLibrary(HMODULE module);
FARPROC GetProcAddress(HMODULE module, LPCSTR name);

namespace tavrimo::com {

// Why the last LoadLibrary on this thread failed, in words (the dynamic loader's message).
std::string LoaderErrorText();

// Told of every DllMain notification this loader sends, after DllMain returned `result`.
using LoaderObserver = std::function<void(HMODULE module, DWORD reason, BOOL result)>;
// Installs an observer (an empty one removes it); returns the one installed before.
LoaderObserver SetLoaderObserver(LoaderObserver observer);

// What the file at `path` is when it is no regular file, which a module (or any file read
// whole) must be: "a folder", "a named pipe (FIFO)", "a character device", "a block device",
// "a socket"; empty for a regular file or a name that is not there. Links are followed.
std::string SpecialFileKind(const std::string &path);

// Why a file could not be opened, read or written (an errno value), as the cause a person can
// act on: "too many open files (this process may have 6; see ulimit -n)", "no space left on
// the device", else the system's own words.
std::string FileErrorCause(int error);

// True while the file at `path` is mapped into the process, loaded by anyone.
bool IsModuleMapped(const std::string &path);

} // namespace tavrimo::com
