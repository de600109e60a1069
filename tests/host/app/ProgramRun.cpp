/*
 * Starts a child program with chosen arguments, environment and standard streams, waits for it to
 * end and returns its exit status and error output. The four public runners all go through Run and
 * differ in the options they set: a file fed into standard input, signals sent once a watched file
 * has grown, or an output pipe whose reader leaves early. Where there is a pipe, a helper thread
 * serves it while the calling thread waits for the child. ReadAll and Lines then load and split
 * what was written.
 */
#include "ProgramRun.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program. Run builds the child's environment from it.
extern char **environ;

namespace tavrimo::host::test {

namespace {
// The bytes written to `path`, to the temporary name beside it that a program writes under
// until it is done (".NAME.partial-..."), or to a file without a name that the program `pid`
// holds open in the same folder (O_TMPFILE: "/FOLDER/#INODE (deleted)"), the largest of them.
size_t WrittenSoFar(const std::string &path, pid_t pid) {
  std::error_code error;
  const std::filesystem::path target(path);
  size_t largest = 0;
  if (std::filesystem::exists(target, error)) largest = std::filesystem::file_size(target, error);
  const std::string prefix = "." + target.filename().string() + ".partial-";
  for (const auto &entry : std::filesystem::directory_iterator(target.parent_path(), error))
    if (entry.path().filename().string().rfind(prefix, 0) == 0)
      largest = std::max<size_t>(largest, std::filesystem::file_size(entry.path(), error));
  // The links under /proc show resolved paths, so a folder reached through a symbolic link has to
  // be resolved before the prefixes can match. For /tmp/x the prefix is "/tmp/x/#".
  const std::string folder =
      std::filesystem::weakly_canonical(target.parent_path(), error).string() + "/#";
  const std::filesystem::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto &entry : std::filesystem::directory_iterator(descriptors, error)) {
    std::error_code unreadable;
    const std::string file = std::filesystem::read_symlink(entry.path(), unreadable).string();
    if (unreadable || file.rfind(folder, 0) != 0) continue;
    struct stat info {};
    // Goes through the /proc entry, which leads to the open file itself; the text of the link
    // names nothing that could be looked up.
    if (::stat(entry.path().c_str(), &info) == 0)
      largest = std::max(largest, static_cast<size_t>(info.st_size));
  }
  return largest;
}

// Writes the file into the pipe, a piece at a time, and closes it: a stream that cannot seek.
void FeedPipe(int fd, const std::string &path) {
  if (FILE *file = std::fopen(path.c_str(), "rb")) {
    char piece[4096];
    for (size_t n; (n = std::fread(piece, 1, sizeof piece, file)) > 0;) {
      const char *at = piece;
      // A pipe may take only part of a piece, so the rest is offered again. A failed write leaves
      // n above 0, which is how the outer loop learns to stop.
      while (n > 0) {
        const ssize_t wrote = write(fd, at, n);
        if (wrote <= 0) break;
        at += wrote;
        n -= static_cast<size_t>(wrote);
      }
      if (n > 0) break; // the reader went away
    }
    std::fclose(file);
  }
  // Closed even if the file could not be opened: this is what gives the child its end of input.
  close(fd);
}

// A pipe in place of standard output or error, read for so many bytes and closed.
struct ClosedPipe {
  int fd = -1; // 1 or 2; -1: none
  size_t bytes = 0;
};

// Reads `bytes` from the pipe, then closes it: its writer's next write finds no reader.
void ReadThenClose(int fd, size_t bytes) {
  char piece[4096];
  while (bytes > 0) {
    // Never asks for more than is still wanted: for 5000 bytes, at most 4096 and then the
    // remainder.
    const ssize_t got = read(fd, piece, std::min(sizeof piece, bytes));
    if (got <= 0) break;
    bytes -= static_cast<size_t>(got);
  }
  close(fd);
}

// `signal` 0 means no signal, and then `watched` and `bytes` are not used. inputPath and
// closedPipe must not be set together: both would start `feeder`, and assigning to a std::thread
// that is still running ends the process. The status keeps its initial value unless the child
// exits by itself, so a failed spawn and a death by signal both leave it so.
ProgramResult Run(const std::string &program, const std::vector<std::string> &args,
                  const std::string &outPath, const std::vector<std::string> &extraEnv,
                  const std::string &watched, size_t bytes, int signal,
                  const std::string &inputPath = "", int thenSignal = 0,
                  ClosedPipe closedPipe = {}) {
  ProgramResult result;
  result.outPath = outPath;
  // A file, not a pipe, takes the error output, so nobody has to drain it while the child runs.
  char errTemplate[] = "/tmp/tavrimo-stderr-XXXXXX";
  const int errFd = mkstemp(errTemplate);
  if (errFd < 0) return result;

  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // argv points into argStore, so argStore must be complete by now and outlive the spawn. The same
  // goes for envp and envStore.
  for (std::string &a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  for (char **e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    // An inherited variable that extraEnv also sets is left out; otherwise the child would get the
    // name twice and could find the old value first.
    for (const std::string &extra : extraEnv)
      if (extra.substr(0, extra.find('=')) == name) overridden = true;
    if (!overridden) envStore.push_back(entry);
  }
  envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char *> envp;
  for (std::string &e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  if (!inputPath.empty()) {
    // A program that stops reading early must fail the write, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    // Close-on-exec keeps the child from holding the pipe's write end itself, with which it would
    // never see the end of its input. The copy that dup2 makes as fd 0 stays open.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (inputPath.empty())
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  else
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.empty() ? "/dev/null" : outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  int closedFds[2] = {-1, -1};
  if (closedPipe.fd >= 0) {
    // This process only reads from the pipe. The setting matters because an ignored signal stays
    // ignored in the spawned program, whose write then fails with EPIPE where the signal would
    // have killed it.
    std::signal(SIGPIPE, SIG_IGN);
    if (pipe2(closedFds, O_CLOEXEC) != 0) return result;
    // File actions run in the order added, so this one replaces what fd 1 or 2 was given above.
    posix_spawn_file_actions_adddup2(&actions, closedFds[1], closedPipe.fd);
  }
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  std::thread feeder;
  if (closedPipe.fd >= 0) {
    // With this copy left open, the reader would wait for ever on a child that ends before it has
    // written enough.
    close(closedFds[1]);
    if (spawned == 0)
      feeder = std::thread(ReadThenClose, closedFds[0], closedPipe.bytes);
    else
      close(closedFds[0]);
  }
  if (!inputPath.empty()) {
    // Left open, this end would count as a reader, and the feeder could block on a full pipe after
    // the child has gone.
    close(pipeFds[0]);
    if (spawned == 0)
      feeder = std::thread(FeedPipe, pipeFds[1], inputPath);
    else
      close(pipeFds[1]);
  }
  if (spawned == 0) {
    if (signal) {
      // Polled: the file the program writes grows until the interrupt comes.
      for (int waited = 0; waited < 10000 && WrittenSoFar(watched, pid) <= bytes; waited += 5)
        usleep(5000);
      // Sent after about ten seconds (2000 waits of 5 ms) even if the file never passed `bytes`.
      // The child has not been waited for yet, so its pid cannot belong to another process.
      kill(pid, signal);
      if (thenSignal) kill(pid, thenSignal);
    }
    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
      result.status = WEXITSTATUS(wstatus);
  }
  // The child's ends of the pipe closed when it exited, which lets the thread finish. A
  // std::thread destroyed without a join would end the process.
  if (feeder.joinable()) feeder.join();
  close(errFd);
  std::ifstream err(errTemplate, std::ios::binary);
  std::ostringstream text;
  text << err.rdbuf();
  result.err = text.str();
  std::remove(errTemplate);
  return result;
}

} // namespace

ProgramResult RunProgram(const std::string &program, const std::vector<std::string> &args,
                         const std::string &outPath, const std::vector<std::string> &extraEnv) {
  return Run(program, args, outPath, extraEnv, "", 0, 0);
}

// An empty inputPath gives the child /dev/null, not an empty pipe.
ProgramResult RunProgramWithInput(const std::string &program, const std::vector<std::string> &args,
                                  const std::string &inputPath, const std::string &outPath,
                                  const std::vector<std::string> &extraEnv) {
  return Run(program, args, outPath, extraEnv, "", 0, 0, inputPath);
}

// `path` is the file whose growth is watched; the child's standard output is discarded.
ProgramResult RunProgramAndSignal(const std::string &program, const std::vector<std::string> &args,
                                  const std::vector<std::string> &extraEnv, const std::string &path,
                                  size_t bytes, int signal, int thenSignal) {
  return Run(program, args, "", extraEnv, path, bytes, signal, "", thenSignal);
}

ProgramResult RunProgramIntoClosedPipe(const std::string &program,
                                       const std::vector<std::string> &args,
                                       const std::vector<std::string> &extraEnv, int fd,
                                       size_t bytes) {
  return Run(program, args, "", extraEnv, "", 0, 0, "", 0, ClosedPipe{fd, bytes});
}

// A file that cannot be opened gives the same empty result as an empty one, so callers that care
// must tell the two apart themselves.
std::vector<uint8_t> ReadAll(const std::string &path) {
  std::vector<uint8_t> bytes;
  if (FILE *file = std::fopen(path.c_str(), "rb")) {
    uint8_t chunk[1 << 16];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
      bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(file);
  }
  return bytes;
}

// Empty lines are kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

} // namespace tavrimo::host::test
