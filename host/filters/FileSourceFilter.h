// The host's file source: demultiplexes, with libavformat, a file of the formats this program
// reads (MPEG program and transport streams, DVD VOBs, elementary MPEG video, MPEG audio and
// AC-3, Matroska; anything else is refused, saying what it is) and offers the first
// MPEG-1/2 video stream and the first stream the audio decoder takes (or the ones asked for),
// with the media types a DirectShow MPEG-2 demultiplexer gives them. One thread reads the file
// and queues packets; each pin delivers from a thread of its own.
//
// It is not built on the base classes' CSource and CSourceStream: those give each pin a
// thread that pulls its next sample from the file on its own (FillBuffer), while here the two
// streams are interleaved in one file that one libavformat context reads in order, so one
// reader must hand each packet to the pin it belongs to. Queues between the reader and the
// pins' threads also let a seek flush both pins at once and keep a slow stream from stalling
// the other.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <streams.h>

#include "dshow/comptr.h"
#include "dshow/filter.h"
#include "filters/FfmpegPtr.h"
#include "filters/FileSourcePin.h"
#include "filters/InputFile.h"
#include "filters/NegotiationTrace.h"
#include "filters/SoundTrim.h"
#include "filters/SourceThread.h"
#include "filters/SourceTimeLine.h"

namespace tavrimo::host {

DEFINE_GUID(CLSID_FileSourceFilter, 0xDB7F7B53, 0xFF62, 0x4683, 0x89, 0xAD, 0x46, 0xAD, 0x83, 0xA1,
            0x38, 0xD6);

// Whole frames, as libavformat's parsers cut them; the container's payloads as they lie in the
// file, as a classic program-stream demultiplexer cuts them; or, for an elementary stream, the
// file's bytes in samples of a fixed size without times, as a plain file reader hands them out.
enum class Delivery { Frames, Packets, Chunks };

// Which stream of a kind the source delivers: the first the decoders take, the container's
// stream `number` (as the listing numbers them), or the `number`-th stream of the kind from 0
// (as ffmpeg's -map 0:a:N counts them).
struct StreamChoice {
  enum class By { FirstDecodable, Index, OfKind };
  By by = By::FirstDecodable;
  int number = 0;
};

// One stream of the file as the probe found it, decodable or not.
struct StreamInfo {
  int index = 0;
  std::string type;  // "video", "audio", "subtitle", "data"
  std::string codec; // libavcodec's name
  int width = 0, height = 0;
  double frameRate = 0;
  int sampleRate = 0, channels = 0, bits = 0;
  double seconds = -1; // -1: not known
  std::string language;
  // The type the source would offer the stream with; GUID_NULL majortype when the decoders
  // take no stream of its kind.
  CMediaType mediaType;
};

class FileSourceFilter : public CBaseFilter, public IMediaSeeking {
public:
  static com::ComPtr<FileSourceFilter> Create(Delivery delivery = Delivery::Frames);
  ~FileSourceFilter() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  // Opens path ("-": standard input) and makes the pins. Fails when the file cannot be opened or
  // read, is of a format this program does not read (VFW_E_UNKNOWN_FILE_TYPE), or holds no
  // stream the decoders take; ErrorMessage() then says which and why. Nothing but path is ever
  // opened: a file that names others (a playlist) is refused.
  HRESULT Load(const std::string &path);
  std::string ErrorMessage() const;
  Delivery GetDelivery() const { return delivery_; }
  // What the file holds, as Load found it: "mpeg2video video, dts audio".
  const std::string &StreamsDescription() const { return streams_; }
  // Every stream of the file, as Load found it (also when it failed for want of a stream the
  // decoders take).
  const std::vector<StreamInfo> &Streams() const { return streamInfo_; }
  // The size of the samples of Delivery::Chunks; set before Load.
  void SetChunkBytes(size_t bytes) { chunkBytes_ = bytes; }
  size_t ChunkBytes() const { return chunkBytes_; }
  // The streams to deliver; set before Load. A choice that names no stream of its kind fails
  // Load with E_INVALIDARG, one the decoders do not take with VFW_E_UNSUPPORTED_STREAM.
  void ChooseStreams(StreamChoice video, StreamChoice audio) {
    videoChoice_ = video;
    audioChoice_ = audio;
  }
  // Shows how the pins' connections are negotiated; set before connecting.
  void SetTrace(std::shared_ptr<NegotiationTrace> trace) { trace_ = std::move(trace); }
  NegotiationTrace *Trace() const { return trace_.get(); }
  // Told the bounds of the sound's own samples where the file gives them (an encoder's delay
  // and padding); set before the graph runs.
  void SetSoundTrim(std::shared_ptr<SoundTrim> trim) { soundTrim_ = std::move(trim); }

  // Where the next run starts, relative to the start of the file. While running it seeks:
  // the graph is flushed and delivery resumes from the key frame at or before start.
  HRESULT SetStartTime(REFERENCE_TIME start);
  // False for a stream that can be read only once, from its start (a pipe, standard input).
  bool CanSeek() const { return !input_ || input_->Seekable(); }
  // Length of the file, 0 when unknown.
  REFERENCE_TIME FileDuration() const { return duration_; }
  // The widest samples of the sound the file has shown, in bits: the pin's type's at Load,
  // then those of every DVD LPCM header read since (a stream may change to 24 bits inside).
  int WidestSoundBits() const { return widestSoundBits_.load(); }

  FileSourcePin *VideoPin() const;
  FileSourcePin *AudioPin() const;

  int GetPinCount() override;
  CBasePin *GetPin(int n) override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  // The base Run holds the filter lock when it calls Pause; taking the control lock first
  // keeps the order the same as everywhere else.
  STDMETHODIMP Run(REFERENCE_TIME start) override;

  // IMediaSeeking, in TIME_FORMAT_MEDIA_TIME only.
  STDMETHODIMP GetCapabilities(DWORD *capabilities) override;
  STDMETHODIMP CheckCapabilities(DWORD *capabilities) override;
  STDMETHODIMP IsFormatSupported(const GUID *format) override;
  STDMETHODIMP QueryPreferredFormat(GUID *format) override;
  STDMETHODIMP GetTimeFormat(GUID *format) override;
  STDMETHODIMP IsUsingTimeFormat(const GUID *format) override;
  STDMETHODIMP SetTimeFormat(const GUID *format) override;
  STDMETHODIMP GetDuration(LONGLONG *duration) override;
  STDMETHODIMP GetStopPosition(LONGLONG *stop) override;
  STDMETHODIMP GetCurrentPosition(LONGLONG *current) override;
  STDMETHODIMP ConvertTimeFormat(LONGLONG *target, const GUID *targetFormat, LONGLONG source,
                                 const GUID *sourceFormat) override;
  STDMETHODIMP SetPositions(LONGLONG *current, DWORD currentFlags, LONGLONG *stop,
                            DWORD stopFlags) override;
  STDMETHODIMP GetPositions(LONGLONG *current, LONGLONG *stop) override;
  STDMETHODIMP GetAvailable(LONGLONG *earliest, LONGLONG *latest) override;
  STDMETHODIMP SetRate(double rate) override;
  STDMETHODIMP GetRate(double *rate) override;
  STDMETHODIMP GetPreroll(LONGLONG *preroll) override;

private:
  friend class FileSourcePin;
  explicit FileSourceFilter(Delivery delivery);

  // For the pins' threads: a delivery that fails while the source stops or seeks is no error.
  bool Interrupted() const { return interrupted_.load(); }
  void SampleDelivered(REFERENCE_TIME start);

  HRESULT OpenContext(bool parse, FormatContextPtr *context, std::string *error) const;
  // An open or a probe that a stop or the program's interrupt ended: E_ABORT, and why.
  HRESULT InterruptedOpen(std::string *error) const;
  // Pause fails with E_OUTOFMEMORY when a thread of the run cannot start, ErrorMessage() naming
  // the thread and the system's reason; nothing of the run is then left running.
  HRESULT StartStreaming();
  // Starts each connected pin's thread on the segment, then the reading thread on `loop`.
  HRESULT StartThreads(REFERENCE_TIME segmentStart, REFERENCE_TIME segmentStop,
                       void (FileSourceFilter::*loop)());
  // Tells the threads to end: the reader's wait for a stream's bytes ends, the queues close.
  void TellThreadsToStop();
  void StopStreaming();
  HRESULT Seek(REFERENCE_TIME start, REFERENCE_TIME stop);
  void DemuxLoop();
  // Delivery::Chunks: the file read as it is, a sample of chunkBytes_ at a time.
  void ChunkLoop();
  struct Reader;
  bool ReadToStart(Reader &reader);
  // Reads on to the next packet of a stream that has a pin and moves it into a packet of its
  // own; null at the end of the file, after too many failed reads in a row, once interrupted,
  // or when no packet can be allocated.
  FileSourcePin *ReadPacket(Reader &reader, AVPacket *scratch, PacketPtr *owned);
  // The next packet in file order with the time line's verdict on its times; the reader holds
  // packets back while a time is in doubt. Null as ReadPacket.
  FileSourcePin *ReadTimed(Reader &reader, AVPacket *scratch, PacketPtr *owned,
                           LineVerdict *verdict);
  // A new time line for the packets read from here (after opening or seeking the context).
  void ResetLine(Reader &reader, bool fromStart) const;
  LinePacket LineTimes(const AVPacket &packet) const;
  // Says at -v what the time line made of a packet's times.
  void ReportLine(const AVPacket &packet, const LineVerdict &verdict) const;
  FileSourcePin *PinFor(Reader &reader, const AVPacket *packet);
  bool MakeSample(Reader &reader, FileSourcePin *pin, PacketPtr packet, const LineVerdict &verdict,
                  SourceSample *sample);
  void EndAll(Reader &reader);
  // Queues the sample (and the one before it) once its stream is admitted; false when the
  // pin's queue is closed.
  bool PushAdmitted(Reader &reader, FileSourcePin *pin, SourceSample &&sample);
  // Queues a sample for its pin. A whole sound frame waits for the frames that follow it to
  // join it; any other sample, for either pin, first sends the frames that wait. False when
  // a queue is closed.
  bool Send(Reader &reader, FileSourcePin *pin, SourceSample &&sample);
  bool SendHeld(Reader &reader);
  // Queues a sample for its pin with the type of its format when that is new downstream.
  bool Queue(Reader &reader, FileSourcePin *pin, SourceSample &&sample);
  // Queues a sample for its pin, waking every pin's thread first when it has to wait for room.
  bool PushTo(FileSourcePin *pin, SourceSample &&sample);
  // The first sample after a seek starts where its time belongs: at the video entry point, or
  // at the first whole sound frame.
  void StartAtWholeFrame(const FileSourcePin *pin, SourceSample &sample) const;
  // The pins for the chosen streams (-1: none of the kind), with the types their headers give.
  void MakePins(const AVFormatContext *probe, int videoIndex, int audioIndex,
                const StreamHeaders &headers);
  // The stream of `type` that `choice` names in the probed file (-1: none of the kind), or why
  // there is none.
  HRESULT ChooseStream(const AVFormatContext *probe, const StreamChoice &choice, AVMediaType type,
                       int *index, std::string *error) const;
  // Passes on the encoder's delay and padding that the packet's side data names.
  void NoteSoundTrim(const AVStream &stream, const AVPacket &packet,
                     const SourceSample &sample) const;
  // The packet's decode time on the samples' clock; false when it has none.
  bool DecodeTime(const AVPacket &packet, const LineVerdict &verdict, REFERENCE_TIME *time) const;

  CCritSec filterLock_;
  // One of Run, Pause, Stop, Load and a seek at a time; always taken before filterLock_.
  // Recursive because the base Run calls Pause.
  std::recursive_mutex controlMutex_;
  Delivery delivery_;
  size_t chunkBytes_ = 65536;
  StreamChoice videoChoice_, audioChoice_;
  std::shared_ptr<SoundTrim> soundTrim_;
  std::shared_ptr<NegotiationTrace> trace_;
  std::string path_;
  // Opened once by Load; each libavformat context reads through it, one at a time.
  std::unique_ptr<InputFile> input_;
  std::string streams_;
  std::vector<StreamInfo> streamInfo_;
  mutable std::mutex errorMutex_;
  std::string error_;

  std::unique_ptr<FileSourcePin> videoPin_;
  std::unique_ptr<FileSourcePin> audioPin_;
  std::vector<FileSourcePin *> pins_; // the pins that exist, video first

  int64_t origin_ = 0; // the file's earliest start, AV_TIME_BASE units
  REFERENCE_TIME duration_ = 0;
  // The DVD LPCM format the audio pin's type names (LpcmFormatCode; 0 for other sound).
  uint32_t soundFormat_ = 0;
  // Set once a sample has taken the sound to another format than the pin's type: the next
  // run's first sample then names its format again.
  bool soundFormatChanged_ = false;
  std::atomic<int> widestSoundBits_{0};
  std::atomic<REFERENCE_TIME> start_{0};
  std::atomic<REFERENCE_TIME> stop_{0}; // 0: to the end

  std::atomic<bool> interrupted_{false};
  // Set before the threads of a run start: the input is a file, read as fast as it can be,
  // not a pipe. Sound frames are then joined, and pins woken for several samples at a time.
  bool readingFile_ = true;
  std::atomic<REFERENCE_TIME> position_{0};
  FormatContextPtr context_; // the running demultiplexer; only its thread touches it
  SourceThread demuxThread_;
};

} // namespace tavrimo::host
