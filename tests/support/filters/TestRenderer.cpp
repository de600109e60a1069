/*
 * Takes samples on the upstream streaming thread, copies them into records and lets a test thread
 * read those records or wait for them. The pin does the streaming work but keeps its state in the
 * renderer, where m_lock guards it and m_changed announces news to waiting threads. Settings flow
 * the other way: the test stores them under m_lock, and the pin or its allocator reads them at its
 * next call. Base class calls that can block or lead back into this code run without m_lock, which
 * is not recursive.
 */
#include "TestRenderer.h"

#include <algorithm>
#include <cstring>

namespace tavrimo::testfilters {

namespace {
// The wildcard works on the pattern side only: a value of GUID_NULL matches no pattern but
// GUID_NULL.
bool FieldMatches(const GUID &pattern, const GUID &value) {
  return pattern == GUID_NULL || pattern == value;
}
} // namespace

// ---------------------------------------------------------------------------------------
// TestRendererAllocator

// The renderer pin's own allocator: a memory pool that can attach a type to what it lends.
class TestRendererAllocator : public CMemAllocator {
public:
  TestRendererAllocator(TestRenderer *renderer, HRESULT *phr)
      : CMemAllocator(NAME("TestRendererAllocator"), nullptr, phr), m_renderer(renderer) {}

  // Counts the caller as inside for the whole base call, then spends one attachment if a buffer
  // was lent. With a count of 2, the next two successful calls carry the type and the second one
  // clears it; a failed call uses up nothing.
  STDMETHODIMP GetBuffer(IMediaSample **buffer, REFERENCE_TIME *startTime, REFERENCE_TIME *endTime,
                         DWORD flags) override {
    {
      std::lock_guard<std::mutex> lock(m_renderer->m_lock);
      ++m_renderer->m_inGetBuffer;
      m_renderer->m_changed.notify_all();
    }
    // m_lock must be free here. With every buffer lent out this call waits for a release, and both
    // Receive and ReleaseHeld need the lock before that release can happen.
    HRESULT hr = CMemAllocator::GetBuffer(buffer, startTime, endTime, flags);
    std::optional<CMediaType> attach;
    {
      std::lock_guard<std::mutex> lock(m_renderer->m_lock);
      // Counted down before the result is looked at, so a wait that ends in failure does not leave
      // the count raised.
      --m_renderer->m_inGetBuffer;
      if (FAILED(hr)) return hr;
      if (m_renderer->m_attachCount > 0 && m_renderer->m_attach) {
        attach = *m_renderer->m_attach;
        if (--m_renderer->m_attachCount == 0) m_renderer->m_attach.reset();
      }
    }
    if (attach) (*buffer)->SetMediaType(&*attach);
    return hr;
  }

  // Raises the requested size to the minimum and passes the rest on. A request for 1000 bytes with
  // a minimum of 4096 becomes 4096, while the default minimum of 0 leaves it alone. The work is
  // done on a copy, so the caller's request stays as it was.
  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES *request, ALLOCATOR_PROPERTIES *actual) override {
    if (!request) return E_POINTER;
    ALLOCATOR_PROPERTIES asked = *request;
    {
      std::lock_guard<std::mutex> lock(m_renderer->m_lock);
      asked.cbBuffer = std::max(asked.cbBuffer, m_renderer->m_minimumBufferSize);
    }
    return CMemAllocator::SetProperties(&asked, actual);
  }

private:
  // Not referenced: the renderer's pin holds this allocator, and upstream lets go of it when
  // it disconnects, before the renderer can go.
  TestRenderer *m_renderer;
};

// ---------------------------------------------------------------------------------------
// TestRendererPin

TestRendererPin::TestRendererPin(TestRenderer *filter, CCritSec *lock, HRESULT *phr)
    : CBaseInputPin(NAME("TestRendererPin"), filter, lock, phr, L"In"), m_renderer(filter) {}

// The kept type is tested first, so KeepTypeWhileConnected wins over AcceptEveryTypeWhileConnected
// when both are set. KeepsType and Accepts each take m_lock, so a caller must not hold it.
HRESULT TestRendererPin::CheckMediaType(const CMediaType *mt) {
  if (!mt) return E_POINTER;
  if (IsConnected() && m_renderer->KeepsType()) return *mt == m_mt ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  return m_renderer->Accepts(*mt, IsConnected()) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT TestRendererPin::GetMediaType(int position, CMediaType *mt) {
  // Tested before the cast below, where a negative position would turn into a huge index and look
  // like the end of the list.
  if (position < 0) return E_INVALIDARG;
  if (!mt) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_renderer->m_lock);
  if (static_cast<size_t>(position) >= m_renderer->m_offered.size()) return VFW_S_NO_MORE_ITEMS;
  return mt->Set(m_renderer->m_offered[static_cast<size_t>(position)]);
}

// Works in stages: the base class checks, an optional wait before taking, the copy into a record,
// and an optional wait after recording. A sample refused in the first two stages goes into
// m_refusals and leaves no trace in m_samples or m_log.
STDMETHODIMP TestRendererPin::Receive(IMediaSample *sample) {
  TestRenderer &r = *m_renderer;
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr == S_OK) {
    std::unique_lock<std::mutex> lock(r.m_lock);
    if (r.m_block && r.m_blockAt == BlockPoint::BeforeTaking) {
      ++r.m_blocked;
      r.m_changed.notify_all();
      // The wait gives up m_lock, so the test can still call in. The flushing and inactive flags
      // change outside m_lock, which is why BeginFlush and Inactive call Wake afterwards.
      r.m_changed.wait(lock, [&] { return !r.m_block || IsFlushing() || m_bInactive; });
      --r.m_blocked;
    }
    // A flush or stop that ended the wait refuses the sample, as it would have at the door.
    hr = CheckStreaming();
  }
  if (hr != S_OK) {
    std::lock_guard<std::mutex> lock(r.m_lock);
    r.m_refusals.push_back(hr);
    r.m_changed.notify_all();
    return hr;
  }
  ReceivedSample record;
  BYTE *data = nullptr;
  const LONG length = sample->GetActualDataLength();
  // Copies the actual data length, not the buffer size. An empty sample is still recorded, with no
  // bytes.
  if (SUCCEEDED(sample->GetPointer(&data)) && data && length > 0)
    record.bytes.assign(data, data + length);
  REFERENCE_TIME start = 0;
  REFERENCE_TIME stop = 0;
  record.timeResult = sample->GetTime(&start, &stop);
  // A sample with a start but no stop answers a success code other than S_OK. The start is
  // therefore kept on any success and the stop on S_OK alone, which leaves the missing value empty
  // instead of 0.
  if (SUCCEEDED(record.timeResult)) record.start = start;
  if (record.timeResult == S_OK) record.stop = stop;
  record.sync = sample->IsSyncPoint() == S_OK;
  record.preroll = sample->IsPreroll() == S_OK;
  record.discontinuity = sample->IsDiscontinuity() == S_OK;
  AM_MEDIA_TYPE *type = nullptr;
  // S_OK hands over an allocated copy of the type, which the record copies again and
  // DeleteMediaType frees. Without an attached type the pointer stays null.
  if (sample->GetMediaType(&type) == S_OK && type) record.mediaType.emplace(*type);
  DeleteMediaType(type);
  record.bufferSize = sample->GetSize();
  std::unique_lock<std::mutex> lock(r.m_lock);
  // Read under the same lock that appends the record, so the flush count and the sample's place in
  // the log agree.
  record.flushesBefore = r.m_endFlush;
  r.m_samples.push_back(std::move(record));
  r.m_log.emplace_back("sample");
  if (r.m_hold) {
    // This reference outlives the call, so the buffer cannot go back to its allocator until
    // ReleaseHeld drops it.
    sample->AddRef();
    r.m_held.push_back(sample);
  }
  // Sent before the block below, so WaitForSamples can see this sample while Receive is still
  // waiting.
  r.m_changed.notify_all();
  if (r.m_block && r.m_blockAt == BlockPoint::AfterRecording) {
    ++r.m_blocked;
    r.m_changed.notify_all();
    // A flush or stop ends this wait too, but the sample stays recorded and the answer is still
    // m_receiveResult.
    r.m_changed.wait(lock, [&] { return !r.m_block || IsFlushing() || m_bInactive; });
    --r.m_blocked;
  }
  return r.m_receiveResult;
}

// Refuses by the same streaming check as Receive. A refused end adds no log entry, is not counted
// and sends no event.
STDMETHODIMP TestRendererPin::EndOfStream() {
  TestRenderer &r = *m_renderer;
  HRESULT hr = CheckStreaming();
  {
    std::lock_guard<std::mutex> lock(r.m_lock);
    if (hr != S_OK) {
      r.m_refusals.push_back(hr);
      return hr;
    }
    ++r.m_endOfStream;
    // Remembered for WaitForEndOfStreamAfterFlush, which has to tell an end before a seek from one
    // after it.
    r.m_flushesBeforeLastEnd = r.m_endFlush;
    r.m_log.emplace_back("eos");
    r.m_changed.notify_all();
  }
  // Sent after m_lock is released, so code that reacts to the event can call the renderer's
  // getters.
  m_pFilter->NotifyEvent(EC_COMPLETE, S_OK, 0);
  return S_OK;
}

// The base call sets the flushing flag and Wake follows it. In the other order a blocked Receive
// would test its condition too early and go back to sleep.
STDMETHODIMP TestRendererPin::BeginFlush() {
  HRESULT hr = CBaseInputPin::BeginFlush();
  {
    std::lock_guard<std::mutex> lock(m_renderer->m_lock);
    ++m_renderer->m_beginFlush;
    m_renderer->m_log.emplace_back("begin-flush");
  }
  m_renderer->Wake();
  return hr;
}

STDMETHODIMP TestRendererPin::EndFlush() {
  HRESULT hr = CBaseInputPin::EndFlush();
  {
    std::lock_guard<std::mutex> lock(m_renderer->m_lock);
    // Samples and ends of stream from here on are recorded with the higher count, so the first
    // sample after one flush has flushesBefore 1.
    ++m_renderer->m_endFlush;
    m_renderer->m_log.emplace_back("end-flush");
  }
  m_renderer->Wake();
  return hr;
}

// No streaming check applies here, so a segment that comes during a flush is recorded, unlike a
// sample or an end of stream.
STDMETHODIMP TestRendererPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  HRESULT hr = CBaseInputPin::NewSegment(start, stop, rate);
  std::lock_guard<std::mutex> lock(m_renderer->m_lock);
  m_renderer->m_segments.push_back(Segment{start, stop, rate});
  m_renderer->m_log.emplace_back("segment");
  m_renderer->m_changed.notify_all();
  return hr;
}

// Creates the allocator on first use and hands out whatever m_pAllocator holds after that. A
// refusal comes before the creation, which leaves upstream to bring its own allocator.
STDMETHODIMP TestRendererPin::GetAllocator(IMemAllocator **allocator) {
  if (!allocator) return E_POINTER;
  {
    std::lock_guard<std::mutex> lock(m_renderer->m_lock);
    if (m_renderer->m_refuseOwnAllocator) {
      *allocator = nullptr;
      return VFW_E_NO_ALLOCATOR;
    }
  }
  CAutoLock lock(m_pLock);
  if (!m_pAllocator) {
    HRESULT hr = S_OK;
    auto *own = new TestRendererAllocator(m_renderer, &hr);
    // The new object starts without a reference; this query takes the first one, which
    // m_pAllocator owns. If it fails nobody holds the object, hence the plain delete.
    hr = own->NonDelegatingQueryInterface(IID_IMemAllocator,
                                          reinterpret_cast<void **>(&m_pAllocator));
    if (FAILED(hr)) {
      delete own;
      return hr;
    }
  }
  // A second reference, for the caller to release.
  m_pAllocator->AddRef();
  *allocator = m_pAllocator;
  return S_OK;
}

// Reads the properties back from the allocator at the moment of the call, so later changes to the
// allocator do not show in NotifiedProperties.
STDMETHODIMP TestRendererPin::NotifyAllocator(IMemAllocator *allocator, BOOL readOnly) {
  HRESULT hr = CBaseInputPin::NotifyAllocator(allocator, readOnly);
  if (FAILED(hr)) return hr;
  ALLOCATOR_PROPERTIES props{};
  allocator->GetProperties(&props);
  std::lock_guard<std::mutex> lock(m_renderer->m_lock);
  m_renderer->m_notified = props;
  m_renderer->m_notifiedAllocator = allocator;
  return hr;
}

STDMETHODIMP TestRendererPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES *props) {
  if (!props) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_renderer->m_lock);
  if (!m_renderer->m_requirements) return E_NOTIMPL;
  *props = *m_renderer->m_requirements;
  return S_OK;
}

// Wake must follow the base call for the same reason as in BeginFlush: the blocked Receive has to
// find the changed flag when it looks.
HRESULT TestRendererPin::Inactive() {
  HRESULT hr = CBaseInputPin::Inactive();
  m_renderer->Wake();
  return hr;
}

// ---------------------------------------------------------------------------------------
// TestRenderer

TestRenderer::TestRenderer(const GUID &majortype, HRESULT *phr)
    : CBaseRenderingFilter(NAME("TestRenderer"), nullptr, &m_filterLock, GUID_NULL, phr),
      m_majortype(majortype) {
  m_pin = new TestRendererPin(this, &m_filterLock, phr);
}

// Held samples go first, while the pin and the state its allocator points to still exist. This
// filter deletes its pin itself.
TestRenderer::~TestRenderer() {
  ReleaseHeld();
  delete m_pin;
}

com::ComPtr<TestRenderer> TestRenderer::Create(const GUID &majortype) {
  HRESULT hr = S_OK;
  com::ComPtr<TestRenderer> renderer(new TestRenderer(majortype, &hr));
  // The constructors of the filter and the pin both report through hr. On failure the smart
  // pointer drops the half-built renderer.
  if (FAILED(hr)) return nullptr;
  return renderer;
}

CBasePin *TestRenderer::GetPin(int n) { return n == 0 ? m_pin : nullptr; }

IPin *TestRenderer::Pin() { return m_pin; }

// A list set by SetAcceptedTypes replaces the major type given to Create; that one counts when the
// list is empty or the connected override is on. One matching entry is enough, and the format
// block is not compared.
bool TestRenderer::Accepts(const CMediaType &mt, bool connected) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (connected && m_acceptWhileConnected) return FieldMatches(m_majortype, mt.majortype);
  if (m_accepted.empty()) return FieldMatches(m_majortype, mt.majortype);
  for (const CMediaType &pattern : m_accepted) {
    if (FieldMatches(pattern.majortype, mt.majortype) &&
        FieldMatches(pattern.subtype, mt.subtype) &&
        FieldMatches(pattern.formattype, mt.formattype))
      return true;
  }
  return false;
}

// Takes m_lock although it changes nothing. Without it the notification could fall between a
// waiter's test of the flags and its sleep, and be lost.
void TestRenderer::Wake() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_changed.notify_all();
}

void TestRenderer::SetAcceptedTypes(std::vector<CMediaType> types) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_accepted = std::move(types);
}

void TestRenderer::SetOfferedTypes(std::vector<CMediaType> types) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_offered = std::move(types);
}

void TestRenderer::SetAllocatorRequirements(const ALLOCATOR_PROPERTIES &props) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_requirements = props;
}

void TestRenderer::RefuseOwnAllocator() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_refuseOwnAllocator = true;
}

void TestRenderer::SetMinimumBufferSize(LONG bytes) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_minimumBufferSize = bytes;
}

void TestRenderer::AcceptEveryTypeWhileConnected() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_acceptWhileConnected = true;
}

void TestRenderer::KeepTypeWhileConnected() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_keepWhileConnected = true;
}

bool TestRenderer::KeepsType() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_keepWhileConnected;
}

// Turning this off affects later samples; those already held stay held until ReleaseHeld.
void TestRenderer::HoldSamples(bool hold) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_hold = hold;
}

void TestRenderer::ReleaseHeld() {
  std::vector<IMediaSample *> held;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    held.swap(m_held);
  }
  // Outside the lock: a release can wake an upstream thread that calls Receive at once.
  for (IMediaSample *sample : held) sample->Release();
}

size_t TestRenderer::HeldCount() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_held.size();
}

// The waits test m_block alone, so a new block point does not move a Receive that is already
// waiting.
void TestRenderer::BlockReceive(bool block, BlockPoint at) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_block = block;
    m_blockAt = at;
  }
  m_changed.notify_all();
}

bool TestRenderer::WaitUntilBlocked(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_changed.wait_for(lock, timeout, [this] { return m_blocked > 0; });
}

// Replaces an earlier type and what was left of its count.
void TestRenderer::AttachTypeToBuffers(const CMediaType &type, int count) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_attach = type;
  m_attachCount = count;
}

// Applies to recorded samples; a refused one keeps the refusal as its answer.
void TestRenderer::SetReceiveResult(HRESULT hr) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_receiveResult = hr;
}

HRESULT TestRenderer::SendQuality(Quality q) { return m_pin->PassNotify(q); }

std::vector<ReceivedSample> TestRenderer::Samples() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_samples;
}

size_t TestRenderer::SampleCount() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_samples.size();
}

std::vector<HRESULT> TestRenderer::Refusals() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_refusals;
}

std::vector<std::string> TestRenderer::Log() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_log;
}

// Replays the log with a running count. For sample, sample, eos, sample, eos the event "eos" gives
// 2 and 3. The count rises before the comparison, so "sample" itself gives 1, 2, 3.
std::vector<size_t> TestRenderer::SamplesAt(const std::string &event) {
  std::lock_guard<std::mutex> lock(m_lock);
  std::vector<size_t> counts;
  size_t samples = 0;
  for (const std::string &entry : m_log) {
    if (entry == "sample") ++samples;
    if (entry == event) counts.push_back(samples);
  }
  return counts;
}

std::vector<uint8_t> TestRenderer::AllBytes() {
  std::lock_guard<std::mutex> lock(m_lock);
  std::vector<uint8_t> all;
  for (const ReceivedSample &sample : m_samples)
    all.insert(all.end(), sample.bytes.begin(), sample.bytes.end());
  return all;
}

std::vector<Segment> TestRenderer::Segments() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_segments;
}

int TestRenderer::EndOfStreamCount() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_endOfStream;
}

int TestRenderer::BeginFlushCount() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_beginFlush;
}

int TestRenderer::EndFlushCount() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_endFlush;
}

CMediaType TestRenderer::ConnectionType() {
  CMediaType type;
  AM_MEDIA_TYPE mt{};
  if (m_pin->ConnectionMediaType(&mt) == S_OK) {
    type.Set(mt);
    // Set made its own copy, so the format block that came with mt is freed here.
    FreeMediaType(mt);
  }
  return type;
}

std::optional<ALLOCATOR_PROPERTIES> TestRenderer::NotifiedProperties() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_notified;
}

IMemAllocator *TestRenderer::NotifiedAllocator() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_notifiedAllocator;
}

bool TestRenderer::WaitForSamples(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_lock);
  // Samples are not cleared by a flush, so count is a total since creation. Enough samples already
  // recorded end the wait at once.
  return m_changed.wait_for(lock, timeout, [&] { return m_samples.size() >= count; });
}

bool TestRenderer::WaitForEndOfStream(int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_changed.wait_for(lock, timeout, [&] { return m_endOfStream >= count; });
}

bool TestRenderer::WaitForEndOfStreamAfterFlush(int flushes, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_lock);
  // An end before the first flush stores 0, so waiting for 1 ignores it. The initial -1 keeps a
  // wait for 0 from succeeding before the first end.
  return m_changed.wait_for(lock, timeout, [&] { return m_flushesBeforeLastEnd >= flushes; });
}

bool TestRenderer::WaitUntilInGetBuffer(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_changed.wait_for(lock, timeout, [&] { return m_inGetBuffer > 0; });
}

} // namespace tavrimo::testfilters
