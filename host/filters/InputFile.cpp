#include "filters/InputFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "filters/HostPlatform.h"

#ifndef _WIN32
#include <poll.h>
#include <unistd.h>
#endif

namespace tavrimo::host {

namespace {
// The buffer of each libavformat context.
constexpr int kIoBufferBytes = 1 << 16;
// A stream that cannot seek keeps at most this much of its start for the readers after the
// probe; probing a file reads a few megabytes of it.
constexpr size_t kMostKeptBytes = size_t{64} << 20;
} // namespace

std::unique_ptr<InputFile> InputFile::Open(const std::string &path, std::string *error,
                                           bool *notFound) {
  *notFound = false;
  const bool standardInput = path == "-";
  errno = 0;
  std::FILE *file = standardInput ? file::StandardInput() : file::OpenForReading(path);
  if (!file) {
    const int why = errno;
    *notFound = why == ENOENT;
    *error = why == ENOENT                   ? "no such file"
             : why == EACCES || why == EPERM ? "permission denied"
                                             : std::strerror(why ? why : EIO);
    return nullptr;
  }
  if (file::IsFolder(file)) {
    if (!standardInput) std::fclose(file);
    *error = "it is a folder";
    return nullptr;
  }
  int64_t size = -1;
  const bool seekable = file::RegularFileSize(file, &size) && file::SeekTo(file, 0);
  std::unique_ptr<InputFile> input(new InputFile(file, !standardInput, seekable, size));
#ifndef _WIN32
  // A regular file's read always ends; only a stream waits, together with its wake-up. The
  // stream's own descriptor stays as it is (blocking): it may be shared with other programs,
  // as standard input is.
  if (!seekable && ::pipe2(input->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::strerror(errno);
    input->wake_[0] = input->wake_[1] = -1;
    return nullptr;
  }
#endif
  return input;
}

InputFile::InputFile(std::FILE *file, bool owned, bool seekable, int64_t size)
    : file_(file), owned_(owned), seekable_(seekable), size_(seekable ? size : -1),
      keeping_(!seekable) {}

InputFile::~InputFile() {
  if (owned_) std::fclose(file_);
#ifndef _WIN32
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
#endif
}

void InputFile::Interrupt() {
  interrupted_ = true;
#ifndef _WIN32
  // The flag is set first: a read woken by the byte finds it.
  if (wake_[1] >= 0) {
    const uint8_t byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_[1], &byte, 1);
  }
#endif
}

void InputFile::Resume() {
  interrupted_ = false;
#ifndef _WIN32
  uint8_t scratch[64];
  while (wake_[0] >= 0 && ::read(wake_[0], scratch, sizeof scratch) > 0) {}
#endif
}

int64_t InputFile::ReadStream(uint8_t *data, size_t size) {
#ifdef _WIN32
  if (interrupted_) return kInterrupted;
  const size_t got = std::fread(data, 1, size, file_);
  if (got == 0) return std::ferror(file_) ? -1 : 0;
  return static_cast<int64_t>(got);
#else
  const int fd = fileno(file_);
  size = std::min(size, size_t{1} << 30);
  for (;;) {
    if (interrupted_) return kInterrupted;
    pollfd waits[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      // The program's interrupt (Ctrl-C) that lands on a thread waiting here ends the wait,
      // and every read after it as an Interrupt does: the thread may be one no Stop reaches
      // (a probe while loading), and libavformat reads on after a failed read.
      if (errno == EINTR) {
        if (InterruptStatus().load() != 0) interrupted_ = true;
        continue;
      }
      return -1;
    }
    if (waits[1].revents) {
      // A byte left from an interrupt since resumed is no interrupt.
      if (!interrupted_) Resume();
      continue;
    }
    if (!waits[0].revents) continue;
    // The stream has bytes, its end or an error: the read takes them without waiting.
    const ssize_t got = ::read(fd, data, size);
    if (got >= 0) return got;
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
#endif
}

int64_t InputFile::Read(uint8_t *data, size_t size) {
  if (size == 0) return 0;
  if (!seekable_ && position_ < read_) {
    // Bytes the stream gave before, kept for this reader: a reader never gets here past
    // what is kept, for SeekTo allows no such position.
    const size_t at = static_cast<size_t>(position_);
    const size_t n = std::min(size, kept_.size() - at);
    std::memcpy(data, kept_.data() + at, n);
    position_ += static_cast<int64_t>(n);
    if (!keeping_ && position_ == read_) std::vector<uint8_t>().swap(kept_);
    return static_cast<int64_t>(n);
  }
  size_t got = 0;
  if (seekable_) {
    got = std::fread(data, 1, size, file_);
    if (got == 0) return std::ferror(file_) ? -1 : 0;
  } else {
    const int64_t read = ReadStream(data, size);
    if (read <= 0) return read;
    got = static_cast<size_t>(read);
  }
  position_ += static_cast<int64_t>(got);
  if (!seekable_) {
    read_ = position_;
    if (keeping_ && kept_.size() + got <= kMostKeptBytes) {
      kept_.insert(kept_.end(), data, data + got);
    } else {
      // Past what may be kept: from here on the stream is read once, as it comes.
      keeping_ = false;
      std::vector<uint8_t>().swap(kept_);
    }
  }
  return static_cast<int64_t>(got);
}

bool InputFile::SeekTo(int64_t offset) {
  if (offset < 0) return false;
  if (seekable_) {
    if (!file::SeekTo(file_, offset)) return false;
    position_ = offset;
    return true;
  }
  if (offset < read_) {
    if (offset > static_cast<int64_t>(kept_.size()) || kept_.size() != static_cast<size_t>(read_))
      return false;
    position_ = offset;
    return true;
  }
  // Forward on a stream: what lies between is read and passed over.
  position_ = read_;
  uint8_t scratch[4096];
  while (position_ < offset) {
    const int64_t got =
        Read(scratch, static_cast<size_t>(std::min<int64_t>(offset - position_, sizeof scratch)));
    if (got <= 0) return false;
  }
  return true;
}

void InputFile::StopKeeping() {
  keeping_ = false;
  // Still needed by a reader that has not yet read past them.
  if (position_ >= static_cast<int64_t>(kept_.size())) std::vector<uint8_t>().swap(kept_);
}

int InputFile::ReadPacket(void *opaque, uint8_t *buffer, int size) {
  auto *input = static_cast<InputFile *>(opaque);
  const int64_t got = input->Read(buffer, static_cast<size_t>(std::max(size, 0)));
  if (got == kInterrupted) return AVERROR_EXIT;
  if (got < 0) return AVERROR(EIO);
  return got == 0 ? AVERROR_EOF : static_cast<int>(got);
}

int64_t InputFile::Seek(void *opaque, int64_t offset, int whence) {
  auto *input = static_cast<InputFile *>(opaque);
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return input->size_ >= 0 ? input->size_ : AVERROR(ENOSYS);
  int64_t target = offset;
  if (whence == SEEK_CUR)
    target = input->position_ + offset;
  else if (whence == SEEK_END) {
    if (input->size_ < 0) return AVERROR(ESPIPE);
    target = input->size_ + offset;
  } else if (whence != SEEK_SET) {
    return AVERROR(EINVAL);
  }
  return input->SeekTo(target) ? target : AVERROR(ESPIPE);
}

AVIOContext *InputFile::NewIoContext() {
  if (!SeekTo(0)) return nullptr;
  auto *buffer = static_cast<unsigned char *>(av_malloc(kIoBufferBytes));
  if (!buffer) return nullptr;
  AVIOContext *io =
      avio_alloc_context(buffer, kIoBufferBytes, 0, this, &ReadPacket, nullptr, &Seek);
  if (!io) {
    av_free(buffer);
    return nullptr;
  }
  // A stream: libavformat reads on rather than seeking back, as from a pipe.
  io->seekable = seekable_ ? AVIO_SEEKABLE_NORMAL : 0;
  return io;
}

} // namespace tavrimo::host
