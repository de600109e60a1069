#include "InputTimeRule.h"

#include <cstdint>
#include <limits>

namespace {

// Sums and differences of times held within the 64-bit range: a time a stream brings may be
// anything at all.
REFERENCE_TIME Add(REFERENCE_TIME a, REFERENCE_TIME b) {
  REFERENCE_TIME sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<REFERENCE_TIME>::max()
               : std::numeric_limits<REFERENCE_TIME>::min();
}

REFERENCE_TIME Difference(REFERENCE_TIME a, REFERENCE_TIME b) {
  REFERENCE_TIME difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<REFERENCE_TIME>::max()
               : std::numeric_limits<REFERENCE_TIME>::min();
}

REFERENCE_TIME Distance(REFERENCE_TIME a, REFERENCE_TIME b) {
  const REFERENCE_TIME d = Difference(a, b);
  return d == std::numeric_limits<REFERENCE_TIME>::min()
             ? std::numeric_limits<REFERENCE_TIME>::max()
         : d < 0 ? -d
                 : d;
}

} // namespace

InputTimeRule::Judgement InputTimeRule::Judge(REFERENCE_TIME time, REFERENCE_TIME expected) {
  REFERENCE_TIME carried = Add(time, wrapOffset);
  if (!anchored) {
    anchored = true;
    doubting = false;
    return {Verdict::Taken, carried};
  }
  REFERENCE_TIME offBy = Difference(carried, expected);
  // About one wrap off, either way: the system clock wrapped between the two (or, for a time
  // that then still lies far off, an outlier did).
  REFERENCE_TIME wrap = 0;
  if (offBy < -kWrap / 2 && offBy > -kWrap / 2 * 3)
    wrap = kWrap;
  else if (offBy > kWrap / 2 && offBy < kWrap / 2 * 3)
    wrap = -kWrap;
  if (wrap != 0) {
    carried = Add(carried, wrap);
    offBy = Difference(carried, expected);
  }

  if (offBy >= -kBehind && offBy <= kAhead) {
    doubting = false;
    wrapOffset = Add(wrapOffset, wrap);
    return {Verdict::Believed, carried};
  }
  if (doubting && Distance(offBy, doubtedBy) <= kAgreement) {
    doubting = false;
    wrapOffset = Add(wrapOffset, wrap);
    return {Verdict::Jumped, carried};
  }
  doubting = true;
  doubtedBy = offBy;
  return {Verdict::Doubted, carried};
}

void InputTimeRule::Restart() {
  anchored = false;
  doubting = false;
  doubtedBy = 0;
  wrapOffset = 0;
}
