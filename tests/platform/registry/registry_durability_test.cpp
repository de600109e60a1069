// The registry file under stress from several processes: writers killed at random points and
// writers running at the same time.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/TempRegistry.h"

namespace {

using tavrimo::test::KeyExists;
using tavrimo::test::ReadString;
using tavrimo::test::SetString;
using tavrimo::test::TempRegistry;

// Creates or opens the key, then sets the value in a second call, so a writer killed in between
// can leave the key without it. A null name means the default value.
bool CreateWithValue(const std::wstring &path, LPCWSTR name, const std::wstring &value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  bool ok = SetString(key, name, value) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

// True only for a child that exited by itself with status 0; one ended by a signal counts as
// failed.
bool WaitedOk(pid_t child) {
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Waits up to `seconds` for one byte on `fd`; false on a timeout or an end without it.
bool ReadSignal(int fd, int seconds) {
  pollfd wait{fd, POLLIN, 0};
  if (poll(&wait, 1, seconds * 1000) != 1) return false;
  char byte = 0;
  return read(fd, &byte, 1) == 1;
}

TEST(RegistryDurabilityTest, AWriterKilledAnywhereLeavesTheOldOrTheNewContent) {
  TempRegistry registry;
  ASSERT_TRUE(CreateWithValue(L"Kept", L"v", L"untouched"));
  std::mt19937 random(20261222);
  std::uniform_int_distribution<int> delay(0, 4000);
  long lastSeen = 0;

  for (int round = 0; round < 12; ++round) {
    int committed[2];
    ASSERT_EQ(pipe(committed), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(committed[0]);
      // Counts up for ever, one whole-file transaction per step; the key grows as it goes so
      // that the file changes length too. The parent hears of the first committed write, so
      // that the kill lands among writes however slowly this machine runs the writer.
      for (long i = lastSeen + 1;; ++i) {
        if (!CreateWithValue(L"Counter", L"n", std::to_wstring(i))) _exit(1);
        if (i == lastSeen + 1 && write(committed[1], "c", 1) != 1) _exit(1);
        if (!CreateWithValue(L"Counter\\" + std::to_wstring(i % 50), L"n", std::to_wstring(i)))
          _exit(1);
      }
    }
    close(committed[1]);
    const bool started = ReadSignal(committed[0], 120);
    close(committed[0]);
    if (started) std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(started) << "round " << round << ": the writer committed nothing within 120 s";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";

    std::string damage;
    ASSERT_TRUE(tavrimo::com::CheckRegistryText(registry.Text(), damage))
        << "round " << round << ": " << damage;
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, L"Kept", L"v"), L"untouched");
    LONG error = ERROR_SUCCESS;
    const std::wstring counter = ReadString(HKEY_CLASSES_ROOT, L"Counter", L"n", &error);
    ASSERT_EQ(error, ERROR_SUCCESS) << "round " << round << ": the committed counter is gone";
    // The writer had committed at least one step past the last round's.
    const long seen = std::stol(counter);
    EXPECT_GT(seen, lastSeen) << "round " << round << ": a committed write was lost";
    lastSeen = seen;
    // The next writer goes on from a file a killed writer may have left half written beside it.
  }
  EXPECT_TRUE(CreateWithValue(L"After", L"v", L"written"));
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, L"After", L"v"), L"written");
}

// Each process writes keys of its own, so a writer that saved an outdated copy of the file would
// make another's keys vanish. Process 2 stores 207 under CLSID\P2K7.
TEST(RegistryDurabilityTest, WritersInSeveralProcessesAllLand) {
  TempRegistry registry;
  constexpr int processes = 4;
  constexpr int keysEach = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int k = 0; k < keysEach; ++k)
        if (!CreateWithValue(L"CLSID\\P" + std::to_wstring(p) + L"K" + std::to_wstring(k), nullptr,
                             std::to_wstring(p * 100 + k)))
          _exit(1);
      _exit(0);
    }
    children.push_back(child);
  }
  // All writers must have finished before the reading starts.
  for (pid_t child : children) EXPECT_TRUE(WaitedOk(child));
  for (int p = 0; p < processes; ++p)
    for (int k = 0; k < keysEach; ++k)
      EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT,
                           L"CLSID\\P" + std::to_wstring(p) + L"K" + std::to_wstring(k), nullptr),
                std::to_wstring(p * 100 + k))
          << "process " << p << " key " << k;
}

// Each thread puts ten values into one key, opening its own handle for each.
TEST(RegistryDurabilityTest, ThreadsOfOneProcessWriteWithoutLosingEachOther) {
  TempRegistry registry;
  constexpr int threads = 4;
  constexpr int keysEach = 10;
  std::vector<std::thread> writers;
  // One slot per thread, read only after the joins, so no lock is needed.
  std::vector<int> failures(threads, 0);
  for (int t = 0; t < threads; ++t)
    writers.emplace_back([t, &failures] {
      for (int k = 0; k < keysEach; ++k)
        if (!CreateWithValue(L"T" + std::to_wstring(t), (L"K" + std::to_wstring(k)).c_str(), L"x"))
          ++failures[t];
    });
  for (auto &writer : writers) writer.join();
  for (int t = 0; t < threads; ++t) {
    EXPECT_EQ(failures[t], 0);
    for (int k = 0; k < keysEach; ++k)
      EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, L"T" + std::to_wstring(t),
                           (L"K" + std::to_wstring(k)).c_str()),
                L"x");
  }
}

} // namespace
