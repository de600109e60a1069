// The whole road an application takes: the module registered, the video decoder created by class
// id through the registry, a real stream decoded in a filter graph, and the module unloaded
// cleanly once the last filter is gone.
#include <cstring>
#include <vector>

#include "MediaTypes.h"
#include "ModuleTestSupport.h"
#include "Reference.h"
#include "TestRenderer.h"
#include "TestSource.h"
#include "dshow/comptr.h"
#include "dshow/graph.h"

namespace tavrimo::test {
namespace {

using com::ComPtr;
using testfilters::TestRenderer;
using testfilters::TestSample;
using testfilters::TestSource;

// Registers the module, lets COM load it again through the registry, and compares the decoder's
// output with reference pictures. Register loads the module only long enough to write its entries,
// so the later CoCreateInstance has to load it afresh. The decoder is then connected between a
// test source and a test renderer and run to completion. Every interface pointer lives in an inner
// block, so all are released before COM is asked to drop unused libraries.
void Register() {
  HMODULE module = LoadLibraryA(ModulePath().c_str());
  ASSERT_NE(module, nullptr) << com::LoaderErrorText();
  auto registerServer = reinterpret_cast<EntryPoint>(GetProcAddress(module, "DllRegisterServer"));
  ASSERT_NE(registerServer, nullptr);
  EXPECT_EQ(registerServer(), S_OK) << com::RegistryProblem();
  FreeLibrary(module);
}

TEST(ModuleDecodeTest, ADecoderCreatedFromTheRegistryDecodesAStreamAndTheModuleLeavesCleanly) {
  TempRegistry registry;
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  ASSERT_EQ(dshow::RegisterFilterMapperClass(), S_OK);
  Register();
  // If the module were still mapped, the load by CoCreateInstance would bring no attach notice and
  // the count of two at the end would fail.
  ASSERT_FALSE(com::IsModuleMapped(ModulePath())) << "registration left the module loaded";

  std::vector<std::pair<HMODULE, DWORD>> notified;
  // Installed after Register, so its load and unload aren't recorded. The lambda writes to
  // notified by reference and must not be called once that vector is gone.
  auto previous = com::SetLoaderObserver([&](HMODULE module, DWORD reason, BOOL result) {
    EXPECT_TRUE(result);
    notified.emplace_back(module, reason);
  });

  const std::string stream = FixturePath("m2v_480i.m2v");
  const VideoReference reference = DecodeVideoReference(stream);
  ASSERT_FALSE(reference.pictures.empty());
  const std::vector<TestSample> samples =
      testfilters::UntimedSamples(CutFixed(ReadFile(stream), 4096));

  {
    ComPtr<IBaseFilter> decoder;
    ASSERT_EQ(CoCreateInstance(kVideoDecoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               decoder.PutVoid()),
              S_OK)
        << com::ActivationErrorText();
    EXPECT_TRUE(com::IsComModuleLoaded(ModulePath()));

    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(dshow::CreateFilterGraph(graph.Put()), S_OK);
    auto source =
        TestSource::Create(testfilters::Mpeg2VideoType(reference.width, reference.height), samples);
    auto renderer = TestRenderer::Create(MEDIATYPE_Video);
    // Accepting IYUV alone fixes the output layout, which the byte-for-byte comparison below
    // depends on.
    renderer->SetAcceptedTypes({testfilters::AcceptedType(MEDIATYPE_Video, MEDIASUBTYPE_IYUV)});
    ASSERT_EQ(graph->AddFilter(source.Get(), L"source"), S_OK);
    ASSERT_EQ(graph->AddFilter(decoder.Get(), L"decoder"), S_OK);
    ASSERT_EQ(graph->AddFilter(renderer.Get(), L"renderer"), S_OK);
    ComPtr<IPin> decoderIn, decoderOut;
    ASSERT_EQ(decoder->FindPin(L"In", decoderIn.Put()), S_OK);
    ASSERT_EQ(decoder->FindPin(L"Out", decoderOut.Put()), S_OK);
    // ConnectDirect puts no other filter in between, so the pictures that arrive are the decoder's
    // own output.
    ASSERT_EQ(graph->ConnectDirect(source->Pin(), decoderIn.Get(), nullptr), S_OK);
    ASSERT_EQ(graph->ConnectDirect(decoderOut.Get(), renderer->Pin(), nullptr), S_OK);

    ComPtr<IMediaControl> control;
    ComPtr<IMediaEvent> events;
    ASSERT_EQ(graph->QueryInterface(IID_IMediaControl, control.PutVoid()), S_OK);
    ASSERT_EQ(graph->QueryInterface(IID_IMediaEvent, events.PutVoid()), S_OK);
    // Run may return S_FALSE while the graph is still changing state, so any success code will do.
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    LONG code = 0;
    // Waits at most 60000 ms. A graph that stops on an error also ends the wait with S_OK, hence
    // the separate check for EC_COMPLETE.
    ASSERT_EQ(events->WaitForCompletion(60000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    ASSERT_EQ(control->Stop(), S_OK);

    const auto pictures = renderer->Samples();
    // Fatal on mismatch, because the loop uses one index for both lists.
    ASSERT_EQ(pictures.size(), reference.pictures.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
      SCOPED_TRACE("picture " + std::to_string(i));
      ASSERT_EQ(pictures[i].bytes.size(), reference.pictures[i].size());
      // Comparing inside EXPECT_TRUE keeps picture bytes out of a failure message; the trace names
      // the picture.
      EXPECT_TRUE(pictures[i].bytes == reference.pictures[i]);
    }

    // The decoder still lives: the module must stay.
    CoFreeUnusedLibraries();
    EXPECT_TRUE(com::IsModuleMapped(ModulePath()));
  }

  // The same call left the module in place inside the block; what has changed is that the decoder
  // and the graph are now released.
  CoFreeUnusedLibraries();
  EXPECT_FALSE(com::IsComModuleLoaded(ModulePath()));
  // Out of the process altogether: detached, closed, its static objects destroyed.
  EXPECT_FALSE(com::IsModuleMapped(ModulePath()));
  // One attach and one detach. A second load and unload along the way would make it 4.
  ASSERT_EQ(notified.size(), 2u);
  EXPECT_EQ(notified[0].second, static_cast<DWORD>(DLL_PROCESS_ATTACH));
  EXPECT_EQ(notified[1].second, static_cast<DWORD>(DLL_PROCESS_DETACH));
  com::SetLoaderObserver(previous);
  CoUninitialize();
}

} // namespace
} // namespace tavrimo::test
