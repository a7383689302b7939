#include "main.hpp"

#include <optional>

#include "app/names.hpp"
#include "http/server.hpp"
#include "log.hpp"
#include "service/command_words.hpp"
#include "service/service_mode.hpp"

namespace qel {

int runStandalone(const AppPlatform& platform) {
  // A standalone process runs in the user's own session: /launch goes through the shell.
  ServingTask task = startProductServer(platform, ServingRole::kStandalone);
  std::optional<Error> bindOutcome = task.listenResult->receive();
  if (bindOutcome && *bindOutcome) {
    task.thread.join();  // a reported bind failure ends the serving task
    logf(platform.log, "standalone listen %s failed: %v (maybe another instance is running)",
         listenAddress, *bindOutcome);
    return 1;
  }
  // Nothing stops the server in this mode: the process serves until it is terminated.
  platform.host.waitForever();
  // Only a test's platform comes back: the server is then shut down like the service's.
  shutdownServer(task.server, kShutdownWait);
  task.thread.join();
  return 0;
}

int runMain(const Platform& platform, const std::vector<std::string>& args) {
  initFileLog(platform.host, platform.files);
  if (!args.empty()) {
    const std::string& word = args.front();  // later arguments are ignored
    auto [recognised, err] = handleServiceCommand(CommandPlatform::of(platform), word);
    if (!recognised) {
      platform.host.writeStderr(usageText);
      return 2;
    }
    if (err) {
      logf(platform.log, "command %q failed: %v", word, err);
      return 1;
    }
    return 0;
  }
  // The service and a standalone copy run for long: their lines go through the log writer, so a
  // log file held open never holds a request or a service control.
  startLogWriter(platform.host, platform.files);
  const AppPlatform app = AppPlatform::of(platform);
  int exitCode = 0;
  if (std::optional<int> serviceExit =
          runServiceModeIfStarted(ServiceModePlatform::of(platform), app)) {
    exitCode = *serviceExit;
  } else {
    logf(platform.log, "standalone mode (spawned by app or user)");
    exitCode = runStandalone(app);
  }
  stopLogWriter(kLogFlushWait);
  return exitCode;
}

}  // namespace qel
