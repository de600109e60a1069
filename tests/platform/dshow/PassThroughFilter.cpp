/*
 * A transform filter for tests that copies input samples to the output unchanged and logs the
 * calls the base class makes into it. Tests set the answers in advance through the setters; the
 * overrides first record their name and the lock state, then return the prepared answer or pass
 * the call on to CTransformFilter. Settings, log and observations share m_lock, which is not
 * recursive, so Record must be called before an override takes it. Input samples can be held back
 * with an extra reference, which is dropped on StopStreaming or EndFlush.
 */
#include "PassThroughFilter.h"

#include <algorithm>
#include <cstring>

#include "MediaTypes.h"

namespace dshowtest {

namespace {
// The leading space lets the result be appended directly, giving log names such as "SetMediaType
// in".
const char *Direction(PIN_DIRECTION direction) {
  return direction == PINDIR_INPUT ? " in" : " out";
}
} // namespace

// Until SetOutputTypes replaces the list, one RGB32 video type is offered. No lock is needed as no
// other thread can know the object yet.
PassThroughFilter::PassThroughFilter()
    : CTransformFilter(NAME("PassThroughFilter"), nullptr, GUID_NULL) {
  m_outputs.push_back(tavrimo::testfilters::BareType(MEDIATYPE_Video, MEDIASUBTYPE_RGB32));
}

// The new object starts with a count of zero, and the ComPtr takes the first reference, so the
// last release deletes the filter.
tavrimo::com::ComPtr<PassThroughFilter> PassThroughFilter::Create() {
  return tavrimo::com::ComPtr<PassThroughFilter>(new PassThroughFilter());
}

void PassThroughFilter::SetInputMajorType(const GUID &type) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_inputMajor = type;
}

void PassThroughFilter::SetOutputTypes(std::vector<CMediaType> types) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_outputs = std::move(types);
}

// These are minimums: DecideBufferSize uses the larger of each value and what it was asked for.
void PassThroughFilter::SetOutputBuffers(LONG count, LONG size) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_bufferCount = count;
  m_bufferSize = size;
}

// Adds to the results still waiting. Each Transform takes one from the front, and once the queue
// is empty Transform returns S_OK: after queueing S_FALSE and E_FAIL, the third call gives S_OK.
void PassThroughFilter::QueueTransformResults(std::vector<HRESULT> results) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_transformResults.insert(m_transformResults.end(), results.begin(), results.end());
}

void PassThroughFilter::SetAlterQualityResult(HRESULT hr) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_alterQuality = hr;
}

void PassThroughFilter::SetStartStreamingResult(HRESULT hr) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_startStreaming = hr;
}

// Turning this off only stops further holding. Samples already held stay referenced until
// StopStreaming or EndFlush.
void PassThroughFilter::HoldInput(bool hold) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_holdInput = hold;
}

// Returns a copy made under the lock, so a test can inspect it while streaming threads keep
// logging.
std::vector<Call> PassThroughFilter::Calls() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_calls;
}

std::vector<std::string> PassThroughFilter::CallNames() {
  std::lock_guard<std::mutex> lock(m_lock);
  std::vector<std::string> names;
  for (const Call &call : m_calls) names.push_back(call.name);
  return names;
}

// Clears the log alone; queued results, quality messages and the other observations stay.
void PassThroughFilter::ClearCalls() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_calls.clear();
}

ALLOCATOR_PROPERTIES PassThroughFilter::RequestedProperties() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_requested;
}

ALLOCATOR_PROPERTIES PassThroughFilter::GrantedProperties() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_granted;
}

std::vector<Quality> PassThroughFilter::QualityMessages() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_quality;
}

bool PassThroughFilter::GetMediaTypeGotEmptyTypes() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_emptyTypesOnly;
}

HRESULT PassThroughFilter::InputStateAtStopStreaming() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_inputAtStop;
}

HRESULT PassThroughFilter::OutputSampleFor(IMediaSample *in, IMediaSample **out) {
  return InitializeOutputSample(in, out);
}

// The base class creates both pins on the first GetPin call, so asking for pin 0 makes m_pInput,
// and m_pOutput in OutputPin, valid. The returned pointer carries no added reference.
CTransformInputPin *PassThroughFilter::InputPin() {
  GetPin(0);
  return m_pInput;
}

CTransformOutputPin *PassThroughFilter::OutputPin() {
  GetPin(0);
  return m_pOutput;
}

IPin *PassThroughFilter::In() { return InputPin(); }

IPin *PassThroughFilter::Out() { return OutputPin(); }

// The lock checks run on the calling thread, before m_lock is taken, so each entry tells whether
// the filter and receive locks were held as the call came in.
void PassThroughFilter::Record(std::string name) {
  Call call{std::move(name), CritCheckIn(&m_csFilter) != FALSE, CritCheckIn(&m_csReceive) != FALSE};
  std::lock_guard<std::mutex> lock(m_lock);
  m_calls.push_back(std::move(call));
}

// Swaps the list out under the lock and releases outside it, because a Release can hand the buffer
// back to its allocator and run other code that must not find m_lock held.
void PassThroughFilter::ReleaseHeldInput() {
  std::vector<IMediaSample *> held;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    held.swap(m_heldInput);
  }
  for (IMediaSample *sample : held) sample->Release();
}

// The queued result is taken first and returned only after a successful copy. A failing copy
// returns its own error, and the queued result is used up all the same.
HRESULT PassThroughFilter::Transform(IMediaSample *in, IMediaSample *out) {
  Record("Transform");
  HRESULT result = S_OK;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_transformResults.empty()) {
      result = m_transformResults.front();
      m_transformResults.pop_front();
    }
    if (m_holdInput) {
      // The extra reference keeps the sample from going back to its allocator once the caller lets
      // go of it.
      in->AddRef();
      m_heldInput.push_back(in);
    }
  }
  BYTE *source = nullptr;
  BYTE *target = nullptr;
  if (FAILED(in->GetPointer(&source)) || FAILED(out->GetPointer(&target))) return E_POINTER;
  const LONG length = in->GetActualDataLength();
  // Checked before the copy, so 100 bytes of data never run into a 64-byte output buffer.
  if (length > out->GetSize()) return VFW_E_BUFFER_OVERFLOW;
  if (length > 0) std::memcpy(target, source, static_cast<size_t>(length));
  out->SetActualDataLength(length);
  return result;
}

HRESULT PassThroughFilter::CheckInputType(const CMediaType *mtIn) {
  Record("CheckInputType");
  std::lock_guard<std::mutex> lock(m_lock);
  return *mtIn->Type() == m_inputMajor ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

// An output type matches on major type and subtype only; the format block is not compared.
HRESULT PassThroughFilter::CheckTransform(const CMediaType *mtIn, const CMediaType *mtOut) {
  Record("CheckTransform");
  std::lock_guard<std::mutex> lock(m_lock);
  if (*mtIn->Type() != m_inputMajor) return VFW_E_TYPE_NOT_ACCEPTED;
  for (const CMediaType &offered : m_outputs)
    if (*offered.Type() == *mtOut->Type() && *offered.Subtype() == *mtOut->Subtype()) return S_OK;
  return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT PassThroughFilter::DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) {
  Record("DecideBufferSize");
  ALLOCATOR_PROPERTIES request = *props;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Stores the request as it arrived, before the configured minimums raise it.
    m_requested = *props;
    request.cBuffers = std::max(request.cBuffers, m_bufferCount);
    request.cbBuffer = std::max(request.cbBuffer, m_bufferSize);
  }
  ALLOCATOR_PROPERTIES actual{};
  // Called without m_lock, since the allocator is outside code.
  HRESULT hr = allocator->SetProperties(&request, &actual);
  if (FAILED(hr)) return hr;
  // SetProperties can succeed and still grant less than requested. That counts as a failure here,
  // and m_granted keeps its earlier value.
  if (actual.cBuffers < request.cBuffers || actual.cbBuffer < request.cbBuffer) return E_FAIL;
  std::lock_guard<std::mutex> lock(m_lock);
  m_granted = actual;
  return S_OK;
}

HRESULT PassThroughFilter::GetMediaType(int position, CMediaType *mt) {
  Record("GetMediaType " + std::to_string(position));
  std::lock_guard<std::mutex> lock(m_lock);
  // The flag is never set back here, so one call with a type already filled in is remembered, even
  // if its position is then refused.
  if (mt->majortype != GUID_NULL || mt->pbFormat || mt->cbFormat) m_emptyTypesOnly = false;
  if (position < 0) return E_INVALIDARG;
  // VFW_S_NO_MORE_ITEMS is a success code, so a FAILED check does not notice the end of the list.
  // With one type offered, position 1 already gives it.
  if (static_cast<size_t>(position) >= m_outputs.size()) return VFW_S_NO_MORE_ITEMS;
  return mt->Set(m_outputs[static_cast<size_t>(position)]);
}

HRESULT PassThroughFilter::StartStreaming() {
  Record("StartStreaming");
  std::lock_guard<std::mutex> lock(m_lock);
  return m_startStreaming;
}

HRESULT PassThroughFilter::StopStreaming() {
  Record("StopStreaming");
  // Asks the input pin at the moment streaming stops, before held samples are released, so a test
  // can see what state the pin was in.
  const HRESULT inputState = m_pInput->CheckStreaming();
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_inputAtStop = inputState;
  }
  ReleaseHeldInput();
  return S_OK;
}

HRESULT PassThroughFilter::AlterQuality(Quality q) {
  Record("AlterQuality");
  std::lock_guard<std::mutex> lock(m_lock);
  m_quality.push_back(q);
  return m_alterQuality;
}

HRESULT PassThroughFilter::SetMediaType(PIN_DIRECTION direction, const CMediaType *mt) {
  Record(std::string("SetMediaType") + Direction(direction));
  return CTransformFilter::SetMediaType(direction, mt);
}

HRESULT PassThroughFilter::CheckConnect(PIN_DIRECTION direction, IPin *pin) {
  Record(std::string("CheckConnect") + Direction(direction));
  return CTransformFilter::CheckConnect(direction, pin);
}

HRESULT PassThroughFilter::BreakConnect(PIN_DIRECTION direction) {
  Record(std::string("BreakConnect") + Direction(direction));
  return CTransformFilter::BreakConnect(direction);
}

HRESULT PassThroughFilter::CompleteConnect(PIN_DIRECTION direction, IPin *receivePin) {
  Record(std::string("CompleteConnect") + Direction(direction));
  return CTransformFilter::CompleteConnect(direction, receivePin);
}

// Recording comes before the base call, so "Receive" stands ahead of the "Transform" it leads to.
HRESULT PassThroughFilter::Receive(IMediaSample *sample) {
  Record("Receive");
  return CTransformFilter::Receive(sample);
}

HRESULT PassThroughFilter::EndOfStream() {
  Record("EndOfStream");
  return CTransformFilter::EndOfStream();
}

HRESULT PassThroughFilter::BeginFlush() {
  Record("BeginFlush");
  return CTransformFilter::BeginFlush();
}

HRESULT PassThroughFilter::EndFlush() {
  Record("EndFlush");
  // Held samples go back before the base class ends the flush, so their buffers are free when data
  // flows again.
  ReleaseHeldInput();
  return CTransformFilter::EndFlush();
}

HRESULT PassThroughFilter::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  Record("NewSegment");
  return CTransformFilter::NewSegment(start, stop, rate);
}

} // namespace dshowtest
