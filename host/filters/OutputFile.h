// A file that renderers write into with large buffered writes; "-" is standard output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

namespace tavrimo::host {

class OutputFile {
public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  // Creates path; "-" writes to standard output. A regular file is written beside it under a
  // temporary name and renamed into place by Close, so that the name asked for never holds a
  // half-written file; anything else (a device, a pipe) is written as it is. On failure
  // Error() says why.
  HRESULT Open(const std::string &path);
  bool IsOpen() const { return fd_ >= 0; }
  const std::string &Path() const { return path_; }
  // Standard output to a pipe or terminal cannot go back to fix a header.
  bool Seekable() const { return seekable_; }

  HRESULT Write(const void *data, size_t size);
  // Overwrites bytes already written (a header's sizes); the buffered tail is written first.
  HRESULT WriteAt(uint64_t offset, const void *data, size_t size);
  // Reads bytes written before (the buffered tail is written first); E_NOTIMPL where the
  // output cannot be read (standard output, a device, a pipe).
  HRESULT ReadAt(uint64_t offset, void *data, size_t size);
  bool Readable() const { return readable_; }
  // A device such as /dev/null: what goes to it is not kept anywhere.
  bool IsDevice() const { return device_; }
  HRESULT Flush();
  // Flushes and closes, then gives the file its name; standard output is flushed but stays
  // open.
  HRESULT Close();
  // Closes without keeping anything: a file written under a temporary name is removed, and
  // the name asked for is left as it was.
  void Discard();

  uint64_t BytesWritten() const { return written_; }
  const std::string &Error() const { return error_; }

private:
  HRESULT Fail(const char *what, int error);
  // Close (keep) or Discard.
  HRESULT Finish(bool keep);
  HRESULT WriteAll(const uint8_t *data, size_t size);
  // The buffered tail written first, then `transfer(bytes, size, offset)` until all of
  // [offset, offset + size) is done.
  template <typename Transfer>
  HRESULT AtOffset(const char *what, uint64_t offset, uint8_t *bytes, size_t size,
                   Transfer &&transfer);

  int fd_ = -1;
  bool ownsFd_ = false;
  bool seekable_ = false;
  bool readable_ = false; // a regular file, opened to be read back as well
  bool device_ = false;
  std::string path_;
  std::string temporary_; // the name written under until Close; empty when written directly
  std::string error_;
  std::vector<uint8_t> buffer_;
  uint64_t written_ = 0; // bytes handed to Write, buffered or not
};

} // namespace tavrimo::host
