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

// The log and the platform set live in static storage for the whole process: threads that outlive
// runMain (a standalone or service serving thread, a stop control still waiting on the SCM) keep
// using them until the process exits. The Win32 parts hold no state and the log and the set hold
// only references to them, all destroyed trivially, so nothing changes under those threads while
// the process ends.
static_assert(std::is_trivially_destructible_v<qel::FileLog>);
static_assert(std::is_trivially_destructible_v<qel::Platform>);
qel::FileLog processLog(qel::win32::host(), qel::win32::files());
const qel::Platform processPlatform{.host = qel::win32::host(),
                                    .files = qel::win32::files(),
                                    .registry = qel::win32::registry(),
                                    .processes = qel::win32::processes(),
                                    .table = qel::win32::connectionTable(),
                                    .scm = qel::win32::serviceManager(),
                                    .events = qel::win32::eventLog(),
                                    .log = processLog};

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  qel::win32::installCrashLog(qel::logFilePath(processPlatform.host));
  return qel::runMain(processPlatform, commandLineArguments());
}
