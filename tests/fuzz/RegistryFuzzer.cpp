// The registry file reader with arbitrary file contents. The text goes to CheckRegistryText
// and, as the registry file itself, through the Reg* calls:
// - a file the reader calls damaged refuses every call and is kept byte for byte;
// - a file it reads is walked (keys and default values), a change elsewhere lands, the file
//   written then reads again, and the walk finds everything it found before.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "com/registry.h"

using namespace tavrimo::fuzz;

namespace {

std::string folder;
std::string registryFile;

void RemoveFolder() {
  std::remove(registryFile.c_str());
  std::remove((registryFile + ".previous").c_str());
  std::remove((registryFile + ".lock").c_str());
  ::rmdir(folder.c_str());
}

std::string ReadFile(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A new file under the registry's name, as a writer would leave it. The registry knows a
// version of its file by inode, size and time, and two versions written within one clock tick
// share the time: the version it read last is kept alive under another name, so that the new
// one cannot get its inode back and be taken for it.
void PlaceFile(const uint8_t *data, size_t size) {
  const std::string previous = registryFile + ".previous";
  ::unlink(previous.c_str());
  ::link(registryFile.c_str(), previous.c_str());
  const std::string fresh = registryFile + ".fuzz";
  std::FILE *file = std::fopen(fresh.c_str(), "wb");
  Check(file != nullptr, "the fuzz registry file cannot be written");
  if (size) std::fwrite(data, 1, size, file);
  std::fclose(file);
  Check(std::rename(fresh.c_str(), registryFile.c_str()) == 0,
        "the fuzz registry file cannot be put in place");
}

struct Entry {
  std::wstring path;
  LSTATUS defaultStatus;
  DWORD type;
  std::vector<BYTE> data;
  bool operator==(const Entry &) const = default;
};

// Keys and default values below `key`, depth first, bounded so that a wide or deep tree
// stays quick.
void Walk(HKEY key, const std::wstring &path, int depth, std::vector<Entry> &out) {
  if (depth > 16 || out.size() > 512) return;
  Entry entry{path, ERROR_SUCCESS, 0, {}};
  DWORD size = 0;
  entry.defaultStatus = RegQueryValueExW(key, nullptr, nullptr, &entry.type, nullptr, &size);
  if (entry.defaultStatus == ERROR_SUCCESS && size > 0) {
    entry.data.resize(size);
    DWORD got = size;
    entry.defaultStatus =
        RegQueryValueExW(key, nullptr, nullptr, &entry.type, entry.data.data(), &got);
    Check(entry.defaultStatus != ERROR_SUCCESS || got <= size,
          "a value read longer than the size it was said to have");
    entry.data.resize(entry.defaultStatus == ERROR_SUCCESS ? got : 0);
  }
  out.push_back(entry);
  for (DWORD index = 0; index < 64; ++index) {
    wchar_t name[256];
    DWORD length = 256;
    if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    Check(length < 256, "a key name longer than its buffer");
    HKEY child = nullptr;
    const std::wstring childName(name, length);
    if (RegOpenKeyExW(key, childName.c_str(), 0, KEY_READ, &child) == ERROR_SUCCESS) {
      Walk(child, path + L"\\" + childName, depth + 1, out);
      RegCloseKey(child);
    }
  }
}

std::vector<Entry> WalkAll() {
  std::vector<Entry> entries;
  for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_LOCAL_MACHINE}) Walk(root, L"", 0, entries);
  return entries;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char pattern[] = "/tmp/tavrimo-fuzz-registry-XXXXXX";
  const char *made = ::mkdtemp(pattern);
  if (!made) Fail("no folder for the fuzz registry");
  folder = made;
  registryFile = folder + "/registry.json";
  ::setenv("TAVRIMO_REGISTRY", registryFile.c_str(), 1);
  std::atexit(RemoveFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  std::string damage;
  const bool readable = tavrimo::com::CheckRegistryText(text, damage);
  Check(readable || !damage.empty(), "a damaged registry text without a reason");

  PlaceFile(data, size);
  HKEY key = nullptr;
  if (!readable) {
    Check(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Tavrimo Fuzz", 0, nullptr, 0, KEY_WRITE,
                          nullptr, &key, nullptr) != ERROR_SUCCESS,
          "a change went into a damaged registry file");
    Check(key == nullptr, "a key handle from a damaged registry file");
    Check(!tavrimo::com::RegistryProblem().empty(), "a damaged registry file was not reported");
    Check(ReadFile(registryFile) == text, "a damaged registry file was not kept as it was");
    return 0;
  }

  const std::vector<Entry> before = WalkAll();
  const LSTATUS created = RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Tavrimo Fuzz", 0, nullptr,
                                          0, KEY_WRITE, nullptr, &key, nullptr);
  Check(created == ERROR_SUCCESS, "a key could not be made in a readable registry file");
  const DWORD mark = 0x7a11;
  Check(RegSetValueExW(key, L"mark", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&mark),
                       sizeof mark) == ERROR_SUCCESS,
        "a value could not be written to a readable registry file");
  RegCloseKey(key);

  std::string again;
  Check(tavrimo::com::CheckRegistryText(ReadFile(registryFile), again),
        "the registry wrote a file that it cannot read");
  Check(WalkAll() == before, "a change under one root changed what another holds");
  return 0;
}
