// A test source, a pass-through transform and a test renderer, connected pin to pin; state
// changes go downstream first, as the graph makes them.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <streams.h>

#include "ConnectPins.h"
#include "MediaTypes.h"
#include "PassThroughFilter.h"
#include "TestRenderer.h"
#include "TestSource.h"

namespace dshowtest {

using tavrimo::com::ComPtr;
using tavrimo::testfilters::TestRenderer;
using tavrimo::testfilters::TestSample;
using tavrimo::testfilters::TestSource;

inline CMediaType StreamType() {
  return tavrimo::testfilters::BareType(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_VIDEO);
}

inline CMediaType VideoType(const GUID &subtype) {
  return tavrimo::testfilters::BareType(MEDIATYPE_Video, subtype);
}

// Samples whose first byte is their index, 100 units long each.
inline std::vector<TestSample> Numbered(int count) {
  std::vector<TestSample> samples;
  for (int i = 0; i < count; ++i)
    samples.push_back(tavrimo::testfilters::TimedSample({static_cast<uint8_t>(i), 0x5A, 0xA5},
                                                        i * 100, i * 100 + 100));
  return samples;
}

struct TransformChain {
  explicit TransformChain(std::vector<TestSample> samples = Numbered(3))
      : source(TestSource::Create(StreamType(), std::move(samples))),
        filter(PassThroughFilter::Create()), renderer(TestRenderer::Create()) {}
  ~TransformChain() {
    Stop();
    // Connected pins hold each other's filters; the graph breaks these cycles on removal.
    tavrimo::testfilters::DisconnectPins(filter->Out(), renderer->Pin());
    tavrimo::testfilters::DisconnectPins(source->Pin(), filter->In());
  }

  HRESULT ConnectInput() { return tavrimo::testfilters::ConnectPins(source->Pin(), filter->In()); }
  HRESULT ConnectOutput(const AM_MEDIA_TYPE *mt = nullptr) {
    return tavrimo::testfilters::ConnectPins(filter->Out(), renderer->Pin(), mt);
  }
  HRESULT Connect() {
    HRESULT hr = ConnectInput();
    return FAILED(hr) ? hr : ConnectOutput();
  }

  HRESULT Pause() {
    return Each([](IBaseFilter *f) { return f->Pause(); });
  }
  HRESULT Run() {
    return Each([](IBaseFilter *f) { return f->Run(0); });
  }
  HRESULT Stop() {
    return Each([](IBaseFilter *f) { return f->Stop(); });
  }

  template <typename Change>
  HRESULT Each(Change change) {
    HRESULT result = S_OK;
    for (IBaseFilter *f :
         {static_cast<IBaseFilter *>(renderer.Get()), static_cast<IBaseFilter *>(filter.Get()),
          static_cast<IBaseFilter *>(source.Get())}) {
      HRESULT hr = change(f);
      if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    return result;
  }

  ComPtr<TestSource> source;
  ComPtr<PassThroughFilter> filter;
  ComPtr<TestRenderer> renderer;
};

// Runs a call that must not deadlock; a call still blocked after the time-out ends the test
// program, so that a deadlock is reported rather than hanging the suite.
template <typename Fn>
auto ReturnsWithin(Fn fn, const char *what,
                   std::chrono::seconds timeout = std::chrono::seconds(20)) {
  auto result = std::async(std::launch::async, fn);
  if (result.wait_for(timeout) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: %s did not return\n", what);
    std::fflush(stderr);
    std::_Exit(3);
  }
  return result.get();
}

// Waits until the filter has recorded `count` calls of this name.
inline bool WaitForCalls(PassThroughFilter *filter, const std::string &name, size_t count,
                         std::chrono::seconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t seen = 0;
    for (const std::string &call : filter->CallNames()) seen += call == name;
    if (seen >= count) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

inline size_t CountCalls(PassThroughFilter *filter, const std::string &name) {
  size_t seen = 0;
  for (const std::string &call : filter->CallNames()) seen += call == name;
  return seen;
}

} // namespace dshowtest
