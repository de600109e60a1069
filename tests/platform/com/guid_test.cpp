// GUIDs: the registry string form both ways, what is refused, comparison and hashing.
#include <cctype>
#include <cstddef>
#include <cwchar>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <gtest/gtest.h>

#include "com/guid.h"
#include "com/unknown.h"

namespace comtest {
namespace {

using tavrimo::com::GuidToString;
using tavrimo::com::GuidToWideString;
using tavrimo::com::MakeGuid;
using tavrimo::com::ParseGuid;

// Data1 to Data3 are numbers while Data4 is raw bytes, so the text runs 01234567, 89AB, CDEF, then
// Data4[0] and [1] as 0123 and Data4[2] to [7] as 456789ABCDEF. The varied digits make a swapped
// byte or field show up.
constexpr GUID kSample = {
    0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

// Resolved at compile time, and the well-known values come out as published.
static_assert(MakeGuid("{01234567-89AB-CDEF-0123-456789ABCDEF}") == kSample);
static_assert(IID_IUnknown.Data1 == 0 && IID_IUnknown.Data4[0] == 0xC0 &&
              IID_IUnknown.Data4[7] == 0x46);

// The fields take 4 + 2 + 2 + 8 = 16 bytes, so these offsets leave no padding. The byte-by-byte
// test at the end relies on that: each of the 16 bytes it alters belongs to a field.
TEST(Guid, LayoutIsTheSixteenBytesOfThePlatform) {
  EXPECT_EQ(sizeof(GUID), 16u);
  EXPECT_EQ(offsetof(GUID, Data2), 4u);
  EXPECT_EQ(offsetof(GUID, Data3), 6u);
  EXPECT_EQ(offsetof(GUID, Data4), 8u);
}

// Each case goes through both interfaces, the GuidToString and ParseGuid pair and the
// StringFromGUID2 and CLSIDFromString pair, and must come back as the same value.
TEST(Guid, RegistryFormRoundTrip) {
  struct Case {
    GUID guid;
    const char *text;
  } cases[] = {
      {kSample, "{01234567-89AB-CDEF-0123-456789ABCDEF}"},
      {GUID_NULL, "{00000000-0000-0000-0000-000000000000}"},
      {IID_IUnknown, "{00000000-0000-0000-C000-000000000046}"},
      {IID_IClassFactory, "{00000001-0000-0000-C000-000000000046}"},
      {{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
       "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
      // Leading zeros in every field are kept.
      {{0x00000A0B, 0x000C, 0x000D, {0x00, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F}},
       "{00000A0B-000C-000D-000E-00000000000F}"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(GuidToString(c.guid), c.text);
    auto parsed = ParseGuid(c.text);
    // Stops the test here on a refusal, because the next line dereferences the optional.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, c.guid);
    // Without braces and in lower case too.
    std::string bare = std::string(c.text).substr(1, 36);
    // The cast to unsigned char keeps the argument in the range tolower accepts, since a negative
    // char would be undefined behaviour.
    for (char &ch : bare) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto fromBare = ParseGuid(bare);
    ASSERT_TRUE(fromBare);
    EXPECT_EQ(*fromBare, c.guid);

    // The text has 38 characters, 32 digits, 4 dashes and 2 braces, and the terminator makes 39.
    // The returned length counts the terminator too.
    wchar_t wide[39];
    ASSERT_EQ(StringFromGUID2(c.guid, wide, 39), 39);
    EXPECT_EQ(std::wstring(wide), GuidToWideString(c.guid));
    CLSID back{};
    ASSERT_EQ(CLSIDFromString(wide, &back), S_OK);
    EXPECT_EQ(back, c.guid);
  }
}

// Many of these keep the right length of 36 or 38, so a length check alone cannot refuse them. The
// blank and sign entries matter because number parsers such as strtoul skip leading blanks and
// accept a plus.
TEST(Guid, MalformedTextIsRefused) {
  const char *cases[] = {
      "",
      "{}",
      "01234567-89AB-CDEF-0123-456789ABCDE",     // a digit short
      "01234567-89AB-CDEF-0123-456789ABCDEF0",   // a digit long
      "{01234567-89AB-CDEF-0123-456789ABCDEF",   // no closing brace
      "01234567-89AB-CDEF-0123-456789ABCDEF}",   // no opening brace
      "(01234567-89AB-CDEF-0123-456789ABCDEF)",  // wrong brackets
      "{{1234567-89AB-CDEF-0123-456789ABCDEF}",  // brace inside
      "0123456-789AB-CDEF-0123-456789ABCDEF",    // a dash one place early
      "01234567_89AB_CDEF_0123_456789ABCDEF",    // not dashes
      "0123456G-89AB-CDEF-0123-456789ABCDEF",    // not hex
      "01234567-89AB-CDEF-0123-456789ABCDE ",    // trailing blank
      " 1234567-89AB-CDEF-0123-456789ABCDEF",    // leading blank
      "+1234567-89AB-CDEF-0123-456789ABCDEF",    // a sign
      "01234567-89AB-CDEF-0123-4567-9ABCDEF",    // a dash inside the last group
      "{01234567-89AB-CDEF-0123-456789ABCDEF}x", // trailing text
  };
  for (const char *text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseGuid(text).has_value());
  }
  // A NUL in the middle is not the end of the text.
  std::string withNul = "{01234567-89AB-CDEF-0123-456789ABCDEF}";
  // Index 5 is the digit 4 of the first group. The string still has 38 characters, all others
  // valid, so only the NUL can cause the refusal.
  withNul[5] = '\0';
  EXPECT_FALSE(ParseGuid(withNul).has_value());
}

// ParseGuid accepts the unbraced form, but this function must not. The value 0x146 has the low
// byte 0x46, the letter F, so cutting wide characters down to bytes before checking them would
// turn that text into a valid GUID. The long case begins with a complete GUID, so parsing must not
// stop at the first closing brace.
TEST(Guid, ClsidFromStringTakesTheBracedFormOnly) {
  struct Case {
    const char *what;
    std::wstring text;
  } cases[] = {
      {"unbraced", L"01234567-89AB-CDEF-0123-456789ABCDEF"},
      {"empty", L""},
      {"wide character", L"{01234567-89AB-CDEF-0123-456789ABCD\u00C9F}"},
      {"a character that narrows to a digit",
       std::wstring(L"{01234567-89AB-CDEF-0123-456789ABCDE") + wchar_t(0x146) + L"}"},
      {"long", L"{01234567-89AB-CDEF-0123-456789ABCDEF}{01234567-89AB-CDEF-0123-456789ABCDEF}"},
      {"a prog id", L"Tavrimo.VideoDecoder"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Starts from a nonzero value, so clearing the result on failure would be noticed.
    CLSID out = kSample;
    EXPECT_EQ(CLSIDFromString(c.text.c_str(), &out), CO_E_CLASSSTRING);
    EXPECT_EQ(out, kSample) << "a refused text must leave the result alone";
  }
  // A null argument is reported as E_INVALIDARG, distinct from the CO_E_CLASSSTRING given for bad
  // text.
  CLSID out{};
  EXPECT_EQ(CLSIDFromString(nullptr, &out), E_INVALIDARG);
  EXPECT_EQ(CLSIDFromString(L"{01234567-89AB-CDEF-0123-456789ABCDEF}", nullptr), E_INVALIDARG);
}

TEST(Guid, StringFromGuid2NeedsRoomForTheWholeText) {
  wchar_t buffer[40];
  // The filler shows which characters a call has touched.
  std::wmemset(buffer, L'#', 40);
  // Room for 38 holds the visible characters but not the terminator, so it counts as too small and
  // gives 0.
  EXPECT_EQ(StringFromGUID2(kSample, buffer, 38), 0);
  EXPECT_EQ(buffer[0], L'#') << "nothing is written into a buffer that is too small";
  EXPECT_EQ(StringFromGUID2(kSample, nullptr, 39), 0);
  // The result is the length written, 39, not the capacity of 40, and the spare last character
  // keeps its filler.
  EXPECT_EQ(StringFromGUID2(kSample, buffer, 40), 39);
  EXPECT_EQ(buffer[38], L'\0');
  EXPECT_EQ(buffer[39], L'#');
}

// Flips each of the 128 bits in turn, so a comparison that skips part of the GUID is caught at the
// exact byte and bit.
TEST(Guid, EveryByteTakesPartInComparisonAndHashing) {
  std::unordered_set<GUID> set;
  std::unordered_map<GUID, int> index;
  set.insert(kSample);
  const auto *base = reinterpret_cast<const unsigned char *>(&kSample);
  for (size_t byte = 0; byte < sizeof(GUID); ++byte) {
    for (unsigned bit = 0; bit < 8; ++bit) {
      GUID changed = kSample;
      reinterpret_cast<unsigned char *>(&changed)[byte] =
          static_cast<unsigned char>(base[byte] ^ (1u << bit));
      EXPECT_NE(changed, kSample) << "byte " << byte << " bit " << bit;
      EXPECT_FALSE(IsEqualGUID(changed, kSample));
      set.insert(changed);
      index[changed] = int(byte * 8 + bit);
    }
  }
  // The set holds the original plus 128 variants, 129 in all, while the map holds only the
  // variants. These sizes also show that the variants differ from one another.
  EXPECT_EQ(set.size(), 1u + 16 * 8);
  EXPECT_EQ(index.size(), 16u * 8);
  GUID copy = kSample;
  EXPECT_EQ(copy, kSample);
  EXPECT_TRUE(IsEqualIID(copy, kSample));
  EXPECT_TRUE(IsEqualCLSID(copy, kSample));
  // Equal values must hash alike, or unordered containers would miss an entry they hold.
  EXPECT_EQ(std::hash<GUID>{}(copy), std::hash<GUID>{}(kSample));
  EXPECT_EQ(set.count(copy), 1u);
  // Lookups find each changed value again.
  GUID last = kSample;
  // Data4[7] is byte 8 + 7 = 15 and 0x80 is bit 7, so this rebuilds the last variant, stored as 15
  // * 8 + 7 = 127. The count is asserted first because operator[] would insert a missing key.
  last.Data4[7] ^= 0x80;
  ASSERT_EQ(index.count(last), 1u);
  EXPECT_EQ(index[last], 15 * 8 + 7);
}

} // namespace
} // namespace comtest
