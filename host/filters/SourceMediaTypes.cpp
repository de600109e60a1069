#include "filters/SourceMediaTypes.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/rational.h>
}

namespace tavrimo::host {

namespace {

constexpr uint8_t kSequenceHeaderCode = 0xB3;
constexpr uint8_t kExtensionCode = 0xB5;
constexpr uint8_t kGroupCode = 0xB8;

constexpr WORD kWaveFormatMpeg = 0x0050;
constexpr WORD kWaveFormatMpegLayer3 = 0x0055;
constexpr WORD kWaveFormatDolbyAc3 = 0x2000;

// Position of the next 00 00 01 prefix at or after from, or size when there is none.
size_t NextStartCode(const uint8_t *data, size_t size, size_t from) {
  for (size_t i = from; i + 3 < size; ++i)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
  return size;
}

// Profile and level of the sequence extension as MPEG2VIDEOINFO counts them; 0 when absent.
void ProfileAndLevel(const std::vector<uint8_t> &header, DWORD *profile, DWORD *level) {
  *profile = 0;
  *level = 0;
  for (size_t at = NextStartCode(header.data(), header.size(), 4); at + 5 < header.size();
       at = NextStartCode(header.data(), header.size(), at + 4)) {
    if (header[at + 3] != kExtensionCode || (header[at + 4] >> 4) != 1) continue;
    const int indication = ((header[at + 4] & 0x0F) << 4) | (header[at + 5] >> 4);
    if (indication & 0x80) return; // escaped: a profile this structure has no name for
    switch ((indication >> 4) & 7) {
    case 5: *profile = AM_MPEG2Profile_Simple; break;
    case 4: *profile = AM_MPEG2Profile_Main; break;
    case 3: *profile = AM_MPEG2Profile_SNRScalable; break;
    case 2: *profile = AM_MPEG2Profile_SpatiallyScalable; break;
    case 1: *profile = AM_MPEG2Profile_High; break;
    default: break;
    }
    switch (indication & 0x0F) {
    case 10: *level = AM_MPEG2Level_Low; break;
    case 8: *level = AM_MPEG2Level_Main; break;
    case 6: *level = AM_MPEG2Level_High1440; break;
    case 4: *level = AM_MPEG2Level_High; break;
    default: break;
    }
    return;
  }
}

// The VIDEOINFOHEADER fields both MPEG video formats share.
template <typename Header> void FillVideoHeader(const AVStream *stream, Header *hdr) {
  const AVCodecParameters *par = stream->codecpar;
  hdr->rcSource = RECT{0, 0, par->width, par->height};
  hdr->rcTarget = hdr->rcSource;
  hdr->dwBitRate = static_cast<DWORD>(std::clamp<int64_t>(par->bit_rate, 0, UINT32_MAX));
  AVRational rate = stream->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = stream->r_frame_rate;
  hdr->AvgTimePerFrame = FrameTimeFromRate(rate.num, rate.den);
  hdr->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  hdr->bmiHeader.biWidth = par->width;
  hdr->bmiHeader.biHeight = par->height;
}

} // namespace

StreamKind ClassifyStream(const AVCodecParameters *par) {
  if (!par) return StreamKind::None;
  switch (par->codec_id) {
  case AV_CODEC_ID_MPEG1VIDEO: return StreamKind::Mpeg1Video;
  case AV_CODEC_ID_MPEG2VIDEO: return StreamKind::Mpeg2Video;
  case AV_CODEC_ID_MP1:
  case AV_CODEC_ID_MP2:
  case AV_CODEC_ID_MP3: return StreamKind::MpegAudio;
  case AV_CODEC_ID_AC3: return StreamKind::Ac3Audio;
  case AV_CODEC_ID_PCM_DVD: return StreamKind::LpcmAudio;
  default: return StreamKind::None;
  }
}

std::vector<uint8_t> FindSequenceHeader(const uint8_t *data, size_t size, bool endsWithData) {
  if (!data) return {};
  size_t start = NextStartCode(data, size, 0);
  while (start < size && data[start + 3] != kSequenceHeaderCode)
    start = NextStartCode(data, size, start + 3);
  if (start + 12 > size) return {};

  // The fixed part is 12 bytes; each quantiser matrix that it says is loaded adds 64.
  size_t length = 12;
  bool nonIntraFlag;
  if (data[start + 11] & 0x02) {
    length += 64;
    if (start + length > size) return {};
    nonIntraFlag = data[start + length - 1] & 0x01;
  } else {
    nonIntraFlag = data[start + 11] & 0x01;
  }
  if (nonIntraFlag) length += 64;
  if (start + length > size) return {};

  size_t end = start + length;
  size_t next = NextStartCode(data, size, end);
  while (next < size && data[next + 3] == kExtensionCode) {
    size_t after = NextStartCode(data, size, next + 4);
    // An extension that runs into the end of a packet may go on in the next one: it is left
    // out rather than cut. A block that holds only the header (extradata) ends with it.
    if (after >= size && !endsWithData) break;
    end = std::min(after, size);
    next = after;
  }
  return std::vector<uint8_t>(data + start, data + end);
}

size_t VideoEntryPointOffset(const uint8_t *data, size_t size) {
  if (!data) return size;
  for (size_t at = NextStartCode(data, size, 0); at < size; at = NextStartCode(data, size, at + 3))
    if (data[at + 3] == kSequenceHeaderCode || data[at + 3] == kGroupCode) return at;
  return size;
}

bool HasVideoEntryPoint(const uint8_t *data, size_t size) {
  return data && VideoEntryPointOffset(data, size) < size;
}

bool ParseLpcmHeader(const uint8_t *data, size_t size, LpcmHeader *header) {
  if (!data || size < kLpcmHeaderSize || !header) return false;
  const int quantisation = (data[1] >> 6) & 3;
  if (quantisation == 3) return false;
  static constexpr int kRates[4] = {48000, 96000, 44100, 32000};
  header->bits = 16 + quantisation * 4;
  header->sampleRate = kRates[(data[1] >> 4) & 3];
  header->channels = 1 + (data[1] & 7);
  return true;
}

REFERENCE_TIME FrameTimeFromRate(int num, int den) {
  if (num <= 0 || den <= 0) return 0;
  return av_rescale(10000000, den, num);
}

HRESULT BuildVideoMediaType(const AVStream *stream, StreamKind kind,
                            const std::vector<uint8_t> &sequenceHeader, CMediaType *mt) {
  if (!stream || !mt || !IsVideo(kind)) return E_POINTER;
  const AVCodecParameters *par = stream->codecpar;
  if (par->width <= 0 || par->height <= 0) return VFW_E_INVALIDMEDIATYPE;

  mt->InitMediaType();
  mt->SetType(&MEDIATYPE_Video);
  mt->SetTemporalCompression(TRUE);
  mt->SetVariableSize();
  const ULONG headerBytes = static_cast<ULONG>(std::min<size_t>(sequenceHeader.size(), 0x10000));

  if (kind == StreamKind::Mpeg2Video) {
    mt->SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
    mt->SetFormatType(&FORMAT_MPEG2Video);
    // The header bytes are stored in DWORDs; the block never ends inside the last one.
    const ULONG length = static_cast<ULONG>(
        std::max(sizeof(MPEG2VIDEOINFO),
                 offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + (headerBytes + 3) / 4 * 4));
    auto *info = reinterpret_cast<MPEG2VIDEOINFO *>(mt->AllocFormatBuffer(length));
    if (!info) return E_OUTOFMEMORY;
    std::memset(info, 0, length);
    FillVideoHeader(stream, &info->hdr);
    AVRational sar = par->sample_aspect_ratio;
    if (sar.num <= 0 || sar.den <= 0) sar = AVRational{1, 1};
    int aspectX = 0, aspectY = 0;
    av_reduce(&aspectX, &aspectY, int64_t{par->width} * sar.num, int64_t{par->height} * sar.den,
              1 << 16);
    info->hdr.dwPictAspectRatioX = static_cast<DWORD>(aspectX);
    info->hdr.dwPictAspectRatioY = static_cast<DWORD>(aspectY);
    switch (par->field_order) {
    case AV_FIELD_TT:
    case AV_FIELD_TB:
      info->hdr.dwInterlaceFlags = AMINTERLACE_IsInterlaced | AMINTERLACE_Field1First;
      break;
    case AV_FIELD_BB:
    case AV_FIELD_BT: info->hdr.dwInterlaceFlags = AMINTERLACE_IsInterlaced; break;
    default: break;
    }
    ProfileAndLevel(sequenceHeader, &info->dwProfile, &info->dwLevel);
    info->cbSequenceHeader = headerBytes;
    if (headerBytes)
      std::memcpy(reinterpret_cast<BYTE *>(info->dwSequenceHeader), sequenceHeader.data(),
                  headerBytes);
  } else {
    mt->SetSubtype(&MEDIASUBTYPE_MPEG1Payload);
    mt->SetFormatType(&FORMAT_MPEGVideo);
    const ULONG length = static_cast<ULONG>(
        std::max(sizeof(MPEG1VIDEOINFO), offsetof(MPEG1VIDEOINFO, bSequenceHeader) + headerBytes));
    auto *info = reinterpret_cast<MPEG1VIDEOINFO *>(mt->AllocFormatBuffer(length));
    if (!info) return E_OUTOFMEMORY;
    std::memset(info, 0, length);
    FillVideoHeader(stream, &info->hdr);
    info->cbSequenceHeader = headerBytes;
    if (headerBytes) std::memcpy(info->bSequenceHeader, sequenceHeader.data(), headerBytes);
  }
  return S_OK;
}

HRESULT BuildAudioMediaType(const AVStream *stream, StreamKind kind, const LpcmHeader &lpcm,
                            CMediaType *mt) {
  if (!stream || !mt) return E_POINTER;
  const AVCodecParameters *par = stream->codecpar;
  WAVEFORMATEX wfx{};
  wfx.nChannels = static_cast<WORD>(std::max(par->ch_layout.nb_channels, 0));
  wfx.nSamplesPerSec = static_cast<DWORD>(std::max(par->sample_rate, 0));
  wfx.wBitsPerSample = 16;
  const GUID *subtype = nullptr;
  switch (kind) {
  case StreamKind::MpegAudio: {
    // Layers 1 and 2 at the MPEG-1 rates are what the classic payload type names; the MPEG-2
    // extensions (lower rates) and layer 3 go as MPEG-2 audio.
    const bool mpeg1Rate = wfx.nSamplesPerSec == 32000 || wfx.nSamplesPerSec == 44100 ||
                           wfx.nSamplesPerSec == 48000;
    const bool layer3 = par->codec_id == AV_CODEC_ID_MP3;
    subtype = (!layer3 && mpeg1Rate) ? &MEDIASUBTYPE_MPEG1AudioPayload : &MEDIASUBTYPE_MPEG2_AUDIO;
    wfx.wFormatTag = layer3 ? kWaveFormatMpegLayer3 : kWaveFormatMpeg;
    break;
  }
  case StreamKind::Ac3Audio:
    subtype = &MEDIASUBTYPE_DOLBY_AC3;
    wfx.wFormatTag = kWaveFormatDolbyAc3;
    break;
  case StreamKind::LpcmAudio:
    subtype = &MEDIASUBTYPE_DVD_LPCM_AUDIO;
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    if (lpcm.bits) wfx.wBitsPerSample = static_cast<WORD>(lpcm.bits);
    if (lpcm.sampleRate) wfx.nSamplesPerSec = static_cast<DWORD>(lpcm.sampleRate);
    if (lpcm.channels) wfx.nChannels = static_cast<WORD>(lpcm.channels);
    break;
  default: return VFW_E_INVALIDMEDIATYPE;
  }
  if (wfx.nChannels == 0 || wfx.nSamplesPerSec == 0) return VFW_E_INVALIDMEDIATYPE;
  wfx.nBlockAlign = static_cast<WORD>(wfx.nChannels * wfx.wBitsPerSample / 8);
  if (kind != StreamKind::LpcmAudio && par->bit_rate > 0)
    wfx.nAvgBytesPerSec = static_cast<DWORD>(std::min<int64_t>(par->bit_rate / 8, UINT32_MAX));
  else
    wfx.nAvgBytesPerSec = wfx.nBlockAlign * wfx.nSamplesPerSec;

  mt->InitMediaType();
  mt->SetType(&MEDIATYPE_Audio);
  mt->SetSubtype(subtype);
  mt->SetFormatType(&FORMAT_WaveFormatEx);
  mt->SetTemporalCompression(FALSE);
  mt->SetVariableSize();
  if (!mt->SetFormat(reinterpret_cast<const BYTE *>(&wfx), sizeof wfx)) return E_OUTOFMEMORY;
  return S_OK;
}

} // namespace tavrimo::host
