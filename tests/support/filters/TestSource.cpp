/*
 * Plays a fixed list of samples from the pin's streaming thread while a test thread steers it. For
 * each sample the thread passes the hold point, gets a buffer, fills it from the entry at m_next
 * and delivers it; running past the list ends the stream. A restart moves m_next between the two
 * halves of a flush. m_lock guards the position, the settings and the recorded results, while the
 * type and the sample list are const and are read without it.
 */
#include "TestSource.h"

#include <algorithm>
#include <cstring>

namespace tavrimo::testfilters {

namespace {
// How often a held thread looks for a command: the pin's command queue has no hook to wake it.
constexpr auto kHoldPoll = std::chrono::milliseconds(2);
} // namespace

// ---------------------------------------------------------------------------------------
// TestSourcePin

TestSourcePin::TestSourcePin(HRESULT *phr, TestSource *filter)
    : CSourceStream(NAME("TestSourcePin"), phr, filter, L"Out"), m_source(filter) {}

HRESULT TestSourcePin::GetMediaType(CMediaType *mt) {
  if (!mt) return E_POINTER;
  return mt->Set(m_source->m_type);
}

HRESULT TestSourcePin::DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) {
  if (!allocator || !props) return E_POINTER;
  // Starts at 1 so that an empty list, or one of empty samples, still asks for a buffer with a
  // size.
  LONG largest = 1;
  for (const TestSample &sample : m_source->m_samples)
    largest = std::max(largest, static_cast<LONG>(sample.bytes.size()));
  // Takes the larger of the incoming wish and the source's own need. If downstream wants 4 buffers
  // of 8 bytes and the largest sample has 10, with the default count of 2, the request is 4
  // buffers of 10.
  ALLOCATOR_PROPERTIES request = *props;
  {
    std::lock_guard<std::mutex> lock(m_source->m_lock);
    request.cBuffers = std::max(request.cBuffers, m_source->m_bufferCount);
  }
  request.cbBuffer = std::max(request.cbBuffer, largest);
  request.cbAlign = std::max<LONG>(request.cbAlign, 1);
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(&request, &actual);
  if (FAILED(hr)) return hr;
  // An allocator can succeed and still grant less than was asked. Failing here stops the
  // connection early, before FillBuffer meets a sample that does not fit.
  if (actual.cBuffers < request.cBuffers || actual.cbBuffer < request.cbBuffer) return E_FAIL;
  *props = actual;
  return S_OK;
}

HRESULT TestSourcePin::GetDeliveryBuffer(IMediaSample **sample, REFERENCE_TIME *startTime,
                                         REFERENCE_TIME *endTime, DWORD flags) {
  if (!sample) return E_POINTER;
  *sample = nullptr;
  // Answering a failure sends the loop to look at its commands, which is what a held thread
  // must do when the test stops or restarts it.
  if (!m_source->PassHoldPoint(this)) return VFW_E_WRONG_STATE;
  {
    // Set after the hold point, so a thread that is merely held does not count as waiting for a
    // buffer.
    std::lock_guard<std::mutex> lock(m_source->m_lock);
    m_source->m_inGetBuffer = true;
  }
  m_source->m_changed.notify_all();
  HRESULT hr = CSourceStream::GetDeliveryBuffer(sample, startTime, endTime, flags);
  {
    std::lock_guard<std::mutex> lock(m_source->m_lock);
    // Cleared on failure as well, since the call has returned either way.
    m_source->m_inGetBuffer = false;
  }
  m_source->m_changed.notify_all();
  return hr;
}

// The result is stored once the downstream call returns, so a sample still blocked there is not
// counted yet, and a failed delivery counts like a successful one. m_lock stays free meanwhile, so
// the test can act during a blocked delivery.
HRESULT TestSourcePin::Deliver(IMediaSample *sample) {
  HRESULT hr = CSourceStream::Deliver(sample);
  {
    std::lock_guard<std::mutex> lock(m_source->m_lock);
    m_source->m_deliverResults.push_back(hr);
  }
  m_source->m_changed.notify_all();
  return hr;
}

STDMETHODIMP TestSourcePin::Notify(IBaseFilter *, Quality q) {
  std::lock_guard<std::mutex> lock(m_source->m_lock);
  m_source->m_quality.push_back(q);
  return S_OK;
}

// Moves on to the next sample only after everything has been set, so any failure leaves m_next
// where it was.
HRESULT TestSourcePin::FillBuffer(IMediaSample *sample) {
  std::lock_guard<std::mutex> lock(m_source->m_lock);
  // Comes before the end test, so a failure index equal to the number of samples replaces the end
  // of stream. While no index is set the comparison is false.
  if (m_source->m_failAt == m_source->m_next) return m_source->m_failure;
  // S_FALSE tells the streaming loop to end the stream; with 3 samples this happens when m_next is
  // 3.
  if (m_source->m_next >= m_source->m_samples.size()) return S_FALSE;
  const TestSample &wanted = m_source->m_samples[m_source->m_next];
  BYTE *data = nullptr;
  HRESULT hr = sample->GetPointer(&data);
  if (FAILED(hr)) return hr;
  if (wanted.bytes.size() > static_cast<size_t>(sample->GetSize())) return VFW_E_BUFFER_OVERFLOW;
  // An empty vector may return a null data pointer, which must not reach memcpy.
  if (!wanted.bytes.empty()) std::memcpy(data, wanted.bytes.data(), wanted.bytes.size());
  hr = sample->SetActualDataLength(static_cast<LONG>(wanted.bytes.size()));
  if (FAILED(hr)) return hr;
  REFERENCE_TIME start = wanted.start.value_or(0);
  REFERENCE_TIME stop = wanted.stop.value_or(0);
  // A null pointer means that the time is absent, which differs from a time of 0. The locals exist
  // because SetTime takes pointers to non-const values.
  sample->SetTime(wanted.start ? &start : nullptr, wanted.stop ? &stop : nullptr);
  // Buffers are reused, so each flag is written even when false; otherwise one from an earlier
  // sample could remain.
  sample->SetSyncPoint(wanted.sync);
  sample->SetPreroll(wanted.preroll);
  sample->SetDiscontinuity(wanted.discontinuity);
  if (wanted.mediaType) {
    CMediaType type(*wanted.mediaType);
    hr = sample->SetMediaType(&type);
    if (FAILED(hr)) return hr;
  }
  ++m_source->m_next;
  return S_OK;
}

// Runs at each start of the loop, which is why a restart sends the segment again. The values are
// copied out first, so the downstream call happens without m_lock.
HRESULT TestSourcePin::OnThreadStartPlay() {
  REFERENCE_TIME start = 0;
  REFERENCE_TIME stop = 0;
  double rate = 1.0;
  {
    std::lock_guard<std::mutex> lock(m_source->m_lock);
    if (!m_source->m_hasSegment) return S_OK;
    start = m_source->m_segmentStart;
    stop = m_source->m_segmentStop;
    rate = m_source->m_segmentRate;
  }
  return DeliverNewSegment(start, stop, rate);
}

// ---------------------------------------------------------------------------------------
// TestSource

TestSource::TestSource(const CMediaType &type, std::vector<TestSample> samples, HRESULT *phr)
    : CSource(NAME("TestSource"), nullptr, GUID_NULL, phr), m_type(type),
      m_samples(std::move(samples)) {
  m_pin = new TestSourcePin(phr, this);
}

TestSource::~TestSource() {
  // The pin's thread uses this object's members, which go before CSource stops the thread.
  Resume();
  CSource::Stop();
}

com::ComPtr<TestSource> TestSource::Create(const CMediaType &type,
                                           std::vector<TestSample> samples) {
  HRESULT hr = S_OK;
  com::ComPtr<TestSource> source(new TestSource(type, std::move(samples), &hr));
  if (FAILED(hr)) return nullptr;
  return source;
}

IPin *TestSource::Pin() { return m_pin; }

void TestSource::SetBufferCount(LONG count) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_bufferCount = count;
}

void TestSource::SetStartSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_hasSegment = true;
  m_segmentStart = start;
  m_segmentStop = stop;
  m_segmentRate = rate;
}

// The index stays set after it has fired, so a restart that reaches it fails again.
void TestSource::FailAt(size_t index, HRESULT hr) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_failAt = index;
  m_failure = hr;
}

// The point matches by equality. Held at 2, HoldAt(5) lets samples 2, 3 and 4 go and stops before
// 5; an index already passed takes effect only if a restart goes back to it or before it.
void TestSource::HoldAt(size_t index) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_holdAt = index;
    // A thread held elsewhere moves on; WaitUntilHeld then waits for the new point.
    m_held = false;
  }
  m_changed.notify_all();
}

void TestSource::Resume() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_holdAt.reset();
    m_held = false;
  }
  m_changed.notify_all();
}

bool TestSource::WaitUntilHeld(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_changed.wait_for(lock, timeout, [this] { return m_held; });
}

bool TestSource::InGetBuffer() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_inGetBuffer;
}

bool TestSource::WaitUntilInGetBuffer(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_changed.wait_for(lock, timeout, [this] { return m_inGetBuffer; });
}

size_t TestSource::DeliveredCount() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_deliverResults.size();
}

std::vector<HRESULT> TestSource::DeliverResults() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_deliverResults;
}

// Counts across restarts, since the results are not cleared.
bool TestSource::WaitForDelivered(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_changed.wait_for(lock, timeout, [&] { return m_deliverResults.size() >= count; });
}

std::vector<Quality> TestSource::QualityMessages() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_quality;
}

HRESULT TestSource::Restart(size_t index) {
  HRESULT hr = BeginFlush();
  // S_FALSE, the answer while there is no thread, also returns here and leaves m_next unchanged.
  if (hr != S_OK) return hr;
  return EndFlush(index);
}

HRESULT TestSource::BeginFlush() { return m_pin->BeginRestart(); }

// The position must be set before EndRestart lets the loop go on, or the thread could fill a
// sample from the old place. An index at or past the end of the list leads straight to the end of
// the stream, unless a failure is set there.
HRESULT TestSource::EndFlush(size_t index) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_next = index;
  }
  return m_pin->EndRestart();
}

// Tests the condition again after each wait, because HoldAt, Resume or a command may have come in
// between. An index equal to the number of samples holds the thread before the end of stream.
bool TestSource::PassHoldPoint(TestSourcePin *pin) {
  std::unique_lock<std::mutex> lock(m_lock);
  while (m_holdAt && *m_holdAt == m_next) {
    // Announces the arrival once instead of on every poll. HoldAt clears the flag, so a thread
    // that stays held at the new point announces itself again.
    if (!m_held) {
      m_held = true;
      m_changed.notify_all();
    }
    if (pin->CommandPending()) {
      m_held = false;
      return false;
    }
    // Releases m_lock while it waits. Resume and HoldAt notify and end it early; a command does
    // not, so the timeout bounds how long one goes unseen.
    m_changed.wait_for(lock, kHoldPoll);
  }
  m_held = false;
  return true;
}

} // namespace tavrimo::testfilters
