// The MPEG-1/2 video decoder filter. Receive only queues a copy of each sample; a worker thread
// of the filter's own parses and decodes, so that upstream is held up by the queue's limit
// alone. The worker hands each picture, in a buffer already stamped, to a delivery thread that
// copies or converts it into the buffer and delivers it while the next picture is decoded.
#pragma once

#include <atomic>
#include <cstdint>

#include <streams.h>

#include "DroppedFrames.h"
#include "dshow/transform.h"
#include "tavrimo/IVideoDecoderBuffers.h"
#include "video/CodecSettings.h"
#include "video/PictureDecoder.h"
#include "video/PictureOutput.h"
#include "video/VideoInputQueue.h"

struct AVFrame;
class KMediaSample;

DEFINE_GUID(CLSID_VideoDecoderFilter, 0xEE164541, 0xD509, 0x490F, 0x9F, 0xD7, 0x9A, 0xCE, 0x9B,
            0x96, 0x74, 0x11);

class VideoDecoderFilter : public CTransformFilter,
                           public DroppedFrames,
                           public CodecSettings,
                           public IVideoDecoderBuffers,
                           protected VideoInputQueue {
public:
  static CUnknown *CreateInstance(LPUNKNOWN outer, HRESULT *phr);

  // phr is written only when the queue's events or mutex cannot be created.
  VideoDecoderFilter(LPUNKNOWN outer, HRESULT *phr);
  ~VideoDecoderFilter() override;

  DECLARE_IUNKNOWN
  // Also IAMDroppedFrames (what a damaged stream cost), ICodecAPI (the worker threads) and
  // IVideoDecoderBuffers (what waits in the queue and the parser).
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  STDMETHODIMP GetBuffering(DWORD *queuedSamples, LONGLONG *queuedBytes,
                            LONGLONG *parserBytes) override;
  STDMETHODIMP GetLimits(DWORD *maxSamples, LONGLONG *maxQueueBytes,
                         LONGLONG *maxParserBytes) override;

  HRESULT CheckInputType(const CMediaType *mtIn) override;
  HRESULT CheckTransform(const CMediaType *mtIn, const CMediaType *mtOut) override;
  HRESULT DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pProp) override;
  HRESULT GetMediaType(int iPosition, CMediaType *pmt) override;

  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override;
  HRESULT AlterQuality(Quality q) override;
  HRESULT CompleteConnect(PIN_DIRECTION dir, IPin *pReceivePin) override;
  HRESULT Receive(IMediaSample *sample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  // Goes downstream in stream order: after the pictures of the samples queued before it.
  HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

  // Ends the worker (releasing it from a wait for an output buffer) before the base class
  // stops the pins and StopStreaming frees what the worker uses.
  STDMETHODIMP Stop() override;

private:
  friend struct VideoDecoderTestAccess; // the tests look inside

  // The largest side of a declared picture the filter takes. MPEG-1's size fields hold at most
  // 4095, and MPEG-2's largest level (High) 1920x1152; real streams go somewhat beyond a level
  // (2048x1152, 3840x2160, 4096x2160), and all of them are decoded. A larger declared picture is
  // refused at the type check: its output buffer, up to kMaximumOutputBufferBytes, is the
  // most the filter sets aside for a picture.
  static constexpr LONG kMaximumPictureSide = 4096;
  // The largest picture in the widest output format, on a surface twice as wide.
  static constexpr int64_t kMaximumOutputBufferBytes =
      int64_t{kMaximumPictureSide} * 2 * 4 * kMaximumPictureSide;
  static constexpr REFERENCE_TIME kSkipLateness = 200000000; // 20 s, in 100 ns

  // A decode step as the picture decoder sees it.
  class WorkerStep;

  long FramesLost() const override;

  // Opens the picture decoder and the picture output for the header's picture size and the
  // output row; releases an earlier set first.
  HRESULT InitializeDecoder(BITMAPINFOHEADER header);
  void ReleaseDecoderResources();
  // True when a decode step may use the picture decoder and the picture output.
  bool DecoderReady() const;

  static bool PictureSizeAllowed(const BITMAPINFOHEADER &header);
  // PictureSizeAllowed, with the reason for a refusal sent to the debugger once for each size
  // refused in a row: a connection checks one type many times, with a new filter for each try.
  static bool AcceptPictureSize(const BITMAPINFOHEADER &header);
  // Has the picture output follow the buffer's type (or the downstream connection's) and the
  // filter's own output type for its row layout; returns whether rows go bottom up.
  bool UpdateOutputLayout(IMediaSample *buffer);
  // The bitmap header inside a video info format block; null when the type has none or the
  // block is too short to hold it.
  static const BITMAPINFOHEADER *BitmapHeaderOf(const AM_MEDIA_TYPE *mt);

  static DWORD WINAPI WorkerThreadProc(LPVOID filter);
  static DWORD WINAPI DeliveryThreadProc(LPVOID filter);
  // Signals stopEvent and joins the worker and the delivery thread, if they run; a picture
  // still on its way is dropped.
  void EndWorker();
  DWORD DecodeWorker();
  DWORD DeliveryWorker();
  void FillAndDeliver();
  void DeliverSegment(const PendingSegment &segment, uint32_t generation);
  // One step for a dequeued copy: its bytes go to the picture decoder. `generation` is the
  // flush count when the copy was dequeued: a flush since then makes the step do nothing.
  void DecodeStep(KMediaSample *copy, uint32_t generation);
  // The frame that the parser still builds and the pictures the decoder holds back.
  void DrainAtEndOfStream(uint32_t generation);
  // True while no flush came since `generation` and the filter is not stopping.
  bool Current(uint32_t generation) const;

  // Readies a buffer for the picture and hands both to the delivery thread, once that has
  // finished with the previous picture, taking the picture's reference; a picture that
  // cannot go is left as it is.
  void HandOver(AVFrame *picture, IMediaSample *copy, uint32_t generation);
  HRESULT GetOutputBuffer(IMediaSample *copy, IMediaSample **buffer);
  bool StopRequested() const;
  void ReportStreamError(HRESULT hr);

  // What the offered VIDEOINFOHEADER2 types say of the pictures: the shape the sequence header
  // gives them, the interlacing the input type declares, and whether they are MPEG-1 (whose
  // chroma lies elsewhere than MPEG-2's).
  struct InputPicture {
    DWORD aspectX = 0, aspectY = 0;
    DWORD interlaceFlags = 0;
    bool mpeg1 = false;
  };
  static InputPicture DescribeInput(const CMediaType &mt, const BITMAPINFOHEADER &header);

  // The declared size of the last type any filter of the process refused for its size (width
  // in the high half), 0 for none; a type check may come on any thread.
  static inline std::atomic<uint64_t> refusedPictureSize{0};
  // Negotiation: the last accepted input check.
  REFERENCE_TIME inputAvgTimePerFrame = 0;
  BITMAPINFOHEADER inputBitmapHeader{};
  InputPicture inputPicture;
  // A frame's time by the input's height: the last rule, after the stream's rate and the
  // input's average frame time.
  REFERENCE_TIME frameDuration = 400000;

  int outputFormatIndex = -1;
  std::atomic<bool> flushing{false};

  HANDLE workerThread = nullptr;
  HANDLE deliveryThread = nullptr;
  HANDLE stopEvent = nullptr;

  // What the decoding resources serve, with the transitions between the states:
  //   Unconfigured -> Ready        InitializeDecoder (output connection, start) made them all
  //   Unconfigured -> Failed       it could not (decoderStatus says why); tried again at a start
  //   any          -> NoOutputRow  the output connected with a type in no row of the table (or
  //                                none has connected yet when InitializeDecoder runs)
  //   NoOutputRow  -> Unconfigured the output connected with a type in a row
  //   Ready/Failed -> Unconfigured ReleaseDecoderResources (stop)
  // Only Ready decodes; a sample in any other state is dropped and the graph told once.
  // NoOutputRow is the one record of a connected type without a row: it lasts through stops
  // and starts until the next output connection.
  enum class DecoderState { Unconfigured, NoOutputRow, Failed, Ready };
  DecoderState decoderState = DecoderState::Unconfigured;
  // The worker threads the open decoder and conversion were made with (0: their own choice).
  int openedThreads = 0;
  HRESULT decoderStatus = S_OK; // the last InitializeDecoder's result
  bool streamErrorReported = false;
  PictureDecoder pictureDecoder; // the worker's
  // The worker's between hand-offs, the delivery thread's from a hand-off until the picture is
  // delivered.
  PictureOutput pictureOutput;
  // Held around each delivery; BeginFlush waits on it once the flush is downstream, so that
  // nothing from before the flush arrives after it.
  CCritSec deliveryLock;
};
