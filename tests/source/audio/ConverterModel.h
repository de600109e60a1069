// What the decoder's output must be, worked out in the test from the resampling rule itself
// (sample-and-hold driven by a phase that adds target/source rate per input frame), not by
// calling the module's converter: 16-bit interleaved audio of one or two channels becomes
// 16-bit stereo at 44100 Hz (or another rate).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace audiotest {

struct StereoFrame {
  int16_t left = 0, right = 0;
  bool operator==(const StereoFrame &) const = default;
};

// The whole stream as one block to stereo at `targetRate`, from the phase given, which it
// leaves where the stream ends.
inline std::vector<StereoFrame> ModelConvertFrom(const std::vector<int16_t> &samples, int channels,
                                                 int rate, int targetRate, double &phase) {
  std::vector<StereoFrame> out;
  const double ratio = static_cast<double>(targetRate) / rate;
  const size_t frames = samples.size() / static_cast<size_t>(channels);
  for (size_t i = 0; i < frames; ++i) {
    phase += ratio;
    if (phase < 1.0) continue;
    StereoFrame f;
    f.left = samples[i * channels];
    f.right = channels == 1 ? f.left : samples[i * channels + 1];
    while (phase >= 1.0) {
      out.push_back(f);
      phase -= 1.0;
    }
  }
  return out;
}

// The whole stream as one block to 44100 Hz stereo, phase starting at 0.
inline std::vector<StereoFrame> ModelConvert(const std::vector<int16_t> &samples, int channels,
                                             int rate) {
  double phase = 0.0;
  return ModelConvertFrom(samples, channels, rate, 44100, phase);
}

inline std::vector<StereoFrame> Frames(const std::vector<int16_t> &stereo) {
  std::vector<StereoFrame> out(stereo.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = {stereo[2 * i], stereo[2 * i + 1]};
  return out;
}

// The source frames as the output carries them: mono doubled into both channels.
inline std::vector<StereoFrame> SourceFrames(const std::vector<int16_t> &samples, int channels) {
  std::vector<StereoFrame> out(samples.size() / static_cast<size_t>(channels));
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].left = samples[i * channels];
    out[i].right = channels == 1 ? out[i].left : samples[i * channels + 1];
  }
  return out;
}

// A looser comparison, for output whose conversion blocks cannot be told apart from outside
// (a whole graph): empty when `got` is the source resampled by sample-and-hold at `ratio`
// (target rate / source rate) in at most `blocks` blocks, allowing at each block's end an
// input frame or two skipped and a frame of silence. Every output frame must be a source
// frame, in order, never more than a few frames ahead of the last one, and close to where
// the output's position puts it; the length must be within a frame per block of
// `expectedFrames`. Otherwise a text saying where it went wrong. The decoder's own output
// meets the exact model; this bound holds for it too.
inline std::string CompareWithinBlockEffects(const std::vector<StereoFrame> &got,
                                             const std::vector<StereoFrame> &source, double ratio,
                                             size_t expectedFrames, size_t blocks) {
  const size_t slack = blocks + 2;
  const long long difference =
      static_cast<long long>(got.size()) - static_cast<long long>(expectedFrames);
  if (static_cast<size_t>(std::llabs(difference)) > slack)
    return "got " + std::to_string(got.size()) + " frames, expected " +
           std::to_string(expectedFrames) + " within " + std::to_string(slack);
  size_t next = 0; // one past the source frame used last
  size_t silent = 0;
  for (size_t k = 0; k < got.size(); ++k) {
    // A frame held once more, or one of the next ones. Where the source repeats itself
    // (silence), the match nearest to where the frame is due counts.
    const double due = static_cast<double>(k + 1) / ratio;
    bool found = false;
    size_t best = 0;
    for (size_t candidate = next > 0 ? next : 1; candidate <= next + 5; ++candidate) {
      if (candidate > source.size() || !(got[k] == source[candidate - 1])) continue;
      if (!found || std::abs(static_cast<double>(candidate) - due) <
                        std::abs(static_cast<double>(best) - due))
        best = candidate;
      found = true;
    }
    if (!found) {
      if (got[k] == StereoFrame{} && silent < blocks) {
        ++silent;
        continue;
      }
      return "frame " + std::to_string(k) + " (" + std::to_string(got[k].left) + "," +
             std::to_string(got[k].right) + ") is not near source frame " + std::to_string(next);
    }
    next = best;
    if (std::abs(static_cast<double>(next) - due) > 2.0 * static_cast<double>(slack) / ratio)
      return "frame " + std::to_string(k) + " came from source frame " + std::to_string(next - 1) +
             ", due near " + std::to_string(due);
  }
  return {};
}

} // namespace audiotest
