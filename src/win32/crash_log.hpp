// One line in the diagnostic log when the process dies of an unhandled exception.
#pragma once

#include <string>

namespace qel::win32 {

// Installs the process's unhandled-exception filter. On the first unhandled exception it appends
// "crash: unhandled exception 0x%08X at address 0x%X" (the exception code and the address of
// the faulting instruction) to the log file at `logPath`, once, through the same careful open as
// every log line, and then lets the process end with the exception code as its exit code, without
// the system's error reporting. `logPath` is the log's UTF-8 path, taken now: the filter must not
// allocate. A path that cannot be converted leaves the filter uninstalled.
//
// It also replaces the std::terminate handler (an exception escaping a thread, a thread that
// could not be created): that end raises kTerminateExceptionCode, so it leaves the same line,
// with that code and the address it was raised at, and ends with that code.
void installCrashLog(const std::string& logPath);

// The exception code a std::terminate ends the process with (customer bit set, facility 0).
inline constexpr unsigned long kTerminateExceptionCode = 0xE0000001;

}  // namespace qel::win32
