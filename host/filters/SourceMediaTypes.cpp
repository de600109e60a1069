/*
 * Recognises MPEG video, MPEG audio, AC-3 and DVD LPCM streams and describes them as DirectShow
 * media types. Byte scanners find a sequence header, an entry point or an audio frame in raw data.
 * BuildVideoMediaType reads frame rate, profile and level out of a sequence header such as
 * FindSequenceHeader returns, and embeds its bytes in the format block. BuildAudioMediaType lets
 * the fields of a parsed LPCM header override what libavformat reports. The functions keep no
 * state between calls, and the scanners answer "not found" with the data's size.
 */
#include "filters/SourceMediaTypes.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/rational.h>
}

#include "filters/MpegAudioHeader.h"

namespace tavrimo::host {

namespace {

// The byte that follows a 00 00 01 prefix and says what the unit is.
constexpr uint8_t kSequenceHeaderCode = 0xB3;
constexpr uint8_t kExtensionCode = 0xB5;
constexpr uint8_t kGroupCode = 0xB8;

constexpr WORD kWaveFormatMpeg = 0x0050;
constexpr WORD kWaveFormatMpegLayer3 = 0x0055;
constexpr WORD kWaveFormatDolbyAc3 = 0x2000;

// Position of the next 00 00 01 prefix at or after from, or size when there is none.
size_t NextStartCode(const uint8_t *data, size_t size, size_t from) {
  // Stops early enough that the code byte after the prefix is inside the data, so callers may read
  // data[i + 3] whenever the result is below size. A prefix in the very last three bytes is not
  // reported.
  for (size_t i = from; i + 3 < size; ++i)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
  return size;
}

// Profile and level of the sequence extension as MPEG2VIDEOINFO counts them; 0 when absent.
void ProfileAndLevel(const std::vector<uint8_t> &header, DWORD *profile, DWORD *level) {
  *profile = 0;
  *level = 0;
  // Starts behind the header's own start code. The bound keeps both bytes that hold the indication
  // readable, and ends the loop when no start code is left.
  for (size_t at = NextStartCode(header.data(), header.size(), 4); at + 5 < header.size();
       at = NextStartCode(header.data(), header.size(), at + 4)) {
    // The upper four bits after an extension code tell the kinds of extension apart; 1 is the
    // sequence extension.
    if (header[at + 3] != kExtensionCode || (header[at + 4] >> 4) != 1) continue;
    // The eight bits straddle two bytes: 14 8A gives 0x48, which is profile 4 (Main) and level 8
    // (Main).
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
    // Levels are coded downwards, a smaller number being a higher level. A number not listed
    // leaves the zero set at the start.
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
// The frame rate a sequence header (with its extension) codes; false when it holds none.
bool CodedFrameRate(const std::vector<uint8_t> &header, AVRational *rate) {
  // Indexed by the four-bit rate code. Codes 9 to 15 have no initialiser and so are zero like code
  // 0, which makes them count as "no rate" below.
  static constexpr int kRates[16][2] = {{0, 0},  {24000, 1001}, {24, 1},
                                        {25, 1}, {30000, 1001}, {30, 1},
                                        {50, 1}, {60000, 1001}, {60, 1}};
  // Byte 7 is read next, so eight bytes are the least that will do.
  if (header.size() < 8 || header[3] != kSequenceHeaderCode) return false;
  const int code = header[7] & 0x0F;
  if (kRates[code][0] == 0) return false;
  int num = kRates[code][0], den = kRates[code][1];
  // An MPEG-2 sequence extension scales the rate by (n + 1) / (d + 1).
  for (size_t at = NextStartCode(header.data(), header.size(), 4); at + 10 <= header.size();
       at = NextStartCode(header.data(), header.size(), at + 3)) {
    if (header[at + 3] != 0xB5 || header[at + 4] >> 4 != 1) continue;
    // Two bits of numerator and five of denominator: a base rate of 25/1 with 0x20 in this byte
    // becomes 50/1. The products stay small, at most 240000 over 32032, so int is enough.
    num *= ((header[at + 9] >> 5) & 3) + 1;
    den *= (header[at + 9] & 0x1F) + 1;
    break;
  }
  av_reduce(&rate->num, &rate->den, num, den, INT32_MAX);
  return true;
}

// The rate comes from the sequence header where there is one: libavformat's guesses from the
// times go astray where pictures repeat fields (soft telecine).
template <typename Header>
void FillVideoHeader(const AVStream *stream, const std::vector<uint8_t> &sequenceHeader,
                     Header *hdr) {
  // Fields not set here keep what the block held, so the caller must zero it first, as
  // BuildVideoMediaType does.
  const AVCodecParameters *par = stream->codecpar;
  hdr->rcSource = RECT{0, 0, par->width, par->height};
  hdr->rcTarget = hdr->rcSource;
  // The bit rate is 64 bits wide in libavformat; it is held to what a DWORD can carry instead of
  // wrapping round.
  hdr->dwBitRate = static_cast<DWORD>(std::clamp<int64_t>(par->bit_rate, 0, UINT32_MAX));
  AVRational rate{0, 0};
  if (!CodedFrameRate(sequenceHeader, &rate)) rate = stream->avg_frame_rate;
  // The last resort. If this rate is unknown too, FrameTimeFromRate makes the frame time 0.
  if (rate.num <= 0 || rate.den <= 0) rate = stream->r_frame_rate;
  hdr->AvgTimePerFrame = FrameTimeFromRate(rate.num, rate.den);
  hdr->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  hdr->bmiHeader.biWidth = par->width;
  hdr->bmiHeader.biHeight = par->height;
}

} // namespace

// The three MPEG audio layers become one kind here; BuildAudioMediaType goes back to the codec id
// to tell layer 3 from the others.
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

// Returns a copy of the first sequence header together with the extensions that follow it, or
// nothing when the header is missing or its fixed part or matrices are cut off.
std::vector<uint8_t> FindSequenceHeader(const uint8_t *data, size_t size, bool endsWithData) {
  if (!data) return {};
  size_t start = NextStartCode(data, size, 0);
  while (start < size && data[start + 3] != kSequenceHeaderCode)
    start = NextStartCode(data, size, start + 3);
  // Also catches "no header found", where start equals size.
  if (start + 12 > size) return {};

  // The fixed part is 12 bytes; each quantiser matrix that it says is loaded adds 64.
  size_t length = 12;
  bool nonIntraFlag;
  // This bit says that an intra matrix follows. Its 64 bytes begin at the lowest bit of byte 11,
  // not on a byte boundary, which pushes the flag for the second matrix to the lowest bit of byte
  // 75. With both matrices the header is 12 + 64 + 64 = 140 bytes long.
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
  // Only extensions are taken in; the first other start code ends the search, and with no
  // extension at all the copy stops right after the fixed part and its matrices.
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

// An entry point is a sequence header or a group header, whichever comes first. Null data and data
// without one both give size.
size_t VideoEntryPointOffset(const uint8_t *data, size_t size) {
  if (!data) return size;
  for (size_t at = NextStartCode(data, size, 0); at < size; at = NextStartCode(data, size, at + 3))
    if (data[at + 3] == kSequenceHeaderCode || data[at + 3] == kGroupCode) return at;
  return size;
}

namespace {

// The bytes of the MPEG audio frame whose header `data` begins with; 0 when it is none.
size_t MpegAudioFrameSize(const uint8_t *data) {
  // Reads the header without a length to check against: the caller makes sure that four bytes are
  // there.
  MpegAudioHeader header;
  return ParseMpegAudioHeader(data, header) ? static_cast<size_t>(header.frameLength) : 0;
}

// The bytes of the AC-3 frame whose sync word `data` begins with; 0 when it is none.
size_t Ac3FrameSize(const uint8_t *data) {
  // Frame lengths in 16-bit words, with a row for each sample rate code (48, 44.1 and 32 kHz) and
  // a column for each pair of size codes.
  static constexpr int kWords[3][19] = {{64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448,
                                         512, 640, 768, 896, 1024, 1152, 1280},
                                        {69, 87, 104, 121, 139, 174, 208, 243, 278, 348, 417, 487,
                                         557, 696, 835, 975, 1114, 1253, 1393},
                                        {96, 120, 144, 168, 192, 240, 288, 336, 384, 480, 576, 672,
                                         768, 960, 1152, 1344, 1536, 1728, 1920}};
  if (data[0] != 0x0B || data[1] != 0x77) return 0;
  const int rate = data[4] >> 6, code = data[4] & 0x3F;
  // Rate code 3 has no row, and size codes from 38 on would run past the 19 columns.
  if (rate == 3 || code >= 38) return 0;
  // At 44.1 kHz the odd code of a pair is one word longer. A fifth byte of 0x1C gives 768 words,
  // 1536 bytes; 0x5D gives 835 + 1 words, 1672 bytes.
  const int words = kWords[rate][code / 2] + (rate == 1 ? (code & 1) : 0);
  return static_cast<size_t>(words) * 2;
}

} // namespace

// Stricter for video than VideoEntryPointOffset: a group header does not count. LPCM has no sync
// pattern to look for and gives false.
bool BeginsWithFrame(StreamKind kind, const uint8_t *data, size_t size) {
  if (!data) return false;
  if (IsVideo(kind))
    return size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1 &&
           data[3] == kSequenceHeaderCode;
  // The size test must come first, since the frame size functions read their header bytes
  // unchecked. Asking for at least a header's length also turns away the 0 that means "no frame".
  if (kind == StreamKind::MpegAudio) return size >= 4 && MpegAudioFrameSize(data) >= 4;
  if (kind == StreamKind::Ac3Audio) return size >= 5 && Ac3FrameSize(data) >= 5;
  return false;
}

// Kinds without a sync pattern start at 0, as there is nothing to search for; size means that no
// frame was found.
size_t AudioFrameOffset(StreamKind kind, const uint8_t *data, size_t size) {
  if (kind != StreamKind::MpegAudio && kind != StreamKind::Ac3Audio) return 0;
  if (!data) return size;
  // AC-3 needs one byte more because its rate and size codes are in the fifth.
  const size_t header = kind == StreamKind::MpegAudio ? 4 : 5;
  for (size_t at = 0; at + header <= size; ++at) {
    const size_t frame =
        kind == StreamKind::MpegAudio ? MpegAudioFrameSize(data + at) : Ac3FrameSize(data + at);
    if (frame < header) continue;
    // Sync bits also turn up by chance inside sound data, so a candidate is checked against its
    // successor. A 1536-byte AC-3 frame at 10 in 2000 bytes needs another header at 1546, or the
    // search goes on at 11; in 1550 bytes that header would not fit, and 10 is accepted.
    const size_t next = at + frame;
    // A frame that runs past the data may be cut there; one inside it must meet the next.
    if (next + header > size) return at;
    const size_t following =
        kind == StreamKind::MpegAudio ? MpegAudioFrameSize(data + next) : Ac3FrameSize(data + next);
    if (following >= header) return at;
  }
  return size;
}

bool HasVideoEntryPoint(const uint8_t *data, size_t size) {
  return data && VideoEntryPointOffset(data, size) < size;
}

bool ParseLpcmHeader(const uint8_t *data, size_t size, LpcmHeader *header) {
  if (!data || size < kLpcmHeaderSize || !header) return false;
  // A second byte of 0x91 reads as 24 bits, 96000 Hz and 2 channels. Code 3 has no sample size and
  // is refused before anything is written to the header.
  const int quantisation = (data[1] >> 6) & 3;
  if (quantisation == 3) return false;
  static constexpr int kRates[4] = {48000, 96000, 44100, 32000};
  header->bits = 16 + quantisation * 4;
  header->sampleRate = kRates[(data[1] >> 4) & 3];
  header->channels = 1 + (data[1] & 7);
  return true;
}

// Frame time in units of 100 ns, rounded to the nearest: 25/1 gives 400000, 30000/1001 gives
// 333667. An unknown rate gives 0 and never reaches the division.
REFERENCE_TIME FrameTimeFromRate(int num, int den) {
  if (num <= 0 || den <= 0) return 0;
  return av_rescale(10000000, den, num);
}

HRESULT BuildVideoMediaType(const AVStream *stream, StreamKind kind,
                            const std::vector<uint8_t> &sequenceHeader, CMediaType *mt) {
  // A kind that is not video is answered with E_POINTER as well. Up to the size check below, the
  // caller's media type is left untouched.
  if (!stream || !mt || !IsVideo(kind)) return E_POINTER;
  const AVCodecParameters *par = stream->codecpar;
  if (par->width <= 0 || par->height <= 0) return VFW_E_INVALIDMEDIATYPE;

  mt->InitMediaType();
  mt->SetType(&MEDIATYPE_Video);
  mt->SetTemporalCompression(TRUE);
  mt->SetVariableSize();
  // Bounds the format block: at most 64 KB of the header are embedded, and the copies below use
  // this count, not the vector's size.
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
    // Clears the padding too: a 22-byte header takes up 24 bytes of DWORDs while cbSequenceHeader
    // still says 22.
    std::memset(info, 0, length);
    FillVideoHeader(stream, sequenceHeader, &info->hdr);
    AVRational sar = par->sample_aspect_ratio;
    // An unknown sample aspect counts as square pixels. 720x576 with 16:15 samples comes out as a
    // 4:3 picture.
    if (sar.num <= 0 || sar.den <= 0) sar = AVRational{1, 1};
    int aspectX = 0, aspectY = 0;
    av_reduce(&aspectX, &aspectY, int64_t{par->width} * sar.num, int64_t{par->height} * sar.den,
              1 << 16);
    info->hdr.dwPictAspectRatioX = static_cast<DWORD>(aspectX);
    info->hdr.dwPictAspectRatioY = static_cast<DWORD>(aspectY);
    // Grouped by the field that is coded first. Progressive and unknown orders leave the flags at
    // zero.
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
    // This structure holds the header as bytes, so the length needs no rounding up to DWORDs.
    const ULONG length = static_cast<ULONG>(
        std::max(sizeof(MPEG1VIDEOINFO), offsetof(MPEG1VIDEOINFO, bSequenceHeader) + headerBytes));
    auto *info = reinterpret_cast<MPEG1VIDEOINFO *>(mt->AllocFormatBuffer(length));
    if (!info) return E_OUTOFMEMORY;
    std::memset(info, 0, length);
    FillVideoHeader(stream, sequenceHeader, &info->hdr);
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
  // Negative values become 0, so that the check after the switch refuses them instead of seeing a
  // huge unsigned number.
  wfx.nChannels = static_cast<WORD>(std::max(par->ch_layout.nb_channels, 0));
  wfx.nSamplesPerSec = static_cast<DWORD>(std::max(par->sample_rate, 0));
  // For compressed sound this is a nominal size; only an LPCM header replaces it.
  wfx.wBitsPerSample = 16;
  const GUID *subtype = nullptr;
  switch (kind) {
  case StreamKind::MpegAudio: {
    // Layers 1 and 2 at the MPEG-1 rates are what the classic payload type names; the MPEG-2
    // extensions (lower rates) and layer 3 go as MPEG-2 audio.
    const bool mpeg1Rate =
        wfx.nSamplesPerSec == 32000 || wfx.nSamplesPerSec == 44100 || wfx.nSamplesPerSec == 48000;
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
    // A zero field means the header did not give the value, and libavformat's stays.
    if (lpcm.bits) wfx.wBitsPerSample = static_cast<WORD>(lpcm.bits);
    if (lpcm.sampleRate) wfx.nSamplesPerSec = static_cast<DWORD>(lpcm.sampleRate);
    if (lpcm.channels) wfx.nChannels = static_cast<WORD>(lpcm.channels);
    break;
  default: return VFW_E_INVALIDMEDIATYPE;
  }
  // Checked only now because an LPCM header may have supplied what libavformat did not know.
  if (wfx.nChannels == 0 || wfx.nSamplesPerSec == 0) return VFW_E_INVALIDMEDIATYPE;
  wfx.nBlockAlign = static_cast<WORD>(wfx.nChannels * wfx.wBitsPerSample / 8);
  // Compressed sound goes by its coded rate, so 192000 bits become 24000 bytes a second. Without
  // one, and for LPCM, the rate follows from the sample layout: 24 bits in 2 channels at 48000 Hz
  // make 6-byte blocks and 288000 bytes a second.
  if (kind != StreamKind::LpcmAudio && par->bit_rate > 0)
    wfx.nAvgBytesPerSec = static_cast<DWORD>(std::min<int64_t>(par->bit_rate / 8, UINT32_MAX));
  else
    wfx.nAvgBytesPerSec = wfx.nBlockAlign * wfx.nSamplesPerSec;

  // The media type is first touched here, so a refused stream leaves the caller's as it was.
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
