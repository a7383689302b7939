#include "win32/crash_log.hpp"

#include <windows.h>

#include <cstdlib>
#include <exception>
#include <string_view>

#include "log.hpp"
#include "win32/plain_file.hpp"
#include "win32/wide.hpp"

namespace qel::win32 {
namespace {

// Built once at install time and never freed, so the filter only reads them.
const std::wstring* crashLogDirectory = nullptr;
const std::wstring* crashLogName = nullptr;

// The thread that writes the line (0: none yet; no thread has id 0), and whether it is done.
volatile LONG loggingThread = 0;
volatile LONG lineWritten = 0;

// How long a second crashing thread waits for the first one's line before it ends the process.
constexpr int kWaitForLineMs = 5000;
constexpr int kPollMs = 50;

// Everything here runs inside a failing process whose heap may be damaged: the line is formatted
// into a stack buffer and written with one WriteFile; nothing allocates.
void appendCrashLine(const EXCEPTION_RECORD& record) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  const LocalTime time{now.wYear,   now.wMonth,  now.wDay,         now.wHour,
                       now.wMinute, now.wSecond, now.wMilliseconds};
  const CrashLogLine line = formatCrashLogLine(
      time, record.ExceptionCode, reinterpret_cast<uintptr_t>(record.ExceptionAddress));
  const unique_hfile directory = openCheckedDirectory(crashLogDirectory->c_str());
  if (!directory) return;
  const unique_hfile file =
      openPlainFileIn(directory.get(), *crashLogName, FILE_APPEND_DATA, IfMissing::Create);
  if (!file) return;
  DWORD written = 0;
  WriteFile(file.get(), line.text, static_cast<DWORD>(line.size), &written, nullptr);
}

// EXCEPTION_EXECUTE_HANDLER ends the process at once with the exception code as its exit code;
// the system's error reporting (a dialog on a desktop, a debugger under Wine) is not wanted for a
// background helper. The runtime's own filter, which this one replaces, only serves signal()
// handlers, and none is installed.
LONG WINAPI logUnhandledException(EXCEPTION_POINTERS* exception) {
  const LONG self = static_cast<LONG>(GetCurrentThreadId());
  const LONG owner = InterlockedCompareExchange(&loggingThread, self, 0);
  if (owner == 0) {
    appendCrashLine(*exception->ExceptionRecord);
    InterlockedExchange(&lineWritten, 1);
    return EXCEPTION_EXECUTE_HANDLER;
  }
  // The same thread again: writing the line failed in turn. End without a second try.
  if (owner == self) return EXCEPTION_EXECUTE_HANDLER;
  // Another thread crashed first and is writing its line: leave it the time to finish, since
  // ending the process now could cut the line off.
  for (int waited = 0; waited < kWaitForLineMs && lineWritten == 0; waited += kPollMs) {
    Sleep(kPollMs);
  }
  return EXCEPTION_EXECUTE_HANDLER;
}

// The directory part and the last element of `path`, split at the last separator.
std::wstring_view directoryOf(std::wstring_view path) {
  const size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring_view::npos) return L".";
  // A root keeps its separator: "C:\x.log" is in "C:\", not in the drive's current directory.
  const bool isRoot = slash == 0 || (slash == 2 && path[1] == L':');
  return path.substr(0, isRoot ? slash + 1 : slash);
}

std::wstring_view lastElementOf(std::wstring_view path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring_view::npos ? path : path.substr(slash + 1);
}

// Ends the process through the filter above, so a std::terminate leaves its line too. The
// exception cannot be continued; abort() only if the system returns anyway.
[[noreturn]] void raiseTerminateException() {
  RaiseException(kTerminateExceptionCode, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  std::abort();
}

}  // namespace

void installCrashLog(const std::string& logPath) {
  Result<std::wstring> widePath = wideFromUtf8(logPath);
  if (!widePath.ok()) return;
  crashLogDirectory = new std::wstring(directoryOf(widePath.value));
  crashLogName = new std::wstring(lastElementOf(widePath.value));
  SetUnhandledExceptionFilter(logUnhandledException);
  std::set_terminate(raiseTerminateException);
}

}  // namespace qel::win32
