// The module's class-factory table and CreateInstance, linked into the test itself so that the
// test can exhaust the heap under them.
#include <gtest/gtest.h>

#include <atomic>
#include <new>

#include <streams.h>

#include "dshow/factory.h"

namespace {

// While set, every allocation that is allowed to fail does: the module allocates its filters
// with the non-throwing operator new.
std::atomic<bool> heapExhausted{false};

} // namespace

// Checks the module's own factory table, then creates both filters with memory and without. The
// non-throwing operator new is replaced for the whole test program: it returns null while
// heapExhausted is set, and otherwise forwards to the throwing form and turns an exception into
// null. The throwing form itself ignores the flag, so containers and strings keep working.
// ExhaustedHeap raises the flag for one scope, which the tests wrap tightly around the call under
// test.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  if (heapExhausted) return nullptr;
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

namespace {

// The destructor clears the flag however the scope is left. It doesn't restore an earlier value,
// so these must not be nested: the end of the inner one would give memory back to the outer.
struct ExhaustedHeap {
  ExhaustedHeap() { heapExhausted = true; }
  ~ExhaustedHeap() { heapExhausted = false; }
};

TEST(FactoryTableTest, HoldsBothFiltersInOrderWithTheirSetupRecords) {
  // Fatal on mismatch, because entries 0 and 1 are read directly below.
  ASSERT_EQ(g_cTemplates, 2);
  const CLSID video = tavrimo::com::MakeGuid("{EE164541-D509-490F-9FD7-9ACE9B967411}");
  const CLSID audio = tavrimo::com::MakeGuid("{EFA575BB-3486-410A-8A7E-459C9C55D540}");
  EXPECT_EQ(std::wstring(g_Templates[0].m_Name), L"MPEG2 Video decoder");
  EXPECT_EQ(*g_Templates[0].m_ClsID, video);
  EXPECT_EQ(std::wstring(g_Templates[1].m_Name), L"MPEG2 Audio decoder");
  EXPECT_EQ(*g_Templates[1].m_ClsID, audio);
  // Runs parallel to the table: index 0 is the video decoder, index 1 the audio decoder.
  const GUID *majors[] = {&MEDIATYPE_Video, &MEDIATYPE_Audio};
  for (int i = 0; i < g_cTemplates; ++i) {
    EXPECT_EQ(g_Templates[i].m_lpfnInit, nullptr);
    const AMOVIESETUP_FILTER *setup = g_Templates[i].m_pAMovieSetup_Filter;
    ASSERT_NE(setup, nullptr);
    EXPECT_EQ(*setup->clsID, *g_Templates[i].m_ClsID);
    // The friendly name is the class description behind one more word.
    EXPECT_EQ(std::wstring(setup->strName), L"Tavrimo " + std::wstring(g_Templates[i].m_Name));
    EXPECT_EQ(setup->dwMerit, static_cast<DWORD>(MERIT_PREFERRED));
    ASSERT_EQ(setup->nPins, 2u);
    for (UINT p = 0; p < 2; ++p) {
      const AMOVIESETUP_PIN &pin = setup->lpPin[p];
      EXPECT_EQ(std::wstring(pin.strName), p == 0 ? L"Input" : L"Output");
      EXPECT_EQ(std::wstring(pin.strConnectsToPin), p == 0 ? L"Output" : L"Input");
      EXPECT_EQ(pin.bOutput, p == 0 ? FALSE : TRUE);
      EXPECT_FALSE(pin.bRendered || pin.bZero || pin.bMany);
      EXPECT_EQ(*pin.clsConnectsToFilter, CLSID_NULL);
      ASSERT_EQ(pin.nMediaTypes, 1u);
      EXPECT_EQ(*pin.lpMediaType->clsMajorType, *majors[i]);
      EXPECT_EQ(*pin.lpMediaType->clsMinorType, GUID_NULL);
    }
  }
}

TEST(FactoryTableTest, CreateInstanceOnAnExhaustedHeapGivesNullAndOutOfMemory) {
  for (int i = 0; i < g_cTemplates; ++i) {
    SCOPED_TRACE(i);
    HRESULT hr = S_OK;
    CUnknown *object = nullptr;
    {
      // The scope closes before the expectations, so they run with memory available again.
      ExhaustedHeap exhausted;
      object = g_Templates[i].CreateInstance(nullptr, &hr);
    }
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    {
      ExhaustedHeap exhausted;
      // A caller may pass no place for the code; running out of memory must then still give null
      // without writing through the pointer.
      object = g_Templates[i].CreateInstance(nullptr, nullptr);
    }
    EXPECT_EQ(object, nullptr);

    // With memory, an object, and the caller's code left as it was.
    hr = S_FALSE;
    // S_FALSE is a success code that differs from S_OK, so a stray write of S_OK by the creation
    // function would show.
    object = g_Templates[i].CreateInstance(nullptr, &hr);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(hr, S_FALSE);
    // A new object starts with a count of zero. Raising it to 1 and dropping it back to 0 makes
    // the object delete itself.
    object->NonDelegatingAddRef();
    object->NonDelegatingRelease();
  }
}

TEST(FactoryTableTest, TheClassFactoryReportsAnExhaustedHeap) {
  for (int i = 0; i < g_cTemplates; ++i) {
    SCOPED_TRACE(i);
    IClassFactory *factory = nullptr;
    ASSERT_EQ(DllGetClassObject(*g_Templates[i].m_ClsID, IID_IClassFactory,
                                reinterpret_cast<void **>(&factory)),
              S_OK);
    void *object = reinterpret_cast<void *>(1);
    {
      ExhaustedHeap exhausted;
      // The factory was obtained while memory was still available, so the failure comes from
      // creating the filter.
      EXPECT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, &object), E_OUTOFMEMORY);
    }
    EXPECT_EQ(object, nullptr);
    factory->Release();
    // Asked only after the factory's release, since a living factory would itself keep the module
    // loaded.
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
  }
}

} // namespace
