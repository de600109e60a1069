// Module paths: the program's and a loaded library's, in the narrow and the wide form.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <cwchar>
#include <string>

#include <gtest/gtest.h>

#include "win32/module.h"
#include "win32/synch.h"
#include "win32/text.h"
#include "win32/winerror.h"

namespace win32test {
namespace {

// Checks the module path functions against paths obtained independently from the system:
// /proc/self/exe for the program, dladdr and realpath for the library that contains CloseHandle. A
// null module means the program, and a LoadedLibrary supplies a real library handle and holds it
// open for the length of a test. The tests cover narrow and wide results, buffers too small for
// the path, and turning off thread notifications.
std::string ProgramPath() {
  char buffer[PATH_MAX];
  // readlink writes no terminator, so the returned length has to bound the string.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

// This library's own file, through the loader, as a module handle.
struct LoadedLibrary {
  LoadedLibrary() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&CloseHandle), &info) && info.dli_fname) {
      // With a null buffer realpath allocates the result, which has to be freed here.
      char *resolved = realpath(info.dli_fname, nullptr);
      if (resolved) {
        path = resolved;
        free(resolved);
      }
      // RTLD_NOLOAD loads nothing new but still adds a reference to a library already present; the
      // destructor gives it back.
      handle = static_cast<HMODULE>(dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD));
    }
  }
  ~LoadedLibrary() {
    if (handle) dlclose(handle);
  }
  std::string path;
  HMODULE handle = nullptr;
};

TEST(ModulePath, TheProgramAndALibrary) {
  LoadedLibrary library;
  ASSERT_NE(library.handle, nullptr);
  struct Case {
    const char *what;
    HMODULE module;
    std::string expected;
  } cases[] = {{"program", nullptr, ProgramPath()}, {"library", library.handle, library.path}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.expected.empty());
    char narrow[MAX_PATH * 4];
    DWORD n = GetModuleFileNameA(c.module, narrow, sizeof narrow);
    EXPECT_EQ(n, c.expected.size());
    EXPECT_EQ(std::string(narrow), c.expected);

    wchar_t wide[MAX_PATH * 4];
    DWORD w = GetModuleFileNameW(c.module, wide, MAX_PATH * 4);
    EXPECT_EQ(std::wstring(wide), tavrimo::win32::WideFromUtf8(c.expected));
    EXPECT_EQ(w, std::wcslen(wide));
    EXPECT_EQ(tavrimo::win32::Utf8FromWide(wide), c.expected);
  }
}

TEST(ModulePath, ACutPathIsTerminatedAndReported) {
  const std::string full = ProgramPath();
  ASSERT_GT(full.size(), 4u);
  char small[5];
  // The fill leaves no zero in the buffer, so the terminator found later was written by the call.
  std::memset(small, 'x', sizeof small);
  SetLastError(0);
  // A cut path returns the buffer size, 5, while four characters and the terminator are stored; a
  // path that fits returns its length without the terminator.
  EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), DWORD(sizeof small));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::string(small), full.substr(0, 4));

  wchar_t wide[5];
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameW(nullptr, wide, 5), 5u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::wcslen(wide), 4u);

  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameA(nullptr, small, 0), 0u);
  EXPECT_EQ(GetModuleFileNameA(nullptr, nullptr, 10), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
}

TEST(ModulePath, ThreadNotificationsCanBeTurnedOffForARealModule) {
  LoadedLibrary library;
  ASSERT_NE(library.handle, nullptr);
  EXPECT_TRUE(DisableThreadLibraryCalls(library.handle));
  SetLastError(0);
  EXPECT_FALSE(DisableThreadLibraryCalls(nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

} // namespace
} // namespace win32test
