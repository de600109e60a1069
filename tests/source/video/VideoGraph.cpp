#include "VideoGraph.h"

#include <algorithm>
#include <cstring>

#include "Reference.h"
#include "win32/debug.h"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace tavrimo::test {

// ---- The feed -------------------------------------------------------------------------------

namespace {
const CLSID CLSID_TestFeed = {0x7a1c0001, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
const CLSID CLSID_TestRenderer = {0x7a1c0002, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x02}};
} // namespace

FeedPin::FeedPin(FeedFilter *filter, CCritSec *lock, HRESULT *phr)
    : CBaseOutputPin(nullptr, filter, lock, phr, L"Out"), feed(filter) {}

HRESULT FeedPin::CheckMediaType(const CMediaType *mt) {
  return mt && *mt == feed->type ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT FeedPin::GetMediaType(int position, CMediaType *mt) {
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  *mt = feed->type;
  return S_OK;
}

HRESULT FeedPin::DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) {
  props->cBuffers = 4;
  props->cbBuffer = feed->bufferSize;
  ALLOCATOR_PROPERTIES actual{};
  return allocator->SetProperties(props, &actual);
}

FeedFilter::FeedFilter(const CMediaType &type, LONG bufferSize)
    : CBaseFilter(nullptr, nullptr, &lock, CLSID_TestFeed), type(type), bufferSize(bufferSize) {
  HRESULT hr = S_OK;
  pin = new FeedPin(this, &lock, &hr);
}

FeedFilter::~FeedFilter() { delete pin; }

HRESULT FeedFilter::Send(const uint8_t *data, size_t length, std::optional<REFERENCE_TIME> start,
                         std::optional<REFERENCE_TIME> stop) {
  IMediaSample *sample = nullptr;
  HRESULT hr = pin->GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  BYTE *bytes = nullptr;
  sample->GetPointer(&bytes);
  const size_t count = std::min(length, static_cast<size_t>(sample->GetSize()));
  if (count) std::memcpy(bytes, data, count);
  sample->SetActualDataLength(static_cast<LONG>(count));
  if (start) {
    REFERENCE_TIME s = *start, e = stop ? *stop : *start + 1;
    sample->SetTime(&s, stop ? &e : nullptr);
  }
  hr = pin->Deliver(sample);
  sample->Release();
  return hr;
}

// ---- The renderer ---------------------------------------------------------------------------

AttachingAllocator::AttachingAllocator(RecordingRenderer *renderer, HRESULT *phr)
    : CMemAllocator(nullptr, nullptr, phr), renderer(renderer) {}

STDMETHODIMP AttachingAllocator::GetBuffer(IMediaSample **buffer, REFERENCE_TIME *startTime,
                                           REFERENCE_TIME *endTime, DWORD flags) {
  {
    std::lock_guard<std::mutex> guard(renderer->mutex);
    ++renderer->waitingForBuffer;
    renderer->changed.notify_all();
  }
  HRESULT hr = CMemAllocator::GetBuffer(buffer, startTime, endTime, flags);
  std::lock_guard<std::mutex> guard(renderer->mutex);
  --renderer->waitingForBuffer;
  if (SUCCEEDED(hr) && renderer->attach && renderer->attachCount > 0) {
    (*buffer)->SetMediaType(&*renderer->attach);
    if (--renderer->attachCount == 0) renderer->attach.reset();
  }
  return hr;
}

STDMETHODIMP AttachingAllocator::SetProperties(ALLOCATOR_PROPERTIES *request,
                                               ALLOCATOR_PROPERTIES *actual) {
  ALLOCATOR_PROPERTIES asked = *request;
  asked.cbBuffer = std::max(asked.cbBuffer, renderer->minimumBufferSize);
  return CMemAllocator::SetProperties(&asked, actual);
}

RecordingPin::RecordingPin(RecordingRenderer *renderer, CCritSec *lock, HRESULT *phr)
    : CBaseInputPin(nullptr, renderer, lock, phr, L"In"), renderer(renderer) {}

RecordingPin::~RecordingPin() {
  if (ownAllocator) ownAllocator->Release();
}

HRESULT RecordingPin::CheckMediaType(const CMediaType *mt) {
  if (!mt || *mt->Type() != MEDIATYPE_Video) return VFW_E_TYPE_NOT_ACCEPTED;
  if (renderer->formatType != GUID_NULL && *mt->FormatType() != renderer->formatType && !IsConnected())
    return VFW_E_TYPE_NOT_ACCEPTED;
  // Types the renderer attaches to buffers are its own and always welcome.
  if (*mt->Subtype() == renderer->subtype || renderer->subtype == GUID_NULL || IsConnected())
    return S_OK;
  return VFW_E_TYPE_NOT_ACCEPTED;
}

STDMETHODIMP RecordingPin::GetAllocator(IMemAllocator **allocator) {
  if (!allocator) return E_POINTER;
  if (!ownAllocator) {
    HRESULT hr = S_OK;
    ownAllocator = new AttachingAllocator(renderer, &hr);
    ownAllocator->AddRef();
  }
  ownAllocator->AddRef();
  *allocator = ownAllocator;
  return S_OK;
}

STDMETHODIMP RecordingPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES *props) {
  if (renderer->requestedBuffers == 0) return E_NOTIMPL;
  *props = ALLOCATOR_PROPERTIES{};
  props->cBuffers = renderer->requestedBuffers;
  props->cbAlign = 1;
  return S_OK;
}

STDMETHODIMP RecordingPin::Receive(IMediaSample *sample) {
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  RecordedPicture picture;
  BYTE *bytes = nullptr;
  sample->GetPointer(&bytes);
  const LONG length = sample->GetActualDataLength();
  picture.bytes.assign(bytes, bytes + std::max<LONG>(length, 0));
  picture.timeResult = sample->GetTime(&picture.start, &picture.stop);
  picture.sync = sample->IsSyncPoint() == S_OK;
  picture.size = sample->GetSize();

  std::unique_lock<std::mutex> guard(renderer->mutex);
  picture.flushesBefore = renderer->flushes;
  renderer->pictures.push_back(std::move(picture));
  if (renderer->holding) {
    sample->AddRef();
    renderer->held.push_back(sample);
  }
  renderer->inReceive = true;
  renderer->changed.notify_all();
  renderer->changed.wait(guard, [&] {
    return !renderer->gateClosed || renderer->flushing || m_bInactive;
  });
  renderer->inReceive = false;
  return S_OK;
}

STDMETHODIMP RecordingPin::EndOfStream() {
  std::lock_guard<std::mutex> guard(renderer->mutex);
  ++renderer->endOfStreams;
  renderer->picturesAtEndOfStream.push_back(renderer->pictures.size());
  renderer->changed.notify_all();
  return S_OK;
}

STDMETHODIMP RecordingPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  {
    std::lock_guard<std::mutex> guard(renderer->mutex);
    renderer->picturesAtNewSegment.push_back(renderer->pictures.size());
  }
  return CBaseInputPin::NewSegment(start, stop, rate);
}

std::vector<size_t> RecordingRenderer::PicturesAtNewSegment() {
  std::lock_guard<std::mutex> guard(mutex);
  return picturesAtNewSegment;
}

STDMETHODIMP RecordingPin::BeginFlush() {
  {
    std::lock_guard<std::mutex> guard(renderer->mutex);
    renderer->flushing = true;
    renderer->changed.notify_all();
  }
  return CBaseInputPin::BeginFlush();
}

STDMETHODIMP RecordingPin::EndFlush() {
  {
    std::lock_guard<std::mutex> guard(renderer->mutex);
    renderer->flushing = false;
    ++renderer->flushes;
  }
  return CBaseInputPin::EndFlush();
}

HRESULT RecordingPin::Inactive() {
  const HRESULT hr = CBaseInputPin::Inactive();
  std::lock_guard<std::mutex> guard(renderer->mutex);
  renderer->changed.notify_all();
  return hr;
}

RecordingRenderer::RecordingRenderer(const GUID &subtype)
    : CBaseFilter(nullptr, nullptr, &lock, CLSID_TestRenderer), subtype(subtype) {
  HRESULT hr = S_OK;
  pin = new RecordingPin(this, &lock, &hr);
}

RecordingRenderer::~RecordingRenderer() {
  ReleaseHeld();
  delete pin;
}

std::vector<RecordedPicture> RecordingRenderer::Pictures() {
  std::lock_guard<std::mutex> guard(mutex);
  return pictures;
}

size_t RecordingRenderer::PictureCount() {
  std::lock_guard<std::mutex> guard(mutex);
  return pictures.size();
}

int RecordingRenderer::EndOfStreams() {
  std::lock_guard<std::mutex> guard(mutex);
  return endOfStreams;
}

std::vector<size_t> RecordingRenderer::PicturesAtEndOfStream() {
  std::lock_guard<std::mutex> guard(mutex);
  return picturesAtEndOfStream;
}

bool RecordingRenderer::WaitForEndOfStream(int count) {
  std::unique_lock<std::mutex> guard(mutex);
  return changed.wait_for(guard, kPatience, [&] { return endOfStreams >= count; });
}

bool RecordingRenderer::WaitForPictures(size_t count) {
  std::unique_lock<std::mutex> guard(mutex);
  return changed.wait_for(guard, kPatience, [&] { return pictures.size() >= count; });
}

void RecordingRenderer::HoldBuffers(bool hold) {
  std::lock_guard<std::mutex> guard(mutex);
  holding = hold;
}

void RecordingRenderer::ReleaseHeld() {
  std::vector<IMediaSample *> samples;
  {
    std::lock_guard<std::mutex> guard(mutex);
    samples.swap(held);
  }
  for (IMediaSample *sample : samples) sample->Release();
}

void RecordingRenderer::CloseGate() {
  std::lock_guard<std::mutex> guard(mutex);
  gateClosed = true;
}

void RecordingRenderer::OpenGate() {
  std::lock_guard<std::mutex> guard(mutex);
  gateClosed = false;
  changed.notify_all();
}

bool RecordingRenderer::WaitUntilInReceive() {
  std::unique_lock<std::mutex> guard(mutex);
  return changed.wait_for(guard, kPatience, [&] { return inReceive; });
}

void RecordingRenderer::AttachToNextBuffers(const CMediaType &type, int count) {
  std::lock_guard<std::mutex> guard(mutex);
  attach = type;
  attachCount = count;
}

bool RecordingRenderer::WaitUntilWaitingForBuffer() {
  std::unique_lock<std::mutex> guard(mutex);
  return changed.wait_for(guard, kPatience, [&] { return waitingForBuffer > 0; });
}

// ---- The graph ------------------------------------------------------------------------------

VideoGraph::VideoGraph(const CMediaType &input, size_t largestSample, const GUID &outputSubtype)
    : decoder(new VideoDecoderProbe(&constructed)), decoderHold(decoder),
      feed(new FeedFilter(input, static_cast<LONG>(std::max<size_t>(largestSample, 1)))),
      feedHold(feed), renderer(new RecordingRenderer(outputSubtype)), rendererHold(renderer) {
  events.AddFilter(feed, L"feed");
  events.AddFilter(decoder, L"decoder");
  events.AddFilter(renderer, L"renderer");
}

VideoGraph::~VideoGraph() {
  renderer->OpenGate();
  Stop();
  renderer->ReleaseHeld();
  feed->GetPin(0)->Disconnect();
  DecoderInput()->Disconnect();
  DecoderOutput()->Disconnect();
  renderer->Pin()->Disconnect();
  feed->JoinFilterGraph(nullptr, nullptr);
  decoder->JoinFilterGraph(nullptr, nullptr);
  renderer->JoinFilterGraph(nullptr, nullptr);
}

HRESULT VideoGraph::ConnectInput() { return feed->GetPin(0)->Connect(DecoderInput(), &feed->type); }

HRESULT VideoGraph::ConnectOutput(const CMediaType *exact) {
  return DecoderOutput()->Connect(renderer->Pin(), exact);
}

HRESULT VideoGraph::Connect(const CMediaType *exact) {
  HRESULT hr = ConnectInput();
  if (FAILED(hr)) return hr;
  return ConnectOutput(exact);
}

HRESULT VideoGraph::Pause() {
  HRESULT hr = renderer->Pause();
  if (SUCCEEDED(hr)) hr = decoder->Pause();
  if (SUCCEEDED(hr)) hr = feed->Pause();
  return hr;
}

HRESULT VideoGraph::Stop() {
  const HRESULT r = renderer->Stop();
  const HRESULT d = decoder->Stop();
  const HRESULT f = feed->Stop();
  return FAILED(d) ? d : FAILED(r) ? r : f;
}

// ---- Pictures -------------------------------------------------------------------------------

AVPixelFormat ReferenceFormatOfRow(int row) {
  return static_cast<AVPixelFormat>(VideoOutputFormatTable[row].pixelFormat);
}

std::vector<uint8_t> TightPicture(const std::vector<uint8_t> &received, int row, int width,
                                  int height) {
  const PictureLayout layout = VideoOutputFormatTable[row].layout;
  if (layout == PictureLayout::Planar420VFirst) {
    // Into the reference's order: Y, U, V.
    const size_t luma = static_cast<size_t>(width) * height;
    const size_t chroma = static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
    if (received.size() != luma + 2 * chroma) return received;
    std::vector<uint8_t> tight(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(luma));
    const auto v = received.begin() + static_cast<std::ptrdiff_t>(luma);
    tight.insert(tight.end(), v + static_cast<std::ptrdiff_t>(chroma), received.end());
    tight.insert(tight.end(), v, v + static_cast<std::ptrdiff_t>(chroma));
    return tight;
  }
  if (layout != PictureLayout::Packed) return received;
  // Whole pixel groups: a 4:2:2 row of an odd width ends in a complete U Y V Y group.
  const size_t rowBytes =
      static_cast<size_t>(av_image_get_linesize(ReferenceFormatOfRow(row), width, 0));
  const size_t stride = (rowBytes + 3) & ~size_t{3};
  std::vector<uint8_t> tight;
  for (size_t r = 0; r < static_cast<size_t>(height); ++r) {
    if (r * stride + rowBytes > received.size()) break;
    const auto from = received.begin() + static_cast<std::ptrdiff_t>(r * stride);
    tight.insert(tight.end(), from, from + static_cast<std::ptrdiff_t>(rowBytes));
  }
  return tight;
}

CMediaType FixtureInputType(bool mpeg1, int width, int height) {
  return MpegVideoType(mpeg1 ? MEDIASUBTYPE_MPEG1Payload : MEDIASUBTYPE_MPEG2_VIDEO,
                       mpeg1 ? FORMAT_MPEGVideo : FORMAT_MPEG2Video, width, height);
}

// ---- Debugger output ------------------------------------------------------------------------

DebugCapture::DebugCapture() {
  win32::SetDebugSink([this](const std::string &text) {
    std::lock_guard<std::mutex> guard(mutex);
    texts.push_back(text);
  });
}

DebugCapture::~DebugCapture() { win32::SetDebugSink({}); }

int DebugCapture::Count(const std::string &text) {
  std::lock_guard<std::mutex> guard(mutex);
  return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

} // namespace tavrimo::test
