// Reads a fuzz input as a stream of small decisions. Every read is defined whatever is left:
// past the end it answers zeros and empty spans, so that every input runs to its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavrimo::fuzz {

class FuzzInput {
public:
  FuzzInput(const uint8_t *data, size_t size) : data(data), size(size) {}

  size_t Remaining() const { return size - offset; }
  bool Empty() const { return offset == size; }

  uint8_t U8() { return offset < size ? data[offset++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) | (static_cast<uint32_t>(U16()) << 16); }
  uint64_t U64() { return static_cast<uint64_t>(U32()) | (static_cast<uint64_t>(U32()) << 32); }
  bool Bit() { return (U8() & 1) != 0; }

  // Up to `wanted` bytes, fewer when the input ends first.
  const uint8_t *Bytes(size_t wanted, size_t *got) {
    *got = wanted < Remaining() ? wanted : Remaining();
    const uint8_t *at = data + offset;
    offset += *got;
    return at;
  }
  // A length of at most `limit`, drawn from two bytes.
  size_t Length(size_t limit) { return limit == 0 ? 0 : U16() % (limit + 1); }

private:
  const uint8_t *data;
  size_t size;
  size_t offset = 0;
};

// A broken promise of the code under test: print what and abort, so that the fuzzer keeps the
// input that showed it.
[[noreturn]] inline void Fail(const char *what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

inline void Check(bool ok, const char *what) {
  if (!ok) Fail(what);
}

// Reads every byte of a block the code under test handed out, so that the sanitizer sees a
// block shorter than promised; the sum keeps the reads from being optimised away.
inline uint32_t Touch(const uint8_t *bytes, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = sum * 31 + bytes[i];
  return sum;
}

// With TAVRIMO_FUZZ_VERBOSE set, what a run gave, for checking that a seed reaches as far as
// it should (decoded pictures or sound, not only refusals).
inline void Report(const char *what, size_t count) {
  if (std::getenv("TAVRIMO_FUZZ_VERBOSE")) std::fprintf(stderr, "%s: %zu\n", what, count);
}

} // namespace tavrimo::fuzz
