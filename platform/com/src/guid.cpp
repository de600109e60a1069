/*
 * Converts GUIDs to and from the braced text form, 38 characters long; both formatting variants
 * build on GuidToString, and parsing narrows the text before handing it to ParseGuid.
 */
#include "com/guid.h"

#include <cstdio>

#include "win32/winerror.h"

namespace tavrimo::com {

std::string GuidToString(REFGUID g) {
  // 32 hex digits, 4 hyphens and 2 braces make 38, plus the terminating zero.
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::wstring GuidToWideString(REFGUID guid) {
  std::string narrow = GuidToString(guid);
  return std::wstring(narrow.begin(), narrow.end());
}

} // namespace tavrimo::com

int StringFromGUID2(REFGUID guid, LPWSTR buffer, int size) {
  if (!buffer || size < 39) return 0;
  std::wstring text = tavrimo::com::GuidToWideString(guid);
  for (size_t i = 0; i < text.size(); ++i) buffer[i] = text[i];
  buffer[text.size()] = L'\0';
  return static_cast<int>(text.size() + 1);
}

HRESULT CLSIDFromString(LPCWSTR text, LPCLSID clsid) {
  if (!text || !clsid) return E_INVALIDARG;
  std::string narrow;
  for (const wchar_t *p = text; *p; ++p) {
    // Stops early on overlong text: a 39th character is still stored and refused by the length
    // check below, a 40th is refused here.
    if (*p <= 0 || *p > 0x7f || narrow.size() > 38) return CO_E_CLASSSTRING;
    narrow.push_back(static_cast<char>(*p));
  }
  auto parsed = tavrimo::com::ParseGuid(narrow);
  if (!parsed || narrow.size() != 38) return CO_E_CLASSSTRING;
  *clsid = *parsed;
  return S_OK;
}
