// Errors of Win32 calls: the system's own text for a code, and the thread's last error taken right
// after a failing call.
#pragma once

#include <windows.h>

#include <string>

#include "base/error.hpp"

namespace qel::win32 {

// The system's English message for `code` (the user's language when there is no English text),
// without the trailing line break; "system error N" when the system has no text for it.
std::string systemMessage(DWORD code);

// Error::System with the system's message.
Error systemError(DWORD code);

// None when `succeeded`, otherwise the thread's last error. Call it directly on the result of the
// Win32 call so that nothing runs in between: `return errorUnless(DeleteService(h));`.
Error errorUnless(BOOL succeeded);

}  // namespace qel::win32
