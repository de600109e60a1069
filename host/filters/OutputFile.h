// A file that renderers write into with large buffered writes; "-" is standard output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

namespace tavrimo::host {

// Where the bytes for an output name go. A link is followed to the file it names (the link
// itself is never replaced); a name that stands for a descriptor (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N) is that descriptor's stream, as "-" is standard output's.
struct OutputTarget {
  enum class Kind {
    Stream, // a descriptor the process holds: written as it is, never closed
    File,   // a regular file, or none yet: written under a temporary name, given `path` at the end
    Opened, // something else that is there (a device, a FIFO, a folder): opened as it is
  };
  Kind kind = Kind::File;
  int descriptor = -1;      // Stream
  std::string path;         // File and Opened: the name, through every link
  bool throughLink = false; // the name asked for is a link to `path`
  std::string error;        // why the name cannot be written at all (links that go round)

  static OutputTarget Of(const std::string &name);
  // An input name: "-" is standard input.
  static OutputTarget OfInput(const std::string &name);
  // True when writing both would mix them into one, or one would replace the other: one
  // descriptor, one file however reached, or one name yet to be made. A device such as
  // /dev/null takes any number of writers and is no one's file.
  bool SameAs(const OutputTarget &other) const;
  // "standard output", "standard error", or nothing for a name of the user's.
  const char *StreamName() const;
};

class OutputFile {
public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  // Creates path ("-": standard output) as OutputTarget says. A file is written without a
  // name where the system has unnamed files, else under a temporary name beside the file
  // the path names; either way it gets that name only at Commit, so that the name never
  // holds a half-written file and an end of any kind leaves as little behind as the system
  // allows (a second interrupt removes the named temporaries, see LeftoverNames). On failure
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
  // Flushes and closes: the file is whole, under a temporary name, and waits for Commit; the
  // name asked for still holds what it held. A stream is flushed and stays open. On failure
  // the file is discarded.
  HRESULT Complete();
  // Gives every completed file of `files` its name, all of them or none: an old file under a
  // name is kept aside until every rename is through, and put back when one fails, as a
  // file that was not there goes again. `error` says what failed and what could not be put
  // back. Files not completed are left alone.
  static HRESULT Commit(const std::vector<OutputFile *> &files, std::string *error);
  // Complete, then Commit of this file alone.
  HRESULT Close();
  // Closes without keeping anything: the file written is removed, and the name asked for is
  // left as it was.
  void Discard();

  uint64_t BytesWritten() const { return written_; }
  const std::string &Error() const { return error_; }

private:
  HRESULT Fail(const char *what, int error);
  // "standard output", or the name asked for in quotes, with the link's target if it is one.
  std::string Described() const;
  HRESULT WriteAll(const uint8_t *data, size_t size);
  // The buffered tail written first, then `transfer(bytes, size, offset)` until all of
  // [offset, offset + size) is done.
  template <typename Transfer>
  HRESULT AtOffset(const char *what, uint64_t offset, uint8_t *bytes, size_t size,
                   Transfer &&transfer);
  void CloseDescriptor();
  void RemoveTemporary();

  int fd_ = -1;
  bool ownsFd_ = false;
  bool unnamed_ = false; // fd_ is a file without a name yet
  bool seekable_ = false;
  bool readable_ = false; // a regular file, opened to be read back as well
  bool device_ = false;
  uint64_t base_ = 0; // where the output starts in what fd_ writes (a stream written after others)
  std::string path_;
  OutputTarget target_;
  std::string temporary_; // the name the file is under until Commit; empty when it has none
  int leftover_ = -1;     // the slot that has temporary_ removed if the process ends at once
  std::string error_;
  std::vector<uint8_t> buffer_;
  uint64_t written_ = 0; // bytes handed to Write, buffered or not
};

} // namespace tavrimo::host
