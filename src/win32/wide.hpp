// Text at the Win32 boundary. The system's own UTF-16 type is std::u16string; the Win32 headers
// take wchar_t (16 bits with MinGW). The units are copied, never reinterpreted, so no pointer of
// one type ever aliases the other.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/text.hpp"

namespace qel::win32 {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Win32 wide text is UTF-16");

inline std::wstring toWide(std::u16string_view text) {
  return std::wstring(text.begin(), text.end());
}

inline std::u16string toU16(std::wstring_view text) {
  return std::u16string(text.begin(), text.end());
}

// Fails as the conversion does (a NUL inside the text cannot reach a Win32 call).
inline Result<std::wstring> wideFromUtf8(std::string_view text) {
  Result<std::u16string> converted = utf8ToUtf16(text);
  if (!converted.ok()) return converted.error;
  return toWide(converted.value);
}

inline std::string utf8FromWide(std::wstring_view text) { return utf16ToUtf8(toU16(text)); }

}  // namespace qel::win32
