// Writes decoded pictures: YUV4MPEG2 for the planar 4:2:0 formats when the path ends in
// ".y4m", else the pictures' bytes back to back. What a Y4M header says of the pictures beyond
// their size and rate (interlacing, pixel shape, chroma siting) comes from a VIDEOINFOHEADER2
// connection; a VIDEOINFOHEADER says nothing of it. Without a file it counts pictures: the null
// video renderer. With a timeline (SetTimeline) the pictures are written from its origin on;
// without one they start at the first picture.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dshow/comptr.h"
#include "filters/FileRenderer.h"
#include "filters/OutputTimeline.h"

namespace tavrimo::host {

DEFINE_GUID(CLSID_VideoFileRenderer, 0x0D6E1F57, 0x61F2, 0x4215, 0x97, 0xBE, 0xEF, 0x12, 0x8F, 0x21,
            0x87, 0xF2);

// The decoder's output formats. I420 is the IYUV subtype with the FourCC "I420" (or the I420
// subtype), IYUV the IYUV subtype with the FourCC "IYUV"; their bytes are the same. YV12 is
// planar 4:2:0 with V before U, NV12 luma then interleaved U V at 4:2:0.
enum class VideoFormat { Any, I420, IYUV, UYVY, YUY2, RGB32, NV12, YV12 };

// "i420", "iyuv", "uyvy", "yuy2", "rgb32", "nv12", "yv12" (any case); nullopt for anything else.
std::optional<VideoFormat> ParseVideoFormat(std::string_view name);
const char *VideoFormatName(VideoFormat format);
// The format a media type carries; nullopt when it is none of them.
std::optional<VideoFormat> VideoFormatOf(const AM_MEDIA_TYPE &mt);
// Y4M holds three-plane 4:2:0 only: YV12's planes are written in Y4M's order (Y, U, V).
inline bool Y4mHolds(VideoFormat format) {
  return format == VideoFormat::I420 || format == VideoFormat::IYUV || format == VideoFormat::YV12;
}
// True for paths ending in ".y4m" (any case).
bool IsY4mPath(std::string_view path);

// Where the pictures of a constant-rate file go, by their times: ffmpeg's rule for such a file,
// so that the two agree picture for picture. A picture repeats for as long as it shows past
// its slot (a picture shown for three fields, or one after a gap), the one before it fills a
// gap of more than a slot ahead of it, and one far behind its slot is dropped. A picture
// shows for the time its stop time says, or a slot where the stop time says nothing of it.
// What the output follows is bounded (OutputGap): a picture further than that from its slot
// either way is a jump, written in the next slot, and the slots go on from it; a stop time
// further than that from its start says nothing.
struct FrameSlots {
  int rateNum = 25, rateDen = 1; // the file's rate
  REFERENCE_TIME origin = 0;     // where slot 0 starts
  int64_t filled = 0;            // slots filled so far

  struct Placement {
    uint64_t copies = 0; // of the picture, in all (0: dropped)
    uint64_t before = 0; // of those, how many are the picture before it, filling a gap
    // Beyond the bound: how far the picture's time lay after its slot (negative: before), or
    // how much longer than a slot its stop time said it shows; else 0.
    REFERENCE_TIME jump = 0;
  };
  // Places a timed picture and counts its copies as filled.
  Placement Place(const SampleTime &time);
  // Where a picture at `time` lies, in frame slots from the origin.
  double SlotOf(REFERENCE_TIME time) const;
};

class VideoFileRenderer : public FileRenderer {
public:
  // format: the one output format to take; Any takes the first the decoder offers.
  static com::ComPtr<VideoFileRenderer> Create(VideoFormat format = VideoFormat::Any);
  ~VideoFileRenderer() override;

  // False: each picture is written once, whatever its time says. Call before the graph runs.
  void SetConstantRate(bool constantRate) { constantRate_ = constantRate; }
  // The format of the connection; Any while unconnected.
  VideoFormat ConnectedFormat();
  // The stream header a Y4M file of the connection starts with (ends with a newline).
  std::string Y4mHeader();
  // The shape the pictures are shown in, reduced (16:9, 4:3); false when nothing says.
  bool DisplayAspect(int *num, int *den);

protected:
  explicit VideoFileRenderer(VideoFormat format);
  std::string RefusalOf(const CMediaType &mt) override;
  HRESULT WriteHeader(OutputFile &file) override;
  // The file is a constant-rate one: the pictures fill the frame slots from the origin by
  // their times (FrameSlots), repeated over a gap (a picture the stream shows for three
  // fields, a stream that starts after the origin); a picture behind its slot is dropped, as
  // any constant-rate writer must; a time too far from its slot is a jump, noted.
  HRESULT WriteSample(OutputFile *file, const BYTE *data, size_t length, const SampleTime &time,
                      const Written &room, Written *written) override;
  void StreamEnded() override;
  void RestartTiming(bool fromStart) override;
  REFERENCE_TIME PlayingTime(uint64_t samples, uint64_t bytes) override;

private:
  struct Picture {
    LONG width = 0;
    LONG height = 0; // as the bitmap header has it: negative for top-down RGB
    REFERENCE_TIME avgTimePerFrame = 0;
    DWORD interlaceFlags = 0;
    bool hasInterlaceFlags = false;
    DWORD aspectX = 0, aspectY = 0;
    DWORD controlFlags = 0;
  };
  static std::optional<Picture> PictureOf(const AM_MEDIA_TYPE &mt);
  // The pixels' shape, reduced; 0:0 when nothing says.
  static void PixelAspect(const Picture &picture, int *num, int *den);
  // The Y4M name of where the chroma lies ("420mpeg2" when nothing says).
  static const char *ChromaSiting(const Picture &picture);
  // The rate the file is written at (and its header says); false when the connection has none.
  static bool FrameRate(const std::optional<Picture> &picture, int *num, int *den);
  HRESULT WritePicture(OutputFile &file, const BYTE *data, size_t length);
  HRESULT RepeatLastPicture(OutputFile &file);

  VideoFormat format_;
  bool constantRate_ = true;
  bool y4m_ = false;
  std::optional<Picture> picture_; // of the connection, taken when the header is written
  std::vector<BYTE> reordered_;    // a picture turned over or its planes put in Y4M's order
  // Placing the pictures, from the origin (the streaming thread's, under the receive lock).
  bool timed_ = false;    // the first timed picture since the restart has come
  bool fromStart_ = true; // the restart is the run's start, where the shared origin holds
  int rateNum_ = 0, rateDen_ = 0;
  FrameSlots slots_;
  // The last picture written, for repeating it: read back from the file, or a copy where the
  // file cannot be read.
  bool haveLast_ = false;
  uint64_t lastOffset_ = 0;
  std::vector<BYTE> last_;
  size_t lastLength_ = 0;
};

} // namespace tavrimo::host
