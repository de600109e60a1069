// Type widths and result codes that module code, stored files and peers rely on.
#include <type_traits>

#include <gtest/gtest.h>

#include "win32/basetypes.h"
#include "win32/synch.h"
#include "win32/winerror.h"

namespace win32test {
namespace {

// Pins the widths, signedness and numeric values that module code, result checks and waits depend
// on. The static assertions stop the build when a type has the wrong size, while the tests compare
// constants and macros at run time. Result codes are checked first from a table, then through the
// mapping from Win32 errors, and wait constants last. The cases share no state, so they can run in
// any order.
static_assert(sizeof(BYTE) == 1 && sizeof(WORD) == 2 && sizeof(DWORD) == 4);
static_assert(sizeof(LONG) == 4 && std::is_signed_v<LONG>, "LONG is 32 bits, as on the platform");
static_assert(sizeof(BOOL) == 4 && sizeof(HRESULT) == 4 && std::is_signed_v<HRESULT>);
static_assert(sizeof(LONGLONG) == 8 && std::is_signed_v<REFERENCE_TIME> &&
              sizeof(REFERENCE_TIME) == 8);
static_assert(sizeof(FILETIME) == 8 && sizeof(RECT) == 16);
// The first character lands in the lowest byte: 'Y' is 0x59, 'V' 0x56, '1' 0x31 and '2' 0x32, so
// the number reads backwards as 0x32315659.
static_assert(MAKEFOURCC('Y', 'V', '1', '2') == 0x32315659u);

TEST(ResultCodes, PublishedValues) {
  struct Case {
    const char *name;
    HRESULT code;
    unsigned value;
  } cases[] = {
      {"S_OK", S_OK, 0x00000000},
      {"S_FALSE", S_FALSE, 0x00000001},
      {"E_NOTIMPL", E_NOTIMPL, 0x80004001},
      {"E_NOINTERFACE", E_NOINTERFACE, 0x80004002},
      {"E_POINTER", E_POINTER, 0x80004003},
      {"E_ABORT", E_ABORT, 0x80004004},
      {"E_FAIL", E_FAIL, 0x80004005},
      {"E_UNEXPECTED", E_UNEXPECTED, 0x8000FFFF},
      {"E_ACCESSDENIED", E_ACCESSDENIED, 0x80070005},
      {"E_HANDLE", E_HANDLE, 0x80070006},
      {"E_OUTOFMEMORY", E_OUTOFMEMORY, 0x8007000E},
      {"E_INVALIDARG", E_INVALIDARG, 0x80070057},
      {"CLASS_E_NOAGGREGATION", CLASS_E_NOAGGREGATION, 0x80040110},
      {"CLASS_E_CLASSNOTAVAILABLE", CLASS_E_CLASSNOTAVAILABLE, 0x80040111},
      {"REGDB_E_CLASSNOTREG", REGDB_E_CLASSNOTREG, 0x80040154},
      {"CO_E_CLASSSTRING", CO_E_CLASSSTRING, 0x800401F3},
      {"CO_E_DLLNOTFOUND", CO_E_DLLNOTFOUND, 0x800401F8},
      {"SELFREG_E_CLASS", SELFREG_E_CLASS, 0x80040201},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // HRESULT is signed, so E_FAIL is a negative number; the cast compares the bit pattern
    // 0x80004005 instead.
    EXPECT_EQ(static_cast<unsigned>(c.code), c.value);
    // The top bit alone decides success, so S_FALSE, which is 1, succeeds although it differs from
    // S_OK.
    EXPECT_EQ(SUCCEEDED(c.code), (c.value & 0x80000000u) == 0);
    EXPECT_EQ(FAILED(c.code), (c.value & 0x80000000u) != 0);
  }
}

TEST(ResultCodes, Win32ErrorsMapOntoTheirResults) {
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SUCCESS), S_OK);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), E_ACCESSDENIED);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE), E_HANDLE);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY), E_OUTOFMEMORY);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER), E_INVALIDARG);
  EXPECT_EQ(static_cast<unsigned>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)), 0x80070002u);
  // The low 16 bits still hold the Win32 error after the mapping, so it can be recovered.
  EXPECT_EQ(HRESULT_CODE(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)), ERROR_MOD_NOT_FOUND);
  // A value that already is a failure result passes unchanged.
  EXPECT_EQ(HRESULT_FROM_WIN32(E_FAIL), E_FAIL);
}

TEST(ResultCodes, WaitResults) {
  EXPECT_EQ(WAIT_OBJECT_0, 0u);
  EXPECT_EQ(WAIT_ABANDONED_0, 0x80u);
  EXPECT_EQ(WAIT_TIMEOUT, 0x102u);
  // WAIT_FAILED and INFINITE have the same bits: one is a result, the other a time-out argument.
  EXPECT_EQ(WAIT_FAILED, 0xFFFFFFFFu);
  EXPECT_EQ(INFINITE, 0xFFFFFFFFu);
  EXPECT_EQ(STILL_ACTIVE, 259u);
  EXPECT_EQ(MAXIMUM_WAIT_OBJECTS, 64u);
}

} // namespace
} // namespace win32test
