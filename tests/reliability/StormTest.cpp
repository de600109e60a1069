// Control storms on running graphs, and graphs decoding side by side. Every storm is bounded
// by its number of iterations; afterwards the same graph must still decode its stream
// correctly from the start, which shows that no state was left behind. Under ThreadSanitizer
// this also shows that the storms race with nothing.
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ReliabilityGraph.h"
#include "com/activation.h"
#include "win32/debug.h"
#include "Reference.h"
#include "StreamDamage.h"

namespace tavrimo::reliability {
namespace {

using test::CutFixed;
using test::CutFrames;
using test::FixturePath;
using test::ReadFile;

struct Streams {
  Bytes video = ReadFile(FixturePath("m2v_noB.m2v"));
  // At the output's rate: the converter's resampling phase goes on from run to run, so only
  // then does a run after the storm give the same bytes as a first run.
  Bytes audio = ReadFile(FixturePath("mp2_44k.mp2"));
  std::vector<Bytes> videoReference =
      test::DecodeVideoReference(video, AV_CODEC_ID_MPEG2VIDEO).pictures;
};

const CMediaType &Mp2Type() {
  static const CMediaType type = AudioType(MEDIASUBTYPE_MPEG2_AUDIO, 2, 44100, 0);
  return type;
}

// Video samples carry times, so that the decoder re-anchors its clock as a demultiplexer's
// samples make it do.
std::vector<testfilters::TestSample> TimedVideo(const Bytes &video) {
  auto samples = UntimedSamples(CutFixed(video, 4096));
  for (size_t i = 0; i < samples.size(); ++i)
    if (i % 4 == 0) {
      samples[i].start = static_cast<REFERENCE_TIME>(i) * 100000;
      samples[i].stop = *samples[i].start + 1;
      samples[i].sync = true;
    }
  return samples;
}

// What one clean run of the audio stream gives, as the reference for the runs after a storm.
Bytes CleanAudio(const Bytes &audio) {
  Graph graph;
  Branch &branch =
      graph.Add(kAudioDecoder, Mp2Type(), UntimedSamples(CutFrames(audio, AV_CODEC_ID_MP3)));
  EXPECT_EQ(branch.connectOutput, S_OK);
  EXPECT_EQ(graph.RunToEnd(), EC_COMPLETE);
  EXPECT_EQ(graph.control->Stop(), S_OK);
  return branch.AllBytes();
}

class Storm : public ModuleTest {
protected:
  void StormOnce();
};

TEST_F(Storm, StopRunPauseFlushSeekAndQualityFromSeveralThreads) {
  StormOnce();
  ExpectModuleReleased();
}

void Storm::StormOnce() {
  const Streams streams;
  const Bytes cleanAudio = CleanAudio(streams.audio);
  ASSERT_FALSE(cleanAudio.empty());

  Graph graph;
  Branch &video =
      graph.Add(kVideoDecoder, Mpeg2VideoType(352, 288), TimedVideo(streams.video), IyuvType());
  Branch &audio = graph.Add(kAudioDecoder, Mp2Type(),
                            UntimedSamples(CutFrames(streams.audio, AV_CODEC_ID_MP3)));
  ASSERT_EQ(video.connectOutput, S_OK);
  ASSERT_EQ(audio.connectOutput, S_OK);
  ASSERT_TRUE(com::IsComModuleLoaded(ModulePath()));
  const size_t videoSamples = CutFixed(streams.video, 4096).size();
  const size_t audioSamples = CutFrames(streams.audio, AV_CODEC_ID_MP3).size();
  // The video decoder says "skip" for each message late enough to act on.
  std::atomic<int> skips{0};
  const auto previousSink = win32::SetDebugSink([&](const std::string &text) {
    if (text == "skip\n") ++skips;
  });
  ASSERT_TRUE(SUCCEEDED(graph.control->Run()));

  std::atomic<int> running{0};
  std::vector<std::thread> threads;
  // Two threads that move the graph between its states.
  for (uint32_t seed : {1u, 2u}) {
    threads.emplace_back([&, seed] {
      Damage random(seed);
      for (int i = 0; i < 400; ++i) {
        switch (random.Between(0, 5)) {
        case 0: graph.control->Stop(); break;
        case 1:
        case 2: graph.control->Pause(); break;
        default: graph.control->Run(); break;
        }
        std::this_thread::yield();
      }
      ++running;
    });
  }
  // Seeks and flushes from the sources, with a pause inside the flush so that samples arrive
  // while the decoders flush.
  threads.emplace_back([&] {
    Damage random(3);
    for (int i = 0; i < 500; ++i) {
      Branch &branch = random.Between(0, 1) ? video : audio;
      const size_t count = &branch == &video ? videoSamples : audioSamples;
      if (random.Between(0, 1)) {
        branch.source->Restart(random.Between(0, count - 1));
      } else if (branch.source->BeginFlush() == S_OK) {
        std::this_thread::yield();
        branch.source->EndFlush(random.Between(0, count - 1));
      }
    }
    ++running;
  });
  // Quality messages from both renderers: some late enough to make the video decoder skip.
  threads.emplace_back([&] {
    Damage random(4);
    for (int i = 0; i < 1500; ++i) {
      Quality q{};
      q.Type = Famine;
      q.Proportion = 500;
      q.Late = random.Between(0, 1) ? 300000000 : -10000;
      q.TimeStamp = static_cast<REFERENCE_TIME>(i) * 10000;
      (random.Between(0, 1) ? video : audio).renderer->SendQuality(q);
      if (i % 8 == 0) std::this_thread::yield();
    }
    ++running;
  });
  for (auto &thread : threads) thread.join();
  watchdog.Pet("storm over");
  ASSERT_EQ(running.load(), 4);
  win32::SetDebugSink(previousSink);
  EXPECT_GT(skips.load(), 0) << "no quality message reached the video decoder";

  // The same graph, from the beginning of both streams, once more.
  ASSERT_EQ(graph.control->Stop(), S_OK);
  const size_t picturesBefore = video.renderer->SampleCount();
  const size_t soundBefore = audio.renderer->SampleCount();
  // Stopped, the sources only move their position.
  video.source->EndFlush(0);
  audio.source->EndFlush(0);
  ASSERT_EQ(graph.RunToEnd(), EC_COMPLETE);
  ASSERT_EQ(graph.control->Stop(), S_OK);

  const auto pictures = video.renderer->Samples();
  ASSERT_EQ(pictures.size() - picturesBefore, streams.videoReference.size());
  for (size_t i = 0; i < streams.videoReference.size(); ++i)
    EXPECT_TRUE(pictures[picturesBefore + i].bytes == streams.videoReference[i]) << "picture " << i;
  Bytes sound;
  const auto soundSamples = audio.renderer->Samples();
  for (size_t i = soundBefore; i < soundSamples.size(); ++i)
    sound.insert(sound.end(), soundSamples[i].bytes.begin(), soundSamples[i].bytes.end());
  EXPECT_EQ(sound.size(), cleanAudio.size());
  EXPECT_TRUE(sound == cleanAudio);
}

// Stop while the video decoder's queue is full and its renderer holds up delivery, many times:
// every stop returns and the decoder is ready again for the next run.
TEST_F(Storm, StopsWhileTheDecoderIsBlockedDownstream) {
  const Streams streams;
  Graph graph;
  Branch &video = graph.Add(kVideoDecoder, Mpeg2VideoType(352, 288),
                            UntimedSamples(CutFixed(streams.video, 512)), IyuvType());
  ASSERT_EQ(video.connectOutput, S_OK);
  for (int i = 0; i < 30; ++i) {
    video.renderer->BlockReceive(true);
    video.source->EndFlush(0);
    ASSERT_TRUE(SUCCEEDED(graph.control->Run()));
    if (i % 3 == 0) video.renderer->WaitUntilBlocked(std::chrono::seconds(10));
    ASSERT_EQ(graph.control->Stop(), S_OK);
    watchdog.Pet("stopped while blocked");
  }
  video.renderer->BlockReceive(false);
  const size_t before = video.renderer->SampleCount();
  video.source->EndFlush(0);
  ASSERT_EQ(graph.RunToEnd(), EC_COMPLETE);
  ASSERT_EQ(graph.control->Stop(), S_OK);
  const auto pictures = video.renderer->Samples();
  ASSERT_EQ(pictures.size() - before, streams.videoReference.size());
  for (size_t i = 0; i < streams.videoReference.size(); ++i)
    EXPECT_TRUE(pictures[before + i].bytes == streams.videoReference[i]) << "picture " << i;
}

// Two graphs, each with a video and an audio chain, decode at once, twice over; each must give
// what it gives alone.
TEST_F(Storm, TwoGraphsDecodeAtOnceWithCorrectOutput) {
  struct Job {
    const char *videoFile;
    int width, height;
    const char *audioFile;
    CMediaType audioType;
    std::vector<Bytes> videoReference;
    Bytes cleanAudio;
  };
  Job jobs[2] = {
      {"m2v_noB.m2v",
       352,
       288,
       "mp2_48k.mp2",
       AudioType(MEDIASUBTYPE_MPEG2_AUDIO, 2, 48000, 0),
       {},
       {}},
      {"m2v_closed_gop.m2v",
       352,
       240,
       "ac3_20.ac3",
       AudioType(MEDIASUBTYPE_DOLBY_AC3, 2, 48000, 0),
       {},
       {}},
  };
  auto audioPieces = [](const Job &job) {
    return CutFrames(ReadFile(FixturePath(job.audioFile)),
                     *job.audioType.Subtype() == MEDIASUBTYPE_DOLBY_AC3 ? AV_CODEC_ID_AC3
                                                                        : AV_CODEC_ID_MP3);
  };
  for (Job &job : jobs) {
    job.videoReference = test::DecodeVideoReference(FixturePath(job.videoFile)).pictures;
    Graph alone;
    Branch &branch = alone.Add(kAudioDecoder, job.audioType, UntimedSamples(audioPieces(job)));
    ASSERT_EQ(branch.connectOutput, S_OK);
    ASSERT_EQ(alone.RunToEnd(), EC_COMPLETE);
    ASSERT_EQ(alone.control->Stop(), S_OK);
    job.cleanAudio = branch.AllBytes();
    ASSERT_FALSE(job.cleanAudio.empty());
  }

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    struct Result {
      LONG code = 0;
      std::vector<Bytes> pictures;
      Bytes sound;
    };
    Result results[2];
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int j = 0; j < 2; ++j) {
      threads.emplace_back([&, j] {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        {
          const Job &job = jobs[j];
          Graph graph;
          Branch &video = graph.Add(
              kVideoDecoder, Mpeg2VideoType(job.width, job.height),
              UntimedSamples(CutFixed(ReadFile(FixturePath(job.videoFile)), 3000)), IyuvType());
          Branch &audio = graph.Add(kAudioDecoder, job.audioType, UntimedSamples(audioPieces(job)));
          // Both graphs start together.
          ++ready;
          while (ready.load() < 2) std::this_thread::yield();
          if (SUCCEEDED(video.connectOutput) && SUCCEEDED(audio.connectOutput)) {
            results[j].code = graph.RunToEnd();
            graph.control->Stop();
          }
          results[j].pictures = video.Received();
          results[j].sound = audio.AllBytes();
        }
        CoUninitialize();
      });
    }
    for (auto &thread : threads) thread.join();
    watchdog.Pet("two graphs");
    for (int j = 0; j < 2; ++j) {
      SCOPED_TRACE(jobs[j].videoFile);
      EXPECT_EQ(results[j].code, EC_COMPLETE);
      ASSERT_EQ(results[j].pictures.size(), jobs[j].videoReference.size());
      for (size_t i = 0; i < results[j].pictures.size(); ++i)
        EXPECT_TRUE(results[j].pictures[i] == jobs[j].videoReference[i]) << "picture " << i;
      EXPECT_TRUE(results[j].sound == jobs[j].cleanAudio);
    }
  }
  ExpectModuleReleased();
}

} // namespace
} // namespace tavrimo::reliability
