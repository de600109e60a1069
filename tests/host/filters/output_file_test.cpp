// The renderers' output file: small pieces are gathered, large ones go out on their own, and
// whatever the mix, the file holds every byte in the order it was handed over. The names it
// is given lead where they say (through links, to descriptors), and the files of a run get
// their names together or not at all, leaving nothing hidden behind.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "TestFilters.h"
#include "filters/HostPlatform.h"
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

namespace fs = std::filesystem;

void Put(const std::string &path, const std::string &text) {
  fs::create_directories(fs::path(path).parent_path());
  std::FILE *file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

HRESULT WriteText(OutputFile &file, const std::string &text) {
  return file.Write(text.data(), text.size());
}

bool TakesUnnamedFiles(const std::string &dir) {
#ifdef O_TMPFILE
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
#else
  return false;
#endif
}

// A name is written where it leads: a link's target gets the bytes and the link stays as it
// is (also a link to a file not made yet, links on links, a target in another folder); a
// descriptor's name writes into the descriptor, after what it holds already, and its header
// fix lands where the output starts. Nothing else appears in the folder.
TEST(OutputFileNames, BytesLandWhereTheNameLeads) {
  struct Case {
    const char *what;
    std::vector<std::pair<std::string, std::string>> links; // made first: name -> target
    std::string name;                                       // "FD" is the open descriptor
    std::string lands;                                      // the file that gets the bytes
  };
  const Case cases[] = {
      {"a link to a file", {{"out", "old"}}, "out", "old"},
      {"a link to a file not made yet", {{"out", "new"}}, "out", "new"},
      {"links on links", {{"out", "sub/mid"}, {"sub/mid", "../old"}}, "out", "old"},
      {"a link into another folder, named absolutely", {{"out", "@/sub/deep"}}, "out", "sub/deep"},
      {"a link by a folder that is a link",
       {{"alias", "sub"}, {"sub/out", "../old"}},
       "alias/out",
       "old"},
      {"/dev/fd/N", {}, "/dev/fd/FD", "held"},
      {"/proc/self/fd/N", {}, "/proc/self/fd/FD", "held"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir temp;
    const std::string dir = temp.Path("d");
    fs::create_directories(dir + "/sub");
    Put(dir + "/old", "old bytes");
    Put(dir + "/held", "before|");
    for (const auto &[name, target] : c.links)
      fs::create_symlink(target[0] == '@' ? dir + target.substr(1) : target, dir + "/" + name);
    const int held = ::open((dir + "/held").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::lseek(held, 0, SEEK_END), 7);
    std::map<std::string, std::string> expected = FolderEntries(dir);
    std::string name = c.name;
    if (const size_t at = name.find("FD"); at != std::string::npos)
      name.replace(at, 2, std::to_string(held));
    else
      name = dir + "/" + name;

    OutputFile file;
    ASSERT_EQ(file.Open(name), S_OK) << file.Error();
    ASSERT_EQ(WriteText(file, "HEADER and the rest"), S_OK);
    ASSERT_EQ(file.WriteAt(0, "header", 6), S_OK) << file.Error();
    ASSERT_EQ(file.Close(), S_OK) << file.Error();
    ::close(held);

    expected[c.lands] =
        (c.lands == "held" ? std::string("before|") : std::string()) + "header and the rest";
    EXPECT_EQ(FolderEntries(dir), expected);
  }
}

// A descriptor opened to append takes every write at its end: its header is never gone back
// to (the sizes are left open, as for a pipe), where a write aimed at the start would land at
// the end.
TEST(OutputFileNames, ADescriptorThatAppendsIsNotSeekable) {
  TempDir temp;
  Put(temp.Path("log"), "before|");
  const int fd = ::open(temp.Path("log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  OutputFile file;
  ASSERT_EQ(file.Open("/dev/fd/" + std::to_string(fd)), S_OK) << file.Error();
  EXPECT_FALSE(file.Seekable());
  ASSERT_EQ(WriteText(file, "more"), S_OK);
  EXPECT_EQ(file.WriteAt(0, "x", 1), E_NOTIMPL);
  ASSERT_EQ(file.Close(), S_OK);
  ::close(fd);
  const std::vector<uint8_t> bytes = ReadBytes(temp.Path("log"));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "before|more");
}

// Which names are one output: a link and its target (also one not made yet), a descriptor's
// name and "-", two spellings of one folder; and which are not: a device any number of
// writers share, two files, two descriptors that write into different things.
TEST(OutputFileNames, TheSameOutputHoweverNamed) {
  TempDir temp;
  const std::string dir = temp.Path("d");
  fs::create_directories(dir + "/sub");
  Put(dir + "/file", "x");
  Put(dir + "/other", "y");
  fs::create_symlink("file", dir + "/link");
  fs::create_symlink("missing", dir + "/dangling");
  fs::create_symlink("sub", dir + "/alias");
  const int fd = ::open((dir + "/file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string byFd = "/dev/fd/" + std::to_string(fd);
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {dir + "/link", dir + "/file", true},
      {dir + "/dangling", dir + "/missing", true},
      {dir + "/sub/../file", dir + "/file", true},
      {dir + "/alias/new", dir + "/sub/new", true},
      {byFd, dir + "/file", true},
      {byFd, "/proc/self/fd/" + std::to_string(fd), true},
      {"-", "/dev/stdout", true},
      {"/dev/fd/1", "/proc/self/fd/1", true},
      {dir + "/file", dir + "/other", false},
      {dir + "/new", dir + "/sub/new", false},
      {"/dev/null", "/dev/null", false},
      {byFd, dir + "/other", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.a + " and " + c.b);
    const OutputTarget a = OutputTarget::Of(c.a), b = OutputTarget::Of(c.b);
    EXPECT_EQ(a.SameAs(b), c.same);
    EXPECT_EQ(b.SameAs(a), c.same);
  }
  ::close(fd);
  // A chain of links that goes round is no output at all.
  fs::create_symlink("round2", dir + "/round1");
  fs::create_symlink("round1", dir + "/round2");
  EXPECT_NE(OutputTarget::Of(dir + "/round1").error.find("goes round"), std::string::npos);
  OutputFile file;
  EXPECT_TRUE(FAILED(file.Open(dir + "/round1")));
  EXPECT_NE(file.Error().find("round1"), std::string::npos) << file.Error();
}

// Where the file system has files without a name, nothing of an output shows until it is
// complete; complete, it is under one hidden name beside the name asked for, which holds its
// old file until the commit; discarded at any point, it leaves nothing.
TEST(OutputFileCommit, NothingShowsUntilTheFileIsComplete) {
  TempDir temp;
  const std::string dir = temp.Path("d");
  fs::create_directories(dir);
  if (!TakesUnnamedFiles(dir)) GTEST_SKIP() << "the file system has no files without a name";
  Put(dir + "/out", "old");
  const std::map<std::string, std::string> before = FolderEntries(dir);
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "committed" : "discarded");
    OutputFile file;
    ASSERT_EQ(file.Open(dir + "/out"), S_OK);
    ASSERT_EQ(WriteText(file, "new bytes"), S_OK);
    ASSERT_EQ(file.Flush(), S_OK);
    EXPECT_EQ(FolderEntries(dir), before);
    ASSERT_EQ(file.Complete(), S_OK);
    const std::map<std::string, std::string> completed = FolderEntries(dir);
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_EQ(completed.at("out"), "old");
    EXPECT_EQ(completed.begin()->first.rfind(".out.partial-", 0), 0u) << completed.begin()->first;
    EXPECT_EQ(completed.begin()->second, "new bytes");
    if (!keep) {
      file.Discard();
      EXPECT_EQ(FolderEntries(dir), before);
      continue;
    }
    std::string error;
    ASSERT_EQ(OutputFile::Commit({&file}, &error), S_OK) << error;
    EXPECT_EQ(FolderEntries(dir), (std::map<std::string, std::string>{{"out", "new bytes"}}));
  }
}

// The files of a run get their names together or not at all. When a rename fails (here the
// last name became a folder while the run went on), those renamed before it go back: an old
// file to its name, a new one away; nothing is left under a hidden name, and the error says
// which failed and that the others were put back.
TEST(OutputFileCommit, ARenameThatFailsPutsTheOthersBack) {
  TempDir temp;
  const std::string dir = temp.Path("d");
  fs::create_directories(dir);
  Put(dir + "/first", "first old");
  Put(dir + "/third", "third old");
  OutputFile first, second, third;
  for (auto [file, name] : {std::pair{&first, "first"}, {&second, "second"}, {&third, "third"}}) {
    ASSERT_EQ(file->Open(dir + "/" + name), S_OK);
    ASSERT_EQ(WriteText(*file, std::string(name) + " new"), S_OK);
    ASSERT_EQ(file->Complete(), S_OK);
  }
  fs::remove(dir + "/third");
  Put(dir + "/third/inside", "a folder's file");
  const std::map<std::string, std::string> before = {
      {"first", "first old"}, {"third", "(folder)"}, {"third/inside", "a folder's file"}};
  std::string error;
  EXPECT_TRUE(FAILED(OutputFile::Commit({&first, &second, &third}, &error)));
  EXPECT_EQ(FolderEntries(dir), before);
  EXPECT_NE(error.find("third"), std::string::npos) << error;
  EXPECT_NE(error.find("put back"), std::string::npos) << error;
  EXPECT_EQ(first.Error(), error);

  // And when every rename goes through, every old file is replaced and nothing is kept.
  fs::remove_all(dir + "/third");
  for (auto [file, name] : {std::pair{&first, "first"}, {&second, "second"}, {&third, "third"}}) {
    ASSERT_EQ(file->Open(dir + "/" + name), S_OK);
    ASSERT_EQ(WriteText(*file, std::string(name) + " new"), S_OK);
    ASSERT_EQ(file->Complete(), S_OK);
  }
  ASSERT_EQ(OutputFile::Commit({&first, &second, &third}, &error), S_OK) << error;
  EXPECT_EQ(FolderEntries(dir),
            (std::map<std::string, std::string>{
                {"first", "first new"}, {"second", "second new"}, {"third", "third new"}}));
}

// A pipe whose reader has gone fails the write with words that say so (the program ignores
// SIGPIPE, as this test does), not a bare system error.
TEST(OutputFileNames, APipeClosedByItsReaderSaysSo) {
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  OutputFile file;
  ASSERT_EQ(file.Open("/dev/fd/" + std::to_string(fds[1])), S_OK) << file.Error();
  const std::vector<uint8_t> large = Piece(MiB, 1);
  EXPECT_TRUE(FAILED(file.Write(large.data(), large.size())));
  EXPECT_NE(file.Error().find("was closed by its reader"), std::string::npos) << file.Error();
  EXPECT_TRUE(FAILED(file.Close()));
  ::close(fds[1]);
}

// What an end at once removes: the names held, and only those.
TEST(OutputFileCommit, AnEndAtOnceRemovesTheNamesHeld) {
  TempDir temp;
  const std::string held = temp.Path("held"), dropped = temp.Path("dropped");
  Put(held, "1");
  Put(dropped, "2");
  const int heldSlot = LeftoverNames::Add(held);
  const int droppedSlot = LeftoverNames::Add(dropped);
  ASSERT_GE(heldSlot, 0);
  ASSERT_GE(droppedSlot, 0);
  EXPECT_NE(heldSlot, droppedSlot);
  LeftoverNames::Drop(droppedSlot);
  EXPECT_EQ(LeftoverNames::Add(std::string(LeftoverNames::kLongest, 'x')), -1);
  LeftoverNames::RemoveAll();
  EXPECT_FALSE(fs::exists(held));
  EXPECT_TRUE(fs::exists(dropped));
  // A slot taken by the ending stays taken: dropping it later changes nothing.
  LeftoverNames::Drop(heldSlot);
  Put(held, "again");
  LeftoverNames::RemoveAll();
  EXPECT_TRUE(fs::exists(held));
}

} // namespace
} // namespace tavrimo::host::test
