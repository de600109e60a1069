// One time line for the packets of a file whose times may jump (program and transport streams,
// VOBs): recordings joined end to end start their clocks again, a broadcast's clock jumps, a
// damaged header carries a time far from any other. The file source gives each packet's times
// here in file order and stamps its sample with what comes back.
//
// The rules, as ffmpeg's command line keeps them where it can:
// - A step between consecutive packets of a stream of more than `ahead` forward, or of more than
//   `behind` back before the stream's latest time, is a jump (judged on the decode time where
//   the packet has one). A real jump is a discontinuity: the line goes on from where the stream
//   expected its next packet, with one offset for the whole file, so that the streams stay in
//   step; each stream's first packet on the new offset is marked.
// - One time far off is not believed on its own: a packet whose time leaves the line (or steps
//   forward more than `doubt`) waits for the packets after it. When the stream comes back to its
//   line, the packet was an outlier and goes on without a time, and nothing moves. It is believed
//   when another stream jumps with it, when the stream keeps to the new time for `confirm`, or
//   when the look-ahead is full or the file ends with the stream still there.
// - A stream's first time is judged against the other streams' line; the file's very first
//   times against each other, once every stream has shown one.
// - A stream that comes back ahead, within `doubt` of where another stream is on the line, only
//   paused (a still picture, a gap in the sound): its time is believed as it is.
// - A packet's presentation time lies at or after its decode time (less `behind`), and at most
//   `ahead` after it; one that does not is damaged, and the packet goes on without a time.
// - Times are compared on the clock's period (`wrap`, 2^33 ticks of 90 kHz): a time that wrapped
//   where libavformat did not unwrap it is a step across the wrap, not a jump of a day.
// - From the file's start, a line whose first time lies far from the file's start time, after an
//   outlier (from which libavformat took that start), begins at the file's start.
// Memory is bounded: the look-ahead holds at most `maxPackets` packets or `maxBytes` bytes, and
// only while a time is in doubt.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include <streams.h>

namespace tavrimo::host {

struct TimeLineLimits {
  REFERENCE_TIME ahead = 100'000'000; // 10 s
  REFERENCE_TIME behind = 1'000'000;  // 0.1 s
  REFERENCE_TIME doubt = 10'000'000;  // a step forward beyond 1 s waits for what follows
  REFERENCE_TIME confirm = 10'000'000;
  REFERENCE_TIME wrap = 0; // the clock's period; 0: times do not wrap
  size_t maxPackets = 512;
  size_t maxBytes = 16 << 20;
};

// A packet's times as the container gives them, in 100-ns units.
struct LinePacket {
  int stream = 0; // the container's stream index
  bool timed = false;
  REFERENCE_TIME time = 0; // the decode time, else the presentation time
  // The presentation time of a packet that has both.
  bool hasPresentation = false;
  REFERENCE_TIME presentation = 0;
  REFERENCE_TIME duration = 0;
  size_t bytes = 0;
};

enum class LineEvent {
  None,
  Outlier,       // the time was not believed: the packet goes on without one
  Apart,         // the presentation time lay apart from the decode time: not believed either
  Discontinuity, // the stream's times jumped: the line goes on from where it was
  Follows,       // the stream goes over to the offset another stream's discontinuity set
  Rebased        // the line's first time lay far from the file's start time
};

struct LineVerdict {
  bool timed = false;
  // Added to the packet's times, gives the sample's (which start at the file's start).
  REFERENCE_TIME shift = 0;
  bool discontinuity = false;
  LineEvent event = LineEvent::None;
  // Outlier, Discontinuity: how far the time lay from where the line expected it; Apart: how
  // far the presentation time lay from the decode time.
  REFERENCE_TIME step = 0;
  // Discontinuity, Follows: the sample time the stream goes on from.
  REFERENCE_TIME at = 0;
};

class SourceTimeLine {
public:
  // Passes every time on as it is, less the origin.
  explicit SourceTimeLine(REFERENCE_TIME origin = 0) : origin_(origin) {}
  // A line for a format whose times may jump. `streams`: how many streams the packets come
  // from; `fromStart`: the packets are read from the file's start (else from a seek).
  SourceTimeLine(const TimeLineLimits &limits, REFERENCE_TIME origin, size_t streams,
                 bool fromStart);

  // The next packet of the file.
  void Add(const LinePacket &packet);
  // The verdict on the oldest packet not yet given one, which leaves the look-ahead; nothing
  // while its time is in doubt and more packets may tell. `ending`: no packet comes after
  // those added, so every packet gets a verdict.
  std::optional<LineVerdict> Next(bool ending);
  size_t Held() const { return window_.size(); }

private:
  struct Line {
    REFERENCE_TIME next = 0; // where the stream's next packet is expected
    REFERENCE_TIME last = 0; // the stream's latest time
  };
  struct Stream {
    bool known = false;
    REFERENCE_TIME offset = 0;
    Line line;
  };
  enum class Kind { Untimed, OnLine, Outlier, Discontinuity, Follows };
  struct Decision {
    Kind kind = Kind::Untimed;
    REFERENCE_TIME offset = 0; // takes the packet's time onto the line
    REFERENCE_TIME step = 0;
  };

  std::optional<Decision> Judge(bool final) const;
  std::optional<Decision> JudgeOnOwnLine(const LinePacket &packet, const Stream &stream,
                                         bool final) const;
  std::optional<Decision> JudgeFirstOfStream(const LinePacket &packet, bool final) const;
  std::optional<Decision> JudgeFirstOfFile(const LinePacket &packet, bool final) const;
  LineVerdict Apply(const LinePacket &packet, const Decision &decision);
  // Takes the time from a packet whose presentation time lies apart from its decode time.
  void CheckPresentation(const LinePacket &packet, LineVerdict *verdict) const;

  // The difference of two times on the clock's period: the shorter way round.
  REFERENCE_TIME Fold(REFERENCE_TIME difference) const;
  // Whether a time keeps to a line: no further ahead of where it is expected than `ahead`, and
  // no more than `behind` before its latest time.
  bool Fits(const Line &line, REFERENCE_TIME time, REFERENCE_TIME ahead) const;
  bool Near(REFERENCE_TIME a, REFERENCE_TIME b) const;
  static Line LineFrom(const LinePacket &packet, REFERENCE_TIME time);
  const Stream *Find(int stream) const;
  bool AtBound() const;

  bool mayJump_ = false;
  TimeLineLimits limits_;
  REFERENCE_TIME origin_ = 0;
  size_t expectedStreams_ = 0;
  bool fromStart_ = false;
  std::deque<LinePacket> window_;
  size_t bytes_ = 0;
  std::vector<Stream> streams_;   // by stream index
  REFERENCE_TIME fileOffset_ = 0; // the offset of the latest discontinuity
  bool anyOnLine_ = false;
  bool outlierSeen_ = false;
  REFERENCE_TIME latest_ = 0; // the latest time on the line, of any stream
};

} // namespace tavrimo::host
