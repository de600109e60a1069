#include "audio/AudioDecoderFilter.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/fifo.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

#include "CodecLibraryGuard.h"
#include "audio/AudioDecoderInputPin.h"
#include "audio/PcmFormatConverter.h"

namespace {

// The FIFO holds what the parser left over and one round of a sample; it grows past its first
// size only if the parser stops taking bytes, and never past the bound.
constexpr size_t kFifoInitialSize = 65536;
constexpr size_t kFifoLimit = 4 * 1024 * 1024;
// A sample is taken in pieces of at most this size, each parsed and decoded before the next is
// stored, so that a sample of any size goes through buffers of a fixed size.
constexpr LONG kInputRound = 65536;
// LPCM has no frames; it is decoded in pieces of about this size.
constexpr int kLpcmPiece = 8192;
constexpr REFERENCE_TIME kUnitsPerSecond = 10000000;
// The rates an input type may state. The decoded audio is converted to 44100 Hz stereo: from
// 8000 Hz mono one decoded byte already becomes eleven output bytes, and from 1 Hz one 64 KiB
// sample would become gigabytes. No codec the filter takes goes above 192000 Hz.
constexpr DWORD kLowestInputRate = 8000;
constexpr DWORD kHighestInputRate = 192000;

// A time moved on by a duration, held at the end of the range: an input time may be anything.
REFERENCE_TIME Later(REFERENCE_TIME time, REFERENCE_TIME duration) {
  REFERENCE_TIME sum = 0;
  return __builtin_add_overflow(time, duration, &sum) ? LLONG_MAX : sum;
}

// The bytes of a duration at a byte rate, as a time (a rate of 0 counts as 1).
REFERENCE_TIME Duration(uint64_t bytes, DWORD bytesPerSecond) {
  return static_cast<REFERENCE_TIME>(bytes * static_cast<uint64_t>(kUnitsPerSecond) /
                                     std::max<DWORD>(bytesPerSecond, 1));
}

// The frame an encoder puts in front of an MP3's sound to describe the stream ("Xing" or
// "Info", as LAME writes it, or Fraunhofer's "VBRI"): a Layer III frame that holds no sound,
// which a splitter leaves out and a decoder given the raw bytes must too. The Xing tag follows
// the side information, whose size the MPEG version and the channel mode give (and the CRC,
// where there is one); the VBRI tag lies at byte 36 of the frame.
bool IsMp3TagFrame(const uint8_t *frame, int size) {
  if (frame == nullptr || size < 4) return false;
  const uint32_t header = static_cast<uint32_t>(frame[0]) << 24 |
                          static_cast<uint32_t>(frame[1]) << 16 |
                          static_cast<uint32_t>(frame[2]) << 8 | frame[3];
  const uint32_t version = header >> 19 & 3; // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  const uint32_t layer = header >> 17 & 3;   // 1: Layer III
  if ((header & 0xFFE00000u) != 0xFFE00000u || version == 1 || layer != 1) return false;
  const bool crc = (header >> 16 & 1) == 0;
  const bool mono = (header >> 6 & 3) == 3;
  const int sideInformation = version == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  const int xing = 4 + (crc ? 2 : 0) + sideInformation;
  auto tagAt = [&](int at, const char *tag) {
    return at + 4 <= size && std::memcmp(frame + at, tag, 4) == 0;
  };
  return tagAt(xing, "Xing") || tagAt(xing, "Info") || tagAt(36, "VBRI");
}

// Plain PCM of these channels, rate and width.
WAVEFORMATEX PcmWaveFormat(WORD channels, DWORD rate, WORD bits) {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.nBlockAlign = static_cast<WORD>(channels * (bits / 8));
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  f.wBitsPerSample = bits;
  f.cbSize = 0;
  return f;
}

// The type offered first, and taken by any downstream filter that asks for nothing else.
WAVEFORMATEX OutputWaveFormat() { return PcmWaveFormat(2, 44100, 16); }

// A PCM output type with this wave format (plain or extensible) and a second of sound as its
// sample size.
std::optional<CMediaType> PcmMediaType(const void *format, size_t size, ULONG sampleSize) {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Audio);
  mt.SetSubtype(&MEDIASUBTYPE_PCM);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  mt.SetTemporalCompression(FALSE);
  mt.SetSampleSize(sampleSize);
  if (!mt.SetFormat(static_cast<const BYTE *>(format), static_cast<ULONG>(size)))
    return std::nullopt;
  return mt;
}

// The speakers FFmpeg lays that many channels out for; the platform's masks give the speakers
// the same bits.
uint64_t DefaultMask(int channels) {
  AVChannelLayout layout{};
  av_channel_layout_default(&layout, channels);
  const uint64_t mask = layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
  av_channel_layout_uninit(&layout);
  return mask;
}

int CountBits(uint64_t mask) {
  int count = 0;
  for (; mask; mask &= mask - 1) ++count;
  return count;
}

// PCM of these channels, rate and width as WAVE_FORMAT_EXTENSIBLE describes it: what sound of
// more than two channels, or of more than 16 bits, goes as.
WAVEFORMATEXTENSIBLE ExtensibleFormat(WORD channels, DWORD rate, WORD bits, uint64_t mask) {
  WAVEFORMATEXTENSIBLE f{};
  f.Format = PcmWaveFormat(channels, rate, bits);
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  f.Samples.wValidBitsPerSample = bits;
  f.dwChannelMask = static_cast<DWORD>(mask);
  f.SubFormat = MEDIASUBTYPE_PCM;
  return f;
}

// PCM sound with a wave format block of at least `minimum` bytes.
bool IsPcmWaveType(const CMediaType &mt, size_t minimum) {
  return *mt.Type() == MEDIATYPE_Audio && *mt.Subtype() == MEDIASUBTYPE_PCM &&
         *mt.FormatType() == FORMAT_WaveFormatEx && mt.Format() && mt.FormatLength() >= minimum;
}

// An output of the stream's own rate and channels (at most eight), or of 24 bits where the
// stream has or may come to have them (`widestBits`), as WAVE_FORMAT_EXTENSIBLE: made straight
// from the decoded sound.
bool DirectOutput(const CMediaType &mt, DWORD ownRate, WORD ownChannels, WORD widestBits,
                  WAVEFORMATEXTENSIBLE *format) {
  if (!IsPcmWaveType(mt, sizeof(WAVEFORMATEXTENSIBLE))) return false;
  WAVEFORMATEXTENSIBLE f;
  std::memcpy(&f, mt.Format(), sizeof f);
  const WORD channels = f.Format.nChannels, bits = f.Format.wBitsPerSample;
  if (f.Format.wFormatTag != WAVE_FORMAT_EXTENSIBLE ||
      f.Format.cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX) ||
      f.SubFormat != MEDIASUBTYPE_PCM || f.Format.nSamplesPerSec != ownRate || channels < 1 ||
      channels > 8 || (channels != 2 && channels != ownChannels) ||
      (bits != 16 && !(bits == 24 && widestBits > 16)) || f.Samples.wValidBitsPerSample != bits ||
      CountBits(f.dwChannelMask) != channels)
    return false;
  const WAVEFORMATEX consistent = PcmWaveFormat(channels, ownRate, bits);
  if (f.Format.nBlockAlign != consistent.nBlockAlign ||
      f.Format.nAvgBytesPerSec != consistent.nAvgBytesPerSec)
    return false;
  *format = f;
  return true;
}

// An output format the converter can make from the decoded sound: plain PCM, one or two
// channels of 8 or 16 bits, at a rate an input may have, its sizes consistent.
bool ConvertibleOutput(const CMediaType &mt) {
  if (!IsPcmWaveType(mt, sizeof(WAVEFORMATEX) - sizeof(WORD))) return false;
  WAVEFORMATEX f{};
  std::memcpy(&f, mt.Format(), std::min<size_t>(mt.FormatLength(), sizeof f));
  if (f.wFormatTag != WAVE_FORMAT_PCM || (f.nChannels != 1 && f.nChannels != 2) ||
      (f.wBitsPerSample != 8 && f.wBitsPerSample != 16) || f.nSamplesPerSec < kLowestInputRate ||
      f.nSamplesPerSec > kHighestInputRate)
    return false;
  const WAVEFORMATEX consistent = PcmWaveFormat(f.nChannels, f.nSamplesPerSec, f.wBitsPerSample);
  return f.nBlockAlign == consistent.nBlockAlign && f.nAvgBytesPerSec == consistent.nAvgBytesPerSec;
}

// The layout a frame's channels are taken to have: its own when it names one, else the usual
// one for that many channels.
AVChannelLayout EffectiveLayout(const AVChannelLayout &layout) {
  AVChannelLayout effective{};
  if (layout.order == AV_CHANNEL_ORDER_NATIVE) {
    av_channel_layout_from_mask(&effective, layout.u.mask);
  } else {
    av_channel_layout_default(&effective, layout.nb_channels);
  }
  return effective;
}

// What the raw PCM decoder is opened with: the rate the type states, and the channels the
// stream carries, before they are brought down to the at most two that are recorded.
WAVEFORMATEX CodedPcmFormat(const WAVEFORMATEX &input, WORD codedChannels, WORD codedBits) {
  WAVEFORMATEX coded = input;
  if (codedChannels > 0) coded.nChannels = codedChannels;
  coded.wBitsPerSample = codedBits;
  return coded;
}

// Raw PCM, decoded without a parser: 16-bit big-endian, or DVD LPCM of 20 or 24 bits.
bool IsRawPcm(int codecId) {
  return codecId == AV_CODEC_ID_PCM_S16BE || codecId == AV_CODEC_ID_PCM_DVD;
}

int RawPcmCodec(WORD codedBits) {
  return codedBits > 16 ? AV_CODEC_ID_PCM_DVD : AV_CODEC_ID_PCM_S16BE;
}

// The bytes of the smallest whole group of the layout: a sample frame of 16 bits, or two of
// 20 or 24 bits (the DVD puts the low bits of a pair of frames after their high 16 bits).
int RawPcmGroup(int codecId, int channels, WORD codedBits) {
  channels = std::max(channels, 1);
  if (codecId != AV_CODEC_ID_PCM_DVD) return channels * 2;
  return channels * 2 * codedBits / 8;
}

// The three bytes in front of each DVD LPCM frame, as the decoder of its wider layouts reads
// them: the sample width, the rate and the channel count.
void LpcmFrameHeader(const WAVEFORMATEX &coded, BYTE header[3]) {
  const int quantisation = coded.wBitsPerSample == 24 ? 2 : coded.wBitsPerSample == 20 ? 1 : 0;
  const int rate = coded.nSamplesPerSec == 96000   ? 1
                   : coded.nSamplesPerSec == 44100 ? 2
                   : coded.nSamplesPerSec == 32000 ? 3
                                                   : 0;
  header[0] = 0;
  header[1] = static_cast<BYTE>(quantisation << 6 | rate << 4 | ((coded.nChannels - 1) & 7));
  header[2] = 0x80;
}

// Decoded PCM in the layout of the recorded input format: only what the converter can take.
bool DescribesDecodedPcm(const WAVEFORMATEX &f) {
  return (f.wBitsPerSample == 8 || f.wBitsPerSample == 16) &&
         (f.nChannels == 1 || f.nChannels == 2) && f.nSamplesPerSec > 0 &&
         f.nSamplesPerSec <= INT_MAX;
}

// The decoded audio as the converter is to read it: plain PCM in the recorded layout. The
// recorded format keeps the coded format's tag and extra size, which the decoded bytes do not
// have; with them the converter could never see that 44100 Hz stereo needs no conversion.
WAVEFORMATEX DecodedPcmFormat(const WAVEFORMATEX &recorded) {
  WAVEFORMATEX pcm{};
  pcm.wFormatTag = WAVE_FORMAT_PCM;
  pcm.nChannels = recorded.nChannels;
  pcm.nSamplesPerSec = recorded.nSamplesPerSec;
  pcm.wBitsPerSample = recorded.wBitsPerSample;
  pcm.nBlockAlign = static_cast<WORD>(pcm.nChannels * (pcm.wBitsPerSample / 8));
  pcm.nAvgBytesPerSec = pcm.nSamplesPerSec * pcm.nBlockAlign;
  pcm.cbSize = 0;
  return pcm;
}

} // namespace

// The sound of one streaming call on its way out. Decoding stages the converted bytes under the
// stream lock; they are cut into output samples and delivered after it, so that no lock of the
// filter is held while downstream is called (a paused renderer may hold a Receive for long).
struct AudioDecoderFilter::Delivery {
  explicit Delivery(StagedBytes &buffer) : staged(buffer) { staged.clear(); }
  StreamFormat format;             // as recorded when the call began
  StagedBytes &staged;             // converted, in the output format, not yet in a sample
  IMediaSample *current = nullptr; // being filled
  LONG filled = 0;
  REFERENCE_TIME next = 0;            // the start time of the next sample finished
  int64_t inputTime = AV_NOPTS_VALUE; // the input's time, for the parser to give its frame
  DWORD bytesPerSecond = 0;
  uint32_t generation = 0; // the flush generation the sound belongs to
  LONG blockAlign = 1;     // of the type the staged sound is in
  // Where the staged sound starts a sample of its own: from `at` on, it is in `type` (of that
  // byte rate and block), or on the clock from `time` (an input time that moves the clock
  // while sound of the call waits ahead of it), the sample there flagged a discontinuity.
  struct Mark {
    size_t at;
    std::optional<CMediaType> type;
    DWORD bytesPerSecond = 0;
    LONG blockAlign = 1;
    std::optional<REFERENCE_TIME> time;
    bool discontinuity = false;
  };
  std::vector<Mark> marks;
  std::optional<CMediaType> nextType; // attached to the next sample that goes out
  bool discontinuity = false;         // the next sample that goes out is flagged
  bool stopped = false;               // downstream takes no more: the rest of this call goes
  HRESULT result = S_OK;              // the first refusal downstream, for upstream
};

AudioDecoderFilter::AudioDecoderFilter(LPUNKNOWN outer, HRESULT *phr)
    : CTransformFilter(nullptr, outer, CLSID_AudioDecoderFilter), outputFormat(OutputWaveFormat()) {
}

AudioDecoderFilter::~AudioDecoderFilter() {
  // A filter released without being stopped still owns its decoding resources.
  ReleaseDecoding();
  delete[] pcmBuffer;
}

CUnknown *AudioDecoderFilter::CreateInstance(LPUNKNOWN outer, HRESULT *phr) {
  auto *filter = new (std::nothrow) AudioDecoderFilter(outer, phr);
  if (filter == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
  return filter;
}

// ---- Pins and negotiation --------------------------------------------------------------

CBasePin *AudioDecoderFilter::GetPin(int n) {
  // The graph may enumerate pins on several threads; the pair is created once.
  CAutoLock filterLock(&m_csFilter);
  if (m_pInput == nullptr) {
    HRESULT hr = S_OK;
    m_pInput = new (std::nothrow) AudioDecoderInputPin(nullptr, this, &hr, L"XForm In");
    if (m_pInput == nullptr) return nullptr;
    m_pOutput = new (std::nothrow) CTransformOutputPin(nullptr, this, &hr, L"XForm Out");
    if (m_pOutput == nullptr) {
      delete m_pInput;
      m_pInput = nullptr;
    }
  }
  if (n == 0) return m_pInput;
  if (n == 1) return m_pOutput;
  return nullptr;
}

HRESULT AudioDecoderFilter::CheckInputType(const CMediaType *mtIn) {
  if (mtIn == nullptr) return E_POINTER;
  if (*mtIn->Type() != MEDIATYPE_Audio) return S_FALSE;
  const GUID &subtype = *mtIn->Subtype();
  if (subtype != MEDIASUBTYPE_MPEG2_AUDIO && subtype != MEDIASUBTYPE_MPEG1Payload &&
      subtype != MEDIASUBTYPE_MPEG1AudioPayload && subtype != MEDIASUBTYPE_DOLBY_AC3 &&
      subtype != MEDIASUBTYPE_MPEG1Packet && subtype != MEDIASUBTYPE_DVD_LPCM_AUDIO)
    return S_FALSE;
  if (*mtIn->FormatType() != FORMAT_WaveFormatEx) return S_FALSE;
  if (mtIn->Format() == nullptr || mtIn->FormatLength() < sizeof(WAVEFORMATEX)) return E_INVALIDARG;

  // Describes the decoded PCM rather than the coded stream: the decoder gives 16 bits when the
  // stream states none, and at most two channels.
  WAVEFORMATEX adjusted;
  std::memcpy(&adjusted, mtIn->Format(), sizeof(WAVEFORMATEX));
  if (adjusted.nSamplesPerSec < kLowestInputRate || adjusted.nSamplesPerSec > kHighestInputRate)
    return S_FALSE;
  const WORD coded = adjusted.nChannels;
  if (adjusted.wBitsPerSample == 0) adjusted.wBitsPerSample = 16;
  // DVD LPCM of 20 or 24 bits decodes to 16, the widest the converter takes.
  const bool lpcm = subtype == MEDIASUBTYPE_DVD_LPCM_AUDIO;
  const WORD bits = adjusted.wBitsPerSample;
  // A stream of no channels, or DVD LPCM of a sample size a DVD does not carry, cannot be
  // read: its sound would come out as noise, or not at all. Refused, the type recorded stays.
  if (coded == 0 || (lpcm && bits != 16 && bits != 20 && bits != 24)) return S_FALSE;
  if (lpcm && (bits == 20 || bits == 24)) adjusted.wBitsPerSample = 16;
  if (adjusted.nChannels > 2) adjusted.nChannels = 2;
  const uint32_t bytesPerSample = adjusted.wBitsPerSample / 8;
  adjusted.nBlockAlign = static_cast<WORD>(bytesPerSample * adjusted.nChannels);
  adjusted.nAvgBytesPerSec = bytesPerSample * adjusted.nSamplesPerSec * adjusted.nChannels;

  CAutoLock lock(&streamLock);
  ac3Input = subtype == MEDIASUBTYPE_DOLBY_AC3;
  lpcmInput = lpcm;
  inputFormat = adjusted;
  codedChannels = coded;
  codedBits = lpcm && (bits == 20 || bits == 24) ? bits : 16;
  return S_OK;
}

std::vector<CMediaType> AudioDecoderFilter::OfferedTypes() {
  WAVEFORMATEX input{};
  WORD channels = 0, bits = 16;
  {
    CAutoLock lock(&streamLock);
    input = inputFormat;
    channels = codedChannels;
    bits = codedBits;
  }
  std::vector<CMediaType> types;
  auto offer = [&](const void *format, size_t size, ULONG sampleSize) {
    if (std::optional<CMediaType> mt = PcmMediaType(format, size, sampleSize)) types.push_back(*mt);
  };
  const WAVEFORMATEX fixed = OutputWaveFormat();
  offer(&fixed, sizeof fixed, fixed.nAvgBytesPerSec);
  const DWORD rate = input.nSamplesPerSec;
  if (rate == 0) return types;
  if (rate != fixed.nSamplesPerSec) {
    const WAVEFORMATEX own = PcmWaveFormat(2, rate, 16);
    offer(&own, sizeof own, own.nAvgBytesPerSec);
  }
  std::vector<WORD> counts = {2};
  if (channels > 2 && channels <= 8) counts.push_back(channels);
  for (const WORD width : {WORD{16}, WORD{24}}) {
    if (width == 24 && bits <= 16) continue;
    for (const WORD count : counts) {
      if (count == 2 && width == 16) continue; // the plain type above
      const WAVEFORMATEXTENSIBLE own = ExtensibleFormat(count, rate, width, DefaultMask(count));
      offer(&own, sizeof own, own.Format.nAvgBytesPerSec);
    }
  }
  return types;
}

// First the fixed 44100 Hz stereo type; then stereo at the stream's own rate, which leaves the
// decoded samples as they are; then the stream's own channels, and its 24 bits, where it has
// more than two or 20 or 24.
HRESULT AudioDecoderFilter::GetMediaType(int position, CMediaType *mt) {
  if (position < 0) return E_INVALIDARG;
  if (mt == nullptr) return E_POINTER;
  if (m_pInput == nullptr || !m_pInput->IsConnected()) return VFW_E_NOT_CONNECTED;
  const std::vector<CMediaType> types = OfferedTypes();
  if (position >= static_cast<int>(types.size())) return VFW_S_NO_MORE_ITEMS;
  *mt = types[static_cast<size_t>(position)];
  return S_OK;
}

// Any plain PCM the converter can make: the fixed type as before, the stream's own rate (the
// samples as decoded), or what else a downstream filter proposes; and the stream's own
// channels or 24 bits as WAVE_FORMAT_EXTENSIBLE.
HRESULT AudioDecoderFilter::CheckTransform(const CMediaType *mtIn, const CMediaType *mtOut) {
  if (mtOut == nullptr) return E_POINTER;
  if (ConvertibleOutput(*mtOut)) return S_OK;
  CAutoLock lock(&streamLock);
  WAVEFORMATEXTENSIBLE direct;
  return DirectOutput(*mtOut, inputFormat.nSamplesPerSec, codedChannels, WidestBits(), &direct)
             ? S_OK
             : VFW_E_TYPE_NOT_ACCEPTED;
}

// The sound is made in the type the output connects with.
HRESULT AudioDecoderFilter::SetMediaType(PIN_DIRECTION direction, const CMediaType *mt) {
  if (direction == PINDIR_OUTPUT && mt) {
    CAutoLock lock(&streamLock);
    WAVEFORMATEXTENSIBLE direct;
    if (ConvertibleOutput(*mt)) {
      std::memcpy(&outputFormat, mt->Format(),
                  std::min<size_t>(mt->FormatLength(), sizeof outputFormat));
      outputFormat.cbSize = 0;
      directOutput = false;
    } else if (DirectOutput(*mt, inputFormat.nSamplesPerSec, codedChannels, WidestBits(),
                            &direct)) {
      outputFormat = direct.Format;
      outputFormat.cbSize = 0;
      directOutput = true;
      outputMask = direct.dwChannelMask;
    }
    // The fixed type stays fixed: a stream of 44100 Hz stereo connected with it is not taken
    // to follow its own rate.
    const DWORD ownRate = inputFormat.nSamplesPerSec;
    outputFollowsRate =
        directOutput ||
        (outputFormat.nSamplesPerSec == ownRate && ownRate != OutputWaveFormat().nSamplesPerSec &&
         outputFormat.nChannels == 2 && outputFormat.wBitsPerSample == 16);
    outputFollowsChannels = directOutput && outputFormat.nChannels > 2;
    refusedRate = 0;
    refusedChannels = 0;
    unsentType.reset();
  }
  return CTransformFilter::SetMediaType(direction, mt);
}

HRESULT AudioDecoderFilter::DecideBufferSize(IMemAllocator *allocator,
                                             ALLOCATOR_PROPERTIES *props) {
  if (allocator == nullptr || props == nullptr) return E_POINTER;
  // One call may fill a second buffer while the framework still holds the first; with a
  // single buffer it would wait for itself.
  if (props->cBuffers < 2) props->cBuffers = 2;
  props->cbBuffer = static_cast<LONG>(outputFormat.nAvgBytesPerSec);

  {
    CAutoLock lock(&streamLock);
    if (!ResizePcmBuffer(outputFormat.nAvgBytesPerSec)) return E_OUTOFMEMORY;
  }

  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(props, &actual);
  if (FAILED(hr)) return hr;
  if (actual.cbBuffer < props->cbBuffer) return E_FAIL;
  return S_OK;
}

// ---- Streaming ---------------------------------------------------------------------------

HRESULT AudioDecoderFilter::InitializeDecoder() {
  // Whatever an earlier attempt of this run left is not reused.
  ReleaseDecoding();
  codecId = ac3Input ? AV_CODEC_ID_AC3 : lpcmInput ? RawPcmCodec(codedBits) : AV_CODEC_ID_MP3;
  // The input format gives raw PCM its rate; its channels are the ones the stream carries.
  const WAVEFORMATEX coded =
      IsRawPcm(codecId) ? CodedPcmFormat(inputFormat, codedChannels, codedBits) : inputFormat;
  pcmDecoderFormat = coded;
  // An output of the stream's own channels wants them all from the decoder.
  HRESULT hr = OpenAudioDecoder(&decoderContext, codecId, &coded,
                                !(directOutput && outputFormat.nChannels > 2));
  if (FAILED(hr)) return hr;
  // LPCM has no parser: that is no failure. Coded input without one has no frames.
  parserContext = av_parser_init(codecId);
  if (parserContext == nullptr && !IsRawPcm(codecId)) return E_OUTOFMEMORY;
  firstFrame = true;
  skippedFrameTime.reset();
  streamFifo = av_fifo_alloc2(kFifoInitialSize, 1, AV_FIFO_FLAG_AUTO_GROW);
  if (streamFifo != nullptr) av_fifo_auto_grow_limit(streamFifo, kFifoLimit);
  workBuffer = new (std::nothrow) BYTE[kFifoInitialSize + AV_INPUT_BUFFER_PADDING_SIZE];
  if (streamFifo == nullptr || workBuffer == nullptr) return E_OUTOFMEMORY;
  workCapacity = kFifoInitialSize;
  packets.packet = av_packet_alloc();
  frame = av_frame_alloc();
  if (packets.packet == nullptr || frame == nullptr) return E_OUTOFMEMORY;
  if (converter == nullptr) {
    // Kept from run to run with the buffer it has grown to; the phase stays the filter's.
    converter.reset(new (std::nothrow) PcmFormatConverter(&resamplePhase));
    if (converter == nullptr) return E_OUTOFMEMORY;
  }
  // Streaming without an agreed allocator still needs somewhere to decode to.
  if (pcmBuffer == nullptr && !ResizePcmBuffer(outputFormat.nAvgBytesPerSec)) return E_OUTOFMEMORY;
  pcmLength = 0;
  return S_OK;
}

bool AudioDecoderFilter::ResizePcmBuffer(uint32_t bytes) {
  auto *buffer = new (std::nothrow) BYTE[bytes];
  if (buffer == nullptr) return false;
  delete[] pcmBuffer;
  pcmBuffer = buffer;
  pcmCapacity = bytes;
  pcmLength = 0;
  return true;
}

void AudioDecoderFilter::NoteRunFailure(HRESULT hr) {
  if (SUCCEEDED(runFailure)) runFailure = FAILED(hr) ? hr : E_FAIL;
}

void AudioDecoderFilter::ReportRunFailure() {
  HRESULT hr = S_OK;
  {
    CAutoLock lock(&streamLock);
    if (SUCCEEDED(runFailure) || runFailureReported) return;
    runFailureReported = true;
    hr = runFailure;
  }
  // Outside the stream lock: the graph may act on the event at once.
  NotifyEvent(EC_ERRORABORT, hr, 0);
}

bool AudioDecoderFilter::DecoderReady() const {
  return decoderContext != nullptr && avcodec_is_open(decoderContext) && streamFifo != nullptr &&
         workBuffer != nullptr && packets.packet != nullptr && frame != nullptr &&
         pcmBuffer != nullptr && converter != nullptr;
}

AudioDecoderFilter::StreamFormat AudioDecoderFilter::RecordedFormat() {
  CAutoLock lock(&streamLock);
  StreamFormat format;
  format.ac3 = ac3Input;
  format.lpcm = lpcmInput;
  format.input = inputFormat;
  format.codedChannels = codedChannels;
  format.codedBits = codedBits;
  return format;
}

void AudioDecoderFilter::FollowPcmFormat(const StreamFormat &format) {
  if (!IsRawPcm(codecId)) return;
  const WAVEFORMATEX coded = CodedPcmFormat(format.input, format.codedChannels, format.codedBits);
  if (coded.nSamplesPerSec == pcmDecoderFormat.nSamplesPerSec &&
      coded.nChannels == pcmDecoderFormat.nChannels &&
      coded.wBitsPerSample == pcmDecoderFormat.wBitsPerSample)
    return;
  // Tried once for each new layout: a decoder that cannot take it stays closed until the next.
  pcmDecoderFormat = coded;
  codecId = RawPcmCodec(format.codedBits);
  // Part of a sample frame of the old layout cannot be completed by bytes of the new one.
  EmptyFifo();
  CloseDecoder(&decoderContext);
  const HRESULT hr = OpenAudioDecoder(&decoderContext, codecId, &coded);
  if (FAILED(hr)) NoteRunFailure(hr);
}

STDMETHODIMP AudioDecoderFilter::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_IAMDroppedFrames) return GetInterface(static_cast<IAMDroppedFrames *>(this), ppv);
  return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT AudioDecoderFilter::StartStreaming() {
  lostFrames = 0;
  ResetNotDropped();
  {
    CAutoLock lock(&streamLock);
    RestartClock();
    runFailure = S_OK;
    runFailureReported = false;
  }
  return CTransformFilter::StartStreaming();
}

void AudioDecoderFilter::RestartClock() {
  clockRestart = true;
  restartTime.reset();
}

// The framework's Receive would take an output buffer before anything is decoded and count a
// call that delivers nothing, or more than that one buffer, as a dropped frame; this filter
// stages what a sample gives and delivers it all in order itself.
HRESULT AudioDecoderFilter::Receive(IMediaSample *in) {
  if (in == nullptr) return E_POINTER;
  Delivery delivery(stagedOutput);
  // The time line follows the connected type's byte rate.
  delivery.bytesPerSecond = ConnectedBytesPerSecond();
  bool decoding = false;
  {
    CAutoLock lock(&streamLock);
    decoding = !flushing && BeginDelivery(delivery);
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    if (decoding && in->IsDiscontinuity() == S_OK) pendingDiscontinuity = true;
    if (!decoding || FAILED(in->GetTime(&start, &stop))) {
      // No time to take.
    } else if (IsRawPcm(codecId)) {
      // Raw PCM comes out of the call that brings it: its time is judged at once. A parser may
      // hold a coded frame until the next one begins, so the time rides with its frame.
      if (clockRestart) timeRule.Restart();
      clockRestart = false;
      JudgeInputTime(start, delivery.format, delivery);
    } else {
      delivery.inputTime = start;
      if (clockRestart) restartTime = start;
      clockRestart = false;
    }
  }
  if (!decoding) {
    // The sample is not decoded: dropped during a flush, or for a failure the graph hears of.
    ReportRunFailure();
    return S_OK;
  }

  BYTE *data = nullptr;
  LONG length = in->GetActualDataLength();
  if (FAILED(in->GetPointer(&data)) || data == nullptr || length < 0) length = 0;
  // In rounds: what one round leaves over (part of a frame) waits in the FIFO for the next.
  // Between rounds whole samples go out, so that a large input never stages all its sound.
  LONG taken = 0;
  bool more = true;
  while (more && !delivery.stopped) {
    {
      CAutoLock lock(&streamLock);
      if (!StillCurrent(delivery)) break;
      const LONG piece = std::min(length - taken, kInputRound);
      if (piece > 0 && !StoreInput(data + taken, piece)) {
        more = false;
      } else {
        taken += piece;
        DecodePending(delivery.format, TakeInput(), delivery);
        more = taken < length;
      }
      if (!more) ConvertPcm(delivery.format, delivery);
    }
    DeliverStaged(delivery, !more);
  }
  const HRESULT hr = EndDelivery(delivery);
  ReportRunFailure();
  return hr;
}

// Driven directly (not by the framework, whose Receive this filter replaces), a transform
// delivers what the sample gives itself, in order; `out` is not used, so the caller has
// nothing to deliver.
HRESULT AudioDecoderFilter::Transform(IMediaSample *in, IMediaSample *out) {
  if (in == nullptr || out == nullptr) return S_FALSE;
  if (flushing) return S_FALSE;
  Receive(in);
  return S_FALSE;
}

bool AudioDecoderFilter::BeginDelivery(Delivery &delivery) {
  if (decoderContext == nullptr && !initializationFailed) {
    const HRESULT hr = InitializeDecoder();
    if (FAILED(hr) || !DecoderReady()) {
      initializationFailed = true;
      // A context that could not even be allocated leaves S_OK and no decoder.
      NoteRunFailure(FAILED(hr) ? hr : E_OUTOFMEMORY);
    }
  }
  if (initializationFailed) return false;
  // A type check on another thread may change the recorded format at any time; this call
  // works from one copy of it throughout.
  delivery.format = RecordedFormat();
  ChooseTarget(delivery.format);
  FollowPcmFormat(delivery.format);
  if (!DecoderReady()) {
    NoteRunFailure(E_OUTOFMEMORY);
    return false;
  }
  delivery.generation = flushGeneration;
  delivery.blockAlign = std::max<LONG>(outputFormat.nBlockAlign, 1);
  delivery.nextType = std::move(unsentType);
  unsentType.reset();
  delivery.next = nextStartTime;
  if (delivery.bytesPerSecond == 0) delivery.bytesPerSecond = outputFormat.nAvgBytesPerSec;
  return true;
}

DWORD AudioDecoderFilter::ConnectedBytesPerSecond() {
  // Asked outside the stream lock: the pin may guard its type with the filter lock, which a
  // flush takes before the stream lock.
  DWORD rate = 0;
  AM_MEDIA_TYPE connected{};
  if (m_pOutput != nullptr && SUCCEEDED(m_pOutput->ConnectionMediaType(&connected))) {
    if (connected.pbFormat != nullptr && connected.cbFormat >= sizeof(WAVEFORMATEX)) {
      WAVEFORMATEX wfx;
      std::memcpy(&wfx, connected.pbFormat, sizeof(wfx));
      rate = wfx.nAvgBytesPerSec;
    }
    FreeMediaType(connected);
  }
  return rate;
}

bool AudioDecoderFilter::StillCurrent(const Delivery &delivery) const {
  return !flushing && delivery.generation == flushGeneration;
}

bool AudioDecoderFilter::StoreInput(const BYTE *data, LONG length) {
  if (length <= 0) return true;
  // Raw PCM needs neither a parser nor its padding: when nothing is left over from before, the
  // sample is decoded from its own bytes, and only a part group goes to the FIFO.
  if (IsRawPcm(codecId) && av_fifo_can_read(streamFifo) == 0) {
    directInput = data;
    directLength = length;
    return true;
  }
  // Transform stores a sample a round at a time behind what the parser left (less than a
  // frame), so only a failed allocation, or a parser that stops taking bytes, finds no room.
  const size_t pending = av_fifo_can_read(streamFifo);
  if (pending + static_cast<size_t>(length) > kFifoLimit ||
      av_fifo_write(streamFifo, data, static_cast<size_t>(length)) < 0) {
    OutputDebugStringA("no room in the stream buffer, skip the rest of the sample\n");
    return false;
  }
  return true;
}

LONG AudioDecoderFilter::TakeInput() {
  if (directInput != nullptr) return directLength;
  const size_t size = av_fifo_can_read(streamFifo);
  if (size > workCapacity) {
    auto *larger = new (std::nothrow) BYTE[size + AV_INPUT_BUFFER_PADDING_SIZE];
    if (larger == nullptr) {
      OutputDebugStringA("no memory for the stream buffer, skip its bytes\n");
      av_fifo_reset2(streamFifo);
      return 0;
    }
    delete[] workBuffer;
    workBuffer = larger;
    workCapacity = size;
  }
  if (size > 0) av_fifo_read(streamFifo, workBuffer, size);
  // The parser may hand out frames that point straight into this buffer.
  std::memset(workBuffer + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  return static_cast<LONG>(size);
}

void AudioDecoderFilter::DecodePending(const StreamFormat &format, LONG size, Delivery &delivery) {
  const uint8_t *data = directInput != nullptr ? directInput : workBuffer;
  directInput = nullptr;
  int left = size;
  if (IsRawPcm(codecId)) {
    // Only whole sample frames (groups of them, in the wider DVD layouts) go to the PCM
    // decoder; a partial one waits for the rest.
    const int block = RawPcmGroup(codecId, decoderContext->ch_layout.nb_channels, format.codedBits);
    // The bytes are cut into pieces of one size where they can be: a frame of another length
    // makes the decoder allocate its frame buffers anew.
    const int whole = left / block * block;
    const int pieces = std::max(1, (whole + kLpcmPiece - 1) / kLpcmPiece);
    const int piece = std::max(block, (whole / pieces + block - 1) / block * block);
    while (left >= block && !flushing) {
      const int n = std::min(left / block * block, piece);
      if (codecId == AV_CODEC_ID_PCM_DVD) {
        // Each piece goes as a DVD LPCM frame would, behind the header that describes it.
        lpcmPacket.resize(3 + static_cast<size_t>(n));
        LpcmFrameHeader(pcmDecoderFormat, lpcmPacket.data());
        std::memcpy(lpcmPacket.data() + 3, data, static_cast<size_t>(n));
        DecodeFrame(format, lpcmPacket.data(), n + 3, delivery);
      } else {
        DecodeFrame(format, data, n, delivery);
      }
      data += n;
      left -= n;
    }
  } else if (parserContext == nullptr) {
    // The parser could not be made again after a flush or an end of stream: there is no way
    // to find the frames for the rest of the run.
    NoteRunFailure(E_OUTOFMEMORY);
    left = 0;
  } else if (left > 0) {
    // Every byte goes to the parser once, in order; it keeps what it needs across calls. (No
    // bytes would make it give up the frame it is building.)
    const int64_t time = delivery.inputTime;
    delivery.inputTime = AV_NOPTS_VALUE; // the time of the input's first bytes only
    const size_t taken = ParseFrames(
        parserContext, decoderContext, data, static_cast<size_t>(left), time,
        [this] { return flushing.load(); },
        [&](const uint8_t *parsed, int parsedSize, int64_t pts) {
          TakeParsedFrame(format, parsed, parsedSize, pts, delivery);
        });
    data += taken;
    left -= static_cast<int>(taken);
  }
  if (left > 0 && !flushing) av_fifo_write(streamFifo, data, static_cast<size_t>(left));
}

void AudioDecoderFilter::TakeParsedFrame(const StreamFormat &format, const uint8_t *data, int size,
                                         int64_t time, Delivery &delivery) {
  if (firstFrame) {
    firstFrame = false;
    if (codecId == AV_CODEC_ID_MP3 && IsMp3TagFrame(data, size)) {
      if (time != AV_NOPTS_VALUE) skippedFrameTime = time;
      return;
    }
  }
  // The tag frame's time is the time of the sound that the frame after it begins.
  if (time == AV_NOPTS_VALUE && skippedFrameTime) time = *skippedFrameTime;
  skippedFrameTime.reset();
  if (time != AV_NOPTS_VALUE) {
    if (restartTime && *restartTime == time) {
      timeRule.Restart();
      restartTime.reset();
    }
    JudgeInputTime(time, format, delivery);
  }
  DecodeFrame(format, data, size, delivery);
}

bool AudioDecoderFilter::SoundWaiting(const Delivery &delivery) const {
  return pcmLength > 0 || !delivery.staged.empty() || delivery.current != nullptr;
}

REFERENCE_TIME AudioDecoderFilter::ClockAfterWaiting(const StreamFormat &format,
                                                     const Delivery &delivery) const {
  DWORD rate = delivery.bytesPerSecond;
  REFERENCE_TIME clock =
      Later(delivery.next, Duration(static_cast<uint32_t>(delivery.filled), rate));
  size_t from = 0;
  for (const Delivery::Mark &mark : delivery.marks) {
    clock = Later(clock, Duration(mark.at - from, rate));
    from = mark.at;
    if (mark.time) clock = *mark.time;
    if (mark.type) rate = mark.bytesPerSecond;
  }
  clock = Later(clock, Duration(delivery.staged.size() - from, rate));
  // What waits in the PCM buffer is in the decoded layout the call brings its sound to.
  return Later(clock, Duration(pcmLength, format.target.nAvgBytesPerSec));
}

void AudioDecoderFilter::JudgeInputTime(REFERENCE_TIME time, const StreamFormat &format,
                                        Delivery &delivery) {
  using Verdict = InputTimeRule::Verdict;
  const bool waiting = SoundWaiting(delivery);
  const InputTimeRule::Judgement judged =
      timeRule.Judge(time, waiting ? ClockAfterWaiting(format, delivery) : delivery.next);
  if (judged.verdict == Verdict::Doubted) return;
  const bool jumped = judged.verdict == Verdict::Jumped;
  if (!waiting) {
    // The next sample that goes out begins with this sound.
    delivery.next = judged.time;
    if (jumped) pendingDiscontinuity = true;
    return;
  }
  // A believed time lies within the window of where the clock puts its sound: the samples
  // stay whole, on the clock. A time taken or followed begins a sample of its own.
  if (judged.verdict == Verdict::Believed) return;
  ConvertPcm(format, delivery);
  Delivery::Mark mark;
  mark.at = delivery.staged.size();
  mark.time = judged.time;
  mark.discontinuity = jumped;
  delivery.marks.push_back(std::move(mark));
}

void AudioDecoderFilter::DecodeFrame(const StreamFormat &format, const uint8_t *data, int size,
                                     Delivery &delivery) {
  bool concealed = false;
  auto append = [&](AVFrame *decoded) {
    // The MPEG audio decoder gives the first frame after a change of rate the rate before it;
    // by now its context holds the rate that frame was decoded at.
    if (codecId == AV_CODEC_ID_MP3 && decoderContext->sample_rate > 0)
      decoded->sample_rate = decoderContext->sample_rate;
    // Sound made up for a damaged part (an AC-3 block the decoder could not read) still goes.
    if (decoded->decode_error_flags != 0 || (decoded->flags & AV_FRAME_FLAG_CORRUPT))
      concealed = true;
    AppendFrame(format, decoded, delivery);
    av_frame_unref(decoded);
  };
  // The AC-3 decoder gets a second, identical try at a frame it gave nothing for. A frame the
  // decoder still rejects is gone: the parser has moved past it, and decoding goes on behind.
  const int attempts = format.ac3 ? 2 : 1;
  DecodeStatus status = DecodeStatus::NoFrames;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    status = DecodePacket(decoderContext, packets, frame, data, size, AV_NOPTS_VALUE, append);
    if (status != DecodeStatus::NoFrames && status != DecodeStatus::Refused) break;
  }
  // A coded frame gives its sound at once: one that gives none is lost.
  if (status == DecodeStatus::Frames && !concealed)
    CountNotDropped();
  else
    ++lostFrames;
}

void AudioDecoderFilter::DrainDecoder(const StreamFormat &format, Delivery &delivery) {
  // Also readies the decoder for more after the end, should the stream go on without a flush.
  ::DrainDecoder(decoderContext, frame, [&](AVFrame *decoded) {
    AppendFrame(format, decoded, delivery);
    av_frame_unref(decoded);
  });
  FlushResampler(format, delivery);
}

void AudioDecoderFilter::ChooseTarget(StreamFormat &format) const {
  format.direct = directOutput;
  if (!directOutput) {
    format.target = format.input;
    format.targetMask = DefaultMask(format.input.nChannels);
    return;
  }
  // 24-bit samples come from the resampler as 32-bit ones, cut to 24 on the way out.
  format.target = PcmWaveFormat(outputFormat.nChannels, outputFormat.nSamplesPerSec,
                                outputFormat.wBitsPerSample == 24 ? 32 : 16);
  format.targetMask = outputMask;
}

void AudioDecoderFilter::FlushResampler(const StreamFormat &format, Delivery &delivery) {
  if (resampler == nullptr) return;
  // The resampler holds samples in the layout it was made for, which an earlier call may have
  // recorded; what waits in pcmBuffer is in this call's.
  StreamFormat made = format;
  made.target = resamplerTarget;
  const bool sameLayout = std::memcmp(&made.target, &format.target, sizeof(WAVEFORMATEX)) == 0;
  if (format.direct || DescribesDecodedPcm(made.target)) {
    if (!sameLayout) ConvertPcm(format, delivery);
    const uint32_t block = made.target.nBlockAlign;
    const int delayed = swr_get_out_samples(resampler, 0);
    if (delayed > 0 && static_cast<uint64_t>(delayed) * block <= pcmCapacity) {
      if (pcmLength + static_cast<uint64_t>(delayed) * block > pcmCapacity)
        ConvertPcm(made, delivery);
      uint8_t *target = pcmBuffer + pcmLength;
      const int n = swr_convert(resampler, &target, delayed, nullptr, 0);
      if (n > 0) pcmLength += static_cast<uint32_t>(n) * block;
    }
    if (!sameLayout) ConvertPcm(made, delivery);
  }
  swr_free(&resampler);
}

bool AudioDecoderFilter::PrepareResampler(const StreamFormat &format, const AVFrame *decoded,
                                          Delivery &delivery) {
  const WAVEFORMATEX &target = format.target;
  AVChannelLayout inLayout = EffectiveLayout(decoded->ch_layout);
  const int inChannels = inLayout.nb_channels;
  const uint64_t inMask = inLayout.order == AV_CHANNEL_ORDER_NATIVE ? inLayout.u.mask : 0;
  const AVSampleFormat outFormat = target.wBitsPerSample == 8    ? AV_SAMPLE_FMT_U8
                                   : target.wBitsPerSample == 32 ? AV_SAMPLE_FMT_S32
                                                                 : AV_SAMPLE_FMT_S16;
  if (inChannels <= 0 || decoded->sample_rate <= 0) {
    av_channel_layout_uninit(&inLayout);
    return false;
  }

  // Already in the target layout: copied as it is. The speakers must agree too where the
  // output names them.
  if (decoded->format == outFormat && inChannels == target.nChannels &&
      static_cast<DWORD>(decoded->sample_rate) == target.nSamplesPerSec &&
      (!format.direct || inMask == format.targetMask)) {
    av_channel_layout_uninit(&inLayout);
    FlushResampler(format, delivery);
    return true;
  }
  if (resampler != nullptr && resamplerInputFormat == decoded->format &&
      resamplerInputRate == decoded->sample_rate && resamplerInputLayout == inMask &&
      resamplerInputChannels == inChannels && resamplerTargetMask == format.targetMask &&
      std::memcmp(&resamplerTarget, &target, sizeof(target)) == 0) {
    av_channel_layout_uninit(&inLayout);
    return true;
  }

  // What the old one still holds goes out ahead of the new frames.
  FlushResampler(format, delivery);
  AVChannelLayout outLayout{};
  if (format.targetMask != 0 && CountBits(format.targetMask) == target.nChannels)
    av_channel_layout_from_mask(&outLayout, format.targetMask);
  else
    av_channel_layout_default(&outLayout, target.nChannels);
  int result = swr_alloc_set_opts2(
      &resampler, &outLayout, outFormat, static_cast<int>(target.nSamplesPerSec), &inLayout,
      static_cast<AVSampleFormat>(decoded->format), decoded->sample_rate, 0, nullptr);
  if (result >= 0) result = swr_init(resampler);
  av_channel_layout_uninit(&outLayout);
  av_channel_layout_uninit(&inLayout);
  if (result < 0) {
    // The frame's parameters are sound (checked above): without a resampler for them no sound
    // of the stream can be made.
    swr_free(&resampler);
    NoteRunFailure(result == AVERROR(ENOMEM) ? E_OUTOFMEMORY : E_FAIL);
    return false;
  }
  resamplerInputFormat = decoded->format;
  resamplerInputRate = decoded->sample_rate;
  resamplerInputLayout = inMask;
  resamplerInputChannels = inChannels;
  resamplerTarget = target;
  resamplerTargetMask = format.targetMask;
  return true;
}

void AudioDecoderFilter::FollowStreamChange(const AVFrame *decoded, Delivery &delivery) {
  if (!outputFollowsRate || m_pOutput == nullptr || decoded->sample_rate <= 0) return;
  const DWORD rate = static_cast<DWORD>(decoded->sample_rate);
  const int channels =
      outputFollowsChannels ? decoded->ch_layout.nb_channels : outputFormat.nChannels;
  if (rate == outputFormat.nSamplesPerSec && channels == outputFormat.nChannels) {
    // Back in the connected format: a later change is asked about again.
    refusedRate = 0;
    refusedChannels = 0;
    return;
  }
  if ((rate == refusedRate && channels == refusedChannels) || rate < kLowestInputRate ||
      rate > kHighestInputRate || channels < 1 || channels > 8)
    return;
  IPin *downstream = m_pOutput->GetConnected();
  if (downstream == nullptr) return;

  // The same kind of type as the connected one, of the stream's new rate and channels.
  std::optional<CMediaType> type;
  if (directOutput) {
    const WORD count = static_cast<WORD>(channels);
    const WAVEFORMATEXTENSIBLE f =
        ExtensibleFormat(count, rate, outputFormat.wBitsPerSample,
                         count == outputFormat.nChannels ? outputMask : DefaultMask(count));
    type = PcmMediaType(&f, sizeof f, f.Format.nAvgBytesPerSec);
  } else {
    const WAVEFORMATEX f = PcmWaveFormat(outputFormat.nChannels, rate, outputFormat.wBitsPerSample);
    type = PcmMediaType(&f, sizeof f, f.nAvgBytesPerSec);
  }
  if (!type || downstream->QueryAccept(&*type) != S_OK) {
    refusedRate = rate;
    refusedChannels = channels;
    return;
  }

  // What came before the frame goes out in the type it was made for.
  FlushResampler(delivery.format, delivery);
  ConvertPcm(delivery.format, delivery);
  // The stream has the new rate and channels now, as if its type had said so: the output of
  // its own rate is made from them as it was from the old ones.
  const WAVEFORMATEX oldInput = inputFormat;
  const WORD oldChannels = codedChannels;
  inputFormat.nSamplesPerSec = rate;
  inputFormat.nAvgBytesPerSec = rate * inputFormat.nBlockAlign;
  if (outputFollowsChannels) codedChannels = static_cast<WORD>(channels);
  const bool followsChannels = outputFollowsChannels;
  if (FAILED(m_pOutput->SetMediaType(&*type))) {
    // No memory for the pin's copy of the type: the connected type stays, and the stream is
    // converted to it.
    inputFormat = oldInput;
    codedChannels = oldChannels;
    refusedRate = rate;
    refusedChannels = channels;
    return;
  }
  // Still the stream's own type, whatever its new rate (44100 Hz included).
  outputFollowsRate = true;
  outputFollowsChannels = followsChannels;
  delivery.format.input.nSamplesPerSec = inputFormat.nSamplesPerSec;
  delivery.format.input.nAvgBytesPerSec = inputFormat.nAvgBytesPerSec;
  delivery.format.codedChannels = codedChannels;
  ChooseTarget(delivery.format);
  // A second of the new type fits the buffer the decoded sound waits in (it is empty now);
  // without the memory for it, the frames too long for the old one are skipped.
  if (pcmCapacity < outputFormat.nAvgBytesPerSec) ResizePcmBuffer(outputFormat.nAvgBytesPerSec);
  Delivery::Mark mark;
  mark.at = delivery.staged.size();
  mark.type = std::move(type);
  mark.bytesPerSecond = outputFormat.nAvgBytesPerSec;
  mark.blockAlign = std::max<LONG>(outputFormat.nBlockAlign, 1);
  delivery.marks.push_back(std::move(mark));
}

void AudioDecoderFilter::AppendFrame(const StreamFormat &format, const AVFrame *decoded,
                                     Delivery &delivery) {
  if (decoded->nb_samples > 0) FollowStreamChange(decoded, delivery);
  // Nothing the converter could take.
  if ((!format.direct && !DescribesDecodedPcm(format.target)) || decoded->nb_samples <= 0) return;
  if (!PrepareResampler(format, decoded, delivery)) return;

  const uint32_t block = format.target.nBlockAlign;
  const int most = resampler != nullptr ? swr_get_out_samples(resampler, decoded->nb_samples)
                                        : decoded->nb_samples;
  if (most < 0) return;
  const uint64_t needed = static_cast<uint64_t>(most) * block;
  if (needed > pcmCapacity) {
    OutputDebugStringA("a decoded frame does not fit the PCM buffer, skip it\n");
    return;
  }
  // An output in the decoded sound's own layout takes what the resampler makes as it is: it
  // goes straight behind the staged sound, without a stop in the PCM buffer.
  if (OutputIsDecodedLayout(format)) {
    ConvertPcm(format, delivery); // anything still waiting there goes first
    if (flushing || delivery.stopped) return;
    const size_t at = delivery.staged.size();
    try {
      delivery.staged.resize(at + static_cast<size_t>(needed));
    } catch (const std::bad_alloc &) {
      OutputDebugStringA("no memory for the decoded sound, skip the rest of the sample\n");
      delivery.stopped = true;
      return;
    }
    const int made = ConvertFrame(decoded, delivery.staged.data() + at, most, block);
    delivery.staged.resize(at + static_cast<size_t>(std::max(made, 0)) * block);
    return;
  }
  // What is waiting goes out first, so that the frame finds room behind it.
  if (pcmLength + needed > pcmCapacity) ConvertPcm(format, delivery);

  const int made = ConvertFrame(decoded, pcmBuffer + pcmLength, most, block);
  if (made > 0) pcmLength += static_cast<uint32_t>(made) * block;
}

bool AudioDecoderFilter::OutputIsDecodedLayout(const StreamFormat &format) const {
  // 24-bit output is packed from 32-bit samples; the converter hands out a block unchanged
  // when its target is the decoded format itself.
  if (format.direct) return format.target.wBitsPerSample != 32;
  const WAVEFORMATEX decoded = DecodedPcmFormat(format.target);
  return std::memcmp(&decoded, &outputFormat, sizeof(WAVEFORMATEX)) == 0;
}

int AudioDecoderFilter::ConvertFrame(const AVFrame *decoded, uint8_t *target, int most,
                                     uint32_t block) {
  if (resampler == nullptr) {
    // The decoded sound is already in the output's layout: `most` samples of `block` bytes.
    std::memcpy(target, decoded->data[0], static_cast<size_t>(most) * block);
    return most;
  }
  return swr_convert(resampler, &target, most, const_cast<const uint8_t **>(decoded->extended_data),
                     decoded->nb_samples);
}

void AudioDecoderFilter::ConvertPcm(const StreamFormat &format, Delivery &delivery) {
  if (pcmLength == 0) return;
  if (format.direct) {
    if (format.target.wBitsPerSample == 32) {
      // The high three bytes of each little-endian 32-bit sample are its 24 bits.
      packed.resize(pcmLength / 4 * 3);
      for (uint32_t from = 0, to = 0; from + 4 <= pcmLength; from += 4, to += 3)
        std::memcpy(packed.data() + to, pcmBuffer + from + 1, 3);
      PlaceOutput(packed.data(), static_cast<uint32_t>(packed.size()), delivery);
    } else {
      PlaceOutput(pcmBuffer, pcmLength, delivery);
    }
    pcmLength = 0;
    return;
  }
  const WAVEFORMATEX decoded = DecodedPcmFormat(format.target);
  const BYTE *converted = nullptr;
  uint32_t convertedLength = 0;
  if (converter != nullptr && converter->SetSource(&decoded, pcmBuffer, pcmLength) &&
      converter->Convert(&outputFormat, &converted, &convertedLength))
    PlaceOutput(converted, convertedLength, delivery);
  pcmLength = 0;
}

void AudioDecoderFilter::PlaceOutput(const BYTE *data, uint32_t length, Delivery &delivery) {
  if (flushing || delivery.stopped) return;
  try {
    delivery.staged.insert(delivery.staged.end(), data, data + length);
  } catch (const std::bad_alloc &) {
    OutputDebugStringA("no memory for the decoded sound, skip the rest of the sample\n");
    delivery.stopped = true;
  }
}

void AudioDecoderFilter::DeliverStaged(Delivery &delivery, bool last) {
  size_t at = 0;
  while (!delivery.stopped) {
    // A change of type, or of the clock, starts a sample of its own.
    if (!delivery.marks.empty() && delivery.marks.front().at <= at) {
      if (delivery.current != nullptr && delivery.filled > 0) FinishSample(delivery);
      if (delivery.stopped) break;
      Delivery::Mark &mark = delivery.marks.front();
      if (mark.type) {
        delivery.nextType = std::move(mark.type);
        delivery.bytesPerSecond = mark.bytesPerSecond;
        delivery.blockAlign = mark.blockAlign;
      }
      if (mark.time) delivery.next = *mark.time;
      if (mark.discontinuity) delivery.discontinuity = true;
      delivery.marks.erase(delivery.marks.begin());
      continue;
    }
    const size_t end = delivery.marks.empty() ? delivery.staged.size() : delivery.marks.front().at;
    if (at >= end) break;
    const LONG align = delivery.blockAlign;
    if (delivery.current == nullptr) {
      IMediaSample *sample = nullptr;
      if (m_pOutput == nullptr ||
          FAILED(m_pOutput->GetDeliveryBuffer(&sample, nullptr, nullptr, 0)) || sample == nullptr) {
        delivery.stopped = true;
        break;
      }
      delivery.current = sample;
      delivery.filled = 0;
    }
    BYTE *target = nullptr;
    const LONG size = delivery.current->GetSize();
    if (FAILED(delivery.current->GetPointer(&target)) || target == nullptr || size < align) {
      // A sample that cannot hold one frame: nothing more can go out.
      delivery.stopped = true;
      break;
    }
    const LONG room = (size - delivery.filled) / align * align;
    const LONG n = static_cast<LONG>(std::min<size_t>(static_cast<size_t>(room), end - at));
    std::memcpy(target + delivery.filled, delivery.staged.data() + at, static_cast<size_t>(n));
    delivery.filled += n;
    at += static_cast<size_t>(n);
    if (size - delivery.filled < align) FinishSample(delivery);
  }
  delivery.staged.erase(delivery.staged.begin(),
                        delivery.staged.begin() + static_cast<std::ptrdiff_t>(at));
  for (Delivery::Mark &mark : delivery.marks) mark.at -= std::min(mark.at, at);
  // A part-filled sample waits for the next round, unless this is the call's end.
  if (last && delivery.current != nullptr && delivery.filled > 0 && !delivery.stopped)
    FinishSample(delivery);
}

void AudioDecoderFilter::FinishSample(Delivery &delivery) {
  IMediaSample *sample = delivery.current;
  delivery.current = nullptr;
  if (sample == nullptr) return;
  sample->SetActualDataLength(delivery.filled);
  sample->SetSyncPoint(TRUE);
  sample->SetPreroll(FALSE);
  REFERENCE_TIME start = delivery.next;
  REFERENCE_TIME stop =
      Later(start, Duration(static_cast<uint32_t>(delivery.filled), delivery.bytesPerSecond));
  sample->SetTime(&start, &stop);
  delivery.next = stop;
  delivery.filled = 0;
  {
    // Checked and delivered under the delivery lock, which a flush takes once downstream
    // flushes: a sample from before the flush can never arrive after its end.
    CAutoLock lock(&deliveryLock);
    if (!StillCurrent(delivery)) {
      delivery.stopped = true;
    } else {
      const bool pending = pendingDiscontinuity.exchange(false);
      const bool marked = std::exchange(delivery.discontinuity, false);
      sample->SetDiscontinuity(pending || marked ? TRUE : FALSE);
      if (delivery.nextType) {
        sample->SetMediaType(&*delivery.nextType);
        delivery.nextType.reset();
      }
      const HRESULT hr = m_pOutput->Deliver(sample);
      if (hr != S_OK) {
        delivery.stopped = true;
        if (delivery.result == S_OK) delivery.result = hr;
      }
    }
  }
  sample->Release();
}

HRESULT AudioDecoderFilter::EndDelivery(Delivery &delivery) {
  if (delivery.current != nullptr) {
    delivery.current->Release();
    delivery.current = nullptr;
  }
  // The output pin has its new type whether or not a sample carried it this call.
  const auto typed = std::find_if(delivery.marks.rbegin(), delivery.marks.rend(),
                                  [](const Delivery::Mark &mark) { return mark.type.has_value(); });
  if (typed != delivery.marks.rend())
    unsentType = std::move(typed->type);
  else if (delivery.nextType)
    unsentType = std::move(delivery.nextType);
  // The time line goes on from what went out, unless a flush started it afresh meanwhile.
  CAutoLock lock(&streamLock);
  if (StillCurrent(delivery)) nextStartTime = delivery.next;
  return delivery.result;
}

HRESULT AudioDecoderFilter::EndOfStream() {
  Delivery delivery(stagedOutput);
  delivery.bytesPerSecond = ConnectedBytesPerSecond();
  bool staged = false;
  {
    CAutoLock lock(&streamLock);
    if (!flushing && BeginDelivery(delivery)) {
      staged = true;
      DecodePending(delivery.format, TakeInput(), delivery);
      // What is left is less than one LPCM sample frame.
      EmptyFifo();
      if (parserContext != nullptr && !flushing) {
        // A parse without input gives up the frame the parser still holds.
        ParseFrames(
            parserContext, decoderContext, workBuffer, 0, AV_NOPTS_VALUE, [] { return false; },
            [&](const uint8_t *parsed, int parsedSize, int64_t pts) {
              TakeParsedFrame(delivery.format, parsed, parsedSize, pts, delivery);
            });
      }
      DrainDecoder(delivery.format, delivery);
      ConvertPcm(delivery.format, delivery);
      ReopenParser();
      // A restart whose time never came out with a frame is made now, with the new parser.
      if (restartTime) {
        timeRule.Restart();
        restartTime.reset();
      }
    }
  }
  if (staged) {
    DeliverStaged(delivery, true);
    EndDelivery(delivery);
  }
  ReportRunFailure();
  if (m_pOutput == nullptr) return S_OK;
  return m_pOutput->DeliverEndOfStream();
}

HRESULT AudioDecoderFilter::BeginFlush() {
  CAutoLock filterLock(&m_csFilter);
  flushing = true;
  ++flushGeneration;
  // Downstream first: a delivery waiting for an output buffer that downstream holds, or in
  // downstream's Receive, then comes back; once it has (the delivery lock), nothing from before
  // the flush is on its way.
  const HRESULT hr = CTransformFilter::BeginFlush();
  { CAutoLock delivery(&deliveryLock); }
  CAutoLock lock(&streamLock);
  EmptyFifo();
  pcmLength = 0;
  nextStartTime = 0;
  RestartClock();
  return hr;
}

HRESULT AudioDecoderFilter::EndFlush() {
  CAutoLock filterLock(&m_csFilter);
  {
    CAutoLock lock(&streamLock);
    EmptyFifo();
    pcmLength = 0;
    // No frame may be built from bytes of both sides of the flush, nor decoded against state
    // from before it.
    if (parserContext != nullptr) ResetDecoding(&parserContext, decoderContext, codecId);
    swr_free(&resampler);
    // The stream starts again: its first frame may be a tag frame, its first time is taken.
    firstFrame = true;
    skippedFrameTime.reset();
    RestartClock();
    flushing = false;
  }
  return CTransformFilter::EndFlush();
}

HRESULT AudioDecoderFilter::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  {
    CAutoLock lock(&streamLock);
    RestartClock();
  }
  return CTransformFilter::NewSegment(start, stop, rate);
}

HRESULT AudioDecoderFilter::StopStreaming() {
  {
    CAutoLock lock(&streamLock);
    ReleaseDecoding();
    initializationFailed = false;
    // A flush ends with the stop, as it does for the pins, which go inactive without waiting
    // for its end; a flag kept over would drop every sample of the next run.
    flushing = false;
  }
  CTransformFilter::StopStreaming();
  return S_OK;
}

void AudioDecoderFilter::EmptyFifo() {
  if (streamFifo != nullptr) av_fifo_reset2(streamFifo);
}

void AudioDecoderFilter::ReopenParser() {
  if (parserContext == nullptr) return;
  av_parser_close(parserContext);
  parserContext = av_parser_init(codecId);
}

void AudioDecoderFilter::ReleaseDecoding() {
  delete[] workBuffer;
  workBuffer = nullptr;
  workCapacity = 0;
  if (parserContext != nullptr) {
    av_parser_close(parserContext);
    parserContext = nullptr;
  }
  ReleaseFifo(&streamFifo);
  CloseDecoder(&decoderContext);
  av_packet_free(&packets.packet);
  av_buffer_unref(&packets.bytes);
  av_frame_free(&frame);
  swr_free(&resampler);
  pcmLength = 0;
}
