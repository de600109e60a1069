#include "app/TimelinePlot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <limits>

#ifdef TAVRIMO_TIMELINE_PLOT
#include <cairo.h>
#endif

namespace tavrimo::host {

namespace {

constexpr int kPlotWidth = TimelinePlot::kPlotRight - TimelinePlot::kPlotLeft;
constexpr TimelinePlot::Band kBands[] = {{100, 205}, {213, 318}, {326, 431},
                                         {439, 544}, {552, 682}, {690, 790}};

} // namespace

TimelinePlot::Band TimelinePlot::LaneBand(Lane lane) { return kBands[static_cast<int>(lane)]; }

TimelinePlot::Band TimelinePlot::SyncRows(Lane lane) {
  const Band band = LaneBand(lane);
  return {band.top + 3, band.top + 9};
}

TimelinePlot::Band TimelinePlot::TickRows(Lane lane) {
  const Band band = LaneBand(lane);
  return {band.top + 12, band.bottom - 2};
}

TimelinePlot::Band TimelinePlot::LossRows(bool video) {
  const Band band = LaneBand(Lane::Losses);
  const int middle = (band.top + band.bottom) / 2;
  return video ? Band{band.top + 4, middle - 2} : Band{middle + 2, band.bottom - 4};
}

int TimelinePlot::TimeAxis::Column(double time) const {
  double fraction = last > first ? (time - first) / (last - first) : 0.0;
  if (!std::isfinite(fraction)) fraction = 0;
  const double column = std::round(fraction * (kPlotWidth - 1));
  return kPlotLeft + static_cast<int>(std::clamp(column, 0.0, double{kPlotWidth - 1}));
}

TimelinePlot::TimeAxis TimelinePlot::AxisFor(const TraceSnapshot &trace) {
  double first = std::numeric_limits<double>::infinity();
  double last = -first;
  for (const std::vector<TraceEntry> &lane : trace.lanes)
    for (const TraceEntry &entry : lane) {
      if (!entry.sample.hasStart) continue;
      const double start = static_cast<double>(entry.sample.start);
      first = std::min(first, start);
      last = std::max(last, start);
      if (entry.sample.hasStop && entry.sample.stop > entry.sample.start)
        last = std::max(last, static_cast<double>(entry.sample.stop));
    }
  if (first > last) first = last = 0;
  // A lone instant gets a second of room, and every span a margin, so that no mark sits on
  // the lane's edge.
  if (last - first < 1e4) last = first + 1e7;
  const double margin = (last - first) * 0.015;
  return {first - margin, last + margin};
}

TimelinePlot::~TimelinePlot() { file_.Discard(); }

HRESULT TimelinePlot::Open(const std::string &path) {
  error_.clear();
  if (HRESULT hr = file_.Open(path); FAILED(hr)) {
    error_ = file_.Error();
    return hr;
  }
  return S_OK;
}

void TimelinePlot::Attach(FileSourceFilter *source, FileRenderer *video, FileRenderer *audio) {
  for (FileSourcePin *pin : {source->VideoPin(), source->AudioPin()})
    if (pin) pin->SetDecodeTrace(trace_);
  if (video) video->SetDecodeTrace(trace_, TraceLane::VideoOut);
  if (audio) audio->SetDecodeTrace(trace_, TraceLane::AudioOut);
}

void TimelinePlot::WatchDecoders(IBaseFilter *video, IBaseFilter *audio) {
  trace_->WatchDecoders(video, audio);
}

HRESULT TimelinePlot::Write(const std::string &title) {
  std::vector<uint8_t> png;
  trace_->Finish();
  if (!Draw(trace_->Snapshot(), title, &png, &error_)) {
    file_.Discard();
    return E_FAIL;
  }
  if (HRESULT hr = file_.Write(png.data(), png.size()); FAILED(hr)) {
    error_ = file_.Error();
    file_.Discard();
    return hr;
  }
  if (HRESULT hr = file_.Complete(); FAILED(hr)) {
    error_ = file_.Error();
    return hr;
  }
  return S_OK;
}

#ifndef TAVRIMO_TIMELINE_PLOT

bool TimelinePlot::Draw(const TraceSnapshot &, const std::string &, std::vector<uint8_t> *,
                        std::string *error) {
  *error = "this build has no cairo to draw with";
  return false;
}

#else

#ifdef __SANITIZE_ADDRESS__
// fontconfig, through which cairo finds the font for the text, loses what it parsed of its
// configuration and the patterns cairo's font cache had it copy: nothing points at them at
// exit. The AddressSanitizer build's leak check lets them be, in every program that draws.
extern "C" const char *__lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

namespace {

using Lane = TimelinePlot::Lane;
using Band = TimelinePlot::Band;
using Colour = TimelinePlot::Colour;

constexpr uint32_t kCanvas = 0xFFFFFF;
constexpr uint32_t kLaneBackground = 0xF3F4F6;
constexpr uint32_t kGrid = 0xDCDCDC;
constexpr uint32_t kInk = 0x202020;
constexpr uint32_t kQuiet = 0x6A6A6A;
// What a lane says in place of marks; blended into the lane's ground, it passes through no
// mark's colour.
constexpr uint32_t kNotice = 0x55606E;
constexpr const char *kFont = "DejaVu Sans";

// Where each entry of a lane lies on the time axis: at its own time when it has one; else in
// order between the timed entries around it, at their average spacing beyond the first or
// the last; a lane without any time is spread over the whole axis.
std::vector<double> Positions(const std::vector<TraceEntry> &entries,
                              const TimelinePlot::TimeAxis &axis) {
  const size_t count = entries.size();
  std::vector<double> at(count);
  std::vector<size_t> timed;
  for (size_t i = 0; i < count; ++i)
    if (entries[i].sample.hasStart) timed.push_back(i);
  auto time = [&](size_t i) { return static_cast<double>(entries[i].sample.start); };
  if (timed.empty()) {
    for (size_t i = 0; i < count; ++i)
      at[i] = axis.first + (axis.last - axis.first) * (static_cast<double>(i) + 0.5) /
                               static_cast<double>(count);
    return at;
  }
  const double step = timed.size() > 1 ? (time(timed.back()) - time(timed.front())) /
                                             static_cast<double>(timed.back() - timed.front())
                                       : 0.0;
  size_t next = 0; // the first timed entry at or after i
  for (size_t i = 0; i < count; ++i) {
    while (next < timed.size() && timed[next] < i) ++next;
    if (next < timed.size() && timed[next] == i) {
      at[i] = time(i);
    } else if (next == 0) {
      at[i] = time(timed[0]) - static_cast<double>(timed[0] - i) * step;
    } else if (next == timed.size()) {
      at[i] = time(timed.back()) + static_cast<double>(i - timed.back()) * step;
    } else {
      const size_t before = timed[next - 1], after = timed[next];
      at[i] = time(before) + (time(after) - time(before)) * static_cast<double>(i - before) /
                                 static_cast<double>(after - before);
    }
  }
  return at;
}

// Ticks as wide as their spacing leaves room for, so that neighbours stay apart: three pixels
// in a sparse lane, one in a crowded one.
int TickWidth(const std::vector<double> &at, const TimelinePlot::TimeAxis &axis) {
  if (at.empty()) return 1;
  const auto [low, high] = std::minmax_element(at.begin(), at.end());
  const double spacing = static_cast<double>(axis.Column(*high) - axis.Column(*low) + 1) /
                         static_cast<double>(at.size());
  return spacing >= 8 ? 3 : spacing >= 4 ? 2 : 1;
}

std::string Bytes(double bytes) {
  char text[32];
  if (bytes < 1024)
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  else if (bytes < 1024.0 * 1024)
    std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024);
  else
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024));
  return text;
}

std::string Counted(size_t count, const char *one, const char *many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

class Canvas {
public:
  explicit Canvas(cairo_t *cr) : cr_(cr) {}

  void Fill(int left, int top, int right, int bottom, uint32_t colour) {
    if (right <= left || bottom <= top) return;
    Source(colour);
    cairo_rectangle(cr_, left, top, right - left, bottom - top);
    cairo_fill(cr_);
  }
  // align: -1 from x, 0 centred on x, 1 ending at x; y is the baseline.
  double Text(double x, double y, const std::string &text, double size, uint32_t colour,
              bool bold = false, int align = -1) {
    cairo_select_font_face(cr_, kFont, CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr_, size);
    cairo_text_extents_t extents;
    cairo_text_extents(cr_, text.c_str(), &extents);
    const double width = extents.x_advance;
    if (align == 0)
      x -= width / 2;
    else if (align > 0)
      x -= width;
    Source(colour);
    cairo_move_to(cr_, x, y);
    cairo_show_text(cr_, text.c_str());
    return width;
  }
  double TextWidth(const std::string &text, double size) {
    cairo_select_font_face(cr_, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr_, size);
    cairo_text_extents_t extents;
    cairo_text_extents(cr_, text.c_str(), &extents);
    return extents.x_advance;
  }

private:
  void Source(uint32_t colour) {
    cairo_set_source_rgb(cr_, ((colour >> 16) & 0xFF) / 255.0, ((colour >> 8) & 0xFF) / 255.0,
                         (colour & 0xFF) / 255.0);
  }
  cairo_t *cr_;
};

// The lane's name and what it counts, in the margin on its left.
void LaneLabel(Canvas &canvas, Band band, const std::vector<std::string> &lines) {
  double y = band.top + 18;
  for (size_t i = 0; i < lines.size(); ++i) {
    canvas.Text(12, y, lines[i], i == 0 ? 13 : 11, i == 0 ? kInk : kQuiet, i == 0);
    y += i == 0 ? 17 : 15;
  }
}

void Notice(Canvas &canvas, Band band, const std::string &text) {
  canvas.Text((TimelinePlot::kPlotLeft + TimelinePlot::kPlotRight) / 2.0,
              (band.top + band.bottom) / 2.0 + 4, text, 12, kNotice, false, 0);
}

// One lane of samples: a tick for each (as high as it is long, against the lane's longest),
// a mark above it for a sync point, and the lane's whole height in the discontinuity colour
// where one begins.
void DrawSamples(Canvas &canvas, Lane lane, const std::vector<TraceEntry> &entries,
                 const TimelinePlot::TimeAxis &axis, uint32_t colour,
                 const std::vector<std::string> &label) {
  const Band band = TimelinePlot::LaneBand(lane);
  LaneLabel(canvas, band, label);
  if (entries.empty()) {
    Notice(canvas, band, "no samples");
    return;
  }
  struct ColumnMarks {
    LONG longest = -1;
    bool timed = false, sync = false, discontinuity = false;
  };
  std::vector<ColumnMarks> columns(kPlotWidth);
  const std::vector<double> at = Positions(entries, axis);
  const int width = TickWidth(at, axis);
  LONG longest = 1;
  for (const TraceEntry &entry : entries) longest = std::max(longest, entry.sample.length);
  for (size_t i = 0; i < entries.size(); ++i) {
    const SampleRecord &sample = entries[i].sample;
    const int first = axis.Column(at[i]) - TimelinePlot::kPlotLeft;
    for (int c = first; c < std::min(first + width, kPlotWidth); ++c) {
      ColumnMarks &marks = columns[c];
      marks.longest = std::max(marks.longest, sample.length);
      marks.timed = marks.timed || sample.hasStart;
      marks.sync = marks.sync || sample.syncPoint;
    }
    if (sample.discontinuity)
      for (int c = std::max(first - 1, 0); c < std::min(first + 2, kPlotWidth); ++c)
        columns[c].discontinuity = true;
  }
  const Band ticks = TimelinePlot::TickRows(lane), syncs = TimelinePlot::SyncRows(lane);
  const int room = ticks.bottom - ticks.top;
  for (int c = 0; c < kPlotWidth; ++c) {
    const ColumnMarks &marks = columns[c];
    const int x = TimelinePlot::kPlotLeft + c;
    if (marks.longest >= 0) {
      const int height = std::max(
          2, static_cast<int>(std::lround(static_cast<double>(marks.longest) / longest * room)));
      canvas.Fill(x, ticks.bottom - height, x + 1, ticks.bottom,
                  marks.timed ? colour : Colour::kUntimed);
    }
    if (marks.sync) canvas.Fill(x, syncs.top, x + 1, syncs.bottom, Colour::kSync);
    if (marks.discontinuity) canvas.Fill(x, band.top, x + 1, band.bottom, Colour::kDiscontinuity);
  }
  canvas.Text(TimelinePlot::kPlotRight + 8, band.top + 22, "longest", 11, kQuiet);
  canvas.Text(TimelinePlot::kPlotRight + 8, band.top + 37, Bytes(longest), 11, kQuiet);
}

// A value over time as steps: each holds from its column to the next one's. -1: no value.
struct Steps {
  std::vector<double> value = std::vector<double>(kPlotWidth, -1);
  double highest = 0;

  void Add(int column, double v) {
    double &at = value[column - TimelinePlot::kPlotLeft];
    at = std::max(at, v);
    highest = std::max(highest, v);
  }
  // The columns that hold a value, in order.
  std::vector<int> Points() const {
    std::vector<int> points;
    for (int c = 0; c < kPlotWidth; ++c)
      if (value[c] >= 0) points.push_back(c);
    return points;
  }
};

// The video decoder's queue (a line, in samples) over its parser's fill (an area, in bytes),
// each as it stood after each sample the decoder was given.
void DrawBuffers(Canvas &canvas, const TraceSnapshot &trace, const TimelinePlot::TimeAxis &axis) {
  const Band band = TimelinePlot::LaneBand(Lane::Buffers);
  const std::vector<TraceEntry> &entries = trace[TraceLane::VideoIn];
  const std::vector<double> at = Positions(entries, axis);
  Steps queue, parser;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].queuedSamples < 0) continue;
    const int column = axis.Column(at[i]);
    queue.Add(column, entries[i].queuedSamples);
    parser.Add(column, static_cast<double>(std::max<LONGLONG>(entries[i].parserBytes, 0)));
  }
  const std::vector<int> points = queue.Points();
  std::vector<std::string> label = {"video decoder", "queue and parser"};
  if (points.empty()) {
    LaneLabel(canvas, band, label);
    Notice(canvas, band,
           entries.empty() ? "no samples" : "the video decoder does not say what it holds");
    return;
  }
  const LONG limit = trace.limits.queuedSamples;
  // Against the queue's limit once it comes near it, so that a full queue reads as full.
  const bool showLimit = limit > 0 && queue.highest * 2 >= limit;
  const double queueScale =
      std::max({queue.highest, showLimit ? static_cast<double>(limit) : 0.0, 1.0});
  const double parserScale = std::max(parser.highest, 1.0);
  const int bottom = band.bottom - 4, room = band.bottom - band.top - 12;
  auto y = [&](double value, double scale) {
    return bottom - static_cast<int>(std::lround(value / scale * room));
  };
  label.push_back("queue: up to " +
                  Counted(static_cast<size_t>(queue.highest), "sample", "samples"));
  label.push_back("parser: up to " + Bytes(parser.highest));
  LaneLabel(canvas, band, label);

  const int end = kPlotWidth;
  for (size_t i = 0; i < points.size(); ++i) {
    const int from = points[i],
              to = i + 1 < points.size() ? points[i + 1] : std::min(from + 3, end);
    const int x0 = TimelinePlot::kPlotLeft + from, x1 = TimelinePlot::kPlotLeft + to;
    if (parser.value[from] > 0)
      canvas.Fill(x0, y(parser.value[from], parserScale), x1, bottom, Colour::kParser);
  }
  if (showLimit) {
    const int line = y(limit, queueScale);
    for (int x = TimelinePlot::kPlotLeft; x < TimelinePlot::kPlotRight; x += 10)
      canvas.Fill(x, line, std::min(x + 5, TimelinePlot::kPlotRight), line + 1, Colour::kQueue);
    canvas.Text(TimelinePlot::kPlotRight + 8, line + 4, "limit " + std::to_string(limit), 11,
                Colour::kQueue);
  }
  for (size_t i = 0; i < points.size(); ++i) {
    const int from = points[i],
              to = i + 1 < points.size() ? points[i + 1] : std::min(from + 3, end);
    const int x0 = TimelinePlot::kPlotLeft + from, x1 = TimelinePlot::kPlotLeft + to;
    const int level = y(queue.value[from], queueScale);
    canvas.Fill(x0, level - 1, x1 + 1, level + 1, Colour::kQueue);
    if (i + 1 < points.size()) {
      const int nextLevel = y(queue.value[to], queueScale);
      canvas.Fill(x1, std::min(level, nextLevel) - 1, x1 + 1, std::max(level, nextLevel) + 1,
                  Colour::kQueue);
    }
  }
  if (!showLimit)
    canvas.Text(TimelinePlot::kPlotRight + 8, band.top + 22,
                Counted(static_cast<size_t>(queue.highest), "sample", "samples"), 11,
                Colour::kQueue);
  canvas.Text(TimelinePlot::kPlotRight + 8, band.top + 52, Bytes(parser.highest), 11, 0xB0701A);
}

// A mark where a decoder's count of dropped or concealed frames rose, as high as the rise
// against the largest one; the totals in the margin.
void DrawLosses(Canvas &canvas, const TraceSnapshot &trace, const TimelinePlot::TimeAxis &axis) {
  const Band band = TimelinePlot::LaneBand(Lane::Losses);
  std::vector<std::string> label = {"dropped or", "concealed"};
  for (const bool video : {true, false}) {
    const std::vector<TraceEntry> &entries =
        trace[video ? TraceLane::VideoOut : TraceLane::AudioOut];
    const std::vector<double> at = Positions(entries, axis);
    std::vector<long> rise(kPlotWidth, 0);
    long before = 0, total = 0, largest = 0;
    bool told = false;
    auto count = [&](long lost, double time) {
      told = true;
      // A count that went down belongs to a new run of the decoder.
      if (lost > before) {
        long &r = rise[axis.Column(time) - TimelinePlot::kPlotLeft];
        r += lost - before;
        largest = std::max(largest, r);
        total += lost - before;
      }
      before = lost;
    };
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].framesLost >= 0) count(entries[i].framesLost, at[i]);
    // Lost after the last sample delivered: at the last sample the decoder was given, which
    // it could make nothing more of.
    const long last = video ? trace.videoFramesLost : trace.audioFramesLost;
    const std::vector<TraceEntry> &given = trace[video ? TraceLane::VideoIn : TraceLane::AudioIn];
    if (last >= 0) {
      const std::vector<double> givenAt = Positions(given, axis);
      count(last, !givenAt.empty() ? givenAt.back() : !at.empty() ? at.back() : axis.last);
    }
    const Band rows = TimelinePlot::LossRows(video);
    const char *what = video ? "pictures" : "audio frames";
    if (!told && entries.empty() && given.empty()) {
      label.push_back(video ? "no video" : "no audio");
      continue;
    }
    if (!told) {
      if (!entries.empty())
        canvas.Text((TimelinePlot::kPlotLeft + TimelinePlot::kPlotRight) / 2.0, rows.bottom - 6,
                    std::string("the decoder does not count its lost ") + what, 11, kNotice, false,
                    0);
      label.push_back(std::string(what) + ": not told");
      continue;
    }
    label.push_back(video ? Counted(static_cast<size_t>(total), "picture", "pictures")
                          : Counted(static_cast<size_t>(total), "audio frame", "audio frames"));
    const int room = rows.bottom - rows.top;
    for (int c = 0; c < kPlotWidth; ++c) {
      if (rise[c] == 0) continue;
      const int height = static_cast<int>(std::lround(
          room * (0.35 + 0.65 * static_cast<double>(rise[c]) / static_cast<double>(largest))));
      const int x = TimelinePlot::kPlotLeft + c;
      canvas.Fill(std::max(x - 1, TimelinePlot::kPlotLeft), rows.bottom - height,
                  std::min(x + 2, TimelinePlot::kPlotRight), rows.bottom,
                  video ? Colour::kVideoLoss : Colour::kAudioLoss);
    }
  }
  LaneLabel(canvas, band, label);
  canvas.Text(TimelinePlot::kPlotRight + 8, TimelinePlot::LossRows(true).bottom - 4, "pictures", 11,
              Colour::kVideoLoss);
  canvas.Text(TimelinePlot::kPlotRight + 8, TimelinePlot::LossRows(false).bottom - 4,
              "audio frames", 11, Colour::kAudioLoss);
}

// A step of 1, 2 or 5 times a power of ten that gives about ten labels.
double AxisStep(double seconds) {
  const double rough = seconds / 10;
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  for (double factor : {1.0, 2.0, 5.0})
    if (factor * power >= rough) return factor * power;
  return 10 * power;
}

void DrawAxis(Canvas &canvas, const TimelinePlot::TimeAxis &axis) {
  const double first = axis.first / 1e7, last = axis.last / 1e7;
  const double step = AxisStep(last - first);
  const int decimals = std::max(0, -static_cast<int>(std::floor(std::log10(step) + 1e-9)));
  const int bottom = kBands[5].bottom;
  canvas.Fill(TimelinePlot::kPlotLeft, bottom, TimelinePlot::kPlotRight, bottom + 1, kInk);
  // Counted in whole steps, and never more than there is room for: times far from zero with a
  // short span between them would not add up step by step.
  const double firstStep = std::ceil(first / step);
  for (int n = 0; n < 40 && (firstStep + n) * step <= last; ++n) {
    const double t = (firstStep + n) * step;
    const int x = axis.Column(t * 1e7);
    // The grid goes under the marks: drawn before them, in every lane.
    for (const Band &band : kBands) canvas.Fill(x, band.top, x + 1, band.bottom, kGrid);
    canvas.Fill(x, bottom + 1, x + 1, bottom + 7, kInk);
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, std::abs(t) < step / 2 ? 0.0 : t);
    canvas.Text(x, bottom + 22, text, 12, kInk, false, 0);
  }
  canvas.Text((TimelinePlot::kPlotLeft + TimelinePlot::kPlotRight) / 2.0, bottom + 46,
              "stream time (s)", 13, kInk, true, 0);
}

// Swatches and their meaning, in rows across the top.
void DrawLegend(Canvas &canvas) {
  const struct {
    uint32_t colour;
    const char *text;
  } items[] = {{Colour::kVideo, "video sample (height: size)"},
               {Colour::kAudio, "audio sample (height: size)"},
               {Colour::kSync, "sync point"},
               {Colour::kDiscontinuity, "discontinuity"},
               {Colour::kUntimed, "no time (placed in order)"},
               {Colour::kQueue, "queue depth (samples)"},
               {Colour::kParser, "parser fill (bytes)"},
               {Colour::kVideoLoss, "pictures dropped or concealed"},
               {Colour::kAudioLoss, "audio frames dropped or concealed"}};
  double x = 12;
  int y = 58;
  for (const auto &item : items) {
    const double width = 18 + canvas.TextWidth(item.text, 12) + 22;
    if (x + width > TimelinePlot::kWidth - 12) {
      x = 12;
      y += 20;
    }
    canvas.Fill(static_cast<int>(x), y - 10, static_cast<int>(x) + 12, y, item.colour);
    canvas.Text(x + 18, y, item.text, 12, kInk);
    x += width;
  }
}

// The text as cairo takes it: valid UTF-8 (a file name need not be; each byte that does not
// fit is shown as '?'), and no longer than `most` characters, its start left out beyond that.
std::string Printable(const std::string &text, size_t most) {
  std::vector<std::string> characters;
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    if (byte >= 0x20 && byte < 0x7F)
      length = 1;
    else if (byte >= 0xC2 && byte <= 0xDF)
      length = 2;
    else if (byte >= 0xE0 && byte <= 0xEF)
      length = 3;
    else if (byte >= 0xF0 && byte <= 0xF4)
      length = 4;
    bool valid = length > 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k)
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (valid && length > 2) {
      // No overlong forms, no surrogates, nothing past U+10FFFF.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      valid = !(byte == 0xE0 && next < 0xA0) && !(byte == 0xED && next >= 0xA0) &&
              !(byte == 0xF0 && next < 0x90) && !(byte == 0xF4 && next >= 0x90);
    }
    characters.push_back(valid ? text.substr(i, length) : "?");
    i += valid ? length : 1;
  }
  std::string printable = characters.size() > most ? "..." : "";
  for (size_t i = characters.size() > most ? characters.size() - (most - 3) : 0;
       i < characters.size(); ++i)
    printable += characters[i];
  return printable;
}

cairo_status_t AppendPng(void *closure, const unsigned char *data, unsigned int length) {
  auto *png = static_cast<std::vector<uint8_t> *>(closure);
  png->insert(png->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

struct SurfaceDeleter {
  void operator()(cairo_surface_t *surface) const { cairo_surface_destroy(surface); }
};
struct ContextDeleter {
  void operator()(cairo_t *cr) const { cairo_destroy(cr); }
};

} // namespace

bool TimelinePlot::Draw(const TraceSnapshot &trace, const std::string &title,
                        std::vector<uint8_t> *png, std::string *error) {
  std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    *error = cairo_status_to_string(cairo_surface_status(surface.get()));
    return false;
  }
  std::unique_ptr<cairo_t, ContextDeleter> cr(cairo_create(surface.get()));
  // Marks fall on whole pixels in exact colours; only the text is smoothed.
  cairo_set_antialias(cr.get(), CAIRO_ANTIALIAS_NONE);
  Canvas canvas(cr.get());
  canvas.Fill(0, 0, kWidth, kHeight, kCanvas);

  const TimeAxis axis = AxisFor(trace);
  const auto &videoIn = trace[TraceLane::VideoIn], &videoOut = trace[TraceLane::VideoOut];
  const auto &audioIn = trace[TraceLane::AudioIn], &audioOut = trace[TraceLane::AudioOut];
  canvas.Text(12, 30, "Timeline of " + Printable(title, 80), 18, kInk, true);
  canvas.Text(kWidth - 12, 30,
              "video: " + std::to_string(videoIn.size()) + " in, " +
                  std::to_string(videoOut.size()) +
                  " out    audio: " + std::to_string(audioIn.size()) + " in, " +
                  std::to_string(audioOut.size()) + " out",
              13, kQuiet, false, 1);
  DrawLegend(canvas);
  for (const Band &band : kBands)
    canvas.Fill(kPlotLeft, band.top, kPlotRight, band.bottom, kLaneBackground);
  DrawAxis(canvas, axis);

  auto samplesLabel = [](const char *name, const char *where,
                         const std::vector<TraceEntry> &entries) {
    std::vector<std::string> lines = {name, where, Counted(entries.size(), "sample", "samples")};
    if (!entries.empty() && std::none_of(entries.begin(), entries.end(),
                                         [](const TraceEntry &e) { return e.sample.hasStart; }))
      lines.push_back("no times: in order");
    return lines;
  };
  DrawSamples(canvas, Lane::VideoIn, videoIn, axis, Colour::kVideo,
              samplesLabel("video in", "into the decoder", videoIn));
  DrawSamples(canvas, Lane::VideoOut, videoOut, axis, Colour::kVideo,
              samplesLabel("video out", "out of the decoder", videoOut));
  DrawSamples(canvas, Lane::AudioIn, audioIn, axis, Colour::kAudio,
              samplesLabel("audio in", "into the decoder", audioIn));
  DrawSamples(canvas, Lane::AudioOut, audioOut, axis, Colour::kAudio,
              samplesLabel("audio out", "out of the decoder", audioOut));
  DrawBuffers(canvas, trace, axis);
  DrawLosses(canvas, trace, axis);
  canvas.Text(12, kHeight - 14,
              "Times are the samples' own. A sample without one is drawn grey, in its order "
              "between its neighbours. The decoders' state is as they told it after each sample.",
              11, kQuiet);

  cairo_surface_flush(surface.get());
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
    *error = cairo_status_to_string(cairo_status(cr.get()));
    return false;
  }
  png->clear();
  const cairo_status_t written = cairo_surface_write_to_png_stream(surface.get(), AppendPng, png);
  if (written != CAIRO_STATUS_SUCCESS) {
    *error = cairo_status_to_string(written);
    return false;
  }
  return true;
}

#endif

} // namespace tavrimo::host
