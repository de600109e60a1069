// A contact sheet: small pictures taken at even steps over the stream, each with its time
// under it, in one PNG.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <streams.h>

#include "filters/OutputFile.h"
#include "filters/VideoFileRenderer.h"

namespace tavrimo::host {

class ContactSheet {
public:
  static constexpr int kColumns = 4;
  static constexpr int kPictures = 12;
  static constexpr int kThumbWidth = 192;

  // The pictures to come: their format and size (a positive height with rgb32 is bottom up),
  // the shape they are shown in (displayNum:displayDen, 0:0 for square pixels) and the span of
  // times over which the sheet's pictures are spread. A sheet from the stream's start
  // (first 0) shows the first picture at 00:00.00, as the files written beside it start.
  void Begin(VideoFormat format, int width, int height, int displayNum, int displayDen,
             REFERENCE_TIME first, REFERENCE_TIME last, REFERENCE_TIME frameTime);
  // One decoded picture; kept, shrunk, when its time has reached the next step. Any thread.
  // hasTime/time: the decoder's stamp; only the first picture's is used, after a start time.
  void Offer(const BYTE *data, size_t length, REFERENCE_TIME time, bool hasTime);
  // The times the kept pictures are labelled with, and the size of each small picture.
  std::vector<REFERENCE_TIME> Times() const;
  int ThumbHeight() const { return thumbHeight_; }
  // Writes the PNG into `file`, opened before the run, and completes it for OutputFile::Commit;
  // false with the reason when it cannot.
  bool Write(OutputFile &file, std::string *error) const;

private:
  struct Thumb {
    REFERENCE_TIME time = 0;
    std::vector<uint8_t> rgb; // kThumbWidth x thumbHeight_, RGB24
  };
  bool Shrink(const BYTE *data, size_t length, std::vector<uint8_t> *rgb) const;

  mutable std::mutex mutex_;
  VideoFormat format_ = VideoFormat::Any;
  int width_ = 0, height_ = 0;
  bool bottomUp_ = false;
  int thumbHeight_ = 0;
  REFERENCE_TIME first_ = 0, step_ = 0, frameTime_ = 0;
  REFERENCE_TIME base_ = 0; // the first picture's time
  uint64_t seen_ = 0;
  std::vector<Thumb> thumbs_;
};

} // namespace tavrimo::host
