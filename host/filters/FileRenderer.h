// The part the host's renderers share: one input pin, an optional output file, the counts for
// the summary, end of stream and write errors reported to the graph.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <streams.h>

#include "dshow/filter.h"
#include "filters/DecodeTrace.h"
#include "filters/NegotiationTrace.h"
#include "filters/OutputFile.h"
#include "filters/OutputTimeline.h"
#include "filters/TimestampLog.h"

namespace tavrimo::host {

// The times that lay further from where the output stood than it follows (OutputGap): each
// one a jump, the output going on from that sample.
struct TimeJumps {
  uint64_t count = 0;
  REFERENCE_TIME firstAt = 0;  // the first one's time, as the stream has it
  REFERENCE_TIME firstBy = 0;  // how far that lay after where the output stood (negative: before)
  REFERENCE_TIME unfilled = 0; // the gaps ahead that were not filled, in all
};

struct RendererStats {
  uint64_t samples = 0;        // pictures for video, buffers for audio, written or counted
  uint64_t bytes = 0;          // bytes of those samples (headers not included)
  uint64_t skipped = 0;        // samples that ended before the segment start
  REFERENCE_TIME duration = 0; // playing time of what was written, in 100 ns
  REFERENCE_TIME lastTime = 0; // the latest sample start time seen
  TimeJumps jumps;
  bool endOfStream = false;
  bool failed = false;
};

// A sample's times, as IMediaSample::GetTime gave them.
struct SampleTime {
  REFERENCE_TIME start = 0, stop = 0;
  bool hasStart = false, hasStop = false;
};

// What samples became in the output: pictures (or buffers of sound) and their bytes.
struct Written {
  uint64_t samples = 0;
  uint64_t bytes = 0;
};

class FileRenderer;

class FileRendererInputPin : public CBaseInputPin {
public:
  FileRendererInputPin(FileRenderer *renderer, CCritSec *lock, HRESULT *phr, LPCWSTR name);

  HRESULT CheckMediaType(const CMediaType *mt) override;
  // The renderer's preferred types, which a connection tries before the upstream pin's own.
  HRESULT GetMediaType(int position, CMediaType *mt) override;
  // Traced: each type an upstream pin tries, and the answer.
  STDMETHODIMP ReceiveConnection(IPin *connector, const AM_MEDIA_TYPE *mt) override;
  STDMETHODIMP Receive(IMediaSample *sample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

private:
  FileRenderer *renderer_;
  std::string refusal_; // why CheckMediaType last refused, for the trace
};

class FileRenderer : public CBaseRenderingFilter {
public:
  ~FileRenderer() override;

  // Writes to path ("-": standard output). Without a call the renderer only counts: it is the
  // null renderer. Call before the graph runs; on failure ErrorMessage() says why.
  HRESULT Open(const std::string &path);
  // Finishes the file (header sizes fixed up) and closes it; the destructors of the
  // renderers call it, so that their own FinishFile runs.
  HRESULT Close();
  // Finishes the file and closes it, whole, for OutputFile::Commit to give it its name with
  // the run's other outputs.
  HRESULT Complete();
  // Closes without keeping the file: the name asked for is left as it was (see OutputFile).
  void Discard();
  // The file, for OutputFile::Commit once the graph has stopped.
  OutputFile *Output() { return &file_; }
  bool IsNull() const { return !file_.IsOpen() && path_.empty(); }
  // Standard output ("-") gets a file format a pipe can read (Y4M, WAV) unless raw bytes are
  // asked for. Call before the graph runs.
  void SetRawOnStandardOutput(bool raw) { rawOnStandardOutput_ = raw; }
  bool ContainerOnStandardOutput() const { return path_ == "-" && !rawOnStandardOutput_; }
  const std::string &Path() const { return path_; }

  // Samples that end before the start of the current segment (the pictures and sound between
  // the key frame a seek resumes from and the time asked for) are counted but not written.
  // On by default.
  void SetSkipBeforeSegmentStart(bool skip) { skipBeforeSegment_ = skip; }

  // After `limit` samples (0: no limit) the renderer ends its stream as if the end had come:
  // the file is finished, the graph hears EC_COMPLETE, and later samples are only counted as
  // skipped. Call before the graph runs.
  void SetSampleLimit(uint64_t limit) { limit_ = limit; }
  // The same after `limit` bytes (0: no limit); the sample that crosses it is cut there.
  void SetByteLimit(uint64_t limit) { byteLimit_ = limit; }
  // Sees every sample that is written (or, for the null renderer, counted), on the streaming
  // thread, before the write. Call before the graph runs.
  using SampleObserver =
      std::function<void(const BYTE *data, size_t length, REFERENCE_TIME start, bool hasStart)>;
  void SetSampleObserver(SampleObserver observer) { observer_ = std::move(observer); }
  // Every sample received, written or not, goes into the log as `stream`. Call before the
  // graph runs.
  void SetTimestampLog(std::shared_ptr<TimestampLog> log, const char *stream) {
    timestamps_ = std::move(log);
    timestampStream_ = stream;
  }
  // The same into the decode trace, as what came out of a decoder. Call before the graph runs.
  void SetDecodeTrace(std::shared_ptr<DecodeTrace> trace, TraceLane lane) {
    decodeTrace_ = std::move(trace);
    traceLane_ = lane;
  }
  // Shows the types offered to the renderer and its answers; set before connecting.
  void SetTrace(std::shared_ptr<NegotiationTrace> trace) { trace_ = std::move(trace); }
  // Shared with the other stream's renderer: where the two files start (each renderer says
  // how it meets that instant) and, once they are to end together, where they end; this one
  // then ends its stream there, and later samples are counted as skipped. Without one the
  // output starts as its stream comes and ends with it. Call before the graph runs.
  void SetTimeline(std::shared_ptr<OutputTimeline> timeline) { timeline_ = std::move(timeline); }

  // Safe to call from any thread while the graph runs.
  RendererStats Stats() const;
  std::string ErrorMessage() const;

  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;

protected:
  FileRenderer(LPCTSTR name, REFCLSID clsid, LPCWSTR pinName, OutputTimeline::Stream stream);

  // Why the renderer does not take a media type, in a few words; empty when it takes it. The
  // connection type is the pin's CurrentMediaType().
  virtual std::string RefusalOf(const CMediaType &mt) = 0;
  // Types it asks for first, in order; none unless a renderer says otherwise.
  virtual HRESULT ProposedType(int position, CMediaType *mt) { return VFW_S_NO_MORE_ITEMS; }
  // Called once before the first sample is written (or at the end, when none came).
  virtual HRESULT WriteHeader(OutputFile &file) { return S_OK; }
  // Writes one sample, within `room`: as many times, and as much of it, as the output's timing
  // asks. `file` is null for the null renderer, which counts what it would write. The default
  // writes the bytes once, as they are.
  virtual HRESULT WriteSample(OutputFile *file, const BYTE *data, size_t length,
                              const SampleTime &time, const Written &room, Written *written);
  // The stream ended, stopped or is being flushed; called on any thread: a renderer lets go of
  // whatever waits for this stream.
  virtual void StreamEnded() {}
  // With the receive lock held, before the first sample of a run (fromStart) or of the stream
  // after a flush: a renderer that times its output starts afresh there.
  virtual void RestartTiming(bool fromStart) {}
  // At the end of stream and at stop: sizes in the header are fixed up here.
  virtual HRESULT FinishFile(OutputFile &file) { return S_OK; }
  // Playing time of everything written so far, for the summary.
  virtual REFERENCE_TIME PlayingTime(uint64_t samples, uint64_t bytes) = 0;

  const CMediaType &ConnectionType() { return pin_->CurrentMediaType(); }
  OutputTimeline *Timeline() const { return timeline_.get(); }
  // From WriteSample, before each picture or piece of sound: the output's playing time goes
  // on to `to` with it; how far it may (OutputTimeline::Claim). An answer short of `to` ends
  // the stream after this sample.
  REFERENCE_TIME Reach(REFERENCE_TIME to);
  // From WriteSample: a sample's time, `at`, lay `by` from where the output stood, beyond
  // what the output follows; it went where the output stood.
  void NoteJump(REFERENCE_TIME at, REFERENCE_TIME by);
  // True from a stop or a flush until the renderer runs again: a wait in WriteSample ends.
  bool Stopping() const { return stopping_.load(); }
  // Records the first error, tells the graph (EC_ERRORABORT) and refuses later samples.
  HRESULT Fail(HRESULT hr, const std::string &message);

private:
  friend class FileRendererInputPin;
  HRESULT Render(IMediaSample *sample);
  HRESULT RenderEndOfStream();
  void SetSegmentStart(REFERENCE_TIME start) { segmentStart_ = start; }
  void ResetEndOfStream();
  HRESULT Finish();

  CCritSec filterLock_;
  CCritSec receiveLock_;
  std::unique_ptr<FileRendererInputPin> pin_;
  OutputFile file_;
  std::string path_;
  bool headerWritten_ = false;
  bool skipBeforeSegment_ = true;
  bool rawOnStandardOutput_ = false;
  uint64_t limit_ = 0;
  uint64_t byteLimit_ = 0;
  SampleObserver observer_;
  std::shared_ptr<TimestampLog> timestamps_;
  std::shared_ptr<NegotiationTrace> trace_;
  const char *timestampStream_ = "";
  std::shared_ptr<DecodeTrace> decodeTrace_;
  TraceLane traceLane_ = TraceLane::VideoOut;
  std::shared_ptr<OutputTimeline> timeline_;
  OutputTimeline::Stream stream_;
  bool cutShort_ = false; // a claim was answered short: the output ends after this sample
  bool ended_ = false;    // it did: later samples of the run are skipped
  REFERENCE_TIME segmentStart_ = 0;
  std::atomic<bool> stopping_{false};

  mutable std::mutex statsMutex_;
  RendererStats stats_;
  std::string error_;
};

} // namespace tavrimo::host
