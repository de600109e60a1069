/*
 * Turns a decoder's PCM samples into one continuous run of bytes, with a WAV header in front when
 * the output calls for it. A connection is vetted and its wave format then drives both the header
 * and every conversion between stream time and bytes. The first sample of a run is placed against
 * the origin, which yields either silence to write or bytes to drop; later samples are trimmed at
 * the end and appended. Silence and sound pass through the same write step, which stops at the
 * time the output may reach and keeps the WAV byte count. That count must be final before the
 * header is written a second time with real sizes.
 */
#include "filters/AudioFileRenderer.h"

#include <mmreg.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

namespace tavrimo::host {

namespace {

// Fields of a header whose size is known before it is written, little-endian as RIFF has them.
// (Growing a vector tag by tag makes GCC 12 report a false overflow under ThreadSanitizer.)
class HeaderWriter {
public:
  explicit HeaderWriter(size_t size) : bytes_(size) {}
  void Tag(const char *tag) { Put(tag, 4); }
  void U32(uint32_t value) {
    const BYTE le[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                        static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
    Put(le, sizeof le);
  }
  void Append(const std::vector<BYTE> &bytes) { Put(bytes.data(), bytes.size()); }
  size_t Offset() const { return at_; }
  // Every byte written, and none left over.
  bool Complete() const { return fits_ && at_ == bytes_.size(); }
  const std::vector<BYTE> &Bytes() const { return bytes_; }

private:
  // Since at_ never passes the size, the subtraction cannot wrap. A field that does not fit is
  // left out whole, and fits_ stays false from then on, so a later field that happens to fit
  // cannot make Complete() true.
  void Put(const void *data, size_t size) {
    if (size > bytes_.size() - at_) {
      fits_ = false;
      return;
    }
    if (size) std::memcpy(bytes_.data() + at_, data, size);
    at_ += size;
  }
  std::vector<BYTE> bytes_;
  size_t at_ = 0;
  bool fits_ = true;
};

// The result points into mt's own format block, so it lives no longer than mt. The size check
// covers the basic structure alone; reading the extensible fields needs a further check of
// cbFormat.
const WAVEFORMATEX *WaveFormatOf(const AM_MEDIA_TYPE &mt) {
  if (mt.formattype != FORMAT_WaveFormatEx || !mt.pbFormat || mt.cbFormat < sizeof(WAVEFORMATEX))
    return nullptr;
  return reinterpret_cast<const WAVEFORMATEX *>(mt.pbFormat);
}

} // namespace

bool IsWavPath(std::string_view path) {
  if (path.size() < 4) return false;
  std::string tail(path.substr(path.size() - 4));
  // The cast to unsigned char matters for UTF-8 paths: a negative char handed to tolower is
  // undefined.
  for (char &c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".wav";
}

com::ComPtr<AudioFileRenderer> AudioFileRenderer::Create() {
  return com::ComPtr<AudioFileRenderer>(new AudioFileRenderer());
}

AudioFileRenderer::AudioFileRenderer()
    : FileRenderer(NAME("audio file renderer"), CLSID_AudioFileRenderer, L"Audio In",
                   OutputTimeline::Sound) {}

// Closing here, not in the base destructor, lets virtual calls made on the way still reach this
// class's overrides.
AudioFileRenderer::~AudioFileRenderer() { Close(); }

// An empty string means the type is accepted. Zero channels, rate or block size are refused
// because later arithmetic divides or scales by them.
std::string AudioFileRenderer::RefusalOf(const CMediaType &mt) {
  if (mt.majortype != MEDIATYPE_Audio || mt.subtype != MEDIASUBTYPE_PCM) return "not PCM sound";
  const WAVEFORMATEX *wfx = WaveFormatOf(mt);
  if (!wfx || wfx->nChannels == 0 || wfx->nSamplesPerSec == 0 || wfx->nBlockAlign == 0)
    return "no wave format with channels, a rate and a block size";
  if (wfx->wFormatTag == WAVE_FORMAT_PCM) return {};
  // Integer PCM of more channels or bits, as the extensible format names it.
  if (wfx->wFormatTag != WAVE_FORMAT_EXTENSIBLE || mt.cbFormat < sizeof(WAVEFORMATEXTENSIBLE) ||
      reinterpret_cast<const WAVEFORMATEXTENSIBLE *>(mt.pbFormat)->SubFormat != MEDIASUBTYPE_PCM)
    return "a wave format that is neither PCM nor extensible integer PCM";
  return {};
}

// Offers a single type, at position 0. Asking for 48000 Hz, 2 channels and 16 bits gives a block
// of 4 bytes and 192000 bytes per second; 6 channels of 24 bits give a block of 18 bytes and the
// extensible form.
HRESULT AudioFileRenderer::ProposedType(int position, CMediaType *mt) {
  if (position > 0 || askedRate_ == 0 || askedChannels_ == 0) return VFW_S_NO_MORE_ITEMS;
  WAVEFORMATEXTENSIBLE wfx{};
  wfx.Format.wFormatTag = WAVE_FORMAT_PCM;
  wfx.Format.nChannels = askedChannels_;
  wfx.Format.nSamplesPerSec = askedRate_;
  wfx.Format.wBitsPerSample = askedBits_;
  wfx.Format.nBlockAlign = static_cast<WORD>(askedChannels_ * askedBits_ / 8);
  wfx.Format.nAvgBytesPerSec = askedRate_ * wfx.Format.nBlockAlign;
  size_t size = sizeof(WAVEFORMATEX);
  if (askedChannels_ > 2 || askedBits_ > 16) {
    // The speakers of the usual layout for that many channels, as the decoder lays them out.
    static constexpr DWORD kMasks[9] = {0, 0x4, 0x3, 0x7, 0x107, 0x37, 0x60F, 0x70F, 0x63F};
    wfx.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wfx.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    wfx.Samples.wValidBitsPerSample = askedBits_;
    // Beyond 8 channels the table has no entry, so the mask is 0 and no speakers are named.
    wfx.dwChannelMask = askedChannels_ <= 8 ? kMasks[askedChannels_] : 0;
    wfx.SubFormat = MEDIASUBTYPE_PCM;
    size = sizeof wfx;
  }
  mt->InitMediaType();
  mt->SetType(&MEDIATYPE_Audio);
  mt->SetSubtype(&MEDIASUBTYPE_PCM);
  mt->SetFormatType(&FORMAT_WaveFormatEx);
  mt->SetTemporalCompression(FALSE);
  mt->SetSampleSize(wfx.Format.nBlockAlign);
  if (!mt->SetFormat(reinterpret_cast<BYTE *>(&wfx), static_cast<ULONG>(size)))
    return E_OUTOFMEMORY;
  return S_OK;
}

// Returns a copy of the basic structure without any extensible tail. Callers test the rate and
// block size before using them, as both are 0 while unconnected.
WAVEFORMATEX AudioFileRenderer::Format() {
  WAVEFORMATEX wfx{};
  if (GetPin(0)->IsConnected())
    if (const WAVEFORMATEX *connected = WaveFormatOf(ConnectionType())) wfx = *connected;
  return wfx;
}

// Runs once with open sizes before any sound, and again from FinishFile with the real ones.
// formatChunk_ does not change in between, so both headers have the same length and the rewrite at
// offset 0 leaves the sound behind it untouched.
HRESULT AudioFileRenderer::WriteWavHeader(OutputFile &file, bool sizesKnown) {
  // A file that cannot be gone back into (a pipe) says "as long as it goes on", as streaming
  // writers do.
  const uint32_t dataSize = sizesKnown ? static_cast<uint32_t>(dataBytes_) : 0xFFFFFFFFu;
  // Counts what follows the RIFF size field: "WAVE", the two chunk headers and their bodies. With
  // a 16-byte format and 1000 bytes of sound that is 4 + 8 + 16 + 8 + 1000 = 1036. The sum is
  // 64-bit because an open data size would overflow 32 bits.
  const uint64_t riffSize = 4 + 8 + formatChunk_.size() + 8 + uint64_t{dataSize};
  HeaderWriter header(4 + 4 + 4 + 4 + 4 + formatChunk_.size() + 4 + 4);
  header.Tag("RIFF");
  header.U32(sizesKnown ? static_cast<uint32_t>(std::min<uint64_t>(riffSize, 0xFFFFFFFFu))
                        : 0xFFFFFFFFu);
  header.Tag("WAVE");
  header.Tag("fmt ");
  header.U32(static_cast<uint32_t>(formatChunk_.size()));
  header.Append(formatChunk_);
  header.Tag("data");
  dataSizeOffset_ = static_cast<uint32_t>(header.Offset());
  header.U32(dataSize);
  if (!header.Complete()) return E_UNEXPECTED;
  const std::vector<BYTE> &bytes = header.Bytes();
  if (!sizesKnown) return file.Write(bytes.data(), bytes.size());
  return file.WriteAt(0, bytes.data(), bytes.size());
}

HRESULT AudioFileRenderer::WriteHeader(OutputFile &file) {
  const WAVEFORMATEX *wfx = WaveFormatOf(ConnectionType());
  if (!wfx) return Fail(E_UNEXPECTED, "the audio connection has no wave format");
  bytesPerSecond_ = wfx->nAvgBytesPerSec ? wfx->nAvgBytesPerSec
                                         : uint64_t{wfx->nBlockAlign} * wfx->nSamplesPerSec;
  // Standard output carries a WAV that a pipe can read, its sizes left open.
  wav_ = IsWavPath(Path()) || ContainerOnStandardOutput();
  dataBytes_ = 0;
  if (!wav_) return S_OK;
  // Plain PCM goes as the classic 16-byte format; anything else with its extra bytes, as far
  // as the connection's format block holds them.
  const size_t extra = wfx->wFormatTag == WAVE_FORMAT_PCM && wfx->cbSize == 0
                           ? 0
                           : std::min<size_t>(wfx->cbSize, ConnectionType().cbFormat - 18);
  // An extensible format with cbSize 22 in a 40-byte block gives a body of 18 + 22 = 40; classic
  // PCM stops at 16, leaving out cbSize itself. WaveFormatOf has already ensured at least 18
  // bytes, so subtracting 18 from cbFormat cannot wrap.
  const size_t body = wfx->wFormatTag == WAVE_FORMAT_PCM && wfx->cbSize == 0 ? 16 : 18 + extra;
  formatChunk_.assign(ConnectionType().pbFormat,
                      ConnectionType().pbFormat + std::min<size_t>(body, 18));
  if (body > 18)
    formatChunk_.insert(formatChunk_.end(), ConnectionType().pbFormat + 18,
                        ConnectionType().pbFormat + body);
  if (formatChunk_.size() % 2) formatChunk_.push_back(0); // chunks keep even sizes
  return WriteWavHeader(file, false);
}

int64_t AudioFileRenderer::OffsetFromOrigin(const SampleTime &time) {
  if (!time.hasStart) {
    if (Timeline()) Timeline()->Ended(OutputTimeline::Sound); // no time to meet the pictures at
    return 0;
  }
  // The stream's own sound may begin inside this sample, after the encoder's delay.
  REFERENCE_TIME first = time.start;
  if (const auto begin = trim_ ? trim_->Begin() : std::nullopt; begin && *begin > first)
    first = *begin;
  const REFERENCE_TIME origin =
      Timeline() ? Timeline()->Origin(OutputTimeline::Sound, first, [this] { return Stopping(); })
                 : first;
  // Measured from the sample's start, not from the trimmed beginning: without a timeline, a trim
  // that begins 250000 units into the sample makes the distance -250000, and that leading part
  // gets cut.
  const double distance = static_cast<double>(time.start) - static_cast<double>(origin);
  if (!OutputGap::Follows(distance)) {
    NoteJump(time.start, OutputGap::Clamped(distance));
    return 0;
  }
  const WAVEFORMATEX format = Format();
  if (!format.nSamplesPerSec || !format.nBlockAlign) return 0;
  const double frames = distance * format.nSamplesPerSec / 1e7;
  // Rounding to whole frames before multiplying keeps silence and cuts from splitting a frame. A
  // distance of 500000 (50 ms) at 48000 Hz is 2400 frames, or 9600 bytes of 16-bit stereo.
  return static_cast<int64_t>(std::llround(frames)) * format.nBlockAlign;
}

HRESULT AudioFileRenderer::WriteSample(OutputFile *file, const BYTE *data, size_t length,
                                       const SampleTime &time, const Written &room,
                                       Written *written) {
  *written = {1, 0};
  uint64_t roomBytes = room.bytes;
  const uint64_t before = Stats().bytes;
  if (!started_) {
    started_ = true;
    const int64_t offset = OffsetFromOrigin(time);
    // The cut may outlast this sample, so it is kept in a member. With 9600 bytes to cut and
    // samples of 4608, the first two vanish and the third loses 384.
    if (offset < 0) cutBytes_ = static_cast<uint64_t>(-offset);
    // Silence up to where the sound begins.
    static constexpr BYTE kSilence[4096] = {};
    for (uint64_t left = offset > 0 ? std::min<uint64_t>(offset, roomBytes) : 0; left > 0;) {
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, sizeof kSilence));
      size_t wrote = 0;
      if (HRESULT hr = WriteSound(file, kSilence, piece, before + written->bytes, &wrote);
          FAILED(hr))
        return hr;
      left -= piece;
      roomBytes -= wrote;
      written->bytes += wrote;
      if (wrote < piece) return S_OK; // the outputs' end came first
    }
  }
  // The end is trimmed before the front is cut, because the end is counted from the sample's
  // start. If 3000 of 4608 bytes lie before the end and 1000 are to be cut, 2000 bytes from offset
  // 1000 remain.
  length = BytesBeforeTrimEnd(time, length);
  const size_t cut = static_cast<size_t>(std::min<uint64_t>(cutBytes_, length));
  cutBytes_ -= cut;
  const size_t bytes = static_cast<size_t>(std::min<uint64_t>(length - cut, roomBytes));
  size_t wrote = 0;
  if (HRESULT hr = WriteSound(file, data + cut, bytes, before + written->bytes, &wrote); FAILED(hr))
    return hr;
  written->bytes += wrote;
  return S_OK;
}

size_t AudioFileRenderer::BytesBeforeTrimEnd(const SampleTime &time, size_t length) {
  const auto end = trim_ ? trim_->End() : std::nullopt;
  if (!end || !time.hasStart) return length;
  const WAVEFORMATEX format = Format();
  if (!format.nSamplesPerSec || !format.nBlockAlign) return length;
  const double frames =
      (static_cast<double>(*end) - static_cast<double>(time.start)) * format.nSamplesPerSec / 1e7;
  // A sample starting at or after the end gives nothing; returning here also keeps a negative
  // value from being converted to size_t.
  if (frames <= 0) return 0;
  return static_cast<size_t>(std::min<double>(
      static_cast<double>(length), std::llround(frames) * static_cast<double>(format.nBlockAlign)));
}

HRESULT AudioFileRenderer::WriteSound(OutputFile *file, const BYTE *data, size_t length,
                                      uint64_t before, size_t *wrote) {
  *wrote = 0;
  // The time the run would reach with this piece included, counted from all bytes so far, padding
  // silence among them.
  const REFERENCE_TIME to = PlayingTime(0, before + length);
  if (const REFERENCE_TIME allowed = Reach(to); allowed < to) {
    // As much as lies before the outputs' end, in whole sample frames.
    const uint64_t perSecond = bytesPerSecond_ ? bytesPerSecond_ : Format().nAvgBytesPerSec;
    const uint64_t align = std::max<uint64_t>(Format().nBlockAlign, 1);
    const double end = std::max(0.0, static_cast<double>(allowed) * perSecond / 1e7);
    // Rounds down to a whole frame. At 192000 bytes per second with 1 s allowed and 190000 bytes
    // already written, a piece of 4096 shrinks to 2000.
    const uint64_t upTo = static_cast<uint64_t>(end) / align * align;
    length = static_cast<size_t>(upTo > before ? std::min<uint64_t>(upTo - before, length) : 0);
  }
  *wrote = length;
  // Without a file *wrote is still set, so the caller's counts and the end of output work the
  // same.
  if (!file) return S_OK;
  if (wav_) {
    // Checked before writing, so a refused piece adds nothing to the file or to dataBytes_, which
    // the final header relies on.
    if (dataBytes_ + length > dataLimit_)
      return Fail(E_FAIL, "'" + Path() +
                              "': the sound passes the 4 GiB a WAV file can hold; "
                              "write raw PCM instead (a path not ending in .wav)");
    dataBytes_ += length;
  }
  return file->Write(data, length);
}

void AudioFileRenderer::StreamEnded() {
  if (Timeline()) Timeline()->Ended(OutputTimeline::Sound);
}

// A restart from the beginning clears started_, so the next sample is placed against the origin
// anew. Any cut still pending is dropped in both cases.
void AudioFileRenderer::RestartTiming(bool fromStart) {
  // After a flush the sound goes on as it comes: the origin is the run's start alone.
  started_ = !fromStart;
  cutBytes_ = 0;
}

// Raw PCM has no header to complete, and an output that cannot seek keeps the open sizes it began
// with.
HRESULT AudioFileRenderer::FinishFile(OutputFile &file) {
  if (!wav_ || !file.Seekable()) return S_OK;
  return WriteWavHeader(file, true);
}

// Time follows from bytes alone, so the sample count is ignored. At 192000 bytes per second,
// 480000 bytes are 2 whole seconds plus 96000 bytes, giving 20000000 + 5000000 units; with no
// known rate the answer is 0.
REFERENCE_TIME AudioFileRenderer::PlayingTime(uint64_t, uint64_t bytes) {
  uint64_t perSecond = bytesPerSecond_;
  if (!perSecond) perSecond = Format().nAvgBytesPerSec;
  // Whole seconds first, so that hours of sound do not overflow.
  return perSecond ? static_cast<REFERENCE_TIME>(bytes / perSecond * 10000000 +
                                                 bytes % perSecond * 10000000 / perSecond)
                   : 0;
}

} // namespace tavrimo::host
