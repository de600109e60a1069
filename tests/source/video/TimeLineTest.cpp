// The decoder's time line in a graph: picture times that start again at a seek, while running
// and while paused; the discontinuity on the picture of the sample that carried it; untimed
// pictures at the stream's own rate; and a picture size that changes inside a stream, in every
// delivery.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "Reference.h"
#include "StreamGraph.h"

namespace tavrimo::test {
namespace {

using testfilters::TestSample;
using testfilters::TimedSample;

constexpr REFERENCE_TIME kSecond = 10000000;

// The first frame at or after `from` that begins with a sequence header: where a seek or a
// splice can start the stream.
size_t KeyFrameFrom(const Stream &stream, size_t from) {
  const auto headers = stream.SequenceHeaderFrames();
  const auto found =
      std::find_if(headers.begin(), headers.end(), [&](size_t i) { return i >= from; });
  EXPECT_NE(found, headers.end());
  return found == headers.end() ? 0 : *found;
}

// A frame of the rate, to the nearest 100 ns.
REFERENCE_TIME FrameOf(AVRational rate) { return av_rescale(kSecond, rate.den, rate.num); }

// A fixture with its frame time, its frames' display positions, and a key frame past its first
// few frames, where a seek or a break can start the stream again.
struct KeyedStream {
  explicit KeyedStream(const char *file)
      : stream(file), frame(FrameOf(stream.info.frameRate)),
        positions(DisplayPositions(stream.frames)), key(KeyFrameFrom(stream, 5)) {
    EXPECT_EQ(positions.size(), stream.frames.size());
  }
  // Where a demultiplexer stamps frame i: at its display position's time from the start.
  REFERENCE_TIME TimeOf(size_t i) const { return positions[i] * frame; }
  const Stream stream;
  const REFERENCE_TIME frame;
  const std::vector<int> positions;
  const size_t key;
};

// What the decoder gives for the samples, in I420, in a paused graph, up to the end of stream.
std::vector<RecordedPicture> DecodeSamples(const CMediaType &input,
                                           const std::vector<TestSample> &samples) {
  size_t largest = 0;
  for (const TestSample &sample : samples) largest = std::max(largest, sample.bytes.size());
  VideoGraph graph(input, largest, MEDIASUBTYPE_IYUV);
  EXPECT_EQ(graph.Connect(), S_OK);
  EXPECT_EQ(graph.Pause(), S_OK);
  for (const TestSample &sample : samples) EXPECT_EQ(graph.feed->Push(sample), S_OK);
  EXPECT_EQ(graph.feed->EndOfStream(), S_OK);
  EXPECT_TRUE(graph.renderer->WaitForEndOfStream(1, kPatience));
  EXPECT_EQ(graph.Stop(), S_OK);
  return graph.renderer->Samples();
}

// A seek as a platform splitter makes it, while the graph runs and while it is paused: a flush,
// a new segment, and the stream again from the key frame before the seek point, stamped from
// -0.4 s, after times up to the end of the stream. The pictures after the seek take the times
// of the samples it delivered, the first marked as a discontinuity, whatever came before.
TEST(Seek, PictureTimesStartAgainAtTheNewSegment) {
  constexpr REFERENCE_TIME kAfterSeek = -4000000;
  constexpr REFERENCE_TIME kSeekPoint = 2 * kSecond;
  for (const char *file : {"m2v_noB.m2v", "m2v_closed_gop.m2v"}) {
    for (const bool running : {true, false}) {
      SCOPED_TRACE(std::string(file) + (running ? ", running" : ", paused"));
      const KeyedStream keyed(file);
      const Stream &stream = keyed.stream;
      const VideoReference tail = stream.TailReference(keyed.key);

      Running run(stream, 0);
      ASSERT_EQ(running ? run.graph.Run() : run.graph.Pause(), S_OK);
      for (size_t i = 0; i < stream.frames.size(); ++i) {
        const REFERENCE_TIME t = keyed.TimeOf(i);
        ASSERT_EQ(run.graph.feed->Push(stream.frames[i], t, t + keyed.frame), S_OK) << i;
      }
      ASSERT_TRUE(run.graph.renderer->WaitForSamples(stream.frames.size() / 2, kPatience));
      ASSERT_EQ(run.graph.feed->BeginFlush(), S_OK);
      ASSERT_EQ(run.graph.feed->EndFlush(), S_OK);
      ASSERT_EQ(run.graph.feed->NewSegment(kSeekPoint, 60 * kSecond, 1.0), S_OK);
      for (size_t i = keyed.key; i < stream.frames.size(); ++i) {
        const REFERENCE_TIME t = kAfterSeek + keyed.TimeOf(i) - keyed.TimeOf(keyed.key);
        ASSERT_EQ(run.graph.feed->Push(stream.frames[i], t, t + keyed.frame), S_OK) << i;
      }
      run.Finish();

      const auto pictures = run.graph.renderer->Samples();
      std::vector<RecordedPicture> after;
      for (const auto &picture : pictures)
        if (picture.flushesBefore == 1) after.push_back(picture);
      ASSERT_GT(pictures.size(), after.size());
      ASSERT_EQ(after.size(), tail.pictures.size());
      for (size_t j = 0; j < after.size(); ++j) {
        SCOPED_TRACE(j);
        EXPECT_EQ(after[j].start, kAfterSeek + static_cast<REFERENCE_TIME>(j) * keyed.frame);
        EXPECT_EQ(after[j].discontinuity, j == 0);
        EXPECT_TRUE(after[j].bytes == tail.pictures[j]);
      }
      // The segment went downstream once, after the flush and before the pictures it begins.
      const auto segments = run.graph.renderer->Segments();
      ASSERT_EQ(segments.size(), 1u);
      EXPECT_EQ(segments[0].start, kSeekPoint);
      EXPECT_EQ(run.graph.renderer->SamplesAt("segment"),
                std::vector<size_t>{pictures.size() - after.size()});
    }
  }
}

// A sample marked as a discontinuity, where the stream's times jump: the picture of the frame
// that begins in it carries the flag, whichever later step delivers that picture, as does the
// first picture of the run; no other does. As whole frames, or as pieces of several frames
// each, a piece beginning where the key frame begins.
TEST(Discontinuity, MarksThePictureOfTheSampleThatCarriedIt) {
  constexpr REFERENCE_TIME kJump = 5 * kSecond;
  for (const char *file : {"m2v_noB.m2v", "m2v_closed_gop.m2v"}) {
    for (const bool pieces : {false, true}) {
      SCOPED_TRACE(std::string(file) + (pieces ? ", pieces of 4096 bytes" : ", frames"));
      const KeyedStream keyed(file);
      const Stream &stream = keyed.stream;
      const VideoReference reference = DecodeVideoReference(stream.path);

      std::vector<TestSample> samples;
      if (pieces) {
        std::vector<uint8_t> before, from;
        for (size_t i = 0; i < stream.frames.size(); ++i) {
          std::vector<uint8_t> &part = i < keyed.key ? before : from;
          part.insert(part.end(), stream.frames[i].begin(), stream.frames[i].end());
        }
        for (auto &piece : CutFixed(before, 4096)) samples.push_back(TestSample{piece});
        const size_t first = samples.size();
        for (auto &piece : CutFixed(from, 4096)) samples.push_back(TestSample{piece});
        samples[first].discontinuity = true;
      } else {
        for (size_t i = 0; i < stream.frames.size(); ++i) {
          const REFERENCE_TIME t = keyed.TimeOf(i) + (i >= keyed.key ? kJump : 0);
          samples.push_back(TimedSample(stream.frames[i], t, t + keyed.frame));
          samples.back().discontinuity = i == keyed.key;
        }
      }
      const auto pictures = DecodeSamples(stream.InputType(), samples);
      ASSERT_EQ(pictures.size(), reference.pictures.size());
      for (size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE(i);
        const auto shown = static_cast<int>(i);
        const bool jumped = shown >= keyed.positions[keyed.key];
        EXPECT_EQ(pictures[i].discontinuity, i == 0 || shown == keyed.positions[keyed.key]);
        EXPECT_TRUE(pictures[i].bytes == reference.pictures[i]);
        if (!pieces) {
          EXPECT_EQ(pictures[i].start,
                    static_cast<REFERENCE_TIME>(i) * keyed.frame + (jumped ? kJump : 0));
        }
      }
    }
  }
}

// Every sequence header's frame_rate_code set to 15, which the standard reserves: the stream
// then says no rate.
std::vector<uint8_t> WithoutRate(std::vector<uint8_t> bytes) {
  for (const size_t at : FindStartCodes(bytes, 0xB3))
    if (at + 8 <= bytes.size()) bytes[at + 7] |= 0x0F;
  return bytes;
}

// Pictures delivered without times, as a plain file reader or a demultiplexer's untimed
// packets bring them, follow the stream's own rate: each starts a frame of the rate its
// sequence header gives after the one before, to the 100 ns unit, whatever the input type's
// average frame time says; where the stream gives no rate, that average frame time; where
// neither does, the height's rule. A later sequence header's rate is followed from its
// pictures on.
TEST(UntimedPictures, FollowTheStreamsOwnRate) {
  struct Part {
    const char *file;
    REFERENCE_TIME frame; // as the case expects it
  };
  struct Case {
    const char *what;
    std::vector<Part> parts;
    REFERENCE_TIME avgTimePerFrame; // of the input type
    bool withoutRate = false;
  };
  const Case cases[] = {
      {"1080i at 29.97, the type agreeing", {{"m2v_1080i_2997.m2v", 333667}}, 333667},
      {"720p at 59.94, the type saying 25", {{"m2v_720p_5994.m2v", 166833}}, 400000},
      {"1080p at 23.976, the type saying nothing", {{"m2v_1080p_23976.m2v", 417083}}, 0},
      {"no rate in the stream: the type's", {{"m2v_1080p_23976.m2v", 417083}}, 417083, true},
      {"no rate in the stream or the type: 25 for 720 lines",
       {{"m2v_720p_5994.m2v", 400000}},
       0,
       true},
      {"25, then 29.97 from a later sequence header",
       {{"m2v_1080i.m2v", 400000}, {"m2v_1080i_2997.m2v", 333667}},
       400000},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> bytes;
    std::vector<REFERENCE_TIME> starts;
    std::vector<std::vector<uint8_t>> expected;
    VideoStreamInfo info;
    REFERENCE_TIME at = 0;
    for (const Part &part : c.parts) {
      const std::string path = FixturePath(part.file);
      info = ProbeVideo(path);
      const VideoReference reference = DecodeVideoReference(path);
      // The case's frame is the stream's own, as libavcodec reads it, unless it says none.
      if (!c.withoutRate) {
        EXPECT_EQ(part.frame, FrameOf(reference.frameRate)) << part.file;
      }
      // Each picture starts where the one before it ended, at its own part's rate.
      for (const auto &picture : reference.pictures) {
        starts.push_back(at);
        at += part.frame;
        expected.push_back(picture);
      }
      const std::vector<uint8_t> file =
          c.withoutRate ? WithoutRate(ReadFile(path)) : ReadFile(path);
      bytes.insert(bytes.end(), file.begin(), file.end());
    }
    for (const bool frames : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (frames ? ", whole frames" : ", pieces of 4096 bytes"));
      const auto pictures = DecodeSamples(
          MpegVideoType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, info.width, info.height,
                        c.avgTimePerFrame),
          testfilters::UntimedSamples(frames ? CutFrames(bytes, AV_CODEC_ID_MPEG2VIDEO)
                                             : CutFixed(bytes, 4096)));
      ASSERT_EQ(pictures.size(), starts.size());
      for (size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pictures[i].start, starts[i]);
        EXPECT_TRUE(pictures[i].bytes == expected[i]);
      }
    }
  }
}

// Two recordings of different picture sizes joined end to end into one elementary stream: the
// pictures of both parts, each as the reference decodes its own part (the second scaled to the
// negotiated size, as the decoder scales it), whether the stream comes as whole frames, in
// pieces, or as frames with their times, which then rise a frame at a time.
TEST(ResolutionChange, EveryDeliveryGivesThePicturesOfBothParts) {
  const std::pair<const char *, const char *> joins[] = {{"m2v_noB.m2v", "m2v_576i.m2v"},
                                                         {"m2v_576i.m2v", "m2v_noB.m2v"}};
  for (const auto &[first, second] : joins) {
    const VideoStreamInfo firstInfo = ProbeVideo(FixturePath(first));
    const VideoStreamInfo secondInfo = ProbeVideo(FixturePath(second));
    ASSERT_NE(firstInfo.width, secondInfo.width);
    ASSERT_EQ(FrameOf(firstInfo.frameRate), FrameOf(secondInfo.frameRate));
    const REFERENCE_TIME frame = FrameOf(firstInfo.frameRate);
    std::vector<std::vector<uint8_t>> expected = DecodeVideoReference(FixturePath(first)).pictures;
    for (const auto &picture : DecodeVideoReference(FixturePath(second)).pictures)
      expected.push_back(
          Scaled(picture, secondInfo.width, secondInfo.height, firstInfo.width, firstInfo.height));
    std::vector<uint8_t> joined = ReadFile(FixturePath(first));
    const std::vector<uint8_t> tail = ReadFile(FixturePath(second));
    joined.insert(joined.end(), tail.begin(), tail.end());
    const auto frames = CutFrames(joined, AV_CODEC_ID_MPEG2VIDEO);
    const std::vector<int> positions = DisplayPositions(frames);
    ASSERT_EQ(positions.size(), frames.size());

    for (const char *delivery : {"frames", "pieces", "timed frames"}) {
      SCOPED_TRACE(std::string(first) + " then " + second + ", " + delivery);
      const bool timed = std::string(delivery) == "timed frames";
      std::vector<TestSample> samples;
      if (std::string(delivery) == "pieces") {
        for (auto &piece : CutFixed(joined, 4096)) samples.push_back(TestSample{piece});
      } else {
        for (size_t i = 0; i < frames.size(); ++i) {
          const REFERENCE_TIME t = positions[i] * frame;
          samples.push_back(timed ? TimedSample(frames[i], t, t + frame) : TestSample{frames[i]});
        }
      }
      const auto pictures =
          DecodeSamples(FixtureInputType(false, firstInfo.width, firstInfo.height), samples);
      ASSERT_EQ(pictures.size(), expected.size());
      for (size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(pictures[i].bytes == expected[i]);
        EXPECT_EQ(pictures[i].start, static_cast<REFERENCE_TIME>(i) * frame);
      }
    }
  }
}

} // namespace
} // namespace tavrimo::test
