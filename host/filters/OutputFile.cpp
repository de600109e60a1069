#include "filters/OutputFile.h"

#include <cerrno>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "filters/HostPlatform.h"

namespace tavrimo::host {

namespace {
// Small pieces (a header, a few frames of sound) are gathered, a megabyte to a system call; a piece
// this large is worth a system call of its own, and copying it into the buffer first would only
// cost time (a 1080-line picture is 3 MB, the sound of a few AC-3 frames 50 KB).
constexpr size_t kBufferSize = 1 << 20;
constexpr size_t kDirectWriteSize = 32 << 10;
} // namespace

OutputFile::~OutputFile() { Close(); }

namespace {
// A name beside `path` that no other run of this process or another takes.
std::string TemporaryNameFor(const std::string &path) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path target = file::PathFromUtf8(path);
  const std::string name = "." + file::Utf8FromPath(target.filename()) + ".partial-" +
                           std::to_string(file::ProcessId()) + "-" + std::to_string(counter++);
  return file::Utf8FromPath(target.parent_path() / file::PathFromUtf8(name));
}
} // namespace

HRESULT OutputFile::Open(const std::string &path) {
  Close();
  path_ = path;
  error_.clear();
  written_ = 0;
  readable_ = false;
  if (path == "-") {
    fd_ = file::StandardOutput();
    ownsFd_ = false;
  } else {
    // Only a regular file (or none yet) is written under a temporary name: a device or a
    // pipe has no name to rename onto.
    std::error_code error;
    const auto status = std::filesystem::status(file::PathFromUtf8(path), error);
    const bool regular = error || status.type() == std::filesystem::file_type::not_found ||
                         status.type() == std::filesystem::file_type::regular;
    temporary_ = regular ? TemporaryNameFor(path) : std::string();
    fd_ = file::CreateForWriting(regular ? temporary_ : path, regular);
    readable_ = regular;
    if (fd_ < 0) {
      temporary_.clear();
      return Fail("cannot create", errno);
    }
    ownsFd_ = true;
  }
  seekable_ = file::IsSeekableFile(fd_);
  device_ = file::IsCharacterDevice(fd_);
  buffer_.clear();
  buffer_.reserve(kBufferSize);
  return S_OK;
}

HRESULT OutputFile::Fail(const char *what, int error) {
  const std::string name = path_ == "-" ? std::string("standard output") : "'" + path_ + "'";
  error_ = std::string(what) + " " + name + ": " + std::strerror(error);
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

HRESULT OutputFile::Close() { return Finish(true); }

void OutputFile::Discard() { Finish(false); }

HRESULT OutputFile::Finish(bool keep) {
  if (fd_ < 0) return S_OK;
  HRESULT hr = !keep ? E_ABORT : error_.empty() ? Flush() : E_FAIL;
  if (ownsFd_ && file::Close(fd_) != 0 && SUCCEEDED(hr)) hr = Fail("cannot close", errno);
  fd_ = -1;
  ownsFd_ = false;
  buffer_.clear();
  buffer_.shrink_to_fit();
  if (!temporary_.empty()) {
    std::error_code error;
    if (SUCCEEDED(hr)) {
      std::filesystem::rename(file::PathFromUtf8(temporary_), file::PathFromUtf8(path_), error);
    }
    if (SUCCEEDED(hr) && error) hr = Fail("cannot rename into", error.value());
    // What is not to be kept, or could not be given its name, goes: the name asked for keeps
    // what it had.
    if (FAILED(hr)) std::filesystem::remove(file::PathFromUtf8(temporary_), error);
    temporary_.clear();
  }
  return hr;
}

} // namespace tavrimo::host
