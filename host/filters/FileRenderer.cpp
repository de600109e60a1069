/*
 * Turns the samples delivered to one input pin into an output file, or into counts alone when no
 * file is open. The pin's Receive passes each sample to Render, which drops what lies before the
 * segment or past a limit, writes the header ahead of the first sample and leaves the bytes to the
 * virtual WriteSample. End of stream, Stop and Complete all go through Finish. receiveLock_ keeps
 * deliveries apart from opening, finishing and restarting, and is taken after filterLock_ where
 * both are held; statsMutex_ guards the counts and the error text, so they can be read while a
 * write waits.
 */
#include "filters/FileRenderer.h"

#include <algorithm>
#include <cstdint>
#include <new>

namespace tavrimo::host {

FileRendererInputPin::FileRendererInputPin(FileRenderer *renderer, CCritSec *lock, HRESULT *phr,
                                           LPCWSTR name)
    : CBaseInputPin(NAME("file renderer input"), renderer, lock, phr, name), renderer_(renderer) {}

HRESULT FileRendererInputPin::CheckMediaType(const CMediaType *mt) {
  if (!mt) return E_POINTER;
  // A file has one format, written in its header: once connected, the type stays, and an
  // upstream filter whose stream changes converts to it.
  if (IsConnected() && !(*mt == m_mt)) {
    refusal_ = "the file already has its format";
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  // An empty text means the type is taken; any other is kept for ReceiveConnection to trace.
  refusal_ = renderer_->RefusalOf(*mt);
  return refusal_.empty() ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT FileRendererInputPin::GetMediaType(int position, CMediaType *mt) {
  if (position < 0) return E_INVALIDARG;
  if (!mt) return E_POINTER;
  const HRESULT hr = renderer_->ProposedType(position, mt);
  if (hr == S_OK && renderer_->trace_) renderer_->trace_->Proposed(this, position, *mt);
  return hr;
}

STDMETHODIMP FileRendererInputPin::ReceiveConnection(IPin *connector, const AM_MEDIA_TYPE *mt) {
  // The base class can refuse before it reaches CheckMediaType, for instance when the pin is
  // already connected, and an older reason would then be traced with the new refusal.
  refusal_.clear();
  const HRESULT hr = CBaseInputPin::ReceiveConnection(connector, mt);
  if (renderer_->trace_ && connector && mt) {
    renderer_->trace_->Offered(connector, this, *mt, hr, SUCCEEDED(hr) ? nullptr : this, refusal_);
    // The connection is the upstream pin's to make; the renderer sees it end only when taken.
    if (SUCCEEDED(hr)) renderer_->trace_->Connected(connector, this, hr);
  }
  return hr;
}

STDMETHODIMP FileRendererInputPin::Receive(IMediaSample *sample) {
  CAutoLock lock(&renderer_->receiveLock_);
  HRESULT hr = CBaseInputPin::Receive(sample);
  // S_FALSE, the answer during a flush, is returned here too, so such a sample reaches neither the
  // logs nor the file.
  if (hr != S_OK) return hr;
  if (renderer_->timestamps_) renderer_->timestamps_->Record(renderer_->timestampStream_, sample);
  if (renderer_->decodeTrace_)
    renderer_->decodeTrace_->Record(renderer_->traceLane_, SampleRecord::Of(sample));
  // No exception crosses the pin's COM boundary: a renderer that runs out of memory (a picture
  // kept to repeat, a buffer) fails the run with one line, as a write that fails does.
  try {
    return renderer_->Render(sample);
  } catch (const std::bad_alloc &) {
    return renderer_->Fail(E_OUTOFMEMORY, "no memory left to write " + renderer_->path_);
  }
}

STDMETHODIMP FileRendererInputPin::EndOfStream() {
  CAutoLock lock(&renderer_->receiveLock_);
  if (HRESULT hr = CheckStreaming(); hr != S_OK) return hr;
  try {
    return renderer_->RenderEndOfStream();
  } catch (const std::bad_alloc &) {
    return renderer_->Fail(E_OUTOFMEMORY, "no memory left to finish " + renderer_->path_);
  }
}

// receiveLock_ is not taken here: a delivery waiting in WriteSample holds it, and this call is
// what ends that wait. The flag is set before StreamEnded so that a woken wait finds it set.
STDMETHODIMP FileRendererInputPin::BeginFlush() {
  // A delivery waiting in the renderer lets go, so that the flush can reach it.
  renderer_->stopping_ = true;
  renderer_->StreamEnded();
  return CBaseInputPin::BeginFlush();
}

STDMETHODIMP FileRendererInputPin::EndFlush() {
  // Waits until the interrupted delivery has left Render; only then is the timing restarted and
  // the flag cleared.
  CAutoLock lock(&renderer_->receiveLock_);
  renderer_->ResetEndOfStream();
  renderer_->RestartTiming(false);
  renderer_->stopping_ = false;
  return CBaseInputPin::EndFlush();
}

STDMETHODIMP FileRendererInputPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop,
                                              double rate) {
  CAutoLock lock(&renderer_->receiveLock_);
  renderer_->SetSegmentStart(start);
  return CBaseInputPin::NewSegment(start, stop, rate);
}

FileRenderer::FileRenderer(LPCTSTR name, REFCLSID clsid, LPCWSTR pinName,
                           OutputTimeline::Stream stream)
    : CBaseRenderingFilter(name, nullptr, &filterLock_, clsid), stream_(stream) {
  HRESULT hr = S_OK;
  pin_ = std::make_unique<FileRendererInputPin>(this, &filterLock_, &hr, pinName);
}

FileRenderer::~FileRenderer() { file_.Close(); }

HRESULT FileRenderer::Close() {
  if (HRESULT hr = Complete(); FAILED(hr)) return hr;
  CAutoLock receive(&receiveLock_);
  std::string why;
  if (HRESULT hr = OutputFile::Commit({&file_}, &why); FAILED(hr)) return Fail(hr, why);
  return S_OK;
}

HRESULT FileRenderer::Complete() {
  CAutoLock receive(&receiveLock_);
  HRESULT hr = Finish();
  HRESULT closed = file_.Complete();
  // The file is completed even when Finish failed, and the error from Finish is the one returned.
  if (FAILED(closed) && SUCCEEDED(hr)) hr = Fail(closed, file_.Error());
  return hr;
}

void FileRenderer::Discard() {
  CAutoLock receive(&receiveLock_);
  file_.Discard();
}

HRESULT FileRenderer::Open(const std::string &path) {
  CAutoLock lock(&filterLock_);
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  CAutoLock receive(&receiveLock_);
  path_ = path;
  headerWritten_ = false;
  if (path.empty()) {
    file_.Close();
    return S_OK;
  }
  HRESULT hr = file_.Open(path);
  std::lock_guard<std::mutex> stats(statsMutex_);
  // The text is set without Fail, so a file that cannot be opened sends no event and does not mark
  // the renderer as failed.
  error_ = FAILED(hr) ? file_.Error() : std::string();
  return hr;
}

CBasePin *FileRenderer::GetPin(int n) { return n == 0 ? pin_.get() : nullptr; }

RendererStats FileRenderer::Stats() const {
  std::lock_guard<std::mutex> lock(statsMutex_);
  return stats_;
}

std::string FileRenderer::ErrorMessage() const {
  std::lock_guard<std::mutex> lock(statsMutex_);
  return error_;
}

HRESULT FileRenderer::WriteSample(OutputFile *file, const BYTE *data, size_t length,
                                  const SampleTime &, const Written &room, Written *written) {
  // With a byte limit of 1000 and 900 written, room.bytes is 100, so a sample of 300 bytes is cut
  // to 100.
  const size_t bytes = static_cast<size_t>(std::min<uint64_t>(length, room.bytes));
  if (file)
    if (HRESULT hr = file->Write(data, bytes); FAILED(hr)) return hr;
  *written = {1, bytes};
  return S_OK;
}

REFERENCE_TIME FileRenderer::Reach(REFERENCE_TIME to) {
  if (!timeline_) return to;
  const REFERENCE_TIME allowed = timeline_->Claim(stream_, to);
  if (allowed < to) cutShort_ = true;
  return allowed;
}

void FileRenderer::NoteJump(REFERENCE_TIME at, REFERENCE_TIME by) {
  std::lock_guard<std::mutex> lock(statsMutex_);
  TimeJumps &jumps = stats_.jumps;
  // Jumps of +5 s and then -2 s give a count of 2, firstBy 5 s and unfilled 5 s: a step back
  // leaves no gap.
  if (jumps.count++ == 0) {
    jumps.firstAt = at;
    jumps.firstBy = by;
  }
  if (by > 0) jumps.unfilled += by;
}

HRESULT FileRenderer::Fail(HRESULT hr, const std::string &message) {
  {
    std::lock_guard<std::mutex> lock(statsMutex_);
    // The first error stands: later ones neither replace its text nor send a second event. The
    // mutex is not recursive, so callers must not hold it.
    if (stats_.failed) return hr;
    stats_.failed = true;
    error_ = message;
  }
  NotifyEvent(EC_ERRORABORT, hr, 0);
  return hr;
}

HRESULT FileRenderer::Render(IMediaSample *sample) {
  {
    std::lock_guard<std::mutex> lock(statsMutex_);
    if (stats_.failed) return E_FAIL;
  }
  BYTE *data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || !data) return E_POINTER;
  const LONG actual = sample->GetActualDataLength();
  // A negative length becomes 0, and one larger than the buffer is cut to the buffer's size.
  size_t length = actual > 0 ? std::min<size_t>(actual, sample->GetSize()) : 0;

  Written room{UINT64_MAX, UINT64_MAX};
  if (limit_ || byteLimit_ || ended_) {
    std::lock_guard<std::mutex> lock(statsMutex_);
    // Returning here once a limit is reached also keeps the subtractions below from wrapping: a
    // limit of 10 with 7 written leaves room for 3.
    if ((limit_ && stats_.samples >= limit_) || (byteLimit_ && stats_.bytes >= byteLimit_) ||
        ended_) {
      ++stats_.skipped;
      return S_OK;
    }
    if (limit_) room.samples = limit_ - stats_.samples;
    if (byteLimit_) room.bytes = byteLimit_ - stats_.bytes;
  }

  SampleTime time;
  const HRESULT timeResult = sample->GetTime(&time.start, &time.stop);
  time.hasStart = SUCCEEDED(timeResult);
  // GetTime succeeds with a code other than S_OK when the sample has a start but no stop time.
  time.hasStop = timeResult == S_OK;
  // For a segment starting at 10 s, a sample from 9.6 to 10.0 s is skipped and one from 9.8 to
  // 10.1 s is written whole. Without a stop time the start decides; without a start the sample is
  // written.
  if (skipBeforeSegment_ && segmentStart_ > 0 && time.hasStart &&
      (time.hasStop ? time.stop <= segmentStart_ : time.start < segmentStart_)) {
    std::lock_guard<std::mutex> lock(statsMutex_);
    ++stats_.skipped;
    return S_OK;
  }

  // The observer gets the sample's full length, even where the byte limit then cuts the write.
  if (observer_) observer_(data, length, time.start, time.hasStart);
  if (file_.IsOpen() && !headerWritten_) {
    // Set before the attempt, so that Finish does not write a header again after a failure.
    headerWritten_ = true;
    if (HRESULT hr = WriteHeader(file_); FAILED(hr))
      return Fail(hr, file_.Error().empty() ? "cannot write the header" : file_.Error());
  }
  // statsMutex_ is free during WriteSample, which may wait and may call NoteJump or Fail, both of
  // which lock it.
  Written written;
  if (HRESULT hr =
          WriteSample(file_.IsOpen() ? &file_ : nullptr, data, length, time, room, &written);
      FAILED(hr)) {
    // WriteSample may have said what went wrong already; a system error says it here.
    const std::string message = file_.Error();
    if (!message.empty()) return Fail(hr, message);
    return ErrorMessage().empty() ? Fail(hr, "cannot write to " + path_) : hr;
  }
  bool limitReached = false;
  {
    std::lock_guard<std::mutex> lock(statsMutex_);
    stats_.samples += written.samples;
    stats_.bytes += written.bytes;
    stats_.duration = PlayingTime(stats_.samples, stats_.bytes);
    if (time.hasStart) stats_.lastTime = time.start;
    limitReached = (limit_ && stats_.samples >= limit_) ||
                   (byteLimit_ && stats_.bytes >= byteLimit_) || cutShort_;
  }
  // Kept until Pause leaves the stopped state, so a flush does not reopen an output that the
  // timeline ended.
  ended_ = ended_ || cutShort_;
  // S_OK still goes upstream after this, so the source keeps delivering to the other stream's
  // renderer undisturbed; the end of stream it sends later finds endOfStream set.
  if (limitReached) RenderEndOfStream();
  return S_OK;
}

// Runs several times on one open file, at end of stream, at Stop and in Complete, so a FinishFile
// override must bear being repeated.
HRESULT FileRenderer::Finish() {
  if (!file_.IsOpen()) return S_OK;
  {
    std::lock_guard<std::mutex> lock(statsMutex_);
    // statsMutex_ stays locked through this branch, so FinishFile must not call Stats, NoteJump or
    // Fail from here.
    if (stats_.failed) {
      // The error has been reported; what was written still gets a header that fits it.
      FinishFile(file_);
      return file_.Flush();
    }
  }
  if (!headerWritten_) {
    headerWritten_ = true;
    if (HRESULT hr = WriteHeader(file_); FAILED(hr)) return Fail(hr, file_.Error());
  }
  if (HRESULT hr = FinishFile(file_); FAILED(hr))
    return Fail(hr, file_.Error().empty() ? "cannot finish " + path_ : file_.Error());
  if (HRESULT hr = file_.Flush(); FAILED(hr)) return Fail(hr, file_.Error());
  return S_OK;
}

HRESULT FileRenderer::RenderEndOfStream() {
  StreamEnded();
  HRESULT hr = Finish();
  {
    std::lock_guard<std::mutex> lock(statsMutex_);
    // EC_COMPLETE goes out once, whether a limit or the source ended the stream first; EndFlush
    // allows it again.
    if (stats_.endOfStream) return S_OK;
    stats_.endOfStream = true;
  }
  // A failed file has been reported with EC_ERRORABORT already; the graph still learns
  // that this stream has ended.
  NotifyEvent(EC_COMPLETE, SUCCEEDED(hr) ? S_OK : hr,
              reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter *>(this)));
  return S_OK;
}

void FileRenderer::ResetEndOfStream() {
  std::lock_guard<std::mutex> lock(statsMutex_);
  stats_.endOfStream = false;
}

STDMETHODIMP FileRenderer::Stop() {
  // A delivery waiting in WriteSample holds the receive lock: it lets go first.
  stopping_ = true;
  StreamEnded();
  HRESULT hr = CBaseFilter::Stop();
  // Taken after the base class has stopped, when new deliveries are refused, so Finish comes after
  // the last write.
  CAutoLock receive(&receiveLock_);
  Finish();
  return hr;
}

STDMETHODIMP FileRenderer::Pause() {
  {
    CAutoLock lock(&filterLock_);
    // Going from running to paused keeps the timing and the cut; only a start from stopped clears
    // them.
    if (IsStopped()) {
      CAutoLock receive(&receiveLock_);
      RestartTiming(true);
      cutShort_ = ended_ = false;
      stopping_ = false;
    }
  }
  return CBaseRenderingFilter::Pause();
}

} // namespace tavrimo::host
