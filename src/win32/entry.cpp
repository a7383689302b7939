// The process entry of the Windows build: the wide command line, split by the system's own rules,
// handed to the portable entry as UTF-8.
#include <windows.h>
// The headers below need the declarations of <windows.h> first.
#include <shellapi.h>

#include <string>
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

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Lives for the whole process and is never destroyed: threads that outlive runMain (the serving
  // threads, or a stop control still waiting on the SCM) keep using it until the process exits.
  static auto* platform = new qel::Win32Platform;
  qel::win32::installCrashLog(qel::logFilePath(*platform));
  return qel::runMain(*platform, commandLineArguments());
}
