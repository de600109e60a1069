#include "filters/SourceTimeLine.h"

#include <algorithm>

namespace tavrimo::host {

SourceTimeLine::SourceTimeLine(const TimeLineLimits &limits, REFERENCE_TIME origin, size_t streams,
                               bool fromStart)
    : mayJump_(true), limits_(limits), origin_(origin), expectedStreams_(streams),
      fromStart_(fromStart) {}

void SourceTimeLine::Add(const LinePacket &packet) {
  window_.push_back(packet);
  bytes_ += packet.bytes;
}

std::optional<LineVerdict> SourceTimeLine::Next(bool ending) {
  if (window_.empty()) return std::nullopt;
  const LinePacket packet = window_.front();
  std::optional<Decision> decision;
  if (mayJump_) {
    decision = Judge(ending || AtBound());
    if (!decision) return std::nullopt;
  }
  window_.pop_front();
  bytes_ -= packet.bytes;
  LineVerdict verdict;
  if (mayJump_) {
    verdict = Apply(packet, *decision);
  } else {
    verdict.timed = packet.timed;
    verdict.shift = -origin_;
  }
  CheckPresentation(packet, &verdict);
  return verdict;
}

void SourceTimeLine::CheckPresentation(const LinePacket &packet, LineVerdict *verdict) const {
  if (!mayJump_ || !verdict->timed || !packet.hasPresentation) return;
  const REFERENCE_TIME reordered = Fold(packet.presentation - packet.time);
  if (reordered >= -limits_.behind && reordered <= limits_.ahead) return;
  // The decode time still carries the line on; the picture's own time is lost.
  verdict->timed = false;
  if (verdict->event == LineEvent::None) {
    verdict->event = LineEvent::Apart;
    verdict->step = reordered;
  }
}

std::optional<SourceTimeLine::Decision> SourceTimeLine::Judge(bool final) const {
  const LinePacket &packet = window_.front();
  if (!packet.timed) return Decision{Kind::Untimed};
  if (const Stream *stream = Find(packet.stream); stream && stream->known)
    return JudgeOnOwnLine(packet, *stream, final);
  if (anyOnLine_) return JudgeFirstOfStream(packet, final);
  return JudgeFirstOfFile(packet, final);
}

std::optional<SourceTimeLine::Decision>
SourceTimeLine::JudgeOnOwnLine(const LinePacket &packet, const Stream &stream, bool final) const {
  const Line &line = stream.line;
  const REFERENCE_TIME time = packet.time + stream.offset;
  const REFERENCE_TIME onto = line.next + Fold(time - line.next) - time; // across a wrap
  if (Fits(line, time, limits_.doubt)) return Decision{Kind::OnLine, stream.offset + onto};
  // A stream that has not yet followed the latest discontinuity of another follows it here.
  if (fileOffset_ != stream.offset) {
    const REFERENCE_TIME moved = packet.time + fileOffset_;
    if (Fits(line, moved, limits_.ahead))
      return Decision{Kind::Follows, fileOffset_ + line.next + Fold(moved - line.next) - moved};
  }

  // A stream that paused (a still picture, a gap in the sound) comes back ahead, where another
  // stream is on the line: the file's line vouches for the time.
  for (const Stream &other : streams_) {
    if (&other == &stream || !other.known || Fold(time - line.next) <= 0) continue;
    const REFERENCE_TIME from = Fold(time - other.line.last);
    if (from >= -limits_.doubt && from <= limits_.doubt)
      return Decision{Kind::OnLine, stream.offset + other.line.last + from - time};
  }

  // In doubt: what follows tells. The offset that carries the line on over the jump.
  const REFERENCE_TIME carried = line.next - packet.time;
  const Line fresh = LineFrom(packet, time);
  auto onOld = [&](const LinePacket &f) {
    return Fits(line, f.time + stream.offset, limits_.ahead) ||
           (fileOffset_ != stream.offset && Fits(line, f.time + fileOffset_, limits_.ahead));
  };
  const REFERENCE_TIME step = Fold(time - line.next);
  bool otherJumps = false;
  size_t followers = 0;
  REFERENCE_TIME kept = 0; // how long the stream has kept to the new time
  for (size_t i = 1; i < window_.size(); ++i) {
    const LinePacket &f = window_[i];
    if (!f.timed) continue;
    if (f.stream == packet.stream) {
      const bool onNew = Fits(fresh, f.time + stream.offset, limits_.ahead);
      if (onOld(f) && !onNew) return Decision{Kind::Outlier, stream.offset, step};
      if (onNew) {
        ++followers;
        kept = std::max(kept, Fold(f.time + stream.offset - time));
      }
      continue;
    }
    // A real discontinuity moves every stream: another one that leaves its line and lands on
    // it again with the offset that carries this one on has jumped with it.
    const Stream *other = Find(f.stream);
    if (other && other->known && !Fits(other->line, f.time + other->offset, limits_.ahead) &&
        Fits(other->line, f.time + carried, limits_.ahead))
      otherJumps = true;
  }
  const bool believed = otherJumps || kept >= limits_.confirm || (final && followers > 0);
  if (!believed && !final) return std::nullopt;
  if (!believed) return Decision{Kind::Outlier, stream.offset, step};
  // A step forward within the bound that the stream keeps to is a gap in it, on the line.
  if (Fits(line, time, limits_.ahead)) return Decision{Kind::OnLine, stream.offset + onto};
  return Decision{Kind::Discontinuity, carried, step};
}

std::optional<SourceTimeLine::Decision> SourceTimeLine::JudgeFirstOfStream(const LinePacket &packet,
                                                                           bool final) const {
  const REFERENCE_TIME time = packet.time + fileOffset_;
  if (Near(time, latest_))
    return Decision{Kind::OnLine, fileOffset_ + latest_ + Fold(time - latest_) - time};
  const Line fresh = LineFrom(packet, time);
  size_t followers = 0;
  REFERENCE_TIME kept = 0;
  for (size_t i = 1; i < window_.size(); ++i) {
    const LinePacket &f = window_[i];
    if (!f.timed || f.stream != packet.stream) continue;
    const REFERENCE_TIME later = f.time + fileOffset_;
    const bool onNew = Fits(fresh, later, limits_.ahead);
    if (Near(later, latest_) && !onNew)
      return Decision{Kind::Outlier, fileOffset_, Fold(time - latest_)};
    if (onNew) {
      ++followers;
      kept = std::max(kept, Fold(later - time));
    }
  }
  const bool believed = kept >= limits_.confirm || (final && followers > 0);
  if (!believed && !final) return std::nullopt;
  if (!believed) return Decision{Kind::Outlier, fileOffset_, Fold(time - latest_)};
  // A stream whose times lie that far from the others' from its start is believed as it is.
  return Decision{Kind::OnLine, fileOffset_};
}

std::optional<SourceTimeLine::Decision> SourceTimeLine::JudgeFirstOfFile(const LinePacket &packet,
                                                                         bool final) const {
  const REFERENCE_TIME time = packet.time + fileOffset_;
  const Line fresh = LineFrom(packet, time);
  std::vector<int> seen;                // the other streams with a time in the look-ahead
  const LinePacket *conflict = nullptr; // another stream's first time, far from this one
  const LinePacket *next = nullptr, *after = nullptr; // the stream's own next times
  REFERENCE_TIME kept = 0;
  for (size_t i = 1; i < window_.size(); ++i) {
    const LinePacket &f = window_[i];
    if (!f.timed) continue;
    if (f.stream == packet.stream) {
      if (!next)
        next = &f;
      else if (!after)
        after = &f;
      if (Fits(fresh, f.time + fileOffset_, limits_.ahead))
        kept = std::max(kept, Fold(f.time + fileOffset_ - time));
      continue;
    }
    if (std::find(seen.begin(), seen.end(), f.stream) != seen.end()) continue;
    seen.push_back(f.stream);
    if (!conflict && !Near(f.time + fileOffset_, time)) conflict = &f;
  }
  // Every stream's first time is wanted, and in a file of one stream its next time.
  const bool everyStream = seen.size() + 1 >= expectedStreams_;
  if (!final && kept < limits_.confirm && (!everyStream || (!next && seen.empty())))
    return std::nullopt;

  if (conflict) {
    // Two streams begin far apart: the one that comes back to the other's time was off. This
    // one is believed once the other comes to it, once it has kept to its time long enough, or
    // at the end.
    const REFERENCE_TIME other = conflict->time + fileOffset_;
    for (size_t i = 1; i < window_.size(); ++i) {
      const LinePacket &f = window_[i];
      if (!f.timed) continue;
      const REFERENCE_TIME later = f.time + fileOffset_;
      if (f.stream == packet.stream && Near(later, other) && !Fits(fresh, later, limits_.ahead))
        return Decision{Kind::Outlier, fileOffset_, Fold(time - other)};
      if (f.stream == conflict->stream && Near(later, time) && !Near(later, other))
        return Decision{Kind::OnLine, fileOffset_};
    }
    if (!final && kept < limits_.confirm) return std::nullopt;
    return Decision{Kind::OnLine, fileOffset_};
  }
  if (next && !Fits(fresh, next->time + fileOffset_, limits_.ahead)) {
    // The stream's next time disagrees, and no other stream says which is right: the time after
    // it does.
    if (!after && !final) return std::nullopt;
    const REFERENCE_TIME second = next->time + fileOffset_;
    if (after && Fits(LineFrom(*next, second), after->time + fileOffset_, limits_.ahead))
      return Decision{Kind::Outlier, fileOffset_, Fold(time - second)};
  }
  return Decision{Kind::OnLine, fileOffset_};
}

LineVerdict SourceTimeLine::Apply(const LinePacket &packet, const Decision &decision) {
  const size_t index = static_cast<size_t>(std::max(packet.stream, 0));
  if (streams_.size() <= index) streams_.resize(index + 1);
  Stream &stream = streams_[index];
  LineVerdict verdict;
  if (decision.kind == Kind::Untimed || decision.kind == Kind::Outlier) {
    verdict.shift = (stream.known ? stream.offset : fileOffset_) - origin_;
    if (decision.kind == Kind::Outlier) {
      verdict.event = LineEvent::Outlier;
      verdict.step = decision.step;
      outlierSeen_ = true;
    }
    return verdict;
  }

  REFERENCE_TIME offset = decision.offset;
  REFERENCE_TIME time = packet.time + offset;
  if (!anyOnLine_ && fromStart_ && outlierSeen_ && !Near(time, origin_)) {
    // libavformat takes the file's start from its first times (presentation times), and one of
    // them was an outlier's. Unless some time ahead lies near that start, the line begins there.
    auto shown = [](const LinePacket &f) { return f.hasPresentation ? f.presentation : f.time; };
    bool startSeen = false;
    REFERENCE_TIME first = time + Fold(shown(packet) - packet.time);
    for (const LinePacket &f : window_) {
      if (!f.timed) continue;
      startSeen = startSeen || Near(f.time + offset, origin_);
      const REFERENCE_TIME later = time + Fold(shown(f) + offset - time);
      if (Near(later, time)) first = std::min(first, later);
    }
    if (!startSeen) {
      offset += origin_ - first;
      time += origin_ - first;
      fileOffset_ = offset;
      verdict.event = LineEvent::Rebased;
      verdict.step = Fold(first - origin_);
    }
  }
  if (decision.kind == Kind::Discontinuity) {
    fileOffset_ = offset;
    verdict.event = LineEvent::Discontinuity;
    verdict.step = decision.step;
  } else if (decision.kind == Kind::Follows) {
    verdict.event = LineEvent::Follows;
  }
  if (decision.kind != Kind::OnLine) {
    verdict.discontinuity = true;
    verdict.at = time - origin_;
  }
  stream.offset = offset;
  stream.line.next = time + std::max<REFERENCE_TIME>(packet.duration, 0);
  stream.line.last = stream.known ? std::max(stream.line.last, time) : time;
  stream.known = true;
  anyOnLine_ = true;
  latest_ = time;
  verdict.timed = true;
  verdict.shift = offset - origin_;
  return verdict;
}

REFERENCE_TIME SourceTimeLine::Fold(REFERENCE_TIME difference) const {
  const REFERENCE_TIME wrap = limits_.wrap;
  if (wrap <= 0) return difference;
  difference %= wrap;
  if (difference >= wrap / 2)
    difference -= wrap;
  else if (difference < -(wrap / 2))
    difference += wrap;
  return difference;
}

bool SourceTimeLine::Fits(const Line &line, REFERENCE_TIME time, REFERENCE_TIME ahead) const {
  const REFERENCE_TIME step = Fold(time - line.next);
  return step <= ahead && line.next + step + limits_.behind >= line.last;
}

bool SourceTimeLine::Near(REFERENCE_TIME a, REFERENCE_TIME b) const {
  const REFERENCE_TIME difference = Fold(a - b);
  return difference <= limits_.ahead && difference >= -limits_.ahead;
}

SourceTimeLine::Line SourceTimeLine::LineFrom(const LinePacket &packet, REFERENCE_TIME time) {
  return Line{time + std::max<REFERENCE_TIME>(packet.duration, 0), time};
}

const SourceTimeLine::Stream *SourceTimeLine::Find(int stream) const {
  return stream >= 0 && static_cast<size_t>(stream) < streams_.size() ? &streams_[stream] : nullptr;
}

bool SourceTimeLine::AtBound() const {
  return window_.size() >= limits_.maxPackets || bytes_ >= limits_.maxBytes;
}

} // namespace tavrimo::host
