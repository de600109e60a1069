// The source's input, opened once for the whole life of the source: a file, or a stream that
// cannot seek (standard input, a pipe, a FIFO), which can be read only once. libavformat reads
// it through contexts of its own, one at a time: the probe at load, then each run. A stream
// that cannot seek keeps the bytes the probe read, so that a run reads them again from the
// first byte and the stream goes on from where the probe left it.
//
// A stream may stall (a FIFO whose writer neither writes nor closes): its reads wait for bytes
// together with a wake-up that Interrupt signals, so that a reader is never held in a read
// nothing can end.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct AVIOContext;

namespace tavrimo::host {

class InputFile {
public:
  // "-" names standard input. Null when the input cannot be opened; error then says why, as
  // "no such file" or "permission denied".
  static std::unique_ptr<InputFile> Open(const std::string &path, std::string *error,
                                         bool *notFound);
  ~InputFile();
  InputFile(const InputFile &) = delete;
  InputFile &operator=(const InputFile &) = delete;

  bool Seekable() const { return seekable_; }
  // Bytes in the input; -1 when a stream that cannot seek does not say.
  int64_t Size() const { return size_; }

  // Reads at the current position: the bytes read, 0 at the end, -1 on a read error, -2 once
  // interrupted.
  int64_t Read(uint8_t *data, size_t size);
  static constexpr int64_t kInterrupted = -2;
  // Moves to `offset` from the first byte; false when the input cannot go there (a stream
  // that cannot seek goes back only as far as the bytes it still keeps).
  bool SeekTo(int64_t offset);
  int64_t Position() const { return position_; }

  // A stream that cannot seek keeps no more bytes once the run reads past what it keeps: no
  // later reader can start from the first byte again.
  void StopKeeping();

  // Ends a read that waits for a stream's bytes, and every read after it, at once; from any
  // thread. No byte is lost: the read ends before it takes any. Resume lets reads go on. On
  // Windows a pipe's read cannot be woken and ends only when its bytes come.
  void Interrupt();
  void Resume();
  bool Interrupted() const { return interrupted_.load(); }

  // A context for libavformat that reads from the first byte, freed with FreeIoContext; null
  // when out of memory or the first byte cannot be reached again.
  AVIOContext *NewIoContext();

private:
  InputFile(std::FILE *file, bool owned, bool seekable, int64_t size);
  // A stream's bytes, waiting for them or the wake-up: the bytes read, 0 at the end, -1 on a
  // read error, kInterrupted.
  int64_t ReadStream(uint8_t *data, size_t size);
  static int ReadPacket(void *opaque, uint8_t *buffer, int size);
  static int64_t Seek(void *opaque, int64_t offset, int whence);

  std::FILE *file_;
  bool owned_;
  bool seekable_;
  int64_t size_;
  int64_t position_ = 0;
  // A stream that cannot seek: the bytes [0, kept_.size()) as read, while keeping_; read_ is
  // how far the stream itself has been read.
  std::vector<uint8_t> kept_;
  bool keeping_ = true;
  int64_t read_ = 0;
  std::atomic<bool> interrupted_{false};
  // The wake-up: Interrupt writes a byte to wake_[1], which a waiting read sees on wake_[0].
  int wake_[2] = {-1, -1};
};

} // namespace tavrimo::host
