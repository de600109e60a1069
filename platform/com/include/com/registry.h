// The registry: the predefined root keys and the Reg* calls the platform's users make.
//
// The whole registry is one JSON file, named by TAVRIMO_REGISTRY, else
// $XDG_DATA_HOME/tavrimo/registry.json, else ~/.local/share/tavrimo/registry.json. Every change
// is one transaction: under a lock shared by all processes the current file is read, changed,
// written to a new file and renamed into place, so a reader or a writer killed half way sees
// either the old or the new registry, never a mix. A file that cannot be parsed is never
// written over: every call then fails with ERROR_REGISTRY_CORRUPT and RegistryProblem() names
// the file and the fault.
//
// Key and value names compare without regard to case, as the platform's do. An open key names
// its path: once that key is deleted, calls on the handle fail with ERROR_KEY_DELETED.
#pragma once

#include <string>
#include <string_view>

#include "win32/basetypes.h"
#include "win32/synch.h"
#include "win32/winerror.h"

struct HKEY__;
using HKEY = HKEY__ *;
using PHKEY = HKEY *;
using REGSAM = DWORD;
using LSTATUS = LONG;

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)
#define HKEY_USERS ((HKEY)(ULONG_PTR)0x80000003u)

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4

#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

// Access masks are accepted and not enforced: the file's owner is the only user.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR className, DWORD options,
                        REGSAM access, LPSECURITY_ATTRIBUTES security, PHKEY result,
                        LPDWORD disposition);
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
LSTATUS RegCloseKey(HKEY key);

// REG_SZ and REG_EXPAND_SZ data are wide strings with their terminating zero; REG_DWORD is
// four bytes; REG_BINARY any bytes. A null or empty name is the key's default value.
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE *data,
                       DWORD size);
// With data null, only the type and the size are answered. A buffer too small gives
// ERROR_MORE_DATA with the size needed.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD size);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);

// Subkeys in the order of their names (case folded). `nameLength` is in characters: on the way
// in the buffer's size, on the way out the name's length without the terminating zero.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved,
                      LPWSTR className, LPDWORD classLength, FILETIME *lastWriteTime);
// Deletes the subkey with everything below it; a null subKey empties `key` itself.
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey);
// Deletes a subkey that has no subkeys of its own.
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);

namespace tavrimo::com {

// The file the registry lives in, as the next call will use it.
std::string RegistryPath();

// Why the registry cannot be used, when it cannot (a damaged or unreadable file, an unwritable
// folder), with the file's path; empty while it works.
std::string RegistryProblem();

// Reads `text` as the registry reader reads its file; false with the reason when the reader
// would refuse it as damaged.
bool CheckRegistryText(std::string_view text, std::string &damage);

} // namespace tavrimo::com
