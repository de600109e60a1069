// Wide and narrow text: UTF-8 both ways, and byte strings that are not UTF-8 kept intact.
#include <string>

#include <gtest/gtest.h>

#include "win32/text.h"

namespace win32test {
namespace {

using tavrimo::win32::IsUnicodeText;
using tavrimo::win32::Utf8FromWide;
using tavrimo::win32::WideFromUtf8;

// A wide character holds a whole code point, so the four bytes of U+1F3AC become one element and
// not a surrogate pair. The row with an embedded zero shows that the string's own length counts,
// not a terminator.
TEST(Text, Utf8BecomesCodePointsAndBack) {
  struct Case {
    const char *what;
    std::string narrow;
    std::wstring wide;
  } cases[] = {
      {"empty", "", L""},
      {"ascii", "/usr/lib/Transform.ax", L"/usr/lib/Transform.ax"},
      {"two bytes", "caf\xC3\xA9", L"caf\u00E9"},
      {"three bytes", "\xE2\x82\xAC", L"\u20AC"},
      {"four bytes", "\xF0\x9F\x8E\xAC", std::wstring(1, wchar_t(0x1F3AC))},
      {"largest", "\xF4\x8F\xBF\xBF", std::wstring(1, wchar_t(0x10FFFF))},
      {"embedded zero", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(WideFromUtf8(c.narrow), c.wide);
    EXPECT_EQ(Utf8FromWide(c.wide), c.narrow);
    EXPECT_TRUE(IsUnicodeText(c.wide));
  }
}

// What is not well-formed UTF-8 comes through a round trip byte for byte, and its wide form
// is marked as not plain Unicode.
TEST(Text, BytesThatAreNotUtf8SurviveARoundTrip) {
  struct Case {
    const char *what;
    std::string narrow;
    // Each byte of a malformed sequence becomes one wide character, as does each ASCII byte: "ab"
    // followed by E2 82 gives 2 + 2 = 4.
    size_t wideLength;
  } cases[] = {
      {"lone continuation", "a\x80z", 3},       {"latin-1", "caf\xE9", 4},
      {"overlong slash", "\xC0\xAF", 2},        {"overlong three bytes", "\xE0\x80\xAF", 3},
      {"encoded surrogate", "\xED\xA0\x80", 3}, {"beyond U+10FFFF", "\xF4\x90\x80\x80", 4},
      {"cut at the end", "ab\xE2\x82", 4},      {"cut by ascii", "\xE2\x82z", 3},
      {"invalid lead", "\xFF\xFE", 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::wstring wide = WideFromUtf8(c.narrow);
    EXPECT_EQ(wide.size(), c.wideLength);
    EXPECT_FALSE(IsUnicodeText(wide));
    EXPECT_EQ(Utf8FromWide(wide), c.narrow);
  }
}

// These conversions lose information, unlike the malformed bytes above. 0xDC41 would stand for the
// byte 0x41, but it becomes a question mark and not 'A'.
TEST(Text, WideCharactersUtf8CannotHoldBecomeQuestionMarks) {
  struct Case {
    const char *what;
    wchar_t c;
  } cases[] = {
      {"high surrogate", wchar_t(0xD800)},
      {"escape of an ascii byte", wchar_t(0xDC41)},
      {"beyond U+10FFFF", wchar_t(0x110000)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The letters on both sides show that one bad character yields exactly one question mark and
    // leaves its neighbours alone.
    std::wstring wide = std::wstring(L"x") + c.c + L"y";
    EXPECT_EQ(Utf8FromWide(wide), "x?y");
    EXPECT_FALSE(IsUnicodeText(wide));
  }
}

} // namespace
} // namespace win32test
