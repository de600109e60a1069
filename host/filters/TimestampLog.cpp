#include "filters/TimestampLog.h"

#include <cstdio>

namespace tavrimo::host {

namespace {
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

void TimestampLog::Record(const char *stream, IMediaSample *sample) {
  REFERENCE_TIME start = 0, stop = 0;
  const HRESULT times = sample->GetTime(&start, &stop);
  std::string line = stream;
  line += ' ';
  line += SUCCEEDED(times) ? Seconds(start) : "-";
  line += ' ';
  line += times == S_OK ? Seconds(stop) : "-";
  line += ' ' + std::to_string(std::max<LONG>(sample->GetActualDataLength(), 0));
  line += sample->IsSyncPoint() == S_OK ? " 1" : " 0";
  line += sample->IsDiscontinuity() == S_OK ? " 1\n" : " 0\n";
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_.IsOpen()) file_.Write(line.data(), line.size());
}

HRESULT TimestampLog::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_.Close();
}

std::string TimestampLog::Error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_.Error();
}

} // namespace tavrimo::host
