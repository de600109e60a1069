// Running the programs as a user does: a child process with its arguments, standard output to
// a file, standard error and the exit status kept for the test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrimo::host::test {

struct ProgramResult {
  int status = -1;     // exit status; -1 when the program did not exit normally
  std::string err;     // standard error
  std::string outPath; // where standard output went
};

// Runs `program` with `args`, standard output into outPath (or /dev/null when empty).
// extraEnv: "NAME=value" entries set for the child on top of this process's environment.
ProgramResult RunProgram(const std::string &program, const std::vector<std::string> &args,
                         const std::string &outPath = "",
                         const std::vector<std::string> &extraEnv = {});

// The same, with the bytes of the file at inputPath coming through a pipe as standard input.
ProgramResult RunProgramWithInput(const std::string &program, const std::vector<std::string> &args,
                                  const std::string &inputPath, const std::string &outPath = "",
                                  const std::vector<std::string> &extraEnv = {});

// The same, sending `signal` to the program once the file it writes to `path` has grown past
// `bytes` (or after ten seconds): an interrupt while it is writing. `thenSignal`, when not 0,
// is sent right after it: a second interrupt (another signal, which cannot merge with the
// first while both wait to be delivered).
ProgramResult RunProgramAndSignal(const std::string &program, const std::vector<std::string> &args,
                                  const std::vector<std::string> &extraEnv, const std::string &path,
                                  size_t bytes, int signal, int thenSignal = 0);

// The same, with standard output (fd 1) or standard error (fd 2) a pipe whose reader takes
// `bytes` and then closes it, as `| head -c BYTES` does (0: closed before the program writes).
// Standard error read into the result only when it is not that pipe.
ProgramResult RunProgramIntoClosedPipe(const std::string &program,
                                       const std::vector<std::string> &args,
                                       const std::vector<std::string> &extraEnv, int fd,
                                       size_t bytes);

// The whole file; empty when it cannot be read.
std::vector<uint8_t> ReadAll(const std::string &path);

// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string &text);

} // namespace tavrimo::host::test
