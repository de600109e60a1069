#include "video/VideoDecoderFilter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/frame.h>
#include <libavutil/rational.h>
}

#include <dvdmedia.h>

#include "KMediaSample.h"
#include "video/OutputLayout.h"
#include "video/VideoOutputFormatTable.h"

namespace {

constexpr ULONG kVideoInfoSize = sizeof(VIDEOINFOHEADER);   // 88
constexpr ULONG kVideoInfo2Size = sizeof(VIDEOINFOHEADER2); // 112

// Reads the average frame time and the bitmap header of an MPEG input format block: Read,
// NoBlock when the block is missing or too short for its format, Other when the type is not
// one of the two MPEG video formats.
enum class InputFormat { Read, NoBlock, Other };
InputFormat ReadInputFormat(const CMediaType &mt, REFERENCE_TIME *avgTimePerFrame,
                            BITMAPINFOHEADER *header) {
  size_t timeOffset = 0, headerOffset = 0, minimum = 0;
  if (*mt.FormatType() == FORMAT_MPEG2Video) {
    timeOffset = offsetof(VIDEOINFOHEADER2, AvgTimePerFrame);
    headerOffset = offsetof(VIDEOINFOHEADER2, bmiHeader);
    minimum = kVideoInfo2Size;
  } else if (*mt.FormatType() == FORMAT_MPEGVideo) {
    timeOffset = offsetof(VIDEOINFOHEADER, AvgTimePerFrame);
    headerOffset = offsetof(VIDEOINFOHEADER, bmiHeader);
    minimum = kVideoInfoSize;
  } else {
    return InputFormat::Other;
  }
  if (!mt.Format() || mt.FormatLength() < minimum) return InputFormat::NoBlock;
  std::memcpy(avgTimePerFrame, mt.Format() + timeOffset, sizeof(*avgTimePerFrame));
  std::memcpy(header, mt.Format() + headerOffset, sizeof(*header));
  return InputFormat::Read;
}

// Where a 4:2:0 picture's chroma samples lie, as a DXVA_ExtendedFormat's chroma field names
// it: MPEG-1 between the rows and the columns, MPEG-2 between the rows, on the left column.
constexpr DWORD kChromaSitingMpeg1 = 0x1;
constexpr DWORD kChromaSitingMpeg2 = 0x5;
constexpr int kChromaSitingShift = 8;

// The sequence header's pel aspect ratios of MPEG-1, as a pel's height over its width.
constexpr double kMpeg1PelAspect[16] = {0,      1.0,    0.6735, 0.7031, 0.7615, 0.8055,
                                        0.8437, 0.8935, 0.9157, 0.9815, 1.0255, 1.0695,
                                        1.0950, 1.1575, 1.2015, 0};

bool StartCodeAt(const uint8_t *bytes, size_t size, size_t at, uint8_t code) {
  return at + 4 <= size && bytes[at] == 0 && bytes[at + 1] == 0 && bytes[at + 2] == 1 &&
         bytes[at + 3] == code;
}

// The sequence header bytes an MPEG input block carries, bounded by the block; none when the
// block holds no room for them.
std::pair<const uint8_t *, size_t> SequenceHeaderOf(const CMediaType &mt) {
  size_t countOffset = 0, bytesOffset = 0;
  if (*mt.FormatType() == FORMAT_MPEG2Video) {
    countOffset = offsetof(MPEG2VIDEOINFO, cbSequenceHeader);
    bytesOffset = offsetof(MPEG2VIDEOINFO, dwSequenceHeader);
  } else if (*mt.FormatType() == FORMAT_MPEGVideo) {
    countOffset = offsetof(MPEG1VIDEOINFO, cbSequenceHeader);
    bytesOffset = offsetof(MPEG1VIDEOINFO, bSequenceHeader);
  } else {
    return {nullptr, 0};
  }
  if (!mt.Format() || mt.FormatLength() < bytesOffset) return {nullptr, 0};
  DWORD count = 0;
  std::memcpy(&count, mt.Format() + countOffset, sizeof(count));
  const size_t room = mt.FormatLength() - bytesOffset;
  return {mt.Format() + bytesOffset, std::min<size_t>(count, room)};
}

} // namespace

VideoDecoderFilter::InputPicture VideoDecoderFilter::DescribeInput(const CMediaType &mt,
                                                                   const BITMAPINFOHEADER &header) {
  InputPicture picture;
  const auto [bytes, size] = SequenceHeaderOf(mt);
  const bool hasHeader = bytes && StartCodeAt(bytes, size, 0, 0xB3) && size >= 8;
  // The header bytes tell MPEG-1 from MPEG-2 (a sequence extension follows an MPEG-2 one);
  // without them the subtype does.
  if (hasHeader) {
    picture.mpeg1 = true;
    for (size_t at = 8; at + 5 <= size; ++at)
      if (StartCodeAt(bytes, size, at, 0xB5) && (bytes[at + 4] >> 4) == 1) picture.mpeg1 = false;
  } else {
    picture.mpeg1 = *mt.Subtype() == MEDIASUBTYPE_MPEG1Payload;
  }
  const int64_t width = std::max<LONG>(header.biWidth, 0);
  const int64_t height = std::llabs(int64_t{header.biHeight});
  int x = 0, y = 0;
  if (hasHeader) {
    const int code = bytes[7] >> 4;
    if (picture.mpeg1 && kMpeg1PelAspect[code] > 0) {
      const AVRational pel = av_d2q(1.0 / kMpeg1PelAspect[code], 255);
      av_reduce(&x, &y, width * pel.num, height * pel.den, 1 << 16);
    } else if (!picture.mpeg1) {
      static constexpr int kDisplay[5][2] = {{0, 0}, {0, 0}, {4, 3}, {16, 9}, {221, 100}};
      if (code == 1)
        av_reduce(&x, &y, width, height, 1 << 16);
      else if (code >= 2 && code <= 4)
        x = kDisplay[code][0], y = kDisplay[code][1];
    }
  }
  const VIDEOINFOHEADER2 *given = nullptr;
  if (*mt.FormatType() == FORMAT_MPEG2Video && mt.Format() && mt.FormatLength() >= kVideoInfo2Size)
    given = reinterpret_cast<const VIDEOINFOHEADER2 *>(mt.Format());
  // Without a ratio of its own the stream takes the one upstream declared, and square pixels
  // when nothing says: every VIDEOINFOHEADER2 has a shape.
  if ((x <= 0 || y <= 0) && given && given->dwPictAspectRatioX && given->dwPictAspectRatioY) {
    x = static_cast<int>(std::min<DWORD>(given->dwPictAspectRatioX, INT32_MAX));
    y = static_cast<int>(std::min<DWORD>(given->dwPictAspectRatioY, INT32_MAX));
  }
  if ((x <= 0 || y <= 0) && width > 0 && height > 0) av_reduce(&x, &y, width, height, 1 << 16);
  picture.aspectX = static_cast<DWORD>(std::max(x, 0));
  picture.aspectY = static_cast<DWORD>(std::max(y, 0));
  // Which pictures are interlaced, and which field comes first, the sequence header does not
  // say; the demultiplexer's type does. MPEG-1 has no interlaced pictures.
  if (!picture.mpeg1 && given && (given->dwInterlaceFlags & AMINTERLACE_IsInterlaced))
    picture.interlaceFlags = AMINTERLACE_IsInterlaced |
                             (given->dwInterlaceFlags & AMINTERLACE_Field1First) |
                             AMINTERLACE_FieldPatBothRegular | AMINTERLACE_DisplayModeBobOrWeave;
  return picture;
}

// ---- Construction ---------------------------------------------------------------------------

bool VideoDecoderFilter::PictureSizeAllowed(const BITMAPINFOHEADER &header) {
  return header.biWidth <= kMaximumPictureSide &&
         std::llabs(int64_t{header.biHeight}) <= kMaximumPictureSide;
}

bool VideoDecoderFilter::AcceptPictureSize(const BITMAPINFOHEADER &header) {
  if (PictureSizeAllowed(header)) return true;
  const uint32_t width = static_cast<uint32_t>(header.biWidth);
  const int64_t height = std::llabs(int64_t{header.biHeight});
  const uint64_t size = uint64_t{width} << 32 | static_cast<uint32_t>(height);
  if (refusedPictureSize.exchange(size) != size) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "the picture size %ldx%lld is beyond the %ldx%ld the video decoder takes "
                  "(MPEG-2's largest level is 1920x1152), refuse the type\n",
                  static_cast<long>(header.biWidth), static_cast<long long>(height),
                  static_cast<long>(kMaximumPictureSide), static_cast<long>(kMaximumPictureSide));
    OutputDebugStringA(text);
  }
  return false;
}

CUnknown *VideoDecoderFilter::CreateInstance(LPUNKNOWN outer, HRESULT *phr) {
  auto *filter = new (std::nothrow) VideoDecoderFilter(outer, phr);
  if (!filter && phr) *phr = E_OUTOFMEMORY;
  return filter;
}

VideoDecoderFilter::VideoDecoderFilter(LPUNKNOWN outer, HRESULT *phr)
    : CTransformFilter(nullptr, outer, CLSID_VideoDecoderFilter) {
  stopEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  if ((!QueueCreated() || !pictureOutput.Created() || !stopEvent) && phr) *phr = E_OUTOFMEMORY;
}

VideoDecoderFilter::~VideoDecoderFilter() {
  // The graph stops a filter before releasing it; a filter released while running must still
  // not leave its worker behind.
  EndWorker();
  StopStreaming();
  if (stopEvent) CloseHandle(stopEvent);
  stopEvent = nullptr;
}

// ---- Negotiation ----------------------------------------------------------------------------

HRESULT VideoDecoderFilter::CheckInputType(const CMediaType *mtIn) {
  if (!mtIn) return E_POINTER;
  if (*mtIn->Type() != MEDIATYPE_Video) return VFW_E_TYPE_NOT_ACCEPTED;
  if (*mtIn->Subtype() != MEDIASUBTYPE_MPEG2_VIDEO && *mtIn->Subtype() != MEDIASUBTYPE_MPEG1Payload)
    return VFW_E_TYPE_NOT_ACCEPTED;
  REFERENCE_TIME avgTimePerFrame = 0;
  BITMAPINFOHEADER header{};
  switch (ReadInputFormat(*mtIn, &avgTimePerFrame, &header)) {
  case InputFormat::Other: return VFW_E_TYPE_NOT_ACCEPTED;
  case InputFormat::NoBlock: return E_INVALIDARG;
  case InputFormat::Read: break;
  }
  // A declared picture beyond what MPEG-1/2 streams have would only make the filter set aside
  // memory for it at connection: VFW_E_TYPE_NOT_ACCEPTED, the reason sent to the debugger.
  if (!AcceptPictureSize(header)) return VFW_E_TYPE_NOT_ACCEPTED;
  inputAvgTimePerFrame = avgTimePerFrame;
  inputBitmapHeader = header;
  inputPicture = DescribeInput(*mtIn, header);
  // The last rule for a frame's time, where neither the stream's rate nor the input's average
  // frame time says it: 29.97 frames per second for the NTSC heights, 25 for everything else.
  frameDuration = (header.biHeight == 240 || header.biHeight == 480) ? 333667 : 400000;
  return S_OK;
}

HRESULT VideoDecoderFilter::CheckTransform(const CMediaType *mtIn, const CMediaType *mtOut) {
  if (!mtIn || !mtOut) return E_POINTER;
  if (*mtIn->Type() != MEDIATYPE_Video || (*mtIn->Subtype() != MEDIASUBTYPE_MPEG2_VIDEO &&
                                           *mtIn->Subtype() != MEDIASUBTYPE_MPEG1Payload))
    return VFW_E_TYPE_NOT_ACCEPTED;
  REFERENCE_TIME avgTimePerFrame = 0;
  BITMAPINFOHEADER header{};
  if (ReadInputFormat(*mtIn, &avgTimePerFrame, &header) == InputFormat::Read) {
    if (!AcceptPictureSize(header)) return VFW_E_TYPE_NOT_ACCEPTED;
    inputAvgTimePerFrame = avgTimePerFrame;
    inputBitmapHeader = header;
    inputPicture = DescribeInput(*mtIn, header);
  }
  if (*mtOut->Type() != MEDIATYPE_Video) return VFW_E_TYPE_NOT_ACCEPTED;
  if (*mtOut->FormatType() != FORMAT_VideoInfo && *mtOut->FormatType() != FORMAT_VideoInfo2)
    return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

HRESULT VideoDecoderFilter::GetMediaType(int iPosition, CMediaType *pmt) {
  if (!pmt) return E_POINTER;
  if (iPosition < 0) return E_INVALIDARG;
  if (iPosition >= kOfferedTypeCount) return VFW_S_NO_MORE_ITEMS;
  const int rowIndex = OfferedRow(iPosition);
  const OutputFormatEntry &row = VideoOutputFormatTable[rowIndex];
  const bool videoInfo2 = OfferedWithVideoInfo2(iPosition);

  const ULONG formatSize = videoInfo2 ? kVideoInfo2Size : kVideoInfoSize;
  auto *format = static_cast<BYTE *>(CoTaskMemAlloc(formatSize));
  if (!format) return E_OUTOFMEMORY;
  std::memset(format, 0, formatSize);
  BITMAPINFOHEADER bmi = inputBitmapHeader;
  bmi.biPlanes = 1;
  bmi.biBitCount = row.bitCount;
  bmi.biCompression = row.compression;
  const int64_t size = OfferedImageSize(rowIndex, inputBitmapHeader.biWidth,
                                        std::llabs(int64_t{inputBitmapHeader.biHeight}));
  bmi.biSizeImage = size <= std::numeric_limits<LONG>::max() ? static_cast<DWORD>(size) : 0;
  bmi.biXPelsPerMeter = 0;
  bmi.biYPelsPerMeter = 0;
  // RGB is offered top-down, the order the converted picture is in.
  if (row.compression == BI_RGB)
    bmi.biHeight = static_cast<LONG>(-static_cast<int64_t>(inputBitmapHeader.biHeight));
  if (videoInfo2) {
    auto *info = reinterpret_cast<VIDEOINFOHEADER2 *>(format);
    info->AvgTimePerFrame = inputAvgTimePerFrame;
    info->dwInterlaceFlags = inputPicture.interlaceFlags;
    info->dwPictAspectRatioX = inputPicture.aspectX;
    info->dwPictAspectRatioY = inputPicture.aspectY;
    if (row.layout != PictureLayout::Packed || IsPacked422(rowIndex))
      info->dwControlFlags =
          AMCONTROL_USED | AMCONTROL_COLORINFO_PRESENT |
          ((inputPicture.mpeg1 ? kChromaSitingMpeg1 : kChromaSitingMpeg2) << kChromaSitingShift);
    info->bmiHeader = bmi;
  } else {
    auto *info = reinterpret_cast<VIDEOINFOHEADER *>(format);
    info->AvgTimePerFrame = inputAvgTimePerFrame;
    info->bmiHeader = bmi;
  }

  pmt->SetType(&MEDIATYPE_Video);
  pmt->SetSubtype(&row.mediaSubtype);
  pmt->bFixedSizeSamples = TRUE;
  pmt->SetTemporalCompression(FALSE);
  pmt->SetFormatType(videoInfo2 ? &FORMAT_VideoInfo2 : &FORMAT_VideoInfo);
  pmt->ResetFormatBuffer();
  pmt->pbFormat = format;
  pmt->cbFormat = formatSize;
  pmt->SetSampleSize(bmi.biSizeImage);
  return S_OK;
}

HRESULT VideoDecoderFilter::DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pProp) {
  if (!pAlloc || !pProp) return E_POINTER;
  if (!m_pOutput) return E_UNEXPECTED;
  CMediaType mt;
  HRESULT hr = m_pOutput->ConnectionMediaType(&mt);
  if (FAILED(hr)) return hr;
  const BITMAPINFOHEADER *header = BitmapHeaderOf(&mt);
  if (!header) return E_FAIL;
  int64_t size = header->biSizeImage;
  // An uncompressed type may leave the size to be worked out from the header.
  if (size == 0 && header->biWidth > 0)
    size =
        PackedImageSize(header->biBitCount, header->biWidth, std::llabs(int64_t{header->biHeight}));
  // The largest picture, in the widest format, on a surface twice as wide: anything larger
  // is no picture of this stream.
  if (size > kMaximumOutputBufferBytes) return E_INVALIDARG;

  if (pProp->cBuffers == 0) pProp->cBuffers = 2;
  pProp->cbBuffer = static_cast<LONG>(size);
  ALLOCATOR_PROPERTIES actual{};
  hr = pAlloc->SetProperties(pProp, &actual);
  if (FAILED(hr)) return hr;
  if (actual.cbBuffer < pProp->cbBuffer) return E_FAIL;
  pictureOutput.ExpectNewLayout();
  return S_OK;
}

// ---- Connection and decoder resources -------------------------------------------------------

HRESULT VideoDecoderFilter::CompleteConnect(PIN_DIRECTION dir, IPin *pReceivePin) {
  if (dir != PINDIR_OUTPUT) return S_OK;
  if (!pReceivePin) return E_POINTER;
  CMediaType mt;
  HRESULT hr = pReceivePin->ConnectionMediaType(&mt);
  if (FAILED(hr)) return hr;
  const int row = FindOutputFormat(*mt.Subtype());
  if (row < 0) {
    // Resources of an earlier connection do not serve one whose type is in no row.
    ReleaseDecoderResources();
    decoderState = DecoderState::NoOutputRow;
    return S_OK;
  }
  outputFormatIndex = row;
  // A type in a row ends the want of one; that state holds no resources to release.
  if (decoderState == DecoderState::NoOutputRow) decoderState = DecoderState::Unconfigured;
  return FAILED(InitializeDecoder(inputBitmapHeader)) ? E_FAIL : S_OK;
}

HRESULT VideoDecoderFilter::InitializeDecoder(BITMAPINFOHEADER header) {
  ReleaseDecoderResources();
  decoderStatus = [&]() -> HRESULT {
    if (decoderState == DecoderState::NoOutputRow || outputFormatIndex < 0 ||
        outputFormatIndex >= kOutputFormatCount)
      return VFW_E_TYPE_NOT_ACCEPTED;
    const int width = header.biWidth;
    const int height = RowsOf(header.biHeight);
    if (width <= 0 || height <= 0) return E_FAIL;
    // The parts keep the picture size, frame duration and output row they are opened for: a
    // QueryAccept during streaming changes only later connections. S_FALSE: no context could
    // be made; the connection stands, but nothing can be decoded.
    openedThreads = WorkerThreads();
    // A frame lasts as long as its sequence's rate says; where the stream does not say, as
    // long as the input type's average frame time, and without one as the height says.
    const REFERENCE_TIME fallback = PictureDecoder::FrameDurationUsable(inputAvgTimePerFrame)
                                        ? inputAvgTimePerFrame
                                        : frameDuration;
    const HRESULT hr = pictureDecoder.Open(width, height, fallback, openedThreads);
    if (hr != S_OK) return hr;
    return pictureOutput.Open(outputFormatIndex, header, openedThreads);
  }();
  decoderState = decoderStatus == S_OK                      ? DecoderState::Ready
                 : decoderStatus == VFW_E_TYPE_NOT_ACCEPTED ? DecoderState::NoOutputRow
                                                            : DecoderState::Failed;
  // No context could be made: the connection stands, and the first sample reports it.
  if (decoderStatus == S_FALSE) {
    decoderStatus = E_OUTOFMEMORY;
    return S_OK;
  }
  return decoderStatus;
}

void VideoDecoderFilter::ReleaseDecoderResources() {
  if (decoderState == DecoderState::Ready || decoderState == DecoderState::Failed)
    decoderState = DecoderState::Unconfigured;
  pictureDecoder.Close();
  pictureOutput.Close();
}

bool VideoDecoderFilter::DecoderReady() const { return decoderState == DecoderState::Ready; }

// ---- Streaming control and the input queue --------------------------------------------------

HRESULT VideoDecoderFilter::StopStreaming() {
  // Normally Stop has ended the worker already; a Pause that fails after StartStreaming
  // undoes it through here.
  EndWorker();
  ReleaseDecoderResources();
  ResetQueue();
  // Stopping ends a flush that was never ended, as it does for the input pin; otherwise the
  // next run would drop every sample and never pass its end of stream on.
  flushing = false;
  return CTransformFilter::StopStreaming();
}

HRESULT VideoDecoderFilter::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  if (QueueSegment(start, stop, rate)) return S_OK;
  // Nothing is decoding: nothing can come before it.
  return CTransformFilter::NewSegment(start, stop, rate);
}

void VideoDecoderFilter::DeliverSegment(const PendingSegment &segment, uint32_t generation) {
  // After the picture on its way, as the samples before it were.
  if (!pictureOutput.WaitForDeliveryIdle(stopEvent)) return;
  CAutoLock delivery(&deliveryLock);
  if (generation == flushGeneration && !StopRequested())
    m_pOutput->DeliverNewSegment(segment.start, segment.stop, segment.rate);
}

HRESULT VideoDecoderFilter::Receive(IMediaSample *sample) {
  if (flushing) return S_OK;
  if (!sample) return E_POINTER;
  const HANDLE waits[2] = {stopEvent, roomEvent};
  if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return S_OK;

  auto *copy = new (std::nothrow) KMediaSample(sample);
  if (!copy) return E_OUTOFMEMORY;
  copy->AddRef();
  if (!copy->HasBuffer()) {
    copy->Release();
    return E_OUTOFMEMORY;
  }
  AddToQueue(copy, flushing);
  return S_OK;
}

HRESULT VideoDecoderFilter::EndOfStream() {
  QueueEndOfStream();
  return S_OK;
}

HRESULT VideoDecoderFilter::BeginFlush() {
  flushing = true;
  FlushQueue();
  const HRESULT hr = CTransformFilter::BeginFlush();
  // Downstream flushes now, which ends a delivery in progress; wait for it to return.
  CAutoLock delivery(&deliveryLock);
  return hr;
}

HRESULT VideoDecoderFilter::EndFlush() {
  WaitForSingleObject(queueMutex, INFINITE);
  pictureDecoder.RequestResync();
  ReleaseMutex(queueMutex);
  flushing = false;
  return CTransformFilter::EndFlush();
}

HRESULT VideoDecoderFilter::AlterQuality(Quality q) {
  if (q.Late > kSkipLateness) {
    OutputDebugStringA("skip\n");
    pictureDecoder.RequestSkip();
  }
  return S_OK;
}

// ---- The worker's start and stop ------------------------------------------------------------

STDMETHODIMP VideoDecoderFilter::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_IAMDroppedFrames) return GetInterface(static_cast<IAMDroppedFrames *>(this), ppv);
  if (riid == IID_ICodecAPI) return GetInterface(static_cast<ICodecAPI *>(this), ppv);
  if (riid == IID_IVideoDecoderBuffers)
    return GetInterface(static_cast<IVideoDecoderBuffers *>(this), ppv);
  return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP VideoDecoderFilter::GetBuffering(DWORD *queuedSamples, LONGLONG *queuedBytes,
                                              LONGLONG *parserBytes) {
  if (!queuedSamples || !queuedBytes || !parserBytes) return E_POINTER;
  size_t samples = 0;
  uint64_t bytes = 0;
  QueueFill(&samples, &bytes);
  *queuedSamples = static_cast<DWORD>(samples);
  *queuedBytes = static_cast<LONGLONG>(bytes);
  *parserBytes = static_cast<LONGLONG>(pictureDecoder.HeldBytes());
  return S_OK;
}

STDMETHODIMP VideoDecoderFilter::GetLimits(DWORD *maxSamples, LONGLONG *maxQueueBytes,
                                           LONGLONG *maxParserBytes) {
  if (!maxSamples || !maxQueueBytes || !maxParserBytes) return E_POINTER;
  *maxSamples = static_cast<DWORD>(kQueueLimit);
  *maxQueueBytes = static_cast<LONGLONG>(kQueueByteLimit);
  *maxParserBytes = static_cast<LONGLONG>(pictureDecoder.HeldBytesLimit());
  return S_OK;
}

long VideoDecoderFilter::FramesLost() const {
  return static_cast<long>(pictureDecoder.FramesLost());
}

HRESULT VideoDecoderFilter::StartStreaming() {
  PrepareQueue();
  ResetEvent(stopEvent);
  streamErrorReported = false;
  pictureDecoder.Restart();
  ResetNotDropped();
  // Every run starts with fresh codec resources, created here before the worker exists, so
  // that only the worker touches them while it runs; also when the threads asked for changed
  // since the connection made them.
  if (!pictureDecoder.HasContext() || openedThreads != WorkerThreads())
    InitializeDecoder(inputBitmapHeader);
  deliveryThread = CreateThread(nullptr, 0, DeliveryThreadProc, this, 0, nullptr);
  if (deliveryThread) workerThread = CreateThread(nullptr, 0, WorkerThreadProc, this, 0, nullptr);
  if (!workerThread) {
    // A failed start leaves nothing running: the next start would take over the handles.
    EndWorker();
    return E_OUTOFMEMORY;
  }
  SetWorkerRunning(true);
  return S_OK;
}

STDMETHODIMP VideoDecoderFilter::Stop() {
  // The threads are ended and their handles closed under the filter lock, as every other state
  // change runs: two stops, or a stop and a pause, never work on the same handles at once.
  CAutoLock lock(&m_csFilter);
  EndWorker();
  SetEvent(roomEvent);
  return CTransformFilter::Stop();
}

void VideoDecoderFilter::EndWorker() {
  SetWorkerRunning(false);
  // Also releases a Receive that waits for room.
  SetEvent(stopEvent);
  if (!workerThread && !deliveryThread) return;
  // A worker waiting for a free output buffer gets a failure once the allocator is
  // decommitted, and so reaches its wait for the stop event.
  if (m_pOutput) m_pOutput->Inactive();
  for (HANDLE *thread : {&workerThread, &deliveryThread}) {
    if (!*thread) continue;
    WaitForSingleObject(*thread, INFINITE);
    CloseHandle(*thread);
    *thread = nullptr;
  }
  pictureOutput.DropHandedPicture();
}

DWORD WINAPI VideoDecoderFilter::WorkerThreadProc(LPVOID filter) {
  return static_cast<VideoDecoderFilter *>(filter)->DecodeWorker();
}

DWORD WINAPI VideoDecoderFilter::DeliveryThreadProc(LPVOID filter) {
  return static_cast<VideoDecoderFilter *>(filter)->DeliveryWorker();
}

bool VideoDecoderFilter::StopRequested() const {
  return WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0;
}

DWORD VideoDecoderFilter::DecodeWorker() {
  pictureDecoder.owner.Claim();
  const HANDLE waits[2] = {stopEvent, dataEvent};
  while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
    const Taken taken = TakeFromQueue();
    switch (taken.kind) {
    case Taken::Kind::Nothing: break;
    case Taken::Kind::Segment:
      // A new time line begins with the samples after it.
      pictureDecoder.FollowNewSegment();
      DeliverSegment(taken.segment, taken.generation);
      break;
    case Taken::Kind::EndOfStream: {
      DrainAtEndOfStream(taken.generation);
      // The end follows the last picture downstream.
      if (!pictureOutput.WaitForDeliveryIdle(stopEvent)) break;
      CAutoLock delivery(&deliveryLock);
      if (taken.generation == flushGeneration && !flushing && !StopRequested())
        m_pOutput->DeliverEndOfStream();
      break;
    }
    case Taken::Kind::Sample:
      DecodeStep(taken.copy, taken.generation);
      // The queue's reference was the step's.
      taken.copy->Release();
      break;
    }
  }
  // The output too, when a picture that could not go left the worker holding it.
  pictureOutput.owner.Release();
  pictureDecoder.owner.Release();
  return 0;
}

// ---- One decode step ------------------------------------------------------------------------

void VideoDecoderFilter::ReportStreamError(HRESULT hr) {
  if (streamErrorReported) return;
  streamErrorReported = true;
  NotifyEvent(EC_ERRORABORT, hr, 0);
}

bool VideoDecoderFilter::Current(uint32_t generation) const {
  return generation == flushGeneration && !StopRequested();
}

// A step counts while no flush or stop came since its sample was dequeued; each picture it
// gives goes out in a buffer seeded from that sample (none at the end of the stream).
class VideoDecoderFilter::WorkerStep final : public PictureDecoder::Step {
public:
  WorkerStep(VideoDecoderFilter &filter, IMediaSample *copy, uint32_t generation)
      : filter(filter), copy(copy), generation(generation) {}
  bool Current() const override { return filter.Current(generation); }
  void Deliver(AVFrame *picture) override { filter.HandOver(picture, copy, generation); }

private:
  VideoDecoderFilter &filter;
  IMediaSample *copy;
  uint32_t generation;
};

void VideoDecoderFilter::DecodeStep(KMediaSample *copy, uint32_t generation) {
  if (!DecoderReady()) {
    // Nothing can be decoded in this run: the graph hears why once, the data is dropped.
    if (decoderState == DecoderState::NoOutputRow)
      ReportStreamError(VFW_E_TYPE_NOT_ACCEPTED);
    else
      ReportStreamError(FAILED(decoderStatus) ? decoderStatus : E_OUTOFMEMORY);
    return;
  }
  // A sample dequeued before a flush is from before it.
  if (generation != flushGeneration || !copy) return;
  BYTE *bytes = nullptr;
  if (FAILED(copy->GetPointer(&bytes)) || !bytes) return;
  const LONG length = std::max<LONG>(copy->GetActualDataLength(), 0);
  // The sample's time goes into the parser with its bytes, and comes out on the frame that
  // begins in them: samples arrive in decode order stamped with their pictures' presentation
  // times, and the decoder hands pictures out in display order with those times.
  REFERENCE_TIME start = 0, stop = 0;
  const int64_t pts = copy->GetTime(&start, &stop) == S_OK ? start : AV_NOPTS_VALUE;
  // So do its flags, to the picture whose frame begins in it.
  PictureDecoder::SampleFlags flags;
  flags.discontinuity = copy->IsDiscontinuity() == S_OK;
  flags.preroll = copy->IsPreroll() == S_OK;
  WorkerStep step(*this, copy, generation);
  pictureDecoder.Decode(bytes, static_cast<size_t>(length), pts, flags, step);
}

HRESULT VideoDecoderFilter::GetOutputBuffer(IMediaSample *copy, IMediaSample **buffer) {
  *buffer = nullptr;
  HRESULT hr = m_pOutput->GetDeliveryBuffer(buffer, nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  if (!*buffer) return E_UNEXPECTED;
  // The media times seeded from the sample whose step delivers the picture; its times and
  // flags are the picture's own, set when it is handed over.
  if (copy) {
    LONGLONG mediaStart = 0, mediaStop = 0;
    if (copy->GetMediaTime(&mediaStart, &mediaStop) == S_OK)
      (*buffer)->SetMediaTime(&mediaStart, &mediaStop);
  }
  return S_OK;
}

void VideoDecoderFilter::HandOver(AVFrame *picture, IMediaSample *copy, uint32_t generation) {
  // The layout, the conversion context and the conversion picture are the delivery thread's
  // while it fills a buffer: the next picture is readied only once it is done.
  if (!pictureOutput.WaitForDeliveryIdle(stopEvent)) return;
  // A picture that is already what the buffer wants is copied from the decoder's own planes;
  // any other is converted, straight into the buffer where its rows allow that.
  PictureOutput::PictureView asDecoded{};
  const bool asIs = pictureOutput.DecodedPictureAsIs(*picture, &asDecoded);
  if (!asIs && !pictureOutput.PrepareConversion(*picture)) return;
  IMediaSample *buffer = nullptr;
  if (FAILED(GetOutputBuffer(copy, &buffer))) return;
  UpdateOutputLayout(buffer);
  BYTE *data = nullptr;
  LONG size = 0;
  LONG length = 0;
  if (SUCCEEDED(buffer->GetPointer(&data)) && data) {
    size = buffer->GetSize();
    length = pictureOutput.LaidOutLength(size);
  }
  if (length <= 0) {
    buffer->Release();
    return;
  }
  buffer->SetActualDataLength(length);
  buffer->SetSyncPoint(TRUE);
  PictureDecoder::PictureStamp stamp = pictureDecoder.StampPicture(picture);
  buffer->SetTime(&stamp.start, &stamp.stop);
  buffer->SetDiscontinuity(stamp.discontinuity ? TRUE : FALSE);
  buffer->SetPreroll(stamp.preroll ? TRUE : FALSE);
  pictureOutput.HandOver(picture, buffer, data, size, asIs ? &asDecoded : nullptr, generation);
}

DWORD VideoDecoderFilter::DeliveryWorker() {
  while (pictureOutput.WaitForHandedPicture(stopEvent)) {
    FillAndDeliver();
    pictureOutput.DeliveryDone();
  }
  return 0;
}

void VideoDecoderFilter::FillAndDeliver() {
  const PictureOutput::HandedPicture handed = pictureOutput.FillHandedBuffer();
  {
    CAutoLock delivery(&deliveryLock);
    if (handed.generation == flushGeneration && !flushing &&
        m_pOutput->Deliver(handed.buffer) == S_OK)
      CountNotDropped();
  }
  handed.buffer->Release();
}

void VideoDecoderFilter::DrainAtEndOfStream(uint32_t generation) {
  if (!DecoderReady()) return;
  WorkerStep step(*this, nullptr, generation);
  pictureDecoder.Drain(step);
}

// ---- Output layout --------------------------------------------------------------------------

const BITMAPINFOHEADER *VideoDecoderFilter::BitmapHeaderOf(const AM_MEDIA_TYPE *mt) {
  if (!mt || !mt->pbFormat) return nullptr;
  if (mt->formattype == FORMAT_VideoInfo2 && mt->cbFormat >= kVideoInfo2Size)
    return &reinterpret_cast<const VIDEOINFOHEADER2 *>(mt->pbFormat)->bmiHeader;
  if (mt->formattype == FORMAT_VideoInfo && mt->cbFormat >= kVideoInfoSize)
    return &reinterpret_cast<const VIDEOINFOHEADER *>(mt->pbFormat)->bmiHeader;
  return nullptr;
}

bool VideoDecoderFilter::UpdateOutputLayout(IMediaSample *buffer) {
  AM_MEDIA_TYPE *attached = nullptr;
  if (buffer && buffer->GetMediaType(&attached) != S_OK && attached) {
    DeleteMediaType(attached);
    attached = nullptr;
  }
  const AM_MEDIA_TYPE *governing = attached;
  CMediaType downstreamType;
  const bool pending = pictureOutput.LayoutPending();
  if (!governing && pending && m_pOutput) {
    IPin *downstream = nullptr;
    if (SUCCEEDED(m_pOutput->ConnectedTo(&downstream)) && downstream) {
      if (SUCCEEDED(downstream->ConnectionMediaType(&downstreamType))) governing = &downstreamType;
      downstream->Release();
    }
  }
  if (attached || pending) {
    CMediaType ownType;
    const BITMAPINFOHEADER *reference = nullptr;
    if (m_pOutput && SUCCEEDED(m_pOutput->ConnectionMediaType(&ownType)))
      reference = BitmapHeaderOf(&ownType);
    if (const BITMAPINFOHEADER *header = BitmapHeaderOf(governing))
      pictureOutput.FollowLayout(*header, governing->subtype, reference);
  }
  if (attached) DeleteMediaType(attached);
  return pictureOutput.BottomUp();
}
