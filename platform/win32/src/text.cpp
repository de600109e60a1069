/*
 * Converts between byte strings and UTF-32 with one strict decoder and one encoder. On the way in,
 * each position yields either a whole decoded sequence or a single byte stored as a lone
 * surrogate. The decoder refuses encoded surrogates, so an escape can't be confused with decoded
 * text. On the way out, escapes are recognised before anything else is judged. The functions share
 * no state.
 */
#include "win32/text.h"

namespace tavrimo::win32 {

namespace {
constexpr char32_t kEscapeBase = 0xDC00;

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Checks neither surrogates nor the upper limit; the caller filters both first.
void AppendUtf8(std::string &out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes one well-formed, shortest-form sequence at text[at]; 0 when there is none.
size_t DecodeOne(std::string_view text, size_t at, char32_t &out) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  char32_t c = 0, minimum = 0;
  if (lead < 0x80) {
    out = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  // The minimum catches overlong forms the lead byte lets through: E0 80 80 decodes to 0, below
  // 0x800. F4 90 80 80 reaches 0x110000 and fails the upper limit.
  if (c < minimum || c > 0x10FFFF || IsSurrogate(c)) return 0;
  out = c;
  return length;
}
} // namespace

std::wstring WideFromUtf8(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    char32_t c = 0;
    size_t used = DecodeOne(text, at, c);
    if (used == 0) {
      // ASCII always decodes, so only bytes from 0x80 up arrive here; FF becomes U+DCFF. Consuming
      // just one byte lets a valid sequence right after it still decode.
      c = kEscapeBase + static_cast<unsigned char>(text[at]);
      used = 1;
    }
    out.push_back(static_cast<wchar_t>(c));
    at += used;
  }
  return out;
}

std::string Utf8FromWide(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t w : text) {
    const auto c = static_cast<char32_t>(w);
    // Must come before the surrogate test, which would turn every escaped byte into '?'.
    if (c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF)
      out.push_back(static_cast<char>(c - kEscapeBase));
    else if (IsSurrogate(c) || c > 0x10FFFF)
      out.push_back('?');
    else
      AppendUtf8(out, c);
  }
  return out;
}

bool IsUnicodeText(std::wstring_view text) {
  for (wchar_t w : text) {
    const auto c = static_cast<char32_t>(w);
    if (IsSurrogate(c) || c > 0x10FFFF) return false;
  }
  return true;
}

} // namespace tavrimo::win32
