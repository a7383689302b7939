// The process entry of the Windows build: the wide command line, split by the system's own rules,
// handed to the portable entry as UTF-8.
#include <windows.h>
// The headers below need the declarations of <windows.h> first.
#include <shellapi.h>

#include <string>
#include <type_traits>
#include <vector>

#include "log.hpp"
#include "main.hpp"
#include "win32/crash_log.hpp"
#include "win32/handles.hpp"
#include "win32/wide.hpp"
#include "win32/win32_platform.hpp"

namespace {

// The arguments after the program name.
std::vector<std::string> commandLineArguments() {
  int count = 0;
  qel::win32::unique_hlocal<wchar_t**> argv(CommandLineToArgvW(GetCommandLineW(), &count));
  std::vector<std::string> args;
  if (!argv) return args;
  for (int i = 1; i < count; ++i) args.push_back(qel::win32::utf8FromWide(argv.get()[i]));
  return args;
}

// The platform and the log live in static storage for the whole process: threads that outlive
// runMain (a standalone or service serving thread, a stop control still waiting on the SCM) keep
// using them until the process exits. Both hold no state and are destroyed trivially, so nothing
// changes under those threads while the process ends.
static_assert(std::is_trivially_destructible_v<qel::Win32Platform>);
static_assert(std::is_trivially_destructible_v<qel::FileLog>);
qel::Win32Platform processPlatform;
qel::FileLog processLog(processPlatform, processPlatform);

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  qel::win32::installCrashLog(qel::logFilePath(processPlatform));
  return qel::runMain(processPlatform, processLog, commandLineArguments());
}
