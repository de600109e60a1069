#include "filters/OutputFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "filters/HostPlatform.h"

namespace tavrimo::host {

namespace fs = std::filesystem;

namespace {
// Small pieces (a header, a few frames of sound) are gathered, a megabyte to a system call; a piece
// this large is worth a system call of its own, and copying it into the buffer first would only
// cost time (a 1080-line picture is 3 MB, the sound of a few AC-3 frames 50 KB).
constexpr size_t kBufferSize = 1 << 20;
constexpr size_t kDirectWriteSize = 32 << 10;
// As the system follows links: a chain longer than this goes round.
constexpr int kMostLinks = 40;

std::string Quoted(const std::string &name) { return "'" + name + "'"; }

// A hidden name beside `path` that no other run of this process or another takes:
// ".NAME.KIND-PID-N".
std::string HiddenNameFor(const std::string &path, const char *kind) {
  static std::atomic<unsigned> counter{0};
  const fs::path target = file::PathFromUtf8(path);
  const std::string name = "." + file::Utf8FromPath(target.filename()) + "." + kind + "-" +
                           std::to_string(file::ProcessId()) + "-" + std::to_string(counter++);
  return file::Utf8FromPath(target.parent_path() / file::PathFromUtf8(name));
}

// The folder a name is in, through its links, as the system walks it; the name itself is
// kept as it is.
fs::path InRealFolder(const fs::path &name) {
  std::error_code error;
  const fs::path folder = fs::weakly_canonical(name.parent_path(), error);
  return error ? name : folder / name.filename();
}

} // namespace

OutputTarget OutputTarget::Of(const std::string &name) {
  OutputTarget target;
  if (name == "-") {
    target.kind = Kind::Stream;
    target.descriptor = file::StandardOutput();
    return target;
  }
  std::error_code error;
  fs::path at = fs::absolute(file::PathFromUtf8(name), error);
  if (error) at = file::PathFromUtf8(name);
  at = at.lexically_normal();
  for (int hop = 0;; ++hop) {
    // A name of a descriptor is taken as such before the system would follow it: /dev/stdout
    // is a link to /proc/self/fd/1, and that one to whatever the descriptor writes into.
    for (const fs::path &spelling : {at, InRealFolder(at)}) {
      if (const int fd = file::DescriptorNamed(spelling); fd >= 0) {
        target.kind = Kind::Stream;
        target.descriptor = fd;
        target.path = name;
        return target;
      }
    }
    at = InRealFolder(at);
    const fs::file_status status = fs::symlink_status(at, error);
    if (error || !fs::is_symlink(status)) {
      target.path = file::Utf8FromPath(at);
      const bool regularOrNone = error || status.type() == fs::file_type::not_found ||
                                 status.type() == fs::file_type::regular;
      target.kind = regularOrNone ? Kind::File : Kind::Opened;
      return target;
    }
    if (hop == kMostLinks) {
      target.error = Quoted(name) + " is a chain of links that goes round";
      return target;
    }
    const fs::path next = fs::read_symlink(at, error);
    if (error) {
      target.error = "cannot read the link " + Quoted(name) + ": " + error.message();
      return target;
    }
    target.throughLink = true;
    at = (next.is_absolute() ? next : at.parent_path() / next).lexically_normal();
  }
}

OutputTarget OutputTarget::OfInput(const std::string &name) {
  if (name != "-") return Of(name);
  OutputTarget target;
  target.kind = Kind::Stream;
  target.descriptor = 0;
  return target;
}

bool OutputTarget::SameAs(const OutputTarget &other) const {
  if (!error.empty() || !other.error.empty()) return false;
  if (kind == Kind::Stream && other.kind == Kind::Stream && descriptor == other.descriptor)
    return true;
  const auto identity = [](const OutputTarget &target) {
    return target.kind == Kind::Stream ? file::IdentityOf(target.descriptor)
                                       : file::IdentityOfPath(target.path);
  };
  const file::FileIdentity mine = identity(*this), theirs = identity(other);
  if (mine.known && theirs.known) return mine == theirs && !mine.characterDevice;
  if (kind == Kind::Stream || other.kind == Kind::Stream) return false;
  // Where the system gives no numbers, or one is not there yet: the names, each through its
  // links and folders already.
  std::error_code error;
  if (fs::equivalent(file::PathFromUtf8(path), file::PathFromUtf8(other.path), error) && !error)
    return true;
  return path == other.path;
}

const char *OutputTarget::StreamName() const {
  if (kind != Kind::Stream) return nullptr;
  return descriptor == 1 ? "standard output" : descriptor == 2 ? "standard error" : nullptr;
}

OutputFile::~OutputFile() { Close(); }

HRESULT OutputFile::Open(const std::string &path) {
  Close();
  path_ = path;
  error_.clear();
  written_ = 0;
  readable_ = false;
  base_ = 0;
  target_ = OutputTarget::Of(path);
  if (!target_.error.empty()) {
    error_ = "cannot create " + target_.error;
    return HRESULT_FROM_WIN32(ERROR_CANTWRITE);
  }
  switch (target_.kind) {
  case OutputTarget::Kind::Stream:
    if (!file::IsOpenDescriptor(target_.descriptor)) return Fail("cannot write", EBADF);
    fd_ = target_.descriptor;
    ownsFd_ = false;
    break;
  case OutputTarget::Kind::Opened:
    // A device or a pipe has no name to rename onto: it is written as it is.
    fd_ = file::CreateForWriting(target_.path, false);
    if (fd_ < 0) return Fail("cannot create", errno);
    ownsFd_ = true;
    break;
  case OutputTarget::Kind::File: {
    const fs::path folder = file::PathFromUtf8(target_.path).parent_path();
    fd_ = file::CreateUnnamed(file::Utf8FromPath(folder));
    unnamed_ = fd_ >= 0;
    if (!unnamed_) {
      // Held before it exists, so that no moment has a file the ending would not remove.
      temporary_ = HiddenNameFor(target_.path, "partial");
      leftover_ = LeftoverNames::Add(temporary_);
      fd_ = file::CreateNew(temporary_);
      if (fd_ < 0) {
        const int why = errno;
        LeftoverNames::Drop(leftover_);
        leftover_ = -1;
        temporary_.clear();
        return Fail("cannot create", why);
      }
    }
    ownsFd_ = true;
    readable_ = true;
    break;
  }
  }
  seekable_ = file::IsSeekableFile(fd_);
  device_ = file::IsCharacterDevice(fd_);
  // A stream may come after what others wrote into the same file: its header is where it
  // starts, not at the file's start.
  if (seekable_) base_ = static_cast<uint64_t>(std::max<long long>(file::CurrentOffset(fd_), 0));
  buffer_.clear();
  buffer_.reserve(kBufferSize);
  return S_OK;
}

std::string OutputFile::Described() const {
  if (const char *stream = target_.StreamName()) return stream;
  if (path_ == "-") return "standard output";
  std::string name = Quoted(path_);
  if (target_.throughLink) name += " (a link to " + Quoted(target_.path) + ")";
  return name;
}

HRESULT OutputFile::Fail(const char *what, int error) {
  // The reader of a pipe went away (`| head`): nothing more can be given to it.
  if (error == EPIPE) {
    error_ = Described() + " was closed by its reader";
    return HRESULT_FROM_WIN32(109L /* ERROR_BROKEN_PIPE */);
  }
  if (error == EBADF && target_.kind == OutputTarget::Kind::Stream) {
    error_ = Described() + " is not open";
    return HRESULT_FROM_WIN32(ERROR_CANTWRITE);
  }
  error_ = std::string(what) + " " + Described() + ": " + std::strerror(error);
  return HRESULT_FROM_WIN32(error == ENOSPC ? 112L /* ERROR_DISK_FULL */ : ERROR_CANTWRITE);
}

HRESULT OutputFile::WriteAll(const uint8_t *data, size_t size) {
  while (size > 0) {
    const long long done = file::Write(fd_, data, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      return Fail("cannot write", errno);
    }
    if (done == 0) return Fail("cannot write", EIO);
    data += done;
    size -= static_cast<size_t>(done);
  }
  return S_OK;
}

HRESULT OutputFile::Write(const void *data, size_t size) {
  if (fd_ < 0) return E_UNEXPECTED;
  if (!error_.empty()) return E_FAIL;
  const auto *bytes = static_cast<const uint8_t *>(data);
  written_ += size;
  // What is buffered goes first either way, so that the bytes stay in order.
  if (size >= kDirectWriteSize) {
    if (HRESULT hr = Flush(); FAILED(hr)) return hr;
    return WriteAll(bytes, size);
  }
  if (buffer_.size() + size > kBufferSize) {
    if (HRESULT hr = Flush(); FAILED(hr)) return hr;
  }
  buffer_.insert(buffer_.end(), bytes, bytes + size);
  return S_OK;
}

template <typename Transfer>
HRESULT OutputFile::AtOffset(const char *what, uint64_t offset, uint8_t *bytes, size_t size,
                             Transfer &&transfer) {
  if (HRESULT hr = Flush(); FAILED(hr)) return hr;
  offset += base_;
  while (size > 0) {
    const long long done = transfer(bytes, size, offset);
    if (done < 0) {
      if (errno == EINTR) continue;
      return Fail(what, errno);
    }
    if (done == 0) return Fail(what, EIO);
    bytes += done;
    offset += static_cast<uint64_t>(done);
    size -= static_cast<size_t>(done);
  }
  return S_OK;
}

HRESULT OutputFile::WriteAt(uint64_t offset, const void *data, size_t size) {
  if (fd_ < 0) return E_UNEXPECTED;
  if (!seekable_) return E_NOTIMPL;
  return AtOffset("cannot write", offset, const_cast<uint8_t *>(static_cast<const uint8_t *>(data)),
                  size, [this](uint8_t *bytes, size_t left, uint64_t at) {
                    return file::WriteAt(fd_, bytes, left, at);
                  });
}

HRESULT OutputFile::ReadAt(uint64_t offset, void *data, size_t size) {
  if (fd_ < 0 || !readable_ || offset + size > written_) return E_NOTIMPL;
  return AtOffset("cannot read back", offset, static_cast<uint8_t *>(data), size,
                  [this](uint8_t *bytes, size_t left, uint64_t at) {
                    return file::ReadAt(fd_, bytes, left, at);
                  });
}

HRESULT OutputFile::Flush() {
  if (fd_ < 0) return S_OK;
  if (!error_.empty()) return E_FAIL;
  HRESULT hr = WriteAll(buffer_.data(), buffer_.size());
  buffer_.clear();
  return hr;
}

void OutputFile::CloseDescriptor() {
  if (ownsFd_ && fd_ >= 0) file::Close(fd_);
  fd_ = -1;
  ownsFd_ = false;
  unnamed_ = false;
  buffer_.clear();
  buffer_.shrink_to_fit();
}

void OutputFile::RemoveTemporary() {
  if (!temporary_.empty()) {
    std::error_code error;
    fs::remove(file::PathFromUtf8(temporary_), error);
  }
  LeftoverNames::Drop(leftover_);
  leftover_ = -1;
  temporary_.clear();
}

HRESULT OutputFile::Complete() {
  if (fd_ < 0) return error_.empty() ? S_OK : E_FAIL;
  HRESULT hr = error_.empty() ? Flush() : E_FAIL;
  if (SUCCEEDED(hr) && unnamed_) {
    // The file gets a name now, hidden beside the one asked for: the rename that commits it
    // replaces the old file in one step, which a link onto a taken name cannot.
    const std::string name = HiddenNameFor(target_.path, "partial");
    const int slot = LeftoverNames::Add(name);
    if (file::GiveName(fd_, name)) {
      temporary_ = name;
      leftover_ = slot;
    } else {
      LeftoverNames::Drop(slot);
      hr = Fail("cannot name the file written for", errno);
    }
  }
  // Closed here, where a failure to close (a write the system could not finish) fails the file.
  if (ownsFd_ && file::Close(fd_) != 0 && SUCCEEDED(hr)) hr = Fail("cannot close", errno);
  ownsFd_ = false;
  CloseDescriptor();
  if (FAILED(hr)) RemoveTemporary();
  return hr;
}

HRESULT OutputFile::Commit(const std::vector<OutputFile *> &files, std::string *error) {
  struct Step {
    OutputFile *file;
    bool hadOld = false;
    std::string kept; // the old file's second name while the renames go on
    int keptSlot = -1;
    bool renamed = false;
  };
  std::vector<Step> steps;
  for (OutputFile *file : files)
    if (file && file->fd_ < 0 && !file->temporary_.empty()) steps.push_back({file});
  std::error_code failed;
  // The old files are kept under a second name (a hard link: the name itself is never
  // without a file), so that any of them can be put back until every rename is through.
  for (Step &step : steps) {
    const fs::path target = file::PathFromUtf8(step.file->target_.path);
    std::error_code missing;
    step.hadOld = fs::exists(fs::symlink_status(target, missing));
    if (!step.hadOld) continue;
    step.kept = HiddenNameFor(step.file->target_.path, "old");
    step.keptSlot = LeftoverNames::Add(step.kept);
    std::error_code linkError;
    fs::create_hard_link(target, file::PathFromUtf8(step.kept), linkError);
    if (linkError) {
      LeftoverNames::Drop(step.keptSlot);
      step.keptSlot = -1;
      step.kept.clear();
    }
  }
  // One whose old file could not be kept (a file system without hard links) goes last: a
  // rename failing before it leaves it as it was.
  std::stable_partition(steps.begin(), steps.end(),
                        [](const Step &step) { return !step.hadOld || !step.kept.empty(); });
  std::string message;
  size_t done = 0;
  for (; done < steps.size(); ++done) {
    OutputFile &file = *steps[done].file;
    fs::rename(file::PathFromUtf8(file.temporary_), file::PathFromUtf8(file.target_.path), failed);
    if (failed) {
      message = "cannot give " + file.Described() + " its name: " + failed.message();
      break;
    }
    steps[done].renamed = true;
    LeftoverNames::Drop(file.leftover_);
    file.leftover_ = -1;
    file.temporary_.clear();
  }
  if (failed) {
    // Every output goes back to what it was: an old file to its name, a new one away.
    std::string notPutBack;
    for (size_t i = 0; i < done; ++i) {
      Step &step = steps[i];
      const std::string name = step.file->Described();
      const fs::path target = file::PathFromUtf8(step.file->target_.path);
      std::error_code undo;
      if (!step.hadOld) {
        fs::remove(target, undo);
        if (undo) notPutBack += "; " + name + " is new and could not be removed: " + undo.message();
      } else if (step.kept.empty()) {
        notPutBack += "; " + name + " was replaced: its old file could not be kept aside";
      } else {
        fs::rename(file::PathFromUtf8(step.kept), target, undo);
        // Not put back, the old file stays where it is, for the user to take back.
        if (undo)
          notPutBack += "; " + name + " could not be put back (" + undo.message() +
                        "): its old file is " + Quoted(step.kept);
        LeftoverNames::Drop(step.keptSlot);
        step.keptSlot = -1;
        step.kept.clear();
      }
    }
    if (done > 0)
      message += notPutBack.empty() ? "; the outputs renamed before it were put back as they were"
                                    : notPutBack;
    for (size_t i = done; i < steps.size(); ++i) steps[i].file->RemoveTemporary();
  }
  for (Step &step : steps) {
    if (step.kept.empty()) continue;
    std::error_code ignored;
    fs::remove(file::PathFromUtf8(step.kept), ignored);
    LeftoverNames::Drop(step.keptSlot);
  }
  if (!failed) return S_OK;
  if (error) *error = message;
  for (Step &step : steps)
    if (step.file->error_.empty()) step.file->error_ = message;
  return HRESULT_FROM_WIN32(ERROR_CANTWRITE);
}

HRESULT OutputFile::Close() {
  if (HRESULT hr = Complete(); FAILED(hr)) return hr;
  std::string ignored;
  return Commit({this}, &ignored);
}

void OutputFile::Discard() {
  CloseDescriptor();
  RemoveTemporary();
}

} // namespace tavrimo::host
