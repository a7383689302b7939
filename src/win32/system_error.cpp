/*
 * Turns Win32 error codes into Error values that carry both the code and readable UTF-8 text.
 */
#include "win32/system_error.hpp"

#include <iterator>

#include "win32/wide.hpp"

namespace qel::win32 {

std::string systemMessage(DWORD code) {
  // Some system messages contain inserts such as %1; no arguments are passed here, so they must
  // stay in the text unexpanded.
  constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  const DWORD languages[] = {MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), 0};
  wchar_t buffer[2048];
  DWORD length = 0;
  for (DWORD language : languages) {
    length = FormatMessageW(kFlags, nullptr, code, language, buffer, std::size(buffer), nullptr);
    if (length != 0) break;
  }
  while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n')) --length;
  if (length == 0) return "system error " + std::to_string(code);
  return utf8FromWide(std::wstring_view(buffer, length));
}

Error systemError(DWORD code) { return Error::System(code, systemMessage(code)); }

Error errorUnless(BOOL succeeded) {
  // Read first, because the FormatMessageW call behind systemError can itself change the last
  // error.
  const DWORD lastError = GetLastError();
  return succeeded ? Error() : systemError(lastError);
}

}  // namespace qel::win32
