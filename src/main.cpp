#include "main.hpp"

#include <optional>

#include "app/endpoints.hpp"
#include "app/names.hpp"
#include "http/server.hpp"
#include "log.hpp"
#include "service/command_words.hpp"
#include "service/service_mode.hpp"

namespace qel {

int runStandalone(Platform& platform) {
  // A standalone process runs in the user's own session: /launch goes through the shell.
  ServingTask task = startProductServer(platform, LaunchMode::kShell);
  // The serving thread lives as long as the process; nothing ever stops it in this mode.
  task.thread.detach();
  std::optional<Error> bindOutcome = task.listenResult->receive();
  if (bindOutcome && *bindOutcome) {
    logf(platform, "standalone listen %s failed: %v (maybe another instance is running)",
         listenAddress, *bindOutcome);
    return 1;
  }
  platform.waitForever();
  return 0;
}

int runMain(Platform& platform, const std::vector<std::string>& args) {
  initFileLog(platform);
  if (!args.empty()) {
    const std::string& word = args.front();  // later arguments are ignored
    auto [recognised, err] = handleServiceCommand(platform, word);
    if (!recognised) {
      platform.writeStderr(usageText);
      return 2;
    }
    if (err) {
      logf(platform, "command %q failed: %v", word, err);
      return 1;
    }
    return 0;
  }
  // The service and a standalone copy run for long: their lines go through the log writer, so a
  // log file held open never holds a request or a service control.
  startLogWriter(platform);
  int exitCode = 0;
  if (std::optional<int> serviceExit = runServiceModeIfStarted(platform)) {
    exitCode = *serviceExit;
  } else {
    logf(platform, "standalone mode (spawned by app or user)");
    exitCode = runStandalone(platform);
  }
  stopLogWriter(kLogFlushWait);
  return exitCode;
}

}  // namespace qel
