/*
 * Turns media samples into lines of text in one output file that several streaming threads share.
 * Record reads a sample through SampleRecord::Of, formats what it found and hands over the
 * finished line. One mutex guards the file, and lines that come while it is not open are dropped.
 */
#include "filters/TimestampLog.h"

#include <algorithm>
#include <cstdio>

namespace tavrimo::host {

namespace {
// Seven decimals keep each 100-ns unit visible: 333667 gives "0.0333667".
std::string Seconds(REFERENCE_TIME time) {
  char text[32];
  std::snprintf(text, sizeof text, "%.7f", static_cast<double>(time) / 1e7);
  return text;
}
} // namespace

HRESULT TimestampLog::Open(const std::string &path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (HRESULT hr = file_.Open(path); FAILED(hr)) return hr;
  static const char header[] = "# stream start stop length sync discontinuity\n";
  return file_.Write(header, sizeof header - 1);
}

SampleRecord SampleRecord::Of(IMediaSample *sample) {
  SampleRecord record;
  const HRESULT times = sample->GetTime(&record.start, &record.stop);
  record.hasStart = SUCCEEDED(times);
  // GetTime also succeeds, with VFW_S_NO_STOP_TIME, for a sample that has only a start, so just
  // S_OK vouches for the stop.
  record.hasStop = times == S_OK;
  if (!record.hasStart) record.start = 0;
  // A missing stop becomes the start, so the span is zero, not negative.
  if (!record.hasStop) record.stop = record.start;
  record.length = std::max<LONG>(sample->GetActualDataLength(), 0);
  record.syncPoint = sample->IsSyncPoint() == S_OK;
  record.discontinuity = sample->IsDiscontinuity() == S_OK;
  return record;
}

void TimestampLog::Record(const char *stream, IMediaSample *sample) {
  const SampleRecord record = SampleRecord::Of(sample);
  std::string line = stream;
  line += ' ';
  line += record.hasStart ? Seconds(record.start) : "-";
  line += ' ';
  line += record.hasStop ? Seconds(record.stop) : "-";
  line += ' ' + std::to_string(record.length);
  line += record.syncPoint ? " 1" : " 0";
  line += record.discontinuity ? " 1\n" : " 0\n";
  // Locked only once the line is built; a single write per line keeps the streams' lines from
  // mixing.
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_.IsOpen()) file_.Write(line.data(), line.size());
}

HRESULT TimestampLog::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_.Close();
}

HRESULT TimestampLog::Complete() {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_.Complete();
}

void TimestampLog::Discard() {
  std::lock_guard<std::mutex> lock(mutex_);
  file_.Discard();
}

std::string TimestampLog::Error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_.Error();
}

} // namespace tavrimo::host
