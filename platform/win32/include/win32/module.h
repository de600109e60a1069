// Module handles and the DllMain notifications.
#pragma once

#include "win32/basetypes.h"

struct HINSTANCE__;
using HINSTANCE = HINSTANCE__ *;
using HMODULE = HINSTANCE;

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3
#define MAX_PATH 260

// Length of the path written, without the terminating zero; 0 on failure. A path longer than
// the buffer is cut and terminated, the answer is then `size` itself (as the platform's), and
// ERROR_INSUFFICIENT_BUFFER is set.
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
BOOL DisableThreadLibraryCalls(HMODULE module);

// The entry point the loader calls in a module, if the module defines it.
extern "C" __attribute__((visibility("default"))) BOOL WINAPI DllMain(HINSTANCE instance,
                                                                      DWORD reason,
                                                                      LPVOID reserved);

#define ERROR_INSUFFICIENT_BUFFER 122L
