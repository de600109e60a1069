#include "app/DecodeSession.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <utility>
#include <sstream>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include <streams.h>

#include "app/ContactSheet.h"
#include "app/ProgressLine.h"
#include "app/TimelinePlot.h"
#include "dshow/comptr.h"
#include "dshow/guidnames.h"
#include "filters/AudioFileRenderer.h"
#include "filters/FileSourceFilter.h"
#include "filters/GraphText.h"
#include "filters/NegotiationTrace.h"
#include "filters/HostPlatform.h"
#include "filters/VideoFileRenderer.h"

namespace tavrimo::host {

namespace {

using com::ComPtr;
using Clock = std::chrono::steady_clock;

constexpr const char *kProgram = "tavrimo-decode";
constexpr auto kStallTime = std::chrono::seconds(60);
// After an interrupt, how long the output behind may take to come to where the other ended; a
// stream that cannot is ended where it is.
constexpr auto kCatchUpTime = std::chrono::seconds(5);
// After an interrupt, how long the outputs may get nothing at all before the run ends there.
constexpr auto kInterruptedStall = std::chrono::seconds(1);
// An output that lasts longer than this many times its input, and a second more, is said to:
// its times are not the input's.
constexpr int kLongerThanInput = 2;

std::string Quoted(const std::string &path) { return "'" + path + "'"; }

struct ComApartment {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ~ComApartment() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

// The registered filters that take the type, as the mapper lists them (highest merit first);
// null when the mapper cannot be asked, `why` (when given) saying what failed.
ComPtr<IEnumMoniker> FiltersTaking(const CMediaType &mt, HRESULT *why = nullptr) {
  ComPtr<IFilterMapper2> mapper;
  HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFilterMapper2, mapper.PutVoid());
  const GUID types[2] = {mt.majortype, mt.subtype};
  ComPtr<IEnumMoniker> monikers;
  if (SUCCEEDED(hr))
    hr = mapper->EnumMatchingFilters(monikers.Put(), 0, FALSE, MERIT_DO_NOT_USE + 1, TRUE, 1, types,
                                     nullptr, nullptr, FALSE, FALSE, 0, nullptr, nullptr, nullptr);
  if (why) *why = hr;
  if (FAILED(hr)) return {};
  return monikers;
}

// The next moniker of the list; null at its end.
ComPtr<IMoniker> NextMoniker(IEnumMoniker *monikers) {
  IMoniker *raw = nullptr;
  ULONG fetched = 0;
  if (monikers->Next(1, &raw, &fetched) != S_OK || fetched != 1 || !raw) {
    if (raw) raw->Release();
    return {};
  }
  return ComPtr<IMoniker>::Attach(raw);
}

// True when the mapper knows some filter that takes the pin's type: the decoders are
// registered, whatever else went wrong. `why`: the mapper's answer when it could not be asked.
bool SomeFilterTakes(const CMediaType &mt, HRESULT *why) {
  ComPtr<IEnumMoniker> monikers = FiltersTaking(mt, why);
  return monikers && NextMoniker(monikers.Get());
}

// Why no decoder was found for the type, the cause first: a registry that cannot be read, or a
// mapper that cannot be made (no memory, no descriptors left), says nothing of what is
// registered.
std::string NoDecoderFound(const std::string &type, HRESULT lookup) {
  if (const std::string fault = RegistryFault(); !fault.empty())
    return fault + "; the decoders for " + type + " cannot be looked up";
  if (FAILED(lookup)) {
    const std::string activation = ActivationFailure();
    return "the filter mapper cannot be asked for a decoder for " + type + ": " +
           dshow::HresultName(lookup) + (activation.empty() ? "" : " (" + activation + ")");
  }
  return "no decoder is registered for " + type + "; register Transform.ax with " +
         RegistrationTool() + " (" + RegistryDescription() + ")";
}

// The names Transform.ax registers its decoders under, as the registry lists them.
constexpr const wchar_t *kVideoDecoderName = L"Tavrimo MPEG2 Video decoder";
constexpr const wchar_t *kAudioDecoderName = L"Tavrimo MPEG2 Audio decoder";

std::wstring FriendlyName(IMoniker *moniker) {
  ComPtr<IPropertyBag> bag;
  if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.PutVoid())) || !bag)
    return {};
  VARIANT value;
  VariantInit(&value);
  std::wstring name;
  if (SUCCEEDED(bag->Read(L"FriendlyName", &value, nullptr)) && value.vt == VT_BSTR &&
      value.bstrVal)
    name = value.bstrVal;
  VariantClear(&value);
  return name;
}

// Puts the registered filter of this name that takes the type into the graph, so that building
// the graph tries it before any other: merit alone may prefer another decoder for the type.
// Null when no such filter is registered or it cannot be made.
ComPtr<IBaseFilter> AddRegisteredFilter(IGraphBuilder *graph, const CMediaType &mt,
                                        const wchar_t *name) {
  ComPtr<IEnumMoniker> monikers = FiltersTaking(mt);
  if (!monikers) return {};
  while (ComPtr<IMoniker> moniker = NextMoniker(monikers.Get())) {
    if (FriendlyName(moniker.Get()) != name) continue;
    ComPtr<IBaseFilter> filter;
    if (FAILED(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.PutVoid())) ||
        !filter || FAILED(graph->AddFilter(filter.Get(), name)))
      return {};
    return filter;
  }
  return {};
}

// The first pin of the filter for which `matches` holds; null when none does.
template <typename Matches>
ComPtr<IPin> FindPin(IBaseFilter *filter, Matches &&matches) {
  ComPtr<IEnumPins> pins;
  if (FAILED(filter->EnumPins(pins.Put())) || !pins) return {};
  for (;;) {
    IPin *raw = nullptr;
    ULONG fetched = 0;
    if (pins->Next(1, &raw, &fetched) != S_OK || fetched != 1 || !raw) return {};
    auto pin = ComPtr<IPin>::Attach(raw);
    if (matches(pin.Get())) return pin;
  }
}

// True when some pin of the filter is connected.
bool IsConnected(IBaseFilter *filter) {
  return FindPin(filter, [](IPin *pin) {
           ComPtr<IPin> peer;
           return SUCCEEDED(pin->ConnectedTo(peer.Put())) && peer;
         }).Get() != nullptr;
}

// The filter the pin is connected to; null when it is not.
ComPtr<IBaseFilter> FilterBehind(IPin *pin) {
  ComPtr<IPin> peer;
  if (!pin || FAILED(pin->ConnectedTo(peer.Put())) || !peer) return {};
  PIN_INFO info{};
  if (FAILED(peer->QueryPinInfo(&info))) return {};
  return ComPtr<IBaseFilter>::Attach(info.pFilter);
}

// The frames a decoder says it dropped or concealed; 0 when it does not say.
long FramesLost(IBaseFilter *decoder) {
  ComPtr<IAMDroppedFrames> dropped;
  long count = 0;
  if (!decoder || FAILED(decoder->QueryInterface(IID_IAMDroppedFrames, dropped.PutVoid())) ||
      !dropped || FAILED(dropped->GetNumDropped(&count)))
    return 0;
  return std::max(count, 0L);
}

std::string Counted(long count, const char *one, const char *many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// A JSON object written a member at a time; strings escaped as JSON wants them.
class JsonObject {
public:
  JsonObject &Add(const std::string &key, const std::string &value) {
    return Raw(key, Quote(value));
  }
  JsonObject &Add(const std::string &key, const char *value) {
    return Add(key, std::string(value));
  }
  JsonObject &Add(const std::string &key, double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.6g", std::isfinite(value) ? value : 0.0);
    return Raw(key, text);
  }
  JsonObject &Add(const std::string &key, long long value) {
    return Raw(key, std::to_string(value));
  }
  JsonObject &Add(const std::string &key, bool value) { return Raw(key, value ? "true" : "false"); }
  JsonObject &Add(const std::string &key, const std::vector<JsonObject> &values) {
    std::string list = "[";
    for (size_t i = 0; i < values.size(); ++i) list += (i ? "," : "") + values[i].Text();
    return Raw(key, list + "]");
  }
  JsonObject &Add(const std::string &key, const std::vector<std::string> &values) {
    std::string list = "[";
    for (size_t i = 0; i < values.size(); ++i) list += (i ? "," : "") + Quote(values[i]);
    return Raw(key, list + "]");
  }
  std::string Text() const { return "{" + members_ + "}"; }

private:
  JsonObject &Raw(const std::string &key, const std::string &value) {
    members_ += (members_.empty() ? "" : ",") + Quote(key) + ":" + value;
    return *this;
  }
  static std::string Quote(const std::string &text) {
    std::string quoted = "\"";
    for (const char c : text) {
      if (c == '"' || c == '\\') {
        quoted += '\\';
        quoted += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
        quoted += escape;
      } else {
        quoted += c;
      }
    }
    return quoted + "\"";
  }
  std::string members_;
};

// The friendly name of the registered filter that takes the type first; empty for none.
// The debugger texts as one line: each text's own line, joined; "" for none.
std::string OneLine(const std::string &texts) {
  std::string line;
  size_t at = 0;
  while (at < texts.size()) {
    const size_t end = std::min(texts.find('\n', at), texts.size());
    if (end > at) line += (line.empty() ? "" : "; ") + texts.substr(at, end - at);
    at = end + 1;
  }
  return line;
}

// The registered decoder that would take a stream of this type, asked as the graph would ask
// it: the first the mapper names, created, and its input pin asked to accept the type. A
// decoder that refuses the stream says so in `refusal`, with its reason where it gave one.
std::string DecoderFor(const CMediaType &mt, std::string *refusal) {
  refusal->clear();
  if (mt.majortype == GUID_NULL) return {};
  ComPtr<IEnumMoniker> monikers = FiltersTaking(mt);
  if (!monikers) return {};
  ComPtr<IMoniker> moniker = NextMoniker(monikers.Get());
  if (!moniker) return {};
  const std::wstring wide = FriendlyName(moniker.Get());
  const std::string name = wide.empty() ? "?" : Utf8FromWide(wide.c_str());
  ComPtr<IBaseFilter> filter;
  if (FAILED(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.PutVoid())) || !filter)
    return name;
  const ComPtr<IPin> input = FindPin(filter.Get(), [](IPin *pin) {
    PIN_DIRECTION direction = PINDIR_OUTPUT;
    return SUCCEEDED(pin->QueryDirection(&direction)) && direction == PINDIR_INPUT;
  });
  if (!input) return name;
  HRESULT accepted = S_OK;
  const std::string why = OneLine(DebuggerTextsOf([&] { accepted = input->QueryAccept(&mt); }));
  if (accepted != S_OK) *refusal = name + " refuses it" + (why.empty() ? "" : ": " + why);
  return name;
}

std::string Megabytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

// To the millisecond, so that two times that differ never read the same.
std::string ExactSeconds(REFERENCE_TIME time) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(time) / 1e7);
  return text;
}

std::string Seconds(REFERENCE_TIME time) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(time) / 1e7);
  return text;
}

// "+100.00 s", "-50.00 s": which way a time went.
std::string SignedSeconds(REFERENCE_TIME time) { return (time >= 0 ? "+" : "") + Seconds(time); }

// The line for what the system refused a run. A thread that cannot start is what std::thread
// says with this code; the system's own words follow.
std::string SystemRefusal(const std::system_error &error) {
  if (error.code() == std::errc::resource_unavailable_try_again)
    return "a thread cannot be started (" + error.code().message() +
           "): the system has no room for it (memory, address space or threads)";
  return "the system refused the run: " + error.code().message();
}

} // namespace

std::string DescribeGraph(IFilterGraph *graph) {
  std::ostringstream text;
  ComPtr<IEnumFilters> filters;
  if (FAILED(graph->EnumFilters(filters.Put())) || !filters) return "";
  std::vector<ComPtr<IBaseFilter>> members;
  for (;;) {
    IBaseFilter *raw = nullptr;
    ULONG fetched = 0;
    if (filters->Next(1, &raw, &fetched) != S_OK || fetched != 1 || !raw) break;
    members.push_back(ComPtr<IBaseFilter>::Attach(raw));
  }
  for (const ComPtr<IBaseFilter> &filter : members) {
    CLSID clsid{};
    filter->GetClassID(&clsid);
    text << "filter \"" << NameOf(filter.Get()) << "\" " << dshow::GuidString(clsid) << "\n";
    ComPtr<IEnumPins> pins;
    if (FAILED(filter->EnumPins(pins.Put())) || !pins) continue;
    for (;;) {
      IPin *raw = nullptr;
      ULONG fetched = 0;
      if (pins->Next(1, &raw, &fetched) != S_OK || fetched != 1 || !raw) break;
      auto pin = ComPtr<IPin>::Attach(raw);
      PIN_DIRECTION dir = PINDIR_INPUT;
      pin->QueryDirection(&dir);
      text << "  " << (dir == PINDIR_INPUT ? "in  " : "out ") << "\"" << NameOf(pin.Get()) << "\"";
      ComPtr<IPin> peer;
      if (SUCCEEDED(pin->ConnectedTo(peer.Put())) && peer) {
        std::string owner;
        const std::string peerName = NameOf(peer.Get(), &owner);
        text << (dir == PINDIR_INPUT ? " <- " : " -> ") << "\"" << owner << "\" \"" << peerName
             << "\"";
        AM_MEDIA_TYPE mt{};
        if (SUCCEEDED(pin->ConnectionMediaType(&mt))) {
          text << ": " << FormatDetails(mt);
          FreeMediaType(mt);
        }
      } else {
        text << " (not connected)";
      }
      text << "\n";
    }
  }
  return text.str();
}

DecodeSession::DecodeSession(DecodeOptions options, std::ostream &out, std::ostream &err,
                             bool showProgress)
    : options_(std::move(options)), out_(out), err_(err), showProgress_(showProgress) {}

REFERENCE_TIME DecodeSession::OutputLength(REFERENCE_TIME frameTime) const {
  REFERENCE_TIME length = 0;
  if (options_.durationSeconds > 0)
    length = static_cast<REFERENCE_TIME>(std::llround(options_.durationSeconds * 1e7));
  if (options_.frames && frameTime > 0) {
    const REFERENCE_TIME pictures = static_cast<REFERENCE_TIME>(options_.frames) * frameTime;
    length = length > 0 ? std::min(length, pictures) : pictures;
  }
  return length;
}

int DecodeSession::ListStreams(const std::vector<StreamInfo> &streams) {
  std::vector<JsonObject> listed;
  for (const StreamInfo &stream : streams) {
    std::string refusal;
    const std::string decoder = DecoderFor(stream.mediaType, &refusal);
    if (options_.json) {
      JsonObject item;
      item.Add("index", static_cast<long long>(stream.index))
          .Add("type", stream.type)
          .Add("codec", stream.codec);
      if (stream.type == "video")
        item.Add("width", static_cast<long long>(stream.width))
            .Add("height", static_cast<long long>(stream.height))
            .Add("frame_rate", stream.frameRate);
      if (stream.type == "audio")
        item.Add("sample_rate", static_cast<long long>(stream.sampleRate))
            .Add("channels", static_cast<long long>(stream.channels))
            .Add("bits", static_cast<long long>(stream.bits));
      if (stream.seconds >= 0) item.Add("duration", stream.seconds);
      if (!stream.language.empty()) item.Add("language", stream.language);
      item.Add("decoder", refusal.empty() ? decoder : "");
      if (!refusal.empty()) item.Add("refused", refusal);
      listed.push_back(item);
      continue;
    }
    char details[96] = "";
    if (stream.type == "video" && stream.width > 0)
      std::snprintf(details, sizeof details, " %dx%d %.3f fps", stream.width, stream.height,
                    stream.frameRate);
    else if (stream.type == "audio" && stream.sampleRate > 0)
      std::snprintf(details, sizeof details, " %d Hz %d ch%s", stream.sampleRate, stream.channels,
                    stream.bits > 16 ? (" " + std::to_string(stream.bits) + "-bit").c_str() : "");
    out_ << "stream " << stream.index << ": " << stream.type << " " << stream.codec << details;
    if (stream.seconds >= 0)
      out_ << ", " << ExactSeconds(static_cast<REFERENCE_TIME>(stream.seconds * 1e7));
    if (!stream.language.empty()) out_ << ", language " << stream.language;
    out_ << ", "
         << (decoder.empty()    ? std::string("no registered decoder takes it")
             : !refusal.empty() ? refusal
                                : "decoder: " + decoder)
         << "\n";
  }
  if (options_.json)
    out_ << JsonObject().Add("input", options_.input).Add("streams", listed).Text() << "\n";
  out_ << std::flush;
  return kExitSuccess;
}

int DecodeSession::Fail(int status, const std::string &message) {
  if (options_.logLevel >= LogLevel::Error) err_ << kProgram << ": " << message << "\n";
  // A run that an interrupt ended before it was under way (a probe waiting on a stalled pipe)
  // ends as an interrupted run does.
  if (status == kExitDecodeFailed)
    if (const int interrupted = InterruptStatus().load(); interrupted != 0) return interrupted;
  return status;
}

void DecodeSession::Warn(const std::string &message) {
  warnings_.push_back(message);
  if (options_.logLevel >= LogLevel::Warning) err_ << kProgram << ": warning: " << message << "\n";
}

// What one run holds, made step by step. Released in this order whatever happens: the graph
// is stopped, lets go of the filters and goes; the outputs of a run that did not end well are
// discarded, every one of them; the contact sheet, which the video renderer's thread feeds,
// goes last.
struct DecodeSession::RunState {
  ContactSheet sheet;
  OutputFile sheetFile; // opened with the other outputs, written at the end
  TimelinePlot timeline;
  com::ComPtr<FileSourceFilter> source;
  com::ComPtr<VideoFileRenderer> video;
  com::ComPtr<AudioFileRenderer> audio;
  // Where the two outputs start, and end when interrupted.
  std::shared_ptr<OutputTimeline> outputs;
  std::shared_ptr<TimestampLog> timestamps;
  ComPtr<IGraphBuilder> graph;
  // The decoders the graph put behind the source's pins.
  ComPtr<IBaseFilter> videoDecoder, audioDecoder;
  std::string input; // quoted, for messages
  REFERENCE_TIME start = 0;
  REFERENCE_TIME frameTime = 0; // of the connected pictures; 0 without
  bool keepOutputs = false;     // the run ended well: the files keep their names

  ~RunState() {
    ComPtr<IMediaControl> control;
    if (graph && SUCCEEDED(graph.As(IID_IMediaControl, control))) control->Stop();
    videoDecoder.Reset();
    audioDecoder.Reset();
    graph.Reset();
    if (keepOutputs) return;
    for (FileRenderer *renderer : Renderers()) renderer->Discard();
    if (timestamps) timestamps->Discard();
    sheetFile.Discard();
    timeline.Discard();
  }
  // Every file the run writes, for the one commit that gives them their names.
  std::vector<OutputFile *> Outputs() {
    std::vector<OutputFile *> files;
    for (FileRenderer *renderer : Renderers()) files.push_back(renderer->Output());
    if (timestamps) files.push_back(timestamps->Output());
    files.push_back(&sheetFile);
    files.push_back(timeline.Output());
    return files;
  }
  std::vector<FileRenderer *> Renderers() const {
    std::vector<FileRenderer *> renderers;
    if (video) renderers.push_back(video.Get());
    if (audio) renderers.push_back(audio.Get());
    return renderers;
  }
};

namespace {

// The size and rate of the pictures as the video renderer's connection has them.
PictureInfo ConnectedPicture(VideoFileRenderer *video) {
  PictureInfo picture;
  AM_MEDIA_TYPE mt{};
  if (SUCCEEDED(video->GetPin(0)->ConnectionMediaType(&mt))) {
    PictureOf(mt, &picture);
    FreeMediaType(mt);
  }
  return picture;
}

} // namespace

int DecodeSession::Run() {
  began_ = Clock::now();
  // Damaged streams make FFmpeg talk; the program says what matters in its own words, unless
  // the user asks to hear everything, the decoders' debugger texts too.
  if (options_.logLevel >= LogLevel::Debug) {
    av_log_set_level(AV_LOG_VERBOSE);
    ShowDebuggerTexts();
  } else {
    av_log_set_level(AV_LOG_QUIET);
  }

  ComApartment apartment;
  if (FAILED(apartment.hr)) return Fail(kExitDecodeFailed, "COM cannot be initialised");
  // What the system refuses in the middle of a run (a thread, memory) ends it as any failure
  // does: one line, and every output left as it was (the run's state goes first, discarding
  // them).
  try {
    RunState run; // goes before COM does
    for (auto step :
         {&DecodeSession::OpenSource, &DecodeSession::CheckOutputs, &DecodeSession::MakeRenderers,
          &DecodeSession::BuildGraph, &DecodeSession::SetLimits})
      if (const std::optional<int> status = (this->*step)(run)) return *status;
    Ending ending = Play(run);
    return Finish(run, ending);
  } catch (const std::system_error &error) {
    return Fail(kExitDecodeFailed, SystemRefusal(error));
  } catch (const std::bad_alloc &) {
    return Fail(kExitDecodeFailed, "out of memory");
  }
}

std::optional<int> DecodeSession::OpenSource(RunState &run) {
  run.input = Quoted(options_.input);
  const std::string &input = run.input;
  run.source = FileSourceFilter::Create(options_.delivery);
  FileSourceFilter *source = run.source.Get();
  source->SetChunkBytes(options_.chunkBytes);
  if (!options_.listStreams) source->ChooseStreams(options_.videoStream, options_.audioStream);
  const HRESULT loaded = source->Load(options_.input);
  // A file holding nothing the decoders take still has streams to list.
  if (options_.listStreams && !source->Streams().empty()) return ListStreams(source->Streams());
  // A stream asked for that the file does not have is the command line's fault.
  if (FAILED(loaded))
    return Fail(loaded == E_INVALIDARG ? kExitUsage : kExitDecodeFailed, source->ErrorMessage());
  // Named with what the file does hold: a DTS or AAC track is a stream, just none that the
  // decoders take.
  const std::string holds = " (it holds " + source->StreamsDescription() + ")";
  if (!options_.videoOut.empty() && !source->VideoPin())
    return Fail(kExitDecodeFailed,
                input + " has no video stream the decoders take for --video-out" + holds);
  if (!options_.audioOut.empty() && !source->AudioPin())
    return Fail(kExitDecodeFailed,
                input + " has no audio stream the decoders take for --audio-out" + holds);
  if (!options_.thumbnails.empty() && !source->VideoPin())
    return Fail(kExitDecodeFailed,
                input + " has no video stream the decoders take for --thumbnails" + holds);
  run.start = static_cast<REFERENCE_TIME>(std::llround(options_.startSeconds * 1e7));
  if (run.start > 0 && !source->CanSeek())
    return Fail(kExitUsage, "--start needs a file that can seek, and " + input +
                                " is a pipe or standard input, which is read from its start");
  if (run.start > 0 && source->FileDuration() > 0 && run.start >= source->FileDuration())
    return Fail(kExitUsage, "--start " + ExactSeconds(run.start) + " is past the end of " + input +
                                ", which lasts " + ExactSeconds(source->FileDuration()));
  if (options_.frames && !source->VideoPin())
    return Fail(kExitUsage, "--frames counts pictures, and " + input + " has no video stream");
  return std::nullopt;
}

std::optional<int> DecodeSession::CheckOutputs(RunState &) {
  // An output that is the input, or another output, however either is named (through links,
  // a descriptor's name, one yet to be made), would destroy what it is read from or be mixed
  // with what it is written with: refused before anything is opened for writing.
  const std::pair<const char *, const std::string *> outputs[] = {
      {"--video-out", &options_.videoOut},
      {"--audio-out", &options_.audioOut},
      {"--thumbnails", &options_.thumbnails},
      {"--timestamps", &options_.timestamps},
      {"--timeline", &options_.timeline}};
  const OutputTarget input = OutputTarget::OfInput(options_.input);
  OutputTarget standardOutput, standardError;
  standardOutput.kind = standardError.kind = OutputTarget::Kind::Stream;
  standardOutput.descriptor = file::StandardOutput();
  standardError.descriptor = 2;
  std::vector<OutputTarget> targets;
  stdoutTaken_ = stderrTaken_ = false;
  for (size_t i = 0; i < std::size(outputs); ++i) {
    const std::string &path = *outputs[i].second;
    targets.push_back(path.empty() ? OutputTarget{} : OutputTarget::Of(path));
    if (path.empty()) continue;
    const OutputTarget &target = targets.back();
    if (!target.error.empty())
      return Fail(kExitUsage, std::string(outputs[i].first) + ": " + target.error);
    const bool toStdout = target.SameAs(standardOutput);
    stdoutTaken_ = stdoutTaken_ || toStdout;
    stderrTaken_ = stderrTaken_ || target.SameAs(standardError);
    if (toStdout && options_.json)
      return Fail(kExitUsage, "--json writes to standard output, which " +
                                  std::string(outputs[i].first) + " " + Quoted(path) +
                                  " already takes");
    if (target.SameAs(input))
      return Fail(kExitUsage,
                  std::string(outputs[i].first) + " " + Quoted(path) + " is the input file");
    for (size_t j = 0; j < i; ++j) {
      if (outputs[j].second->empty() || !target.SameAs(targets[j])) continue;
      const char *stream = target.StreamName();
      return Fail(kExitUsage, std::string(outputs[j].first) + " and " + outputs[i].first +
                                  (stream ? std::string(" both write to ") + stream
                                          : " name the same file " + Quoted(path)));
    }
  }
  // An output on standard error has it to itself: no progress, warning or summary goes into
  // what it writes (the exit status still tells how the run ended).
  if (stderrTaken_) {
    options_.logLevel = LogLevel::Quiet;
    options_.traceNegotiation = false;
    showProgress_ = false;
  }
  return std::nullopt;
}

std::optional<int> DecodeSession::MakeRenderers(RunState &run) {
  FileSourceFilter *source = run.source.Get();
  const bool exactStart = run.start > 0 && options_.accurateSeek;
  if (source->VideoPin()) {
    run.video = VideoFileRenderer::Create(options_.format);
    VideoFileRenderer *video = run.video.Get();
    // An exact start leaves out the pictures before the start time, which the decoding from
    // the key frame before it brings; they carry their own times, in display order.
    video->SetSkipBeforeSegmentStart(exactStart);
    video->SetConstantRate(options_.constantRate);
    video->SetRawOnStandardOutput(options_.raw);
    if (options_.frames) video->SetSampleLimit(options_.frames);
    if (!options_.videoOut.empty() && FAILED(video->Open(options_.videoOut)))
      return Fail(kExitDecodeFailed, video->ErrorMessage());
  }
  if (source->AudioPin()) {
    run.audio = AudioFileRenderer::Create();
    AudioFileRenderer *audio = run.audio.Get();
    audio->SetRawOnStandardOutput(options_.raw);
    // The stream's own rate, where the decoder can give it: no resampling; its own channels
    // and bits where asked for and it has them.
    const AM_MEDIA_TYPE &coded = source->AudioPin()->MediaType();
    if (options_.nativeAudio && coded.formattype == FORMAT_WaveFormatEx && coded.pbFormat &&
        coded.cbFormat >= sizeof(WAVEFORMATEX)) {
      const auto *stream = reinterpret_cast<const WAVEFORMATEX *>(coded.pbFormat);
      const WORD channels =
          options_.nativeChannels && stream->nChannels > 0 ? stream->nChannels : 2;
      // DVD LPCM names its sample size in every packet and may widen to 24 bits inside: asked
      // for 24 bits, its file has them from the start (16-bit samples are exact in them), and
      // whether any wider sample came is said after the run.
      const bool wide = options_.bits == 24 && (stream->wBitsPerSample > 16 ||
                                                coded.subtype == MEDIASUBTYPE_DVD_LPCM_AUDIO);
      if (options_.bits == 24 && !wide)
        Warn(run.input + " has no samples of more than 16 bits; --bits 24 is not used");
      audio->AskFor(stream->nSamplesPerSec, channels, wide ? 24 : 16);
    }
    // Sound that ends before an exact start goes; the rest is cut to the start by the
    // timeline, to the sample. Else it starts with the pictures' key frame.
    audio->SetSkipBeforeSegmentStart(exactStart);
    if (!options_.audioOut.empty() && FAILED(audio->Open(options_.audioOut)))
      return Fail(kExitDecodeFailed, audio->ErrorMessage());
    // An encoder's delay and padding are decoded but not written, as ffmpeg leaves them out.
    auto trim = std::make_shared<SoundTrim>();
    source->SetSoundTrim(trim);
    audio->SetSoundTrim(trim);
  }

  // Pictures and sound start at the same instant and so last equally long: from the earlier
  // stream's start, from the start time itself, or from the key frame it resumes at.
  auto timeline = std::make_shared<OutputTimeline>();
  run.outputs = timeline;
  if (exactStart)
    timeline->StartAt(run.start);
  else if (run.start > 0)
    timeline->FollowFirstPicture();
  // An interrupt ends both files at the same time, seen by the stream that is ahead at its
  // next picture or piece of sound (the run's loop would see it only a moment later).
  timeline->EndTogetherWhen([] { return InterruptStatus().load() != 0; });
  // A stream the file does not have is never waited for.
  if (run.video)
    run.video->SetTimeline(timeline);
  else
    timeline->Ended(OutputTimeline::Pictures);
  if (run.audio)
    run.audio->SetTimeline(timeline);
  else
    timeline->Ended(OutputTimeline::Sound);

  if (!options_.timestamps.empty()) {
    run.timestamps = std::make_shared<TimestampLog>();
    if (FAILED(run.timestamps->Open(options_.timestamps)))
      return Fail(kExitDecodeFailed, run.timestamps->Error());
    if (run.video) run.video->SetTimestampLog(run.timestamps, "video");
    if (run.audio) run.audio->SetTimestampLog(run.timestamps, "audio");
  }
  if (!options_.timeline.empty()) {
    if (FAILED(run.timeline.Open(options_.timeline)))
      return Fail(kExitDecodeFailed, run.timeline.Error());
    run.timeline.Attach(run.source.Get(), run.video.Get(), run.audio.Get());
  }
  // Made now, as every output is, so that a contact sheet that cannot be written fails the
  // run before anything is decoded.
  if (!options_.thumbnails.empty() && FAILED(run.sheetFile.Open(options_.thumbnails)))
    return Fail(kExitDecodeFailed, run.sheetFile.Error());
  if (options_.traceNegotiation) {
    auto trace = std::make_shared<NegotiationTrace>(err_);
    source->SetTrace(trace);
    for (FileRenderer *renderer : run.Renderers()) renderer->SetTrace(trace);
  }
  return std::nullopt;
}

std::optional<int> DecodeSession::BuildGraph(RunState &run) {
  if (FAILED(CreateFilterGraph(run.graph.Put())) || !run.graph)
    return Fail(kExitDecodeFailed, "the filter graph cannot be created: " + ActivationFailure());
  IGraphBuilder *graph = run.graph.Get();
  FileSourceFilter *source = run.source.Get();
  graph->AddFilter(source, L"File source");
  if (run.video) graph->AddFilter(run.video.Get(), L"Video renderer");
  if (run.audio) graph->AddFilter(run.audio.Get(), L"Audio renderer");

  for (FileSourcePin *pin : {source->VideoPin(), source->AudioPin()}) {
    if (!pin) continue;
    ComPtr<IBaseFilter> preferred;
    if (options_.preferOwnDecoders)
      preferred =
          AddRegisteredFilter(graph, pin->MediaType(),
                              pin == source->VideoPin() ? kVideoDecoderName : kAudioDecoderName);
    HRESULT rendered = S_OK;
    // What a decoder said while it refused the stream is the reason the graph cannot give.
    const std::string said = OneLine(DebuggerTextsOf([&] { rendered = graph->Render(pin); }));
    // A decoder the graph did not use leaves it, so that the graph holds what runs.
    if (preferred && !IsConnected(preferred.Get())) graph->RemoveFilter(preferred.Get());
    if (SUCCEEDED(rendered)) continue;
    const std::string type = dshow::MediaTypeName(pin->MediaType());
    HRESULT lookup = S_OK;
    if (!SomeFilterTakes(pin->MediaType(), &lookup))
      return Fail(kExitDecodeFailed, run.input + ": " + NoDecoderFound(type, lookup));
    std::string why = GraphBuildFailure();
    if (why.empty()) why = "no filter takes " + type;
    if (run.video && pin == source->VideoPin() && options_.format != VideoFormat::Any)
      why += " in format " + std::string(VideoFormatName(options_.format));
    if (!said.empty()) why += " (the decoder said: " + said + ")";
    return Fail(kExitDecodeFailed, run.input + ": " + why);
  }

  // The decoders, asked about the run through the platform's interfaces: their worker threads
  // before it, what they lost after it.
  run.videoDecoder = FilterBehind(source->VideoPin());
  run.audioDecoder = FilterBehind(source->AudioPin());
  if (!options_.timeline.empty())
    run.timeline.WatchDecoders(run.videoDecoder.Get(), run.audioDecoder.Get());
  if (options_.threads > 0) {
    ComPtr<ICodecAPI> settings;
    VARIANT threads;
    VariantInit(&threads);
    threads.vt = VT_I4;
    threads.lVal = options_.threads;
    if (!run.videoDecoder ||
        FAILED(run.videoDecoder->QueryInterface(IID_ICodecAPI, settings.PutVoid())) || !settings ||
        FAILED(settings->SetValue(&CODECAPI_AVDecNumWorkerThreads, &threads)))
      Warn("the video decoder takes no thread count; --threads " +
           std::to_string(options_.threads) + " is not used");
  }

  // Printed where no output goes; nowhere when both standard streams carry one.
  if (options_.graph && !(stdoutTaken_ && stderrTaken_))
    (stdoutTaken_ ? err_ : out_) << DescribeGraph(graph) << std::flush;
  return std::nullopt;
}

std::optional<int> DecodeSession::SetLimits(RunState &run) {
  if (run.video) {
    VideoFileRenderer *video = run.video.Get();
    const PictureInfo picture = ConnectedPicture(video);
    run.frameTime = picture.frameTime;
    // A duration is as many pictures as it covers, fewer when --frames asks for fewer.
    if (options_.durationSeconds > 0 && run.frameTime > 0) {
      uint64_t pictures = static_cast<uint64_t>(
          std::ceil(options_.durationSeconds * 1e7 / static_cast<double>(run.frameTime) - 1e-9));
      pictures = std::max<uint64_t>(pictures, 1);
      if (options_.frames) pictures = std::min<uint64_t>(pictures, options_.frames);
      video->SetSampleLimit(pictures);
    }
    if (!options_.thumbnails.empty()) {
      REFERENCE_TIME last = run.source->FileDuration();
      if (OutputLength(run.frameTime) > 0)
        last = std::min<REFERENCE_TIME>(last > 0 ? last : INT64_MAX,
                                        run.start + OutputLength(run.frameTime));
      if (last <= run.start) last = run.start + 10 * 10000000LL;
      int shownNum = 0, shownDen = 0;
      video->DisplayAspect(&shownNum, &shownDen);
      run.sheet.Begin(video->ConnectedFormat(), picture.width, picture.height, shownNum, shownDen,
                      run.start, last, run.frameTime);
      ContactSheet &sheet = run.sheet;
      video->SetSampleObserver(
          [&sheet](const BYTE *data, size_t length, REFERENCE_TIME time, bool hasTime) {
            sheet.Offer(data, length, time, hasTime);
          });
    }
  }
  if (run.audio && OutputLength(run.frameTime) > 0) {
    // As much sound as the pictures asked for last, in whole sample frames.
    const WAVEFORMATEX format = run.audio->Format();
    const uint64_t align = std::max<uint64_t>(format.nBlockAlign, 1);
    const uint64_t bytes = static_cast<uint64_t>(static_cast<double>(OutputLength(run.frameTime)) *
                                                 format.nAvgBytesPerSec / 1e7);
    run.audio->SetByteLimit(std::max<uint64_t>(bytes / align, 1) * align);
  }
  if (run.start > 0 && FAILED(run.source->SetStartTime(run.start)))
    return Fail(kExitDecodeFailed, run.input + ": cannot start at " + Seconds(run.start));
  return std::nullopt;
}

DecodeSession::Ending DecodeSession::Play(RunState &run) {
  Ending ending;
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  if (FAILED(run.graph.As(IID_IMediaControl, control)) ||
      FAILED(run.graph.As(IID_IMediaEvent, events))) {
    ending.failure = "the filter graph has no media control";
    return ending;
  }
  if (const HRESULT hr = control->Run(); FAILED(hr)) {
    const std::string why = run.source->ErrorMessage();
    ending.failure = "the graph cannot run: " + (why.empty() ? dshow::HresultName(hr) : why);
    if (why.empty() && hr == E_OUTOFMEMORY)
      ending.failure += ": the system has no room for the filters' threads and buffers";
    return ending;
  }

  auto lastProgress = Clock::now();
  bool progressShown = false;
  // A graph that stops moving without finishing is reported rather than waited for.
  auto lastMove = Clock::now();
  uint64_t lastCount = 0;
  Clock::time_point interruptedAt;
  for (;;) {
    const uint64_t count =
        (run.video ? run.video->Stats().samples + run.video->Stats().skipped : 0) +
        (run.audio ? run.audio->Stats().bytes + run.audio->Stats().skipped : 0);
    if (count != lastCount) {
      lastCount = count;
      lastMove = Clock::now();
    } else if (Clock::now() - lastMove > kStallTime) {
      ending.failure =
          "decoding stalled: nothing came out for " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStallTime).count()) +
          " s";
      break;
    }
    // Interrupted, the run ends as it would at the end: files finished, a summary that says so.
    // Both end at the same time, where the one ahead had come: the other goes on to it, as
    // far as it can in a few seconds.
    if (!ending.interrupted && (ending.interrupted = InterruptStatus().load()) != 0) {
      run.outputs->EndTogether();
      interruptedAt = Clock::now();
    }
    if (ending.interrupted && Clock::now() - interruptedAt > kCatchUpTime) break;
    // After an interrupt, an output that gets nothing more (the input stalls) is not waited
    // for: the run ends with what came.
    if (ending.interrupted && Clock::now() - std::max(lastMove, interruptedAt) > kInterruptedStall)
      break;
    if (const std::string lost = LostStandardStream(); !lost.empty()) {
      ending.failure = lost;
      break;
    }
    LONG code = 0;
    LONG_PTR param1 = 0, param2 = 0;
    if (SUCCEEDED(events->GetEvent(&code, &param1, &param2, 100))) {
      events->FreeEventParams(code, param1, param2);
      if (code == EC_COMPLETE) break;
      if (code == EC_ERRORABORT || code == EC_USERABORT) {
        for (FileRenderer *renderer : run.Renderers())
          if (ending.failure.empty()) ending.failure = renderer->ErrorMessage();
        if (ending.failure.empty())
          ending.failure = "decoding stopped: " + dshow::HresultName(static_cast<HRESULT>(param1));
        break;
      }
      continue;
    }
    if (showProgress_ && !options_.quiet && options_.logLevel >= LogLevel::Info &&
        Clock::now() - lastProgress > std::chrono::milliseconds(250)) {
      lastProgress = Clock::now();
      ShowProgress(run);
      progressShown = true;
    }
  }
  // The renderers may have ended the files for an interrupt before this loop saw it.
  if (!ending.interrupted && ending.failure.empty()) ending.interrupted = InterruptStatus().load();
  control->Stop();
  if (progressShown) err_ << "\r" << std::string(60, ' ') << "\r" << std::flush;
  return ending;
}

void DecodeSession::ShowProgress(const RunState &run) {
  // How far the renderers are, not the source: it reads well ahead of the decoders.
  ProgressSnapshot snapshot;
  snapshot.wallSeconds = std::chrono::duration<double>(Clock::now() - began_).count();
  snapshot.length = OutputLength(run.frameTime);
  if (snapshot.length <= 0 && run.source->FileDuration() > run.start)
    snapshot.length = run.source->FileDuration() - run.start;
  if (run.video) {
    const RendererStats stats = run.video->Stats();
    snapshot.pictures = stats.samples;
    snapshot.picturesAt = static_cast<REFERENCE_TIME>(stats.samples) * run.frameTime;
    snapshot.picturesEnded = stats.endOfStream;
    snapshot.bytes += stats.bytes;
  }
  if (run.audio) {
    const RendererStats stats = run.audio->Stats();
    snapshot.soundAt = stats.duration;
    snapshot.soundEnded = stats.endOfStream;
    snapshot.bytes += stats.bytes;
  }
  // Padded, so that a shorter line leaves nothing of the last behind it.
  err_ << "\r" << ProgressLine(snapshot) << "   " << std::flush;
}

int DecodeSession::Finish(RunState &run, Ending ending) {
  std::string &failure = ending.failure;
  // A stream asked for that gave nothing at all is a failure, not an empty success: the
  // decoder took its type but could make nothing of it.
  if (failure.empty()) {
    const struct {
      bool asked;
      FileRenderer *renderer;
      FileSourcePin *pin;
      const char *what;
    } streams[] = {
        {!options_.videoOut.empty(), run.video.Get(), run.source->VideoPin(), "pictures"},
        {!options_.audioOut.empty(), run.audio.Get(), run.source->AudioPin(), "sound"}};
    for (const auto &stream : streams) {
      if (!stream.asked || !stream.renderer || !stream.pin) continue;
      const RendererStats stats = stream.renderer->Stats();
      if (stats.samples > 0 || stats.skipped > 0 || stats.failed) continue;
      failure = "the decoder gave no " + std::string(stream.what) + " for the stream (" +
                FormatDetails(stream.pin->MediaType()) + ")";
      break;
    }
  }
  // Every output is finished and closed first; only when all of them are whole do they get
  // their names, in one commit, so that a run that fails anywhere leaves every name as it was.
  if (failure.empty()) failure = CompleteOutputs(run);
  if (failure.empty()) failure = LostStandardStream();
  if (!failure.empty()) return Fail(kExitDecodeFailed, run.input + ": " + failure);
  std::string why;
  if (FAILED(OutputFile::Commit(run.Outputs(), &why))) return Fail(kExitDecodeFailed, why);
  run.keepOutputs = true;

  // A damaged stream decodes what can be decoded, and says how much it could not.
  const long lostPictures = FramesLost(run.videoDecoder.Get());
  const long lostSound = FramesLost(run.audioDecoder.Get());
  std::string losses;
  if (lostPictures > 0) losses = Counted(lostPictures, "picture", "pictures");
  if (lostSound > 0)
    losses += (losses.empty() ? "" : " and ") + Counted(lostSound, "audio frame", "audio frames");
  if (!losses.empty()) Warn(run.input + " is damaged: the decoders dropped or concealed " + losses);
  if (run.audio && run.audio->Format().wBitsPerSample == 24 && run.source->WidestSoundBits() <= 16)
    Warn(run.input + " has no samples of more than 16 bits; the 24-bit file holds 16-bit sound");
  uint64_t jumps = 0;
  REFERENCE_TIME unfilled = 0;
  const std::string timeNotes = WarnAboutTimes(run, &jumps, &unfilled);

  const double wall = std::chrono::duration<double>(Clock::now() - began_).count();
  if (options_.json) {
    // The summary for scripts: what came out, in numbers.
    JsonObject summary;
    summary.Add("input", options_.input);
    if (run.video) {
      const RendererStats stats = run.video->Stats();
      const PictureInfo picture = ConnectedPicture(run.video.Get());
      summary.Add("pictures", static_cast<long long>(stats.samples))
          .Add("width", static_cast<long long>(picture.width))
          .Add("height", static_cast<long long>(std::abs(picture.height)))
          .Add("format", VideoFormatName(run.video->ConnectedFormat()))
          .Add("video_bytes", static_cast<long long>(stats.bytes))
          .Add("lost_pictures", static_cast<long long>(lostPictures));
    }
    if (run.audio) {
      const WAVEFORMATEX format = run.audio->Format();
      summary.Add("audio_seconds", static_cast<double>(run.audio->Stats().duration) / 1e7)
          .Add("sample_rate", static_cast<long long>(format.nSamplesPerSec))
          .Add("channels", static_cast<long long>(format.nChannels))
          .Add("bits", static_cast<long long>(format.wBitsPerSample))
          .Add("lost_audio_frames", static_cast<long long>(lostSound));
    }
    summary.Add("time_jumps", static_cast<long long>(jumps))
        .Add("unfilled_seconds", static_cast<double>(unfilled) / 1e7)
        .Add("warnings", warnings_);
    summary.Add("seconds", wall).Add("interrupted", ending.interrupted != 0);
    out_ << summary.Text() << "\n" << std::flush;
  } else if (!options_.quiet && options_.logLevel >= LogLevel::Info) {
    std::ostringstream summary;
    summary << kProgram << ": " << run.input << ": ";
    if (run.video) {
      const RendererStats stats = run.video->Stats();
      const PictureInfo picture = ConnectedPicture(run.video.Get());
      summary << stats.samples << (stats.samples == 1 ? " picture " : " pictures ") << picture.width
              << "x" << std::abs(picture.height) << " "
              << VideoFormatName(run.video->ConnectedFormat()) << " (" << Megabytes(stats.bytes)
              << ")";
    }
    if (run.audio) {
      const RendererStats stats = run.audio->Stats();
      const WAVEFORMATEX format = run.audio->Format();
      if (run.video) summary << ", ";
      summary << Seconds(stats.duration) << " of audio " << format.nSamplesPerSec << " Hz "
              << format.nChannels << " ch " << format.wBitsPerSample << "-bit";
    }
    char wallText[32];
    std::snprintf(wallText, sizeof wallText, "%.2f s", wall);
    if (!losses.empty()) summary << ", " << losses << " dropped or concealed";
    summary << timeNotes << ", in " << wallText;
    if (ending.interrupted) summary << ", interrupted";
    err_ << summary.str() << "\n";
  }
  return ending.interrupted ? ending.interrupted : kExitSuccess;
}

std::string DecodeSession::CompleteOutputs(RunState &run) {
  std::string failure;
  for (FileRenderer *renderer : run.Renderers()) {
    const bool wasFailed = renderer->Stats().failed;
    if (FAILED(renderer->Complete()) && failure.empty()) failure = renderer->ErrorMessage();
    if (wasFailed && failure.empty()) failure = renderer->ErrorMessage();
  }
  if (run.timestamps && FAILED(run.timestamps->Complete()) && failure.empty())
    failure = run.timestamps->Error();
  if (!failure.empty()) return failure;
  if (!options_.thumbnails.empty()) {
    std::string why;
    if (!run.sheet.Write(run.sheetFile, &why))
      return "cannot write the contact sheet " + Quoted(options_.thumbnails) + ": " + why;
  }
  if (!options_.timeline.empty() && FAILED(run.timeline.Write(options_.input)))
    return "cannot write the timeline " + Quoted(options_.timeline) + ": " + run.timeline.Error();
  return {};
}

std::string DecodeSession::LostStandardStream() const {
  // What the run still has to say there: the summary, or the warnings it gave.
  const bool speaks = (options_.logLevel >= LogLevel::Info && !options_.quiet) ||
                      (options_.logLevel >= LogLevel::Warning && !warnings_.empty());
  if (speaks && (err_.fail() || file::StreamClosed(2))) return "standard error was closed";
  if (options_.json && (out_.fail() || file::StreamClosed(file::StandardOutput())))
    return "standard output was closed";
  return {};
}

std::string DecodeSession::WarnAboutTimes(RunState &run, uint64_t *jumps,
                                          REFERENCE_TIME *unfilled) {
  // What a stream's output did with its times, told as a damaged stream's losses are: a
  // warning and a word in the summary, for a run that still decoded what it could.
  std::string notes;
  const REFERENCE_TIME input =
      run.source->FileDuration() > run.start ? run.source->FileDuration() - run.start : 0;
  const struct {
    FileRenderer *renderer;
    const char *times, *what;
  } outputs[] = {{run.video.Get(), "the pictures' times", "the pictures"},
                 {run.audio.Get(), "the sound's times", "the sound"}};
  for (const auto &output : outputs) {
    if (!output.renderer) continue;
    const RendererStats stats = output.renderer->Stats();
    const TimeJumps &jumped = stats.jumps;
    if (jumped.count > 0) {
      Warn(run.input + ": " + output.times + " jumped by more than " +
           std::to_string(OutputGap::kLongest / 10000000) + " s (" +
           Counted(static_cast<long>(jumped.count), "time", "times") + ", the first at " +
           Seconds(jumped.firstAt) + " by " + SignedSeconds(jumped.firstBy) +
           "); the output goes on from each jump, " + Seconds(jumped.unfilled) + " left unfilled");
      *jumps += jumped.count;
      *unfilled += jumped.unfilled;
    }
    // However it came about, an output many times its input's length is no copy of it.
    if (input > 0 && stats.duration > kLongerThanInput * input + 10000000) {
      const double times = static_cast<double>(stats.duration) / static_cast<double>(input);
      char ratio[32];
      std::snprintf(ratio, sizeof ratio, "%.0f", std::floor(times));
      Warn(run.input + ": " + output.what + " last " + Seconds(stats.duration) + ", " + ratio +
           " times the input's " + Seconds(input));
      notes += std::string(", ") + output.what + " " + ratio + " times as long as the input";
    }
  }
  if (*jumps > 0)
    notes = ", " + Counted(static_cast<long>(*jumps), "jump", "jumps") + " in time not filled (" +
            Seconds(*unfilled) + ")" + notes;
  return notes;
}

} // namespace tavrimo::host
