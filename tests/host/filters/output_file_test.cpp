// The renderers' output file: small pieces are gathered, large ones go out on their own, and
// whatever the mix, the file holds every byte in the order it was handed over.
#include <gtest/gtest.h>

#include <cstring>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "TestFilters.h"
#include "filters/OutputFile.h"

namespace tavrimo::host::test {
namespace {

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * KiB;

// Every piece gets bytes of its own, so that a piece out of place or lost shows.
std::vector<uint8_t> Piece(size_t size, unsigned index) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(index * 31 + i * 7 + i / 251);
  return bytes;
}

struct WriteMix {
  const char *name;
  std::vector<size_t> sizes;
};

class OutputFileMix : public ::testing::TestWithParam<WriteMix> {};

TEST_P(OutputFileMix, KeepsEveryByteInOrder) {
  TempDir dir;
  const std::string path = dir.Path("out.bin");
  OutputFile file;
  ASSERT_EQ(file.Open(path), S_OK);
  EXPECT_TRUE(file.Seekable());
  std::vector<uint8_t> expected;
  unsigned index = 0;
  for (size_t size : GetParam().sizes) {
    const std::vector<uint8_t> piece = Piece(size, ++index);
    ASSERT_EQ(file.Write(piece.data(), piece.size()), S_OK) << "piece " << index;
    expected.insert(expected.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(file.BytesWritten(), expected.size());
  ASSERT_EQ(file.Close(), S_OK);
  const std::vector<uint8_t> written = ReadBytes(path);
  ASSERT_EQ(written.size(), expected.size());
  EXPECT_TRUE(written == expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, OutputFileMix,
    ::testing::Values(
        // A header, then pictures too large to gather, with small pieces in between.
        WriteMix{"HeaderThenPictures", {44, 3110400, 6, 3110400, 6, 3110400}},
        WriteMix{"AroundTheDirectSize", {100, 32 * KiB - 1, 32 * KiB, 1, 32 * KiB + 1, 3}},
        // Small pieces that fill the buffer more than once.
        WriteMix{"ManySmall", std::vector<size_t>(1200, 4608)},
        WriteMix{"LargerThanTheBuffer", {10, 5 * MiB, 4 * MiB, 4 * MiB - 1, 17}},
        WriteMix{"EmptyPieces", {0, 12, 0, 300 * KiB, 0}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(OutputFile, WriteAtFixesBytesAfterLargeAndSmallWrites) {
  TempDir dir;
  const std::string path = dir.Path("out.bin");
  OutputFile file;
  ASSERT_EQ(file.Open(path), S_OK);
  const std::vector<uint8_t> header(8, 0), large = Piece(MiB, 1), tail = Piece(10, 2);
  ASSERT_EQ(file.Write(header.data(), header.size()), S_OK);
  ASSERT_EQ(file.Write(large.data(), large.size()), S_OK);
  ASSERT_EQ(file.Write(tail.data(), tail.size()), S_OK); // still in the buffer
  const uint8_t size[4] = {1, 2, 3, 4};
  ASSERT_EQ(file.WriteAt(4, size, sizeof size), S_OK);
  ASSERT_EQ(file.Close(), S_OK);
  const std::vector<uint8_t> written = ReadBytes(path);
  ASSERT_EQ(written.size(), 8 + MiB + 10);
  EXPECT_EQ(std::memcmp(written.data() + 4, size, 4), 0);
  EXPECT_EQ(std::memcmp(written.data() + 8, large.data(), large.size()), 0);
  EXPECT_EQ(std::memcmp(written.data() + 8 + MiB, tail.data(), tail.size()), 0);
}

TEST(OutputFile, AFullDeviceFailsTheLargeWriteAtOnceAndEverythingAfter) {
  OutputFile file;
  ASSERT_EQ(file.Open("/dev/full"), S_OK);
  const std::vector<uint8_t> small = Piece(100, 1), large = Piece(MiB, 2);
  // The small piece is only gathered; it goes out, and fails, ahead of the large one.
  EXPECT_EQ(file.Write(small.data(), small.size()), S_OK);
  EXPECT_TRUE(FAILED(file.Write(large.data(), large.size())));
  EXPECT_NE(file.Error().find("/dev/full"), std::string::npos);
  EXPECT_NE(file.Error().find("No space left"), std::string::npos);
  EXPECT_TRUE(FAILED(file.Write(small.data(), small.size())));
  EXPECT_TRUE(FAILED(file.Close()));
}

TEST(OutputFile, APipeIsNotSeekableButTakesLargeWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Standard output is the pipe for as long as the file is open.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(fds[1], STDOUT_FILENO), 0);
  ::close(fds[1]);
  const std::vector<uint8_t> small = Piece(5, 1), large = Piece(300 * KiB, 2);
  std::vector<uint8_t> received;
  std::thread reader([&] {
    uint8_t chunk[64 * KiB];
    for (;;) {
      const ssize_t got = ::read(fds[0], chunk, sizeof chunk);
      if (got <= 0) break;
      received.insert(received.end(), chunk, chunk + got);
    }
  });
  {
    OutputFile file;
    EXPECT_EQ(file.Open("-"), S_OK);
    EXPECT_FALSE(file.Seekable());
    EXPECT_EQ(file.Write(small.data(), small.size()), S_OK);
    EXPECT_EQ(file.Write(large.data(), large.size()), S_OK);
    const uint8_t patch = 0;
    EXPECT_EQ(file.WriteAt(0, &patch, 1), E_NOTIMPL);
    EXPECT_EQ(file.Close(), S_OK);
  }
  ::dup2(saved, STDOUT_FILENO); // the last writer end closes: the reader sees the end
  ::close(saved);
  reader.join();
  ::close(fds[0]);
  std::vector<uint8_t> expected = small;
  expected.insert(expected.end(), large.begin(), large.end());
  EXPECT_TRUE(received == expected);
}

} // namespace
} // namespace tavrimo::host::test
