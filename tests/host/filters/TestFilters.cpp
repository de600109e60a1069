/*
 * Builds media types for the host filter tests and reads back the files they write. Both video
 * builders start from one helper's bitmap header, so they work out the image size alike. A
 * temporary folder lasts as long as its object, so its contents must be read before that object
 * goes. The folder listing loads regular files whole through the byte reader, which lets two
 * listings be compared with ==.
 */
#include "TestFilters.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "MediaTypes.h"

namespace tavrimo::host::test {

// Media types

namespace {
BITMAPINFOHEADER FilledHeader(DWORD compression, WORD bitCount, LONG width, LONG height) {
  BITMAPINFOHEADER header = testfilters::BitmapHeader(width, height, bitCount, compression);
  // The size ignores the height's sign, so a top-down picture counts the same: 12 bits at 720 by
  // 480 or -480 gives 518400 bytes.
  header.biSizeImage = static_cast<DWORD>(bitCount * width * std::abs(height) / 8);
  return header;
}
} // namespace

CMediaType VideoType(const GUID &subtype, DWORD compression, WORD bitCount, LONG width, LONG height,
                     REFERENCE_TIME avgTimePerFrame) {
  const BITMAPINFOHEADER header = FilledHeader(compression, bitCount, width, height);
  CMediaType mt =
      testfilters::VideoInfoType(subtype, FORMAT_VideoInfo, header, -1, avgTimePerFrame);
  mt.SetSampleSize(header.biSizeImage);
  return mt;
}

CMediaType VideoType2(const GUID &subtype, DWORD compression, WORD bitCount, LONG width,
                      LONG height, REFERENCE_TIME avgTimePerFrame, DWORD interlaceFlags,
                      DWORD aspectX, DWORD aspectY, DWORD controlFlags) {
  CMediaType mt = testfilters::VideoInfoType(subtype, FORMAT_VideoInfo2,
                                             FilledHeader(compression, bitCount, width, height), -1,
                                             avgTimePerFrame);
  // Points into the format block mt owns, so the writes below change the returned type itself; the
  // cast relies on FORMAT_VideoInfo2 above.
  auto *vih = reinterpret_cast<VIDEOINFOHEADER2 *>(mt.Format());
  vih->dwInterlaceFlags = interlaceFlags;
  vih->dwPictAspectRatioX = aspectX;
  vih->dwPictAspectRatioY = aspectY;
  vih->dwControlFlags = controlFlags;
  return mt;
}

CMediaType PcmType(WORD channels, DWORD rate, WORD bits) {
  return testfilters::AudioType(MEDIASUBTYPE_PCM, channels, rate, bits, WAVE_FORMAT_PCM);
}

// Files

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavrimo-host-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy. If it fails,
  // dir_ stays empty and the destructor removes nothing.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (char *made = mkdtemp(buffer.data())) dir_ = made;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::vector<uint8_t> ReadBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  // Stream buffer iterators keep whitespace bytes; a file that cannot be opened gives an empty
  // vector.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::map<std::string, std::string> FolderEntries(const std::string &dir) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(dir, error)) {
    // Named as written, not through the links it may be.
    const std::string name = entry.path().lexically_relative(dir).string();
    // Links are tested first because is_regular_file follows them and would record a linked file's
    // bytes instead of its target.
    if (entry.is_symlink()) {
      entries[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      const std::vector<uint8_t> bytes = ReadBytes(entry.path().string());
      entries[name] = std::string(bytes.begin(), bytes.end());
    } else {
      entries[name] = "(folder)";
    }
  }
  return entries;
}

} // namespace tavrimo::host::test
