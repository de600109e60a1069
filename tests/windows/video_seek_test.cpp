// The video decoder in a graph of the runtime's own filters: a source filter of this program's,
// which pushes the frames of an MPEG-2 elementary stream stamped as a demultiplexer stamps
// them, our decoder, a Sample Grabber that records each picture's times and flags, and a Null
// Renderer. While the graph runs, and again while it is paused, the source seeks as a platform
// splitter does: a flush, a new segment, and the stream again from a key frame before the seek
// point with times from -0.4 s, after times up to the end of the stream. The pictures after the
// seek must start again at the time of the first sample the seek delivered, marked as a
// discontinuity, and follow it a frame at a time.
//   video_seek_test.exe FILE.m2v
#include <windows.h>
#include <objbase.h>
#include <control.h>
#include <strmif.h>
#include <dvdmedia.h>
#include <qedit.h>
#include <uuids.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "GraphHelpers.h"
#include "TestGuids.h"
#include "WinTest.h"

using namespace wintest;

namespace {

constexpr REFERENCE_TIME kUnitsPerSecond = 10000000;
// Where the stream starts again after the seek, as the platform's splitters start it: a
// little before the seek point, at the key frame before it.
constexpr REFERENCE_TIME kAfterSeek = -4000000;
// Only NewSegment is given this value. By DirectShow's convention sample times count from the
// segment's start, so kAfterSeek stands for 2.0 - 0.4 = 1.6 s in the stream. The frames sent after
// the seek begin at the key frame main() picked, whatever time that frame would really have.
constexpr REFERENCE_TIME kSeekPoint = 2 * kUnitsPerSecond;
// What our decoder stamps as a picture's stop: a millisecond after its start.
constexpr REFERENCE_TIME kStopOffset = 10000;

double Seconds(REFERENCE_TIME t) { return double(t) / kUnitsPerSecond; }

// ---- The stream ------------------------------------------------------------------------------

// One frame of the elementary stream as a demultiplexer would cut it: from its sequence header,
// group header or picture header to the next frame's.
struct Frame {
  std::vector<uint8_t> bytes;
  bool key = false;  // begins with a sequence header
  // Frames are stored in coded order, so with reordered pictures this differs from the frame's
  // index. SendFrom takes the time stamps from it.
  int position = -1; // in display order: the group's first frame plus the temporal reference
};

// Width, height and frameTime stay 0 until a usable sequence header has been read; main() refuses
// to run the test in that case.
struct VideoStream {
  std::vector<Frame> frames;
  int width = 0, height = 0;
  REFERENCE_TIME frameTime = 0; // from frame_rate_code, to the nearest 100 ns
};

// Scans for the start codes 00 00 01 xx and closes a frame at the first sequence, group or picture
// header that follows a picture header. Slices and extensions therefore stay with their picture,
// and sequence and group headers go with the picture after them.
VideoStream CutFrames(const std::vector<uint8_t> &data) {
  VideoStream stream;
  // The rates of frame_rate_code 1 to 8, as frames in so many seconds.
  static const int64_t kRates[9][2] = {{0, 1},  {24000, 1001}, {24, 1},
                                       {25, 1}, {30000, 1001}, {30, 1},
                                       {50, 1}, {60000, 1001}, {60, 1}};
  size_t frameStart = 0;
  // True once the frame being gathered holds its picture header. Until then a further header
  // belongs to the same frame and must not cut it.
  bool picture = false;
  int groupStart = 0;
  Frame frame;
  // Stores the bytes [frameStart, end) as a frame and starts the next one at `end`, so consecutive
  // frames leave no gap. It resets `frame`, so it has to run before the header at `end` sets the
  // new frame's key flag or position.
  auto finish = [&](size_t end) {
    frame.bytes.assign(data.begin() + static_cast<std::ptrdiff_t>(frameStart),
                       data.begin() + static_cast<std::ptrdiff_t>(end));
    stream.frames.push_back(frame);
    frame = Frame{};
    frameStart = end;
    picture = false;
  };
  // The bound keeps data[i + 5] readable, which both the picture header and the width need. The
  // sequence header reads two bytes further and has its own check.
  for (size_t i = 0; i + 5 < data.size(); ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const uint8_t code = data[i + 3];
    if (picture && (code == 0xB3 || code == 0xB8 || code == 0x00)) finish(i);
    if (code == 0xB3) {
      // finish() has just moved frameStart here if a picture came before, so equality means that
      // the sequence header is the frame's first byte.
      if (i == frameStart) frame.key = true;
      // Only the first sequence header sets the size and rate. Width and height are 12 bits each
      // and share the middle byte: 2D 02 40 gives 0x2D0 = 720 and 0x240 = 576.
      if (stream.width == 0 && i + 8 <= data.size()) {
        stream.width = (data[i + 4] << 4) | (data[i + 5] >> 4);
        stream.height = ((data[i + 5] & 0x0F) << 8) | data[i + 6];
        // Codes outside 1 to 8 leave frameTime at 0. Adding half the divisor rounds to the nearest
        // unit: code 4 gives (10000000 * 1001 + 15000) / 30000 = 333667, code 3 gives 400000.
        const int code = data[i + 7] & 0x0F;
        if (code >= 1 && code <= 8)
          stream.frameTime =
              (kUnitsPerSecond * kRates[code][1] + kRates[code][0] / 2) / kRates[code][0];
      }
    } else if (code == 0xB8) {
      // Any earlier picture has been stored by now, so the count of stored frames is the index of
      // the group's first frame. Pictures are reordered only within their group, which makes this
      // its first display position too.
      groupStart = static_cast<int>(stream.frames.size());
    } else if (code == 0x00) {
      picture = true;
      // The temporal reference is 10 bits: all of the first byte and the top two bits of the
      // second. Bytes 00 80 give 2, so in a group that starts at frame 12 the picture is at
      // position 14.
      frame.position = groupStart + ((data[i + 4] << 2) | (data[i + 5] >> 6));
    }
    // Together with the loop's own increment this steps over the four bytes of the start code.
    i += 3;
  }
  // No header follows the last picture, so it is closed by the end of the data. Trailing bytes
  // without a picture header make no frame.
  if (picture) finish(data.size());
  return stream;
}

// ---- Media types -----------------------------------------------------------------------------

inline constexpr GUID kFormatMpeg2Video = {
    0xE06D80E3, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}};
// Handed out by GetClassID only; the test creates the filter with new and not through COM.
inline constexpr GUID kClsidPushSource = {
    0x5C3B1C41, 0x8E2D, 0x4F57, {0x9A, 0x62, 0x1D, 0x0B, 0x7E, 0x44, 0x21, 0x93}};

// MPEG-2 video of the stream's size and rate, as a demultiplexer describes it.
AM_MEDIA_TYPE StreamType(const VideoStream &stream) {
  // The caller owns the format block, which comes from CoTaskMemAlloc; PushSource keeps the type
  // and frees its contents in its destructor.
  AM_MEDIA_TYPE mt{};
  mt.majortype = kMediaTypeVideo;
  mt.subtype = kSubtypeMpeg2Video;
  mt.formattype = kFormatMpeg2Video;
  mt.bTemporalCompression = TRUE;
  auto *info = static_cast<MPEG2VIDEOINFO *>(CoTaskMemAlloc(sizeof(MPEG2VIDEOINFO)));
  if (info == nullptr) return mt;
  // CoTaskMemAlloc does not clear memory. The zeroes also say that no sequence header is attached
  // (cbSequenceHeader is 0), so a decoder finds it in the first key frame's bytes.
  std::memset(info, 0, sizeof *info);
  info->hdr.AvgTimePerFrame = stream.frameTime;
  // The picture shape is given as 4:3 whatever the stream's own aspect ratio is.
  info->hdr.dwPictAspectRatioX = 4;
  info->hdr.dwPictAspectRatioY = 3;
  info->hdr.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info->hdr.bmiHeader.biWidth = stream.width;
  info->hdr.bmiHeader.biHeight = stream.height;
  mt.cbFormat = sizeof(MPEG2VIDEOINFO);
  mt.pbFormat = reinterpret_cast<BYTE *>(info);
  return mt;
}

// Makes a deep copy: the format block is duplicated with CoTaskMemAlloc, so source and copy are
// freed independently.
HRESULT CopyType(const AM_MEDIA_TYPE &from, AM_MEDIA_TYPE *to) {
  *to = from;
  // The plain assignment copied both pointers. They are cleared before anything can fail, so that
  // a caller never frees a block that still belongs to `from`.
  to->pUnk = nullptr;
  to->pbFormat = nullptr;
  if (from.cbFormat == 0 || from.pbFormat == nullptr) return S_OK;
  to->pbFormat = static_cast<BYTE *>(CoTaskMemAlloc(from.cbFormat));
  if (to->pbFormat == nullptr) {
    // Size and pointer must agree, or a reader of the half-made copy would follow a null format
    // block.
    to->cbFormat = 0;
    return E_OUTOFMEMORY;
  }
  std::memcpy(to->pbFormat, from.pbFormat, from.cbFormat);
  return S_OK;
}

// ---- The source filter -----------------------------------------------------------------------

class PushSource;

// Hands out one item after another: the pin, or the one media type.
template <class Enum, class Item>
class OneItemEnum : public TestObject<Enum> {
public:
  using Give = HRESULT (*)(void *owner, Item *item);
  // `owner` is an untyped raw pointer for the callback; the counted reference on `keep` is what
  // keeps it valid. Both call sites pass the same source for the two.
  OneItemEnum(void *owner, Give give, IUnknown *keep, ULONG at = 0)
      : TestObject<Enum>(true), owner_(owner), give_(give), keep_(keep), at_(at) {
    keep_->AddRef();
  }
  ~OneItemEnum() override { keep_->Release(); }

  STDMETHODIMP Next(ULONG count, Item *items, ULONG *fetched) override {
    // COM's enumerator rule: the caller may leave out `fetched` only when asking for a single
    // item, since otherwise it could not tell how many it got.
    if (items == nullptr || (count > 1 && fetched == nullptr)) return E_POINTER;
    ULONG given = 0;
    // at_ is 0 before the item and 1 after it, so the loop body succeeds at most once. Next(3) on
    // a fresh enumerator gives one item, sets *fetched to 1 and returns S_FALSE; the following
    // call gives 0.
    while (given < count && at_ == 0) {
      const HRESULT hr = give_(owner_, &items[given]);
      if (FAILED(hr)) return hr;
      ++given;
      ++at_;
    }
    if (fetched) *fetched = given;
    return given == count ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG count) override {
    // At most one item can be passed over: Skip(2) from the start moves to the end and returns
    // S_FALSE, while Skip(0) changes nothing and returns S_OK.
    const ULONG skipped = count > 0 && at_ == 0 ? 1 : 0;
    at_ += skipped;
    return skipped == count ? S_OK : S_FALSE;
  }
  STDMETHODIMP Reset() override {
    at_ = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(Enum **clone) override {
    if (clone == nullptr) return E_POINTER;
    *clone = new OneItemEnum(owner_, give_, keep_, at_);
    return S_OK;
  }

private:
  bool Implements(REFIID riid) const override { return IsEqualGUID(riid, __uuidof(Enum)); }

  void *owner_;
  Give give_;
  IUnknown *keep_;
  ULONG at_;
};

// The source's one output pin. It lives as long as its filter, whose references it counts.
class PushPin : public IPin {
public:
  // Called from PushSource's initializer list while the source is still being built, so the
  // pointer may only be stored here, not used.
  explicit PushPin(PushSource *source) : source_(source) {}

  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  STDMETHODIMP Connect(IPin *receive, const AM_MEDIA_TYPE *mt) override;
  // An output pin starts connections and does not receive them. The flush, segment and
  // end-of-stream calls below are refused likewise, because they travel downstream and the source
  // makes them on its peer.
  STDMETHODIMP ReceiveConnection(IPin *, const AM_MEDIA_TYPE *) override { return E_UNEXPECTED; }
  STDMETHODIMP Disconnect() override;
  STDMETHODIMP ConnectedTo(IPin **pin) override;
  STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE *mt) override;
  STDMETHODIMP QueryPinInfo(PIN_INFO *info) override;
  STDMETHODIMP QueryDirection(PIN_DIRECTION *dir) override {
    if (dir == nullptr) return E_POINTER;
    *dir = PINDIR_OUTPUT;
    return S_OK;
  }
  STDMETHODIMP QueryId(LPWSTR *id) override;
  STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE *mt) override;
  STDMETHODIMP EnumMediaTypes(IEnumMediaTypes **types) override;
  STDMETHODIMP QueryInternalConnections(IPin **, ULONG *) override { return E_NOTIMPL; }
  STDMETHODIMP EndOfStream() override { return E_UNEXPECTED; }
  STDMETHODIMP BeginFlush() override { return E_UNEXPECTED; }
  STDMETHODIMP EndFlush() override { return E_UNEXPECTED; }
  STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return E_UNEXPECTED; }

private:
  PushSource *source_;
};

// A source that sends what the test tells it to, on the test's thread, as a splitter's
// streaming thread would: samples with their times and flags, flushes, new segments, the end
// of the stream.
class PushSource : public TestObject<IBaseFilter> {
public:
  PushSource(const VideoStream &stream) : TestObject(true), pin_(this), type_(StreamType(stream)) {
    InitializeCriticalSection(&lock_);
    // The allocator's buffers must hold any frame, so the size asked for in Attach is that of the
    // largest one.
    for (const Frame &frame : stream.frames)
      largest_ = std::max<LONG>(largest_, static_cast<LONG>(frame.bytes.size()));
  }
  ~PushSource() override {
    // Releases the peer, its input interface and the allocator if the graph has not already broken
    // the connection.
    pin_.Disconnect();
    if (clock_) clock_->Release();
    FreeMediaTypeContents(type_);
    DeleteCriticalSection(&lock_);
  }

  STDMETHODIMP GetClassID(CLSID *clsid) override {
    if (clsid == nullptr) return E_POINTER;
    *clsid = kClsidPushSource;
    return S_OK;
  }
  STDMETHODIMP Stop() override {
    EnterCriticalSection(&lock_);
    // Decommitting makes GetBuffer fail from here on, so Send returns an error once the filter is
    // stopped. Pause commits the allocator again.
    if (allocator_) allocator_->Decommit();
    state_ = State_Stopped;
    LeaveCriticalSection(&lock_);
    return S_OK;
  }
  STDMETHODIMP Pause() override {
    EnterCriticalSection(&lock_);
    HRESULT hr = S_OK;
    // Only the step out of the stopped state commits. Unconnected, there is no allocator and the
    // pause still succeeds. If the commit fails, the state stays stopped.
    if (state_ == State_Stopped && allocator_) hr = allocator_->Commit();
    if (SUCCEEDED(hr)) state_ = State_Paused;
    LeaveCriticalSection(&lock_);
    return hr;
  }
  STDMETHODIMP Run(REFERENCE_TIME) override {
    HRESULT hr = S_OK;
    // Goes through Pause so that the allocator is committed before the state becomes running.
    if (state_ == State_Stopped) hr = Pause();
    if (SUCCEEDED(hr)) state_ = State_Running;
    return hr;
  }
  STDMETHODIMP GetState(DWORD, FILTER_STATE *state) override {
    if (state == nullptr) return E_POINTER;
    *state = state_;
    return S_OK;
  }
  STDMETHODIMP SetSyncSource(IReferenceClock *clock) override {
    // The new clock is referenced before the old one is released, so setting the same clock again
    // cannot destroy it in between. Null removes the clock.
    if (clock) clock->AddRef();
    if (clock_) clock_->Release();
    clock_ = clock;
    return S_OK;
  }
  STDMETHODIMP GetSyncSource(IReferenceClock **clock) override {
    if (clock == nullptr) return E_POINTER;
    *clock = clock_;
    if (clock_) clock_->AddRef();
    return S_OK;
  }
  STDMETHODIMP EnumPins(IEnumPins **pins) override {
    if (pins == nullptr) return E_POINTER;
    *pins = new OneItemEnum<IEnumPins, IPin *>(this, &GivePin, this);
    return S_OK;
  }
  STDMETHODIMP FindPin(LPCWSTR id, IPin **pin) override {
    if (id == nullptr || pin == nullptr) return E_POINTER;
    *pin = nullptr;
    // The same name that QueryId and QueryPinInfo report; the three have to stay alike for a pin
    // to be found again by its identifier.
    if (std::wcscmp(id, L"Out") != 0) return VFW_E_NOT_FOUND;
    *pin = &pin_;
    pin_.AddRef();
    return S_OK;
  }
  STDMETHODIMP QueryFilterInfo(FILTER_INFO *info) override {
    if (info == nullptr) return E_POINTER;
    std::memset(info, 0, sizeof *info);
    lstrcpynW(info->achName, name_.c_str(), MAX_FILTER_NAME);
    info->pGraph = graph_;
    // The caller receives a counted reference to the graph and must release it.
    if (graph_) graph_->AddRef();
    return S_OK;
  }
  // The graph holds the filter; the filter does not hold the graph.
  STDMETHODIMP JoinFilterGraph(IFilterGraph *graph, LPCWSTR name) override {
    // Not counted, since a reference here would form a cycle with the graph's own. The graph
    // passes null when the filter leaves it.
    graph_ = graph;
    name_ = name ? name : L"";
    return S_OK;
  }
  STDMETHODIMP QueryVendorInfo(LPWSTR *) override { return E_NOTIMPL; }

  IPin *Pin() { return &pin_; }
  const AM_MEDIA_TYPE &Type() const { return type_; }

  // Connection, from the pin: the peer's input and allocator, or none.
  HRESULT Attach(IPin *peer);
  void Detach();
  IPin *Peer() const { return peer_; }

  // What a splitter's streaming thread sends. Each answers what the peer answered.
  HRESULT Send(const std::vector<uint8_t> &bytes, REFERENCE_TIME start, REFERENCE_TIME stop,
               bool sync, bool discontinuity);
  HRESULT BeginFlush() { return peer_ ? peer_->BeginFlush() : VFW_E_NOT_CONNECTED; }
  HRESULT EndFlush() { return peer_ ? peer_->EndFlush() : VFW_E_NOT_CONNECTED; }
  HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop) {
    return peer_ ? peer_->NewSegment(start, stop, 1.0) : VFW_E_NOT_CONNECTED;
  }
  HRESULT EndOfStream() { return peer_ ? peer_->EndOfStream() : VFW_E_NOT_CONNECTED; }

private:
  bool Implements(REFIID riid) const override {
    return IsEqualGUID(riid, IID_IPersist) || IsEqualGUID(riid, IID_IMediaFilter) ||
           IsEqualGUID(riid, IID_IBaseFilter);
  }
  static HRESULT GivePin(void *owner, IPin **pin) {
    *pin = static_cast<PushSource *>(owner)->Pin();
    (*pin)->AddRef();
    return S_OK;
  }

  CRITICAL_SECTION lock_;
  PushPin pin_;
  AM_MEDIA_TYPE type_;
  LONG largest_ = 0;
  FILTER_STATE state_ = State_Stopped;
  IReferenceClock *clock_ = nullptr;
  IFilterGraph *graph_ = nullptr;
  std::wstring name_;
  // Set last in Attach, so a non-null peer means that the connection is complete, with input_ and
  // allocator_ set too. The pin takes it as its test for being connected.
  IPin *peer_ = nullptr;
  IMemInputPin *input_ = nullptr;
  IMemAllocator *allocator_ = nullptr;
};

STDMETHODIMP PushPin::QueryInterface(REFIID riid, void **ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IPin)) {
    *ppv = static_cast<IPin *>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}
// The pin has no count of its own: a reference to it keeps the whole filter alive, and releasing
// the last one destroys both.
STDMETHODIMP_(ULONG) PushPin::AddRef() { return source_->AddRef(); }
STDMETHODIMP_(ULONG) PushPin::Release() { return source_->Release(); }

STDMETHODIMP PushPin::Connect(IPin *receive, const AM_MEDIA_TYPE *mt) {
  if (receive == nullptr) return E_POINTER;
  if (source_->Peer()) return VFW_E_ALREADY_CONNECTED;
  const AM_MEDIA_TYPE &own = source_->Type();
  // The graph may pass a partial type, in which GUID_NULL matches anything. Only major type and
  // subtype are compared; the pin then offers its own full type, not the one passed in.
  if (mt != nullptr &&
      ((!IsEqualGUID(mt->majortype, GUID_NULL) && !IsEqualGUID(mt->majortype, own.majortype)) ||
       (!IsEqualGUID(mt->subtype, GUID_NULL) && !IsEqualGUID(mt->subtype, own.subtype))))
    return VFW_E_TYPE_NOT_ACCEPTED;
  if (FAILED(receive->ReceiveConnection(this, &own))) return VFW_E_NO_ACCEPTABLE_TYPES;
  const HRESULT hr = source_->Attach(receive);
  // The peer has already accepted the connection by now, so it must be told to drop it when no
  // transport could be agreed.
  if (FAILED(hr)) receive->Disconnect();
  return hr;
}

STDMETHODIMP PushPin::Disconnect() {
  if (!source_->Peer()) return S_FALSE;
  source_->Detach();
  return S_OK;
}

STDMETHODIMP PushPin::ConnectedTo(IPin **pin) {
  if (pin == nullptr) return E_POINTER;
  *pin = source_->Peer();
  if (*pin == nullptr) return VFW_E_NOT_CONNECTED;
  (*pin)->AddRef();
  return S_OK;
}

STDMETHODIMP PushPin::ConnectionMediaType(AM_MEDIA_TYPE *mt) {
  if (mt == nullptr) return E_POINTER;
  if (!source_->Peer()) {
    std::memset(mt, 0, sizeof *mt);
    return VFW_E_NOT_CONNECTED;
  }
  // The pin connects with no type but its own, so that is the connection's type. The caller frees
  // the copy's format block.
  return CopyType(source_->Type(), mt);
}

STDMETHODIMP PushPin::QueryPinInfo(PIN_INFO *info) {
  if (info == nullptr) return E_POINTER;
  info->pFilter = source_;
  // The reference goes to the caller, who releases it through info->pFilter.
  source_->AddRef();
  info->dir = PINDIR_OUTPUT;
  lstrcpynW(info->achName, L"Out", MAX_PIN_NAME);
  return S_OK;
}

STDMETHODIMP PushPin::QueryId(LPWSTR *id) {
  if (id == nullptr) return E_POINTER;
  *id = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof(L"Out")));
  if (*id == nullptr) return E_OUTOFMEMORY;
  std::memcpy(*id, L"Out", sizeof(L"Out"));
  return S_OK;
}

STDMETHODIMP PushPin::QueryAccept(const AM_MEDIA_TYPE *mt) {
  if (mt == nullptr) return E_POINTER;
  // Size, rate and format block are not compared, so any MPEG-2 video type is accepted.
  return IsEqualGUID(mt->majortype, source_->Type().majortype) &&
                 IsEqualGUID(mt->subtype, source_->Type().subtype)
             ? S_OK
             : S_FALSE;
}

STDMETHODIMP PushPin::EnumMediaTypes(IEnumMediaTypes **types) {
  if (types == nullptr) return E_POINTER;
  *types = new OneItemEnum<IEnumMediaTypes, AM_MEDIA_TYPE *>(
      source_,
      [](void *owner, AM_MEDIA_TYPE **item) -> HRESULT {
        // The enumerator's caller owns both the structure and its format block, hence two
        // CoTaskMemAlloc blocks. If the second cannot be had, the first is freed here, as the
        // caller is handed nothing.
        auto *mt = static_cast<AM_MEDIA_TYPE *>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
        if (mt == nullptr) return E_OUTOFMEMORY;
        const HRESULT hr = CopyType(static_cast<PushSource *>(owner)->Type(), mt);
        if (FAILED(hr)) {
          CoTaskMemFree(mt);
          return hr;
        }
        *item = mt;
        return S_OK;
      },
      source_);
  return S_OK;
}

// Agrees on the transport with the peer: its IMemInputPin, then its allocator or else the standard
// one, then the buffers, then the notice of which allocator is used. Each step runs only if the
// one before succeeded, and a failure drops what was gathered.
HRESULT PushSource::Attach(IPin *peer) {
  HRESULT hr = peer->QueryInterface(IID_IMemInputPin, reinterpret_cast<void **>(&input_));
  if (FAILED(hr)) return VFW_E_NO_TRANSPORT;
  if (FAILED(input_->GetAllocator(&allocator_)) || allocator_ == nullptr)
    hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                          reinterpret_cast<void **>(&allocator_));
  if (SUCCEEDED(hr)) {
    // Four buffers of the largest frame's size, alignment 1, no prefix. An allocator may grant
    // less than was asked without failing, so the granted size is checked as well.
    ALLOCATOR_PROPERTIES wanted{4, largest_, 1, 0}, granted{};
    hr = allocator_->SetProperties(&wanted, &granted);
    if (SUCCEEDED(hr) && granted.cbBuffer < largest_) hr = VFW_E_SIZENOTSET;
  }
  // FALSE says that the samples are not read-only, so the peer may change them in place.
  if (SUCCEEDED(hr)) hr = input_->NotifyAllocator(allocator_, FALSE);
  if (FAILED(hr)) {
    // peer_ is still null here; Detach skips null members and so also clears a half-made
    // connection.
    Detach();
    return hr;
  }
  peer_ = peer;
  peer_->AddRef();
  return S_OK;
}

// Releases whichever of the three are held and clears them, so it can be called again at no cost.
// It does not tell the peer, which the graph or PushPin::Connect disconnects separately.
void PushSource::Detach() {
  for (IUnknown **held :
       {reinterpret_cast<IUnknown **>(&allocator_), reinterpret_cast<IUnknown **>(&input_),
        reinterpret_cast<IUnknown **>(&peer_)}) {
    if (*held) (*held)->Release();
    *held = nullptr;
  }
}

HRESULT PushSource::Send(const std::vector<uint8_t> &bytes, REFERENCE_TIME start,
                         REFERENCE_TIME stop, bool sync, bool discontinuity) {
  if (!allocator_ || !input_) return VFW_E_NOT_CONNECTED;
  IMediaSample *sample = nullptr;
  // Waits while all the buffers are in use, so a decoder that holds on to samples slows the test
  // thread down. A decommitted allocator gives an error instead.
  HRESULT hr = allocator_->GetBuffer(&sample, nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  BYTE *data = nullptr;
  hr = sample->GetPointer(&data);
  if (SUCCEEDED(hr) && (data == nullptr || sample->GetSize() < static_cast<LONG>(bytes.size())))
    hr = VFW_E_BUFFER_OVERFLOW;
  if (SUCCEEDED(hr)) {
    std::memcpy(data, bytes.data(), bytes.size());
    // The buffer has the largest frame's size; without the actual length the decoder would read
    // stale bytes after a smaller frame.
    sample->SetActualDataLength(static_cast<LONG>(bytes.size()));
    sample->SetTime(&start, &stop);
    sample->SetSyncPoint(sync ? TRUE : FALSE);
    sample->SetDiscontinuity(discontinuity ? TRUE : FALSE);
    hr = input_->Receive(sample);
  }
  // Gives up this thread's reference on success and failure alike. The buffer returns to the
  // allocator once the peer has released any reference of its own; a leaked one would in time
  // leave GetBuffer waiting.
  sample->Release();
  return hr;
}

// ---- The grabber's callback ------------------------------------------------------------------

// What arrived of each picture: its times and its discontinuity flag. SampleCB runs on the
// decoder's delivery thread; the test thread takes a copy under the lock.
class Recorder : public GrabberCallback {
public:
  struct Picture {
    // Stays E_FAIL when no sample came, which CheckTimes then counts as a wrongly stamped picture.
    HRESULT timeResult = E_FAIL;
    REFERENCE_TIME start = 0, stop = 0;
    bool discontinuity = false;
  };

  STDMETHODIMP SampleCB(double, IMediaSample *sample) override {
    Picture picture;
    if (sample != nullptr) {
      picture.timeResult = sample->GetTime(&picture.start, &picture.stop);
      // IsDiscontinuity answers S_FALSE for no, which is also a success code, so the result is
      // compared with S_OK.
      picture.discontinuity = sample->IsDiscontinuity() == S_OK;
    }
    // Taken only after the sample has been read, so the lock covers just the append.
    Hold hold(*this);
    pictures_.push_back(picture);
    return S_OK;
  }

  // What arrived since the last call; the recorder starts over.
  std::vector<Picture> Take() {
    std::vector<Picture> taken;
    Hold hold(*this);
    // Swapping with an empty vector empties the recorder in the same locked step, so a picture
    // lands either in this batch or in the next, never in both.
    taken.swap(pictures_);
    return taken;
  }
  size_t Count() {
    Hold hold(*this);
    return pictures_.size();
  }

private:
  std::vector<Picture> pictures_;
};

// Polls until at least `count` pictures have arrived or the time runs out.
bool WaitForPictures(Recorder &recorder, size_t count, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  while (recorder.Count() < count) {
    // The unsigned difference stays right when the tick count wraps to 0 between the two readings.
    if (GetTickCount() - start > timeoutMs) return false;
    Sleep(5);
  }
  return true;
}

// ---- The test --------------------------------------------------------------------------------

class SeekTest {
public:
  SeekTest(const VideoStream &stream, size_t key, bool running)
      : stream_(stream), key_(key), running_(running), what_(running ? "running" : "paused") {}
  // Builds the graph, plays, seeks, plays to the end and checks the times; false when the
  // graph could not be built.
  bool Run();

private:
  bool Build();
  // Sends frames [from, end) stamped at their display positions' times from `origin` at
  // frame `from`, the first one a discontinuity.
  void SendFrom(size_t from, REFERENCE_TIME origin);
  // The pictures' times rise from `origin` a frame at a time; only the first is a
  // discontinuity.
  void CheckTimes(const char *part, const std::vector<Recorder::Picture> &pictures,
                  REFERENCE_TIME origin);
  void TearDown();

  const VideoStream &stream_;
  // Index in coded order of the key frame from which the stream is sent again after the seek.
  const size_t key_;
  const bool running_;
  const char *what_;
  Recorder recorder_;
  PushSource *source_ = nullptr;
  Ptr<IGraphBuilder> graph_;
  Ptr<IMediaControl> control_;
  Ptr<IMediaEventEx> events_;
  Ptr<IBaseFilter> decoder_, grabberFilter_, renderer_;
  Ptr<ISampleGrabber> grabber_;
};

bool SeekTest::Build() {
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                graph_.OutVoid());
  if (!Check(SUCCEEDED(hr), "%s: CoCreateInstance(CLSID_FilterGraph) (%s)", what_, Hr(hr).c_str()))
    return false;
  graph_.As(control_);
  graph_.As(events_, IID_IMediaEventEx);
  if (!Check(control_ && events_, "%s: the graph has IMediaControl and IMediaEventEx", what_))
    return false;

  // This raw pointer owns one reference, apart from the graph's, which TearDown releases. The
  // source thus stays usable whatever the graph does with it.
  source_ = new PushSource(stream_);
  hr = graph_->AddFilter(source_, L"Source");
  if (!Check(SUCCEEDED(hr), "%s: AddFilter(source) (%s)", what_, Hr(hr).c_str())) return false;
  hr = CoCreateInstance(kClsidVideoDecoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        decoder_.OutVoid());
  if (!Check(SUCCEEDED(hr), "%s: CoCreateInstance(the video decoder) (%s)", what_, Hr(hr).c_str()))
    return false;
  hr = graph_->AddFilter(decoder_.Get(), L"Video decoder");
  if (!Check(SUCCEEDED(hr), "%s: AddFilter(decoder) (%s)", what_, Hr(hr).c_str())) return false;
  hr = CoCreateInstance(kClsidSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        grabberFilter_.OutVoid());
  if (!Check(SUCCEEDED(hr), "%s: CoCreateInstance(Sample Grabber) (%s)", what_, Hr(hr).c_str()))
    return false;
  grabberFilter_.As(grabber_);
  if (!Check(static_cast<bool>(grabber_), "%s: the Sample Grabber has ISampleGrabber", what_))
    return false;
  AM_MEDIA_TYPE want{};
  // Only the major type is set, so the decoder and the grabber are free to settle on any video
  // subtype.
  want.majortype = kMediaTypeVideo;
  grabber_->SetMediaType(&want);
  // No copy of the sample is buffered, and the graph does not stop after the first one: the
  // callback alone gathers what the test needs, and it needs every picture.
  grabber_->SetBufferSamples(FALSE);
  grabber_->SetOneShot(FALSE);
  // Method 0 selects SampleCB, which gets the sample itself with its times and flags; method 1
  // would call BufferCB, which gets no flags.
  hr = grabber_->SetCallback(&recorder_, 0);
  Check(SUCCEEDED(hr), "%s: ISampleGrabber::SetCallback (%s)", what_, Hr(hr).c_str());
  hr = graph_->AddFilter(grabberFilter_.Get(), L"Sample Grabber");
  if (!Check(SUCCEEDED(hr), "%s: AddFilter(grabber) (%s)", what_, Hr(hr).c_str())) return false;
  hr = CoCreateInstance(kClsidNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        renderer_.OutVoid());
  if (!Check(SUCCEEDED(hr), "%s: CoCreateInstance(Null Renderer) (%s)", what_, Hr(hr).c_str()))
    return false;
  hr = graph_->AddFilter(renderer_.Get(), L"Null renderer");
  if (!Check(SUCCEEDED(hr), "%s: AddFilter(null renderer) (%s)", what_, Hr(hr).c_str()))
    return false;

  Ptr<IPin> decoderIn = FindPin(decoder_.Get(), PINDIR_INPUT, true);
  // ConnectDirect puts no other filter in between, so the decoder gets the source's samples as
  // they are sent. A missing pin becomes E_POINTER, which the check reports.
  hr = decoderIn ? graph_->ConnectDirect(source_->Pin(), decoderIn.Get(), nullptr) : E_POINTER;
  if (!Check(SUCCEEDED(hr), "%s: source -> video decoder connects (%s)", what_, Hr(hr).c_str()))
    return false;
  Ptr<IPin> decoderOut = FindPin(decoder_.Get(), PINDIR_OUTPUT, true);
  Ptr<IPin> grabberIn = FindPin(grabberFilter_.Get(), PINDIR_INPUT, true);
  // Unlike ConnectDirect, Connect may insert filters from the system if the two pins do not agree
  // directly.
  hr = decoderOut && grabberIn ? graph_->Connect(decoderOut.Get(), grabberIn.Get()) : E_POINTER;
  if (!Check(SUCCEEDED(hr), "%s: video decoder -> grabber connects (%s)", what_, Hr(hr).c_str()))
    return false;
  Ptr<IPin> grabberOut = FindPin(grabberFilter_.Get(), PINDIR_OUTPUT, true);
  Ptr<IPin> rendererIn = FindPin(renderer_.Get(), PINDIR_INPUT, true);
  hr = grabberOut && rendererIn ? graph_->Connect(grabberOut.Get(), rendererIn.Get()) : E_POINTER;
  return Check(SUCCEEDED(hr), "%s: grabber -> null renderer connects (%s)", what_, Hr(hr).c_str());
}

void SeekTest::SendFrom(size_t from, REFERENCE_TIME origin) {
  const REFERENCE_TIME frameTime = stream_.frameTime;
  HRESULT last = S_OK;
  // Stops at the first failed Send, so `last` keeps that error for the check. The loop runs on the
  // test's thread, so the caller's next step waits until every sample has been taken.
  for (size_t i = from; i < stream_.frames.size() && SUCCEEDED(last); ++i) {
    const Frame &frame = stream_.frames[i];
    // Samples go out in coded order with display times. At 25 frames a second from -4000000,
    // positions 12, 15, 13, 14 get -4000000, -2800000, -3600000 and -3200000. CheckTimes counts
    // from `origin`, so the frame at `from` has to be the first one displayed.
    const REFERENCE_TIME start =
        origin + (frame.position - stream_.frames[from].position) * frameTime;
    last = source_->Send(frame.bytes, start, start + frameTime, frame.key, i == from);
  }
  Check(SUCCEEDED(last), "%s: the decoder takes every sample from frame %zu on (%s)", what_, from,
        Hr(last).c_str());
}

void SeekTest::CheckTimes(const char *part, const std::vector<Recorder::Picture> &pictures,
                          REFERENCE_TIME origin) {
  size_t wrong = 0, marked = 0;
  for (size_t j = 0; j < pictures.size(); ++j) {
    const Recorder::Picture &p = pictures[j];
    // Pictures arrive in display order, so the index alone gives the time: from -4000000 with
    // 400000 a frame, picture 10 is due at 0 and must stop at 10000. The match is exact, so a lost
    // or repeated picture makes all later ones wrong.
    const REFERENCE_TIME expected = origin + static_cast<REFERENCE_TIME>(j) * stream_.frameTime;
    // Compared with S_OK because GetTime also has a success code for a sample without a stop time,
    // which counts as wrong here.
    if (p.timeResult != S_OK || p.start != expected || p.stop != expected + kStopOffset) {
      // Counts each mismatch but prints only the first three, as one shift would otherwise print a
      // line for every picture.
      if (wrong++ < 3)
        Info("%s, %s: picture %zu is stamped %.4f to %.4f s (%s), where %.4f s was expected", what_,
             part, j, Seconds(p.start), Seconds(p.stop), Hr(p.timeResult).c_str(),
             Seconds(expected));
    }
    if (p.discontinuity) ++marked;
  }
  Check(!pictures.empty() && wrong == 0,
        "%s, %s: %zu pictures stamped from %.4f s a frame (%.4f s) apart (%zu otherwise)", what_,
        part, pictures.size(), Seconds(origin), Seconds(stream_.frameTime), wrong);
  // With exactly one mark in all and that one on picture 0, no later picture can carry it. An
  // empty list fails both checks.
  Check(!pictures.empty() && pictures[0].discontinuity && marked == 1,
        "%s, %s: the first picture is a discontinuity and no other is (%zu marked)", what_, part,
        marked);
}

bool SeekTest::Run() {
  std::printf("-- seek while %s\n", what_);
  if (!Build()) {
    // Build may have stopped at any step; TearDown copes with whatever exists by then.
    TearDown();
    return false;
  }
  // Clears events left from building the graph, so that they are not counted as errors of the run.
  DrainEvents(events_.Get(), "before the run");
  HRESULT hr = running_ ? control_->Run() : control_->Pause();
  Check(SUCCEEDED(hr), "%s: IMediaControl::%s (%s)", what_, running_ ? "Run" : "Pause",
        Hr(hr).c_str());

  // The whole stream from 0, stamped as a splitter stamps it.
  SendFrom(0, 0);
  // Running, the renderer shows the pictures in time; paused, it holds the first one.
  const size_t before = running_ ? stream_.frames.size() / 3 : 1;
  const bool arrived = WaitForPictures(recorder_, before, 5000);
  Check(arrived, "%s: %zu pictures arrived before the seek", what_, recorder_.Count());
  if (!running_) WaitForState(control_.Get(), State_Paused, "paused before the seek");

  // The seek: nothing from before the flush arrives once BeginFlush has returned.
  hr = source_->BeginFlush();
  Check(SUCCEEDED(hr), "%s: BeginFlush (%s)", what_, Hr(hr).c_str());
  // Taken between the two flush calls, when old pictures have stopped and new ones cannot have
  // come yet. Any later, pictures from both sides of the seek could end up in one batch.
  const std::vector<Recorder::Picture> early = recorder_.Take();
  hr = source_->EndFlush();
  Check(SUCCEEDED(hr), "%s: EndFlush (%s)", what_, Hr(hr).c_str());
  // Has to come after EndFlush and before the first new sample, since a segment applies to the
  // samples that follow it.
  hr = source_->NewSegment(kSeekPoint, kSeekPoint + 60 * kUnitsPerSecond);
  Check(SUCCEEDED(hr), "%s: NewSegment(%.4f s) (%s)", what_, Seconds(kSeekPoint), Hr(hr).c_str());
  SendFrom(key_, kAfterSeek);
  hr = source_->EndOfStream();
  Check(SUCCEEDED(hr), "%s: EndOfStream (%s)", what_, Hr(hr).c_str());
  if (!running_) {
    // Paused, the renderer holds the first picture after the seek: it is the one the seek's
    // first sample brought.
    Check(WaitForPictures(recorder_, 1, 5000), "paused: a picture arrived after the seek");
    // The wait above returns at the first picture; this pause gives a wrongly delivered second one
    // time to show up before the count is checked.
    Sleep(200);
    Check(recorder_.Count() == 1, "paused: one picture is cued after the seek (%zu)",
          recorder_.Count());
    WaitForState(control_.Get(), State_Paused, "paused after the seek");
    // The renderer holds the cued picture until the graph runs; only then can the rest, and the
    // end of the stream, come through.
    hr = control_->Run();
    Check(SUCCEEDED(hr), "paused: IMediaControl::Run after the seek (%s)", Hr(hr).c_str());
  }
  int errors = 0;
  WaitCompleteEvent(events_.Get(), what_, &errors);
  errors += DrainEvents(events_.Get(), what_).errors;
  Check(errors == 0, "%s: no error events (%d)", what_, errors);
  const std::vector<Recorder::Picture> after = recorder_.Take();

  CheckTimes("before the seek", early, 0);
  // Paused, exactly one picture may have reached the grabber before the seek, as the renderer
  // keeps the delivery thread waiting on it. Running, the number depends on timing and is not
  // checked.
  Check(running_ || early.size() == 1, "%s: %zu pictures before the seek", what_, early.size());
  CheckTimes("after the seek", after, kAfterSeek);
  Check(after.size() == stream_.frames.size() - key_,
        "%s: %zu pictures after the seek, one for each of the %zu frames it sent", what_,
        after.size(), stream_.frames.size() - key_);
  TearDown();
  // The recorder is a member and not a heap object, so a reference left over would point into a
  // destroyed SeekTest. One remaining reference is its own.
  Check(recorder_.References() == 1, "%s: the graph let go of the grabber's callback (%ld left)",
        what_, recorder_.References() - 1);
  return true;
}

void SeekTest::TearDown() {
  // Stopping comes first, so that no delivery thread is still calling the recorder when the
  // callback is removed and the filters are released.
  if (control_) {
    control_->Stop();
    WaitForState(control_.Get(), State_Stopped, what_);
  }
  // Makes the grabber drop its reference to the recorder while the interface is still at hand.
  if (grabber_) grabber_->SetCallback(nullptr, 0);
  grabber_.Reset();
  events_.Reset();
  control_.Reset();
  renderer_.Reset();
  grabberFilter_.Reset();
  decoder_.Reset();
  graph_.Reset();
  // Given up after the graph's references, so this is normally the last one and runs the source's
  // destructor.
  if (source_) source_->Release();
  source_ = nullptr;
}

} // namespace

int main(int argc, char **argv) {
  StartWatchdog(60000, "video_seek_test");
  if (argc != 2) {
    std::printf("usage: video_seek_test FILE.m2v\n");
    return 2;
  }
  // Declared before the tests, so COM stays initialised until their graphs are gone. In the
  // multithreaded apartment the decoder's thread can call the recorder without this thread pumping
  // messages.
  ComScope com(COINIT_MULTITHREADED);
  if (!Check(SUCCEEDED(com.Result()), "CoInitializeEx (%s)", Hr(com.Result()).c_str()))
    return Finish("video_seek_test");
  const VideoStream stream = CutFrames(ReadWholeFile(Widen(argv[1])));
  // A key frame a few frames in, where the seek starts the stream again.
  size_t key = 0;
  // Takes the first key frame at index 5 or later. 0 means none was found, which cannot be
  // confused with a result because frame 0 is never looked at.
  for (size_t i = 5; i < stream.frames.size() && key == 0; ++i)
    if (stream.frames[i].key) key = i;
  if (!Check(stream.width > 0 && stream.frameTime > 0 && key > 0,
             "the input is MPEG-2 video: %zu frames of %dx%d, %.4f s each, a key frame at %zu",
             stream.frames.size(), stream.width, stream.height, Seconds(stream.frameTime), key))
    return Finish("video_seek_test");
  for (const bool running : {true, false}) {
    // Each pass has its own graph, source and recorder, so nothing from the running seek carries
    // over to the paused one.
    SeekTest test(stream, key, running);
    test.Run();
  }
  return Finish("video_seek_test");
}
