// Wide strings here are UTF-32 (wchar_t is 32 bits); the system's own strings (paths, the
// environment) are bytes, by convention UTF-8. The conversion keeps every byte string intact
// through a round trip: a byte that is not part of valid UTF-8 becomes the lone surrogate
// U+DC80..U+DCFF on the way in and the same byte again on the way out, so a module path that
// was registered as a wide string names the very same file when it is loaded.
#pragma once

#include <string>
#include <string_view>

namespace tavrimo::win32 {

std::wstring WideFromUtf8(std::string_view text);
// A wide character that is neither a Unicode scalar value nor an escaped byte becomes '?'.
std::string Utf8FromWide(std::wstring_view text);
// True when every character is a Unicode scalar value, i.e. the text is plain Unicode that
// UTF-8 can hold as it is (no escaped bytes, no surrogates, nothing above U+10FFFF).
bool IsUnicodeText(std::wstring_view text);

} // namespace tavrimo::win32
