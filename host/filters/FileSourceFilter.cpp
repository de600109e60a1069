#include "filters/FileSourceFilter.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <limits>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/intreadwrite.h>
}

#include "filters/HostPlatform.h"

namespace tavrimo::host {

namespace {

constexpr AVRational kReferenceTimeBase = {1, 10000000};
constexpr REFERENCE_TIME kMaxTime = std::numeric_limits<REFERENCE_TIME>::max();
// Times the time line takes: far beyond 2^33 ticks of 90 kHz (a day), far within the range.
constexpr REFERENCE_TIME kMostTime = REFERENCE_TIME{1} << 60;
// How far the reader looks for a sequence header or an LPCM header while loading.
constexpr int kProbePackets = 2000;
// Packets of other streams kept while the reader looks for the key frame to resume from.
constexpr size_t kHeldSamples = 4096;
// av_read_frame failures in a row after which the file is taken to end there.
constexpr int kReadErrorsInARow = 32;
// The reading thread's stack: libavformat's demultiplexers and parsers, and the time line.
constexpr size_t kReaderStackBytes = size_t{2} << 20;

std::string Quoted(const std::string &path) { return "'" + path + "'"; }

// libavformat's demultiplexers of what this program reads: program streams (MPEG-1 system
// streams and DVD VOBs among them), transport streams, elementary MPEG video, MPEG audio
// (layers I to III) and AC-3, and Matroska, which carries the same streams with times as the
// recording gave them. None of them opens a resource other than its input.
constexpr const char *kDemultiplexers = "mpeg,mpegts,mpegvideo,mp3,ac3,matroska";
constexpr const char *kFormatsRead = "MPEG program and transport streams, DVD VOBs, elementary "
                                     "MPEG-1/2 video, MPEG audio and AC-3, Matroska";

bool IsFormatRead(const AVInputFormat *format) {
  return format && format->name && av_match_list(format->name, kDemultiplexers, ',') > 0;
}

// What a file of another format is, in the words of the refusal.
std::string FormatDescription(const AVInputFormat *format) {
  struct Known {
    const char *name;
    const char *description;
  };
  static const Known kKnown[] = {
      {"hls", "an HLS playlist"},
      {"concat", "a concat list (ffconcat)"},
      {"sdp", "an SDP session description"},
      {"dash", "a DASH manifest"},
  };
  const std::string name = format && format->name ? format->name : "";
  for (const Known &known : kKnown)
    if (name == known.name) return known.description;
  const char *longName = format && format->long_name ? format->long_name : name.c_str();
  return "in the format " + std::string(longName) + " (" + name + ")";
}

// No demultiplexer opens a resource of its own: the input is the one file the source opened.
int RefuseNestedOpen(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **) {
  return AVERROR(EPERM);
}

// libavformat's own waits (a resynchronisation, a probe) end once the source stops the read.
int InterruptRead(void *input) { return static_cast<const InputFile *>(input)->Interrupted(); }

// A file that is one stream's bytes and nothing else, which a plain reader may hand out as it
// is: raw MPEG video, MPEG audio or AC-3.
bool IsElementaryStream(const AVFormatContext *context) {
  if (context->nb_streams != 1 || !context->iformat || !context->iformat->name) return false;
  const std::string name = context->iformat->name;
  return name == "mpegvideo" || name == "mp3" || name == "ac3";
}

// The demultiplexer of an elementary stream whose name and first bytes agree on what it is: a
// sequence header in a .m1v, .m2v or .mpv file, an MPEG audio frame header or an ID3v2 tag in a
// .mp1, .mp2, .mp3 or .mpa file, an AC-3 sync word in a .ac3 file. Null for anything else, which
// libavformat then tells by its bytes alone (trying every demultiplexer it has), so that a name
// that lies never picks the demultiplexer.
const AVInputFormat *KnownElementaryFormat(const std::string &path, const uint8_t *head,
                                           size_t size) {
  const size_t dot = path.find_last_of("./\\");
  if (dot == std::string::npos || path[dot] != '.') return nullptr;
  std::string extension = path.substr(dot + 1);
  for (char &c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == "m1v" || extension == "m2v" || extension == "mpv") {
    if (BeginsWithFrame(StreamKind::Mpeg2Video, head, size))
      return av_find_input_format("mpegvideo");
  } else if (extension == "mp1" || extension == "mp2" || extension == "mp3" || extension == "mpa") {
    const bool tag = size >= 3 && head[0] == 'I' && head[1] == 'D' && head[2] == '3';
    if (tag || BeginsWithFrame(StreamKind::MpegAudio, head, size))
      return av_find_input_format("mp3");
  } else if (extension == "ac3") {
    if (BeginsWithFrame(StreamKind::Ac3Audio, head, size)) return av_find_input_format("ac3");
  }
  return nullptr;
}

// The streams a file holds, for the error that says none of them can be decoded.
std::string DescribeStreams(const AVFormatContext *context) {
  std::string text;
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    const AVCodecParameters *par = context->streams[i]->codecpar;
    const char *type = av_get_media_type_string(par->codec_type);
    if (!text.empty()) text += ", ";
    text += std::string(avcodec_get_name(par->codec_id)) + " " + (type ? type : "data");
  }
  return text.empty() ? "no streams" : text;
}

std::vector<StreamInfo> ListStreams(const AVFormatContext *context) {
  std::vector<StreamInfo> streams;
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    const AVStream *stream = context->streams[i];
    const AVCodecParameters *par = stream->codecpar;
    StreamInfo info;
    info.index = static_cast<int>(i);
    const char *type = av_get_media_type_string(par->codec_type);
    info.type = type ? type : "data";
    info.codec = avcodec_get_name(par->codec_id);
    info.width = par->width;
    info.height = par->height;
    const AVRational rate =
        stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && rate.num > 0 && rate.den > 0)
      info.frameRate = av_q2d(rate);
    info.sampleRate = par->sample_rate;
    info.channels = par->ch_layout.nb_channels;
    info.bits = par->bits_per_raw_sample ? par->bits_per_raw_sample : par->bits_per_coded_sample;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
      info.seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    else if (context->duration > 0)
      info.seconds = static_cast<double>(context->duration) / AV_TIME_BASE;
    if (const AVDictionaryEntry *language = av_dict_get(stream->metadata, "language", nullptr, 0))
      info.language = language->value;
    const StreamKind kind = ClassifyStream(par);
    if (IsVideo(kind))
      BuildVideoMediaType(stream, kind, {}, &info.mediaType);
    else if (kind != StreamKind::None)
      BuildAudioMediaType(stream, kind, LpcmHeader{}, &info.mediaType);
    streams.push_back(std::move(info));
  }
  return streams;
}

// The sequence header usually comes as extradata; else from the stream's first packets,
// which also give the DVD LPCM header.
StreamHeaders ReadStreamHeaders(AVFormatContext *probe, int videoIndex, int audioIndex) {
  StreamHeaders headers;
  if (videoIndex >= 0) {
    const AVCodecParameters *par = probe->streams[videoIndex]->codecpar;
    if (par->extradata && par->extradata_size > 0)
      headers.sequenceHeader = FindSequenceHeader(par->extradata, par->extradata_size, true);
  }
  const bool lpcm = audioIndex >= 0 &&
                    ClassifyStream(probe->streams[audioIndex]->codecpar) == StreamKind::LpcmAudio;
  bool needLpcm = lpcm;
  if ((videoIndex >= 0 && headers.sequenceHeader.empty()) || needLpcm) {
    PacketPtr packet(av_packet_alloc());
    for (int n = 0; packet && n < kProbePackets; ++n) {
      if (av_read_frame(probe, packet.get()) < 0) break;
      if (packet->stream_index == videoIndex && headers.sequenceHeader.empty())
        headers.sequenceHeader = FindSequenceHeader(packet->data, packet->size);
      if (packet->stream_index == audioIndex && needLpcm)
        needLpcm = !ParseLpcmHeader(packet->data, packet->size, &headers.lpcm);
      av_packet_unref(packet.get());
      if (!needLpcm && (videoIndex < 0 || !headers.sequenceHeader.empty())) break;
    }
  }
  if (lpcm && !headers.lpcm.bits) {
    const AVCodecParameters *par = probe->streams[audioIndex]->codecpar;
    headers.lpcm.bits = par->bits_per_coded_sample
                            ? par->bits_per_coded_sample
                            : (par->bits_per_raw_sample ? par->bits_per_raw_sample : 16);
  }
  return headers;
}

} // namespace

void FileSourceFilter::MakePins(const AVFormatContext *probe, int videoIndex, int audioIndex,
                                const StreamHeaders &headers) {
  HRESULT hr = S_OK;
  if (videoIndex >= 0) {
    const AVStream *stream = probe->streams[videoIndex];
    const StreamKind kind = ClassifyStream(stream->codecpar);
    CMediaType mt;
    if (SUCCEEDED(BuildVideoMediaType(stream, kind, headers.sequenceHeader, &mt))) {
      videoPin_ =
          std::make_unique<FileSourcePin>(this, &filterLock_, &hr, L"Video", mt, kind, stream->id);
      pins_.push_back(videoPin_.get());
    }
  }
  if (audioIndex >= 0) {
    const AVStream *stream = probe->streams[audioIndex];
    const StreamKind kind = ClassifyStream(stream->codecpar);
    CMediaType mt;
    if (SUCCEEDED(BuildAudioMediaType(stream, kind, headers.lpcm, &mt))) {
      audioPin_ =
          std::make_unique<FileSourcePin>(this, &filterLock_, &hr, L"Audio", mt, kind, stream->id);
      pins_.push_back(audioPin_.get());
    }
  }
}

struct FileSourceFilter::Reader {
  struct Route {
    bool known = false;
    FileSourcePin *pin = nullptr;
  };
  std::vector<Route> routes;         // by stream index of the running context
  std::vector<FileSourcePin *> pins; // the connected pins
  std::vector<bool> ended;           // by position in pins
  // After a start time, the streams other than the one resumed at its key frame wait for a
  // sample at or after that key frame's time; a container may lay their earlier packets far
  // behind in the file, and those must not come after the flush.
  std::vector<bool> waiting; // by position in pins
  REFERENCE_TIME resumeFrom = 0;
  // By position in pins: a waiting stream's latest sample that starts before the resume time
  // and ends after it, which holds the sound of that instant.
  std::vector<SourceSample> straddling;
  // Sound frames waiting for the frames that follow them to join them, and their pin.
  SourceSample held;
  FileSourcePin *heldPin = nullptr;
  // The time line of the packets read since the context was opened or sought, and the packets
  // it holds back, in file order, while a time is in doubt.
  struct Ahead {
    FileSourcePin *pin = nullptr;
    PacketPtr packet;
  };
  SourceTimeLine line;
  std::deque<Ahead> ahead;
  bool readAll = false; // the context has no packet more
  // By position in pins: a discontinuity that a packet left out could not carry.
  std::vector<bool> discontinuity;
  // By position in pins: the format of the stream's latest packet, and the one its samples are
  // in downstream (0: not known there, so the next sample names its own).
  std::vector<uint32_t> format;
  std::vector<uint32_t> sentFormat;

  size_t IndexOf(const FileSourcePin *pin) const {
    return static_cast<size_t>(std::find(pins.begin(), pins.end(), pin) - pins.begin());
  }
  // False for a sample of a waiting stream that comes before the resume time. The first one
  // admitted brings the sample before it along (into `before`) when that one may reach the
  // resume time, so that the stream covers the instant the other resumes at.
  bool Admit(const FileSourcePin *pin, SourceSample &sample, SourceSample *before) {
    const size_t i = IndexOf(pin);
    if (i >= waiting.size() || !waiting[i]) return true;
    if (straddling.size() < waiting.size()) straddling.resize(waiting.size());
    if (!sample.hasStart) return false;
    if (sample.start < resumeFrom) {
      if (sample.hasStop && sample.stop <= resumeFrom)
        straddling[i] = SourceSample{};
      else
        straddling[i] = std::move(sample);
      return false;
    }
    waiting[i] = false;
    *before = std::move(straddling[i]);
    straddling[i] = SourceSample{};
    return true;
  }
  bool AllEnded() const {
    return std::all_of(ended.begin(), ended.end(), [](bool e) { return e; });
  }
};

com::ComPtr<FileSourceFilter> FileSourceFilter::Create(Delivery delivery) {
  return com::ComPtr<FileSourceFilter>(new FileSourceFilter(delivery));
}

FileSourceFilter::FileSourceFilter(Delivery delivery)
    : CBaseFilter(NAME("file source"), nullptr, &filterLock_, CLSID_FileSourceFilter),
      delivery_(delivery) {}

FileSourceFilter::~FileSourceFilter() {
  TellThreadsToStop();
  StopStreaming();
  pins_.clear();
  videoPin_.reset();
  audioPin_.reset();
}

STDMETHODIMP FileSourceFilter::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking *>(this), ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

std::string FileSourceFilter::ErrorMessage() const {
  std::lock_guard<std::mutex> lock(errorMutex_);
  return error_;
}

FileSourcePin *FileSourceFilter::VideoPin() const { return videoPin_.get(); }
FileSourcePin *FileSourceFilter::AudioPin() const { return audioPin_.get(); }

int FileSourceFilter::GetPinCount() {
  CAutoLock lock(&filterLock_);
  return static_cast<int>(pins_.size());
}

CBasePin *FileSourceFilter::GetPin(int n) {
  CAutoLock lock(&filterLock_);
  return n >= 0 && n < static_cast<int>(pins_.size()) ? pins_[n] : nullptr;
}

HRESULT FileSourceFilter::InterruptedOpen(std::string *error) const {
  *error = "reading " + Quoted(path_) + " was interrupted";
  return E_ABORT;
}

HRESULT FileSourceFilter::OpenContext(bool parse, FormatContextPtr *context,
                                      std::string *error) const {
  AVFormatContext *raw = avformat_alloc_context();
  if (!raw) return E_OUTOFMEMORY;
  // Without its parsers libavformat hands out the container's payloads as they lie; the
  // fill-in of missing times works on whole frames, so it goes too.
  if (!parse) raw->flags |= AVFMT_FLAG_NOPARSE | AVFMT_FLAG_NOFILLIN;
  // Whole frames each carry their presentation time, as a splitter stamps them from the PES
  // headers: an elementary stream gives none for the first pictures, and libavformat finds
  // them from the frames that follow.
  else
    raw->flags |= AVFMT_FLAG_GENPTS;
  AVIOContext *io = input_->NewIoContext();
  if (!io) {
    avformat_free_context(raw);
    *error = Quoted(path_) + " cannot be read again from its start: it is a stream that "
                             "cannot seek, read once";
    return VFW_E_CANNOT_LOAD_SOURCE_FILTER;
  }
  // The input is read through the host's own I/O, which the source opened once; the name
  // still helps libavformat tell the format by its extension.
  raw->pb = io;
  // An elementary stream whose name and first bytes say what it is needs no probe.
  uint8_t head[4] = {};
  const int64_t headSize = input_->Read(head, sizeof head);
  const AVInputFormat *known =
      headSize > 0 ? KnownElementaryFormat(path_, head, static_cast<size_t>(headSize)) : nullptr;
  if (!input_->SeekTo(0)) {
    avformat_free_context(raw);
    FreeIoContext(&io);
    *error = Quoted(path_) + " cannot be read again from its start: it is a stream that "
                             "cannot seek, read once";
    return VFW_E_CANNOT_LOAD_SOURCE_FILTER;
  }
  // A file names the format it is in only by its bytes, which its author chose: a playlist
  // or a concat list would have libavformat open whatever files it names. Only the
  // demultiplexers of what this program reads may read it, and none may open another file.
  raw->io_open = &RefuseNestedOpen;
  raw->interrupt_callback = {&InterruptRead, input_.get()};
  const AVInputFormat *format = known;
  int result = known ? 0
                     : av_probe_input_buffer2(io, &format, path_.c_str(), raw, 0,
                                              static_cast<unsigned>(raw->format_probesize));
  if (result >= 0 && !IsFormatRead(format)) {
    avformat_free_context(raw);
    FreeIoContext(&io);
    *error = Quoted(path_) + " is " + FormatDescription(format) +
             ", not a format this program reads (" + kFormatsRead + ")";
    return VFW_E_UNKNOWN_FILE_TYPE;
  }
  AVDictionary *options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  av_dict_set(&options, "format_whitelist", kDemultiplexers, 0);
  if (result >= 0)
    result = avformat_open_input(&raw, path_.c_str(), format, &options);
  else
    avformat_free_context(raw);
  av_dict_free(&options);
  if (result < 0) {
    // avformat_open_input has freed the context, but not the host's I/O.
    FreeIoContext(&io);
    if (result == AVERROR_EXIT) return InterruptedOpen(error);
    if (result == AVERROR_INVALIDDATA) {
      *error = Quoted(path_) + " is not in a format libavformat can read";
      return VFW_E_UNKNOWN_FILE_TYPE;
    }
    *error = "cannot open " + Quoted(path_) + ": " + AvErrorText(result);
    return VFW_E_CANNOT_LOAD_SOURCE_FILTER;
  }
  context->reset(raw);
  result = avformat_find_stream_info(raw, nullptr);
  if (result < 0) {
    context->reset();
    if (result == AVERROR_EXIT) return InterruptedOpen(error);
    *error = "cannot read the streams of " + Quoted(path_) + ": " + AvErrorText(result);
    return VFW_E_INVALID_FILE_FORMAT;
  }
  return S_OK;
}

HRESULT FileSourceFilter::ChooseStream(const AVFormatContext *probe, const StreamChoice &choice,
                                       AVMediaType type, int *index, std::string *error) const {
  *index = -1;
  const char *kind = type == AVMEDIA_TYPE_VIDEO ? "video" : "audio";
  // A picture stream without a size cannot be described to the decoder.
  auto takes = [&](unsigned i) {
    const AVCodecParameters *par = probe->streams[i]->codecpar;
    const StreamKind streamKind = ClassifyStream(par);
    if (streamKind == StreamKind::None || IsVideo(streamKind) != (type == AVMEDIA_TYPE_VIDEO))
      return false;
    return !IsVideo(streamKind) || (par->width > 0 && par->height > 0);
  };
  if (choice.by == StreamChoice::By::FirstDecodable) {
    for (unsigned i = 0; i < probe->nb_streams && *index < 0; ++i)
      if (takes(i)) *index = static_cast<int>(i);
    return S_OK;
  }
  int chosen = -1;
  if (choice.by == StreamChoice::By::Index) {
    if (choice.number < 0 || static_cast<unsigned>(choice.number) >= probe->nb_streams) {
      *error = Quoted(path_) + " has no stream " + std::to_string(choice.number) + "; it holds " +
               streams_;
      return E_INVALIDARG;
    }
    chosen = choice.number;
    if (probe->streams[chosen]->codecpar->codec_type != type) {
      const char *is = av_get_media_type_string(probe->streams[chosen]->codecpar->codec_type);
      *error = "stream " + std::to_string(chosen) + " of " + Quoted(path_) + " is " +
               (is ? is : "of no known type") + ", not " + kind;
      return E_INVALIDARG;
    }
  } else {
    int seen = 0;
    for (unsigned i = 0; i < probe->nb_streams && chosen < 0; ++i)
      if (probe->streams[i]->codecpar->codec_type == type && seen++ == choice.number)
        chosen = static_cast<int>(i);
    if (chosen < 0) {
      *error = Quoted(path_) + " has " + std::to_string(seen) + " " + kind + " stream" +
               (seen == 1 ? "" : "s") + ", so no " + kind + " stream " +
               std::to_string(choice.number) + " (counted from 0); it holds " + streams_;
      return E_INVALIDARG;
    }
  }
  if (!takes(static_cast<unsigned>(chosen))) {
    *error = "stream " + std::to_string(chosen) + " of " + Quoted(path_) + " is " +
             avcodec_get_name(probe->streams[chosen]->codecpar->codec_id) + " " + kind +
             ", which the decoders do not take (MPEG-1/2 video, MPEG audio, AC-3, DVD LPCM)";
    return VFW_E_UNSUPPORTED_STREAM;
  }
  *index = chosen;
  return S_OK;
}

HRESULT FileSourceFilter::Load(const std::string &path) {
  std::lock_guard<std::recursive_mutex> control(controlMutex_);
  CAutoLock lock(&filterLock_);
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  for (FileSourcePin *pin : pins_)
    if (pin->IsConnected()) return VFW_E_ALREADY_CONNECTED;

  auto fail = [this](HRESULT hr, std::string message) {
    std::lock_guard<std::mutex> errorLock(errorMutex_);
    error_ = std::move(message);
    return hr;
  };
  pins_.clear();
  videoPin_.reset();
  audioPin_.reset();
  IncrementPinVersion();
  path_ = path;
  input_.reset();
  streamInfo_.clear();
  if (path.empty()) return fail(E_INVALIDARG, "no input file given");
  {
    std::string why;
    bool notFound = false;
    input_ = InputFile::Open(path, &why, &notFound);
    if (!input_)
      return fail(notFound ? HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
                           : VFW_E_CANNOT_LOAD_SOURCE_FILTER,
                  "cannot open " + Quoted(path_) + ": " + why);
  }

  FormatContextPtr probe;
  std::string message;
  if (HRESULT hr = OpenContext(true, &probe, &message); FAILED(hr)) return fail(hr, message);

  origin_ = probe->start_time != AV_NOPTS_VALUE ? probe->start_time : 0;
  duration_ =
      probe->duration > 0 ? av_rescale_q(probe->duration, AV_TIME_BASE_Q, kReferenceTimeBase) : 0;

  streams_ = DescribeStreams(probe.get());
  streamInfo_ = ListStreams(probe.get());
  int videoIndex = -1, audioIndex = -1;
  std::string choiceError;
  if (HRESULT hr =
          ChooseStream(probe.get(), videoChoice_, AVMEDIA_TYPE_VIDEO, &videoIndex, &choiceError);
      FAILED(hr))
    return fail(hr, choiceError);
  if (HRESULT hr =
          ChooseStream(probe.get(), audioChoice_, AVMEDIA_TYPE_AUDIO, &audioIndex, &choiceError);
      FAILED(hr))
    return fail(hr, choiceError);
  const std::string noStream = Quoted(path_) +
                               " has no stream the decoders take (MPEG-1/2 video, MPEG audio, "
                               "AC-3, DVD LPCM); it holds " +
                               streams_;
  if (videoIndex < 0 && audioIndex < 0) return fail(VFW_E_UNSUPPORTED_STREAM, noStream);
  if (delivery_ == Delivery::Chunks && !IsElementaryStream(probe.get()))
    return fail(VFW_E_UNSUPPORTED_STREAM,
                Quoted(path_) + " is " +
                    std::string(probe->iformat->long_name ? probe->iformat->long_name
                                                          : probe->iformat->name) +
                    ", not an elementary stream: --delivery chunks reads MPEG video, MPEG "
                    "audio or AC-3 files as they are");

  MakePins(probe.get(), videoIndex, audioIndex,
           ReadStreamHeaders(probe.get(), videoIndex, audioIndex));
  if (pins_.empty()) return fail(VFW_E_UNSUPPORTED_STREAM, noStream);
  soundFormat_ = 0;
  soundFormatChanged_ = false;
  widestSoundBits_ = 0;
  if (audioPin_) {
    const CMediaType &mt = audioPin_->MediaType();
    const auto *wave = reinterpret_cast<const WAVEFORMATEX *>(mt.Format());
    widestSoundBits_ = wave->wBitsPerSample;
    if (audioPin_->Kind() == StreamKind::LpcmAudio)
      soundFormat_ = LpcmFormatCode(LpcmHeader{
          wave->wBitsPerSample, static_cast<int>(wave->nSamplesPerSec), wave->nChannels});
  }
  IncrementPinVersion();
  std::lock_guard<std::mutex> errorLock(errorMutex_);
  error_.clear();
  return S_OK;
}

STDMETHODIMP FileSourceFilter::Run(REFERENCE_TIME start) {
  std::lock_guard<std::recursive_mutex> control(controlMutex_);
  return CBaseFilter::Run(start);
}

STDMETHODIMP FileSourceFilter::Pause() {
  std::lock_guard<std::recursive_mutex> control(controlMutex_);
  bool wasStopped;
  {
    CAutoLock lock(&filterLock_);
    wasStopped = IsStopped();
    if (HRESULT hr = CBaseFilter::Pause(); FAILED(hr)) return hr;
  }
  if (!wasStopped) return S_OK;
  if (HRESULT hr = StartStreaming(); FAILED(hr)) {
    TellThreadsToStop();
    CBaseFilter::Stop();
    StopStreaming();
    return hr;
  }
  return S_OK;
}

STDMETHODIMP FileSourceFilter::Stop() {
  std::lock_guard<std::recursive_mutex> control(controlMutex_);
  // The threads are told first; the base Stop then decommits the allocators, which ends a
  // wait for a buffer, and only then are they joined.
  TellThreadsToStop();
  HRESULT hr = CBaseFilter::Stop();
  StopStreaming();
  return hr;
}

HRESULT FileSourceFilter::StartStreaming() {
  interrupted_ = false;
  bool anyConnected = false;
  for (FileSourcePin *pin : pins_) anyConnected = anyConnected || pin->IsConnected();
  if (!anyConnected) return S_OK;
  // A file is read as fast as it can be, and a pin's thread is woken for a few samples at a
  // time; a pipe may bring its bytes slowly, and each sample goes on as soon as it is read.
  readingFile_ = input_ && input_->Seekable();
  for (FileSourcePin *pin : pins_) pin->Queue().BatchWakes(readingFile_);
  if (delivery_ == Delivery::Chunks) {
    if (!input_ || !input_->SeekTo(0)) {
      std::lock_guard<std::mutex> lock(errorMutex_);
      error_ = Quoted(path_) + " cannot be read again from its start";
      return VFW_E_CANNOT_LOAD_SOURCE_FILTER;
    }
    // This run is the stream's last reader: what it reads need not be kept.
    input_->StopKeeping();
    position_ = 0;
    return StartThreads(0, kMaxTime, &FileSourceFilter::ChunkLoop);
  }

  std::string message;
  FormatContextPtr context;
  if (HRESULT hr = OpenContext(delivery_ == Delivery::Frames, &context, &message); FAILED(hr)) {
    std::lock_guard<std::mutex> lock(errorMutex_);
    error_ = message;
    return hr;
  }
  context_ = std::move(context);
  input_->StopKeeping();
  position_ = start_.load();
  const REFERENCE_TIME stop = stop_.load();
  const REFERENCE_TIME segmentStop = stop > 0 ? stop : (duration_ > 0 ? duration_ : kMaxTime);
  return StartThreads(start_.load(), segmentStop, &FileSourceFilter::DemuxLoop);
}

HRESULT FileSourceFilter::StartThreads(REFERENCE_TIME segmentStart, REFERENCE_TIME segmentStop,
                                       void (FileSourceFilter::*loop)()) {
  auto fail = [this](const std::string &thread, const std::string &why) {
    std::lock_guard<std::mutex> lock(errorMutex_);
    error_ = "cannot start the file source's " + thread + ": " + why;
    return E_OUTOFMEMORY;
  };
  std::string why;
  for (FileSourcePin *pin : pins_)
    if (pin->IsConnected() && !pin->StartThread(segmentStart, segmentStop, &why))
      return fail(std::string("thread that delivers the ") +
                      (IsVideo(pin->Kind()) ? "pictures" : "sound"),
                  why);
  if (!demuxThread_.Start(
          kReaderStackBytes, [this, loop] { (this->*loop)(); }, &why))
    return fail("reading thread", why);
  return S_OK;
}

void FileSourceFilter::TellThreadsToStop() {
  interrupted_ = true;
  // A reader that waits for a stream's bytes (a stalled pipe or FIFO) ends its wait at once.
  if (input_) input_->Interrupt();
  for (FileSourcePin *pin : pins_) pin->Queue().Close();
}

void FileSourceFilter::StopStreaming() {
  TellThreadsToStop();
  demuxThread_.Join();
  for (FileSourcePin *pin : pins_) pin->StopThread();
  context_.reset();
  // The next reader (another run, or a probe) reads on from where this one ended.
  if (input_) input_->Resume();
}

HRESULT FileSourceFilter::Seek(REFERENCE_TIME start, REFERENCE_TIME stop) {
  std::lock_guard<std::recursive_mutex> control(controlMutex_);
  start = std::max<REFERENCE_TIME>(start, 0);
  // Bytes without times have no position but their start.
  if (delivery_ == Delivery::Chunks && start > 0) return E_NOTIMPL;
  if (start > 0 && !CanSeek()) {
    std::lock_guard<std::mutex> lock(errorMutex_);
    error_ = Quoted(path_) + " is a stream that cannot seek (a pipe or standard input): it "
                             "can only be read from its start";
    return E_NOTIMPL;
  }
  start_ = start;
  stop_ = std::max<REFERENCE_TIME>(stop, 0);
  bool stopped;
  {
    CAutoLock lock(&filterLock_);
    stopped = IsStopped();
  }
  if (stopped) return S_OK;

  interrupted_ = true;
  if (input_) input_->Interrupt();
  std::vector<FileSourcePin *> connected;
  for (FileSourcePin *pin : pins_)
    if (pin->IsConnected()) connected.push_back(pin);
  // Flushing downstream releases a delivery that waits there; then the threads can end.
  for (FileSourcePin *pin : connected) pin->DeliverBeginFlush();
  StopStreaming();
  for (FileSourcePin *pin : connected) pin->DeliverEndFlush();
  return StartStreaming();
}

HRESULT FileSourceFilter::SetStartTime(REFERENCE_TIME start) { return Seek(start, stop_.load()); }

// The pins deliver on threads of their own, so the last sample delivered may lie behind what
// another pin has already delivered: the position is the furthest time delivered since the start.
void FileSourceFilter::SampleDelivered(REFERENCE_TIME start) {
  REFERENCE_TIME seen = position_.load();
  while (start > seen && !position_.compare_exchange_weak(seen, start)) {}
}

FileSourcePin *FileSourceFilter::PinFor(Reader &reader, const AVPacket *packet) {
  const int index = packet->stream_index;
  if (index < 0 || static_cast<unsigned>(index) >= context_->nb_streams) return nullptr;
  if (reader.routes.size() <= static_cast<size_t>(index)) reader.routes.resize(index + 1);
  Reader::Route &route = reader.routes[index];
  if (!route.known) {
    // Streams are matched by the container's id, so that a context opened without parsers,
    // which may number its streams in another order, still reaches the right pin.
    route.known = true;
    const AVStream *stream = context_->streams[index];
    const StreamKind kind = ClassifyStream(stream->codecpar);
    for (FileSourcePin *pin : reader.pins)
      if (pin->StreamId() == stream->id && pin->Kind() == kind) route.pin = pin;
  }
  if (!route.pin || reader.ended[reader.IndexOf(route.pin)]) return nullptr;
  return route.pin;
}

bool FileSourceFilter::MakeSample(Reader &reader, FileSourcePin *pin, PacketPtr packet,
                                  const LineVerdict &verdict, SourceSample *sample) {
  const AVStream *stream = context_->streams[packet->stream_index];
  const size_t at = reader.IndexOf(pin);
  *sample = SourceSample{};
  sample->discontinuity = verdict.discontinuity;
  if (pin->Kind() == StreamKind::LpcmAudio) {
    // libavformat leaves the three bytes of the LPCM frame header in front of the samples;
    // the decoder takes plain big-endian PCM. Each packet's header names the format of its
    // samples, which may change inside the stream; one that cannot be read keeps the last.
    if (static_cast<size_t>(packet->size) <= kLpcmHeaderSize) {
      if (verdict.discontinuity) reader.discontinuity[at] = true;
      return false;
    }
    sample->offset = kLpcmHeaderSize;
    LpcmHeader header;
    if (ParseLpcmHeader(packet->data, static_cast<size_t>(packet->size), &header)) {
      reader.format[at] = LpcmFormatCode(header);
      if (header.bits > widestSoundBits_.load()) widestSoundBits_ = header.bits;
    }
    sample->format = reader.format[at];
  }
  if (reader.discontinuity[at]) {
    sample->discontinuity = true;
    reader.discontinuity[at] = false;
  }
  if (packet->pts != AV_NOPTS_VALUE && verdict.timed) {
    sample->start =
        av_rescale_q(packet->pts, stream->time_base, kReferenceTimeBase) + verdict.shift;
    sample->hasStart = true;
    const REFERENCE_TIME length =
        packet->duration > 0 ? av_rescale_q(packet->duration, stream->time_base, kReferenceTimeBase)
                             : 0;
    if (length > 0 && length < kMostTime) {
      sample->stop = sample->start + length;
      sample->hasStop = true;
    }
  }
  if (!IsVideo(pin->Kind()) && soundTrim_) NoteSoundTrim(*stream, *packet, *sample);
  if (IsVideo(pin->Kind()))
    sample->syncPoint = delivery_ == Delivery::Frames
                            ? (packet->flags & AV_PKT_FLAG_KEY) != 0
                            : HasVideoEntryPoint(packet->data, packet->size);
  else
    sample->syncPoint = true;
  sample->packet = std::move(packet);

  const REFERENCE_TIME stop = stop_.load();
  if (stop > 0 && sample->hasStart && sample->start >= stop) {
    reader.ended[reader.IndexOf(pin)] = true;
    SourceSample end;
    end.endOfStream = true;
    Send(reader, pin, std::move(end));
    return false;
  }
  return true;
}

void FileSourceFilter::NoteSoundTrim(const AVStream &stream, const AVPacket &packet,
                                     const SourceSample &sample) const {
  // Two little-endian counts of samples, from the packet's start and from its end.
  size_t size = 0;
  const uint8_t *skip = av_packet_get_side_data(&packet, AV_PKT_DATA_SKIP_SAMPLES, &size);
  const int rate = stream.codecpar->sample_rate;
  if (!skip || size < 8 || rate <= 0 || !sample.hasStart) return;
  const uint32_t fromStart = AV_RL32(skip), fromEnd = AV_RL32(skip + 4);
  if (fromStart) soundTrim_->BeginAt(sample.start + av_rescale(fromStart, 10'000'000, rate));
  if (fromEnd && sample.hasStop)
    soundTrim_->EndAt(sample.stop - av_rescale(fromEnd, 10'000'000, rate));
}

bool FileSourceFilter::DecodeTime(const AVPacket &packet, const LineVerdict &verdict,
                                  REFERENCE_TIME *time) const {
  if (!verdict.timed || packet.dts == AV_NOPTS_VALUE || packet.stream_index < 0 ||
      static_cast<unsigned>(packet.stream_index) >= context_->nb_streams)
    return false;
  *time = av_rescale_q(packet.dts, context_->streams[packet.stream_index]->time_base,
                       kReferenceTimeBase) +
          verdict.shift;
  return true;
}

LinePacket FileSourceFilter::LineTimes(const AVPacket &packet) const {
  const AVRational base = context_->streams[packet.stream_index]->time_base;
  // A time beyond any clock's (a rescale that overflowed) is no time: the line's sums stay
  // within range.
  auto sane = [](int64_t time) { return time > -kMostTime && time < kMostTime; };
  LinePacket times;
  times.stream = packet.stream_index;
  // As ffmpeg does, a jump is judged on the decode time, which only goes forward.
  const int64_t time = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
  if (time != AV_NOPTS_VALUE) {
    times.time = av_rescale_q(time, base, kReferenceTimeBase);
    times.timed = sane(times.time);
  }
  if (times.timed && packet.dts != AV_NOPTS_VALUE && packet.pts != AV_NOPTS_VALUE) {
    times.presentation = av_rescale_q(packet.pts, base, kReferenceTimeBase);
    times.hasPresentation = true;
    times.timed = sane(times.presentation);
  }
  if (packet.duration > 0) times.duration = av_rescale_q(packet.duration, base, kReferenceTimeBase);
  if (!sane(times.duration)) times.duration = 0;
  times.bytes = static_cast<size_t>(std::max(packet.size, 0));
  return times;
}

void FileSourceFilter::ResetLine(Reader &reader, bool fromStart) const {
  reader.ahead.clear();
  reader.readAll = false;
  const REFERENCE_TIME origin = av_rescale_q(origin_, AV_TIME_BASE_Q, kReferenceTimeBase);
  // Elementary streams and other formats whose times do not jump keep them as they are.
  if (!context_->iformat || !(context_->iformat->flags & AVFMT_TS_DISCONT)) {
    reader.line = SourceTimeLine(origin);
    return;
  }
  // The streams' clock wraps (33 bits of 90 kHz in program and transport streams); streams on
  // clocks of different periods are compared without one.
  TimeLineLimits limits;
  for (unsigned i = 0; i < context_->nb_streams; ++i) {
    const AVStream *stream = context_->streams[i];
    const int bits = stream->pts_wrap_bits;
    const REFERENCE_TIME period =
        bits > 0 && bits < 48
            ? av_rescale_q(int64_t{1} << bits, stream->time_base, kReferenceTimeBase)
            : 0;
    if (i == 0)
      limits.wrap = period;
    else if (period != limits.wrap)
      limits.wrap = 0;
  }
  reader.line = SourceTimeLine(limits, origin, reader.pins.size(), fromStart);
}

FileSourcePin *FileSourceFilter::ReadTimed(Reader &reader, AVPacket *scratch, PacketPtr *owned,
                                           LineVerdict *verdict) {
  for (;;) {
    if (std::optional<LineVerdict> next = reader.line.Next(reader.readAll)) {
      Reader::Ahead front = std::move(reader.ahead.front());
      reader.ahead.pop_front();
      ReportLine(*front.packet, *next);
      // A stream that reached its stop time while its packet waited takes no more.
      if (reader.ended[reader.IndexOf(front.pin)]) continue;
      *owned = std::move(front.packet);
      *verdict = *next;
      return front.pin;
    }
    if (reader.readAll || interrupted_) return nullptr;
    PacketPtr packet;
    FileSourcePin *pin = ReadPacket(reader, scratch, &packet);
    if (!pin) {
      reader.readAll = true;
      continue;
    }
    reader.line.Add(LineTimes(*packet));
    reader.ahead.push_back(Reader::Ahead{pin, std::move(packet)});
  }
}

void FileSourceFilter::ReportLine(const AVPacket &packet, const LineVerdict &verdict) const {
  const int id = context_->streams[packet.stream_index]->id;
  const double step = static_cast<double>(verdict.step) / 1e7;
  const double at = static_cast<double>(verdict.at) / 1e7;
  switch (verdict.event) {
  case LineEvent::Outlier:
  case LineEvent::Apart:
    av_log(context_.get(), AV_LOG_WARNING,
           "a time %+.3f s %s (stream id=0x%x) is not believed: the packet goes on without one\n",
           step,
           verdict.event == LineEvent::Outlier ? "off the line" : "from the packet's decode time",
           id);
    break;
  case LineEvent::Discontinuity:
    av_log(context_.get(), AV_LOG_WARNING,
           "timestamp discontinuity (stream id=0x%x): the times jump by %+.3f s; the time line "
           "goes on from %.3f s\n",
           id, step, at);
    break;
  case LineEvent::Follows:
    av_log(context_.get(), AV_LOG_VERBOSE,
           "stream id=0x%x follows the discontinuity: it goes on from %.3f s\n", id, at);
    break;
  case LineEvent::Rebased:
    av_log(context_.get(), AV_LOG_WARNING,
           "the first times lie %+.3f s from the file's start time: the time line begins at "
           "the file's start\n",
           step);
    break;
  case LineEvent::None: break;
  }
}

void FileSourceFilter::EndAll(Reader &reader) {
  SendHeld(reader);
  for (size_t i = 0; i < reader.pins.size(); ++i) {
    if (reader.ended[i]) continue;
    reader.ended[i] = true;
    SourceSample end;
    end.endOfStream = true;
    PushTo(reader.pins[i], std::move(end));
  }
}

FileSourcePin *FileSourceFilter::ReadPacket(Reader &reader, AVPacket *scratch, PacketPtr *owned) {
  int errors = 0;
  while (!interrupted_) {
    const int result = av_read_frame(context_.get(), scratch);
    if (result < 0) {
      // A damaged file may fail a read and then go on; one that keeps failing ends there.
      if (result == AVERROR_EOF || ++errors > kReadErrorsInARow) return nullptr;
      continue;
    }
    errors = 0;
    FileSourcePin *pin = PinFor(reader, scratch);
    if (!pin) {
      av_packet_unref(scratch);
      continue;
    }
    owned->reset(av_packet_alloc());
    if (!*owned) {
      av_packet_unref(scratch);
      return nullptr;
    }
    av_packet_move_ref(owned->get(), scratch);
    return pin;
  }
  return nullptr;
}

bool FileSourceFilter::ReadToStart(Reader &reader) {
  const REFERENCE_TIME target = start_.load();
  FileSourcePin *anchor = nullptr;
  for (FileSourcePin *pin : reader.pins)
    if (!anchor || (IsVideo(pin->Kind()) && !IsVideo(anchor->Kind()))) anchor = pin;
  const bool videoAnchor = IsVideo(anchor->Kind());

  PacketPtr packet(av_packet_alloc());
  if (!packet) return false;
  int64_t backoff = 0; // seconds before the target that the seek aims at
  for (int attempt = 0; attempt < 8 && !interrupted_; ++attempt) {
    const int64_t aim =
        origin_ + av_rescale_q(target, kReferenceTimeBase, AV_TIME_BASE_Q) - backoff * AV_TIME_BASE;
    bool atStart = aim <= origin_;
    // The file's start is its first byte: a seek by time to the earliest time may land past
    // the first group of pictures (a DVD's navigation packets carry times of their own).
    const int sought = atStart ? av_seek_frame(context_.get(), -1, 0, AVSEEK_FLAG_BYTE)
                               : av_seek_frame(context_.get(), -1, aim, AVSEEK_FLAG_BACKWARD);
    if (sought < 0) {
      // A file without times (an elementary stream read without parsers) cannot seek: it is
      // read from its start, and the renderers leave out what comes before the start time.
      std::string message;
      FormatContextPtr fresh;
      if (FAILED(OpenContext(delivery_ == Delivery::Frames, &fresh, &message))) return false;
      context_ = std::move(fresh);
      reader.routes.clear();
      atStart = true;
    }
    // What the reader held back lies elsewhere in the file; times after a seek start a line of
    // their own.
    ResetLine(reader, atStart);

    // The anchor's samples from the latest entry point at or before the target; the other
    // streams' samples in file order, sorted out once the entry point is known.
    std::deque<SourceSample> anchorRun, others;
    bool haveEntry = false, entryTimed = false, overshot = false;
    REFERENCE_TIME entryTime = 0;
    while (!interrupted_) {
      PacketPtr owned;
      LineVerdict verdict;
      FileSourcePin *pin = ReadTimed(reader, packet.get(), &owned, &verdict);
      if (!pin) break;
      SourceSample sample;
      if (!MakeSample(reader, pin, std::move(owned), verdict, &sample)) {
        if (reader.AllEnded()) return true;
        continue;
      }
      if (pin != anchor) {
        others.push_back(std::move(sample));
        if (others.size() > kHeldSamples) others.pop_front();
        continue;
      }
      // A key frame of an elementary stream with B-pictures often has no presentation
      // time; its decode time, which is never later, still places it against the target.
      REFERENCE_TIME when = sample.start;
      const bool timed = sample.hasStart || DecodeTime(*sample.packet, verdict, &when);
      const bool entry = videoAnchor ? sample.syncPoint : (!sample.hasStop || sample.stop > target);
      const bool past = timed && when > target;
      if (entry && past && haveEntry) {
        anchorRun.push_back(std::move(sample)); // the next entry point: the run is complete
        break;
      }
      if (entry && past && !atStart) {
        overshot = true; // the seek landed after the target: aim earlier
        break;
      }
      if (entry && (!haveEntry || timed)) {
        anchorRun.clear();
        haveEntry = true;
        entryTimed = timed;
        entryTime = when;
        StartAtWholeFrame(anchor, sample);
        anchorRun.push_back(std::move(sample));
        // Sound starts anywhere; a first entry point past the target at the file's start has
        // nothing before it to wait for.
        if (!videoAnchor || past) break;
        continue;
      }
      if (!haveEntry) continue; // before the first entry point: nothing decodes from here
      anchorRun.push_back(std::move(sample));
      if (anchorRun.size() > kHeldSamples) break;
    }
    if (interrupted_) return false;
    if (!haveEntry && !overshot && atStart) return true; // the file ended before any entry
    if (!haveEntry) {
      backoff = backoff ? backoff * 2 : 1;
      continue;
    }
    for (SourceSample &sample : anchorRun)
      if (!Send(reader, anchor, std::move(sample))) return false;
    // The other stream goes on from the anchor's time, so that the two start together.
    if (entryTimed) {
      reader.resumeFrom = entryTime;
      for (size_t i = 0; i < reader.pins.size(); ++i) reader.waiting[i] = reader.pins[i] != anchor;
    }
    for (SourceSample &other : others) {
      FileSourcePin *otherPin = PinFor(reader, other.packet.get());
      if (otherPin && !PushAdmitted(reader, otherPin, std::move(other))) return false;
    }
    return true;
  }
  if (interrupted_) return false;
  // No entry point at or before the target was found: everything from the start goes, which
  // loses nothing.
  std::string message;
  FormatContextPtr fresh;
  if (FAILED(OpenContext(delivery_ == Delivery::Frames, &fresh, &message))) return false;
  context_ = std::move(fresh);
  reader.routes.clear();
  ResetLine(reader, true);
  return true;
}

bool FileSourceFilter::PushAdmitted(Reader &reader, FileSourcePin *pin, SourceSample &&sample) {
  const size_t i = reader.IndexOf(pin);
  const bool waited = i < reader.waiting.size() && reader.waiting[i];
  SourceSample before;
  if (!reader.Admit(pin, sample, &before)) return true;
  if (waited) StartAtWholeFrame(pin, before.packet ? before : sample);
  if (before.packet && !Send(reader, pin, std::move(before))) return false;
  return Send(reader, pin, std::move(sample));
}

bool FileSourceFilter::Send(Reader &reader, FileSourcePin *pin, SourceSample &&sample) {
  // Whole sound frames are small: a sample each would cost the graph more than decoding them.
  // Pictures, payloads as they lie, the end of a stream, and what a pipe brings (which may come
  // slowly, and goes on as soon as it is read) go as they are.
  const bool joins =
      readingFile_ && delivery_ == Delivery::Frames && !IsVideo(pin->Kind()) && !sample.endOfStream;
  if (reader.heldPin) {
    if (joins && reader.heldPin == pin && CanJoin(reader.held, sample, kSoundJoinLimits)) {
      Join(reader.held, std::move(sample));
      return true;
    }
    // Nothing is held back while the reader may wait on a queue: the other stream's renderer
    // may be waiting for this sound.
    if (!SendHeld(reader)) return false;
  }
  if (!joins) return Queue(reader, pin, std::move(sample));
  reader.held = std::move(sample);
  reader.heldPin = pin;
  return true;
}

bool FileSourceFilter::Queue(Reader &reader, FileSourcePin *pin, SourceSample &&sample) {
  // The format is named where the sample goes to the queue, not where it is read: a sample
  // that a seek's search drops never reaches the decoder, and the next one must tell it.
  const size_t at = reader.IndexOf(pin);
  if (sample.format && sample.packet && at < reader.sentFormat.size() &&
      sample.format != reader.sentFormat[at]) {
    CMediaType mt;
    if (SUCCEEDED(BuildAudioMediaType(context_->streams[sample.packet->stream_index], pin->Kind(),
                                      LpcmHeaderOfCode(sample.format), &mt))) {
      sample.mediaType = std::make_shared<const CMediaType>(mt);
      reader.sentFormat[at] = sample.format;
      if (sample.format != soundFormat_) soundFormatChanged_ = true;
    }
  }
  return PushTo(pin, std::move(sample));
}

bool FileSourceFilter::PushTo(FileSourcePin *pin, SourceSample &&sample) {
  // Before the reader waits for room, every pin takes what waits for it: a pin whose renderer
  // waits for the other stream's first sample must not sleep on the samples that bring it.
  return pin->Queue().Push(std::move(sample), [this] {
    for (FileSourcePin *each : pins_) each->Queue().WakePin();
  });
}

bool FileSourceFilter::SendHeld(Reader &reader) {
  FileSourcePin *pin = std::exchange(reader.heldPin, nullptr);
  return !pin || Queue(reader, pin, std::move(reader.held));
}

void FileSourceFilter::StartAtWholeFrame(const FileSourcePin *pin, SourceSample &sample) const {
  // Only payloads as they lie begin inside a frame; its time is the first whole frame's, and
  // a decoder that resumes there could take the broken start for a frame of its own.
  if (delivery_ != Delivery::Packets || !sample.packet) return;
  const size_t size = static_cast<size_t>(sample.packet->size);
  const size_t at = IsVideo(pin->Kind()) ? VideoEntryPointOffset(sample.packet->data, size)
                                         : AudioFrameOffset(pin->Kind(), sample.packet->data, size);
  if (at < size) sample.offset = std::max(sample.offset, at);
}

void FileSourceFilter::DemuxLoop() {
  Reader reader;
  for (FileSourcePin *pin : pins_)
    if (pin->IsConnected()) reader.pins.push_back(pin);
  reader.ended.assign(reader.pins.size(), false);
  reader.waiting.assign(reader.pins.size(), false);
  reader.discontinuity.assign(reader.pins.size(), false);
  reader.format.assign(reader.pins.size(), 0);
  // The first sound sample of a run names its format again once an earlier run changed it.
  reader.sentFormat.assign(reader.pins.size(), 0);
  for (size_t i = 0; i < reader.pins.size(); ++i) {
    if (reader.pins[i] != audioPin_.get()) continue;
    reader.format[i] = soundFormat_;
    reader.sentFormat[i] = soundFormatChanged_ ? 0 : soundFormat_;
  }
  if (reader.pins.empty()) return;
  ResetLine(reader, true);

  if (start_.load() > 0 && !ReadToStart(reader)) {
    if (!interrupted_) EndAll(reader);
    return;
  }
  PacketPtr packet(av_packet_alloc());
  while (packet && !interrupted_ && !reader.AllEnded()) {
    PacketPtr owned;
    LineVerdict verdict;
    FileSourcePin *pin = ReadTimed(reader, packet.get(), &owned, &verdict);
    if (!pin) break;
    SourceSample sample;
    if (!MakeSample(reader, pin, std::move(owned), verdict, &sample)) continue;
    if (!PushAdmitted(reader, pin, std::move(sample))) return; // closed: the source stops
  }
  if (!interrupted_) EndAll(reader);
}

void FileSourceFilter::ChunkLoop() {
  FileSourcePin *pin = nullptr;
  for (FileSourcePin *candidate : pins_)
    if (candidate->IsConnected()) pin = candidate;
  if (!pin) return;
  const int size = static_cast<int>(std::max<size_t>(chunkBytes_, 1));
  while (!interrupted_) {
    PacketPtr packet(av_packet_alloc());
    if (!packet || av_new_packet(packet.get(), size) < 0) break;
    const int64_t got = input_->Read(packet->data, static_cast<size_t>(size));
    if (got <= 0) break;
    av_shrink_packet(packet.get(), static_cast<int>(got));
    SourceSample sample;
    sample.syncPoint = IsVideo(pin->Kind()) ? HasVideoEntryPoint(packet->data, packet->size) : true;
    sample.packet = std::move(packet);
    if (!PushTo(pin, std::move(sample))) return; // closed: the source stops
  }
  if (interrupted_) return;
  SourceSample end;
  end.endOfStream = true;
  PushTo(pin, std::move(end));
}

// IMediaSeeking

STDMETHODIMP FileSourceFilter::GetCapabilities(DWORD *capabilities) {
  if (!capabilities) return E_POINTER;
  *capabilities =
      AM_SEEKING_CanGetCurrentPos | AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration;
  if (CanSeek())
    *capabilities |=
        AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards | AM_SEEKING_CanSeekBackwards;
  return S_OK;
}

STDMETHODIMP FileSourceFilter::CheckCapabilities(DWORD *capabilities) {
  if (!capabilities) return E_POINTER;
  DWORD ours = 0;
  GetCapabilities(&ours);
  const DWORD asked = *capabilities;
  *capabilities &= ours;
  return *capabilities == asked ? S_OK : (*capabilities ? S_FALSE : E_FAIL);
}

STDMETHODIMP FileSourceFilter::IsFormatSupported(const GUID *format) {
  if (!format) return E_POINTER;
  return *format == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}

STDMETHODIMP FileSourceFilter::QueryPreferredFormat(GUID *format) {
  if (!format) return E_POINTER;
  *format = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}

STDMETHODIMP FileSourceFilter::GetTimeFormat(GUID *format) { return QueryPreferredFormat(format); }

STDMETHODIMP FileSourceFilter::IsUsingTimeFormat(const GUID *format) {
  return IsFormatSupported(format);
}

STDMETHODIMP FileSourceFilter::SetTimeFormat(const GUID *format) {
  if (!format) return E_POINTER;
  return *format == TIME_FORMAT_MEDIA_TIME ? S_OK : E_INVALIDARG;
}

STDMETHODIMP FileSourceFilter::GetDuration(LONGLONG *duration) {
  if (!duration) return E_POINTER;
  *duration = duration_;
  return S_OK;
}

STDMETHODIMP FileSourceFilter::GetStopPosition(LONGLONG *stop) {
  if (!stop) return E_POINTER;
  const REFERENCE_TIME set = stop_.load();
  *stop = set > 0 ? set : duration_;
  return S_OK;
}

STDMETHODIMP FileSourceFilter::GetCurrentPosition(LONGLONG *current) {
  if (!current) return E_POINTER;
  *current = position_.load();
  return S_OK;
}

STDMETHODIMP FileSourceFilter::ConvertTimeFormat(LONGLONG *target, const GUID *targetFormat,
                                                 LONGLONG source, const GUID *sourceFormat) {
  if (!target) return E_POINTER;
  const bool targetOk = !targetFormat || *targetFormat == TIME_FORMAT_MEDIA_TIME;
  const bool sourceOk = !sourceFormat || *sourceFormat == TIME_FORMAT_MEDIA_TIME;
  if (!targetOk || !sourceOk) return E_INVALIDARG;
  *target = source;
  return S_OK;
}

STDMETHODIMP FileSourceFilter::SetPositions(LONGLONG *current, DWORD currentFlags, LONGLONG *stop,
                                            DWORD stopFlags) {
  const DWORD currentHow = currentFlags & AM_SEEKING_PositioningBitsMask;
  const DWORD stopHow = stopFlags & AM_SEEKING_PositioningBitsMask;
  if ((currentHow && !current) || (stopHow && !stop)) return E_POINTER;
  if (currentHow == AM_SEEKING_IncrementalPositioning) return E_INVALIDARG;

  REFERENCE_TIME newStart = start_.load();
  if (currentHow == AM_SEEKING_AbsolutePositioning)
    newStart = *current;
  else if (currentHow == AM_SEEKING_RelativePositioning)
    newStart = position_.load() + *current;
  REFERENCE_TIME newStop = stop_.load();
  if (stopHow == AM_SEEKING_AbsolutePositioning)
    newStop = *stop;
  else if (stopHow == AM_SEEKING_RelativePositioning)
    newStop = (newStop ? newStop : duration_) + *stop;
  else if (stopHow == AM_SEEKING_IncrementalPositioning)
    newStop = newStart + *stop;
  newStart = std::max<REFERENCE_TIME>(newStart, 0);
  newStop = std::max<REFERENCE_TIME>(newStop, 0);

  HRESULT hr = S_OK;
  if (currentHow) {
    hr = Seek(newStart, newStop);
  } else {
    // A new stop alone needs no flush: the reader looks at it for every packet.
    stop_ = newStop;
  }
  if (currentHow && (currentFlags & AM_SEEKING_ReturnTime)) *current = newStart;
  if (stopHow && (stopFlags & AM_SEEKING_ReturnTime)) *stop = newStop;
  return hr;
}

STDMETHODIMP FileSourceFilter::GetPositions(LONGLONG *current, LONGLONG *stop) {
  if (current) *current = position_.load();
  if (stop) GetStopPosition(stop);
  return S_OK;
}

STDMETHODIMP FileSourceFilter::GetAvailable(LONGLONG *earliest, LONGLONG *latest) {
  if (earliest) *earliest = 0;
  if (latest) *latest = duration_;
  return S_OK;
}

STDMETHODIMP FileSourceFilter::SetRate(double rate) { return rate == 1.0 ? S_OK : E_NOTIMPL; }

STDMETHODIMP FileSourceFilter::GetRate(double *rate) {
  if (!rate) return E_POINTER;
  *rate = 1.0;
  return S_OK;
}

STDMETHODIMP FileSourceFilter::GetPreroll(LONGLONG *preroll) {
  if (!preroll) return E_POINTER;
  *preroll = 0;
  return S_OK;
}

} // namespace tavrimo::host
