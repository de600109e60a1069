// Transactions and snapshots of the registry: many calls that land in the file as one change or
// not at all, the lock that keeps every other writer out meanwhile (and dies with its holder),
// and reads that see one version of the file.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/registry/TempRegistry.h"
#include "win32/text.h"

namespace {

using tavrimo::test::KeyExists;
using tavrimo::test::ReadString;
using tavrimo::test::SetString;
using tavrimo::test::TempRegistry;

LONG CreateWithValue(const std::wstring &path, const std::wstring &value) {
  HKEY key = nullptr;
  LONG error = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                               &key, nullptr);
  if (error != ERROR_SUCCESS) return error;
  error = SetString(key, L"v", value);
  RegCloseKey(key);
  return error;
}

std::wstring ValueOf(const std::wstring &path) { return ReadString(HKEY_CLASSES_ROOT, path, L"v"); }

// What another process reads of a key's value: the file as it is, not this process's view.
std::wstring ValueInAnotherProcess(const std::wstring &path) {
  int channel[2];
  if (pipe(channel) != 0) return L"(no pipe)";
  pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    // Fork copied this thread's transaction or snapshot; the child reads the file.
    tavrimo::com::RollbackRegistryTransaction();
    tavrimo::com::EndRegistrySnapshot();
    const std::string value = tavrimo::win32::Utf8FromWide(ValueOf(path));
    _exit(write(channel[1], value.data(), value.size()) == static_cast<ssize_t>(value.size()) ? 0
                                                                                              : 1);
  }
  close(channel[1]);
  std::string value;
  char buffer[256];
  for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;) value.append(buffer, n);
  close(channel[0]);
  waitpid(child, nullptr, 0);
  return tavrimo::win32::WideFromUtf8(value);
}

bool Exited(pid_t child, int &status) { return waitpid(child, &status, WNOHANG) == child; }

class RegistryTransactionTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(CreateWithValue(L"Kept", L"old"), ERROR_SUCCESS); }
  void TearDown() override {
    // No test leaves a transaction open for the next.
    EXPECT_EQ(tavrimo::com::RollbackRegistryTransaction(), ERROR_TRANSACTION_NOT_ACTIVE);
  }
  TempRegistry registry;
};

TEST_F(RegistryTransactionTest, ChangesLandTogetherAtTheCommitAndReadsInsideSeeThem) {
  const std::string before = registry.Text();
  ASSERT_EQ(tavrimo::com::BeginRegistryTransaction(), ERROR_SUCCESS);
  ASSERT_EQ(CreateWithValue(L"CLSID\\{1}\\InprocServer32", L"/opt/Transform.ax"), ERROR_SUCCESS);
  ASSERT_EQ(CreateWithValue(L"CLSID\\{2}", L"second"), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, L"Kept"), ERROR_SUCCESS);

  // The transaction sees its own changes; the file, and so every other process, does not.
  EXPECT_EQ(ValueOf(L"CLSID\\{1}\\InprocServer32"), L"/opt/Transform.ax");
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"Kept"));
  EXPECT_EQ(registry.Text(), before);
  EXPECT_EQ(ValueInAnotherProcess(L"Kept"), L"old");
  EXPECT_EQ(ValueInAnotherProcess(L"CLSID\\{2}"), L"");

  ASSERT_EQ(tavrimo::com::CommitRegistryTransaction(), ERROR_SUCCESS);
  EXPECT_EQ(ValueInAnotherProcess(L"CLSID\\{1}\\InprocServer32"), L"/opt/Transform.ax");
  EXPECT_EQ(ValueInAnotherProcess(L"CLSID\\{2}"), L"second");
  EXPECT_EQ(ValueInAnotherProcess(L"Kept"), L"");
  std::string damage;
  EXPECT_TRUE(tavrimo::com::CheckRegistryText(registry.Text(), damage)) << damage;
  EXPECT_FALSE(std::filesystem::exists(registry.Path() + ".new"));
  EXPECT_EQ(tavrimo::com::CommitRegistryTransaction(), ERROR_TRANSACTION_NOT_ACTIVE);
}

TEST_F(RegistryTransactionTest, ARollbackLeavesTheFileAsItWas) {
  const std::string before = registry.Text();
  struct stat st {};
  ASSERT_EQ(stat(registry.Path().c_str(), &st), 0);
  const ino_t inode = st.st_ino;
  {
    tavrimo::com::RegistryTransaction transaction;
    ASSERT_EQ(transaction.Status(), ERROR_SUCCESS);
    ASSERT_EQ(CreateWithValue(L"Kept", L"changed"), ERROR_SUCCESS);
    ASSERT_EQ(CreateWithValue(L"New", L"x"), ERROR_SUCCESS);
    EXPECT_EQ(ValueOf(L"Kept"), L"changed");
    // Ended without a commit.
  }
  EXPECT_EQ(ValueOf(L"Kept"), L"old");
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"New"));
  EXPECT_EQ(registry.Text(), before);
  ASSERT_EQ(stat(registry.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode) << "the file was replaced";

  // A transaction that changes nothing writes nothing.
  tavrimo::com::RegistryTransaction unchanged;
  ASSERT_EQ(CreateWithValue(L"Kept", L"old"), ERROR_SUCCESS);
  EXPECT_EQ(unchanged.Commit(), ERROR_SUCCESS);
  ASSERT_EQ(stat(registry.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode) << "the file was replaced with the same content";
  EXPECT_EQ(unchanged.Commit(), ERROR_TRANSACTION_NOT_ACTIVE);
}

TEST_F(RegistryTransactionTest, ANestedTransactionIsAPartOfTheOuterOne) {
  const std::string before = registry.Text();
  ASSERT_EQ(tavrimo::com::BeginRegistryTransaction(), ERROR_SUCCESS);
  ASSERT_EQ(CreateWithValue(L"Outer", L"a"), ERROR_SUCCESS);
  {
    tavrimo::com::RegistryTransaction undone;
    ASSERT_EQ(CreateWithValue(L"Undone", L"b"), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, L"Outer"), ERROR_SUCCESS);
  }
  // Its rollback undid its own part alone.
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"Undone"));
  EXPECT_EQ(ValueOf(L"Outer"), L"a");
  {
    tavrimo::com::RegistryTransaction kept;
    ASSERT_EQ(CreateWithValue(L"Inner", L"c"), ERROR_SUCCESS);
    // A call that fails inside changes nothing and ends nothing.
    HKEY gone = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L"Gone", 0, nullptr, 0, KEY_WRITE, nullptr, &gone,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, L"Gone"), ERROR_SUCCESS);
    EXPECT_EQ(SetString(gone, L"x", L"y"), ERROR_KEY_DELETED);
    RegCloseKey(gone);
    EXPECT_EQ(kept.Commit(), ERROR_SUCCESS);
  }
  // Committed into the outer transaction, not into the file.
  EXPECT_EQ(ValueOf(L"Inner"), L"c");
  EXPECT_EQ(registry.Text(), before);

  ASSERT_EQ(tavrimo::com::CommitRegistryTransaction(), ERROR_SUCCESS);
  EXPECT_EQ(ValueInAnotherProcess(L"Outer"), L"a");
  EXPECT_EQ(ValueInAnotherProcess(L"Inner"), L"c");
  EXPECT_EQ(ValueInAnotherProcess(L"Undone"), L"");
  EXPECT_EQ(ValueInAnotherProcess(L"Kept"), L"old");
}

// The lock is held for the whole transaction: a writer of another process, or of another thread
// of this one, waits for the commit and then makes its change on top of it.
TEST_F(RegistryTransactionTest, OtherWritersWaitForTheCommitAndLoseNothing) {
  ASSERT_EQ(tavrimo::com::BeginRegistryTransaction(), ERROR_SUCCESS);
  ASSERT_EQ(CreateWithValue(L"Transaction", L"t"), ERROR_SUCCESS);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    tavrimo::com::RollbackRegistryTransaction(); // the parent's, copied by fork
    _exit(CreateWithValue(L"Process", L"p") == ERROR_SUCCESS ? 0 : 1);
  }
  LONG threadResult = -1;
  std::thread writer([&] { threadResult = CreateWithValue(L"Thread", L"w"); });

  // However long the machine takes, neither may have written while the lock is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  EXPECT_FALSE(Exited(child, status)) << "the other process wrote during the transaction";
  EXPECT_EQ(ValueInAnotherProcess(L"Process"), L"");
  EXPECT_EQ(ValueInAnotherProcess(L"Thread"), L"");

  ASSERT_EQ(tavrimo::com::CommitRegistryTransaction(), ERROR_SUCCESS);
  writer.join();
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(threadResult, ERROR_SUCCESS);
  for (const wchar_t *key : {L"Transaction", L"Process", L"Thread", L"Kept"})
    EXPECT_NE(ValueInAnotherProcess(key), L"") << tavrimo::win32::Utf8FromWide(key) << " is lost";
}

// A holder that dies frees the registry at once, with nothing of its transaction written; one
// that lives on is waited for only so long, and the failure says who holds the registry.
TEST_F(RegistryTransactionTest, TheLockDiesWithItsHolderAndALiveOneIsWaitedForOnlySoLong) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(ready[0]);
    if (tavrimo::com::BeginRegistryTransaction() != ERROR_SUCCESS ||
        CreateWithValue(L"Uncommitted", L"x") != ERROR_SUCCESS || write(ready[1], "r", 1) != 1)
      _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  pollfd wait{ready[0], POLLIN, 0};
  ASSERT_EQ(poll(&wait, 1, 60000), 1) << "the holder did not begin its transaction";
  close(ready[0]);

  const DWORD usual = tavrimo::com::RegistryLockWait();
  tavrimo::com::SetRegistryLockWait(200);
  const std::string before = registry.Text();
  EXPECT_EQ(tavrimo::com::BeginRegistryTransaction(), ERROR_LOCK_VIOLATION);
  EXPECT_EQ(CreateWithValue(L"Waiting", L"w"), ERROR_LOCK_VIOLATION);
  const std::string problem = tavrimo::com::RegistryProblem();
  EXPECT_EQ(problem.rfind("another program has held the registry file " + registry.Path(), 0), 0u)
      << problem;
  EXPECT_NE(problem.find(registry.Path() + ".lock"), std::string::npos) << problem;
  // Readers do not wait.
  EXPECT_EQ(ValueOf(L"Kept"), L"old");

  kill(holder, SIGKILL);
  ASSERT_EQ(waitpid(holder, nullptr, 0), holder);
  EXPECT_EQ(CreateWithValue(L"After", L"a"), ERROR_SUCCESS) << tavrimo::com::RegistryProblem();
  tavrimo::com::SetRegistryLockWait(usual);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"Uncommitted"));
  EXPECT_EQ(ValueOf(L"After"), L"a");
  EXPECT_EQ(ValueOf(L"Kept"), L"old");
}

// A writer that does not take the lock (another link to the file, an editor) replaced the file
// during the transaction: the commit writes nothing over it, and says so.
TEST_F(RegistryTransactionTest, ACommitFindingTheFileReplacedLeavesTheOtherWritersFile) {
  ASSERT_EQ(tavrimo::com::BeginRegistryTransaction(), ERROR_SUCCESS);
  ASSERT_EQ(CreateWithValue(L"Mine", L"m"), ERROR_SUCCESS);
  std::string theirs = registry.Text();
  theirs.replace(theirs.find("\"old\""), 5, "\"theirs\"");
  registry.Write(theirs);
  EXPECT_EQ(tavrimo::com::CommitRegistryTransaction(), ERROR_TRANSACTIONAL_CONFLICT);
  EXPECT_EQ(registry.Text(), theirs);
  EXPECT_NE(tavrimo::com::RegistryProblem().find("replaced by another program"), std::string::npos)
      << tavrimo::com::RegistryProblem();
  EXPECT_EQ(ValueOf(L"Kept"), L"theirs");
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"Mine"));
  // The transaction is over: a new one goes on from their file.
  EXPECT_EQ(CreateWithValue(L"Mine", L"m"), ERROR_SUCCESS);
  EXPECT_EQ(ValueOf(L"Kept"), L"theirs");
}

TEST_F(RegistryTransactionTest, AThreadThatEndsWithItsTransactionOpenDropsIt) {
  const std::string before = registry.Text();
  std::thread([] {
    ASSERT_EQ(tavrimo::com::BeginRegistryTransaction(), ERROR_SUCCESS);
    ASSERT_EQ(CreateWithValue(L"Abandoned", L"x"), ERROR_SUCCESS);
  }).join();
  EXPECT_EQ(registry.Text(), before);
  // And the lock went with it.
  const DWORD usual = tavrimo::com::RegistryLockWait();
  tavrimo::com::SetRegistryLockWait(0);
  EXPECT_EQ(CreateWithValue(L"Next", L"n"), ERROR_SUCCESS) << tavrimo::com::RegistryProblem();
  tavrimo::com::SetRegistryLockWait(usual);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"Abandoned"));
}

// A snapshot's reads agree with each other: they see the file as it was when it began, whatever
// another writer commits meanwhile.
TEST_F(RegistryTransactionTest, ASnapshotSeesOneVersionOfTheFile) {
  ASSERT_EQ(CreateWithValue(L"Pair\\A", L"1"), ERROR_SUCCESS);
  ASSERT_EQ(CreateWithValue(L"Pair\\B", L"1"), ERROR_SUCCESS);
  {
    tavrimo::com::RegistrySnapshot snapshot;
    ASSERT_EQ(snapshot.Status(), ERROR_SUCCESS);
    EXPECT_EQ(ValueOf(L"Pair\\A"), L"1");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      tavrimo::com::EndRegistrySnapshot(); // the parent's, copied by fork
      tavrimo::com::RegistryTransaction both;
      const bool ok = CreateWithValue(L"Pair\\A", L"2") == ERROR_SUCCESS &&
                      CreateWithValue(L"Pair\\B", L"2") == ERROR_SUCCESS &&
                      both.Commit() == ERROR_SUCCESS;
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ValueOf(L"Pair\\B"), L"1") << "the snapshot saw a commit made after it began";
    {
      tavrimo::com::RegistrySnapshot nested;
      EXPECT_EQ(ValueOf(L"Pair\\A"), L"1");
    }
    EXPECT_EQ(ValueOf(L"Pair\\A"), L"1") << "a nested snapshot's end ended the outer one";
  }
  EXPECT_EQ(ValueOf(L"Pair\\A"), L"2");
  EXPECT_EQ(ValueOf(L"Pair\\B"), L"2");
}

} // namespace
