#include "service_windows.hpp"

#include <array>
#include <string>
#include <utility>

#include "detect.hpp"
#include "format.hpp"
#include "log.hpp"
#include "main.hpp"
#include "shared.hpp"
#include "text.hpp"
#include "winpath.hpp"

namespace qel {
namespace {

// ---- SCM handles --------------------------------------------------------------------------------

// The manager and service handles of one command. Closed when the owner goes away, the service
// before the manager. Shared by the stop command with its control thread, so that whichever of
// the two finishes last closes them.
class ScmHandles {
 public:
  ScmHandles(Platform& platform, ScHandle manager) : platform_(platform), manager_(manager) {}
  ~ScmHandles() {
    if (service_ != 0) platform_.scmCloseHandle(service_);
    if (manager_ != 0) platform_.scmCloseHandle(manager_);
  }
  ScmHandles(const ScmHandles&) = delete;
  ScmHandles& operator=(const ScmHandles&) = delete;

  Platform& platform() const { return platform_; }
  ScHandle manager() const { return manager_; }
  ScHandle service() const { return service_; }
  // Takes ownership of a service handle; at most one per command.
  void adoptService(ScHandle service) { service_ = service; }

 private:
  Platform& platform_;
  ScHandle manager_;
  ScHandle service_ = 0;
};

Result<std::unique_ptr<ScmHandles>> connectScm(Platform& platform) {
  Result<ScHandle> manager = platform.scmConnect();
  if (!manager.ok()) return errorf("连接服务管理器失败(需要管理员权限): %w", manager.error);
  return std::make_unique<ScmHandles>(platform, manager.value);
}

// Opens serviceName into `handles`; the error means "not installed", whatever its cause.
Error openService(ScmHandles& handles) {
  Result<ScHandle> service = handles.platform().scmOpenService(handles.manager(), serviceName);
  if (!service.ok()) return service.error;
  handles.adoptService(service.value);
  return {};
}

bool stateIs(ScmHandles& handles, uint32_t state) {
  Result<ServiceStatus> status = handles.platform().scmQueryStatus(handles.service());
  return status.ok() && status.value.currentState == state;
}

// Up to kStatePolls queries, the first at once and kStatePollIntervalMs apart after each miss.
bool pollForState(ScmHandles& handles, uint32_t state) {
  for (int i = 0; i < kStatePolls; ++i) {
    if (stateIs(handles, state)) return true;
    handles.platform().sleepMs(kStatePollIntervalMs);
  }
  return false;
}

// ---- Service mode -------------------------------------------------------------------------------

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
// when the request queue closes the server was never shut down; the thread holds its own
// references to the server and the listen-result queue, and the process ends once the dispatcher
// has reported the stop.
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

 private:
  std::thread& thread_;
  bool taskOver_ = false;
};

// ---- Installation -------------------------------------------------------------------------------

const std::vector<FailureAction> kFailureActions = {{1, 30000}, {1, 120000}, {1, 60000}};
constexpr uint32_t kFailureResetSeconds = 86400;

// CreateServiceW followed by the description and delayed automatic start. A failed follow-up
// deletes the new service again (the deletion completes when `handles` closes it) and fails the
// create with the follow-up's error.
Error createService(ScmHandles& handles, const std::string& exePath) {
  Platform& platform = handles.platform();
  ServiceConfig config = serviceConfigTemplate.config;
  config.binaryPathName = escapeCommandLineArg(exePath);
  Result<ScHandle> created = platform.scmCreateService(handles.manager(), serviceName, config);
  if (!created.ok()) return created.error;
  handles.adoptService(created.value);

  Error followUp = platform.scmSetDescription(handles.service(), serviceConfigTemplate.description);
  if (!followUp) {
    followUp =
        platform.scmSetDelayedAutoStart(handles.service(), serviceConfigTemplate.delayedAutoStart);
  }
  if (followUp) {
    (void)platform.scmDeleteService(handles.service());
    return followUp;
  }
  return {};
}

Error installNew(ScmHandles& handles, const std::string& exePath) {
  Platform& platform = handles.platform();
  if (Error err = createService(handles, exePath)) return errorf("创建服务失败: %w", err);
  if (Error err =
          platform.scmSetFailureActions(handles.service(), kFailureActions, kFailureResetSeconds)) {
    logf(platform, "设置崩溃自动重启失败(忽略): %v", err);
  }
  logf(platform, "service %s created, binPath=%s", serviceName, exePath);
  return {};
}

// ChangeServiceConfigW with the template (its empty group, dependencies, account and password are
// absent, so the service keeps its own), then SID type, delayed automatic start and description.
Error updateConfig(ScmHandles& handles, const std::string& binaryPath) {
  Platform& platform = handles.platform();
  const ScHandle service = handles.service();
  ServiceConfig config = serviceConfigTemplate.config;
  config.binaryPathName = binaryPath;
  if (Error err = platform.scmChangeConfig(service, config)) return err;
  if (Error err = platform.scmSetSidType(service, serviceConfigTemplate.sidType)) return err;
  if (Error err = platform.scmSetDelayedAutoStart(service, serviceConfigTemplate.delayedAutoStart))
    return err;
  return platform.scmSetDescription(service, serviceConfigTemplate.description);
}

Error updateExisting(ScmHandles& handles, const std::string& exePath) {
  const std::string binaryPath = "\"" + exePath + "\"";
  if (Error err = updateConfig(handles, binaryPath)) return errorf("更新已有服务配置失败: %w", err);
  logf(handles.platform(), "service %s updated, binPath=%s", serviceName, binaryPath);
  return {};
}

// ---- Stop ---------------------------------------------------------------------------------------

enum class StopControlOutcome { Completed, TimedOut };

// Sends the stop control from its own thread and waits at most `wait` for it to return.
//
// The control thread holds shared ownership of `handles`. If the wait expires it is detached while
// possibly still inside ControlService with the service handle; the handles are then closed by
// whichever side drops its reference last, so no handle is ever closed under a running control.
// When the control completes in time the thread is joined, and the caller's reference is the last.
StopControlOutcome sendStopControl(const std::shared_ptr<ScmHandles>& handles,
                                   std::chrono::milliseconds wait) {
  auto completed = std::make_shared<Channel<bool>>(1);
  std::thread control([handles, completed] {
    (void)handles->platform().scmControlService(handles->service(), kControlStop);
    completed->trySend(true);
  });
  if (completed->receiveFor(wait)) {
    control.join();
    return StopControlOutcome::Completed;
  }
  control.detach();
  return StopControlOutcome::TimedOut;
}

// ---- Command words ------------------------------------------------------------------------------

using CommandAction = Error (*)(Platform&);

Error writeUsage(Platform& platform) {
  platform.writeStderr(usageText);
  return {};
}

Error stopWithDefaultWait(Platform& platform) { return serviceStop(platform); }

struct CommandWord {
  std::string_view word;
  CommandAction action;
};

constexpr std::array<CommandWord, 9> kCommandWords = {{
    {"?", writeUsage},
    {"h", writeUsage},
    {"help", writeUsage},
    {"install", serviceInstall},
    {"start", serviceStart},
    {"stop", stopWithDefaultWait},
    {"uninstall", serviceUninstall},
    {"remove", serviceUninstall},
    {"status", serviceStatus},
}};

}  // namespace

// ---- Command words ------------------------------------------------------------------------------

std::string normalizeCommandWord(std::string_view arg) {
  const size_t start = arg.find_first_not_of("-/");
  if (start == std::string_view::npos) return {};
  return toLowerSimple(arg.substr(start));
}

std::pair<bool, Error> handleServiceCommand(Platform& platform, const std::string& arg) {
  const std::string word = normalizeCommandWord(arg);
  for (const CommandWord& command : kCommandWords) {
    if (command.word == word) return {true, command.action(platform)};
  }
  return {false, Error()};
}

// ---- Service mode -------------------------------------------------------------------------------

ServingTask startProductServer(Platform& platform) {
  ServingTask task;
  task.server = newServer(platform);
  task.listenResult = std::make_shared<Channel<Error>>(1);
  task.thread = std::thread(serveAsync, task.server, task.listenResult);
  return task;
}

ExecuteResult qelServiceHandler::Execute(const std::vector<std::string>& /*args*/,
                                         RequestQueue& requests, StatusQueue& statuses) {
  statuses.trySend(kStartPendingStatus);

  ServingTask task = startServing(platform);
  ServingThreadOwner servingThread(task.thread);
  const std::optional<Error> outcome = task.listenResult->receiveFor(listenWait);
  // A reported bind failure ends the serving task; after a time-out it may still bind later.
  if (outcome && *outcome) servingThread.markTaskOver();
  const Error listenError =
      outcome ? *outcome : errorf("timeout waiting for listener on %s", listenAddress);

  if (listenError.firstSystemCode() == kWsaAddrInUse) {
    // Another process of this executable (or any program) holds the port: stay running, idle.
    logf(platform, "service mode: port %s in use, another instance is serving", listenAddress);
  } else if (listenError) {
    logf(platform, "service mode: listen %s failed: %v", listenAddress, listenError);
    statuses.trySend(kListenerFailedStatus);
    return {false, 1};
  } else {
    logf(platform, "service mode: listening on %s", listenAddress);
  }

  statuses.trySend(kRunningStatus);
  logf(platform, "service mode: running");

  while (std::optional<ChangeRequest> request = requests.receive()) {
    switch (request->cmd) {
      case kControlStop:
      case kControlShutdown:
        logf(platform, "service mode: stop requested");
        statuses.trySend(kStopPendingStatus);
        shutdown(task.server, shutdownWait);
        servingThread.markTaskOver();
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

std::optional<int> runServiceModeIfStarted(Platform& platform, qelServiceHandler& handler) {
  Result<bool> started = platform.startedByServiceManager();
  if (!started.ok()) {
    logf(platform, "service check failed: %v", started.error);
    return std::nullopt;
  }
  if (!started.value) return std::nullopt;

  runningAsService = true;
  logf(platform, "started by SCM, entering service mode");
  Error err = platform.runServiceDispatcher(
      serviceName,
      [&handler](const std::vector<std::string>& args, RequestQueue& requests,
                 StatusQueue& statuses) { return handler.Execute(args, requests, statuses); });
  if (err) {
    logf(platform, "service run failed: %v", err);
    return 1;
  }
  return 0;
}

std::optional<int> runServiceModeIfStarted(Platform& platform) {
  qelServiceHandler handler{platform};
  return runServiceModeIfStarted(platform, handler);
}

// ---- Installation -------------------------------------------------------------------------------

const ServiceTemplate serviceConfigTemplate = {
    ServiceConfig{
        0x10,  // SERVICE_WIN32_OWN_PROCESS
        2,     // SERVICE_AUTO_START
        1,     // SERVICE_ERROR_NORMAL
        "",    // binary path: the executable's, set per call
        "",    // no load-order group
        {},    // no dependencies
        "",    // default account (LocalSystem); kept as it is on update
        "",    // no password
        "柯贝泽服务",
    },
    "柯贝泽配套的本地探测服务，监听本机回环地址 127.0.0.1:38247，供网页端检测和唤起主应用。",
    0,     // SERVICE_SID_TYPE_NONE
    true,  // delayed automatic start
};

std::string escapeCommandLineArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  const bool needsQuotes = arg.find_first_of(" \t") != std::string_view::npos;
  if (!needsQuotes && arg.find('"') == std::string_view::npos) return std::string(arg);

  std::string out;
  if (needsQuotes) out += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // The run of backslashes before a quote is doubled, then the quote itself escaped.
      out.append(backslashes + 1, '\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    out += c;
  }
  if (needsQuotes) {
    out.append(backslashes, '\\');  // so the closing quote is not escaped
    out += '"';
  }
  return out;
}

Error serviceInstall(Platform& platform) {
  const std::optional<std::string> exePath = platform.executablePath();
  if (!exePath) return Error::New("cannot determine the executable path");

  Result<std::unique_ptr<ScmHandles>> connected = connectScm(platform);
  if (!connected.ok()) return connected.error;
  ScmHandles& handles = *connected.value;

  const bool notInstalled = static_cast<bool>(openService(handles));
  if (Error err = notInstalled ? installNew(handles, *exePath) : updateExisting(handles, *exePath))
    return err;
  return serviceStart(platform);
}

// ---- Commands -----------------------------------------------------------------------------------

Error serviceStart(Platform& platform) {
  Result<std::unique_ptr<ScmHandles>> connected = connectScm(platform);
  if (!connected.ok()) return connected.error;
  ScmHandles& handles = *connected.value;
  if (Error err = openService(handles)) return errorf("服务 %s 未安装: %w", serviceName, err);

  if (Error err = platform.scmStartService(handles.service())) {
    if (!err.hasCode(kErrorServiceAlreadyRunning)) return errorf("启动服务失败: %w", err);
    logf(platform, "service %s already running", serviceName);
    return {};
  }
  if (!pollForState(handles, kServiceRunning)) {
    return Error::New("服务在 10s 内未进入 RUNNING 状态");
  }
  logf(platform, "service %s started", serviceName);
  return {};
}

Error serviceStop(Platform& platform, std::chrono::milliseconds controlWait) {
  Result<std::unique_ptr<ScmHandles>> connected = connectScm(platform);
  if (!connected.ok()) return connected.error;
  const std::shared_ptr<ScmHandles> handles = std::move(connected.value);
  if (openService(*handles)) {
    logf(platform, "service %s not installed, nothing to stop", serviceName);
    return {};
  }
  if (stateIs(*handles, kServiceStopped)) return {};

  if (sendStopControl(handles, controlWait) == StopControlOutcome::TimedOut) {
    logf(platform, "service %s: stop control timed out, kill processes", serviceName);
    killServiceProcesses(platform);
    return {};
  }
  if (pollForState(*handles, kServiceStopped)) {
    logf(platform, "service %s stopped", serviceName);
    return {};
  }
  logf(platform, "service %s: not stopped in 10s, kill processes", serviceName);
  killServiceProcesses(platform);
  return {};
}

Error serviceUninstall(Platform& platform) {
  {
    Result<std::unique_ptr<ScmHandles>> connected = connectScm(platform);
    if (!connected.ok()) return connected.error;
    ScmHandles& handles = *connected.value;
    if (openService(handles)) {
      logf(platform, "service %s not installed", serviceName);
    } else if (Error err = platform.scmDeleteService(handles.service())) {
      return errorf("删除服务失败: %w", err);
    } else {
      logf(platform, "service %s deleted", serviceName);
    }
  }
  // With our handles closed, the SCM finishes the deletion as soon as the sweep has ended the
  // service's process; no stop control is sent.
  killServiceProcesses(platform);
  return {};
}

Error serviceStatus(Platform& platform) {
  Result<std::unique_ptr<ScmHandles>> connected = connectScm(platform);
  if (!connected.ok()) return connected.error;
  ScmHandles& handles = *connected.value;
  if (openService(handles)) {
    logf(platform, "service %s: not installed", serviceName);
    platform.writeStdout("not installed\n");
    return {};
  }
  Result<ServiceStatus> status = platform.scmQueryStatus(handles.service());
  if (!status.ok()) return status.error;
  const uint32_t state = status.value.currentState;
  logf(platform, "service %s: state=%d", serviceName, state);
  platform.writeStdout(strformat("state=%d\n", state));
  return {};
}

void killServiceProcesses(Platform& platform) {
  const std::optional<std::string> exePath = platform.executablePath();
  if (!exePath) return;
  const uint32_t self = platform.currentProcessId();
  const std::string imageName = baseName(*exePath);
  for (uint32_t pid : findProcessIds(platform, imageName)) {
    if (pid == self) continue;
    if (terminateProcess(platform, pid)) {
      logf(platform, "terminated leftover process pid=%d (%s)", pid, imageName);
    }
  }
}

}  // namespace qel
