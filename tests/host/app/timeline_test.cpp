// The timeline picture, read back with cairo: drawn from a trace made up to hold every kind of
// mark at known times, and from real runs of tavrimo-decode on whole, damaged, cut and started
// streams, each mark looked for by its colour in its lane.
#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "DecodeProgram.h"
#include "Reference.h"
#include "app/TimelinePlot.h"

namespace tavrimo::host::test {
namespace {

using tavrimo::test::FixturePath;
using Lane = TimelinePlot::Lane;
using Band = TimelinePlot::Band;
using Colour = TimelinePlot::Colour;

constexpr double kSecond = 1e7;

// A PNG as cairo reads it, and where its colours lie.
class Picture {
public:
  explicit Picture(const std::string &path)
      : surface_(cairo_image_surface_create_from_png(path.c_str())) {}
  explicit Picture(const std::vector<uint8_t> &png) {
    Reader reader{png, 0};
    surface_ = cairo_image_surface_create_from_png_stream(Read, &reader);
  }
  ~Picture() { cairo_surface_destroy(surface_); }
  Picture(const Picture &) = delete;
  Picture &operator=(const Picture &) = delete;

  bool Valid() const { return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS; }
  int Width() const { return cairo_image_surface_get_width(surface_); }
  int Height() const { return cairo_image_surface_get_height(surface_); }

  uint32_t At(int x, int y) const {
    const unsigned char *row = cairo_image_surface_get_data(surface_) +
                               static_cast<size_t>(y) * cairo_image_surface_get_stride(surface_);
    uint32_t pixel;
    std::memcpy(&pixel, row + static_cast<size_t>(x) * 4, 4);
    return pixel & 0xFFFFFF;
  }
  // Pixels of the colour in column x, rows [rows.top, rows.bottom).
  int InColumn(uint32_t colour, int x, Band rows) const {
    int n = 0;
    for (int y = rows.top; y < rows.bottom; ++y) n += Same(At(x, y), colour);
    return n;
  }
  // The columns of the plot in which the colour appears within the rows.
  std::vector<int> Columns(uint32_t colour, Band rows) const {
    std::vector<int> columns;
    for (int x = TimelinePlot::kPlotLeft; x < TimelinePlot::kPlotRight; ++x)
      if (InColumn(colour, x, rows) > 0) columns.push_back(x);
    return columns;
  }

private:
  struct Reader {
    const std::vector<uint8_t> &bytes;
    size_t at;
  };
  static cairo_status_t Read(void *closure, unsigned char *data, unsigned int length) {
    auto *reader = static_cast<Reader *>(closure);
    if (reader->bytes.size() - reader->at < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, reader->bytes.data() + reader->at, length);
    reader->at += length;
    return CAIRO_STATUS_SUCCESS;
  }
  static bool Same(uint32_t a, uint32_t b) {
    for (int shift : {0, 8, 16})
      if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) >
          2)
        return false;
    return true;
  }

  cairo_surface_t *surface_ = nullptr;
};

// True when a sync point is marked where the lane's discontinuity is: a decoder is given a
// stream from a key frame on. The discontinuity's mark covers the sync mark but for its last
// column.
bool BeginsAtASyncPoint(const Picture &picture, Lane lane) {
  const std::vector<int> jumps =
      picture.Columns(Colour::kDiscontinuity, TimelinePlot::LaneBand(lane));
  if (jumps.empty()) return false;
  for (int x = jumps.front(); x <= jumps.back() + 2; ++x)
    if (picture.InColumn(Colour::kSync, x, TimelinePlot::SyncRows(lane)) > 0) return true;
  return false;
}

// The widest run of plot columns between the first and the last that holds none of `columns`.
int WidestGap(const std::vector<int> &columns) {
  int widest = 0;
  for (size_t i = 1; i < columns.size(); ++i)
    widest = std::max(widest, columns[i] - columns[i - 1] - 1);
  return widest;
}

// ---- Drawn from a trace made up for it ----------------------------------------------------

TraceEntry Sample(double seconds, LONG length, bool sync = false, bool discontinuity = false) {
  TraceEntry entry;
  entry.sample.hasStart = entry.sample.hasStop = true;
  entry.sample.start = static_cast<REFERENCE_TIME>(seconds * kSecond);
  entry.sample.stop = entry.sample.start + 10000;
  entry.sample.length = length;
  entry.sample.syncPoint = sync;
  entry.sample.discontinuity = discontinuity;
  return entry;
}

// Pictures every 40 ms over two seconds but for a gap from 0.96 s to 1.52 s, where the stream
// starts again with a discontinuity; each twelfth (0, 0.48, 0.96 and 1.96 s) a key frame four
// times as long as the rest; one piece without a time half way between the samples at 0.48 s
// and 0.52 s. The pictures come out 20 ms later; the decoder counts 2 lost at 0.82 s, 1 more
// at 1.62 s and 1 more after the last picture came out. The queue and the parser hold
// something from 0.2 s to 0.4 s only.
struct MadeUpTrace {
  TraceSnapshot trace;
  std::vector<double> times; // of the pictures given to the decoder, in seconds

  MadeUpTrace() {
    auto &in = trace.lanes[static_cast<size_t>(TraceLane::VideoIn)];
    auto &out = trace.lanes[static_cast<size_t>(TraceLane::VideoOut)];
    for (int n = 0; n < 50; ++n) {
      if (n > 24 && n < 38) continue;
      const double t = n * 0.04;
      const bool key = times.size() % 12 == 0;
      times.push_back(t);
      TraceEntry entry = Sample(t, key ? 20000 : 5000, key, n == 0 || n == 38);
      entry.queuedSamples = n >= 5 && n < 10 ? 30 : 0;
      entry.parserBytes = n >= 5 && n < 10 ? 8000 : 0;
      in.push_back(entry);
      if (n == 12) in.push_back(TraceEntry{}); // no time
      TraceEntry picture = Sample(t + 0.02, 518400, true);
      picture.framesLost = n >= 40 ? 3 : n >= 20 ? 2 : 0;
      out.push_back(picture);
    }
    trace.limits.queuedSamples = 200;
    trace.videoFramesLost = 4;
  }
};

TEST(TimelinePlot, EachMarkOfATraceIsWhereItsTimeIs) {
  const MadeUpTrace made;
  std::vector<uint8_t> png;
  std::string error;
  ASSERT_TRUE(TimelinePlot::Draw(made.trace, "made up", &png, &error)) << error;
  const Picture picture(png);
  ASSERT_TRUE(picture.Valid());
  EXPECT_EQ(picture.Width(), TimelinePlot::kWidth);
  EXPECT_EQ(picture.Height(), TimelinePlot::kHeight);
  const TimelinePlot::TimeAxis axis = TimelinePlot::AxisFor(made.trace);
  auto column = [&](double seconds) { return axis.Column(seconds * kSecond); };
  // The axis holds every sample, with some room on either side.
  EXPECT_LT(axis.first, 0);
  EXPECT_GT(axis.last, 1.98 * kSecond + 10000);
  EXPECT_GT(column(0), TimelinePlot::kPlotLeft);
  EXPECT_LT(column(1.98), TimelinePlot::kPlotRight - 1);

  const Band ticks = TimelinePlot::TickRows(Lane::VideoIn);
  const Band syncs = TimelinePlot::SyncRows(Lane::VideoIn);
  const Band band = TimelinePlot::LaneBand(Lane::VideoIn);
  // A key frame's tick fills the rows, the others' a quarter of them; only key frames are
  // marked as sync points.
  const int room = ticks.bottom - ticks.top;
  EXPECT_EQ(picture.InColumn(Colour::kVideo, column(0.48), ticks), room);
  EXPECT_EQ(picture.InColumn(Colour::kVideo, column(0.08), ticks), std::lround(room / 4.0));
  EXPECT_EQ(picture.InColumn(Colour::kSync, column(0.48), syncs), syncs.bottom - syncs.top);
  EXPECT_EQ(picture.InColumn(Colour::kSync, column(0.08), syncs), 0);
  // Every picture has its tick (three columns wide, the first two under a discontinuity's
  // mark where there is one); none lies in the gap.
  for (double t : made.times)
    EXPECT_GT(picture.InColumn(Colour::kVideo, column(t) + 2, ticks), 0) << t;
  const std::vector<int> drawn = picture.Columns(Colour::kVideo, ticks);
  EXPECT_TRUE(std::none_of(drawn.begin(), drawn.end(),
                           [&](int x) { return x > column(0.96) + 2 && x < column(1.52) - 1; }));
  EXPECT_GE(WidestGap(drawn), column(1.52) - column(0.96) - 4);
  // The piece without a time, in grey half way between its neighbours.
  EXPECT_GT(picture.InColumn(Colour::kUntimed, column(0.50), ticks), 0);
  EXPECT_EQ(picture.Columns(Colour::kUntimed, ticks).size(), 3u);
  // The discontinuities cross the whole lane where the stream begins and where it begins again,
  // and nowhere else.
  const std::vector<int> jumps = picture.Columns(Colour::kDiscontinuity, band);
  EXPECT_EQ(picture.InColumn(Colour::kDiscontinuity, column(1.52), band), band.bottom - band.top);
  EXPECT_EQ(picture.InColumn(Colour::kDiscontinuity, column(0), band), band.bottom - band.top);
  EXPECT_TRUE(std::all_of(jumps.begin(), jumps.end(), [&](int x) {
    return std::abs(x - column(0)) <= 1 || std::abs(x - column(1.52)) <= 1;
  }));
  EXPECT_TRUE(
      picture.Columns(Colour::kDiscontinuity, TimelinePlot::LaneBand(Lane::VideoOut)).empty());
  // No sound in the trace, none in its lanes.
  for (const Lane lane : {Lane::AudioIn, Lane::AudioOut})
    EXPECT_TRUE(picture.Columns(Colour::kAudio, TimelinePlot::LaneBand(lane)).empty());

  // Losses: marks where the count rose, the largest rise full height, and the one after the
  // last picture at the last sample given.
  const Band video = TimelinePlot::LossRows(true);
  const std::vector<int> lost = picture.Columns(Colour::kVideoLoss, video);
  std::set<int> expected;
  for (double t : {0.82, 1.62, 1.96})
    for (int dx = -1; dx <= 1; ++dx) expected.insert(column(t) + dx);
  EXPECT_EQ(std::set<int>(lost.begin(), lost.end()), expected);
  EXPECT_EQ(picture.InColumn(Colour::kVideoLoss, column(0.82), video), video.bottom - video.top);
  EXPECT_LT(picture.InColumn(Colour::kVideoLoss, column(1.62), video), video.bottom - video.top);
  EXPECT_GT(picture.InColumn(Colour::kVideoLoss, column(1.62), video), 0);
  EXPECT_TRUE(picture.Columns(Colour::kAudioLoss, TimelinePlot::LossRows(false)).empty());

  // The queue's line and the parser's fill: the fill only from 0.2 s to 0.4 s, the line raised
  // there above where it lies elsewhere.
  const Band buffers = TimelinePlot::LaneBand(Lane::Buffers);
  const std::vector<int> filled = picture.Columns(Colour::kParser, buffers);
  ASSERT_FALSE(filled.empty());
  // The queue's rise at 0.2 s covers the fill's first column.
  EXPECT_LE(std::abs(filled.front() - column(0.2)), 1);
  EXPECT_EQ(filled.back(), column(0.4) - 1);
  auto lineRow = [&](int x) {
    for (int y = buffers.top; y < buffers.bottom; ++y)
      if (picture.InColumn(Colour::kQueue, x, {y, y + 1})) return y;
    return -1;
  };
  ASSERT_GE(lineRow(column(0.1)), 0);
  ASSERT_GE(lineRow(column(0.3)), 0);
  EXPECT_LT(lineRow(column(0.3)), lineRow(column(0.1)) - 5);
}

// Nothing to draw is a picture without marks; a title that is no text cairo takes (a file name
// of any bytes) does not stop it.
TEST(TimelinePlot, AnEmptyTraceIsAnEmptyPicture) {
  std::vector<uint8_t> png;
  std::string error;
  ASSERT_TRUE(TimelinePlot::Draw(
      TraceSnapshot{}, "nothing \xff\xc3(\xed\xa0\x80\n" + std::string(300, 'x'), &png, &error))
      << error;
  const Picture picture(png);
  ASSERT_TRUE(picture.Valid());
  EXPECT_EQ(picture.Width(), TimelinePlot::kWidth);
  for (const Lane lane :
       {Lane::VideoIn, Lane::VideoOut, Lane::AudioIn, Lane::AudioOut, Lane::Buffers, Lane::Losses})
    for (uint32_t colour :
         {Colour::kVideo, Colour::kAudio, Colour::kDiscontinuity, Colour::kUntimed, Colour::kQueue,
          Colour::kParser, Colour::kVideoLoss, Colour::kAudioLoss})
      EXPECT_TRUE(picture.Columns(colour, TimelinePlot::LaneBand(lane)).empty());
}

// ---- Drawn by tavrimo-decode -----------------------------------------------------------------

std::string WriteFile(const DecodeEnvironment &env, const std::string &name,
                      const std::vector<uint8_t> &bytes) {
  const std::string path = env.Path(name);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

// ps_mp2.mpg with every 4th kilobyte overwritten from 20000 on and its end cut off, as the
// damaged-file test of tavrimo-decode makes it.
std::string Damaged(const DecodeEnvironment &env) {
  std::vector<uint8_t> bytes = tavrimo::test::ReadFile(FixturePath("ps_mp2.mpg"));
  for (size_t at = 20000; at + 512 < bytes.size(); at += 4096)
    std::fill(bytes.begin() + at, bytes.begin() + at + 512, static_cast<uint8_t>(0x5A));
  bytes.resize(bytes.size() - 3000);
  return WriteFile(env, "damaged.mpg", bytes);
}

// ps_mp2.mpg without its middle third: whole packs gone, the times after them jump.
std::string Cut(const DecodeEnvironment &env) {
  std::vector<uint8_t> bytes = tavrimo::test::ReadFile(FixturePath("ps_mp2.mpg"));
  const size_t pack = 2048, from = bytes.size() / 3 / pack * pack,
               to = bytes.size() * 2 / 3 / pack * pack;
  bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(from),
              bytes.begin() + static_cast<std::ptrdiff_t>(to));
  return WriteFile(env, "cut.mpg", bytes);
}

// The run's picture, which must be there and be whole.
struct Drawn {
  ProgramResult run;
  std::unique_ptr<Picture> picture;
};

Drawn DrawRun(const DecodeEnvironment &env, std::vector<std::string> args,
              const std::string &name) {
  Drawn drawn;
  args.insert(args.end(), {"--quiet", "--threads", "1", "--timeline", env.Path(name)});
  drawn.run = env.Decode(args);
  drawn.picture = std::make_unique<Picture>(env.Path(name));
  return drawn;
}

TEST(TimelineRun, WhatEachStreamShows) {
  DecodeEnvironment env;
  ASSERT_TRUE(env.Ready()) << env.Problem();
  const struct {
    const char *what;
    std::vector<std::string> args;
    bool video, audio, lostPictures, lostSound;
  } cases[] = {
      {"whole", {FixturePath("ps_mp2.mpg")}, true, true, false, false},
      {"damaged", {Damaged(env)}, true, true, true, true},
      {"a VOB in packets",
       {FixturePath("vob_lpcm.vob"), "--delivery", "packets"},
       true,
       true,
       false,
       false},
      {"sound alone", {FixturePath("mp2_48k.mp2")}, false, true, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Drawn drawn = DrawRun(env, c.args, "timeline.png");
    ASSERT_EQ(drawn.run.status, 0) << drawn.run.err;
    const Picture &picture = *drawn.picture;
    ASSERT_TRUE(picture.Valid());
    EXPECT_EQ(picture.Width(), 1600);
    EXPECT_EQ(picture.Height(), 900);
    for (const auto &[lane, colour, shown] :
         {std::tuple{Lane::VideoIn, Colour::kVideo, c.video},
          std::tuple{Lane::VideoOut, Colour::kVideo, c.video},
          std::tuple{Lane::AudioIn, Colour::kAudio, c.audio},
          std::tuple{Lane::AudioOut, Colour::kAudio, c.audio}}) {
      const std::vector<int> ticks = picture.Columns(colour, TimelinePlot::TickRows(lane));
      EXPECT_EQ(!ticks.empty(), shown) << static_cast<int>(lane);
      // Each run gives a decoder its stream from a key frame on, as a discontinuity, and has
      // no other; sound has its first sample there.
      if (!shown || (lane != Lane::VideoIn && lane != Lane::AudioIn)) continue;
      const std::vector<int> jumps =
          picture.Columns(Colour::kDiscontinuity, TimelinePlot::LaneBand(lane));
      ASSERT_FALSE(jumps.empty());
      EXPECT_LE(jumps.back() - jumps.front(), 2);
      EXPECT_TRUE(BeginsAtASyncPoint(picture, lane));
      if (lane == Lane::AudioIn) {
        EXPECT_LE(jumps.front(), ticks.front() + 1);
      }
    }
    // The video decoder said what it held, through its interface, after each sample it took.
    EXPECT_EQ(!picture.Columns(Colour::kQueue, TimelinePlot::LaneBand(Lane::Buffers)).empty(),
              c.video);
    EXPECT_EQ(!picture.Columns(Colour::kVideoLoss, TimelinePlot::LossRows(true)).empty(),
              c.lostPictures);
    EXPECT_EQ(!picture.Columns(Colour::kAudioLoss, TimelinePlot::LossRows(false)).empty(),
              c.lostSound);
  }
}

// Where a stream jumps, its lanes are empty: the widest gap between the ticks of a stream
// whose middle third is gone is many times the widest of the whole stream.
TEST(TimelineRun, AJumpInTheStreamLeavesAGap) {
  DecodeEnvironment env;
  ASSERT_TRUE(env.Ready()) << env.Problem();
  const Drawn whole = DrawRun(env, {FixturePath("ps_mp2.mpg")}, "whole.png");
  const Drawn cut = DrawRun(env, {Cut(env)}, "cut.png");
  ASSERT_EQ(whole.run.status, 0) << whole.run.err;
  ASSERT_EQ(cut.run.status, 0) << cut.run.err;
  ASSERT_TRUE(whole.picture->Valid() && cut.picture->Valid());
  // The cut took video: the file holds its sound ahead of its pictures.
  for (const Lane lane : {Lane::VideoIn, Lane::VideoOut}) {
    SCOPED_TRACE(static_cast<int>(lane));
    const uint32_t colour = Colour::kVideo;
    const int wholeGap = WidestGap(whole.picture->Columns(colour, TimelinePlot::TickRows(lane)));
    const int cutGap = WidestGap(cut.picture->Columns(colour, TimelinePlot::TickRows(lane)));
    EXPECT_GT(wholeGap, 0);
    EXPECT_GT(cutGap, 4 * wholeGap);
  }
}

// After a start time the decoders are given the stream from the key frame before it: the
// discontinuity marks where that is (the pictures shown before that key frame, which follow it,
// lie to its left), and the axis begins about there, not at the stream's start.
TEST(TimelineRun, AStartTimeShowsWhereTheRunBegan) {
  DecodeEnvironment env;
  ASSERT_TRUE(env.Ready()) << env.Problem();
  const Drawn started = DrawRun(env, {FixturePath("ps_mp2.mpg"), "--start", "0.5"}, "started.png");
  ASSERT_EQ(started.run.status, 0) << started.run.err;
  ASSERT_TRUE(started.picture->Valid());
  for (const auto &[lane, colour] :
       {std::pair{Lane::VideoIn, Colour::kVideo}, std::pair{Lane::AudioIn, Colour::kAudio},
        std::pair{Lane::AudioOut, Colour::kAudio}}) {
    SCOPED_TRACE(static_cast<int>(lane));
    const std::vector<int> ticks = started.picture->Columns(colour, TimelinePlot::TickRows(lane));
    const std::vector<int> jumps =
        started.picture->Columns(Colour::kDiscontinuity, TimelinePlot::LaneBand(lane));
    ASSERT_FALSE(ticks.empty());
    ASSERT_FALSE(jumps.empty());
    EXPECT_TRUE(BeginsAtASyncPoint(*started.picture, lane));
    EXPECT_LE(jumps.back() - jumps.front(), 2);
    if (lane != Lane::VideoIn) {
      EXPECT_LE(jumps.front(), ticks.front() + 1);
    }
  }
  // Half the stream over the same width: the pictures' ticks lie twice as far apart as they do
  // for the whole stream.
  const Drawn whole = DrawRun(env, {FixturePath("ps_mp2.mpg")}, "whole.png");
  ASSERT_TRUE(whole.picture->Valid());
  const std::vector<int> all =
      whole.picture->Columns(Colour::kVideo, TimelinePlot::TickRows(Lane::VideoIn));
  const std::vector<int> half =
      started.picture->Columns(Colour::kVideo, TimelinePlot::TickRows(Lane::VideoIn));
  ASSERT_GT(all.size(), 10u);
  ASSERT_GT(half.size(), 10u);
  EXPECT_GT(WidestGap(half), WidestGap(all) * 3 / 2);
}

// Chunks carry no times: the samples given to the decoder are drawn in grey, in their order.
TEST(TimelineRun, SamplesWithoutTimesAreDrawnInOrder) {
  DecodeEnvironment env;
  ASSERT_TRUE(env.Ready()) << env.Problem();
  const Drawn drawn =
      DrawRun(env, {FixturePath("m2v_480p_b.m2v"), "--delivery", "chunks:8192"}, "chunks.png");
  ASSERT_EQ(drawn.run.status, 0) << drawn.run.err;
  ASSERT_TRUE(drawn.picture->Valid());
  const Band ticks = TimelinePlot::TickRows(Lane::VideoIn);
  const size_t chunks = (std::filesystem::file_size(FixturePath("m2v_480p_b.m2v")) + 8191) / 8192;
  EXPECT_TRUE(drawn.picture->Columns(Colour::kVideo, ticks).empty());
  const std::vector<int> grey = drawn.picture->Columns(Colour::kUntimed, ticks);
  ASSERT_FALSE(grey.empty());
  // Spread evenly over the axis: each chunk a tick of its own.
  size_t runs = 1;
  for (size_t i = 1; i < grey.size(); ++i) runs += grey[i] != grey[i - 1] + 1;
  EXPECT_EQ(runs, chunks);
  // The pictures that came out do carry times.
  EXPECT_FALSE(
      drawn.picture->Columns(Colour::kVideo, TimelinePlot::TickRows(Lane::VideoOut)).empty());
}

// A run that fails leaves neither the picture nor a temporary file behind; one that succeeds
// replaces what was there.
TEST(TimelineRun, AFailedRunLeavesNoPicture) {
  DecodeEnvironment env;
  ASSERT_TRUE(env.Ready()) << env.Problem();
  const std::string dir = env.Path("out");
  std::filesystem::create_directory(dir);
  const std::string path = dir + "/t.png";
  const ProgramResult failed =
      env.Decode({FixturePath("ps_mp2.mpg"), "--timeline", path}, "", env.EmptyRegistry());
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::ofstream(path) << "old";
  const ProgramResult run = env.Decode({FixturePath("ps_mp2.mpg"), "--quiet", "--timeline", path});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Picture(path).Valid());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            1);
}

} // namespace
} // namespace tavrimo::host::test
