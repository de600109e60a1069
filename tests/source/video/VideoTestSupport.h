// Shared pieces of the video decoder tests: a view inside the filter, and media types as an
// MPEG demultiplexer or a renderer would propose them.
#pragma once

#include <cstring>
#include <vector>

#include <dvdmedia.h>
#include <streams.h>

#include "video/VideoDecoderFilter.h"
#include "video/VideoOutputFormatTable.h"

namespace tavrimo::test {

// The filter with its insides in reach of the tests.
class VideoDecoderProbe : public VideoDecoderFilter {
public:
  explicit VideoDecoderProbe(HRESULT *phr) : VideoDecoderFilter(nullptr, phr) {}

  using VideoDecoderFilter::BitmapHeaderOf;
  using VideoDecoderFilter::ConvertedPicture;
  using VideoDecoderFilter::CopyPictureInto;
  using VideoDecoderFilter::InitializeDecoder;
  using VideoDecoderFilter::UpdateOutputLayout;

  using VideoDecoderFilter::accumulatorLimit;
  using VideoDecoderFilter::bottomUp;
  using VideoDecoderFilter::convertedPicture;
  using VideoDecoderFilter::decodeBitmapHeader;
  using VideoDecoderFilter::decodeFormatIndex;
  using VideoDecoderFilter::decoderContext;
  using VideoDecoderFilter::frameDuration;
  using VideoDecoderFilter::governingWidth;
  using VideoDecoderFilter::inputAvgTimePerFrame;
  using VideoDecoderFilter::inputBitmapHeader;
  using VideoDecoderFilter::layoutPending;
  using VideoDecoderFilter::layoutValid;
  using VideoDecoderFilter::outputFormatIndex;
  using VideoDecoderFilter::outputStride;
  using VideoDecoderFilter::parserContext;
  using VideoDecoderFilter::pictureRowWidth;
  using VideoDecoderFilter::rowBytes;
  using VideoDecoderFilter::rowCount;
  using VideoDecoderFilter::sampleQueue;
  using VideoDecoderFilter::skipRequested;
  using VideoDecoderFilter::streamFifo;
  using VideoDecoderFilter::workBuffer;
  using VideoDecoderFilter::workerThread;
  using VideoDecoderFilter::dataEvent;
  using VideoDecoderFilter::endOfStreamPending;
  using VideoDecoderFilter::flushing;
  using VideoDecoderFilter::queueMutex;
  using VideoDecoderFilter::roomEvent;
  using VideoDecoderFilter::stopEvent;
  using VideoDecoderFilter::waitForSequenceHeader;
  using VideoDecoderFilter::nextStartTime;

  // The queue's length, read as the filter reads it.
  size_t QueueLength() {
    WaitForSingleObject(queueMutex, INFINITE);
    const size_t length = sampleQueue.size();
    ReleaseMutex(queueMutex);
    return length;
  }
  static bool Signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }
};

// Holds one reference to a COM object made with new, released when the holder goes.
template <typename T> class Held {
public:
  explicit Held(T *object) : object(object) {
    if (object) object->NonDelegatingAddRef();
  }
  ~Held() {
    if (object) object->NonDelegatingRelease();
  }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  T *operator->() const { return object; }
  T *get() const { return object; }

private:
  T *object;
};

inline BITMAPINFOHEADER MakeBitmapHeader(LONG width, LONG height, WORD bitCount = 0,
                                         DWORD compression = 0) {
  BITMAPINFOHEADER header{};
  header.biSize = sizeof(BITMAPINFOHEADER);
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = bitCount;
  header.biCompression = compression;
  return header;
}

// An MPEG input type: FORMAT_MPEG2Video carries an MPEG2VIDEOINFO, FORMAT_MPEGVideo an
// MPEG1VIDEOINFO. blockSize 0 means no format block at all; -1 the structure's own size.
inline CMediaType MakeInputType(const GUID &subtype, const GUID &formatType, LONG width,
                                LONG height, REFERENCE_TIME avgTimePerFrame = 333667,
                                long blockSize = -1) {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&formatType);
  const bool mpeg2 = formatType == FORMAT_MPEG2Video;
  const size_t full = mpeg2 ? sizeof(MPEG2VIDEOINFO) : sizeof(MPEG1VIDEOINFO);
  if (blockSize == 0) return mt;
  std::vector<BYTE> block(blockSize < 0 ? full : static_cast<size_t>(blockSize), 0);
  std::vector<BYTE> whole(full, 0);
  if (mpeg2) {
    auto *info = reinterpret_cast<MPEG2VIDEOINFO *>(whole.data());
    info->hdr.AvgTimePerFrame = avgTimePerFrame;
    info->hdr.bmiHeader = MakeBitmapHeader(width, height);
  } else {
    auto *info = reinterpret_cast<MPEG1VIDEOINFO *>(whole.data());
    info->hdr.AvgTimePerFrame = avgTimePerFrame;
    info->hdr.bmiHeader = MakeBitmapHeader(width, height);
  }
  std::memcpy(block.data(), whole.data(), std::min(block.size(), whole.size()));
  mt.SetFormat(block.data(), static_cast<ULONG>(block.size()));
  return mt;
}

// A video type with a VIDEOINFOHEADER (FORMAT_VideoInfo) or VIDEOINFOHEADER2 block around
// the header; blockSize -1 is the structure's own size.
inline CMediaType MakeVideoType(const GUID &subtype, const GUID &formatType,
                                const BITMAPINFOHEADER &header, long blockSize = -1) {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&formatType);
  std::vector<BYTE> whole;
  if (formatType == FORMAT_VideoInfo2) {
    whole.resize(sizeof(VIDEOINFOHEADER2));
    reinterpret_cast<VIDEOINFOHEADER2 *>(whole.data())->bmiHeader = header;
  } else {
    whole.resize(sizeof(VIDEOINFOHEADER));
    reinterpret_cast<VIDEOINFOHEADER *>(whole.data())->bmiHeader = header;
  }
  if (blockSize >= 0) whole.resize(static_cast<size_t>(blockSize));
  mt.SetFormat(whole.data(), static_cast<ULONG>(whole.size()));
  return mt;
}

} // namespace tavrimo::test
