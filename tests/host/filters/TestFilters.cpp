#include "TestFilters.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "MediaTypes.h"

namespace tavrimo::host::test {

namespace {
// Long enough never to be reached by a test that works; short enough that a broken one ends.
constexpr auto kPatience = std::chrono::seconds(60);
} // namespace

// RecordingSink

class RecordingSink::SinkPin : public CBaseInputPin {
public:
  SinkPin(RecordingSink *sink, HRESULT *phr)
      : CBaseInputPin(NAME("recording sink input"), sink, &sink->lock_, phr, L"In"), sink_(sink) {}

  HRESULT CheckMediaType(const CMediaType *mt) override {
    return mt->majortype == sink_->majortype_ ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }

  STDMETHODIMP Receive(IMediaSample *sample) override {
    HRESULT hr = CBaseInputPin::Receive(sample);
    if (hr != S_OK) return hr;
    RecordedSample record;
    BYTE *data = nullptr;
    sample->GetPointer(&data);
    const LONG length = sample->GetActualDataLength();
    record.bytes.assign(data, data + std::max<LONG>(length, 0));
    const HRESULT times = sample->GetTime(&record.start, &record.stop);
    record.hasStart = SUCCEEDED(times);
    record.hasStop = times == S_OK;
    record.sync = sample->IsSyncPoint() == S_OK;
    record.discontinuity = sample->IsDiscontinuity() == S_OK;
    std::unique_lock<std::mutex> lock(sink_->mutex_);
    sink_->changed_.wait(lock, [&] { return sink_->gateOpen_ || sink_->flushing_; });
    if (sink_->flushing_) return S_FALSE;
    record.flushesBefore = sink_->beginFlushes_;
    sink_->samples_.push_back(std::move(record));
    sink_->changed_.notify_all();
    return S_OK;
  }

  STDMETHODIMP EndOfStream() override {
    std::lock_guard<std::mutex> lock(sink_->mutex_);
    ++sink_->endOfStreams_;
    if (!sink_->flushing_) sink_->flushesBeforeLastEnd_ = sink_->endFlushes_;
    sink_->changed_.notify_all();
    return S_OK;
  }

  STDMETHODIMP BeginFlush() override {
    {
      std::lock_guard<std::mutex> lock(sink_->mutex_);
      ++sink_->beginFlushes_;
      sink_->flushing_ = true;
      sink_->gateOpen_ = true;
      sink_->changed_.notify_all();
    }
    return CBaseInputPin::BeginFlush();
  }

  STDMETHODIMP EndFlush() override {
    {
      std::lock_guard<std::mutex> lock(sink_->mutex_);
      ++sink_->endFlushes_;
      sink_->flushing_ = false;
      sink_->changed_.notify_all();
    }
    return CBaseInputPin::EndFlush();
  }

  STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override {
    {
      std::lock_guard<std::mutex> lock(sink_->mutex_);
      sink_->segmentStarts_.push_back(start);
    }
    return CBaseInputPin::NewSegment(start, stop, rate);
  }

private:
  RecordingSink *sink_;
};

com::ComPtr<RecordingSink> RecordingSink::Create(const GUID &majortype) {
  return com::ComPtr<RecordingSink>(new RecordingSink(majortype));
}

RecordingSink::RecordingSink(const GUID &majortype)
    : CBaseFilter(NAME("recording sink"), nullptr, &lock_, GUID_NULL), majortype_(majortype) {
  HRESULT hr = S_OK;
  pin_ = std::make_unique<SinkPin>(this, &hr);
}

RecordingSink::~RecordingSink() = default;

CBasePin *RecordingSink::GetPin(int n) { return n == 0 ? pin_.get() : nullptr; }
IPin *RecordingSink::Pin() { return pin_.get(); }

std::vector<RecordedSample> RecordingSink::Samples() {
  std::lock_guard<std::mutex> lock(mutex_);
  return samples_;
}

std::vector<uint8_t> RecordingSink::AllBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t> all;
  for (const RecordedSample &s : samples_) all.insert(all.end(), s.bytes.begin(), s.bytes.end());
  return all;
}

int RecordingSink::EndOfStreams() {
  std::lock_guard<std::mutex> lock(mutex_);
  return endOfStreams_;
}
int RecordingSink::BeginFlushes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return beginFlushes_;
}
int RecordingSink::EndFlushes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return endFlushes_;
}
std::vector<REFERENCE_TIME> RecordingSink::SegmentStarts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return segmentStarts_;
}

bool RecordingSink::WaitForEndOfStreamAfterFlush(int flush) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kPatience, [&] { return flushesBeforeLastEnd_ >= flush; });
}

bool RecordingSink::WaitForEndOfStream(int count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kPatience, [&] { return endOfStreams_ >= count; });
}

bool RecordingSink::WaitForSamples(size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kPatience, [&] { return samples_.size() >= count; });
}

void RecordingSink::SetGate(bool open) {
  std::lock_guard<std::mutex> lock(mutex_);
  gateOpen_ = open;
  changed_.notify_all();
}

// BufferSource

class BufferSource::SourcePin : public CBaseOutputPin {
public:
  SourcePin(BufferSource *source, HRESULT *phr, std::vector<CMediaType> types, LONG bufferSize)
      : CBaseOutputPin(NAME("buffer source output"), source, &source->lock_, phr, L"Out"),
        types_(std::move(types)), bufferSize_(bufferSize) {}

  HRESULT CheckMediaType(const CMediaType *mt) override {
    for (const CMediaType &type : types_)
      if (type.majortype == mt->majortype && type.subtype == mt->subtype) return S_OK;
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetMediaType(int position, CMediaType *mt) override {
    if (position < 0) return E_INVALIDARG;
    if (position >= static_cast<int>(types_.size())) return VFW_S_NO_MORE_ITEMS;
    return mt->Set(types_[position]);
  }
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) override {
    props->cBuffers = std::max<LONG>(props->cBuffers, 2);
    props->cbBuffer = std::max(props->cbBuffer, bufferSize_);
    if (props->cbAlign <= 0) props->cbAlign = 1;
    ALLOCATOR_PROPERTIES actual{};
    return allocator->SetProperties(props, &actual);
  }

private:
  std::vector<CMediaType> types_;
  LONG bufferSize_;
};

com::ComPtr<BufferSource> BufferSource::Create(std::vector<CMediaType> types, LONG bufferSize) {
  return com::ComPtr<BufferSource>(new BufferSource(std::move(types), bufferSize));
}

BufferSource::BufferSource(std::vector<CMediaType> types, LONG bufferSize)
    : CBaseFilter(NAME("buffer source"), nullptr, &lock_, GUID_NULL) {
  HRESULT hr = S_OK;
  pin_ = std::make_unique<SourcePin>(this, &hr, std::move(types), bufferSize);
}

BufferSource::~BufferSource() = default;

CBasePin *BufferSource::GetPin(int n) { return n == 0 ? pin_.get() : nullptr; }
IPin *BufferSource::Pin() { return pin_.get(); }

HRESULT BufferSource::Deliver(const std::vector<uint8_t> &bytes, const REFERENCE_TIME *start,
                              const REFERENCE_TIME *stop) {
  IMediaSample *sample = nullptr;
  HRESULT hr = pin_->GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  BYTE *data = nullptr;
  sample->GetPointer(&data);
  if (static_cast<LONG>(bytes.size()) > sample->GetSize()) {
    sample->Release();
    return E_INVALIDARG;
  }
  std::memcpy(data, bytes.data(), bytes.size());
  sample->SetActualDataLength(static_cast<LONG>(bytes.size()));
  REFERENCE_TIME s = start ? *start : 0, e = stop ? *stop : 0;
  sample->SetTime(start ? &s : nullptr, stop ? &e : nullptr);
  hr = pin_->Deliver(sample);
  sample->Release();
  return hr;
}

HRESULT BufferSource::DeliverEndOfStream() { return pin_->DeliverEndOfStream(); }

HRESULT BufferSource::DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop) {
  return pin_->DeliverNewSegment(start, stop, 1.0);
}

// Media types

namespace {
BITMAPINFOHEADER FilledHeader(DWORD compression, WORD bitCount, LONG width, LONG height) {
  BITMAPINFOHEADER header = testfilters::BitmapHeader(width, height, bitCount, compression);
  header.biSizeImage = static_cast<DWORD>(bitCount * width * std::abs(height) / 8);
  return header;
}
} // namespace

CMediaType VideoType(const GUID &subtype, DWORD compression, WORD bitCount, LONG width,
                     LONG height, REFERENCE_TIME avgTimePerFrame) {
  const BITMAPINFOHEADER header = FilledHeader(compression, bitCount, width, height);
  CMediaType mt = testfilters::VideoInfoType(subtype, FORMAT_VideoInfo, header, -1, avgTimePerFrame);
  mt.SetSampleSize(header.biSizeImage);
  return mt;
}

CMediaType VideoType2(const GUID &subtype, DWORD compression, WORD bitCount, LONG width,
                      LONG height, REFERENCE_TIME avgTimePerFrame, DWORD interlaceFlags,
                      DWORD aspectX, DWORD aspectY, DWORD controlFlags) {
  CMediaType mt = testfilters::VideoInfoType(subtype, FORMAT_VideoInfo2,
                                             FilledHeader(compression, bitCount, width, height),
                                             -1, avgTimePerFrame);
  auto *vih = reinterpret_cast<VIDEOINFOHEADER2 *>(mt.Format());
  vih->dwInterlaceFlags = interlaceFlags;
  vih->dwPictAspectRatioX = aspectX;
  vih->dwPictAspectRatioY = aspectY;
  vih->dwControlFlags = controlFlags;
  return mt;
}

CMediaType PcmType(WORD channels, DWORD rate, WORD bits) {
  return testfilters::AudioType(MEDIASUBTYPE_PCM, channels, rate, bits, WAVE_FORMAT_PCM);
}

// Files

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavrimo-host-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (char *made = mkdtemp(buffer.data())) dir_ = made;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::vector<uint8_t> ReadBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

} // namespace tavrimo::host::test
