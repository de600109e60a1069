// Small filters for the host filter tests: a sink that records what reaches it, a source that
// delivers buffers the test hands it, and a stand-in graph that records events.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <streams.h>

#include "EventGraph.h"
#include "dshow/comptr.h"
#include "dshow/filter.h"

namespace tavrimo::host::test {

using testfilters::EventGraph;

struct RecordedSample {
  std::vector<uint8_t> bytes;
  REFERENCE_TIME start = 0, stop = 0;
  bool hasStart = false, hasStop = false;
  bool sync = false, discontinuity = false;
  int flushesBefore = 0; // flushes the sink had seen when the sample came
};

// Takes any type of one major type and records every sample, end of stream, flush and segment.
// Closing the gate makes Receive wait until it opens again or a flush begins.
class RecordingSink : public CBaseFilter {
public:
  static com::ComPtr<RecordingSink> Create(const GUID &majortype);
  ~RecordingSink() override;

  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override;
  IPin *Pin();

  std::vector<RecordedSample> Samples();
  std::vector<uint8_t> AllBytes();
  int EndOfStreams();
  int BeginFlushes();
  int EndFlushes();
  std::vector<REFERENCE_TIME> SegmentStarts();
  // Waits for end of stream (the count given); false after a minute.
  bool WaitForEndOfStream(int count = 1);
  // Waits for an end of stream that came after the flush given (counted from 1) had ended.
  bool WaitForEndOfStreamAfterFlush(int flush);
  bool WaitForSamples(size_t count);
  void SetGate(bool open);

private:
  class SinkPin;
  explicit RecordingSink(const GUID &majortype);
  CCritSec lock_;
  std::unique_ptr<SinkPin> pin_;
  GUID majortype_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedSample> samples_;
  int endOfStreams_ = 0, beginFlushes_ = 0, endFlushes_ = 0;
  int flushesBeforeLastEnd_ = -1; // flushes ended before the last end of stream outside a flush
  bool flushing_ = false;
  bool gateOpen_ = true;
  std::vector<REFERENCE_TIME> segmentStarts_;
};

// Offers the types given, in order, and delivers the buffers the test passes, on the test's
// thread, from an allocator of its own size.
class BufferSource : public CBaseFilter {
public:
  static com::ComPtr<BufferSource> Create(std::vector<CMediaType> types, LONG bufferSize = 1 << 22);
  ~BufferSource() override;

  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override;
  IPin *Pin();

  HRESULT Deliver(const std::vector<uint8_t> &bytes, const REFERENCE_TIME *start = nullptr,
                  const REFERENCE_TIME *stop = nullptr);
  HRESULT DeliverEndOfStream();
  HRESULT DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop);

private:
  class SourcePin;
  BufferSource(std::vector<CMediaType> types, LONG bufferSize);
  CCritSec lock_;
  std::unique_ptr<SourcePin> pin_;
};

// A VIDEOINFOHEADER type of the given subtype, FourCC and size, AvgTimePerFrame as given.
CMediaType VideoType(const GUID &subtype, DWORD compression, WORD bitCount, LONG width,
                     LONG height, REFERENCE_TIME avgTimePerFrame);
// The same with a VIDEOINFOHEADER2 carrying interlace flags, picture aspect ratio and control
// flags.
CMediaType VideoType2(const GUID &subtype, DWORD compression, WORD bitCount, LONG width,
                      LONG height, REFERENCE_TIME avgTimePerFrame, DWORD interlaceFlags,
                      DWORD aspectX, DWORD aspectY, DWORD controlFlags = 0);
CMediaType PcmType(WORD channels, DWORD rate, WORD bits);

// A temporary folder removed with everything in it at the end of the test.
class TempDir {
public:
  TempDir();
  ~TempDir();
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }

private:
  std::string dir_;
};

std::vector<uint8_t> ReadBytes(const std::string &path);

} // namespace tavrimo::host::test
