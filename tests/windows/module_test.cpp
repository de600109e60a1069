// The module file as Windows sees it, before anything registers it: a DLL whose export
// directory names exactly the five COM server entry points, whose version resource marks it as
// a self-registering DirectShow filter module, and which the loader takes and lets go again.
//   module_test.exe PATH\Transform.ax
#include <windows.h>

#include <set>
#include <utility>
#include <vector>
#include <string>

#include "WinTest.h"

using namespace wintest;

namespace {

// The names in the export directory of a module the loader mapped.
std::set<std::string> ExportedNames(HMODULE module) {
  // Addresses in the headers are relative to the load base, so adding them to base works for a
  // mapped image but not for the raw file bytes. The names are copied into the set and do not
  // depend on the module staying loaded.
  std::set<std::string> names;
  const auto *base = reinterpret_cast<const BYTE *>(module);
  const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return names;
  const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (!dir.VirtualAddress || !dir.Size) return names;
  const auto *exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + dir.VirtualAddress);
  const auto *nameRvas = reinterpret_cast<const DWORD *>(base + exports->AddressOfNames);
  for (DWORD i = 0; i < exports->NumberOfNames; ++i)
    names.insert(reinterpret_cast<const char *>(base + nameRvas[i]));
  // A function exported by ordinal alone has no entry in the name table and would escape the
  // comparison of names; unequal counts reveal it.
  Check(exports->NumberOfFunctions == exports->NumberOfNames,
        "every exported function has a name (%lu functions, %lu names)",
        static_cast<unsigned long>(exports->NumberOfFunctions),
        static_cast<unsigned long>(exports->NumberOfNames));
  return names;
}

// Failures come back as text in parentheses, so they show up in the check's output as the value
// found.
std::wstring VersionString(const std::vector<BYTE> &block, const wchar_t *name) {
  struct Translation {
    WORD language, codePage;
  } *translations = nullptr;
  UINT size = 0;
  if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                      reinterpret_cast<void **>(&translations), &size) ||
      size < sizeof(Translation))
    return L"(no translation)";
  wchar_t path[128];
  swprintf(path, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translations[0].language,
           translations[0].codePage, name);
  wchar_t *value = nullptr;
  if (!VerQueryValueW(block.data(), path, reinterpret_cast<void **>(&value), &size) || !value)
    return L"(missing)";
  // The value points into block; returning a wstring copies it out.
  return value;
}

} // namespace

int wmain(int argc, wchar_t **argv) {
  StartWatchdog(60000, "module_test");
  if (argc != 2) {
    std::fprintf(stderr, "usage: module_test.exe PATH\\Transform.ax\n");
    // A wrong command line gets its own exit code, apart from the 1 for failed checks.
    return 2;
  }
  const wchar_t *path = argv[1];

  DWORD handle = 0;
  const DWORD infoSize = GetFileVersionInfoSizeW(path, &handle);
  // The checks are nested because each step needs the one before; a module without a version
  // resource still goes on to the load checks.
  if (Check(infoSize > 0, "the module has a version resource (%lu bytes)",
            static_cast<unsigned long>(infoSize))) {
    std::vector<BYTE> block(infoSize);
    if (Check(GetFileVersionInfoW(path, 0, infoSize, block.data()) != 0,
              "GetFileVersionInfo reads it")) {
      VS_FIXEDFILEINFO *fixed = nullptr;
      UINT size = 0;
      // The query for a single backslash returns the fixed block, and its signature is tested
      // before the file type is believed.
      Check(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void **>(&fixed), &size) &&
                fixed && fixed->dwSignature == 0xFEEF04BD && fixed->dwFileType == VFT_DLL,
            "its fixed part names a DLL");
      for (const auto &[name, expected] :
           {std::pair<const wchar_t *, const wchar_t *>{L"OLESelfRegister", L"AM20"},
            {L"ActiveMovie", L"Filter dll"},
            {L"OriginalFilename", L"Transform.ax"}}) {
        const std::wstring value = VersionString(block, name);
        Check(value == expected, "version string %s = \"%s\" (expected \"%s\")",
              Narrow(name).c_str(), Narrow(value.c_str()).c_str(), Narrow(expected).c_str());
      }
      // A leading parenthesis marks one of VersionString's failure texts, so any other non-empty
      // text is accepted as the version.
      Check(!VersionString(block, L"FileVersion").empty() &&
                VersionString(block, L"FileVersion")[0] != L'(',
            "version string FileVersion = \"%s\"",
            Narrow(VersionString(block, L"FileVersion").c_str()).c_str());
    }
  }

  HMODULE module = LoadLibraryW(path);
  // Read at once, before another call can replace the thread's last error.
  const DWORD loadError = module ? 0 : GetLastError();
  if (!Check(module != nullptr, "LoadLibrary loads the module%s",
             module ? "" : (" (error " + std::to_string(loadError) + ")").c_str()))
    return Finish("module_test");
  // Both sides are sets, so the order of the export table does not matter, while an additional
  // name fails as surely as an absent one.
  const std::set<std::string> expected = {"DllCanUnloadNow", "DllGetClassObject", "DllMain",
                                          "DllRegisterServer", "DllUnregisterServer"};
  const std::set<std::string> names = ExportedNames(module);
  std::string listed;
  for (const std::string &name : names) listed += (listed.empty() ? "" : ", ") + name;
  Check(names == expected, "the export directory names exactly the five entry points (%s)",
        listed.c_str());
  // The loader's own lookup confirms what was read from the table by hand.
  for (const std::string &name : expected)
    Check(GetProcAddress(module, name.c_str()) != nullptr, "GetProcAddress finds %s", name.c_str());

  // Nothing of the module is alive yet: it may be unloaded at once.
  using CanUnload = HRESULT(STDAPICALLTYPE *)();
  auto canUnload = reinterpret_cast<CanUnload>(
      reinterpret_cast<void *>(GetProcAddress(module, "DllCanUnloadNow")));
  // Skipped when the export is absent, which the loop above has already counted as a failure.
  if (canUnload) Check(canUnload() == S_OK, "DllCanUnloadNow says S_OK with no object alive");
  // Comes last because canUnload points into the module and must not be called once it has been
  // unloaded.
  Check(FreeLibrary(module) != 0, "FreeLibrary lets the module go");
  return Finish("module_test");
}
