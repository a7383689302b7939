// Service mode: the service control handler around the product's server, and the entry's
// service branch.
#include "service/service_mode.hpp"

#include "app/endpoints/endpoints.hpp"
#include "app/events.hpp"
#include "app/names.hpp"
#include "base/format.hpp"
#include "log.hpp"
#include "service/image_protection.hpp"

namespace qel {
namespace {

constexpr ServiceStatus statusRecord(uint32_t state, uint32_t controlsAccepted, uint32_t waitHint) {
  ServiceStatus status;
  status.currentState = state;
  status.controlsAccepted = controlsAccepted;
  status.waitHint = waitHint;
  return status;
}

constexpr ServiceStatus kStartPendingStatus = statusRecord(kServiceStartPending, 0, 15000);
constexpr ServiceStatus kListenerFailedStatus = statusRecord(kServiceStopPending, 0, 0);
constexpr ServiceStatus kRunningStatus =
    statusRecord(kServiceRunning, kAcceptStop | kAcceptShutdown, 0);
constexpr ServiceStatus kStopPendingStatus = statusRecord(kServiceStopPending, 0, 10000);

// Ends the serving thread's ownership when Execute returns. It is joined only once the serving
// task is known to be over (its bind failed, or the server was shut down), so Execute can never
// block on it. Otherwise it is detached: after a listen time-out it may still bind and serve, and
// when the request queue closes the server was never shut down. The thread holds its own
// references to the server (which owns its diagnostics) and the listen-result queue, and reaches
// the platform only through the entry's objects, which live as long as the process; the process
// ends once the dispatcher has reported the stop.
class ServingThreadOwner {
 public:
  explicit ServingThreadOwner(std::thread& thread) : thread_(thread) {}
  ~ServingThreadOwner() {
    if (!thread_.joinable()) return;
    if (taskOver_) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  ServingThreadOwner(const ServingThreadOwner&) = delete;
  ServingThreadOwner& operator=(const ServingThreadOwner&) = delete;
  void markTaskOver() { taskOver_ = true; }
  void markTaskRunning() { taskOver_ = false; }

 private:
  std::thread& thread_;
  bool taskOver_ = false;
};

}  // namespace

ServingTask startProductServer(const AppPlatform& platform, ServingRole role) {
  return startServing(newServer(
      std::make_shared<LoggedDiagnostics>(platform.log, platform.host),
      ServerOptions{listenHost, listenPort, productRoutes(platform, role), ServerLimits{}}));
}

ExecuteResult qelServiceHandler::Execute(const std::vector<std::string>& /*args*/,
                                         RequestQueue& requests, StatusQueue& statuses) {
  statuses.trySend(kStartPendingStatus);

  ServingTask task = startServing(platform, ServingRole::kService);
  ServingThreadOwner servingThread(task.thread);
  const std::optional<Error> outcome = task.listenResult->receiveFor(listenWait);
  // A reported bind failure ends the serving task; after a time-out it may still bind later.
  if (outcome && *outcome) servingThread.markTaskOver();
  const Error listenError =
      outcome ? *outcome : errorf("timeout waiting for listener on %s", listenAddress);

  if (listenError.firstSystemCode() == kWsaAddrInUse) {
    // Another process of this executable (or any program) holds the port: stay running and take
    // the port over once it is free (below).
    logf(platform.log, "service mode: port %s in use, another instance is serving", listenAddress);
    reportEvent(platform.events, EventKind::kWarning, kEventPortTaken, {listenAddress});
  } else if (listenError) {
    logf(platform.log, "service mode: listen %s failed: %v", listenAddress, listenError);
    statuses.trySend(kListenerFailedStatus);
    return {false, 1};
  } else {
    logf(platform.log, "service mode: listening on %s", listenAddress);
    reportEvent(platform.events, EventKind::kInformation, kEventServingStarted,
                {listenAddress, "service"});
  }

  statuses.trySend(kRunningStatus);
  logf(platform.log, "service mode: running");
  checkImageProtection({.host = platform.host,
                        .files = platform.files,
                        .log = platform.log,
                        .events = platform.events});

  bool waitingForPort = listenError.firstSystemCode() == kWsaAddrInUse;
  for (;;) {
    std::optional<ChangeRequest> request =
        waitingForPort ? requests.receiveFor(bindRetry) : requests.receive();
    if (!request) {
      if (!waitingForPort || requests.isClosed()) break;
      // The bind that failed ended its serving task; a new one tries again.
      ServingTask retry = startServing(platform, ServingRole::kService);
      const std::optional<Error> retried = retry.listenResult->receiveFor(listenWait);
      if (!retried || *retried) {
        // A failed bind ended that task too; one that did not answer in time holds its own
        // references and is left to end with the process, as at the start.
        if (retry.thread.joinable()) retried ? retry.thread.join() : retry.thread.detach();
        continue;
      }
      if (task.thread.joinable()) task.thread.join();
      task = std::move(retry);
      servingThread.markTaskRunning();
      waitingForPort = false;
      logf(platform.log, "service mode: listening on %s", listenAddress);
      reportEvent(platform.events, EventKind::kInformation, kEventServingStarted,
                  {listenAddress, "service"});
      continue;
    }
    switch (request->cmd) {
      case kControlStop:
      case kControlShutdown:
        logf(platform.log, "service mode: stop requested");
        statuses.trySend(kStopPendingStatus);
        shutdown(task.server, shutdownWait);
        servingThread.markTaskOver();
        (void)flushLog(kLogFlushWait);
        return {false, 0};
      case kControlInterrogate:
        statuses.trySend(request->currentStatus);
        break;
      default:
        break;
    }
  }
  return {false, 0};
}

Result<bool> startedByServiceManager(Host& host, ServiceManager& scm) {
  Result<bool> parentIsScm = scm.parentIsServiceManager();
  if (parentIsScm.ok()) return parentIsScm.value;
  // The parent may belong to another account, or be gone: the SCM itself knows which process
  // runs the service, and answers any account that asks for the status only. No such service, or
  // none running, means no.
  Result<std::optional<uint32_t>> servicePid = scm.serviceProcessId(serviceName);
  if (servicePid.ok()) return servicePid.value == host.currentProcessId();
  return errorf("parent process: %v; service manager: %w", parentIsScm.error, servicePid.error);
}

std::optional<int> runServiceModeIfStarted(ServiceModePlatform platform,
                                           qelServiceHandler& handler) {
  Result<bool> started = startedByServiceManager(platform.host, platform.scm);
  if (!started.ok()) {
    logf(platform.log, "service check failed: %v", started.error);
    return std::nullopt;
  }
  if (!started.value) return std::nullopt;

  logf(platform.log, "started by SCM, entering service mode");
  Error err = platform.scm.runServiceDispatcher(
      serviceName,
      [&handler](const std::vector<std::string>& args, RequestQueue& requests,
                 StatusQueue& statuses) { return handler.Execute(args, requests, statuses); },
      [&log = platform.log](const Error& registrationError) {
        logf(log, "service mode: registering the control handler failed: %v", registrationError);
      });
  if (err) {
    logf(platform.log, "service run failed: %v", err);
    return 1;
  }
  return 0;
}

std::optional<int> runServiceModeIfStarted(ServiceModePlatform platform, const AppPlatform& app) {
  qelServiceHandler handler{app};
  return runServiceModeIfStarted(platform, handler);
}

}  // namespace qel
