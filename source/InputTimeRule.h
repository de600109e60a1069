// Whether a decoder believes the time its input brings, against where its own clock (the video
// decoder's frame clock, the audio decoder's count of bytes) puts the same moment. Both
// decoders keep the same rule, so that pictures and sound part at the same places:
// - the first time after a restart (a new run, a flush, a new segment) is taken as it is;
// - a time within the window around the clock is believed;
// - a time outside it is not believed on its own: the clock goes on. If the next time comes
//   back to the clock, the one before was an outlier and is forgotten; if it lies as far off
//   as that one did, the stream really jumped, and the clock follows it from there;
// - a time that is off by about the 33-bit wrap of an MPEG system clock (2^33 ticks of
//   90 kHz) is the wrap it is: it and the times after it are carried on by one wrap.
#pragma once

#include <streams.h>

class InputTimeRule {
public:
  // How far a time may lie ahead of the clock, or behind it, and still be believed. Ahead, a
  // stream may really have a gap (pictures or sound lost); behind, a stream's own times never
  // go back by more than the reordering of a few pictures.
  static constexpr REFERENCE_TIME kAhead = 10 * 10000000LL;
  static constexpr REFERENCE_TIME kBehind = 10000000LL;
  // Two times that are off by this much less or more than each other lie equally far off.
  static constexpr REFERENCE_TIME kAgreement = 10000000LL;
  // 2^33 ticks of 90 kHz in units of 100 ns, rounded down.
  static constexpr REFERENCE_TIME kWrap = (1LL << 33) * 1000 / 9;

  enum class Verdict {
    Taken,    // the first time since the restart
    Believed, // within the window around the clock
    Jumped,   // as far off as the one before: the stream jumped, and the clock follows
    Doubted,  // far off, not (yet) believed: the clock goes on
  };
  struct Judgement {
    Verdict verdict;
    REFERENCE_TIME time; // the time carried on over any wrap; meaningful unless Doubted
  };

  // `time` is the input's own; `expected` is where the clock puts the same moment (ignored for
  // the first time after a restart).
  Judgement Judge(REFERENCE_TIME time, REFERENCE_TIME expected);
  // The next time is taken as it is, and no wrap is carried on.
  void Restart();
  // A time was taken since the last restart.
  bool Anchored() const { return anchored; }

private:
  bool anchored = false;
  bool doubting = false;
  REFERENCE_TIME doubtedBy = 0; // how far off the doubted time lay from the clock
  REFERENCE_TIME wrapOffset = 0;
};
