// A source filter for tests that delivers on the calling thread: Push fills one buffer of the
// pin's allocator and hands it to the connected input pin, so that everything downstream does
// for the sample synchronously has happened when Push returns. One output pin ("Out") offers
// its media types in the order given and takes only those.
//
//   auto source = PushSource::Create(type, 65536);      // buffers of 64 KiB
//   ConnectPins(source->Pin(), decoder->GetPin(0), &type);
//   source->Push(TimedSample(bytes, 0, 100));           // what Receive answered
//   source->EndOfStream();
//
// TestSource is the one to take where the samples should come from a thread of the filter's.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <streams.h>

#include "TestSample.h"
#include "dshow/comptr.h"

namespace tavrimo::testfilters {

class PushSource;

class PushSourcePin : public CBaseOutputPin {
public:
  PushSourcePin(PushSource *filter, CCritSec *lock, HRESULT *phr);

  HRESULT CheckMediaType(const CMediaType *mt) override;
  HRESULT GetMediaType(int position, CMediaType *mt) override;
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) override;
  // Records the message; S_OK.
  STDMETHODIMP Notify(IBaseFilter *sender, Quality q) override;

private:
  PushSource *m_source;
};

class PushSource : public CBaseFilter {
public:
  // Buffers of bufferSize bytes, bufferCount of them asked of the allocator.
  static com::ComPtr<PushSource> Create(const CMediaType &type, LONG bufferSize,
                                        LONG bufferCount = 1);
  // The same offering several types, the first first (a demultiplexer that can say its
  // stream more than one way); there must be at least one.
  static com::ComPtr<PushSource> Create(std::vector<CMediaType> types, LONG bufferSize,
                                        LONG bufferCount = 1);
  ~PushSource() override;

  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? m_pin : nullptr; }
  IPin *Pin() { return m_pin; }
  // The first type offered.
  const CMediaType &Type() const { return m_types.front(); }

  // Before connecting: the pin takes any format of its types' major types and subtypes, as a
  // demultiplexer that does not know the rate would, instead of its own types alone.
  void AcceptAnyFormatOfSubtype() { m_anyFormat = true; }

  // One sample: its bytes, times, flags and attached type as given. E_INVALIDARG when the
  // bytes do not fit a buffer (a fault of the test that sends them).
  HRESULT Push(const TestSample &sample);
  // Bytes with no flags set; times only when given (a start alone: no stop time).
  HRESULT Push(const uint8_t *data, size_t size, std::optional<REFERENCE_TIME> start = {},
               std::optional<REFERENCE_TIME> stop = {});
  HRESULT Push(const std::vector<uint8_t> &bytes, std::optional<REFERENCE_TIME> start = {},
               std::optional<REFERENCE_TIME> stop = {}) {
    return Push(bytes.data(), bytes.size(), start, stop);
  }
  HRESULT EndOfStream() { return m_pin->DeliverEndOfStream(); }
  HRESULT BeginFlush() { return m_pin->DeliverBeginFlush(); }
  HRESULT EndFlush() { return m_pin->DeliverEndFlush(); }
  HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
    return m_pin->DeliverNewSegment(start, stop, rate);
  }

  // The quality messages that reached the pin.
  std::vector<Quality> QualityMessages();

private:
  friend class PushSourcePin;
  PushSource(std::vector<CMediaType> types, LONG bufferSize, LONG bufferCount, HRESULT *phr);

  CCritSec m_filterLock;
  PushSourcePin *m_pin = nullptr;
  const std::vector<CMediaType> m_types;
  const LONG m_bufferSize;
  const LONG m_bufferCount;
  bool m_anyFormat = false;

  std::mutex m_lock;
  std::vector<Quality> m_quality;
};

} // namespace tavrimo::testfilters
