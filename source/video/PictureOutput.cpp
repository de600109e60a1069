#include "video/PictureOutput.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include "video/VideoOutputFormatTable.h"

namespace {

// swscale's own fast paths: at the same size a 4:2:0 picture goes to packed 4:2:2 or to RGB by
// repeating chroma, as a player's converter does, several times faster than with accurate
// rounding and full chroma interpolation. Scaling, which is rare, is bicubic.
constexpr int ScaleFlags = SWS_BICUBIC;
constexpr int ConvertedRowAlignment = 64;

// Copies rows of one plane, never past either side: rows beyond the source or the buffer, and
// bytes beyond the shorter of source row, buffer stride and wanted width, are left out. Rows
// that lie back to back on both sides go in one copy.
void CopyPlane(BYTE *buffer, int64_t bufferSize, int64_t planeOffset, int64_t stride,
               int64_t rows, bool bottomUp, const uint8_t *source, int64_t sourceStride,
               int64_t sourceRowBytes, int64_t sourceRows, int64_t wanted) {
  const int64_t bytes = std::min({wanted, sourceRowBytes, stride});
  if (!source || bytes <= 0) return;
  const int64_t count = std::min(rows, sourceRows);
  if (count <= 0) return;
  if (!bottomUp && bytes == stride && bytes == sourceStride && planeOffset >= 0 &&
      planeOffset + count * stride <= bufferSize) {
    std::memcpy(buffer + planeOffset, source, static_cast<size_t>(count * stride));
    return;
  }
  for (int64_t r = 0; r < count; ++r) {
    const int64_t at = planeOffset + (bottomUp ? rows - 1 - r : r) * stride;
    if (at < 0 || at + bytes > bufferSize) continue;
    std::memcpy(buffer + at, source + r * sourceStride, static_cast<size_t>(bytes));
  }
}

} // namespace

PictureOutput::PictureOutput() {
  handedEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  deliveryIdleEvent = CreateEvent(nullptr, TRUE, TRUE, nullptr);
}

PictureOutput::~PictureOutput() {
  DropHandedPicture();
  Close();
  for (HANDLE *handle : {&handedEvent, &deliveryIdleEvent}) {
    if (*handle) CloseHandle(*handle);
    *handle = nullptr;
  }
}

bool PictureOutput::Created() const { return handedEvent && deliveryIdleEvent; }

// ---- Opening and closing --------------------------------------------------------------------

HRESULT PictureOutput::Open(int row, const BITMAPINFOHEADER &picture) {
  owner.Check();
  Close();
  pictureHeader = picture;
  formatIndex = row;
  handedFrame = av_frame_alloc();
  if (!handedFrame) return E_POINTER;
  convertedPicture = new (std::nothrow) ConvertedPicture{};
  if (!convertedPicture) return E_POINTER;
  const auto format = static_cast<AVPixelFormat>(VideoOutputFormatTable[row].pixelFormat);
  // Rows padded to 64 bytes rather than back to back: swscale's fast converters work in
  // groups of pixels and leave the last columns of a row unconverted when the row has no
  // room for a whole group. Every reader of the picture goes by its line sizes.
  if (av_image_alloc(convertedPicture->data, convertedPicture->linesize, picture.biWidth,
                     RowsOf(picture.biHeight), format, ConvertedRowAlignment) < 0 ||
      !convertedPicture->data[0])
    return E_POINTER;
  return S_OK;
}

void PictureOutput::Close() {
  owner.Check();
  av_frame_free(&handedFrame);
  if (convertedPicture) {
    av_freep(&convertedPicture->data[0]);
    delete convertedPicture;
    convertedPicture = nullptr;
  }
  sws_freeContext(scaleContext);
  scaleContext = nullptr;
}

void PictureOutput::DropHandedPicture() {
  // Only with both threads ended: a picture handed over but never filled.
  owner.Check();
  if (handed.buffer) handed.buffer->Release();
  handed = HandedPicture{};
  if (handedFrame) av_frame_unref(handedFrame);
  ResetEvent(handedEvent);
  SetEvent(deliveryIdleEvent);
}

// ---- Layout ---------------------------------------------------------------------------------

void PictureOutput::ExpectNewLayout() { layoutPending = true; }

bool PictureOutput::LayoutPending() const { return layoutPending; }

void PictureOutput::FollowLayout(const BITMAPINFOHEADER &governing, const GUID &governingSubtype,
                                 const BITMAPINFOHEADER *reference) {
  owner.Check();
  if (const auto derived =
          DeriveOutputLayout(governing, governingSubtype, reference ? *reference : pictureHeader)) {
    layoutPending = false;
    layout = derived;
  }
}

bool PictureOutput::BottomUp() const {
  owner.Check();
  return layout && layout->bottomUp;
}

LONG PictureOutput::LaidOutLength(LONG size) const {
  owner.Check();
  if (!layout || size <= 0) return 0;
  return static_cast<LONG>(std::min<int64_t>(LaidOutBytes(*layout, formatIndex), size));
}

// ---- Conversion -----------------------------------------------------------------------------

bool PictureOutput::DecodedPictureAsIs(const AVFrame &picture, PictureView *view) const {
  owner.Check();
  const int width = pictureHeader.biWidth;
  const int height = RowsOf(pictureHeader.biHeight);
  const auto to = static_cast<AVPixelFormat>(VideoOutputFormatTable[formatIndex].pixelFormat);
  if (picture.format != to || to != AV_PIX_FMT_YUV420P || picture.width != width ||
      picture.height != height)
    return false;
  const int64_t chromaWidth = (int64_t{width} + 1) / 2;
  const int64_t rowBytes[3] = {width, chromaWidth, chromaWidth};
  for (int plane = 0; plane < 3; ++plane) {
    if (!picture.data[plane] || picture.linesize[plane] < rowBytes[plane]) return false;
    view->data[plane] = picture.data[plane];
    view->stride[plane] = picture.linesize[plane];
    view->rowBytes[plane] = rowBytes[plane];
  }
  return true;
}

bool PictureOutput::PrepareConversion(const AVFrame &picture) {
  owner.Check();
  const auto from = static_cast<AVPixelFormat>(picture.format);
  if (picture.width <= 0 || picture.height <= 0 || from == AV_PIX_FMT_NONE) return false;
  // From the picture as decoded (its own size and chroma format) to the negotiated ones; the
  // context is made again only when one of them changes.
  const auto to = static_cast<AVPixelFormat>(VideoOutputFormatTable[formatIndex].pixelFormat);
  scaleContext = sws_getCachedContext(scaleContext, picture.width, picture.height, from,
                                      pictureHeader.biWidth, RowsOf(pictureHeader.biHeight), to,
                                      ScaleFlags, nullptr, nullptr, nullptr);
  return scaleContext != nullptr;
}

bool PictureOutput::ConvertsInto(LONG size) const {
  // Packed rows only, top down, at the very stride of the conversion picture and with whole
  // rows wanted: the converter then writes the bytes the copy would have moved, where the
  // copy would have put them, and nothing else.
  if (!layout || IsPlanar(formatIndex) || layout->bottomUp || size <= 0) return false;
  const int64_t stride = convertedPicture->linesize[0];
  const int64_t height = RowsOf(pictureHeader.biHeight);
  if (stride <= 0 || layout->stride != stride || int64_t{layout->rows} < height || height <= 0)
    return false;
  if (CopiedRowBytes(*layout, formatIndex) < stride) return false;
  return height * stride <= size;
}

void PictureOutput::ConvertInto(const AVFrame *frame, BYTE *buffer) const {
  uint8_t *planes[4] = {buffer, nullptr, nullptr, nullptr};
  int strides[4] = {convertedPicture->linesize[0], 0, 0, 0};
  sws_scale(scaleContext, frame->data, frame->linesize, 0, frame->height, planes, strides);
}

void PictureOutput::ConvertIntoPicture(const AVFrame *frame) {
  sws_scale(scaleContext, frame->data, frame->linesize, 0, frame->height, convertedPicture->data,
            convertedPicture->linesize);
}

PictureOutput::PictureView PictureOutput::ConvertedView() const {
  // The conversion picture's rows are padded: a row is its whole line size.
  PictureView view{};
  for (int plane = 0; plane < 3; ++plane) {
    view.data[plane] = convertedPicture->data[plane];
    view.stride[plane] = convertedPicture->linesize[plane];
    view.rowBytes[plane] = convertedPicture->linesize[plane];
  }
  return view;
}

LONG PictureOutput::CopyPictureInto(BYTE *buffer, LONG size) const {
  if (!convertedPicture) return 0;
  return CopyPictureInto(buffer, size, ConvertedView());
}

LONG PictureOutput::CopyPictureInto(BYTE *buffer, LONG size, const PictureView &picture) const {
  if (!layout || !buffer || size <= 0) return 0;
  const int64_t sourceRows = std::llabs(int64_t{pictureHeader.biHeight});
  const int64_t rows = layout->rows;
  const int64_t pictureRowWidth = layout->pictureRowWidth;
  if (IsPlanar(formatIndex)) {
    // Plane by plane: luma rows at the governing width, the chroma after it at half the rows;
    // two planes of half that stride, or one of interleaved pairs as wide as the luma rounded
    // up to whole pairs.
    const PictureLayout kind = VideoOutputFormatTable[formatIndex].layout;
    const int64_t lumaStride = layout->governingWidth;
    const int64_t chromaRows = (rows + 1) / 2;
    const int64_t sourceChromaRows = (sourceRows + 1) / 2;
    const int64_t chromaWidth = (pictureRowWidth + 1) / 2;
    const int64_t chromaOffset = lumaStride * rows;
    CopyPlane(buffer, size, 0, lumaStride, rows, false, picture.data[0], picture.stride[0],
              picture.rowBytes[0], sourceRows, pictureRowWidth);
    if (kind == PictureLayout::SemiPlanar420) {
      CopyPlane(buffer, size, chromaOffset, 2 * ((lumaStride + 1) / 2), chromaRows, false,
                picture.data[1], picture.stride[1], picture.rowBytes[1], sourceChromaRows,
                2 * chromaWidth);
    } else {
      const int64_t chromaStride = (lumaStride + 1) / 2;
      const int64_t secondOffset = chromaOffset + chromaStride * chromaRows;
      const bool vFirst = kind == PictureLayout::Planar420VFirst;
      CopyPlane(buffer, size, vFirst ? secondOffset : chromaOffset, chromaStride, chromaRows,
                false, picture.data[1], picture.stride[1], picture.rowBytes[1],
                sourceChromaRows, chromaWidth);
      CopyPlane(buffer, size, vFirst ? chromaOffset : secondOffset, chromaStride, chromaRows,
                false, picture.data[2], picture.stride[2], picture.rowBytes[2],
                sourceChromaRows, chromaWidth);
    }
  } else {
    CopyPlane(buffer, size, 0, layout->stride, rows, layout->bottomUp, picture.data[0],
              picture.stride[0], picture.rowBytes[0], sourceRows,
              CopiedRowBytes(*layout, formatIndex));
  }
  return LaidOutLength(size);
}

// ---- The hand-off ---------------------------------------------------------------------------

bool PictureOutput::WaitForDeliveryIdle(HANDLE stopEvent) {
  const HANDLE waits[2] = {stopEvent, deliveryIdleEvent};
  if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return false;
  owner.Claim();
  return true;
}

void PictureOutput::HandOver(AVFrame *picture, IMediaSample *buffer, BYTE *data, LONG size,
                             const PictureView *asDecoded, uint32_t generation) {
  owner.Check();
  // The handed frame keeps the decoder's picture alive while the worker decodes the next one.
  av_frame_move_ref(handedFrame, picture);
  handed.buffer = buffer;
  handed.data = data;
  handed.size = size;
  handed.fill = asDecoded ? Fill::CopyDecoded : ConvertsInto(size) ? Fill::ConvertInto : Fill::ConvertThenCopy;
  handed.view = asDecoded ? *asDecoded : PictureView{};
  handed.generation = generation;
  owner.Release();
  ResetEvent(deliveryIdleEvent);
  SetEvent(handedEvent);
}

bool PictureOutput::WaitForHandedPicture(HANDLE stopEvent) {
  const HANDLE waits[2] = {stopEvent, handedEvent};
  if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return false;
  owner.Claim();
  return true;
}

PictureOutput::HandedPicture PictureOutput::FillHandedBuffer() {
  owner.Check();
  switch (handed.fill) {
  case Fill::CopyDecoded:
    CopyPictureInto(handed.data, handed.size, handed.view);
    break;
  case Fill::ConvertInto:
    ConvertInto(handedFrame, handed.data);
    break;
  case Fill::ConvertThenCopy:
    ConvertIntoPicture(handedFrame);
    CopyPictureInto(handed.data, handed.size);
    break;
  }
  av_frame_unref(handedFrame);
  const HandedPicture filled = handed;
  handed = HandedPicture{};
  return filled;
}

void PictureOutput::DeliveryDone() {
  owner.Release();
  SetEvent(deliveryIdleEvent);
}
