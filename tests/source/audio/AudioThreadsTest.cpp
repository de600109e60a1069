// Audio decoders on several threads at once: each filter converts with a resampling phase of
// its own, so that one stream's conversion does not move another's.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AudioTestGraph.h"
#include "EventGraph.h"
#include "Reference.h"

namespace {

using audiotest::AudioType;
using audiotest::Chain;
using tavrimo::test::AudioReference;
using tavrimo::test::CutFixed;
using tavrimo::test::DecodeAudioReference;
using tavrimo::test::FixturePath;
using tavrimo::test::ReadFile;

struct Input {
  const char *file;
  const GUID *subtype;
  DWORD rate;
  size_t cut;
};

std::vector<uint8_t> DecodeAlone(const Input &s) {
  Chain chain(AudioType(*s.subtype, 2, s.rate, 0));
  if (chain.connectOutput != S_OK || chain.Pause() != S_OK) return {};
  for (const auto &piece : CutFixed(ReadFile(FixturePath(s.file)), s.cut))
    if (chain.Push(piece) != S_OK) return {};
  chain.source->EndOfStream();
  return chain.renderer->AllBytes();
}

TEST(AudioDecodeThreads, TwoFiltersConvertingAtOnceKeepTheirOwnPhase) {
  // Resampled at two different ratios, so that a phase shared between them would change what
  // both deliver.
  const Input first{"mp1_48k.mp1", &MEDIASUBTYPE_MPEG1AudioPayload, 48000, 777};
  const Input second{"mp3_22k_mono.mp3", &MEDIASUBTYPE_MPEG2_AUDIO, 32000, 500};
  const std::vector<uint8_t> firstAlone = DecodeAlone(first);
  const std::vector<uint8_t> secondAlone = DecodeAlone(second);
  ASSERT_FALSE(firstAlone.empty());
  ASSERT_FALSE(secondAlone.empty());

  for (int round = 0; round < 2; ++round) {
    std::vector<uint8_t> firstTogether;
    std::vector<uint8_t> secondTogether;
    std::thread a([&] { firstTogether = DecodeAlone(first); });
    std::thread b([&] { secondTogether = DecodeAlone(second); });
    a.join();
    b.join();
    EXPECT_EQ(firstTogether, firstAlone);
    EXPECT_EQ(secondTogether, secondAlone);
  }
}

// ---- Delivery: never under the filter's own locks, never stale -------------------------------

// MPEG-1 layer 2 at 44.1 kHz: every frame decodes to one output sample of its own.
// A chain of MPEG audio, connected and paused (the chain is no value to return: its filters
// belong to its graph).
struct PausedChain : Chain {
  PausedChain() : Chain(AudioType(MEDIASUBTYPE_MPEG1AudioPayload, 2, 44100, 0)) {
    EXPECT_EQ(connectOutput, S_OK);
    EXPECT_EQ(Pause(), S_OK);
  }
};

// A renderer that holds a sample (paused) holds the streaming thread in Receive; a type check
// on another thread, which may be the one that would run the graph, must not wait for it.
TEST(AudioDecodeThreads, ATypeCheckDoesNotWaitForADeliveryDownstreamHolds) {
  const std::vector<uint8_t> bytes = ReadFile(FixturePath("mp2_44k.mp2"));
  PausedChain chain;
  chain.renderer->BlockReceive(true);
  // More sound than one output sample holds, so that one sample's deliveries follow each other.
  std::thread upstream([&] { chain.Push(bytes); });
  ASSERT_TRUE(chain.renderer->WaitUntilBlocked());
  auto answer = std::async(std::launch::async, [&] {
    return chain.decoder->GetPin(0)->QueryAccept(&chain.source->Type());
  });
  const bool prompt = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  chain.renderer->BlockReceive(false);
  upstream.join();
  EXPECT_TRUE(prompt);
  EXPECT_EQ(answer.get(), S_OK);
}

// A sample whose sound fills several output samples, and one too short to give any, are
// neither of them a dropped frame: the graph hears of no change of quality.
TEST(AudioDecodeThreads, NothingDeliveredIsNotADroppedFrame) {
  const std::vector<uint8_t> bytes = ReadFile(FixturePath("mp2_44k.mp2"));
  PausedChain chain;
  ASSERT_EQ(chain.Push(bytes.data(), 10), S_OK);
  EXPECT_TRUE(chain.renderer->Samples().empty());
  // The rest of the file at once: more sound than one output sample holds.
  ASSERT_EQ(chain.Push(bytes.data() + 10, bytes.size() - 10), S_OK);
  EXPECT_GE(chain.renderer->Samples().size(), 2u);
  ASSERT_EQ(chain.Push(bytes.data(), 5), S_OK);
  EXPECT_EQ(chain.events.Count(EC_QUALITY_CHANGE), 0);
  EXPECT_EQ(chain.Stop(), S_OK);
}

// A flush while a sample's sound is on its way: downstream keeps every buffer it got, so the
// decoder waits for a free one until the end of the flush hands them back. What it then fills
// is from before the flush and must not arrive after its end.
TEST(AudioDecodeThreads, NothingFromBeforeAFlushArrivesAfterIt) {
  const std::vector<uint8_t> once = ReadFile(FixturePath("mp2_44k.mp2"));
  std::vector<uint8_t> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  // Three seconds of sound in one sample: more than the decoder's two buffers of a second hold.
  Chain chain(AudioType(MEDIASUBTYPE_MPEG1AudioPayload, 2, 44100, 0),
              static_cast<LONG>(twice.size()));
  ASSERT_EQ(chain.connectOutput, S_OK);
  ASSERT_EQ(chain.Pause(), S_OK);
  chain.renderer->HoldSamples(true);
  std::thread upstream([&] { chain.Push(twice); });
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       chain.renderer->HeldCount() < 2 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(chain.renderer->HeldCount(), 2u);
  chain.renderer->HoldSamples(false);
  ASSERT_EQ(chain.source->BeginFlush(), S_OK);
  ASSERT_EQ(chain.source->EndFlush(), S_OK);
  // The renderer gives back what it held once the flush is over.
  chain.renderer->ReleaseHeld();
  upstream.join();
  EXPECT_EQ(chain.SamplesSinceEndFlush(), 0u);
  // And the stream goes on after the flush.
  ASSERT_EQ(chain.Push(once.data(), 5000), S_OK);
  EXPECT_GT(chain.SamplesSinceEndFlush(), 0u);
}

TEST(AudioDecodeThreads, TypeChecksOnAnotherThreadWhileStreaming) {
  const Input input{"mp2_48k.mp2", &MEDIASUBTYPE_MPEG2_AUDIO, 48000, 777};
  const std::vector<uint8_t> alone = DecodeAlone(input);
  ASSERT_FALSE(alone.empty());

  const CMediaType type = AudioType(*input.subtype, 2, input.rate, 0);
  Chain chain(type);
  ASSERT_EQ(chain.Pause(), S_OK);
  std::atomic<bool> stop{false};
  std::thread checking([&] {
    // The type the stream already has: accepted again and again, changing nothing.
    while (!stop)
      if (chain.decoder->GetPin(0)->QueryAccept(&type) != S_OK) ADD_FAILURE();
  });
  for (const auto &piece : CutFixed(ReadFile(FixturePath(input.file)), input.cut))
    ASSERT_EQ(chain.Push(piece), S_OK);
  ASSERT_EQ(chain.source->EndOfStream(), S_OK);
  stop = true;
  checking.join();
  EXPECT_EQ(chain.renderer->AllBytes(), alone);
}

TEST(AudioDecodeThreads, FlushesWhileSamplesStreamIn) {
  const std::vector<uint8_t> bytes = ReadFile(FixturePath("mp3_44k_stereo.mp3"));
  Chain chain(AudioType(MEDIASUBTYPE_MPEG1AudioPayload, 2, 44100, 0));
  ASSERT_EQ(chain.Pause(), S_OK);

  std::atomic<bool> stop{false};
  std::thread streaming([&] {
    while (!stop)
      for (const auto &piece : CutFixed(bytes, 777)) {
        // Refused while a flush is on; taken otherwise.
        const HRESULT hr = chain.Push(piece);
        if (hr != S_OK && hr != S_FALSE) ADD_FAILURE() << "Push gave " << hr;
      }
  });
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(chain.source->BeginFlush(), S_OK);
    std::this_thread::yield();
    EXPECT_EQ(chain.source->EndFlush(), S_OK);
    std::this_thread::yield();
  }
  stop = true;
  streaming.join();

  // A last flush, then the stream once: decoded as if nothing had come before.
  ASSERT_EQ(chain.source->BeginFlush(), S_OK);
  ASSERT_EQ(chain.source->EndFlush(), S_OK);
  const size_t before = chain.renderer->Samples().size();
  for (const auto &piece : CutFixed(bytes, 2048)) ASSERT_EQ(chain.Push(piece), S_OK);
  ASSERT_EQ(chain.source->EndOfStream(), S_OK);

  std::vector<uint8_t> after;
  REFERENCE_TIME next = 0;
  const auto samples = chain.renderer->Samples();
  for (size_t i = before; i < samples.size(); ++i) {
    const auto &r = samples[i];
    EXPECT_EQ(r.start, next);
    next = r.stop.value_or(0);
    after.insert(after.end(), r.bytes.begin(), r.bytes.end());
  }
  // 44.1 kHz stereo goes through unchanged.
  const AudioReference ref = DecodeAudioReference(FixturePath("mp3_44k_stereo.mp3"));
  ASSERT_EQ(after.size(), ref.samples.size() * 2);
  std::vector<uint8_t> expected(after.size());
  for (size_t i = 0; i < ref.samples.size(); ++i) {
    const auto v = static_cast<uint16_t>(ref.samples[i]);
    expected[2 * i] = static_cast<uint8_t>(v & 0xFF);
    expected[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  EXPECT_EQ(after, expected);
}

} // namespace
