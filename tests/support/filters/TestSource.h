// A source filter for tests, built on CSource/CSourceStream: its one output pin (named "Out")
// offers one media type and, from its own thread, delivers a given list of samples, then end
// of stream.
//
//   auto source = TestSource::Create(type, {TimedSample({1, 2, 3}, 0, 100)});
//   graph->AddFilter(source.Get(), L"source");  // or ConnectPins(source->Pin(), other)
//
// Control from the test thread:
// - HoldAt(n) keeps the thread from asking for the buffer of sample n (n == count: from
//   delivering end of stream) until Resume() or another HoldAt (which moves the point in one
//   step); a state change or restart still gets through. WaitUntilHeld() waits for the
//   thread to arrive there.
// - Restart(n) is a seek: flush downstream (BeginFlush/EndFlush), go on from sample n, with
//   the start segment sent again. BeginFlush()/EndFlush(n) do the two halves separately.
// - SetStartSegment(): a NewSegment sent downstream each time the loop starts.
// - FailAt(n, hr): FillBuffer answers hr instead of filling sample n, as a source whose
//   file turns out damaged (the helper then ends the stream and reports EC_ERRORABORT).
// The source records every quality message that reaches its pin and every Deliver result.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include <streams.h>

#include "TestSample.h"
#include "dshow/comptr.h"

namespace tavrimo::testfilters {

class TestSource;

class TestSourcePin : public CSourceStream {
public:
  TestSourcePin(HRESULT *phr, TestSource *filter);

  HRESULT GetMediaType(CMediaType *mt) override;
  // Asks for cBuffers buffers (2 unless set) of the largest sample's size, alignment 1.
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) override;
  // Waits at the hold point, then asks the allocator; InGetBuffer() tells a test that the
  // thread is inside the allocator's GetBuffer.
  HRESULT GetDeliveryBuffer(IMediaSample **sample, REFERENCE_TIME *startTime,
                            REFERENCE_TIME *endTime, DWORD flags) override;
  HRESULT Deliver(IMediaSample *sample) override;
  // Records the message; S_OK.
  STDMETHODIMP Notify(IBaseFilter *sender, Quality q) override;
  // The pin answers IMediaSeeking with this object once one is set (before connecting).
  void SetSeeking(IMediaSeeking *seeking) { m_seeking = com::ComPtr<IMediaSeeking>(seeking); }
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override {
    if (riid == IID_IMediaSeeking && m_seeking) return m_seeking->QueryInterface(riid, ppv);
    return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
  }

  using CSourceStream::BeginRestart;
  using CSourceStream::EndRestart;
  // True while the pin's thread has a command to answer.
  bool CommandPending() { return CheckRequest(nullptr); }

protected:
  HRESULT FillBuffer(IMediaSample *sample) override;
  HRESULT OnThreadStartPlay() override;

private:
  TestSource *m_source;
  com::ComPtr<IMediaSeeking> m_seeking;
};

class TestSource : public CSource {
public:
  static com::ComPtr<TestSource> Create(const CMediaType &type, std::vector<TestSample> samples);
  ~TestSource() override;

  IPin *Pin();
  TestSourcePin *SourcePin() { return m_pin; }

  // Before the filter leaves Stopped.
  void SetBufferCount(LONG count);
  void SetStartSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);
  void FailAt(size_t index, HRESULT hr);

  void HoldAt(size_t index);
  void Resume();
  bool WaitUntilHeld(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True while the thread waits in the allocator's GetBuffer.
  bool InGetBuffer();
  bool WaitUntilInGetBuffer(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Samples handed to Deliver so far, and what Deliver answered for each.
  size_t DeliveredCount();
  std::vector<HRESULT> DeliverResults();
  // Waits until `count` samples have been handed to Deliver.
  bool WaitForDelivered(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<Quality> QualityMessages();

  // S_FALSE while the pin has no thread (the filter is stopped).
  HRESULT Restart(size_t index);
  HRESULT BeginFlush();
  HRESULT EndFlush(size_t index);

private:
  friend class TestSourcePin;
  TestSource(const CMediaType &type, std::vector<TestSample> samples, HRESULT *phr);

  // On the pin's thread: waits while the hold is set on the next sample. False when a
  // pending command broke the wait.
  bool PassHoldPoint(TestSourcePin *pin);

  TestSourcePin *m_pin = nullptr; // owned by CSource, as its pins are
  const CMediaType m_type;
  const std::vector<TestSample> m_samples;

  std::mutex m_lock;
  std::condition_variable m_changed;
  size_t m_next = 0; // the sample the thread fills next
  LONG m_bufferCount = 2;
  std::optional<size_t> m_holdAt;
  std::optional<size_t> m_failAt;
  HRESULT m_failure = E_FAIL;
  bool m_held = false;
  bool m_inGetBuffer = false;
  std::vector<HRESULT> m_deliverResults;
  std::vector<Quality> m_quality;
  bool m_hasSegment = false;
  REFERENCE_TIME m_segmentStart = 0;
  REFERENCE_TIME m_segmentStop = 0;
  double m_segmentRate = 1.0;
};

} // namespace tavrimo::testfilters
