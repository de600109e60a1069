#include "video/PictureOutput.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "CodecLibraryGuard.h"
#include "video/VideoOutputFormatTable.h"

namespace {

// swscale's own fast paths: at the same size a 4:2:0 picture goes to packed 4:2:2 or to RGB by
// repeating chroma, as a player's converter does, several times faster than with accurate
// rounding and full chroma interpolation. Scaling, which is rare, is bicubic.
constexpr int kScaleFlags = SWS_BICUBIC;
constexpr int kConvertedRowAlignment = 64;
// The fewest rows a conversion thread is given: a thread woken for fewer costs more than it
// saves, so that small pictures are converted on the delivery thread alone.
constexpr int kConversionBandRows = 64;

// The sample's memory stays its allocator's: a frame wrapped around it releases nothing.
void KeepBytes(void *, uint8_t *) {}

// A context for the conversion on `threads` threads, each of which converts a band of the
// target's rows from the whole picture; the same bytes as on one. Null when none can be made.
SwsContext *NewScaleContext(int fromWidth, int fromHeight, AVPixelFormat from, int toWidth,
                            int toHeight, AVPixelFormat to, int threads) {
  SwsContext *context = sws_alloc_context();
  if (!context) return nullptr;
  if (av_opt_set_int(context, "srcw", fromWidth, 0) < 0 ||
      av_opt_set_int(context, "srch", fromHeight, 0) < 0 ||
      av_opt_set_pixel_fmt(context, "src_format", from, 0) < 0 ||
      av_opt_set_int(context, "dstw", toWidth, 0) < 0 ||
      av_opt_set_int(context, "dsth", toHeight, 0) < 0 ||
      av_opt_set_pixel_fmt(context, "dst_format", to, 0) < 0 ||
      av_opt_set_int(context, "sws_flags", kScaleFlags, 0) < 0 ||
      av_opt_set_int(context, "threads", threads, 0) < 0 ||
      sws_init_context(context, nullptr, nullptr) < 0) {
    sws_freeContext(context);
    return nullptr;
  }
  return context;
}

// Copies rows of one plane, never past either side: rows beyond the source or the buffer, and
// bytes beyond the shorter of source row, buffer stride and wanted width, are left out. Rows
// that lie back to back on both sides go in one copy.
void CopyPlane(BYTE *buffer, int64_t bufferSize, int64_t planeOffset, int64_t stride, int64_t rows,
               bool bottomUp, const uint8_t *source, int64_t sourceStride, int64_t sourceRowBytes,
               int64_t sourceRows, int64_t wanted) {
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

HRESULT PictureOutput::Open(int row, const BITMAPINFOHEADER &picture, int threads) {
  owner.Check();
  Close();
  pictureHeader = picture;
  formatIndex = row;
  threadsAsked = threads;
  handedFrame = av_frame_alloc();
  scaleTarget = av_frame_alloc();
  if (!handedFrame || !scaleTarget) return E_POINTER;
  convertedPicture = new (std::nothrow) ConvertedPicture{};
  if (!convertedPicture) return E_POINTER;
  const auto format = static_cast<AVPixelFormat>(VideoOutputFormatTable[row].pixelFormat);
  // Rows padded to 64 bytes rather than back to back: swscale's fast converters work in
  // groups of pixels and leave the last columns of a row unconverted when the row has no
  // room for a whole group. Every reader of the picture goes by its line sizes.
  const int bytes =
      av_image_alloc(convertedPicture->data, convertedPicture->linesize, picture.biWidth,
                     RowsOf(picture.biHeight), format, kConvertedRowAlignment);
  if (bytes < 0 || !convertedPicture->data[0]) return E_POINTER;
  convertedPicture->bytes = bytes;
  return S_OK;
}

void PictureOutput::Close() {
  owner.Check();
  av_frame_free(&handedFrame);
  av_frame_free(&scaleTarget);
  if (convertedPicture) {
    av_freep(&convertedPicture->data[0]);
    delete convertedPicture;
    convertedPicture = nullptr;
  }
  sws_freeContext(scaleContext);
  scaleContext = nullptr;
  scaleShape = ConversionShape{};
  scaleThreads = 1;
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
  const ConversionShape shape{picture.width,
                              picture.height,
                              from,
                              pictureHeader.biWidth,
                              RowsOf(pictureHeader.biHeight),
                              to};
  if (scaleContext && shape == scaleShape) return true;
  sws_freeContext(scaleContext);
  scaleShape = shape;
  // As many threads as the decoder is given, each with a band of rows: the conversion then
  // takes as long as the decode of the next picture, which it overlaps, on any number of
  // cores. Threads that cannot be started leave the conversion to the delivery thread.
  const int threads = threadsAsked > 0 ? threadsAsked : VideoDecoderThreadCount();
  scaleThreads = std::clamp(shape.toHeight / kConversionBandRows, 1, std::max(threads, 1));
  scaleContext = NewScaleContext(shape.fromWidth, shape.fromHeight, from, shape.toWidth,
                                 shape.toHeight, to, scaleThreads);
  if (!scaleContext && scaleThreads > 1) {
    scaleThreads = 1;
    scaleContext = NewScaleContext(shape.fromWidth, shape.fromHeight, from, shape.toWidth,
                                   shape.toHeight, to, scaleThreads);
  }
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

void PictureOutput::ConvertInto(const AVFrame *frame, BYTE *buffer) {
  uint8_t *planes[4] = {buffer, nullptr, nullptr, nullptr};
  int strides[4] = {convertedPicture->linesize[0], 0, 0, 0};
  // ConvertsInto made sure that the buffer holds every row at this stride.
  Convert(frame, planes, strides, int64_t{scaleShape.toHeight} * strides[0]);
}

void PictureOutput::ConvertIntoPicture(const AVFrame *frame) {
  Convert(frame, convertedPicture->data, convertedPicture->linesize, convertedPicture->bytes);
}

void PictureOutput::Convert(const AVFrame *frame, uint8_t *const planes[4], const int strides[4],
                            int64_t bytes) {
  // The bands go out to the context's threads only for a whole frame as the target, which
  // must hold a reference to its bytes. Should that not be had, the delivery thread converts
  // the picture alone, to the same bytes.
  if (scaleThreads > 1 && bytes > 0) {
    scaleTarget->buf[0] =
        av_buffer_create(planes[0], static_cast<size_t>(bytes), KeepBytes, nullptr, 0);
    if (scaleTarget->buf[0]) {
      scaleTarget->format = scaleShape.to;
      scaleTarget->width = scaleShape.toWidth;
      scaleTarget->height = scaleShape.toHeight;
      for (int plane = 0; plane < 4; ++plane) {
        scaleTarget->data[plane] = planes[plane];
        scaleTarget->linesize[plane] = strides[plane];
      }
      const int converted = sws_scale_frame(scaleContext, scaleTarget, frame);
      av_frame_unref(scaleTarget);
      if (converted >= 0) return;
    }
  }
  sws_scale(scaleContext, frame->data, frame->linesize, 0, frame->height, planes, strides);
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
      CopyPlane(buffer, size, vFirst ? secondOffset : chromaOffset, chromaStride, chromaRows, false,
                picture.data[1], picture.stride[1], picture.rowBytes[1], sourceChromaRows,
                chromaWidth);
      CopyPlane(buffer, size, vFirst ? chromaOffset : secondOffset, chromaStride, chromaRows, false,
                picture.data[2], picture.stride[2], picture.rowBytes[2], sourceChromaRows,
                chromaWidth);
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
  handed.fill = asDecoded            ? Fill::CopyDecoded
                : ConvertsInto(size) ? Fill::ConvertInto
                                     : Fill::ConvertThenCopy;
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
  case Fill::CopyDecoded: CopyPictureInto(handed.data, handed.size, handed.view); break;
  case Fill::ConvertInto: ConvertInto(handedFrame, handed.data); break;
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
