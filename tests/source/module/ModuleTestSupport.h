// The built module, loaded as an application's process loads it, with a registry of the test's
// own.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include <objbase.h>
#include <streams.h>

#include "dshow/mapper.h"
#include "platform/registry/TempRegistry.h"

namespace tavrimo::test {

// The class ids the module serves, as an application knows them.
inline constexpr CLSID kVideoDecoder = com::MakeGuid("{EE164541-D509-490F-9FD7-9ACE9B967411}");
inline constexpr CLSID kAudioDecoder = com::MakeGuid("{EFA575BB-3486-410A-8A7E-459C9C55D540}");

// The module's file with every link resolved: the path it registers itself under.
inline std::string ModulePath() {
  char *resolved = realpath(TAVRIMO_MODULE, nullptr);
  std::string path = resolved ? resolved : TAVRIMO_MODULE;
  free(resolved);
  return path;
}

using EntryPoint = HRESULT (*)();
using GetClassObjectEntry = HRESULT (*)(REFCLSID, REFIID, void **);

// Loads the module for the length of a test; COM is initialised and the mapper is creatable.
class LoadedModule : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ASSERT_EQ(dshow::RegisterFilterMapperClass(), S_OK);
    module = LoadLibraryA(ModulePath().c_str());
    ASSERT_NE(module, nullptr) << com::LoaderErrorText();
    registerServer = reinterpret_cast<EntryPoint>(GetProcAddress(module, "DllRegisterServer"));
    unregisterServer = reinterpret_cast<EntryPoint>(GetProcAddress(module, "DllUnregisterServer"));
    canUnloadNow = reinterpret_cast<EntryPoint>(GetProcAddress(module, "DllCanUnloadNow"));
    getClassObject =
        reinterpret_cast<GetClassObjectEntry>(GetProcAddress(module, "DllGetClassObject"));
    ASSERT_TRUE(registerServer && unregisterServer && canUnloadNow && getClassObject);
  }
  void TearDown() override {
    if (module) FreeLibrary(module);
    CoUninitialize();
  }

  TempRegistry registry;
  HMODULE module = nullptr;
  EntryPoint registerServer = nullptr;
  EntryPoint unregisterServer = nullptr;
  EntryPoint canUnloadNow = nullptr;
  GetClassObjectEntry getClassObject = nullptr;
};

} // namespace tavrimo::test
