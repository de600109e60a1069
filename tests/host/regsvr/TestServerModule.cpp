// Modules for the registration tool's tests, built in three kinds from this one file:
// TEST_SERVER_MARKED marks itself "OLESelfRegister" and registers one COM class with many
// values; without it the module lacks the mark (its DllRegisterServer must never run);
// TEST_SERVER_FAILING marks itself, fails its registration and has no DllUnregisterServer.
#include <string>

#include <objbase.h>

#include "win32/version.h"

#define TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
[[maybe_unused]] const wchar_t kClassKey[] = L"CLSID\\{6B1D2C3E-0000-4A5B-8C7D-000000000001}";
}

#if defined(TEST_SERVER_MARKED) || defined(TEST_SERVER_FAILING)
TAVRIMO_VERSION_RESOURCE("FileVersion", "1.0.0.0", "OLESelfRegister", "", "ActiveMovie",
                         "Filter dll");
#else
TAVRIMO_VERSION_RESOURCE("FileVersion", "1.0.0.0", "ActiveMovie", "Filter dll");
#endif

TEST_EXPORT HRESULT DllRegisterServer() {
#ifdef TEST_SERVER_FAILING
  return E_FAIL;
#else
  HKEY key = nullptr;
  LONG error = RegCreateKeyExW(HKEY_CLASSES_ROOT, kClassKey, 0, nullptr, 0, KEY_WRITE, nullptr,
                               &key, nullptr);
  if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
  // Many small transactions, so that a concurrent registration has room to interleave.
  for (int i = 0; i < 20 && error == ERROR_SUCCESS; ++i) {
    const std::wstring name = L"Value" + std::to_wstring(i);
    const DWORD value = static_cast<DWORD>(i);
    error = RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value),
                           sizeof value);
  }
  RegCloseKey(key);
  return error == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(error);
#endif
}

#ifndef TEST_SERVER_FAILING
TEST_EXPORT HRESULT DllUnregisterServer() {
  LONG error = RegDeleteTreeW(HKEY_CLASSES_ROOT, kClassKey);
  return error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(error);
}
#endif
