// Reads a version resource out of an ELF64 file's section table.
#include "win32/version.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace tavrimo::win32 {

namespace {
// A short read sets the fail bit, so partial data counts as failure; a read ending exactly at the
// end of the file succeeds.
bool ReadAt(std::ifstream &file, uint64_t offset, void *data, size_t size) {
  file.seekg(static_cast<std::streamoff>(offset));
  file.read(static_cast<char *>(data), static_cast<std::streamsize>(size));
  return file.good();
}
} // namespace

// Entries are cleared first and filled only just before success, so they are empty after any
// failure. On success `error` is left untouched.
bool ReadVersionResource(const std::string &path, std::map<std::string, std::string> &entries,
                         std::string &error) {
  entries.clear();
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot open " + path;
    return false;
  }
  // Offsets and sizes found in the file are checked against this before they are used to allocate
  // or read.
  file.seekg(0, std::ios::end);
  const uint64_t fileSize = static_cast<uint64_t>(file.tellg());

  Elf64_Ehdr header{};
  if (!ReadAt(file, 0, &header, sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    error = path + " is not a 64-bit ELF module";
    return false;
  }
  // The offset is compared first so that the subtraction cannot wrap; adding offset and size
  // instead could overflow and pass.
  if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 ||
      header.e_shstrndx >= header.e_shnum || header.e_shoff > fileSize ||
      uint64_t(header.e_shnum) * sizeof(Elf64_Shdr) > fileSize - header.e_shoff) {
    error = path + " has no readable section table";
    return false;
  }
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!ReadAt(file, header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) {
    error = path + " has no readable section table";
    return false;
  }
  const Elf64_Shdr &names = sections[header.e_shstrndx];
  if (names.sh_offset > fileSize || names.sh_size > fileSize - names.sh_offset) {
    error = path + " has a damaged section name table";
    return false;
  }
  // The extra zero ends a last name that lacks its own, so strcmp stays inside the buffer.
  std::vector<char> nameTable(names.sh_size + 1, '\0');
  if (!ReadAt(file, names.sh_offset, nameTable.data(), names.sh_size)) {
    error = path + " has a damaged section name table";
    return false;
  }

  for (const Elf64_Shdr &section : sections) {
    if (section.sh_name >= names.sh_size) continue;
    if (std::strcmp(&nameTable[section.sh_name], kVersionSection) != 0) continue;
    // A NOBITS section occupies no bytes in the file, so there is nothing to read. The size cap of
    // 1 MiB bounds the allocation below.
    if (section.sh_type == SHT_NOBITS || section.sh_offset > fileSize ||
        section.sh_size > fileSize - section.sh_offset || section.sh_size > (1u << 20)) {
      error = path + " has a damaged version resource";
      return false;
    }
    // Two spare zeros end an unterminated key and supply its empty value: for the three bytes
    // "abc", the key stops at index 3 and the value is read at index 4.
    std::vector<char> block(section.sh_size + 2, '\0');
    if (!ReadAt(file, section.sh_offset, block.data(), section.sh_size)) {
      error = path + " has a damaged version resource";
      return false;
    }
    // Key, value, key, value, ... each zero-terminated; an empty key ends the block.
    size_t at = 0;
    while (at < section.sh_size && block[at] != '\0') {
      std::string key(&block[at]);
      at += key.size() + 1;
      if (at >= block.size()) break;
      std::string value(&block[at]);
      at += value.size() + 1;
      // A repeated key keeps its last value.
      entries[key] = value;
    }
    // The first section with the right name decides, even when it holds no entries.
    return true;
  }
  error = path + " carries no version resource";
  return false;
}

} // namespace tavrimo::win32
