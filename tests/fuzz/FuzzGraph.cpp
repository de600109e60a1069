/*
 * Moves a filter chain between its states and turns fuzz bytes into samples, read in a fixed
 * order: length, optional start, payload.
 */
#include "FuzzGraph.h"

#include <cstdlib>

extern "C" {
#include <libavutil/log.h>
}

namespace tavrimo::fuzz {

void QuietCodecLog() {
  if (!std::getenv("TAVRIMO_FUZZ_VERBOSE")) av_log_set_level(AV_LOG_QUIET);
}

// The first refusal ends the attempt and leaves the filters before it paused or running; StopChain
// takes them back.
bool RunChain(IBaseFilter *source, IBaseFilter *decoder, IBaseFilter *renderer) {
  for (IBaseFilter *filter : {renderer, decoder, source})
    if (FAILED(filter->Pause())) return false;
  for (IBaseFilter *filter : {renderer, decoder, source})
    if (FAILED(filter->Run(0))) return false;
  return true;
}

void StopChain(IBaseFilter *source, IBaseFilter *decoder, IBaseFilter *renderer) {
  for (IBaseFilter *filter : {renderer, decoder, source}) filter->Stop();
}

void PushSample(PushSource &source, LONG maxSample, FuzzInput &in, uint8_t op,
                const AM_MEDIA_TYPE *attached, REFERENCE_TIME duration) {
  testfilters::TestSample sample;
  const size_t length = in.Length(static_cast<size_t>(maxSample));
  if (op & 0x10) {
    // The cast through int32_t keeps the sign: 0xFFFFFFFF is -1 ms, which gives -10000 units of
    // 100 ns.
    sample.start = static_cast<REFERENCE_TIME>(static_cast<int32_t>(in.U32())) * 10000;
    if (op & 0x20) sample.stop = *sample.start + duration;
  }
  sample.discontinuity = (op & 0x40) != 0;
  sample.sync = (op & 0x80) != 0;
  if (attached) sample.mediaType = CMediaType(*attached);
  size_t got = 0;
  // The input may end before `length` bytes; the sample then holds just the `got` bytes that were
  // there, possibly none.
  const uint8_t *payload = in.Bytes(length, &got);
  sample.bytes.assign(payload, payload + got);
  source.Push(sample);
}

} // namespace tavrimo::fuzz
