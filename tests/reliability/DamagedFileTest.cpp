// Damaged container files through the host program, as a user runs it: the file source on
// libavformat demultiplexes, the graph picks the decoders from the registry, the renderers
// write files. However the file is damaged, the program ends in bounded time with either its
// output or one clear error line, never a signal or a sanitizer report; and what lies before
// the damage still comes out.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ReliabilityGraph.h"
#include "Reference.h"
#include "StreamDamage.h"

extern char **environ;

namespace tavrimo::reliability {
namespace {

using test::FixturePath;
using test::ReadFile;

struct ProgramResult {
  bool finished = false; // within the time allowed
  bool signalled = false;
  int status = -1;
  std::string errors;
};

void WriteFile(const std::string &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

size_t FileSize(const std::string &path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<size_t>(size);
}

// Runs the program with the test's registry (inherited through the environment), bounded.
ProgramResult RunProgram(const std::vector<std::string> &arguments, const std::string &errorsPath,
                         std::chrono::seconds limit) {
  std::vector<char *> argv;
  for (const auto &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  ProgramResult result;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return result;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      result.errors = "(killed after the time limit)";
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  result.finished = true;
  result.signalled = WIFSIGNALED(status);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const Bytes text = ReadFile(errorsPath);
  result.errors.assign(text.begin(), text.end());
  return result;
}

class DamagedFile : public ModuleTest {};

TEST_F(DamagedFile, TheHostProgramEndsCleanlyAndKeepsWhatCameBeforeTheDamage) {
  const std::string folder = registry.Folder();
  struct Case {
    const char *name;
    Bytes (*make)(const Bytes &);
    bool keepsOutput; // the start of the file is intact: pictures and sound must come out
  };
  const Case cases[] = {
      {"flipped bits",
       [](const Bytes &f) {
         Bytes d = f;
         Damage(60).FlipBits(d, d.size() / 3, 2 * d.size() / 3, 300);
         return d;
       },
       true},
      {"zeroed runs",
       [](const Bytes &f) {
         Bytes d = f;
         Damage(61).ZeroRuns(d, d.size() / 3, 2 * d.size() / 3, 8, 4000);
         return d;
       },
       true},
      {"pieces cut out",
       [](const Bytes &f) {
         Bytes d = f;
         Damage(62).CutOut(d, d.size() / 3, 2 * d.size() / 3, 8, 3000);
         return d;
       },
       true},
      {"cut short", [](const Bytes &f) { return Slice(f, 0, f.size() * 6 / 10); }, true},
      {"noise in front", [](const Bytes &f) { return Splice(f, 0, Damage(63).Noise(5000)); },
       false},
      {"only noise", [](const Bytes &) { return Damage(64).Noise(100000); }, false},
  };
  for (const char *file : {"ps_mp2.mpg", "ts_mp2.ts", "vob_lpcm.vob", "mpeg1_system.mpg"}) {
    const Bytes original = ReadFile(FixturePath(file));
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(file) + ", " + c.name);
      const std::string input = folder + "/damaged-" + file;
      const std::string video = folder + "/video.raw", audio = folder + "/audio.raw";
      std::filesystem::remove(video);
      std::filesystem::remove(audio);
      WriteFile(input, c.make(original));
      const ProgramResult run =
          RunProgram({TAVRIMO_DECODE, input, "--video-out", video, "--audio-out", audio},
                     folder + "/errors.txt", std::chrono::seconds(90));
      watchdog.Pet("host program run");
      ASSERT_TRUE(run.finished) << "the program hung";
      EXPECT_FALSE(run.signalled) << run.errors;
      EXPECT_EQ(run.errors.find("Sanitizer"), std::string::npos) << run.errors;
      EXPECT_EQ(run.errors.find("runtime error"), std::string::npos) << run.errors;
      if (run.status != 0) {
        // A failure is told in one clear line, not left to the exit status alone.
        EXPECT_FALSE(run.errors.empty());
        EXPECT_LE(std::count(run.errors.begin(), run.errors.end(), '\n'), 3) << run.errors;
      }
      if (c.keepsOutput) {
        EXPECT_GT(FileSize(video), 0u) << run.errors;
        EXPECT_GT(FileSize(audio), 0u) << run.errors;
      }
    }
  }
}

} // namespace
} // namespace tavrimo::reliability
