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

#include "com/comptr.h"
#include "dshow/filter.h"

namespace tavrimo::host::test {

// Collects the events filters send; the filters under test join it as their graph.
class EventGraph : public IFilterGraph, public IMediaEventSink {
public:
  struct Event {
    LONG code;
    LONG_PTR param1;
    LONG_PTR param2;
  };

  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return 2; } // lives on the test's stack
  STDMETHODIMP_(ULONG) Release() override { return 1; }

  STDMETHODIMP AddFilter(IBaseFilter *filter, LPCWSTR name) override;
  STDMETHODIMP RemoveFilter(IBaseFilter *) override { return E_NOTIMPL; }
  STDMETHODIMP EnumFilters(IEnumFilters **) override { return E_NOTIMPL; }
  STDMETHODIMP FindFilterByName(LPCWSTR, IBaseFilter **) override { return E_NOTIMPL; }
  STDMETHODIMP ConnectDirect(IPin *, IPin *, const AM_MEDIA_TYPE *) override { return E_NOTIMPL; }
  STDMETHODIMP Reconnect(IPin *) override { return E_NOTIMPL; }
  STDMETHODIMP Disconnect(IPin *) override { return E_NOTIMPL; }
  STDMETHODIMP SetDefaultSyncSource() override { return E_NOTIMPL; }

  STDMETHODIMP Notify(LONG code, LONG_PTR param1, LONG_PTR param2) override;

  std::vector<Event> Events();
  int Count(LONG code);
  // Waits until `count` events of this code have come; false after a minute.
  bool WaitFor(LONG code, int count);

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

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
// The same with a VIDEOINFOHEADER2 carrying interlace flags and picture aspect ratio.
CMediaType VideoType2(const GUID &subtype, DWORD compression, WORD bitCount, LONG width,
                      LONG height, REFERENCE_TIME avgTimePerFrame, DWORD interlaceFlags,
                      DWORD aspectX, DWORD aspectY);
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
