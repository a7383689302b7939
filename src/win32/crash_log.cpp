#include "win32/crash_log.hpp"

#include <windows.h>

#include <cstdlib>
#include <exception>
#include <iterator>
#include <string_view>

#include "app/events.hpp"
#include "log.hpp"
#include "win32/handles.hpp"
#include "win32/plain_file.hpp"
#include "win32/wide.hpp"

namespace qel::win32 {
namespace {

constexpr wchar_t kEventSourceName[] = L"QELAssistantService";
static_assert(std::char_traits<char>::length(serviceName) + 1 == std::size(kEventSourceName));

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

// The same line, from "unhandled exception", as an Error event for the administrator's
// monitoring. The text is ASCII, widened unit by unit into a stack buffer; the event source is
// opened here, not earlier, so a process that never crashes never holds one.
void reportCrashEvent(const EXCEPTION_RECORD& record) {
  const CrashLogLine line = formatCrashLogLine(
      LocalTime{}, record.ExceptionCode, reinterpret_cast<uintptr_t>(record.ExceptionAddress));
  std::string_view text = line.view();
  const size_t start = text.find("unhandled exception");
  if (start == std::string_view::npos) return;
  text = text.substr(start);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  wchar_t wide[128];
  size_t length = 0;
  for (char c : text) {
    if (length + 1 >= std::size(wide)) break;
    wide[length++] = static_cast<wchar_t>(static_cast<unsigned char>(c));
  }
  wide[length] = L'\0';
  const unique_event_source source(RegisterEventSourceW(nullptr, kEventSourceName));
  if (!source) return;
  LPCWSTR inserts[] = {wide};
  ReportEventW(source.get(), EVENTLOG_ERROR_TYPE, 0, kEventCrashed, nullptr, 1, 0, inserts,
               nullptr);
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
    reportCrashEvent(*exception->ExceptionRecord);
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
