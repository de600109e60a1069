// What a test source sends and a test renderer records: the bytes of one media sample with
// its times, flags and attached media type.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <streams.h>

namespace tavrimo::testfilters {

struct TestSample {
  std::vector<uint8_t> bytes;
  // No start: the sample carries no time. A start without a stop: GetTime answers
  // VFW_S_NO_STOP_TIME.
  std::optional<REFERENCE_TIME> start;
  std::optional<REFERENCE_TIME> stop;
  bool sync = false;
  bool preroll = false;
  bool discontinuity = false;
  // A type attached to the sample itself (IMediaSample::SetMediaType), as for a format change.
  std::optional<CMediaType> mediaType;
};

// A sample with the given bytes and times and the sync point flag set.
inline TestSample TimedSample(std::vector<uint8_t> bytes, REFERENCE_TIME start,
                              REFERENCE_TIME stop) {
  TestSample sample;
  sample.bytes = std::move(bytes);
  sample.start = start;
  sample.stop = stop;
  sample.sync = true;
  return sample;
}

// Samples of the given bytes with no times and no flags, as a source that cuts a file into
// pieces sends them.
inline std::vector<TestSample> UntimedSamples(std::vector<std::vector<uint8_t>> pieces) {
  std::vector<TestSample> samples(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) samples[i].bytes = std::move(pieces[i]);
  return samples;
}

} // namespace tavrimo::testfilters
