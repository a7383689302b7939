// Service mode: the service control handler (Execute) that runs the product's server from start
// pending to stopped, and the entry's service branch that hands the process to the dispatcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/endpoints/endpoints.hpp"
#include "app/launch/launcher.hpp"
#include "base/error.hpp"
#include "http/server.hpp"
#include "platform/host.hpp"
#include "platform/log_sink.hpp"
#include "platform/platform.hpp"
#include "platform/service_manager.hpp"

namespace qel {

inline constexpr uint32_t kWsaAddrInUse = 10048;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::chrono::milliseconds kListenWait{15000};
// While another process holds the port, the service tries to bind again this often, so it takes
// the port over once that process has ended.
inline constexpr std::chrono::milliseconds kBindRetryInterval{3000};
// The whole stop, from the control to the stopped status, fits in kStopBudget. The graceful HTTP
// shutdown gets what is left after the server's own unwinding past its deadline and a reserve
// for handing the exit code to the dispatcher and the last status reports.
inline constexpr std::chrono::milliseconds kStopBudget{8000};
inline constexpr std::chrono::milliseconds kStopReportReserve{1000};
inline constexpr std::chrono::milliseconds kShutdownWait =
    kStopBudget - kShutdownUnwindMax - kStopReportReserve;
// Out of the reserve: how long the stop waits for the queued log lines to reach the file. A log
// file held open costs the stop this much at most; the lines still queued then are lost.
inline constexpr std::chrono::milliseconds kLogFlushWait{500};
static_assert(kLogFlushWait < kStopReportReserve);

// Builds the product's server for listenAddress, with callers found and launches opened as `role`
// does it, and serves it on a new thread (startServing). The server logs through `platform.log`.
ServingTask startProductServer(const AppPlatform& platform, ServingRole role);

// The service control handler. Its one operation, Execute, runs the service from start pending
// until it answers the exit code; the dispatcher then reports stopped. The other members exist so
// tests can replace the listener and shorten the waits; the defaults are the product's.
struct qelServiceHandler {
  AppPlatform platform;
  std::chrono::milliseconds listenWait = kListenWait;
  std::chrono::milliseconds shutdownWait = kShutdownWait;
  std::chrono::milliseconds bindRetry = kBindRetryInterval;
  // Called with ServingRole::kService: the service runs in session 0, so /launch starts the
  // main application in the interactive user's session.
  std::function<ServingTask(const AppPlatform&, ServingRole)> startServing = startProductServer;
  std::function<void(const std::shared_ptr<Server>&, std::chrono::milliseconds)> shutdown =
      shutdownServer;

  // The start arguments are ignored. The answer's service-specific flag is always false; the exit
  // code is 1 when the listener failed for any reason other than the port being in use, else 0.
  // While the port is in use the service reports running and tries to bind again every
  // `bindRetry` between controls, logging when it starts waiting and when it serves.
  ExecuteResult Execute(const std::vector<std::string>& args, RequestQueue& requests,
                        StatusQueue& statuses);
};

// Whether the SCM started this process as serviceName, without calling the dispatcher: the
// parent runs the SCM's image; when the parent cannot be inspected, the SCM reports this process
// as the service's. No such service means no. An error only when neither way answers.
Result<bool> startedByServiceManager(Host& host, ServiceManager& scm);

// What the service branch reaches of the platform: this process's id, the SCM, the log.
struct ServiceModePlatform {
  Host& host;
  ServiceManager& scm;
  LogSink& log;

  static ServiceModePlatform of(const Platform& p) {
    return {.host = p.host, .scm = p.scm, .log = p.log};
  }
};

// The service branch of the entry, taken when no argument is given. Answers nothing when this
// process was not started by the SCM (or the test failed; that is logged), so the caller goes on
// in standalone mode. Otherwise runs the service dispatcher with `handler`
// (the product's handler when omitted) until the service has stopped, and answers the process exit
// code: 0, or 1 when the dispatcher could not run.
std::optional<int> runServiceModeIfStarted(ServiceModePlatform platform, const AppPlatform& app);
std::optional<int> runServiceModeIfStarted(ServiceModePlatform platform,
                                           qelServiceHandler& handler);

}  // namespace qel
