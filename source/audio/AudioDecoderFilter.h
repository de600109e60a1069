// The audio decoder: MPEG audio (layers 1 to 3), AC-3 or DVD LPCM in, 16-bit stereo PCM at
// 44100 Hz out, decoded synchronously on the thread that delivers the input.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <streams.h>
#include <mmreg.h>

#include <dshow/transform.h>

#include "DecodeLoop.h"
#include "DroppedFrames.h"
#include "InputTimeRule.h"
#include "audio/PcmFormatConverter.h"

struct AVCodecContext;
struct AVCodecParserContext;
struct AVFifo;
struct AVFrame;
struct AVPacket;
struct SwrContext;

DEFINE_GUID(CLSID_AudioDecoderFilter, 0xEFA575BB, 0x3486, 0x410A, 0x8A, 0x7E, 0x45, 0x9C, 0x9C,
            0x55, 0xD5, 0x40);

class AudioDecoderFilter : public CTransformFilter, public DroppedFrames {
public:
  AudioDecoderFilter(LPUNKNOWN outer, HRESULT *phr);
  ~AudioDecoderFilter() override;

  static CUnknown *CreateInstance(LPUNKNOWN outer, HRESULT *phr);

  DECLARE_IUNKNOWN
  // Also IAMDroppedFrames: the coded frames a damaged stream lost.
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  CBasePin *GetPin(int n) override;
  HRESULT Receive(IMediaSample *in) override;
  HRESULT Transform(IMediaSample *in, IMediaSample *out) override;
  HRESULT CheckInputType(const CMediaType *mtIn) override;
  HRESULT CheckTransform(const CMediaType *mtIn, const CMediaType *mtOut) override;
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) override;
  HRESULT GetMediaType(int position, CMediaType *mt) override;
  HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType *mt) override;
  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

  HRESULT InitializeDecoder();

  // The types offered, in order: the fixed one first.
  std::vector<CMediaType> OfferedTypes();

private:
  friend struct AudioDecoderTestAccess; // the tests look inside

  long FramesLost() const override { return lostFrames.load(); }
  // Coded frames the decoder refused or gave nothing for since streaming started.
  std::atomic<long> lostFrames{0};

  // What negotiation recorded, as one streaming call sees it from start to end.
  struct StreamFormat {
    bool ac3 = false;
    bool lpcm = false;
    WAVEFORMATEX input{};
    WORD codedChannels = 0;
    WORD codedBits = 16;
    // What the decoded sound is brought to: the recorded input for the converter, or, for an
    // output of the stream's own channels or 24 bits, the output's channels (in `targetMask`'s
    // speakers) and rate as 16- or 32-bit samples.
    bool direct = false;
    WAVEFORMATEX target{};
    uint64_t targetMask = 0;
  };
  // The output samples of one streaming call, filled in stream order.
  struct Delivery;
  // Bytes whose new elements are left as they are, not zeroed: the staged sound grows by room
  // that the decoded sound is then made into.
  template <typename T>
  struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
      using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U> &) noexcept {}
    template <typename U>
    void construct(U *p) noexcept {
      ::new (static_cast<void *>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U *p, Args &&...args) {
      ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
  };
  using StagedBytes = std::vector<BYTE, UninitializedAllocator<BYTE>>;

  bool DecoderReady() const;
  // Under the stream lock: records a failure that leaves this run without sound (no decoder,
  // no parser, no resampler), the first one of the run kept. A damaged frame is none: it is
  // counted as lost and decoding goes on.
  void NoteRunFailure(HRESULT hr);
  // Without the stream lock: tells the graph of the failure recorded, once a run
  // (EC_ERRORABORT with its HRESULT); the samples are still answered as before.
  void ReportRunFailure();
  // A new, empty buffer of `bytes` for the decoded sound; false, the old one kept, without
  // the memory.
  bool ResizePcmBuffer(uint32_t bytes);
  void FollowPcmFormat(const StreamFormat &format);
  StreamFormat RecordedFormat();
  bool StoreInput(const BYTE *data, LONG length);
  LONG TakeInput();
  void DecodePending(const StreamFormat &format, LONG size, Delivery &delivery);
  // A frame the parser cut, with the input time it carries (AV_NOPTS_VALUE for none): an
  // MP3's tag frame at the stream's start is left out, the time judged, the frame decoded.
  void TakeParsedFrame(const StreamFormat &format, const uint8_t *data, int size, int64_t time,
                       Delivery &delivery);
  // Judges an input time against where the byte clock puts the sound that the next decoded
  // sound begins, and moves the clock as the verdict says.
  void JudgeInputTime(REFERENCE_TIME time, const StreamFormat &format, Delivery &delivery);
  // True while sound of the call waits to go out ahead of the next decoded sound.
  bool SoundWaiting(const Delivery &delivery) const;
  // Where the byte clock puts the end of the sound that waits.
  REFERENCE_TIME ClockAfterWaiting(const StreamFormat &format, const Delivery &delivery) const;
  // The next input time starts the clock again (a flush, a new segment, a new run).
  void RestartClock();
  void DecodeFrame(const StreamFormat &format, const uint8_t *data, int size, Delivery &delivery);
  void DrainDecoder(const StreamFormat &format, Delivery &delivery);
  void AppendFrame(const StreamFormat &format, const AVFrame *frame, Delivery &delivery);
  // True when the sound goes out in the layout the resampler makes it in, so that it is
  // made straight into the staged output.
  bool OutputIsDecodedLayout(const StreamFormat &format) const;
  // Converts a decoded frame into `target`, which has room for `most` samples of `block`
  // bytes; the samples made, or a negative error.
  int ConvertFrame(const AVFrame *frame, uint8_t *target, int most, uint32_t block);
  bool PrepareResampler(const StreamFormat &format, const AVFrame *frame, Delivery &delivery);
  void FlushResampler(const StreamFormat &format, Delivery &delivery);
  void ConvertPcm(const StreamFormat &format, Delivery &delivery);
  // An output of the stream's own rate (or channels) follows a change of them in the middle of
  // the stream where downstream accepts the new type (QueryAccept): the sound before the frame
  // goes out in the old type, the frame and what follows in the new one. Where downstream
  // refuses, the sound is converted to the connected type, as it is for every other output.
  void FollowStreamChange(const AVFrame *frame, Delivery &delivery);
  // Fills the target of a call's format from the output connected.
  void ChooseTarget(StreamFormat &format) const;
  // Under the stream lock: sets up a call's delivery; false when there is nothing to decode with.
  bool BeginDelivery(Delivery &delivery);
  // The byte rate of the connected output type; 0 when it has none.
  DWORD ConnectedBytesPerSecond();
  // False once a flush has begun since the delivery's call began.
  bool StillCurrent(const Delivery &delivery) const;
  void PlaceOutput(const BYTE *data, uint32_t length, Delivery &delivery);
  // Without the stream lock: the staged sound into output samples, each delivered once full
  // (and, `last`, the part-filled one too).
  void DeliverStaged(Delivery &delivery, bool last);
  void FinishSample(Delivery &delivery);
  HRESULT EndDelivery(Delivery &delivery);
  void EmptyFifo();
  void ReopenParser();
  void ReleaseDecoding();

  bool ac3Input = false;
  bool lpcmInput = false;
  // Set by the flushing thread, read by the streaming thread.
  std::atomic<bool> flushing{false};
  // Counts flushes; a delivery of an earlier generation goes nowhere.
  std::atomic<uint32_t> flushGeneration{0};
  // An input discontinuity, or a jump of the input's times, not yet passed on: the next
  // sample delivered carries it.
  std::atomic<bool> pendingDiscontinuity{false};
  REFERENCE_TIME nextStartTime = 0;
  // Whether an input time is believed against the byte clock. The members below it are
  // touched under the stream lock.
  InputTimeRule timeRule;
  // A restart of the clock not yet made: the next input time makes it. For coded input it
  // waits until the frame of that time leaves the parser (`restartTime`), so that a frame from
  // before a new segment that the parser still held is judged on the clock it belongs to.
  bool clockRestart = true;
  std::optional<int64_t> restartTime;
  // The first frame the parser gives after a start or a flush, which may be an MP3's tag
  // frame; the time such a frame carried goes to the frame after it.
  bool firstFrame = true;
  std::optional<int64_t> skippedFrameTime;
  WAVEFORMATEX inputFormat{};
  // The accepted type's own channel count: raw PCM must be read with it, even though the
  // decoded audio is brought down to the at most two channels inputFormat names.
  WORD codedChannels = 0;
  // Its sample width: DVD LPCM of 20 or 24 bits is read in the DVD's own layout and decoded to
  // the 16 bits inputFormat names.
  WORD codedBits = 16;
  // The widest samples the stream has or may come to have: DVD LPCM names its sample size in
  // every packet and may change to 24 bits inside, so a 24-bit output holds all of it.
  WORD WidestBits() const { return lpcmInput ? WORD{24} : codedBits; }
  // A DVD LPCM piece with the frame header the decoder of the wider layouts reads it by.
  std::vector<BYTE> lpcmPacket;
  WAVEFORMATEX outputFormat{};
  // The output connected with the stream's own channels or 24 bits, made without the
  // converter; the speakers of its channels.
  bool directOutput = false;
  uint64_t outputMask = 0;
  // The output connected is the stream's own rate (not the fixed type), and also its own
  // channels: a change of them in the stream is offered downstream as a new type.
  bool outputFollowsRate = false;
  bool outputFollowsChannels = false;
  // The last rate and channels downstream refused as a new type, not asked for again.
  DWORD refusedRate = 0;
  int refusedChannels = 0;
  // A new output type that no sample has carried downstream yet (its call ended first): the
  // next sample that goes out carries it. Touched by the streaming thread alone.
  std::optional<CMediaType> unsentType;
  std::vector<BYTE> packed; // 32-bit samples cut to the 24 bits of such an output
  BYTE *pcmBuffer = nullptr;
  AVCodecContext *decoderContext = nullptr;
  AVCodecParserContext *parserContext = nullptr;
  AVFifo *streamFifo = nullptr;
  BYTE *workBuffer = nullptr;
  // Raw PCM stored with nothing left over before it: the sample's own bytes, decoded straight
  // from it within the same streaming call (null when the bytes went to the FIFO).
  const BYTE *directInput = nullptr;
  LONG directLength = 0;

  // Sizes of the two buffers above (the work buffer follows the FIFO as it grows).
  uint32_t pcmCapacity = 0;
  size_t workCapacity = 0;
  // Bytes of decoded PCM waiting in pcmBuffer, in the recorded input format.
  uint32_t pcmLength = 0;
  // The codec id the decoder of this run was opened with.
  int codecId = 0;
  // A decoder that could not be set up is tried again in the next run, not on every sample.
  bool initializationFailed = false;
  // The first failure of the run that stops its sound, and whether the graph has heard of it;
  // both start again with each run.
  HRESULT runFailure = S_OK;
  bool runFailureReported = false;
  // What the raw PCM decoder was last opened for: the type is all that tells how its bytes
  // are laid out, so a new type opens it again.
  WAVEFORMATEX pcmDecoderFormat{};
  PacketBuffer packets; // each parsed frame goes to the decoder in it
  AVFrame *frame = nullptr;
  // Brings each decoded frame to the layout the recorded input format names; set up for the
  // frames' own parameters and made again when they change.
  SwrContext *resampler = nullptr;
  int resamplerInputFormat = -1;
  int resamplerInputRate = 0;
  uint64_t resamplerInputLayout = 0;
  int resamplerInputChannels = 0;
  WAVEFORMATEX resamplerTarget{};
  uint64_t resamplerTargetMask = 0;
  // This filter's own resampling phase, so that streams in one process stay apart.
  double resamplePhase = 0.0;
  // One converter for the filter's life: its output buffer is made once, not for every call.
  std::unique_ptr<PcmFormatConverter> converter;
  // Keeps a flush, a streaming call and a type check from using the FIFO, the parser, the
  // decoder, the time members and the recorded format at once; taken inside the framework's
  // locks, and never held while a sample or the end of the stream goes downstream. (The one
  // call downstream under it is QueryAccept, for a type change in the stream: it answers from
  // the type alone.)
  CCritSec streamLock;
  // Held around each delivery downstream; a flush takes it once downstream flushes.
  CCritSec deliveryLock;
  // The sound a streaming call stages (Delivery::staged), kept so that its room is made once;
  // touched by the streaming thread alone.
  StagedBytes stagedOutput;
};
