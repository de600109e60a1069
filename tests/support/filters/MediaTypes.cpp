/*
 * Assembles audio and video media types from plain values, so that tests can offer filters both
 * regular and deliberately misshapen formats. The audio builders wrap a WAVEFORMATEX. The video
 * builders lay out the complete header structure in zeroed bytes and then fit it to the block size
 * asked for. SetFormat copies the bytes into the type, so the local buffers may go when a builder
 * returns.
 */
#include "MediaTypes.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tavrimo::testfilters {

CMediaType AudioType(const GUID &subtype, const WAVEFORMATEX &wfx) {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Audio);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  // Copies the fixed structure alone; extra bytes that might follow it in the caller's memory are
  // not taken along.
  mt.SetFormat(reinterpret_cast<const BYTE *>(&wfx), sizeof(wfx));
  return mt;
}

CMediaType AudioType(const GUID &subtype, WORD channels, DWORD rate, WORD bits, WORD formatTag) {
  WAVEFORMATEX wfx{};
  wfx.wFormatTag = formatTag;
  wfx.nChannels = channels;
  wfx.nSamplesPerSec = rate;
  wfx.wBitsPerSample = bits;
  // Stereo at 16 bits gives 2 * 16 / 8 = 4 bytes a block, and at 48000 Hz the next line makes
  // 192000 bytes a second from it, so the order matters.
  wfx.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  wfx.nAvgBytesPerSec = wfx.nBlockAlign * rate;
  return AudioType(subtype, wfx);
}

CMediaType BareType(const GUID &majortype, const GUID &subtype) {
  CMediaType mt(&majortype);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&FORMAT_None);
  return mt;
}

CMediaType AcceptedType(const GUID &majortype, const GUID &subtype, const GUID &formattype) {
  CMediaType mt(&majortype);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&formattype);
  return mt;
}

BITMAPINFOHEADER BitmapHeader(LONG width, LONG height, WORD bitCount, DWORD compression,
                              WORD planes) {
  BITMAPINFOHEADER header{};
  header.biSize = sizeof(BITMAPINFOHEADER);
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = planes;
  header.biBitCount = bitCount;
  header.biCompression = compression;
  return header;
}

CMediaType MpegVideoType(const GUID &subtype, const GUID &formatType, LONG width, LONG height,
                         REFERENCE_TIME avgTimePerFrame, long blockSize, WORD planes) {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&formatType);
  // Leaves the format type set with no block behind it, a case a filter has to tell from a short
  // block.
  if (blockSize == 0) return mt;
  const bool mpeg2 = formatType == FORMAT_MPEG2Video;
  const size_t full = mpeg2 ? sizeof(MPEG2VIDEOINFO) : sizeof(MPEG1VIDEOINFO);
  // Built whole, then cut or padded, so that a short block is a true prefix of the real one.
  std::vector<BYTE> whole(full, 0);
  if (mpeg2) {
    auto *info = reinterpret_cast<MPEG2VIDEOINFO *>(whole.data());
    info->hdr.AvgTimePerFrame = avgTimePerFrame;
    info->hdr.bmiHeader = BitmapHeader(width, height, 0, 0, planes);
  } else {
    auto *info = reinterpret_cast<MPEG1VIDEOINFO *>(whole.data());
    info->hdr.AvgTimePerFrame = avgTimePerFrame;
    info->hdr.bmiHeader = BitmapHeader(width, height, 0, 0, planes);
  }
  // A blockSize of 20 keeps the first 20 bytes of the structure; one that exceeds it by 10 ends in
  // 10 zero bytes. The smaller of the two sizes bounds the copy in both cases.
  std::vector<BYTE> block(blockSize < 0 ? full : static_cast<size_t>(blockSize), 0);
  std::memcpy(block.data(), whole.data(), std::min(block.size(), whole.size()));
  mt.SetFormat(block.data(), static_cast<ULONG>(block.size()));
  return mt;
}

CMediaType Mpeg2VideoType(int width, int height) {
  return MpegVideoType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, width, height, 333667, -1, 0);
}

CMediaType VideoInfoType(const GUID &subtype, const GUID &formatType,
                         const BITMAPINFOHEADER &header, long blockSize,
                         REFERENCE_TIME avgTimePerFrame) {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&formatType);
  std::vector<BYTE> whole;
  // Any format type other than FORMAT_VideoInfo2 gets the older, shorter structure.
  if (formatType == FORMAT_VideoInfo2) {
    whole.resize(sizeof(VIDEOINFOHEADER2));
    auto *vih = reinterpret_cast<VIDEOINFOHEADER2 *>(whole.data());
    vih->AvgTimePerFrame = avgTimePerFrame;
    vih->bmiHeader = header;
  } else {
    whole.resize(sizeof(VIDEOINFOHEADER));
    auto *vih = reinterpret_cast<VIDEOINFOHEADER *>(whole.data());
    vih->AvgTimePerFrame = avgTimePerFrame;
    vih->bmiHeader = header;
  }
  // Cuts the end off or appends zeros. The bitmap header starts at byte 48 of a VIDEOINFOHEADER,
  // so a block of 60 keeps only its first 12 bytes: size, width and height.
  if (blockSize >= 0) whole.resize(static_cast<size_t>(blockSize));
  mt.SetFormat(whole.data(), static_cast<ULONG>(whole.size()));
  return mt;
}

} // namespace tavrimo::testfilters
