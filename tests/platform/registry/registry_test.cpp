// The registry: the Reg* calls, the file they keep, and what happens to a damaged file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/registry/TempRegistry.h"
#include "platform/registry/Watchdog.h"
#include "win32/text.h"

namespace {

using tavrimo::test::KeyExists;
using tavrimo::test::ReadString;
using tavrimo::test::SetString;
using tavrimo::test::Subkeys;
using tavrimo::test::TempRegistry;

// Stores the value's bytes as they lie in memory. The size has to be that of a DWORD; a shorter
// REG_DWORD is refused, as a later test shows.
LONG SetDword(HKEY key, LPCWSTR name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value),
                        sizeof value);
}

// Opens the key, or makes it together with the missing keys above it. The caller closes the
// handle. A failure is recorded with EXPECT, since ASSERT cannot be used in a function that
// returns a value.
HKEY Create(HKEY root, const std::wstring &path, DWORD *disposition = nullptr) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                            nullptr, &key, disposition),
            ERROR_SUCCESS);
  return key;
}

// gtest builds a new fixture for each test, so each one starts with an empty folder, and
// TAVRIMO_REGISTRY already points into it before the first Reg* call.
class RegistryTest : public ::testing::Test {
protected:
  TempRegistry registry;
};

// Writes one value of each kind, closes the key, and reads everything back through new handles,
// checking types and sizes along with the data.
TEST_F(RegistryTest, KeysAndValuesComeBackAsTheyWereSet) {
  DWORD disposition = 0;
  HKEY server = Create(HKEY_CLASSES_ROOT, L"CLSID\\{1}\\InprocServer32", &disposition);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  ASSERT_EQ(SetString(server, nullptr, L"/opt/filters/Transform.ax"), ERROR_SUCCESS);
  ASSERT_EQ(SetString(server, L"ThreadingModel", L"Both"), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(server, L"Merit", 0x800000), ERROR_SUCCESS);
  // The zero at the start and the bytes above 0x7f would not survive being handled as text.
  const BYTE blob[] = {0, 1, 2, 0xfe, 0xff};
  ASSERT_EQ(RegSetValueExW(server, L"Blob", 0, REG_BINARY, blob, sizeof blob), ERROR_SUCCESS);
  RegCloseKey(server);

  // The same call on a key that exists opens it and says so; the values set above are still there
  // for the reads that follow.
  HKEY again = Create(HKEY_CLASSES_ROOT, L"CLSID\\{1}\\InprocServer32", &disposition);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  RegCloseKey(again);

  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, L"CLSID\\{1}\\InprocServer32", nullptr),
            L"/opt/filters/Transform.ax");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, L"CLSID\\{1}\\InprocServer32", L""),
            L"/opt/filters/Transform.ax");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, L"CLSID\\{1}\\InprocServer32", L"ThreadingModel"),
            L"Both");

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{1}\\InprocServer32", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD type = 0, merit = 0, size = sizeof merit;
  ASSERT_EQ(
      RegQueryValueExW(key, L"Merit", nullptr, &type, reinterpret_cast<BYTE *>(&merit), &size),
      ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(merit, 0x800000u);

  BYTE read[16] = {};
  // The size goes in as the buffer's room and comes out as the data's length, so it has to be set
  // again: the query for Merit left 4 in it.
  size = sizeof read;
  ASSERT_EQ(RegQueryValueExW(key, L"Blob", nullptr, &type, read, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  ASSERT_EQ(size, sizeof blob);
  EXPECT_EQ(std::memcmp(read, blob, sizeof blob), 0);

  // Size only, then a buffer too small: the size needed, terminating zero included.
  size = 0;
  ASSERT_EQ(RegQueryValueExW(key, L"ThreadingModel", nullptr, &type, nullptr, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  // "Both" has 4 characters, and the terminating zero makes 5.
  EXPECT_EQ(size, 5 * sizeof(WCHAR));
  WCHAR small[2];
  // Room for 2 of the 5 characters. The call fails, but still reports the full size, so a caller
  // can allocate that much and ask again.
  size = sizeof small;
  EXPECT_EQ(RegQueryValueExW(key, L"ThreadingModel", nullptr, &type,
                             reinterpret_cast<BYTE *>(small), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 5 * sizeof(WCHAR));
  EXPECT_EQ(RegQueryValueExW(key, L"Missing", nullptr, &type, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);

  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{2}", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  // `key` still held the handle closed above; a failed open has to clear it and not leave the old
  // value there.
  EXPECT_EQ(key, nullptr);
}

// The second SetString differs from the first in the case of the name alone, so it replaces the
// value and adds no second one. The key is found under a lower-case path too, but is listed with
// the spelling it was created with.
TEST_F(RegistryTest, NamesCompareWithoutCase) {
  HKEY key = Create(HKEY_CLASSES_ROOT, L"CLSID\\{ABCDEF}");
  ASSERT_EQ(SetString(key, L"ThreadingModel", L"Both"), ERROR_SUCCESS);
  ASSERT_EQ(SetString(key, L"threadingmodel", L"Apartment"), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, L"clsid\\{abcdef}", L"THREADINGMODEL"), L"Apartment");
  EXPECT_EQ(Subkeys(HKEY_CLASSES_ROOT, L"CLSID"), std::vector<std::wstring>{L"{ABCDEF}"});
}

// The keys are made out of order. By character code the capital C would come before a, so the
// expected a, b, C also shows that the order ignores case.
TEST_F(RegistryTest, SubkeysAreEnumeratedInNameOrder) {
  for (const wchar_t *name : {L"b", L"C", L"a"})
    RegCloseKey(Create(HKEY_CLASSES_ROOT, std::wstring(L"K\\") + name));
  EXPECT_EQ(Subkeys(HKEY_CLASSES_ROOT, L"K"), (std::vector<std::wstring>{L"a", L"b", L"C"}));

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"K", 0, KEY_READ, &key), ERROR_SUCCESS);
  WCHAR name[1];
  // A room of one character cannot hold "a" and its terminating zero.
  DWORD length = 1;
  EXPECT_EQ(RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);
  // Set again because the call may have changed it. Index 3 is one past the last of the three
  // keys, and the end of the list is reported even though the buffer is too small for a name.
  length = 1;
  EXPECT_EQ(RegEnumKeyExW(key, 3, name, &length, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  RegCloseKey(key);
}

TEST_F(RegistryTest, DeletingATreeRemovesEverythingBelowIt) {
  // This handle stays open while its key is deleted; the checks further down use it.
  HKEY top = Create(HKEY_CLASSES_ROOT, L"CLSID\\{1}");
  // Makes the two levels below {1} in one call, so the tree to be deleted is more than one level
  // deep.
  RegCloseKey(Create(HKEY_CLASSES_ROOT, L"CLSID\\{1}\\InprocServer32\\Deeper"));
  RegCloseKey(Create(HKEY_CLASSES_ROOT, L"CLSID\\{2}"));

  // RegDeleteKeyW refuses a key that has subkeys; RegDeleteTreeW takes them along. {2} has none,
  // so the plain call is enough for it at the end.
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, L"CLSID\\{1}"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, L"CLSID\\{1}"), ERROR_SUCCESS);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID\\{1}\\InprocServer32"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID\\{1}"));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID\\{2}"));
  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, L"CLSID\\{1}"), ERROR_FILE_NOT_FOUND);

  // A handle to a deleted key stays a handle, but names nothing any more.
  EXPECT_EQ(SetString(top, L"x", L"y"), ERROR_KEY_DELETED);
  HKEY below = nullptr;
  EXPECT_EQ(RegCreateKeyExW(top, L"Again", 0, nullptr, 0, KEY_WRITE, nullptr, &below, nullptr),
            ERROR_KEY_DELETED);
  EXPECT_EQ(RegCloseKey(top), ERROR_SUCCESS);

  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, L"CLSID\\{2}"), ERROR_SUCCESS);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID\\{2}"));
}

TEST_F(RegistryTest, BadHandlesAndPathsAreRefused) {
  HKEY key = Create(HKEY_CLASSES_ROOT, L"A");
  ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // A closed handle has to be recognised as such and not reach whatever it pointed to, both for a
  // second close and for a write.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(SetString(key, L"x", L"y"), ERROR_INVALID_HANDLE);
  // Closing a predefined root succeeds and has no effect: the calls below go on using it.
  EXPECT_EQ(RegCloseKey(HKEY_CLASSES_ROOT), ERROR_SUCCESS);

  HKEY out = nullptr;
  // Each of these paths has an empty component: in the middle, at the start and at the end.
  for (const wchar_t *bad : {L"A\\\\B", L"\\A", L"A\\"})
    EXPECT_EQ(
        RegCreateKeyExW(HKEY_CLASSES_ROOT, bad, 0, nullptr, 0, KEY_WRITE, nullptr, &out, nullptr),
        ERROR_BAD_PATHNAME)
        << "path " << tavrimo::win32::Utf8FromWide(bad);
  // One character more than the 255 a key name may have.
  EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, std::wstring(256, L'x').c_str(), 0, nullptr, 0,
                            KEY_WRITE, nullptr, &out, nullptr),
            ERROR_BAD_PATHNAME);
  const DWORD three = 3;
  // Two bytes, where a REG_DWORD has to have four.
  EXPECT_EQ(RegSetValueExW(HKEY_CLASSES_ROOT, L"Short", 0, REG_DWORD,
                           reinterpret_cast<const BYTE *>(&three), 2),
            ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, TheFileIsReadableJsonForItsOwnerOnly) {
  HKEY key = Create(HKEY_CLASSES_ROOT, L"CLSID\\{EE164541-D509-490F-9FD7-9ACE9B967411}");
  ASSERT_EQ(SetString(key, nullptr, L"MPEG2 Video decoder"), ERROR_SUCCESS);
  RegCloseKey(key);

  struct stat st {};
  ASSERT_EQ(::stat(registry.Path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds; what is left has to be read and
  // write for the owner, and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = registry.Text();
  EXPECT_NE(text.find("\"HKEY_CLASSES_ROOT\""), std::string::npos);
  // The names and strings have to stand in the file as plain text, so that a person can find a
  // class by its identifier or by its title.
  EXPECT_NE(text.find("\"{EE164541-D509-490F-9FD7-9ACE9B967411}\""), std::string::npos);
  EXPECT_NE(text.find("\"MPEG2 Video decoder\""), std::string::npos);
  EXPECT_NE(text.find('\n'), std::string::npos) << "one line is not for people";
  std::string damage;
  // The layout checked above has to pass the registry's own check as well.
  EXPECT_TRUE(tavrimo::com::CheckRegistryText(text, damage)) << damage;
  // Nothing is left beside it but the lock.
  EXPECT_FALSE(std::filesystem::exists(registry.Path() + ".new"));
}

TEST_F(RegistryTest, AnotherProcessSeesWhatWasWritten) {
  RegCloseKey(Create(HKEY_CLASSES_ROOT, L"Before"));
  // The child is forked after the parent has used the registry, so it starts with a copy of
  // whatever the parent holds in memory. What it writes can reach the parent through the file
  // alone.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HKEY key = nullptr;
    bool ok = RegOpenKeyExW(HKEY_CLASSES_ROOT, L"Before", 0, KEY_READ, &key) == ERROR_SUCCESS;
    ok = ok && SetString(key, L"From", L"child") == ERROR_SUCCESS;
    // _exit keeps the child from running the rest of the test program and from removing the
    // folder, which its copy of the fixture would otherwise do.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent wrote to this registry before the child did, so it has to notice that the file has
  // changed since.
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, L"Before", L"From"), L"child");
}

TEST_F(RegistryTest, StringsThatAreNotUnicodeComeBackByteForByte) {
  // A path with a byte that is not UTF-8, as a wide string through the escaped bytes.
  const std::string bytes = "/tmp/caf\xe9/Transform.ax";
  // 0xe9 would begin a sequence of three bytes in UTF-8, but a slash follows, so the path is not
  // valid text. The conversion has to keep the byte in a form that Utf8FromWide can turn back, and
  // the JSON file has to carry that form unharmed.
  const std::wstring wide = tavrimo::win32::WideFromUtf8(bytes);
  HKEY key = Create(HKEY_CLASSES_ROOT, L"Paths");
  ASSERT_EQ(SetString(key, nullptr, wide), ERROR_SUCCESS);
  RegCloseKey(key);
  // Read through a fresh parse of the file, not only the copy held in memory.
  registry.Write(registry.Text());
  EXPECT_EQ(tavrimo::win32::Utf8FromWide(ReadString(HKEY_CLASSES_ROOT, L"Paths", nullptr)), bytes);
}

TEST_F(RegistryTest, AChangeMadeByAnotherWriterIsSeen) {
  HKEY key = Create(HKEY_CLASSES_ROOT, L"Seen");
  ASSERT_EQ(SetString(key, L"v", L"one"), ERROR_SUCCESS);
  RegCloseKey(key);
  // This read makes sure the registry has already served the old value, so the read after the
  // change cannot succeed just because it is the first.
  ASSERT_EQ(ReadString(HKEY_CLASSES_ROOT, L"Seen", L"v"), L"one");
  std::string text = registry.Text();
  // The 5 characters are the word and its two quotes. With the quotes the search finds the whole
  // string, not a part of some other word.
  text.replace(text.find("\"one\""), 5, "\"other\"");
  registry.Write(text);
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, L"Seen", L"v"), L"other");
}

// Goes down the order of places: TAVRIMO_REGISTRY first, then XDG_DATA_HOME, then the folder under
// HOME. It uses no fixture, since it sets all three variables itself.
TEST(RegistryPathTest, ComesFromTheEnvironment) {
  const char *saved[3] = {std::getenv("TAVRIMO_REGISTRY"), std::getenv("XDG_DATA_HOME"),
                          std::getenv("HOME")};
  // Copies, because setenv may invalidate the pointers getenv returned. After this the saved
  // pointers serve just to tell whether a variable was set.
  std::string copies[3];
  for (int i = 0; i < 3; ++i) copies[i] = saved[i] ? saved[i] : "";

  setenv("TAVRIMO_REGISTRY", "/somewhere/reg.json", 1);
  setenv("XDG_DATA_HOME", "/data", 1);
  setenv("HOME", "/home/user", 1);
  EXPECT_EQ(tavrimo::com::RegistryPath(), "/somewhere/reg.json");
  unsetenv("TAVRIMO_REGISTRY");
  EXPECT_EQ(tavrimo::com::RegistryPath(), "/data/tavrimo/registry.json");
  // A relative XDG_DATA_HOME is passed over as if it were not set: the path is the same as after
  // the unsetenv below.
  setenv("XDG_DATA_HOME", "relative", 1);
  EXPECT_EQ(tavrimo::com::RegistryPath(), "/home/user/.local/share/tavrimo/registry.json");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(tavrimo::com::RegistryPath(), "/home/user/.local/share/tavrimo/registry.json");

  const char *names[3] = {"TAVRIMO_REGISTRY", "XDG_DATA_HOME", "HOME"};
  for (int i = 0; i < 3; ++i) {
    // A variable that was not set is removed again and not left empty, which could mean something
    // else to the code that reads it.
    if (saved[i])
      setenv(names[i], copies[i].c_str(), 1);
    else
      unsetenv(names[i]);
  }
}

TEST_F(RegistryTest, TheFolderIsCreatedWhenMissing) {
  // Neither a nor b exists yet. Both lie inside the fixture's folder, so they are removed with it.
  const std::string nested = registry.Folder() + "/a/b/registry.json";
  setenv("TAVRIMO_REGISTRY", nested.c_str(), 1);
  RegCloseKey(Create(HKEY_CLASSES_ROOT, L"X"));
  EXPECT_TRUE(std::filesystem::exists(nested));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"X"));
}

// `what` also becomes the name of the test, so two rows must not share one; `text` is the content
// of the whole file.
struct DamagedFile {
  const char *what;
  const char *text;
};

// Each row breaks one rule. 4294967296 is one more than a DWORD can hold, "abc" has three digits
// where two make a byte, and CLSID and clsid are the same name because case does not count.
const DamagedFile damagedFiles[] = {
    {"not JSON", "{\"format\": \"tavrimo-registry\", \"version\": 1, "},
    {"not an object", "[1, 2, 3]"},
    {"empty", ""},
    {"no format tag", "{\"version\": 1}"},
    {"another version", "{\"format\": \"tavrimo-registry\", \"version\": 2}"},
    {"an unknown root", "{\"format\": \"tavrimo-registry\", \"version\": 1, \"HKEY_NOWHERE\": {}}"},
    {"a DWORD out of range",
     "{\"format\": \"tavrimo-registry\", \"version\": 1, \"HKEY_CLASSES_ROOT\": {\"values\": "
     "{\"x\": {\"type\": \"REG_DWORD\", \"data\": 4294967296}}}}"},
    {"an unknown type",
     "{\"format\": \"tavrimo-registry\", \"version\": 1, \"HKEY_CLASSES_ROOT\": {\"values\": "
     "{\"x\": {\"type\": \"REG_QWORD\", \"data\": 1}}}}"},
    {"odd hex",
     "{\"format\": \"tavrimo-registry\", \"version\": 1, \"HKEY_CLASSES_ROOT\": {\"values\": "
     "{\"x\": {\"type\": \"REG_BINARY\", \"data\": \"abc\"}}}}"},
    {"keys named twice",
     "{\"format\": \"tavrimo-registry\", \"version\": 1, \"HKEY_CLASSES_ROOT\": {\"keys\": "
     "{\"CLSID\": {}, \"clsid\": {}}}}"},
    {"a key that is a string",
     "{\"format\": \"tavrimo-registry\", \"version\": 1, \"HKEY_CLASSES_ROOT\": {\"keys\": "
     "{\"CLSID\": \"x\"}}}"},
};

// Runs its test once for each row of the table, each time with a new folder.
class DamagedRegistryTest : public ::testing::TestWithParam<DamagedFile> {
protected:
  TempRegistry registry;
};

// Reads and writes alike are refused while the file is damaged. If one write went through, it
// would put a fresh file in place of content that someone might still repair.
TEST_P(DamagedRegistryTest, IsReportedWithItsPathAndLeftAsItIs) {
  registry.Write(GetParam().text);
  const std::string before = registry.Text();

  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_READ, &key), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{1}", 0, nullptr, 0, KEY_WRITE, nullptr,
                            &key, nullptr),
            ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(SetString(HKEY_CLASSES_ROOT, L"x", L"y"), ERROR_REGISTRY_CORRUPT);
  // With a null subkey the call is aimed at everything below the root. Even a deletion of the
  // whole tree must not replace the damaged file.
  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, nullptr), ERROR_REGISTRY_CORRUPT);

  const std::string problem = tavrimo::com::RegistryProblem();
  EXPECT_NE(problem.find(registry.Path()), std::string::npos) << problem;
  EXPECT_NE(problem.find("damaged"), std::string::npos) << problem;
  EXPECT_EQ(registry.Text(), before);
  std::string damage;
  // The check of the bare text has to reach the same verdict as the calls that read the file.
  EXPECT_FALSE(tavrimo::com::CheckRegistryText(GetParam().text, damage));

  // Once mended, the registry works again and the problem is gone.
  registry.Write("{\"format\": \"tavrimo-registry\", \"version\": 1}");
  EXPECT_EQ(SetString(HKEY_CLASSES_ROOT, L"x", L"y"), ERROR_SUCCESS);
  // The problem belongs to the last state seen, so it has to be cleared once the file can be used
  // again.
  EXPECT_EQ(tavrimo::com::RegistryProblem(), "");
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedRegistryTest, ::testing::ValuesIn(damagedFiles),
                         [](const auto &info) {
                           // gtest allows letters, digits and underscores in these names, so "not
                           // JSON" becomes not_JSON. The cast is needed because isalnum is
                           // undefined for a negative char.
                           std::string name = info.param.what;
                           for (char &c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

TEST(RegistryTextTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  std::string text = "{\"format\": \"tavrimo-registry\", \"version\": 1, \"HKEY_CLASSES_ROOT\": ";
  const int depth = 100000;
  // Each step opens two objects, 200000 in all, and the loop below closes as many. The text is
  // therefore well formed, and its depth is the reason for the refusal; the word looked for in the
  // message confirms that.
  for (int i = 0; i < depth; ++i) text += "{\"keys\": {\"k\": ";
  text += "{}";
  for (int i = 0; i < depth; ++i) text += "}}";
  text += "}";
  std::string damage;
  EXPECT_FALSE(tavrimo::com::CheckRegistryText(text, damage));
  EXPECT_NE(damage.find("deeper"), std::string::npos) << damage;
}

// The names in a folder, to see that nothing was made there.
std::set<std::string> FolderNames(const std::string &folder) {
  // A set, because a directory is listed in no particular order and the results are compared with
  // one another.
  std::set<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

// Reads any file byte for byte, where TempRegistry::Text reads the fixture's own path. A missing
// file gives an empty string.
std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// `targetExists` has the target written as a registry before the link is made; otherwise the first
// write has to create it through the link. `twoLinks` puts a second link between the two.
struct LinkedRegistry {
  const char *what;
  bool targetExists;
  bool twoLinks;
};

// A registry named through a link is the file at the link's end: written there, and the link
// stays a link. The lock lies beside the link; nothing is left beside the target.
TEST_F(RegistryTest, AWriteGoesThroughALinkAndTheLinkStays) {
  const LinkedRegistry cases[] = {
      {"a link to a registry", true, false},
      {"a link to a registry not made yet", false, false},
      {"a link to a link to a registry", true, true},
  };
  int round = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string links = registry.Folder() + "/links" + std::to_string(round);
    // The number is raised here, after `links` has used it, so the two folders of a round share a
    // number. That is why the target of the middle link is built from round - 1.
    const std::string elsewhere = registry.Folder() + "/elsewhere" + std::to_string(round++);
    std::filesystem::create_directory(links);
    std::filesystem::create_directory(elsewhere);
    const std::string target = elsewhere + "/registry.json";
    if (c.targetExists) {
      // Makes the target under its own name first, with a key that the later write through the
      // link has to keep.
      setenv("TAVRIMO_REGISTRY", target.c_str(), 1);
      RegCloseKey(Create(HKEY_CLASSES_ROOT, L"Before"));
      // That direct write left its lock beside the target. It is removed so that the listing of
      // `elsewhere` below shows what the write through the link leaves there.
      std::filesystem::remove(target + ".lock");
    }
    const std::string link = links + "/registry.json";
    std::filesystem::create_symlink(c.twoLinks ? links + "/middle.json" : target, link);
    // A relative link is resolved from the folder it lies in, so this one starts in `links` and
    // goes up one level to reach the target. In the third round that is
    // ../elsewhere2/registry.json.
    if (c.twoLinks)
      std::filesystem::create_symlink("../elsewhere" + std::to_string(round - 1) + "/registry.json",
                                      links + "/middle.json");
    setenv("TAVRIMO_REGISTRY", link.c_str(), 1);

    HKEY key = Create(HKEY_CLASSES_ROOT, L"Through");
    ASSERT_EQ(SetString(key, L"v", L"written"), ERROR_SUCCESS) << tavrimo::com::RegistryProblem();
    RegCloseKey(key);
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the link was replaced";
    const std::string text = Slurp(target);
    EXPECT_NE(text.find("\"written\""), std::string::npos) << text;
    // The old key is there exactly when the target existed before: the write adds to what it found
    // at the link's end and does not start a new file.
    EXPECT_EQ(text.find("\"Before\"") != std::string::npos, c.targetExists) << text;
    EXPECT_EQ(FolderNames(elsewhere), std::set<std::string>{"registry.json"});
    EXPECT_TRUE(FolderNames(links).count("registry.json.lock"));
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, L"Through", L"v"), L"written");
  }
}

// The label, the error code expected from the Reg* calls and the words that have to appear in the
// problem text.
struct NotARegistry {
  const char *what;
  LONG expected;
  const char *says;
};

// A name that leads to something that is no registry file is refused at once, for reading and
// for writing, and the thing is left as it is, with nothing made beside it.
TEST_F(RegistryTest, WhatIsNoRegistryFileIsRefusedAtOnceAndLeftAsItIs) {
  // Stands for a system file that a link might lead to (the trial's was /etc/passwd).
  const std::string system = registry.Folder() + "/etc";
  std::filesystem::create_directory(system);
  const std::string accounts = system + "/passwd";
  // This file can be read but holds no JSON, so it counts as damaged. The other targets are not
  // regular files and get ERROR_CANTREAD instead.
  std::ofstream(accounts) << "root:x:0:0:root:/root:/bin/bash\n";
  const std::string fifo = system + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = system + "/folder";
  std::filesystem::create_directory(folder);

  const struct {
    NotARegistry expect;
    std::string target;
  } cases[] = {
      {{"a link to another program's file", ERROR_REGISTRY_CORRUPT, "is damaged"}, accounts},
      {{"a link to a FIFO", ERROR_CANTREAD, "is a named pipe"}, fifo},
      {{"a link to a folder", ERROR_CANTREAD, "is a folder"}, folder},
      {{"a link to a device", ERROR_CANTREAD, "is a character device"}, "/dev/null"},
  };
  // Taken before the first attempt, so that a lock or a temporary file made beside any of the
  // targets shows up in the comparison at the end.
  const std::set<std::string> before = FolderNames(system);
  int round = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expect.what);
    const std::string link = registry.Folder() + "/link" + std::to_string(round++) + ".json";
    std::filesystem::create_symlink(c.target, link);
    // Each target is tried through the link and then under its own name; the outcome has to be the
    // same.
    for (const std::string &name : {link, c.target}) {
      setenv("TAVRIMO_REGISTRY", name.c_str(), 1);
      // Opening a FIFO that has no writer would block. The watchdog lives for one pass of the
      // loop, so each name has its own 30 seconds.
      tavrimo::test::Watchdog watchdog(std::string("the registry ") + c.expect.what, 30);
      HKEY key = nullptr;
      EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_READ, &key), c.expect.expected);
      const std::string problem = tavrimo::com::RegistryProblem();
      // The problem has to give the name the user configured, which for a link is the link itself
      // and not just the place it leads to.
      EXPECT_NE(problem.find(name), std::string::npos) << problem;
      EXPECT_NE(problem.find(c.expect.says), std::string::npos) << problem;
      // The attempt to write matters most: replacing the file by a rename would put a registry
      // where the link or its target was.
      EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{1}", 0, nullptr, 0, KEY_WRITE, nullptr,
                                &key, nullptr),
                c.expect.expected);
      EXPECT_EQ(key, nullptr);
    }
    EXPECT_TRUE(std::filesystem::is_symlink(link));
  }
  EXPECT_EQ(FolderNames(system), before) << "something was made beside a link's target";
  // The accounts file is the one target whose content could have been overwritten, so it is
  // compared in full; the FIFO has to be a FIFO still.
  EXPECT_EQ(Slurp(accounts), "root:x:0:0:root:/root:/bin/bash\n");
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

} // namespace
