#include "filters/VideoFileRenderer.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/rational.h>
}

namespace tavrimo::host {

namespace {

constexpr DWORD kFourCcI420 = MAKEFOURCC('I', '4', '2', '0');
constexpr DWORD kFourCcIyuv = MAKEFOURCC('I', 'Y', 'U', 'V');
// Where a VIDEOINFOHEADER2 with colour information says the chroma lies (bits 8 to 11 of its
// control flags, as a DXVA_ExtendedFormat's chroma field): MPEG-1's centred siting, MPEG-2's
// left of centre, DV PAL's top left.
constexpr DWORD kColorInfo = 0x80; // AMCONTROL_COLORINFO_PRESENT
constexpr DWORD kChromaSitingMpeg1 = 0x1;
constexpr DWORD kChromaSitingMpeg2 = 0x5;
constexpr DWORD kChromaSitingDvPal = 0x6;
constexpr char kY4mFrame[] = "FRAME\n";

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The frame rate as a Y4M ratio: the broadcast rates by name, anything else as it is.
void FrameRateOf(REFERENCE_TIME avgTimePerFrame, int *num, int *den) {
  static constexpr int kRates[][2] = {{24000, 1001}, {24, 1}, {25, 1},       {30000, 1001},
                                      {30, 1},       {50, 1}, {60000, 1001}, {60, 1},
                                      {15, 1},       {12, 1}, {48, 1}};
  for (const auto &rate : kRates) {
    const REFERENCE_TIME frameTime = av_rescale(10000000, rate[1], rate[0]);
    if (std::llabs(frameTime - avgTimePerFrame) <= 1) {
      *num = rate[0];
      *den = rate[1];
      return;
    }
  }
  av_reduce(num, den, 10000000, avgTimePerFrame, INT32_MAX);
}

} // namespace

std::optional<VideoFormat> ParseVideoFormat(std::string_view name) {
  for (VideoFormat format :
       {VideoFormat::I420, VideoFormat::IYUV, VideoFormat::UYVY, VideoFormat::YUY2,
        VideoFormat::RGB32, VideoFormat::NV12, VideoFormat::YV12})
    if (EqualsIgnoringCase(name, VideoFormatName(format))) return format;
  return std::nullopt;
}

const char *VideoFormatName(VideoFormat format) {
  switch (format) {
  case VideoFormat::I420: return "i420";
  case VideoFormat::IYUV: return "iyuv";
  case VideoFormat::UYVY: return "uyvy";
  case VideoFormat::YUY2: return "yuy2";
  case VideoFormat::RGB32: return "rgb32";
  case VideoFormat::NV12: return "nv12";
  case VideoFormat::YV12: return "yv12";
  case VideoFormat::Any: break;
  }
  return "any";
}

bool IsY4mPath(std::string_view path) {
  return path.size() >= 4 && EqualsIgnoringCase(path.substr(path.size() - 4), ".y4m");
}

std::optional<VideoFormat> VideoFormatOf(const AM_MEDIA_TYPE &mt) {
  if (mt.majortype != MEDIATYPE_Video) return std::nullopt;
  const BITMAPINFOHEADER *bmi = nullptr;
  if (mt.formattype == FORMAT_VideoInfo && mt.pbFormat && mt.cbFormat >= sizeof(VIDEOINFOHEADER))
    bmi = &reinterpret_cast<const VIDEOINFOHEADER *>(mt.pbFormat)->bmiHeader;
  else if (mt.formattype == FORMAT_VideoInfo2 && mt.pbFormat &&
           mt.cbFormat >= sizeof(VIDEOINFOHEADER2))
    bmi = &reinterpret_cast<const VIDEOINFOHEADER2 *>(mt.pbFormat)->bmiHeader;
  if (!bmi) return std::nullopt;
  if (mt.subtype == MEDIASUBTYPE_I420) return VideoFormat::I420;
  if (mt.subtype == MEDIASUBTYPE_IYUV) {
    if (bmi->biCompression == kFourCcI420) return VideoFormat::I420;
    if (bmi->biCompression == kFourCcIyuv) return VideoFormat::IYUV;
    return std::nullopt;
  }
  if (mt.subtype == MEDIASUBTYPE_UYVY) return VideoFormat::UYVY;
  if (mt.subtype == MEDIASUBTYPE_YUY2) return VideoFormat::YUY2;
  if (mt.subtype == MEDIASUBTYPE_RGB32) return VideoFormat::RGB32;
  if (mt.subtype == MEDIASUBTYPE_NV12) return VideoFormat::NV12;
  if (mt.subtype == MEDIASUBTYPE_YV12) return VideoFormat::YV12;
  return std::nullopt;
}

com::ComPtr<VideoFileRenderer> VideoFileRenderer::Create(VideoFormat format) {
  return com::ComPtr<VideoFileRenderer>(new VideoFileRenderer(format));
}

VideoFileRenderer::VideoFileRenderer(VideoFormat format)
    : FileRenderer(NAME("video file renderer"), CLSID_VideoFileRenderer, L"Video In",
                   OutputTimeline::Pictures),
      format_(format) {}

VideoFileRenderer::~VideoFileRenderer() { Close(); }

std::optional<VideoFileRenderer::Picture> VideoFileRenderer::PictureOf(const AM_MEDIA_TYPE &mt) {
  Picture picture;
  if (mt.formattype == FORMAT_VideoInfo && mt.pbFormat && mt.cbFormat >= sizeof(VIDEOINFOHEADER)) {
    const auto *vih = reinterpret_cast<const VIDEOINFOHEADER *>(mt.pbFormat);
    picture.width = vih->bmiHeader.biWidth;
    picture.height = vih->bmiHeader.biHeight;
    picture.avgTimePerFrame = vih->AvgTimePerFrame;
  } else if (mt.formattype == FORMAT_VideoInfo2 && mt.pbFormat &&
             mt.cbFormat >= sizeof(VIDEOINFOHEADER2)) {
    const auto *vih = reinterpret_cast<const VIDEOINFOHEADER2 *>(mt.pbFormat);
    picture.width = vih->bmiHeader.biWidth;
    picture.height = vih->bmiHeader.biHeight;
    picture.avgTimePerFrame = vih->AvgTimePerFrame;
    picture.interlaceFlags = vih->dwInterlaceFlags;
    picture.hasInterlaceFlags = true;
    picture.aspectX = vih->dwPictAspectRatioX;
    picture.aspectY = vih->dwPictAspectRatioY;
    picture.controlFlags = vih->dwControlFlags;
  } else {
    return std::nullopt;
  }
  // A height of INT32_MIN has no magnitude to take.
  if (picture.width <= 0 || picture.height == 0 || picture.height == INT32_MIN) return std::nullopt;
  return picture;
}

std::string VideoFileRenderer::RefusalOf(const CMediaType &mt) {
  const std::optional<VideoFormat> format = VideoFormatOf(mt);
  if (!format || !PictureOf(mt)) return "not pictures of a format the renderer writes";
  if (format_ != VideoFormat::Any && *format != format_)
    return std::string("not the format asked for, ") + VideoFormatName(format_);
  if (IsY4mPath(Path()) && !Y4mHolds(*format))
    return std::string("a Y4M file cannot hold ") + VideoFormatName(*format);
  return {};
}

VideoFormat VideoFileRenderer::ConnectedFormat() {
  if (!GetPin(0)->IsConnected()) return VideoFormat::Any;
  return VideoFormatOf(ConnectionType()).value_or(VideoFormat::Any);
}

bool VideoFileRenderer::FrameRate(const std::optional<Picture> &picture, int *num, int *den) {
  if (!picture || picture->avgTimePerFrame <= 0) return false;
  FrameRateOf(picture->avgTimePerFrame, num, den);
  return *num > 0 && *den > 0;
}

const char *VideoFileRenderer::ChromaSiting(const Picture &picture) {
  if (!(picture.controlFlags & kColorInfo)) return "420mpeg2";
  switch ((picture.controlFlags >> 8) & 0xF) {
  case kChromaSitingMpeg1: return "420jpeg";
  case kChromaSitingDvPal: return "420paldv";
  case kChromaSitingMpeg2:
  default: return "420mpeg2";
  }
}

std::string VideoFileRenderer::Y4mHeader() {
  const std::optional<Picture> picture = PictureOf(ConnectionType());
  if (!picture) return {};
  int rateNum = 0, rateDen = 0;
  if (!FrameRate(picture, &rateNum, &rateDen)) {
    rateNum = 25; // Y4M needs a rate; PAL's is as good a guess as any
    rateDen = 1;
  }

  char interlacing = 'p';
  if (picture->hasInterlaceFlags && (picture->interlaceFlags & AMINTERLACE_IsInterlaced))
    interlacing = (picture->interlaceFlags & AMINTERLACE_Field1First) ? 't' : 'b';

  const LONG width = picture->width;
  const LONG height = std::abs(picture->height);
  int aspectNum = 0, aspectDen = 0;
  PixelAspect(*picture, &aspectNum, &aspectDen);
  return "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F" +
         std::to_string(rateNum) + ":" + std::to_string(rateDen) + " I" + interlacing + " A" +
         std::to_string(aspectNum) + ":" + std::to_string(aspectDen) + " C" +
         ChromaSiting(*picture) + "\n";
}

void VideoFileRenderer::PixelAspect(const Picture &picture, int *num, int *den) {
  *num = *den = 0;
  const LONG height = std::abs(picture.height);
  // A picture aspect ratio over the picture's own shape is the pixels' shape.
  if (picture.aspectX && picture.aspectY)
    av_reduce(num, den, int64_t{picture.aspectX} * height, int64_t{picture.aspectY} * picture.width,
              INT32_MAX);
}

bool VideoFileRenderer::DisplayAspect(int *num, int *den) {
  const std::optional<Picture> picture = PictureOf(ConnectionType());
  if (!picture) return false;
  int pixelNum = 0, pixelDen = 0;
  PixelAspect(*picture, &pixelNum, &pixelDen);
  if (pixelNum <= 0 || pixelDen <= 0) return false;
  av_reduce(num, den, int64_t{pixelNum} * picture->width,
            int64_t{pixelDen} * std::abs(picture->height), INT32_MAX);
  return true;
}

HRESULT VideoFileRenderer::WriteHeader(OutputFile &file) {
  picture_ = PictureOf(ConnectionType());
  // Standard output carries Y4M where Y4M can describe the pictures, so that a pipe knows them.
  y4m_ = IsY4mPath(Path()) || (ContainerOnStandardOutput() && Y4mHolds(ConnectedFormat()));
  if (!y4m_) return S_OK;
  const std::string header = Y4mHeader();
  if (header.empty()) return Fail(E_UNEXPECTED, "the video connection has no picture size");
  return file.Write(header.data(), header.size());
}

double FrameSlots::SlotOf(REFERENCE_TIME time) const {
  // A hair later, as ffmpeg places them: a time that the 100 ns units round down by a unit
  // still lands on its slot, where a half slot decides between two. In doubles, so that no
  // pair of times overflows.
  const double slots =
      (static_cast<double>(time) - static_cast<double>(origin)) * rateNum / (rateDen * 1e7);
  return slots + (slots < 0 ? -1.0 : 1.0) / (1 << 17);
}

FrameSlots::Placement FrameSlots::Place(const SampleTime &time) {
  Placement placed;
  const double slot = 1e7 * rateDen / rateNum;
  // How far the picture lies from where the next slot starts.
  const double distance = static_cast<double>(time.start) - static_cast<double>(origin) -
                          static_cast<double>(filled) * slot;
  double late = SlotOf(time.start) - static_cast<double>(filled);
  if (!OutputGap::Follows(distance)) {
    // The slots go on from this picture: it lands on the next one (even where the origin that
    // puts it there is beyond what a time holds, and saturates).
    placed.jump = OutputGap::Clamped(distance);
    origin =
        OutputGap::Clamped(static_cast<double>(time.start) - static_cast<double>(filled) * slot);
    late = 0;
  }
  const double span =
      time.hasStop ? static_cast<double>(time.stop) - static_cast<double>(time.start) : 0.0;
  double shows = 1.0;
  if (span > slot / 2) {
    if (OutputGap::Follows(span))
      shows = span / slot;
    else if (!placed.jump)
      placed.jump = OutputGap::Clamped(span - slot);
  }
  const double lateEnd = late + shows;
  if (late < 0 && lateEnd > 0) late = 0;
  if (lateEnd < -1.1) return placed;
  placed.copies = 1;
  if (lateEnd > 1.1) {
    placed.copies = static_cast<uint64_t>(std::llrint(lateEnd));
    if (late > 1.1)
      placed.before = std::min(static_cast<uint64_t>(std::llrint(late - 0.6)), placed.copies);
  }
  filled += static_cast<int64_t>(placed.copies);
  return placed;
}

HRESULT VideoFileRenderer::WriteSample(OutputFile *file, const BYTE *data, size_t length,
                                       const SampleTime &time, const Written &room,
                                       Written *written) {
  *written = {};
  if (!rateNum_) {
    const std::optional<Picture> picture = picture_ ? picture_ : PictureOf(ConnectionType());
    if (!FrameRate(picture, &rateNum_, &rateDen_)) rateNum_ = -1; // no rate: as they come
  }
  if (!timed_) {
    timed_ = true;
    slots_ = {};
    if (rateNum_ > 0) {
      slots_.rateNum = rateNum_;
      slots_.rateDen = rateDen_;
    }
    slots_.origin = time.start;
    if (Timeline() && fromStart_) {
      if (time.hasStart)
        slots_.origin =
            Timeline()->Origin(OutputTimeline::Pictures, time.start, [this] { return Stopping(); });
      else
        Timeline()->Ended(OutputTimeline::Pictures); // no time to meet the sound at
    }
  }
  // Each picture takes the file's playing time on by a frame, as far as it may: a picture goes
  // whole, or not at all where the outputs' end comes before it starts.
  const REFERENCE_TIME frameTime = PlayingTime(1, 0);
  REFERENCE_TIME at = PlayingTime(Stats().samples, 0);
  bool ended = false;
  auto write = [&](bool again, const BYTE *bytes, size_t size) -> HRESULT {
    const REFERENCE_TIME allowed = Reach(at + frameTime);
    if (allowed < at + frameTime && allowed <= at) {
      ended = true;
      return S_OK;
    }
    // A device keeps no picture to repeat: this one goes in its place.
    const bool previous = again && haveLast_ && file && !file->IsDevice();
    if (file)
      if (HRESULT hr = previous ? RepeatLastPicture(*file) : WritePicture(*file, bytes, size);
          FAILED(hr))
        return hr;
    at += frameTime;
    written->samples += 1;
    written->bytes += size;
    return S_OK;
  };
  if (!time.hasStart || rateNum_ <= 0 || !constantRate_) return write(false, data, length);

  const FrameSlots::Placement placed = slots_.Place(time);
  if (placed.jump) NoteJump(time.start, placed.jump);
  const uint64_t copies = std::min(placed.copies, room.samples);
  for (uint64_t n = 0; n < copies && !ended; ++n)
    if (HRESULT hr = write(n < placed.before, data, length); FAILED(hr)) return hr;
  return S_OK;
}

HRESULT VideoFileRenderer::WritePicture(OutputFile &file, const BYTE *data, size_t length) {
  if (y4m_)
    if (HRESULT hr = file.Write(kY4mFrame, sizeof kY4mFrame - 1); FAILED(hr)) return hr;
  const VideoFormat format = ConnectedFormat();
  // Bottom-up RGB (a positive height) is turned over so that rows go out top down.
  if (picture_ && picture_->height > 0 && format == VideoFormat::RGB32) {
    const size_t stride = static_cast<size_t>(picture_->width) * 4;
    const size_t rows = static_cast<size_t>(picture_->height);
    if (length == stride * rows) {
      reordered_.resize(length);
      for (size_t row = 0; row < rows; ++row)
        std::memcpy(reordered_.data() + row * stride, data + (rows - 1 - row) * stride, stride);
      data = reordered_.data();
    }
  }
  // Y4M's 4:2:0 is Y, U, V: YV12's chroma planes change places. A picture of another size than
  // the connection's has no planes to tell apart and goes as it is.
  if (y4m_ && picture_ && format == VideoFormat::YV12) {
    const size_t luma = static_cast<size_t>(picture_->width) * std::abs(picture_->height);
    const size_t chroma = static_cast<size_t>((picture_->width + 1) / 2) *
                          ((static_cast<size_t>(std::abs(picture_->height)) + 1) / 2);
    if (length == luma + 2 * chroma) {
      reordered_.resize(length);
      std::memcpy(reordered_.data(), data, luma);
      std::memcpy(reordered_.data() + luma, data + luma + chroma, chroma);
      std::memcpy(reordered_.data() + luma + chroma, data + luma, chroma);
      data = reordered_.data();
    }
  }
  haveLast_ = true;
  lastOffset_ = file.BytesWritten();
  lastLength_ = length;
  // Repeats are rare: a file that can be read back gives the picture again, and only a pipe
  // needs a copy of every picture. A device such as /dev/null keeps nothing, so a repeat of
  // the picture before goes to it as this picture.
  if (!file.Readable() && !file.IsDevice()) last_.assign(data, data + length);
  return file.Write(data, length);
}

HRESULT VideoFileRenderer::RepeatLastPicture(OutputFile &file) {
  if (file.Readable()) {
    last_.resize(lastLength_);
    if (HRESULT hr = file.ReadAt(lastOffset_, last_.data(), lastLength_); FAILED(hr)) return hr;
  }
  if (y4m_)
    if (HRESULT hr = file.Write(kY4mFrame, sizeof kY4mFrame - 1); FAILED(hr)) return hr;
  const uint64_t offset = file.BytesWritten();
  if (HRESULT hr = file.Write(last_.data(), lastLength_); FAILED(hr)) return hr;
  lastOffset_ = offset;
  return S_OK;
}

void VideoFileRenderer::StreamEnded() {
  if (Timeline()) Timeline()->Ended(OutputTimeline::Pictures);
}

void VideoFileRenderer::RestartTiming(bool fromStart) {
  timed_ = false;
  fromStart_ = fromStart;
  rateNum_ = 0;
  if (fromStart) haveLast_ = false;
}

REFERENCE_TIME VideoFileRenderer::PlayingTime(uint64_t samples, uint64_t) {
  const std::optional<Picture> picture = picture_ ? picture_ : PictureOf(ConnectionType());
  return picture ? std::max<REFERENCE_TIME>(picture->avgTimePerFrame, 0) *
                       static_cast<REFERENCE_TIME>(samples)
                 : 0;
}

} // namespace tavrimo::host
