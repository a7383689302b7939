// The Service Control Manager, seen from the commands that manage the service and from the
// service's own process: connections and service handles, the service's settings, its controls
// and status, and the dispatcher that runs the service.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "platform/handle.hpp"

namespace qel {

// A connection to the SCM and a service opened in it, each closed when its owner goes away.
using ScmManagerHandle = OwnedHandle<struct ScmManagerKind>;
using ServiceHandle = OwnedHandle<struct ServiceHandleKind>;

// The settings CreateServiceW / ChangeServiceConfigW take. For a change, an empty text (and an
// empty dependency list) means "absent": the service keeps its existing value.
struct ServiceConfig {
  uint32_t serviceType = 0;
  uint32_t startType = 0;
  uint32_t errorControl = 0;
  std::string binaryPathName;  // the exact command line the SCM stores
  std::string loadOrderGroup;
  std::vector<std::string> dependencies;
  std::string serviceStartName;  // account
  std::string password;
  std::string displayName;
};

struct FailureAction {
  uint32_t type = 0;  // 1 = restart the service
  uint32_t delayMs = 0;
  bool operator==(const FailureAction&) const = default;
};

// A service's failure actions and the period after which its failure count starts again.
struct FailureActionSettings {
  std::vector<FailureAction> actions;
  uint32_t resetPeriodSeconds = 0;
  bool operator==(const FailureActionSettings&) const = default;
};

// The status record exchanged with the SCM and the service handler.
struct ServiceStatus {
  uint32_t serviceType = 0;
  uint32_t currentState = 0;      // 1 stopped, 2 start pending, 3 stop pending, 4 running
  uint32_t controlsAccepted = 0;  // 1 stop, 4 shutdown
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;  // ms
  uint32_t processId = 0;
};

inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;

// One control from the SCM, with the status last reported when it arrived.
struct ChangeRequest {
  uint32_t cmd = 0;
  uint32_t eventType = 0;
  uintptr_t eventData = 0;
  ServiceStatus currentStatus;
};

using RequestQueue = Channel<ChangeRequest>;
using StatusQueue = Channel<ServiceStatus>;

struct ExecuteResult {
  bool serviceSpecific = false;
  uint32_t exitCode = 0;
};

// Runs the service from start pending until it answers; reads controls from `requests` (closed
// when the dispatcher goes away) and sends every status it wants reported to `statuses`.
using ServiceMain = std::function<ExecuteResult(const std::vector<std::string>& args,
                                                RequestQueue& requests, StatusQueue& statuses)>;
using ServiceSetupFailed = std::function<void(const Error& err)>;

inline constexpr uint32_t kNoError = 0;
inline constexpr uint32_t kErrorCallNotImplemented = 120;

// What the control handler answers the SCM for `control`: NO_ERROR for the controls the service
// handles (stop, shutdown, interrogate), which are then queued for it, and
// ERROR_CALL_NOT_IMPLEMENTED for every other one, which is dropped.
constexpr uint32_t controlHandlerAnswer(uint32_t control) {
  switch (control) {
    case kControlStop:
    case kControlShutdown:
    case kControlInterrogate:
      return kNoError;
    default:
      return kErrorCallNotImplemented;
  }
}

class ServiceManager {
 public:
  // Errors carry the Win32 code.
  virtual Result<ScmManagerHandle> scmConnect() = 0;
  // The open's error when the service cannot be opened, "not installed" (1060) included: its text
  // is part of what the commands report.
  virtual Result<ServiceHandle> scmOpenService(const ScmManagerHandle& manager,
                                               const std::string& name) = 0;
  // CreateServiceW alone (no follow-up settings).
  virtual Result<ServiceHandle> scmCreateService(const ScmManagerHandle& manager,
                                                 const std::string& name,
                                                 const ServiceConfig& config) = 0;
  virtual Error scmChangeConfig(const ServiceHandle& service, const ServiceConfig& config) = 0;
  virtual Error scmSetDescription(const ServiceHandle& service, const std::string& description) = 0;
  virtual Error scmSetDelayedAutoStart(const ServiceHandle& service, bool delayed) = 0;
  virtual Error scmSetSidType(const ServiceHandle& service, uint32_t sidType) = 0;
  // No actions takes every action away.
  virtual Error scmSetFailureActions(const ServiceHandle& service,
                                     const std::vector<FailureAction>& actions,
                                     uint32_t resetPeriodSeconds) = 0;
  virtual Result<FailureActionSettings> scmQueryFailureActions(const ServiceHandle& service) = 0;
  virtual Error scmStartService(const ServiceHandle& service) = 0;
  virtual Error scmControlService(const ServiceHandle& service, uint32_t control) = 0;
  virtual Result<ServiceStatus> scmQueryStatus(const ServiceHandle& service) = 0;
  virtual Error scmDeleteService(const ServiceHandle& service) = 0;

  // Whether this process's parent runs the SCM's own image. An error when the parent cannot be
  // found or inspected (it has exited, or it belongs to an account this process may not open).
  virtual Result<bool> parentIsServiceManager() = 0;
  // The process id the SCM reports for the service `name`, asked with query rights only, which
  // every account has; nothing when no such service exists or no process runs it.
  virtual Result<std::optional<uint32_t>> serviceProcessId(const std::string& name) = 0;
  // Hands the calling thread to the service dispatcher. In the service main the control handler
  // is registered; it answers controlHandlerAnswer and queues the controls the service handles.
  // Then `main` runs on its own thread with the start arguments; when it answers,
  // SERVICE_STOPPED is reported with its exit code. When the registration fails, `setupFailed`
  // gets its error on the dispatcher's thread instead and no status can ever be reported.
  // Returns once the dispatcher does; fails when it cannot connect to the SCM.
  virtual Error runServiceDispatcher(const std::string& name, ServiceMain main,
                                     ServiceSetupFailed setupFailed) = 0;

 protected:
  ~ServiceManager() = default;
};

}  // namespace qel
