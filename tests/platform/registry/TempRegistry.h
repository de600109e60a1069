// A registry of its own for each test: a fresh folder, named by TAVRIMO_REGISTRY, removed
// afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <objbase.h>

namespace tavrimo::test {

class TempRegistry {
public:
  TempRegistry() {
    char pattern[] = "/tmp/tavrimo-registry-XXXXXX";
    const char *made = mkdtemp(pattern);
    folder_ = made ? made : "";
    path_ = folder_ + "/registry.json";
    setenv("TAVRIMO_REGISTRY", path_.c_str(), 1);
  }
  ~TempRegistry() {
    unsetenv("TAVRIMO_REGISTRY");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  TempRegistry(const TempRegistry &) = delete;
  TempRegistry &operator=(const TempRegistry &) = delete;

  const std::string &Path() const { return path_; }
  const std::string &Folder() const { return folder_; }

  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // As a new file, so that the registry sees a new file rather than one changed in place.
  void Write(const std::string &text) const {
    const std::string next = path_ + ".test";
    {
      std::ofstream out(next, std::ios::binary | std::ios::trunc);
      out << text;
    }
    std::filesystem::rename(next, path_);
  }

private:
  std::string folder_;
  std::string path_;
};

// Reads a string value; `status` gets the Reg* result.
inline std::wstring ReadString(HKEY root, const std::wstring &path, LPCWSTR name,
                               LONG *status = nullptr) {
  HKEY key = nullptr;
  LONG error = RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key);
  std::wstring value;
  if (error == ERROR_SUCCESS) {
    WCHAR buffer[1024] = {};
    DWORD size = sizeof buffer - sizeof(WCHAR), type = 0;
    error = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(buffer), &size);
    if (error == ERROR_SUCCESS) value = buffer;
    RegCloseKey(key);
  }
  if (status) *status = error;
  return value;
}

inline LONG SetString(HKEY key, LPCWSTR name, const std::wstring &value) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

// The names of a key's subkeys, in the registry's order; none when the key cannot be opened.
inline std::vector<std::wstring> Subkeys(HKEY root, const std::wstring &path) {
  std::vector<std::wstring> names;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD length = 256;
    if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    names.emplace_back(name, length);
  }
  RegCloseKey(key);
  return names;
}

inline bool KeyExists(HKEY root, const std::wstring &path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

} // namespace tavrimo::test
