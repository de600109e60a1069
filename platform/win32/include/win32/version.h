// Version resources. A module declares its string entries with TAVRIMO_VERSION_RESOURCE; they
// are placed in a section of their own, so tools can read them from the file without loading or
// running the module (ReadVersionResource).
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <string>

namespace tavrimo::win32 {

// Key and value strings, each with its terminating zero, and one more zero at the end.
template <size_t... N>
consteval auto VersionBlock(const char (&...text)[N]) {
  std::array<char, (N + ... + 0) + 1> block{};
  size_t at = 0;
  auto append = [&](const char *s, size_t n) {
    for (size_t i = 0; i < n; ++i) block[at++] = s[i];
  };
  (append(text, N), ...);
  block[at] = '\0';
  return block;
}

// The section that holds a module's version resource.
inline constexpr const char *kVersionSection = "tavrimo_version";

// Reads the key/value entries of the version resource in an ELF file. False when the file
// cannot be read, is not ELF, or carries no version resource; `error` then says why.
bool ReadVersionResource(const std::string &path, std::map<std::string, std::string> &entries,
                         std::string &error);

} // namespace tavrimo::win32

#define TAVRIMO_VERSION_RESOURCE(...)                                                              \
  __attribute__((section("tavrimo_version"), used)) constexpr auto tavrimoVersionResource =        \
      ::tavrimo::win32::VersionBlock(__VA_ARGS__)
