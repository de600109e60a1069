// The timeline picture (--timeline): over the stream's time, every sample that went into and
// came out of each decoder (ticks as high as the sample is long, sync points, discontinuities,
// gaps), what the video decoder held in its queue and its parser, and the frames the decoders
// dropped or concealed, as one PNG drawn with cairo. A stall, a jump or lost pictures show at
// a glance. The Windows build has no cairo and draws none.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <streams.h>

#include "filters/DecodeTrace.h"
#include "filters/FileRenderer.h"
#include "filters/FileSourceFilter.h"
#include "filters/OutputFile.h"

namespace tavrimo::host {

#ifdef TAVRIMO_TIMELINE_PLOT
inline constexpr bool kTimelinePlotBuilt = true;
#else
inline constexpr bool kTimelinePlotBuilt = false;
#endif

class TimelinePlot {
public:
  static constexpr int kWidth = 1600;
  static constexpr int kHeight = 900;
  // The columns stream time is drawn over, [kPlotLeft, kPlotRight).
  static constexpr int kPlotLeft = 190;
  static constexpr int kPlotRight = 1470;

  // The lanes, top to bottom, and the rows [top, bottom) each takes.
  enum class Lane { VideoIn, VideoOut, AudioIn, AudioOut, Buffers, Losses };
  struct Band {
    int top, bottom;
  };
  static Band LaneBand(Lane lane);
  // In a lane of samples: the rows of the sync point marks and of the ticks.
  static Band SyncRows(Lane lane);
  static Band TickRows(Lane lane);
  // In the lane of losses: the rows of the pictures' marks and of the audio frames'.
  static Band LossRows(bool video);

  // The colours of the marks, as 0xRRGGBB.
  struct Colour {
    static constexpr uint32_t kVideo = 0x2563B0;
    static constexpr uint32_t kAudio = 0x2E8B3A;
    static constexpr uint32_t kSync = 0x101820;
    static constexpr uint32_t kUntimed = 0x9A9A9A;
    static constexpr uint32_t kDiscontinuity = 0xE0107A;
    static constexpr uint32_t kQueue = 0x7B3FB5;
    static constexpr uint32_t kParser = 0xF2A541;
    static constexpr uint32_t kVideoLoss = 0xD62728;
    static constexpr uint32_t kAudioLoss = 0x8C4B2F;
  };

  // The stream time the x axis spans for a trace, in 100 ns units, and where a time lies.
  struct TimeAxis {
    double first = 0, last = 1;
    int Column(double time) const;
  };
  static TimeAxis AxisFor(const TraceSnapshot &trace);

  TimelinePlot() = default;
  // A picture not written leaves the name as it was.
  ~TimelinePlot();
  TimelinePlot(const TimelinePlot &) = delete;
  TimelinePlot &operator=(const TimelinePlot &) = delete;

  // Creates path, under a temporary name until Write; on failure Error() says why.
  HRESULT Open(const std::string &path);
  // The source's pins and the renderers (either may be null) record into the trace. Call
  // before the graph runs.
  void Attach(FileSourceFilter *source, FileRenderer *video, FileRenderer *audio);
  // The decoders the graph put behind the source's pins, asked as the samples pass.
  void WatchDecoders(IBaseFilter *video, IBaseFilter *audio);
  // Once the graph has stopped: draws what was recorded, titled, into the file, which is
  // then complete and waits for OutputFile::Commit (Output()) to be given its name.
  HRESULT Write(const std::string &title);
  OutputFile *Output() { return &file_; }
  void Discard() { file_.Discard(); }
  const std::string &Error() const { return error_; }

  // The picture of a trace as PNG bytes; false with the reason when it cannot be drawn.
  static bool Draw(const TraceSnapshot &trace, const std::string &title, std::vector<uint8_t> *png,
                   std::string *error);

private:
  std::shared_ptr<DecodeTrace> trace_ = std::make_shared<DecodeTrace>();
  OutputFile file_;
  std::string error_;
};

} // namespace tavrimo::host
