// Damage done to a stream in memory, from a fixed seed, so that every run damages the same
// bytes and nothing damaged needs to be kept on disk.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace tavrimo::reliability {

using Bytes = std::vector<uint8_t>;

// The raw 32-bit output of mt19937 is the same everywhere; the standard distributions are not,
// so ranges are taken by hand.
class Damage {
public:
  explicit Damage(uint32_t seed) : random(seed) {}

  // A value in [low, high].
  size_t Between(size_t low, size_t high) {
    return high <= low ? low : low + static_cast<size_t>(random() % (high - low + 1));
  }

  // `count` single bits flipped in [from, to).
  void FlipBits(Bytes &data, size_t from, size_t to, int count) {
    for (int i = 0; i < count && from < to; ++i)
      data[Between(from, to - 1)] ^= uint8_t(1u << Between(0, 7));
  }

  // `count` runs of zeros, each of 16 to `longest` bytes, inside [from, to).
  void ZeroRuns(Bytes &data, size_t from, size_t to, int count, size_t longest) {
    for (int i = 0; i < count && from < to; ++i) {
      const size_t at = Between(from, to - 1);
      const size_t length = std::min(Between(16, longest), to - at);
      std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(at), length, uint8_t{0});
    }
  }

  // `count` pieces of 1 to `longest` bytes cut out of [from, to) (which shrinks as it goes).
  void CutOut(Bytes &data, size_t from, size_t to, int count, size_t longest) {
    for (int i = 0; i < count && from < to; ++i) {
      const size_t at = Between(from, to - 1);
      const size_t length = std::min(Between(1, longest), to - at);
      data.erase(data.begin() + static_cast<std::ptrdiff_t>(at),
                 data.begin() + static_cast<std::ptrdiff_t>(at + length));
      to -= length;
    }
  }

  // `length` bytes of noise.
  Bytes Noise(size_t length) {
    Bytes noise(length);
    for (auto &b : noise) b = static_cast<uint8_t>(random());
    return noise;
  }

  // The data cut into samples of 1 to `longest` bytes at random places.
  std::vector<Bytes> RandomPieces(const Bytes &data, size_t longest) {
    std::vector<Bytes> pieces;
    for (size_t at = 0; at < data.size();) {
      const size_t length = std::min(Between(1, longest), data.size() - at);
      pieces.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                          data.begin() + static_cast<std::ptrdiff_t>(at + length));
      at += length;
    }
    return pieces;
  }

private:
  std::mt19937 random;
};

inline Bytes Splice(const Bytes &data, size_t at, const Bytes &foreign) {
  Bytes out(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(at));
  out.insert(out.end(), foreign.begin(), foreign.end());
  out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at), data.end());
  return out;
}

inline Bytes Concat(const Bytes &a, const Bytes &b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

inline Bytes Slice(const Bytes &data, size_t from, size_t to) {
  return Bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
               data.begin() + static_cast<std::ptrdiff_t>(to));
}

} // namespace tavrimo::reliability
