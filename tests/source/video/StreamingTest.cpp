// The decoder streaming in a graph: time stamps, flush and resynchronisation, quality skips,
// end of stream, stops while a thread is blocked, renderer-attached layouts and a connection
// the decoder has no format for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Reference.h"
#include "StreamGraph.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace tavrimo::test {
namespace {

using namespace std::chrono_literals;

TEST(TimeStamps, TimedSampleFollowedByUntimedOnes) {
  const struct {
    const char *file;
    REFERENCE_TIME duration;
    bool reorders; // B-pictures: the first frames give no picture at once
  } cases[] = {{"m2v_noB.m2v", 400000, false}, {"m2v_480p_b.m2v", 333667, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    const Stream stream(c.file);
    DebugCapture debug;
    Running running(stream, 3);
    ASSERT_EQ(running.graph.Pause(), S_OK);
    const REFERENCE_TIME start = 5000000000LL;
    ASSERT_EQ(running.graph.feed->Push(stream.frames[0], start, start + 1), S_OK);
    running.SendAll(stream, 1);
    running.Finish();
    const auto pictures = running.graph.renderer->Samples();
    ASSERT_EQ(pictures.size(), stream.frames.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(pictures[i].timeResult, S_OK);
      EXPECT_EQ(pictures[i].start, start + static_cast<REFERENCE_TIME>(i) * c.duration);
      EXPECT_EQ(pictures[i].stop, pictures[i].start.value_or(0) + 10000);
      EXPECT_TRUE(pictures[i].sync);
      EXPECT_EQ(pictures[i].bytes.size(),
                static_cast<size_t>(stream.info.width * stream.info.height * 2));
    }
    // Reordering holds pictures back at the start: those decode steps give none.
    if (c.reorders) {
      EXPECT_GT(debug.Count("the sample is not parsed, skip it\n"), 0);
    }
  }
}

TEST(TimeStamps, EachPictureTakesTheTimeOfTheSampleItBeganIn) {
  const Stream stream("m2v_noB.m2v");
  Running running(stream, 0);
  ASSERT_EQ(running.graph.Pause(), S_OK);
  std::vector<REFERENCE_TIME> sampleTimes;
  for (size_t i = 0; i < stream.frames.size(); ++i) {
    const REFERENCE_TIME t = 100000000 + static_cast<REFERENCE_TIME>(i) * 1000000;
    sampleTimes.push_back(t);
    ASSERT_EQ(running.graph.feed->Push(stream.frames[i], t, t + 400000), S_OK);
  }
  running.Finish();
  const auto pictures = running.graph.renderer->Samples();
  ASSERT_EQ(pictures.size(), stream.frames.size());
  // Without B-pictures display order is decode order: picture i is frame i, with its time.
  for (size_t i = 0; i < pictures.size(); ++i) EXPECT_EQ(pictures[i].start, sampleTimes[i]) << i;
}

// Samples come in decode order stamped with their pictures' presentation times, as a
// demultiplexer stamps them: the pictures come out in display order, their times rising.
TEST(TimeStamps, BPictureStreamsComeOutWithTimesInDisplayOrder) {
  const Stream stream("m2v_480p_b.m2v");
  const VideoReference reference = DecodeVideoReference(stream.path);
  const std::vector<int> positions = DisplayPositions(stream.frames);
  ASSERT_EQ(positions.size(), stream.frames.size());
  ASSERT_NE(positions[1], 1); // a B-picture stream reorders
  const REFERENCE_TIME base = 6000000, duration = 333667;
  Running running(stream, 0);
  ASSERT_EQ(running.graph.Pause(), S_OK);
  for (size_t i = 0; i < stream.frames.size(); ++i) {
    const REFERENCE_TIME t = base + positions[i] * duration;
    ASSERT_EQ(running.graph.feed->Push(stream.frames[i], t, t + duration), S_OK);
  }
  running.Finish();
  const auto pictures = running.graph.renderer->Samples();
  ASSERT_EQ(pictures.size(), reference.pictures.size());
  for (size_t i = 0; i < pictures.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pictures[i].start, base + static_cast<REFERENCE_TIME>(i) * duration);
    EXPECT_TRUE(pictures[i].bytes == reference.pictures[i]);
  }
}

TEST(Flush, ResynchronisesAtTheNextSequenceHeader) {
  for (const char *file : {"m2v_noB.m2v", "m2v_480p_b.m2v", "m2v_open_gop.m2v"}) {
    SCOPED_TRACE(file);
    const Stream stream(file);
    const auto headers = stream.SequenceHeaderFrames();
    // A sequence header late enough for pictures to flow before the flush.
    const auto later =
        std::find_if(headers.begin(), headers.end(), [](size_t i) { return i >= 5; });
    ASSERT_NE(later, headers.end());
    const size_t resume = *later;
    const VideoReference tail = stream.TailReference(resume);

    Running running(stream, 0);
    ASSERT_EQ(running.graph.Pause(), S_OK);
    running.SendAll(stream, 0, resume - 1);
    ASSERT_TRUE(running.graph.renderer->WaitForSamples(1, kPatience));
    ASSERT_EQ(running.graph.feed->BeginFlush(), S_OK);
    ASSERT_EQ(running.graph.feed->EndFlush(), S_OK);
    // From the middle of a group of pictures: nothing until the sample with the header.
    running.SendAll(stream, resume - 2);
    running.Finish();

    std::vector<std::vector<uint8_t>> after;
    for (const auto &picture : running.graph.renderer->Samples())
      if (picture.flushesBefore == 1) after.push_back(picture.bytes);
    ASSERT_EQ(after.size(), tail.pictures.size());
    for (size_t i = 0; i < after.size(); ++i) EXPECT_TRUE(after[i] == tail.pictures[i]) << i;
  }
}

TEST(Flush, DropsThePictureOnItsWayWhileDownstreamHoldsTheLastOne) {
  // While the renderer holds one picture in Receive, the worker decodes the next one and waits
  // to hand it over. A flush releases the one held; the next one, handed over once the
  // delivery is done, belongs to the time before the flush and is dropped. After the flush only
  // the stream from its next sequence header arrives.
  const Stream stream("m2v_noB.m2v");
  const auto headers = stream.SequenceHeaderFrames();
  const auto later = std::find_if(headers.begin(), headers.end(), [](size_t i) { return i >= 10; });
  ASSERT_NE(later, headers.end());
  const size_t resume = *later;
  const VideoReference reference = DecodeVideoReference(stream.path);
  const VideoReference tail = stream.TailReference(resume);

  Running running(stream, 0);
  running.graph.renderer->BlockReceive(true, BlockPoint::AfterRecording);
  ASSERT_EQ(running.graph.Pause(), S_OK);
  running.SendAll(stream, 0, resume);
  ASSERT_TRUE(running.graph.renderer->WaitUntilBlocked(kPatience));
  // The worker takes samples until it waits for the delivery thread.
  size_t queued = Access::QueueLength(*running.graph.decoder);
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(30ms);
    const size_t now = Access::QueueLength(*running.graph.decoder);
    if (now == queued) break;
    queued = now;
  }
  EXPECT_EQ(running.graph.renderer->SampleCount(), 1u);

  ASSERT_EQ(running.graph.feed->BeginFlush(), S_OK);
  ASSERT_EQ(running.graph.feed->EndFlush(), S_OK);
  running.graph.renderer->BlockReceive(false);
  running.SendAll(stream, resume);
  running.Finish();

  const auto pictures = running.graph.renderer->Samples();
  std::vector<std::vector<uint8_t>> before, after;
  for (const auto &picture : pictures)
    (picture.flushesBefore == 0 ? before : after).push_back(picture.bytes);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_TRUE(before[0] == reference.pictures[0]);
  ASSERT_EQ(after.size(), tail.pictures.size());
  for (size_t i = 0; i < after.size(); ++i) EXPECT_TRUE(after[i] == tail.pictures[i]) << i;
  EXPECT_EQ(running.graph.renderer->SamplesAt("eos"), std::vector<size_t>{pictures.size()});
}

TEST(Flush, RepeatedRunsStopsAndFlushes) {
  const Stream stream("m2v_noB.m2v");
  const VideoReference reference = DecodeVideoReference(stream.path);
  Running running(stream, 0);
  size_t seen = 0;
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_EQ(running.graph.Pause(), S_OK);
    running.SendAll(stream, 0, 8);
    ASSERT_TRUE(running.graph.renderer->WaitForSamples(seen + 2, kPatience));
    ASSERT_EQ(running.graph.feed->BeginFlush(), S_OK);
    ASSERT_EQ(running.graph.feed->EndFlush(), S_OK);
    running.SendAll(stream);
    ASSERT_EQ(running.graph.feed->EndOfStream(), S_OK);
    ASSERT_TRUE(running.graph.renderer->WaitForEndOfStream(cycle + 1, kPatience));
    ASSERT_EQ(running.graph.Stop(), S_OK);

    const auto pictures = running.graph.renderer->Samples();
    std::vector<std::vector<uint8_t>> before, after;
    for (size_t i = seen; i < pictures.size(); ++i)
      (pictures[i].flushesBefore == cycle + 1 ? after : before).push_back(pictures[i].bytes);
    seen = pictures.size();
    ASSERT_LE(before.size(), 8u);
    for (size_t i = 0; i < before.size(); ++i) EXPECT_TRUE(before[i] == reference.pictures[i]) << i;
    EXPECT_TRUE(after == reference.pictures);
  }
}

// A flush with the end of the stream right behind it, as after a seek to the end: the frame
// the parser was building and the picture the decoder held back are from before the flush,
// and the end of stream must not bring them out after it.
TEST(Flush, AnEndOfStreamRightAfterAFlushBringsNothingFromBeforeIt) {
  const struct {
    const char *file;
    size_t sent;
  } cases[] = {
      {"m2v_noB.m2v", 4}, {"m2v_noB.m2v", 7}, {"m2v_480p_b.m2v", 4}, {"m2v_480p_b.m2v", 7}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.file) + ", " + std::to_string(c.sent) + " frames");
    const Stream stream(c.file);
    const VideoReference reference = DecodeVideoReference(stream.path);
    Running running(stream, 0);
    ASSERT_EQ(running.graph.Pause(), S_OK);
    running.SendAll(stream, 0, c.sent);
    // Every picture those frames give before the end: the last frame is still in the parser,
    // the one before it held in the decoder.
    const size_t given = c.sent - 2;
    ASSERT_TRUE(running.graph.renderer->WaitForSamples(given, kPatience));
    ASSERT_EQ(running.graph.feed->BeginFlush(), S_OK);
    ASSERT_EQ(running.graph.feed->EndFlush(), S_OK);
    running.Finish();
    const auto pictures = running.graph.renderer->Samples();
    EXPECT_EQ(running.graph.renderer->EndOfStreamCount(), 1);
    ASSERT_EQ(pictures.size(), given);
    for (size_t i = 0; i < pictures.size(); ++i) {
      EXPECT_EQ(pictures[i].flushesBefore, 0) << i;
      EXPECT_TRUE(pictures[i].bytes == reference.pictures[i]) << i;
    }
  }
}

TEST(Flush, StopEndsAFlushThatWasNeverEnded) {
  const Stream stream("m2v_odd.m2v");
  const VideoReference reference = DecodeVideoReference(stream.path);
  Running running(stream, 0);
  ASSERT_EQ(running.graph.Pause(), S_OK);
  running.SendAll(stream, 0, 3);
  ASSERT_EQ(running.graph.feed->BeginFlush(), S_OK);
  ASSERT_EQ(running.graph.Stop(), S_OK);
  ASSERT_EQ(running.graph.Pause(), S_OK);
  running.SendAll(stream);
  running.Finish();
  EXPECT_EQ(running.graph.renderer->EndOfStreamCount(), 1);
  const auto pictures = running.graph.renderer->Samples();
  ASSERT_GE(pictures.size(), reference.pictures.size());
  const std::vector<RecordedPicture> run(
      pictures.end() - static_cast<std::ptrdiff_t>(reference.pictures.size()), pictures.end());
  EXPECT_TRUE(BytesOf(run) == reference.pictures);
}

TEST(Quality, SkipActsAtTheNextSequenceHeaderAfterAPicture) {
  const Stream stream("m2v_noB.m2v");
  const VideoReference reference = DecodeVideoReference(stream.path);
  const auto headers = stream.SequenceHeaderFrames();
  ASSERT_EQ(headers.size(), 3u);
  const VideoReference tail = stream.TailReference(headers[2]);
  for (const REFERENCE_TIME late : {200000000LL, 200000001LL}) {
    SCOPED_TRACE(late);
    DebugCapture debug;
    Running running(stream, 0);
    ASSERT_EQ(running.graph.Pause(), S_OK);
    Quality q{};
    q.Late = late;
    // Through the output pin, as the renderer sends it.
    ASSERT_EQ(static_cast<IQualityControl *>(running.graph.decoder->GetPin(1))
                  ->Notify(running.graph.renderer.Get(), q),
              S_OK);
    running.SendAll(stream);
    running.Finish();
    const auto pictures = BytesOf(running.graph.renderer->Samples());
    if (late == 200000000LL) {
      EXPECT_EQ(debug.Count("skip\n"), 0);
      EXPECT_TRUE(pictures == reference.pictures);
      continue;
    }
    EXPECT_EQ(debug.Count("skip\n"), 1);
    // The pictures of the first group (less the one held back for reordering), then nothing
    // until the third sequence header, then the stream from there.
    ASSERT_GT(pictures.size(), tail.pictures.size());
    const size_t kept = pictures.size() - tail.pictures.size();
    EXPECT_GE(kept, 1u);
    EXPECT_LE(kept, headers[1]);
    for (size_t i = 0; i < kept; ++i) EXPECT_TRUE(pictures[i] == reference.pictures[i]) << i;
    for (size_t i = 0; i < tail.pictures.size(); ++i)
      EXPECT_TRUE(pictures[kept + i] == tail.pictures[i]) << i;
  }
}

// A new segment follows the samples before it downstream: it does not overtake the pictures
// still queued, which would be read against it.
TEST(NewSegment, GoesDownstreamAfterThePicturesOfTheSamplesBeforeIt) {
  const Stream stream("m2v_noB.m2v");
  Running running(stream, 0);
  ASSERT_EQ(running.graph.Pause(), S_OK);
  running.graph.renderer->BlockReceive(true, BlockPoint::AfterRecording);
  running.SendAll(stream);
  ASSERT_EQ(running.graph.feed->NewSegment(0, 100000000, 1.0), S_OK);
  running.graph.renderer->BlockReceive(false);
  running.Finish();
  const std::vector<size_t> at = running.graph.renderer->SamplesAt("segment");
  ASSERT_EQ(at.size(), 1u);
  // Every picture the decoder gave for the samples before the segment: all but the last two,
  // whose frames the parser ends and the decoder gives up only at the end of the stream.
  EXPECT_GE(at[0], stream.frames.size() - 2);
  EXPECT_EQ(running.graph.renderer->SampleCount(), stream.frames.size());
}

TEST(EndOfStream, DeliveredOnceAfterEveryPicture) {
  const Stream stream("m2v_odd.m2v");
  {
    Running running(stream, 0);
    ASSERT_EQ(running.graph.Pause(), S_OK);
    ASSERT_EQ(running.graph.feed->EndOfStream(), S_OK);
    ASSERT_TRUE(running.graph.renderer->WaitForEndOfStream(1, kPatience));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(running.graph.renderer->EndOfStreamCount(), 1);
    EXPECT_EQ(running.graph.renderer->SampleCount(), 0u);
    EXPECT_EQ(running.graph.Stop(), S_OK);
  }
  {
    Running running(stream, 0);
    ASSERT_EQ(running.graph.Pause(), S_OK);
    running.SendAll(stream);
    running.Finish();
    EXPECT_EQ(running.graph.renderer->SamplesAt("eos"), std::vector<size_t>{stream.frames.size()});
  }
}

TEST(Stop, WhileTheWorkerWaitsForABufferAndUpstreamForRoom) {
  const Stream stream("m2v_480p_b.m2v");
  const auto bytes = ReadFile(stream.path);
  const auto samples = CutFixed(bytes, 64);
  ASSERT_GT(samples.size(), 600u);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Running running(stream, 0, 64);
    running.graph.renderer->HoldSamples(true);
    ASSERT_EQ(running.graph.Pause(), S_OK);
    std::atomic<size_t> sent{0};
    std::thread upstream([&] {
      for (const auto &sample : samples) {
        if (running.graph.feed->Push(sample) != S_OK) break;
        ++sent;
      }
    });
    // The renderer holds both buffers; the worker waits for a third while the queue fills.
    ASSERT_TRUE(running.graph.renderer->WaitForSamples(2, kPatience));
    ASSERT_TRUE(running.graph.renderer->WaitUntilInGetBuffer(kPatience));
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         Access::QueueLength(*running.graph.decoder) < 201 &&
         std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(Access::QueueLength(*running.graph.decoder), 201u);
    std::this_thread::sleep_for(20ms);
    const size_t blockedAt = sent;
    EXPECT_LT(blockedAt, samples.size());
    if (round == 0) {
      // The decoder alone: its stop must free both threads.
      EXPECT_EQ(running.graph.decoder->Stop(), S_OK);
    } else {
      EXPECT_EQ(running.graph.Stop(), S_OK);
    }
    upstream.join();
    EXPECT_EQ(Access::WorkerThread(*running.graph.decoder), nullptr);
    EXPECT_EQ(Access::DeliveryThread(*running.graph.decoder), nullptr);
    EXPECT_EQ(Access::QueueLength(*running.graph.decoder), 0u);
    EXPECT_FALSE(Access::PictureDecoderOf(*running.graph.decoder).HasContext());
    running.graph.renderer->ReleaseHeld();
  }
}

// A start that cannot make one of its threads fails and leaves none running; the next start
// then streams as if nothing had happened.
TEST(Start, AThreadThatCannotBeMadeLeavesNoneRunning) {
  const Stream stream("m2v_noB.m2v");
  const VideoReference reference = DecodeVideoReference(stream.path);
  for (int allowFirst : {0, 1}) {
    SCOPED_TRACE(allowFirst ? "the worker fails" : "the delivery thread fails");
    Running running(stream, 0);
    tavrimo::win32::FailNextThreadCreations(1, allowFirst);
    EXPECT_EQ(running.graph.Pause(), E_OUTOFMEMORY);
    tavrimo::win32::FailNextThreadCreations(0);
    EXPECT_EQ(Access::WorkerThread(*running.graph.decoder), nullptr);
    EXPECT_EQ(Access::DeliveryThread(*running.graph.decoder), nullptr);
    ASSERT_EQ(running.graph.Pause(), S_OK);
    running.SendAll(stream);
    running.Finish();
    EXPECT_EQ(BytesOf(running.graph.renderer->Samples()), reference.pictures);
  }
}

// Stops and a pause called on the filter itself from several threads at once: each runs under
// the filter lock, so no two end the same threads or close the same handles (the thread
// sanitizer watches the handles).
TEST(Stop, TwoStopsAndAPauseAtOnceOnTheFilterItself) {
  const Stream stream("m2v_noB.m2v");
  Running running(stream, 0);
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(running.graph.Pause(), S_OK);
    running.SendAll(stream, 0, 3);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&] { EXPECT_EQ(running.graph.decoder->Stop(), S_OK); });
    threads.emplace_back([&] { running.graph.decoder->Pause(); });
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(running.graph.Stop(), S_OK);
    EXPECT_EQ(Access::WorkerThread(*running.graph.decoder), nullptr);
    EXPECT_EQ(Access::DeliveryThread(*running.graph.decoder), nullptr);
  }
}

TEST(Stop, WhileTheRendererHoldsADelivery) {
  const Stream stream("m2v_noB.m2v");
  Running running(stream, 0);
  running.graph.renderer->BlockReceive(true, BlockPoint::AfterRecording);
  ASSERT_EQ(running.graph.Pause(), S_OK);
  running.SendAll(stream);
  ASSERT_TRUE(running.graph.renderer->WaitUntilBlocked(kPatience));
  EXPECT_EQ(running.graph.Stop(), S_OK);
  EXPECT_EQ(Access::WorkerThread(*running.graph.decoder), nullptr);
  EXPECT_EQ(Access::DeliveryThread(*running.graph.decoder), nullptr);
  // And streams again afterwards.
  running.graph.renderer->BlockReceive(false);
  ASSERT_EQ(running.graph.Pause(), S_OK);
  const size_t before = running.graph.renderer->SampleCount();
  running.SendAll(stream);
  running.Finish();
  EXPECT_EQ(running.graph.renderer->SampleCount() - before, stream.frames.size());
}

TEST(Layout, RendererSurfacesWiderThanThePicture) {
  const Stream stream("m2v_odd.m2v"); // 100 x 60
  ASSERT_EQ(stream.info.width, 100);
  ASSERT_EQ(stream.info.height, 60);
  const struct {
    const char *name;
    int row;
    CMediaType surface;
  } cases[] = {
      {"RGB32 bottom-up", 4,
       VideoInfoType(MEDIASUBTYPE_RGB32, FORMAT_VideoInfo, BitmapHeader(128, 60, 32))},
      {"I420 wider", 0,
       VideoInfoType(MEDIASUBTYPE_IYUV, FORMAT_VideoInfo,
                     BitmapHeader(128, 60, 12, MAKEFOURCC('I', '4', '2', '0')))},
      {"NV12 wider", 5,
       VideoInfoType(MEDIASUBTYPE_NV12, FORMAT_VideoInfo,
                     BitmapHeader(128, 60, 12, MAKEFOURCC('N', 'V', '1', '2')))},
      {"YV12 wider", 6,
       VideoInfoType(MEDIASUBTYPE_YV12, FORMAT_VideoInfo2,
                     BitmapHeader(128, 60, 12, MAKEFOURCC('Y', 'V', '1', '2')))},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const VideoReference reference = DecodeVideoReference(stream.path, ReferenceFormatOfRow(c.row));
    Running running(stream, c.row);
    running.graph.renderer->SetMinimumBufferSize(128 * 60 * 4);
    // The renderer changes its surface before the first picture and keeps it.
    running.graph.renderer->AttachTypeToBuffers(c.surface, 1);
    // Reconnect so that the larger buffers are granted.
    ASSERT_EQ(running.graph.DecoderOutput()->Disconnect(), S_OK);
    running.graph.renderer->Pin()->Disconnect();
    CMediaType offered;
    ASSERT_EQ(running.graph.decoder->GetMediaType(OfferPosition(c.row, false), &offered), S_OK);
    ASSERT_EQ(running.graph.ConnectOutput(&offered), S_OK);
    ASSERT_EQ(running.graph.Pause(), S_OK);
    running.SendAll(stream);
    running.Finish();
    const auto pictures = running.graph.renderer->Samples();
    ASSERT_EQ(pictures.size(), reference.pictures.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
      SCOPED_TRACE(i);
      const auto &got = pictures[i].bytes;
      const auto &want = reference.pictures[i];
      if (c.row == 4) {
        ASSERT_EQ(got.size(), 512u * 60);
        for (size_t r = 0; r < 60; ++r)
          ASSERT_TRUE(std::equal(want.begin() + r * 400, want.begin() + (r + 1) * 400,
                                 got.begin() + (59 - r) * 512))
              << "row " << r;
      } else {
        ASSERT_EQ(got.size(), 128u * 60 + 2 * 64 * 30);
        for (size_t r = 0; r < 60; ++r)
          ASSERT_TRUE(std::equal(want.begin() + r * 100, want.begin() + (r + 1) * 100,
                                 got.begin() + r * 128))
              << "luma row " << r;
        // NV12: one chroma plane of 100-byte rows at the luma stride; the others two of 50 at
        // half of it, YV12's (against the reference's U, V) V first.
        const PictureLayout kind = VideoOutputFormatTable[c.row].layout;
        const bool interleaved = kind == PictureLayout::SemiPlanar420;
        const size_t planes = interleaved ? 1 : 2, rowBytes = interleaved ? 100 : 50;
        const size_t stride = interleaved ? 128 : 64;
        for (size_t plane = 0; plane < planes; ++plane) {
          const size_t from = kind == PictureLayout::Planar420VFirst ? 1 - plane : plane;
          for (size_t r = 0; r < 30; ++r)
            ASSERT_TRUE(std::equal(want.begin() + 6000 + from * 1500 + r * rowBytes,
                                   want.begin() + 6000 + from * 1500 + (r + 1) * rowBytes,
                                   got.begin() + 128 * 60 + plane * stride * 30 + r * stride))
                << "chroma plane " << plane << " row " << r;
        }
      }
    }
  }
}

TEST(Layout, SurfacesTheBufferCannotHoldOrThatHaveNoRows) {
  const Stream stream("m2v_odd.m2v");
  const struct {
    const char *name;
    CMediaType surface;
    bool delivers;
  } cases[] = {
      {"a surface larger than the buffer",
       VideoInfoType(MEDIASUBTYPE_RGB32, FORMAT_VideoInfo, BitmapHeader(256, 60, 32)), true},
      {"a height of 0",
       VideoInfoType(MEDIASUBTYPE_RGB32, FORMAT_VideoInfo, BitmapHeader(100, 0, 32)), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Running running(stream, 4);
    running.graph.renderer->AttachTypeToBuffers(c.surface, 1);
    ASSERT_EQ(running.graph.Pause(), S_OK);
    running.SendAll(stream);
    running.Finish();
    const auto pictures = running.graph.renderer->Samples();
    EXPECT_EQ(running.graph.renderer->EndOfStreamCount(), 1);
    if (!c.delivers) {
      EXPECT_TRUE(pictures.empty());
      continue;
    }
    ASSERT_EQ(pictures.size(), stream.frames.size());
    for (const auto &picture : pictures)
      EXPECT_EQ(static_cast<LONG>(picture.bytes.size()), picture.bufferSize);
  }
}

// The decoder's state through a connection's life: ready once its output connects to a row,
// unconfigured after a stop released its resources, ready again at the next start, and in no
// row once the output connects to a type the table does not have.
TEST(Connection, DecoderStateFollowsConnectionStartAndStop) {
  using State = Access::DecoderState;
  const Stream stream("m2v_odd.m2v");
  VideoGraph graph(stream.InputType(), stream.largest, GUID_NULL);
  EXPECT_EQ(Access::State(*graph.decoder), State::Unconfigured);
  ASSERT_EQ(graph.ConnectInput(), S_OK);
  CMediaType yuy2;
  ASSERT_EQ(graph.decoder->GetMediaType(OfferPosition(3, false), &yuy2), S_OK);
  ASSERT_EQ(graph.ConnectOutput(&yuy2), S_OK);
  EXPECT_EQ(Access::State(*graph.decoder), State::Ready);
  ASSERT_EQ(graph.Pause(), S_OK);
  EXPECT_EQ(Access::State(*graph.decoder), State::Ready);
  ASSERT_EQ(graph.Stop(), S_OK);
  EXPECT_EQ(Access::State(*graph.decoder), State::Unconfigured);
  ASSERT_EQ(graph.Pause(), S_OK);
  EXPECT_EQ(Access::State(*graph.decoder), State::Ready);
  ASSERT_EQ(graph.Stop(), S_OK);
  ASSERT_EQ(graph.DecoderOutput()->Disconnect(), S_OK);
  graph.renderer->Pin()->Disconnect();
  BITMAPINFOHEADER header = BitmapHeader(100, 60, 24);
  header.biSizeImage = 300 * 60;
  CMediaType rgb24 = VideoInfoType(MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, header);
  ASSERT_EQ(graph.ConnectOutput(&rgb24), S_OK);
  EXPECT_EQ(Access::State(*graph.decoder), State::NoOutputRow);
  ASSERT_EQ(graph.Pause(), S_OK);
  EXPECT_EQ(Access::State(*graph.decoder), State::NoOutputRow);
  ASSERT_EQ(graph.Stop(), S_OK);
  EXPECT_EQ(Access::State(*graph.decoder), State::NoOutputRow);
  // A type in a row again: ready, and the stream decodes.
  ASSERT_EQ(graph.DecoderOutput()->Disconnect(), S_OK);
  graph.renderer->Pin()->Disconnect();
  ASSERT_EQ(graph.ConnectOutput(&yuy2), S_OK);
  EXPECT_EQ(Access::State(*graph.decoder), State::Ready);
  ASSERT_EQ(graph.Pause(), S_OK);
  for (const auto &frame : stream.frames) ASSERT_EQ(graph.feed->Push(frame), S_OK);
  ASSERT_EQ(graph.feed->EndOfStream(), S_OK);
  ASSERT_TRUE(graph.renderer->WaitForEndOfStream(1, kPatience));
  ASSERT_EQ(graph.Stop(), S_OK);
  EXPECT_EQ(graph.renderer->SampleCount(), stream.frames.size());
}

TEST(Connection, OutputTypeWithoutARowDecodesNothingAndSaysSo) {
  const Stream stream("m2v_odd.m2v");
  BITMAPINFOHEADER header = BitmapHeader(100, 60, 24);
  header.biSizeImage = 300 * 60;
  CMediaType rgb24 = VideoInfoType(MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, header);
  for (const bool connectedBefore : {false, true}) {
    SCOPED_TRACE(connectedBefore ? "after a connection with a row" : "first connection");
    VideoGraph graph(stream.InputType(), stream.largest, GUID_NULL);
    ASSERT_EQ(graph.ConnectInput(), S_OK);
    if (connectedBefore) {
      CMediaType yuy2;
      ASSERT_EQ(graph.decoder->GetMediaType(OfferPosition(3, false), &yuy2), S_OK);
      ASSERT_EQ(graph.ConnectOutput(&yuy2), S_OK);
      ASSERT_EQ(graph.DecoderOutput()->Disconnect(), S_OK);
      graph.renderer->Pin()->Disconnect();
    }
    ASSERT_EQ(graph.ConnectOutput(&rgb24), S_OK);
    EXPECT_EQ(Access::OutputFormatIndex(*graph.decoder), connectedBefore ? 3 : -1);
    ASSERT_EQ(graph.Pause(), S_OK);
    for (const auto &frame : stream.frames) ASSERT_EQ(graph.feed->Push(frame), S_OK);
    ASSERT_EQ(graph.feed->EndOfStream(), S_OK);
    ASSERT_TRUE(graph.renderer->WaitForEndOfStream(1, kPatience));
    ASSERT_EQ(graph.Stop(), S_OK);
    EXPECT_EQ(graph.renderer->SampleCount(), 0u);
    int aborts = 0;
    for (const auto &event : graph.events.Events()) {
      if (event.code != EC_ERRORABORT) continue;
      ++aborts;
      EXPECT_EQ(static_cast<HRESULT>(event.param1), VFW_E_TYPE_NOT_ACCEPTED);
    }
    EXPECT_EQ(aborts, 1);
  }
}

TEST(Conversion, PictureOfAnotherSizeThanNegotiatedIsScaled) {
  const Stream stream("m2v_odd.m2v"); // 100 x 60, announced as 64 x 48
  const VideoReference reference = DecodeVideoReference(stream.path);
  VideoGraph graph(FixtureInputType(false, 64, 48), stream.largest, MEDIASUBTYPE_IYUV);
  ASSERT_EQ(graph.Connect(), S_OK);
  ASSERT_EQ(graph.Pause(), S_OK);
  for (const auto &frame : stream.frames) ASSERT_EQ(graph.feed->Push(frame), S_OK);
  ASSERT_EQ(graph.feed->EndOfStream(), S_OK);
  ASSERT_TRUE(graph.renderer->WaitForEndOfStream(1, kPatience));
  ASSERT_EQ(graph.Stop(), S_OK);
  const auto pictures = graph.renderer->Samples();
  ASSERT_EQ(pictures.size(), reference.pictures.size());
  for (size_t i = 0; i < pictures.size(); ++i)
    EXPECT_TRUE(pictures[i].bytes == Scaled(reference.pictures[i], 100, 60, 64, 48)) << i;
}

TEST(Conversion, QueryAcceptWhileStreamingChangesOnlyLaterConnections) {
  const Stream stream("m2v_noB.m2v");
  const VideoReference reference = DecodeVideoReference(stream.path);
  Running running(stream, 0);
  ASSERT_EQ(running.graph.Pause(), S_OK);
  running.SendAll(stream, 0, 5);
  const CMediaType other = FixtureInputType(false, 1920, 1080);
  EXPECT_EQ(running.graph.DecoderInput()->QueryAccept(&other), S_OK);
  EXPECT_EQ(Access::InputBitmapHeader(*running.graph.decoder).biWidth, 1920);
  running.SendAll(stream, 5);
  running.Finish();
  EXPECT_TRUE(BytesOf(running.graph.renderer->Samples()) == reference.pictures);
}

// Samples of any size, each holding many frames or parts of them, as a plain file reader cuts a
// stream: every frame is parsed and decoded at once, in order, nothing waits for the end.
TEST(Accumulator, SamplesCarryingSeveralFramesLoseNothing) {
  const Stream stream("m2v_480p_b.m2v");
  std::vector<uint8_t> whole;
  for (int copy = 0; copy < 20; ++copy)
    for (const auto &frame : stream.frames) whole.insert(whole.end(), frame.begin(), frame.end());
  const VideoReference reference = DecodeVideoReference(whole, AV_CODEC_ID_MPEG2VIDEO);
  ASSERT_EQ(reference.pictures.size(), 20 * stream.frames.size());
  for (size_t size : {size_t{65536}, size_t{1000}, whole.size()}) {
    SCOPED_TRACE(size);
    VideoGraph graph(stream.InputType(), std::min(size, whole.size()), MEDIASUBTYPE_IYUV);
    ASSERT_EQ(graph.ConnectInput(), S_OK);
    ASSERT_EQ(graph.ConnectOutput(), S_OK);
    ASSERT_EQ(graph.Pause(), S_OK);
    const auto samples = CutFixed(whole, size);
    for (size_t i = 0; i < samples.size(); ++i) {
      ASSERT_EQ(graph.feed->Push(samples[i]), S_OK);
      // Pictures come out as their frames end, not at the end of the stream.
      if (size == 65536 && i == samples.size() / 2) {
        for (auto until = std::chrono::steady_clock::now() + kPatience;
             graph.renderer->SampleCount() < reference.pictures.size() / 3 &&
             std::chrono::steady_clock::now() < until;)
          std::this_thread::sleep_for(1ms);
        EXPECT_GE(graph.renderer->SampleCount(), reference.pictures.size() / 3);
      }
    }
    ASSERT_EQ(graph.feed->EndOfStream(), S_OK);
    ASSERT_TRUE(graph.renderer->WaitForEndOfStream(1, kPatience));
    ASSERT_EQ(graph.Stop(), S_OK);
    EXPECT_TRUE(BytesOf(graph.renderer->Samples()) == reference.pictures);
  }
}

// Bytes in which no frame ends, past the limit of what the parser may hold: they are dropped
// (and said so), and decoding resumes at the next sequence header wherever it lies.
TEST(Accumulator, BytesWithoutAFrameEndPastTheLimitAreDroppedUntilASequenceHeader) {
  const Stream stream("m2v_noB.m2v");
  const VideoReference reference = DecodeVideoReference(stream.path);
  const auto headers = stream.SequenceHeaderFrames();
  ASSERT_EQ(headers.size(), 3u);
  const VideoReference tail = stream.TailReference(headers[1]);
  DebugCapture debug;
  VideoGraph graph(stream.InputType(), 70000, MEDIASUBTYPE_IYUV);
  ASSERT_EQ(graph.ConnectInput(), S_OK);
  Access::AccumulatorLimit(*graph.decoder) = 50000;
  ASSERT_EQ(graph.ConnectOutput(), S_OK);
  ASSERT_EQ(graph.Pause(), S_OK);
  for (size_t i = 0; i < headers[1]; ++i) ASSERT_EQ(graph.feed->Push(stream.frames[i]), S_OK);
  // 60000 bytes with no start code in them, cut in two samples.
  ASSERT_EQ(graph.feed->Push(std::vector<uint8_t>(30000, 0xFF)), S_OK);
  ASSERT_EQ(graph.feed->Push(std::vector<uint8_t>(30000, 0xFF)), S_OK);
  // The next group's frames, in one sample that starts in the middle of its first frame.
  std::vector<uint8_t> rest;
  for (size_t i = headers[1]; i < stream.frames.size(); ++i)
    rest.insert(rest.end(), stream.frames[i].begin(), stream.frames[i].end());
  std::vector<uint8_t> cut(stream.frames[headers[1] - 1].begin() + 10,
                           stream.frames[headers[1] - 1].end());
  cut.insert(cut.end(), rest.begin(), rest.end());
  ASSERT_EQ(graph.feed->Push(cut), S_OK);
  ASSERT_EQ(graph.feed->EndOfStream(), S_OK);
  ASSERT_TRUE(graph.renderer->WaitForEndOfStream(1, kPatience));
  ASSERT_EQ(graph.Stop(), S_OK);
  EXPECT_EQ(Access::LossCount(*graph.decoder), 1u);
  EXPECT_EQ(debug.Count("no frame ends within the buffer limit: its bytes are dropped until the "
                        "next sequence header\n"),
            1);
  const auto pictures = BytesOf(graph.renderer->Samples());
  // The first group's pictures but the one still being built, then the stream from the second
  // sequence header on; none damaged.
  ASSERT_GT(pictures.size(), tail.pictures.size());
  for (size_t i = 0; i < tail.pictures.size(); ++i)
    EXPECT_TRUE(pictures[pictures.size() - tail.pictures.size() + i] == tail.pictures[i]) << i;
  for (size_t i = 0; i < pictures.size() - tail.pictures.size(); ++i)
    EXPECT_TRUE(pictures[i] == reference.pictures[i]) << i;
}

// The bytes the parser holds of a frame still being built, as an application asks for them
// while the stream runs: bytes without a frame end in them stay there until more come; the
// end of the stream gives up everything, and so does a stop, whose bytes the next run's limit
// does not count.
TEST(Accumulator, TheBuffersInterfaceSaysWhatTheParserHolds) {
  const Stream stream("m2v_noB.m2v");
  const auto headers = stream.SequenceHeaderFrames();
  ASSERT_GE(headers.size(), 2u);
  VideoGraph graph(stream.InputType(), 70000, MEDIASUBTYPE_IYUV);
  ASSERT_EQ(graph.ConnectInput(), S_OK);
  ASSERT_EQ(graph.ConnectOutput(), S_OK);
  IVideoDecoderBuffers *buffers = nullptr;
  ASSERT_EQ(graph.decoder->NonDelegatingQueryInterface(IID_IVideoDecoderBuffers,
                                                       reinterpret_cast<void **>(&buffers)),
            S_OK);
  DWORD queued = 0;
  LONGLONG queuedBytes = 0, parserBytes = 0;
  // 30000 bytes with no start code in them after the first group: the frame before them
  // cannot end, and the parser holds them.
  auto holdUnendedBytes = [&] {
    ASSERT_EQ(graph.Pause(), S_OK);
    for (size_t i = 0; i < headers[1]; ++i) ASSERT_EQ(graph.feed->Push(stream.frames[i]), S_OK);
    ASSERT_EQ(graph.feed->Push(std::vector<uint8_t>(30000, 0xFF)), S_OK);
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(1ms)) {
      ASSERT_EQ(buffers->GetBuffering(&queued, &queuedBytes, &parserBytes), S_OK);
      if (queued == 0 && parserBytes >= 30000) break;
    }
    EXPECT_EQ(queued, 0u);
    EXPECT_EQ(queuedBytes, 0);
    EXPECT_GE(parserBytes, 30000);
  };
  holdUnendedBytes();
  ASSERT_EQ(graph.feed->EndOfStream(), S_OK);
  ASSERT_TRUE(graph.renderer->WaitForEndOfStream());
  ASSERT_EQ(buffers->GetBuffering(&queued, &queuedBytes, &parserBytes), S_OK);
  EXPECT_EQ(queued, 0u);
  EXPECT_EQ(parserBytes, 0);
  ASSERT_EQ(graph.Stop(), S_OK);

  holdUnendedBytes();
  ASSERT_EQ(graph.Stop(), S_OK);
  ASSERT_EQ(buffers->GetBuffering(&queued, &queuedBytes, &parserBytes), S_OK);
  EXPECT_EQ(parserBytes, 0);
  // The next run holds what it is given, and nothing from before the stop.
  ASSERT_EQ(graph.Pause(), S_OK);
  ASSERT_EQ(graph.feed->Push(std::vector<uint8_t>(20000, 0xFF)), S_OK);
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(1ms)) {
    ASSERT_EQ(buffers->GetBuffering(&queued, &queuedBytes, &parserBytes), S_OK);
    if (queued == 0 && parserBytes > 0) break;
  }
  EXPECT_EQ(parserBytes, 20000);
  ASSERT_EQ(graph.feed->EndOfStream(), S_OK);
  ASSERT_TRUE(graph.renderer->WaitForEndOfStream(2));
  ASSERT_EQ(graph.Stop(), S_OK);
  buffers->Release();
}

// ---- What a damaged stream cost, and the worker threads ------------------------------------

// The stream's frames with every 5th past the first group overwritten in its middle, so that
// the decoder refuses some and conceals parts of others.
std::vector<std::vector<uint8_t>> Damaged(const Stream &stream) {
  std::vector<std::vector<uint8_t>> frames = stream.frames;
  for (size_t i = 13; i < frames.size(); i += 5) {
    std::vector<uint8_t> &frame = frames[i];
    for (size_t at = frame.size() / 3; at < frame.size() * 2 / 3; ++at)
      frame[at] = static_cast<uint8_t>(at * 37);
  }
  return frames;
}

struct Losses {
  long dropped = -1, notDropped = -1;
};

Losses LossesOf(VideoDecoderFilter *decoder) {
  IAMDroppedFrames *counts = nullptr;
  Losses losses;
  if (FAILED(decoder->NonDelegatingQueryInterface(IID_IAMDroppedFrames,
                                                  reinterpret_cast<void **>(&counts))) ||
      !counts)
    return losses;
  EXPECT_EQ(counts->GetNumDropped(&losses.dropped), S_OK);
  EXPECT_EQ(counts->GetNumNotDropped(&losses.notDropped), S_OK);
  EXPECT_EQ(counts->GetNumDropped(nullptr), E_POINTER);
  counts->Release();
  return losses;
}

TEST(Damage, TheFilterSaysWhatADamagedStreamLostAndWhatItDelivered) {
  const Stream stream("m2v_480p_b.m2v");
  const auto damaged = Damaged(stream);
  Running run(stream, 0);
  size_t before = 0;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "whole" : "damaged");
    ASSERT_EQ(run.graph.Pause(), S_OK);
    for (const auto &frame : pass == 0 ? stream.frames : damaged)
      ASSERT_EQ(run.graph.feed->Push(frame), S_OK);
    ASSERT_EQ(run.graph.feed->EndOfStream(), S_OK);
    ASSERT_TRUE(run.graph.renderer->WaitForEndOfStream(pass + 1, kPatience));
    ASSERT_EQ(run.graph.Stop(), S_OK);
    const Losses losses = LossesOf(run.graph.decoder);
    // Counted for each run: the second starts from nothing. Concealed pictures are delivered
    // too, so every picture delivered counts.
    const size_t delivered = run.graph.renderer->SampleCount() - before;
    before += delivered;
    EXPECT_EQ(losses.notDropped, static_cast<long>(delivered));
    if (pass == 0) {
      EXPECT_EQ(losses.dropped, 0);
      EXPECT_EQ(delivered, stream.frames.size());
    } else {
      EXPECT_GT(losses.dropped, 0);
    }
  }
}

TEST(CodecApi, WorkerThreadsAreAskedForThroughTheCodecApi) {
  const Stream stream("m2v_480p_b.m2v");
  Running run(stream, 0);
  ICodecAPI *settings = nullptr;
  ASSERT_EQ(run.graph.decoder->NonDelegatingQueryInterface(IID_ICodecAPI,
                                                           reinterpret_cast<void **>(&settings)),
            S_OK);
  const GUID &threads = CODECAPI_AVDecNumWorkerThreads;
  EXPECT_EQ(settings->IsSupported(&threads), S_OK);
  EXPECT_EQ(settings->IsSupported(&IID_IUnknown), E_NOTIMPL);
  VARIANT value{};
  ASSERT_EQ(settings->GetDefaultValue(&threads, &value), S_OK);
  EXPECT_EQ(value.vt, VT_I4);
  EXPECT_EQ(value.lVal, -1);
  const struct {
    VARTYPE type;
    LONG number;
    HRESULT result;
  } cases[] = {{VT_I4, 1, S_OK},          {VT_I4, 64, S_OK},         {VT_I4, -1, S_OK},
               {VT_UI4, 3, S_OK},         {VT_I4, 0, E_INVALIDARG},  {VT_I4, 65, E_INVALIDARG},
               {VT_I4, -2, E_INVALIDARG}, {VT_BSTR, 1, E_INVALIDARG}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.number));
    VARIANT asked{};
    asked.vt = c.type;
    asked.lVal = c.number;
    EXPECT_EQ(settings->SetValue(&threads, &asked), c.result);
  }
  ASSERT_EQ(settings->GetValue(&threads, &value), S_OK);
  EXPECT_EQ(value.lVal, 3); // the last one taken

  // Taken up at the next start, though the connection has opened the decoder already; a
  // damaged stream then decodes the same every time.
  const auto damaged = Damaged(stream);
  std::vector<std::vector<std::vector<uint8_t>>> runs;
  // FFmpeg's own threads are beyond what the thread sanitizer sees (the decoder runs one
  // there), so more than one is asked for only in other builds.
#if defined(__SANITIZE_THREAD__)
  const LONG first = 1;
#else
  const LONG first = 3;
#endif
  for (LONG count : {first, LONG{1}, LONG{1}}) {
    VARIANT asked{};
    asked.vt = VT_I4;
    asked.lVal = count;
    ASSERT_EQ(settings->SetValue(&threads, &asked), S_OK);
    ASSERT_EQ(run.graph.Pause(), S_OK);
    EXPECT_EQ(Access::Threads(*run.graph.decoder), count);
    const size_t before = run.graph.renderer->SampleCount();
    for (const auto &frame : damaged) ASSERT_EQ(run.graph.feed->Push(frame), S_OK);
    ASSERT_EQ(run.graph.feed->EndOfStream(), S_OK);
    ASSERT_TRUE(
        run.graph.renderer->WaitForEndOfStream(static_cast<int>(runs.size()) + 1, kPatience));
    ASSERT_EQ(run.graph.Stop(), S_OK);
    const auto pictures = BytesOf(run.graph.renderer->Samples());
    runs.emplace_back(pictures.begin() + static_cast<long>(before), pictures.end());
  }
  EXPECT_TRUE(runs[1] == runs[2]);
  settings->Release();
}

} // namespace
} // namespace tavrimo::test
