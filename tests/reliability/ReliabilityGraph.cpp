#include "ReliabilityGraph.h"

#include <stdlib.h>

#include <cstdio>
#include <cstring>

#include <dvdmedia.h>

extern "C" {
#include <libavutil/log.h>
}

#include "com/activation.h"
#include "com/loader.h"
#include "com/registry.h"
#include "dshow/graph.h"
#include "dshow/mapper.h"

// The video decoder decodes with the codec library's slice threads. Their pool hands work
// over through atomics and locks inside libavutil and libavcodec, which are not instrumented,
// and ThreadSanitizer then misreads the pool's own locking (double locks, inverted orders,
// destroyed locked mutexes, races on the library's own memory) though the pool is sound and
// the AddressSanitizer run of the same storms sees nothing. The library's calls are left out
// of the check; the filters, the platform and the tests are still checked in full.
extern "C" const char *__tsan_default_suppressions() {
  return "called_from_lib:libavutil.so\n"
         "called_from_lib:libavcodec.so\n"
         "race:^avpriv_slicethread_\n";
}

namespace tavrimo::reliability {

using com::ComPtr;
using testfilters::TestRenderer;
using testfilters::TestSample;
using testfilters::TestSource;

std::string ModulePath() {
  char *resolved = realpath(TAVRIMO_MODULE, nullptr);
  std::string path = resolved ? resolved : TAVRIMO_MODULE;
  free(resolved);
  return path;
}

std::string DataPath(const std::string &name) {
  return std::string(TAVRIMO_RELIABILITY_DATA) + "/" + name;
}

// ---- Watchdog -------------------------------------------------------------------------------

Watchdog::Watchdog(std::chrono::seconds limit_)
    : last(std::chrono::steady_clock::now()), limit(limit_) {
  thread = std::thread([this] {
    std::unique_lock<std::mutex> guard(lock);
    while (!done) {
      if (changed.wait_until(guard, last + limit, [this] { return done; })) return;
      if (std::chrono::steady_clock::now() - last >= limit) {
        std::fprintf(stderr, "watchdog: no progress for %llds after \"%s\"; the test hangs\n",
                     static_cast<long long>(limit.count()), place);
        std::fflush(stderr);
        std::abort();
      }
    }
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> guard(lock);
    done = true;
  }
  changed.notify_all();
  thread.join();
}

void Watchdog::Pet(const char *where) {
  std::lock_guard<std::mutex> guard(lock);
  last = std::chrono::steady_clock::now();
  place = where;
}

// ---- Module and registry --------------------------------------------------------------------

void ModuleTest::SetUp() {
  // Damaged streams make the codec library complain at length; the tests look at results.
  av_log_set_level(AV_LOG_QUIET);
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  ASSERT_EQ(dshow::RegisterFilterMapperClass(), S_OK);
  HMODULE module = LoadLibraryA(ModulePath().c_str());
  ASSERT_NE(module, nullptr) << com::LoaderErrorText();
  using EntryPoint = HRESULT (*)();
  auto registerServer = reinterpret_cast<EntryPoint>(GetProcAddress(module, "DllRegisterServer"));
  ASSERT_NE(registerServer, nullptr);
  EXPECT_EQ(registerServer(), S_OK) << com::RegistryProblem();
  FreeLibrary(module);
}

void ModuleTest::TearDown() { CoUninitialize(); }

void ModuleTest::ExpectModuleReleased() {
  CoFreeUnusedLibraries();
  EXPECT_FALSE(com::IsComModuleLoaded(ModulePath()))
      << "an object of the module is still referenced";
}

// ---- Graph ----------------------------------------------------------------------------------

std::vector<std::vector<uint8_t>> Branch::Received() const {
  std::vector<std::vector<uint8_t>> out;
  for (auto &sample : renderer->Samples()) out.push_back(sample.bytes);
  return out;
}

std::vector<uint8_t> Branch::AllBytes() const {
  std::vector<uint8_t> out;
  for (auto &sample : renderer->Samples())
    out.insert(out.end(), sample.bytes.begin(), sample.bytes.end());
  return out;
}

Graph::Graph() {
  created = dshow::CreateFilterGraph(builder.Put());
  if (FAILED(created)) return;
  created = builder->QueryInterface(IID_IMediaControl, control.PutVoid());
  if (SUCCEEDED(created)) created = builder->QueryInterface(IID_IMediaEvent, events.PutVoid());
}

Branch &Graph::Add(const CLSID &decoderClass, const CMediaType &input,
                   std::vector<TestSample> samples, std::optional<CMediaType> rendererType,
                   bool rendererRefusesOwnAllocator, const AM_MEDIA_TYPE *outputType) {
  Branch &branch = branches.emplace_back();
  const std::wstring n = std::to_wstring(branches.size());
  branch.create = CoCreateInstance(decoderClass, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   branch.decoder.PutVoid());
  if (FAILED(branch.create)) branch.createText = com::ActivationErrorText();
  if (FAILED(branch.create) || !builder) return branch;
  branch.source = TestSource::Create(input, std::move(samples));
  branch.renderer = TestRenderer::Create(*input.Type());
  if (rendererType) branch.renderer->SetAcceptedTypes({*rendererType});
  if (rendererRefusesOwnAllocator) branch.renderer->RefuseOwnAllocator();
  EXPECT_EQ(builder->AddFilter(branch.source.Get(), (L"source " + n).c_str()), S_OK);
  EXPECT_EQ(builder->AddFilter(branch.decoder.Get(), (L"decoder " + n).c_str()), S_OK);
  EXPECT_EQ(builder->AddFilter(branch.renderer.Get(), (L"renderer " + n).c_str()), S_OK);
  // A filter that could not make its pins answers FindPin with the reason.
  ComPtr<IPin> in, out;
  branch.connectInput = branch.decoder->FindPin(L"In", in.Put());
  if (SUCCEEDED(branch.connectInput))
    branch.connectOutput = branch.decoder->FindPin(L"Out", out.Put());
  if (!in || !out) {
    if (SUCCEEDED(branch.connectInput)) branch.connectInput = E_FAIL;
    return branch;
  }
  branch.connectInput = builder->ConnectDirect(branch.source->Pin(), in.Get(), nullptr);
  branch.connectOutput = E_FAIL;
  if (SUCCEEDED(branch.connectInput))
    branch.connectOutput = builder->ConnectDirect(out.Get(), branch.renderer->Pin(), outputType);
  return branch;
}

LONG Graph::RunToEnd(LONG ms) {
  if (!control || FAILED(control->Run())) return 0;
  LONG code = 0;
  if (events->WaitForCompletion(ms, &code) != S_OK) return 0;
  return code;
}

} // namespace tavrimo::reliability
