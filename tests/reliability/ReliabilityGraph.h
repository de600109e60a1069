// Whole graphs for the reliability tests, built the way an application builds them: the module
// registered in a registry of the test's own, each decoder created by class id through the
// registry, a test source in front of it and a recording renderer behind it, the graph manager
// driving them. Every wait is bounded, and a watchdog ends a test that stops moving.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <mmreg.h>
#include <objbase.h>
#include <streams.h>

#include "MediaTypes.h"
#include "TestRenderer.h"
#include "TestSource.h"
#include "dshow/comptr.h"
#include "platform/registry/TempRegistry.h"

namespace tavrimo::reliability {

inline constexpr CLSID kVideoDecoder = com::MakeGuid("{EE164541-D509-490F-9FD7-9ACE9B967411}");
inline constexpr CLSID kAudioDecoder = com::MakeGuid("{EFA575BB-3486-410A-8A7E-459C9C55D540}");

// Long enough for a sanitizer build on a busy machine, short enough to end a hung test.
inline constexpr LONG kCompletionMs = 60000;

// The module's path as it registers itself.
std::string ModulePath();

// A file of tests/reliability/data.
std::string DataPath(const std::string &name);

// Ends the process with a message when a test has not called Pet() for `limit`: a hang then
// fails the test run at once and says where, instead of running into the suite's time limit.
class Watchdog {
public:
  explicit Watchdog(std::chrono::seconds limit = std::chrono::seconds(120));
  ~Watchdog();
  void Pet(const char *where);

private:
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  std::chrono::steady_clock::time_point last;
  const char *place = "start";
  const std::chrono::seconds limit;
  std::thread thread;
};

// COM initialised on the test's thread, a registry of the test's own with the module
// registered in it, and the mapper creatable.
class ModuleTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // Once every filter, pin, sample and allocator the module made is released, COM lets the
  // module go: a reference leaked anywhere keeps it loaded.
  void ExpectModuleReleased();

  Watchdog watchdog{std::chrono::seconds(200)};
  test::TempRegistry registry;
};

// The input types a demultiplexer offers, the types a renderer takes and the samples a source
// sends, shared with the other harnesses.
using testfilters::AcceptedType;
using testfilters::AudioType;
using testfilters::Mpeg2VideoType;
using testfilters::UntimedSamples;
// The renderer's accepted video type: I420 (IYUV) of any format, so that pictures compare with
// the reference's YUV 4:2:0 bytes.
inline CMediaType IyuvType() { return AcceptedType(MEDIATYPE_Video, MEDIASUBTYPE_IYUV); }

// One source -> decoder -> renderer chain inside a graph.
struct Branch {
  com::ComPtr<testfilters::TestSource> source;
  com::ComPtr<IBaseFilter> decoder;
  com::ComPtr<testfilters::TestRenderer> renderer;
  HRESULT create = E_FAIL; // of the decoder, through the registry
  std::string createText;  // why, when it failed
  HRESULT connectInput = E_FAIL;
  HRESULT connectOutput = E_FAIL;
  // Everything the renderer received, each sample's bytes.
  std::vector<std::vector<uint8_t>> Received() const;
  // Every received byte back to back.
  std::vector<uint8_t> AllBytes() const;
};

class Graph {
public:
  Graph();
  // Creates the decoder through the registry and connects the chain. `rendererType`, when
  // given, is the only type the renderer takes; `outputType`, when given, the one type the
  // decoder's output is connected with. Failures stay in the branch's results.
  Branch &Add(const CLSID &decoder, const CMediaType &input,
              std::vector<testfilters::TestSample> samples,
              std::optional<CMediaType> rendererType = std::nullopt,
              bool rendererRefusesOwnAllocator = false, const AM_MEDIA_TYPE *outputType = nullptr);
  // Runs and waits, bounded, for the end. The event code (EC_COMPLETE, EC_ERRORABORT, ...) or
  // 0 when the wait ran out.
  LONG RunToEnd(LONG ms = kCompletionMs);

  com::ComPtr<IGraphBuilder> builder;
  com::ComPtr<IMediaControl> control;
  com::ComPtr<IMediaEvent> events;
  std::deque<Branch> branches; // references to a branch stay valid as more are added
  HRESULT created = E_FAIL;
};

// The pictures of an I420 connection of that size, each sample one picture.
inline size_t I420Size(int width, int height) {
  return static_cast<size_t>(width) * height +
         2 * static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
}

} // namespace tavrimo::reliability
