// What the host programs need of the operating system beyond COM and DirectShow: files,
// terminals, text, and the graph with the words it gives for a failure. On Windows these are
// the system's; elsewhere the stand-in's. This is the host's one place that tells them apart.
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <streams.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "com/activation.h"
#include "com/registry.h"
#include "dshow/graph.h"
#include "dshow/graphbuild.h"
#include "dshow/mapper.h"
#include "win32/text.h"
#endif

namespace tavrimo::host {

// Text of the system's wide strings (names of filters and pins), as UTF-8.
inline std::string Utf8FromWide(const WCHAR *text) {
#ifdef _WIN32
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) return {};
  std::string result(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), bytes, nullptr, nullptr);
  result.resize(static_cast<size_t>(bytes - 1));
  return result;
#else
  return win32::Utf8FromWide(text);
#endif
}

// The decoders' debugger texts (OutputDebugString) on standard error. The system sends them to
// a debugger, which shows them; the stand-in writes them out when asked to.
inline void ShowDebuggerTexts() {
#ifndef _WIN32
  ::setenv("TAVRIMO_DEBUG", "1", 0);
#endif
}

// The filter graph manager, a class of the system.
inline HRESULT CreateFilterGraph(IGraphBuilder **graph) {
#ifndef _WIN32
  // The stand-in's graph is creatable once its library is loaded and has said so.
  dshow::RegisterFilterGraphClass();
#endif
  return CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                          reinterpret_cast<void **>(graph));
}

// Why the last activation failed, where the system says more than the HRESULT.
inline std::string ActivationFailure() {
#ifdef _WIN32
  return {};
#else
  return com::ActivationErrorText();
#endif
}

// Why the graph's last Render or Connect on this thread failed, where it says; else empty.
inline std::string GraphBuildFailure() {
#ifdef _WIN32
  return {};
#else
  return dshow::GraphBuildErrorText();
#endif
}

// Where the decoders are registered, for a message that says how to register them.
inline std::string RegistryDescription() {
#ifdef _WIN32
  return "the system registry";
#else
  const std::string problem = com::RegistryProblem();
  return problem.empty() ? "registry '" + com::RegistryPath() + "'"
                         : problem + "; repair that file, or delete it and register the modules "
                                     "again";
#endif
}

// Where the registry is, in a sentence for --help.
inline const char *RegistryHelp() {
#ifdef _WIN32
  return "the system registry";
#else
  return "the registry file named by TAVRIMO_REGISTRY (else the one under the user's data "
         "folder)";
#endif
}

// The tool that registers a module.
inline const char *RegistrationTool() {
#ifdef _WIN32
  return "regsvr32";
#else
  return "tavrimo-regsvr";
#endif
}

// The first interrupt (Ctrl-C, SIGINT or SIGTERM; on Windows the console's Ctrl-C, Ctrl-Break
// or close) is kept for the program to end its run cleanly, with the exit status it asks for:
// 130 for an interrupt, 143 for a termination. A second one ends the process at once.
inline std::atomic<int> &InterruptStatus() {
  static std::atomic<int> status{0};
  return status;
}

#ifdef _WIN32
inline BOOL WINAPI OnConsoleInterrupt(DWORD event) {
  const int status = event == CTRL_C_EVENT ? 130 : 143;
  int expected = 0;
  if (!InterruptStatus().compare_exchange_strong(expected, status)) ExitProcess(expected);
  return TRUE;
}
inline void WatchForInterrupts() { SetConsoleCtrlHandler(OnConsoleInterrupt, TRUE); }
#else
inline void OnInterruptSignal(int signal) {
  const int status = signal == SIGINT ? 130 : 143;
  int expected = 0;
  if (!InterruptStatus().compare_exchange_strong(expected, status)) _exit(expected);
}
inline void WatchForInterrupts() {
  struct sigaction action {};
  action.sa_handler = OnInterruptSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}
#endif

// The program's arguments, in UTF-8 like every other text of the host. On Windows the C
// runtime's argv is in the ANSI code page, so they are taken from the wide command line.
class Utf8Arguments {
public:
  Utf8Arguments(int argc, char **argv) {
#ifdef _WIN32
    int count = 0;
    if (LPWSTR *wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
      for (int i = 0; i < count; ++i) text_.push_back(Utf8FromWide(wide[i]));
      LocalFree(wide);
    }
    if (text_.empty())
#endif
      text_.assign(argv, argv + argc);
    for (std::string &argument : text_) pointers_.push_back(argument.data());
    pointers_.push_back(nullptr);
  }
  Utf8Arguments(const Utf8Arguments &) = delete;
  Utf8Arguments &operator=(const Utf8Arguments &) = delete;

  int argc() const { return static_cast<int>(text_.size()); }
  char **argv() { return pointers_.data(); }

private:
  std::vector<std::string> text_;
  std::vector<char *> pointers_;
};

inline bool StandardErrorIsTerminal() {
#ifdef _WIN32
  return _isatty(2) != 0;
#else
  return isatty(2) == 1;
#endif
}

// Low-level files: descriptors, created for writing, written at an offset.
namespace file {

// File names are UTF-8 throughout the host. The standard library reads a narrow name in the
// ANSI code page on Windows, which cannot spell every name; these say which encoding it is.
inline std::filesystem::path PathFromUtf8(const std::string &name) {
  return std::filesystem::path(std::u8string(name.begin(), name.end()));
}
inline std::string Utf8FromPath(const std::filesystem::path &path) {
  const std::u8string name = path.u8string();
  return std::string(name.begin(), name.end());
}

// A file to read as bytes; null when it cannot be opened.
inline std::FILE *OpenForReading(const std::string &path) {
#ifdef _WIN32
  return _wfopen(PathFromUtf8(path).c_str(), L"rb");
#else
  return std::fopen(path.c_str(), "rb");
#endif
}

// Standard input, as bytes.
inline std::FILE *StandardInput() {
#ifdef _WIN32
  _setmode(0, _O_BINARY);
#endif
  return stdin;
}

// A regular file (not a pipe, a FIFO or a terminal) with its size; false for anything else.
inline bool RegularFileSize(std::FILE *file, int64_t *size) {
#ifdef _WIN32
  struct _stat64 info {};
  if (_fstat64(_fileno(file), &info) != 0 || !(info.st_mode & _S_IFREG)) return false;
#else
  struct stat info {};
  if (::fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) return false;
#endif
  *size = static_cast<int64_t>(info.st_size);
  return true;
}

// True when the name is a folder, which opens but reads as nothing.
inline bool IsFolder(std::FILE *file) {
#ifdef _WIN32
  struct _stat64 info {};
  return _fstat64(_fileno(file), &info) == 0 && (info.st_mode & _S_IFDIR);
#else
  struct stat info {};
  return ::fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode);
#endif
}

inline bool SeekTo(std::FILE *file, int64_t offset) {
#ifdef _WIN32
  return _fseeki64(file, offset, SEEK_SET) == 0;
#else
  return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

#ifdef _WIN32
inline int StandardOutput() {
  // Pictures and sound are bytes, never text with line ends to translate.
  _setmode(1, _O_BINARY);
  return 1;
}
// readBack: what was written can be read again (a regular file only).
inline int CreateForWriting(const std::string &path, bool readBack) {
  return _wopen(PathFromUtf8(path).c_str(),
                (readBack ? _O_RDWR : _O_WRONLY) | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                _S_IREAD | _S_IWRITE);
}
inline bool IsSeekableFile(int fd) {
  struct _stat64 info {};
  return _fstat64(fd, &info) == 0 && (info.st_mode & _S_IFREG) && _lseeki64(fd, 0, SEEK_CUR) >= 0;
}
inline long long Write(int fd, const void *data, size_t size) {
  return _write(fd, data, static_cast<unsigned>(size > (1u << 30) ? (1u << 30) : size));
}
// A character device (NUL, a console): nothing written to it can be had back.
inline bool IsCharacterDevice(int fd) {
  struct _stat64 info {};
  return _fstat64(fd, &info) == 0 && (info.st_mode & _S_IFCHR);
}
// Writes at an offset and comes back to where the file was.
inline long long WriteAt(int fd, const void *data, size_t size, uint64_t offset) {
  const long long at = _lseeki64(fd, 0, SEEK_CUR);
  if (at < 0 || _lseeki64(fd, static_cast<long long>(offset), SEEK_SET) < 0) return -1;
  const long long done = Write(fd, data, size);
  if (_lseeki64(fd, at, SEEK_SET) < 0) return -1;
  return done;
}
// Reads at an offset and comes back to where the file was.
inline long long ReadAt(int fd, void *data, size_t size, uint64_t offset) {
  const long long at = _lseeki64(fd, 0, SEEK_CUR);
  if (at < 0 || _lseeki64(fd, static_cast<long long>(offset), SEEK_SET) < 0) return -1;
  const long long done =
      _read(fd, data, static_cast<unsigned>(size > (1u << 30) ? (1u << 30) : size));
  if (_lseeki64(fd, at, SEEK_SET) < 0) return -1;
  return done;
}
inline int Close(int fd) { return _close(fd); }
inline unsigned long ProcessId() { return GetCurrentProcessId(); }
#else
inline int StandardOutput() { return STDOUT_FILENO; }
// readBack: what was written can be read again (a regular file only).
inline int CreateForWriting(const std::string &path, bool readBack) {
  return ::open(path.c_str(), (readBack ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}
inline bool IsSeekableFile(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
         ::lseek(fd, 0, SEEK_CUR) != static_cast<off_t>(-1);
}
inline long long Write(int fd, const void *data, size_t size) { return ::write(fd, data, size); }
// A character device (/dev/null, a terminal): nothing written to it can be had back.
inline bool IsCharacterDevice(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISCHR(info.st_mode);
}
inline long long WriteAt(int fd, const void *data, size_t size, uint64_t offset) {
  return ::pwrite(fd, data, size, static_cast<off_t>(offset));
}
inline long long ReadAt(int fd, void *data, size_t size, uint64_t offset) {
  return ::pread(fd, data, size, static_cast<off_t>(offset));
}
inline int Close(int fd) { return ::close(fd); }
inline unsigned long ProcessId() { return static_cast<unsigned long>(::getpid()); }
#endif

} // namespace file

} // namespace tavrimo::host
