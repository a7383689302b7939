// Windows service integration: the command words, the service control handler that runs the
// process as the service, installation, the start / stop / removal / status commands and the
// leftover-process sweep. Everything here reaches the SCM only through Platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "channel.hpp"
#include "error.hpp"
#include "platform.hpp"
#include "server.hpp"

namespace qel {

// ---- Constants ----------------------------------------------------------------------------------

inline constexpr uint32_t kWsaAddrInUse = 10048;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;

inline constexpr std::chrono::milliseconds kListenWait{15000};
inline constexpr std::chrono::milliseconds kShutdownWait{8000};
inline constexpr std::chrono::milliseconds kStopControlWait{5000};
inline constexpr int kStatePolls = 100;
inline constexpr uint32_t kStatePollIntervalMs = 100;

// ---- Command words ------------------------------------------------------------------------------

// Every leading '-' and '/' removed (any number, in any mix), then each character lower-cased by
// its simple Unicode mapping. Nothing else is trimmed.
std::string normalizeCommandWord(std::string_view arg);

// Runs the command named by the first command-line argument. Answers whether the word was
// recognised and, for an action word, the action's own error unchanged. The help words write
// usageText to standard error and answer recognised with no error; an unrecognised word answers
// {false, none} and writes nothing (the caller prints the usage). Neither usage path logs.
std::pair<bool, Error> handleServiceCommand(Platform& platform, const std::string& arg);

// ---- Service mode -------------------------------------------------------------------------------

// A serving task as Execute drives it.
struct ServingTask {
  std::shared_ptr<Server> server;                // null for a stand-in listener
  std::shared_ptr<Channel<Error>> listenResult;  // receives the one bind outcome
  std::thread thread;                            // the serving thread; may be empty
};

// Builds the product's server for listenAddress and runs serveAsync on a new thread with a
// one-slot listen-result queue.
ServingTask startProductServer(Platform& platform);

// The service control handler. Its one operation, Execute, runs the service from start pending
// until it answers the exit code; the dispatcher then reports stopped. The other members exist so
// tests can replace the listener and shorten the waits; the defaults are the product's.
struct qelServiceHandler {
  Platform& platform;
  std::chrono::milliseconds listenWait = kListenWait;
  std::chrono::milliseconds shutdownWait = kShutdownWait;
  std::function<ServingTask(Platform&)> startServing = startProductServer;
  std::function<void(const std::shared_ptr<Server>&, std::chrono::milliseconds)> shutdown =
      shutdownServer;

  // The start arguments are ignored. The answer's service-specific flag is always false; the exit
  // code is 1 when the listener failed for any reason other than the port being in use, else 0.
  ExecuteResult Execute(const std::vector<std::string>& args, RequestQueue& requests,
                        StatusQueue& statuses);
};

// The service branch of the entry, taken when no argument is given. Answers nothing when this
// process was not started by the SCM (or the test failed; that is logged), so the caller goes on
// in standalone mode. Otherwise sets runningAsService, runs the service dispatcher with `handler`
// (the product's handler when omitted) until the service has stopped, and answers the process exit
// code: 0, or 1 when the dispatcher could not run.
std::optional<int> runServiceModeIfStarted(Platform& platform);
std::optional<int> runServiceModeIfStarted(Platform& platform, qelServiceHandler& handler);

// ---- Installation -------------------------------------------------------------------------------

// The registration written both when the service is created and when it is updated.
struct ServiceTemplate {
  ServiceConfig config;  // binary path empty: filled in from the executable path
  std::string description;
  uint32_t sidType = 0;
  bool delayedAutoStart = true;
};
extern const ServiceTemplate serviceConfigTemplate;

// The text as one Windows command-line argument: unchanged unless it is empty or holds a space, a
// tab or a double quote; then in double quotes (when needed) with embedded quotes escaped and the
// backslashes before them (and before the closing quote) doubled, so that the system's
// command-line parser gives back exactly `arg`.
std::string escapeCommandLineArg(std::string_view arg);

// Creates the service from serviceConfigTemplate, or rewrites an existing one to run this
// executable, then answers serviceStart's result.
Error serviceInstall(Platform& platform);

// ---- Commands -----------------------------------------------------------------------------------
// Each opens its own SCM connection and the service; both handles are closed on every path, the
// service first.

// Starts the service and waits (100 polls, 100 ms apart) until it runs; success when it already
// runs.
Error serviceStart(Platform& platform);

// Stops the service; succeeds whenever the SCM can be reached. The stop control is sent from a
// separate thread and waited for at most `controlWait`; a service that does not stop in time is
// ended by the leftover sweep. When the wait expires the control thread is left running and keeps
// the SCM handles (and `platform`) in use until the control returns, so `platform` must live until
// the process ends.
Error serviceStop(Platform& platform, std::chrono::milliseconds controlWait = kStopControlWait);

// Deletes the service (no stop control) and runs the leftover sweep; succeeds when nothing is
// installed.
Error serviceUninstall(Platform& platform);

// Writes "state=N" or "not installed" and a line feed to standard output.
Error serviceStatus(Platform& platform);

// Terminates every other process whose image name is this executable's file name.
void killServiceProcesses(Platform& platform);

}  // namespace qel
