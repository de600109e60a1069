/*
 * Collects small pictures at even steps through a stream and writes them, each with its time under
 * it, as one PNG. Begin sets the picture geometry and the time grid and empties the collection, so
 * it has to come before the first Offer. Offer numbers the pictures it is given, works out each
 * one's time from that number and has Shrink scale those that are due. Write lays the kept
 * pictures out in a grid, draws the labels and encodes the sheet. The public functions defined
 * here hold mutex_ while they run; Shrink takes no lock and relies on Offer holding it.
 */
#include "app/ContactSheet.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "filters/FfmpegPtr.h"
#include "filters/OutputFile.h"

namespace tavrimo::host {

namespace {

// A 5 x 7 font for the times: digits, ':' and '.', one byte per row, high bit left.
struct Glyph {
  char c;
  uint8_t rows[7];
};
// Only the top five bits of a row are drawn. The first row of '1', 0x20, is 00100 in those bits,
// which lights the middle column.
constexpr Glyph kGlyphs[] = {
    {'0', {0x70, 0x88, 0x98, 0xA8, 0xC8, 0x88, 0x70}},
    {'1', {0x20, 0x60, 0x20, 0x20, 0x20, 0x20, 0x70}},
    {'2', {0x70, 0x88, 0x08, 0x10, 0x20, 0x40, 0xF8}},
    {'3', {0xF8, 0x10, 0x20, 0x10, 0x08, 0x88, 0x70}},
    {'4', {0x10, 0x30, 0x50, 0x90, 0xF8, 0x10, 0x10}},
    {'5', {0xF8, 0x80, 0xF0, 0x08, 0x08, 0x88, 0x70}},
    {'6', {0x30, 0x40, 0x80, 0xF0, 0x88, 0x88, 0x70}},
    {'7', {0xF8, 0x08, 0x10, 0x20, 0x40, 0x40, 0x40}},
    {'8', {0x70, 0x88, 0x88, 0x70, 0x88, 0x88, 0x70}},
    {'9', {0x70, 0x88, 0x88, 0x78, 0x08, 0x10, 0x60}},
    {':', {0x00, 0x60, 0x60, 0x00, 0x60, 0x60, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x60, 0x60}},
};
constexpr int kScale = 2; // each font pixel is 2 x 2
// The text is 14 pixels high; the other 6 are the 3 above it that Write leaves and 3 below.
constexpr int kLabelHeight = 7 * kScale + 6;
constexpr int kGap = 4;

// A character without a glyph draws nothing but still takes its place. The caller keeps the text
// within the row's width: the bounds test below knows only the end of the buffer, not the end of a
// row.
void DrawText(std::vector<uint8_t> &rgb, int stride, int x, int y, const std::string &text) {
  for (char c : text) {
    const Glyph *glyph = nullptr;
    for (const Glyph &g : kGlyphs)
      if (g.c == c) glyph = &g;
    if (glyph)
      for (int row = 0; row < 7; ++row)
        for (int col = 0; col < 5; ++col)
          if (glyph->rows[row] & (0x80 >> col))
            for (int dy = 0; dy < kScale; ++dy)
              for (int dx = 0; dx < kScale; ++dx) {
                const size_t at = static_cast<size_t>(y + row * kScale + dy) * stride +
                                  static_cast<size_t>(x + col * kScale + dx) * 3;
                if (at + 2 < rgb.size()) rgb[at] = rgb[at + 1] = rgb[at + 2] = 0xFF;
              }
    // Five font columns and one blank one: 12 pixels a character, so "01:01.23" takes 96 of a
    // picture's 192.
    x += 6 * kScale;
  }
}

// Times are in units of 100 ns, so dividing by 100000 gives hundredths of a second, cut and not
// rounded. 612390000 (61.239 s) gives 6123 and prints as 01:01.23. Minutes are not carried into
// hours: one hour prints as 60:00.00.
std::string TimeText(REFERENCE_TIME time) {
  const long long centis = std::max<REFERENCE_TIME>(time, 0) / 100000;
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld.%02lld", centis / 6000, centis / 100 % 60,
                centis % 100);
  return text;
}

// AV_PIX_FMT_NONE, the result for Any, makes Shrink refuse the picture.
AVPixelFormat PixelFormatOf(VideoFormat format) {
  switch (format) {
  case VideoFormat::I420:
  case VideoFormat::IYUV:
  case VideoFormat::YV12: return AV_PIX_FMT_YUV420P; // YV12's chroma planes exchanged below
  case VideoFormat::NV12: return AV_PIX_FMT_NV12;
  case VideoFormat::UYVY: return AV_PIX_FMT_UYVY422;
  case VideoFormat::YUY2: return AV_PIX_FMT_YUYV422;
  case VideoFormat::RGB32: return AV_PIX_FMT_BGRA;
  case VideoFormat::Any: break;
  }
  return AV_PIX_FMT_NONE;
}

struct SwsDeleter {
  void operator()(SwsContext *c) const { sws_freeContext(c); }
};
// FFmpeg's free functions take the address of the pointer; the parameter is a local copy, so its
// address will do.
struct CodecContextDeleter {
  void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame *f) const { av_frame_free(&f); }
};

} // namespace

void ContactSheet::Begin(VideoFormat format, int width, int height, int displayNum, int displayDen,
                         REFERENCE_TIME first, REFERENCE_TIME last, REFERENCE_TIME frameTime) {
  std::lock_guard<std::mutex> lock(mutex_);
  format_ = format;
  width_ = width;
  bottomUp_ = format == VideoFormat::RGB32 && height > 0;
  height_ = std::abs(height);
  // As wide as the picture is shown: a 16:9 picture is not squeezed into its pixels' shape.
  int64_t shapeNum = width_, shapeDen = height_;
  // The display shape counts only when both numbers are positive; otherwise the pixels are taken
  // as square.
  if (displayNum > 0 && displayDen > 0) {
    shapeNum = displayNum;
    shapeDen = displayDen;
  }
  // 16:9 gives 9 * 192 / 16 = 108 rows. 720 x 576 with no display shape gives 153, which the mask
  // makes an even 152.
  thumbHeight_ =
      shapeNum > 0 ? std::max(2, static_cast<int>(shapeDen * kThumbWidth / shapeNum) & ~1) : 0;
  first_ = first;
  // Without a usable frame time, 40 ms a picture (25 a second) is assumed.
  frameTime_ = frameTime > 0 ? frameTime : 400000;
  // A span of 120 s gives steps of 10 s, with pictures due at 0, 10, ... 110 s after first. The
  // minimum of 1 keeps the due times rising when the span is empty or negative.
  step_ = std::max<REFERENCE_TIME>((last - first) / kPictures, 1);
  seen_ = 0;
  thumbs_.clear();
}

bool ContactSheet::Shrink(const BYTE *data, size_t length, std::vector<uint8_t> *rgb) const {
  const AVPixelFormat from = PixelFormatOf(format_);
  if (from == AV_PIX_FMT_NONE || width_ <= 0 || height_ <= 0) return false;
  uint8_t *planes[4] = {};
  int strides[4] = {};
  // Nothing is copied: the planes point into data, whose rows are taken to lie without padding.
  // The result is the byte count such a picture needs, which is held against length before a pixel
  // is read.
  const int need = av_image_fill_arrays(planes, strides, data, from, width_, height_, 1);
  if (need < 0 || static_cast<size_t>(need) > length) return false;
  if (format_ == VideoFormat::YV12) std::swap(planes[1], planes[2]);
  // Starting at the last row in memory with a negative stride makes the scaler read a bottom-up
  // picture from its top.
  if (bottomUp_) {
    planes[0] += static_cast<size_t>(strides[0]) * (height_ - 1);
    strides[0] = -strides[0];
  }
  std::unique_ptr<SwsContext, SwsDeleter> sws(sws_getContext(width_, height_, from, kThumbWidth,
                                                             thumbHeight_, AV_PIX_FMT_RGB24,
                                                             SWS_AREA, nullptr, nullptr, nullptr));
  if (!sws) return false;
  rgb->assign(static_cast<size_t>(kThumbWidth) * thumbHeight_ * 3, 0);
  uint8_t *out[4] = {rgb->data()};
  // Rows are packed without padding, as Write expects when it copies them.
  int outStrides[4] = {kThumbWidth * 3};
  sws_scale(sws.get(), planes, strides, 0, height_, out, outStrides);
  return true;
}

void ContactSheet::Offer(const BYTE *data, size_t length, REFERENCE_TIME time, bool hasTime) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The decoder's stamps follow decode order; the picture's place in the stream is the
  // time it is shown at.
  // From the stream's start the first picture begins the files' time line, whatever lead-in
  // its stamp carries; after a start time it is the key frame the decode resumed at.
  if (seen_ == 0) base_ = hasTime && first_ > 0 ? time : first_;
  // The time is counted, not taken from the stamp: with 40 ms pictures and a base of 0, picture
  // 250 is at 10 s. That is why seen_ also counts pictures that are not kept.
  time = base_ + static_cast<REFERENCE_TIME>(seen_) * frameTime_;
  ++seen_;
  if (thumbs_.size() >= static_cast<size_t>(kPictures)) return;
  // The number kept so far picks the next due time: with three kept and steps of 10 s it is first_
  // + 30 s. A picture Shrink refuses leaves that number alone, so the next one offered is tried
  // for the same place.
  const REFERENCE_TIME due = first_ + static_cast<REFERENCE_TIME>(thumbs_.size()) * step_;
  if (time < due) return;
  Thumb thumb;
  thumb.time = time;
  if (!Shrink(data, length, &thumb.rgb)) return;
  thumbs_.push_back(std::move(thumb));
}

std::vector<REFERENCE_TIME> ContactSheet::Times() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<REFERENCE_TIME> times;
  for (const Thumb &thumb : thumbs_) times.push_back(thumb.time);
  return times;
}

bool ContactSheet::Write(OutputFile &file, std::string *error) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thumbs_.empty()) {
    *error = "no pictures were decoded for the contact sheet";
    return false;
  }
  const int count = static_cast<int>(thumbs_.size());
  // Fewer than four pictures make a narrower sheet, without empty cells. The row count rounds up:
  // five pictures in four columns need (5 + 3) / 4 = 2 rows.
  const int columns = std::min(count, kColumns);
  const int rows = (count + columns - 1) / columns;
  const int cellHeight = thumbHeight_ + kLabelHeight;
  // A gap stands before each column and after the last: four columns make 4 + 4 * 196 = 788
  // pixels.
  const int width = kGap + columns * (kThumbWidth + kGap);
  const int height = kGap + rows * (cellHeight + kGap);
  const int stride = width * 3;
  std::vector<uint8_t> sheet(static_cast<size_t>(stride) * height, 0x20);
  for (int i = 0; i < count; ++i) {
    const int x = kGap + (i % columns) * (kThumbWidth + kGap);
    const int y = kGap + (i / columns) * (cellHeight + kGap);
    for (int row = 0; row < thumbHeight_; ++row)
      std::memcpy(sheet.data() + static_cast<size_t>(y + row) * stride + x * 3,
                  thumbs_[i].rgb.data() + static_cast<size_t>(row) * kThumbWidth * 3,
                  kThumbWidth * 3);
    DrawText(sheet, stride, x + 4, y + thumbHeight_ + 3, TimeText(thumbs_[i].time));
  }

  const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (!codec) {
    *error = "this FFmpeg has no PNG encoder";
    return false;
  }
  std::unique_ptr<AVCodecContext, CodecContextDeleter> context(avcodec_alloc_context3(codec));
  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  PacketPtr packet(av_packet_alloc());
  if (!context || !frame || !packet) {
    *error = "out of memory";
    return false;
  }
  context->width = width;
  context->height = height;
  context->pix_fmt = AV_PIX_FMT_RGB24;
  // A single picture has no rate, but FFmpeg does not open a video encoder without a time base.
  context->time_base = AVRational{1, 1};
  if (avcodec_open2(context.get(), codec, nullptr) < 0) {
    *error = "the PNG encoder cannot be opened";
    return false;
  }
  frame->format = AV_PIX_FMT_RGB24;
  frame->width = width;
  frame->height = height;
  // The frame only borrows the sheet's memory, so sheet must outlive the sending, and freeing the
  // frame leaves it alone.
  frame->data[0] = sheet.data();
  frame->linesize[0] = stride;
  // The null frame ends the input, so the encoder hands out the one packet without waiting for
  // more pictures.
  if (avcodec_send_frame(context.get(), frame.get()) < 0 ||
      avcodec_send_frame(context.get(), nullptr) < 0 ||
      avcodec_receive_packet(context.get(), packet.get()) < 0) {
    *error = "the PNG encoder failed";
    return false;
  }
  if (FAILED(file.Write(packet->data, packet->size)) || FAILED(file.Complete())) {
    *error = file.Error().empty() ? "cannot write '" + file.Path() + "'" : file.Error();
    return false;
  }
  return true;
}

} // namespace tavrimo::host
