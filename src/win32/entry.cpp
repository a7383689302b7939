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

// The platform, the log and the set of them live in static storage for the whole process: threads
// that outlive runMain (a standalone or service serving thread, a stop control still waiting on
// the SCM) keep using them until the process exits. The platform holds no state and the log and
// the set hold only references to it, all destroyed trivially, so nothing changes under those
// threads while the process ends.
static_assert(std::is_trivially_destructible_v<qel::Win32Platform>);
static_assert(std::is_trivially_destructible_v<qel::FileLog>);
static_assert(std::is_trivially_destructible_v<qel::Platform>);
qel::Win32Platform win32Platform;
qel::FileLog processLog(win32Platform, win32Platform);
const qel::Platform processPlatform{.host = win32Platform,
                                    .files = win32Platform,
                                    .registry = win32Platform,
                                    .processes = win32Platform,
                                    .table = win32Platform,
                                    .scm = win32Platform,
                                    .events = win32Platform,
                                    .log = processLog};

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  qel::win32::installCrashLog(qel::logFilePath(processPlatform.host));
  return qel::runMain(processPlatform, commandLineArguments());
}
