// What the host programs need of the operating system beyond COM and DirectShow: files,
// terminals, text, and the graph with the words it gives for a failure. On Windows these are
// the system's; elsewhere the stand-in's. This is the host's one place that tells them apart.
#pragma once

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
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
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "com/activation.h"
#include "com/registry.h"
#include "dshow/graph.h"
#include "dshow/graphbuild.h"
#include "dshow/mapper.h"
#include "win32/debug.h"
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

// Runs `call` and gives back the debugger texts the decoders sent meanwhile, each still shown
// where it would have gone. The stand-in hands them over; the system sends them to a debugger,
// and none come back.
template <typename Call>
std::string DebuggerTextsOf(Call &&call) {
#ifndef _WIN32
  std::string texts;
  win32::DebugSink previous = win32::SetDebugSink(nullptr);
  // The sink runs under the platform's lock, which the last SetDebugSink takes again before
  // `texts` is read.
  win32::SetDebugSink([&texts, previous](const std::string &text) {
    texts += text;
    if (previous) previous(text);
  });
  call();
  win32::SetDebugSink(std::move(previous));
  return texts;
#else
  call();
  return {};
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

// Why the registry cannot be read, when it cannot: the cause (a damaged file, one that cannot
// be opened for want of descriptors or permission), and what to do where the file is damaged.
// Empty while it works, and on Windows, whose registry is the system's.
inline std::string RegistryFault() {
#ifdef _WIN32
  return {};
#else
  const std::string problem = com::RegistryProblem();
  if (problem.empty()) return {};
  // Only a file the reader refuses is the file's fault; one it cannot open is not.
  HKEY key = nullptr;
  const LSTATUS status = RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_READ, &key);
  if (status == ERROR_SUCCESS) RegCloseKey(key);
  if (status != ERROR_REGISTRY_CORRUPT) return problem;
  return problem + "; repair that file, or delete it and register the modules again";
#endif
}

// Where the decoders are registered, for a message that says how to register them.
inline std::string RegistryDescription() {
#ifdef _WIN32
  return "the system registry";
#else
  const std::string fault = RegistryFault();
  return fault.empty() ? "registry '" + com::RegistryPath() + "'" : fault;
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

// Names that an end at once (a second interrupt) removes before the process goes: the
// temporaries the outputs are written under, which nothing else would ever remove. The table
// is fixed and read without a lock or an allocation, so that a signal handler may go through
// it while the program's threads add and drop names. A name that does not fit, or finds no
// free slot, is only not removed.
struct LeftoverSlot {
  static constexpr size_t kLongest = 1024;
  std::atomic<int> state{0};
  char name[kLongest] = {};
};
static_assert(std::atomic<int>::is_always_lock_free);
inline LeftoverSlot leftoverSlots[32];

class LeftoverNames {
public:
  static constexpr int kSlots = static_cast<int>(std::size(leftoverSlots));
  static constexpr size_t kLongest = LeftoverSlot::kLongest;

  // The slot now holding `name`; -1 when it is not held.
  static int Add(const std::string &name) {
    if (name.empty() || name.size() >= kLongest) return -1;
    for (int i = 0; i < kSlots; ++i) {
      int expected = kFree;
      if (!slots_[i].state.compare_exchange_strong(expected, kBusy)) continue;
      name.copy(slots_[i].name, name.size());
      slots_[i].name[name.size()] = '\0';
      slots_[i].state.store(kHeld);
      return i;
    }
    return -1;
  }
  // The name of the slot is no longer to be removed (it was renamed, or removed already).
  static void Drop(int slot) {
    if (slot < 0 || slot >= kSlots) return;
    int expected = kHeld;
    // A slot the ending has taken stays with it: the process is going.
    if (slots_[slot].state.compare_exchange_strong(expected, kBusy))
      slots_[slot].state.store(kFree);
  }
  // Removes every name held; from the handler of the interrupt that ends the process.
  static void RemoveAll() {
    for (LeftoverSlot &slot : leftoverSlots) {
      int expected = kHeld;
      if (!slot.state.compare_exchange_strong(expected, kTaken)) continue;
#ifdef _WIN32
      // The console's handler runs on a thread of its own, where any call may be made.
      wchar_t wide[kLongest];
      if (MultiByteToWideChar(CP_UTF8, 0, slot.name, -1, wide, static_cast<int>(kLongest)) > 0)
        DeleteFileW(wide);
#else
      ::unlink(slot.name);
#endif
    }
  }

private:
  // Free -> busy (the program writes it) -> held -> taken (by the ending, for good); a held
  // slot the program drops goes back through busy to free.
  enum : int { kFree, kBusy, kHeld, kTaken };
  static inline LeftoverSlot *const slots_ = leftoverSlots;
};

// The first interrupt (Ctrl-C, SIGINT or SIGTERM; on Windows the console's Ctrl-C, Ctrl-Break
// or close) is kept for the program to end its run cleanly, with the exit status it asks for:
// 130 for an interrupt, 143 for a termination. A second one ends the process at once, after
// removing the temporaries (LeftoverNames).
inline std::atomic<int> &InterruptStatus() {
  static std::atomic<int> status{0};
  return status;
}

#ifdef _WIN32
inline BOOL WINAPI OnConsoleInterrupt(DWORD event) {
  const int status = event == CTRL_C_EVENT ? 130 : 143;
  int expected = 0;
  if (!InterruptStatus().compare_exchange_strong(expected, status)) {
    LeftoverNames::RemoveAll();
    ExitProcess(expected);
  }
  return TRUE;
}
inline void WatchForInterrupts() { SetConsoleCtrlHandler(OnConsoleInterrupt, TRUE); }
// A pipe whose reader has gone fails the write with an error, which the program reports.
inline void IgnoreClosedPipes() {}
#else
inline void OnInterruptSignal(int signal) {
  const int status = signal == SIGINT ? 130 : 143;
  int expected = 0;
  if (!InterruptStatus().compare_exchange_strong(expected, status)) {
    LeftoverNames::RemoveAll();
    _exit(expected);
  }
}
inline void WatchForInterrupts() {
  struct sigaction action {};
  action.sa_handler = OnInterruptSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}
// A write into a pipe whose reader has gone (`| head -c 1000`) fails with EPIPE, which the
// program reports and ends its run on, in place of the signal that would kill it silently
// and leave its temporaries behind.
inline void IgnoreClosedPipes() { std::signal(SIGPIPE, SIG_IGN); }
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

// Standard input, output and error that the program was started without (`2>&-`), as a mask
// of their numbers. Each is held by /dev/null (HoldStandardDescriptors), so that no file the
// program opens takes its number, and progress text never goes into a picture file.
inline std::atomic<unsigned> &ClosedStandardDescriptors() {
  static std::atomic<unsigned> mask{0};
  return mask;
}
inline bool ClosedAtStart(int fd) {
  return fd >= 0 && fd <= 2 && (ClosedStandardDescriptors().load() & (1u << fd)) != 0;
}
inline void HoldStandardDescriptors() {
#ifndef _WIN32
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    // The lowest number free is this one: the ones below it are open by now.
    const int held = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (held < 0) continue;
    if (held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
    ClosedStandardDescriptors() |= 1u << fd;
  }
#endif
}

// What a name or a descriptor is on its device, to tell when two of them are one file.
struct FileIdentity {
  bool known = false; // false: the system did not say (no such file, or no numbers)
  uint64_t device = 0, node = 0;
  bool characterDevice = false; // /dev/null, a terminal: any number of writers share it
  bool operator==(const FileIdentity &other) const {
    return known && other.known && device == other.device && node == other.node;
  }
};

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
// Where writing goes on: the offset the file's own bytes start at.
inline long long CurrentOffset(int fd) { return _lseeki64(fd, 0, SEEK_CUR); }
// A new file for writing and reading back, under a name that must not be taken yet.
inline int CreateNew(const std::string &path) {
  return _wopen(PathFromUtf8(path).c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                _S_IREAD | _S_IWRITE);
}
// The system has no unnamed files: every output is written under a temporary name.
inline int CreateUnnamed(const std::string &) {
  errno = ENOSYS;
  return -1;
}
inline bool GiveName(int, const std::string &) {
  errno = ENOSYS;
  return false;
}
// No name stands for a descriptor.
inline int DescriptorNamed(const std::filesystem::path &) { return -1; }
inline bool IsOpenDescriptor(int fd) { return !ClosedAtStart(fd) && _get_osfhandle(fd) != -1; }
inline bool StreamClosed(int fd) { return !IsOpenDescriptor(fd); }
// The system gives files no numbers that tell them apart here: names are compared instead.
inline FileIdentity IdentityOf(int) { return {}; }
inline FileIdentity IdentityOfPath(const std::string &) { return {}; }
#else
inline int StandardOutput() { return STDOUT_FILENO; }
// readBack: what was written can be read again (a regular file only).
inline int CreateForWriting(const std::string &path, bool readBack) {
  return ::open(path.c_str(), (readBack ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}
inline bool IsSeekableFile(int fd) {
  struct stat info {};
  // A file opened to append (a shell's >>) takes every write at its end, wherever it is
  // aimed: its header cannot be gone back to.
  const int flags = ::fcntl(fd, F_GETFL);
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && flags != -1 && !(flags & O_APPEND) &&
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
// Where writing goes on: the offset the file's own bytes start at.
inline long long CurrentOffset(int fd) { return ::lseek(fd, 0, SEEK_CUR); }
// A new file for writing and reading back, under a name that must not be taken yet: a link
// someone put there is not followed.
inline int CreateNew(const std::string &path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}
inline std::string DescriptorLink(int fd) { return "/proc/self/fd/" + std::to_string(fd); }
// A file without a name in `folder` (O_TMPFILE), for writing and reading back: whatever ends
// the process, the file goes with it until GiveName links it in. -1 where the system or the
// file system has none, or where it could never be named (no /proc), errno saying why.
inline int CreateUnnamed(const std::string &folder) {
#ifdef O_TMPFILE
  const int fd =
      ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  if (::access(DescriptorLink(fd).c_str(), F_OK) == 0) return fd;
  ::close(fd);
#endif
  errno = EOPNOTSUPP;
  return -1;
}
// Links an unnamed file into its folder under `name`, which must not be taken.
inline bool GiveName(int fd, const std::string &name) {
  return ::linkat(AT_FDCWD, DescriptorLink(fd).c_str(), AT_FDCWD, name.c_str(),
                  AT_SYMLINK_FOLLOW) == 0;
}
// The descriptor a name stands for: /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N,
// /proc/self/fd/N (also this process's own number in place of "self"); -1 for any other.
// `name` is absolute and without "." or "..".
inline int DescriptorNamed(const std::filesystem::path &name) {
  const std::string text = name.string();
  if (text == "/dev/stdin") return 0;
  if (text == "/dev/stdout") return 1;
  if (text == "/dev/stderr") return 2;
  const std::string folders[] = {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/",
                                 "/proc/" + std::to_string(::getpid()) + "/fd/"};
  for (const std::string &folder : folders) {
    if (text.size() <= folder.size() || text.compare(0, folder.size(), folder) != 0) continue;
    int fd = 0;
    for (size_t i = folder.size(); i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9' || fd > 100000000) return -1;
      fd = fd * 10 + (text[i] - '0');
    }
    return fd;
  }
  return -1;
}
inline bool IsOpenDescriptor(int fd) { return !ClosedAtStart(fd) && ::fcntl(fd, F_GETFD) != -1; }
// True when what the descriptor writes into can take nothing more: a pipe whose reader has
// gone, a terminal hung up, a descriptor not open.
inline bool StreamClosed(int fd) {
  if (ClosedAtStart(fd)) return true;
  pollfd probe{fd, POLLOUT, 0};
  if (::poll(&probe, 1, 0) < 0) return false;
  return (probe.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}
inline FileIdentity IdentityFromStat(const struct stat &info) {
  return {true, static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
          S_ISCHR(info.st_mode)};
}
inline FileIdentity IdentityOf(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? IdentityFromStat(info) : FileIdentity{};
}
// Through links; unknown for a name that is not there.
inline FileIdentity IdentityOfPath(const std::string &path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? IdentityFromStat(info) : FileIdentity{};
}
#endif

} // namespace file

} // namespace tavrimo::host
