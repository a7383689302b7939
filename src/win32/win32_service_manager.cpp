// ServiceManager: Service Control Manager operations, the two ways of telling whether it started
// this process (win32/service_check.cpp), and the service dispatcher.
#include <windows.h>
// The headers below need the declarations of <windows.h> first.
#include <winsvc.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "win32/handle_closers.hpp"
#include "win32/handles.hpp"
#include "win32/service_check.hpp"
#include "win32/system_error.hpp"
#include "win32/wide.hpp"
#include "win32/win32_platform.hpp"

namespace qel::win32 {

namespace {

class Win32ServiceManager final : public ServiceManager {
 public:
  Result<ScmManagerHandle> scmConnect() override;
  Result<ServiceHandle> scmOpenService(const ScmManagerHandle& manager,
                                       const std::string& name) override;
  Result<ServiceHandle> scmCreateService(const ScmManagerHandle& manager, const std::string& name,
                                         const ServiceConfig& config) override;
  Error scmChangeConfig(const ServiceHandle& service, const ServiceConfig& config) override;
  Error scmSetDescription(const ServiceHandle& service, const std::string& description) override;
  Error scmSetDelayedAutoStart(const ServiceHandle& service, bool delayed) override;
  Error scmSetSidType(const ServiceHandle& service, uint32_t sidType) override;
  Error scmSetFailureActions(const ServiceHandle& service,
                             const std::vector<FailureAction>& actions,
                             uint32_t resetPeriodSeconds) override;
  Result<FailureActionSettings> scmQueryFailureActions(const ServiceHandle& service) override;
  Error scmStartService(const ServiceHandle& service) override;
  Error scmControlService(const ServiceHandle& service, uint32_t control) override;
  Result<ServiceStatus> scmQueryStatus(const ServiceHandle& service) override;
  Error scmDeleteService(const ServiceHandle& service) override;
  Result<bool> parentIsServiceManager() override { return queryParentIsServiceManager(); }
  Result<std::optional<uint32_t>> serviceProcessId(const std::string& name) override {
    return queryServiceProcessId(name);
  }
  Error runServiceDispatcher(const std::string& name, ServiceMain main,
                             ServiceSetupFailed setupFailed) override;
};

// Holds no state and is destroyed trivially: usable from any thread until the process ends.
constinit Win32ServiceManager instance;
static_assert(std::is_trivially_destructible_v<Win32ServiceManager>);

template <class Kind>
SC_HANDLE toNative(const OwnedHandle<Kind>& handle) {
  return nativeScHandle(handle.raw());
}
ServiceHandle ownService(unique_schandle service) {
  return ServiceHandle(serviceHandleCloser(), reinterpret_cast<std::uintptr_t>(service.release()));
}

// An optional text for the SCM: an empty text is passed as NULL ("none" on creation, "keep the
// current value" on a change).
struct OptionalText {
  std::wstring text;
  bool present = false;
  const wchar_t* get() const { return present ? text.c_str() : nullptr; }
};

Result<OptionalText> optionalText(const std::string& utf8) {
  if (utf8.empty()) return OptionalText{};
  Result<std::wstring> wide = wideFromUtf8(utf8);
  if (!wide.ok()) return wide.error;
  return OptionalText{std::move(wide.value), true};
}

// The dependency list as the SCM takes it: each name NUL-terminated, then one more NUL.
Result<OptionalText> dependencyList(const std::vector<std::string>& names) {
  if (names.empty()) return OptionalText{};
  std::wstring list;
  for (const std::string& name : names) {
    Result<std::wstring> wide = wideFromUtf8(name);
    if (!wide.ok()) return wide.error;
    list += wide.value;
    list += L'\0';
  }
  list += L'\0';
  return OptionalText{std::move(list), true};
}

// Every text of a configuration converted, or the first conversion error.
struct NativeConfig {
  OptionalText binaryPathName, loadOrderGroup, dependencies, serviceStartName, password,
      displayName;
};

Result<NativeConfig> toNativeConfig(const ServiceConfig& config) {
  NativeConfig native;
  const std::pair<const std::string*, OptionalText*> texts[] = {
      {&config.binaryPathName, &native.binaryPathName},
      {&config.loadOrderGroup, &native.loadOrderGroup},
      {&config.serviceStartName, &native.serviceStartName},
      {&config.password, &native.password},
      {&config.displayName, &native.displayName}};
  for (const auto& [utf8, out] : texts) {
    Result<OptionalText> converted = optionalText(*utf8);
    if (!converted.ok()) return converted.error;
    *out = std::move(converted.value);
  }
  Result<OptionalText> dependencies = dependencyList(config.dependencies);
  if (!dependencies.ok()) return dependencies.error;
  native.dependencies = std::move(dependencies.value);
  return native;
}

// ---- The dispatcher's side of a running service ------------------------------------------------

// Everything the dispatcher's callbacks need. One service per process, so the service main, which
// receives no context, finds it through `activeService`.
class ServiceRun {
 public:
  ServiceRun(std::wstring name, ServiceMain main, ServiceSetupFailed setupFailed)
      : name_(std::move(name)), main_(std::move(main)), setupFailed_(std::move(setupFailed)) {}

  wchar_t* name() { return name_.data(); }

  // Runs on a thread of the dispatcher for the whole life of the service.
  void serviceMain(const std::vector<std::string>& args) {
    statusHandle_ = RegisterServiceCtrlHandlerExW(name_.c_str(), &ServiceRun::handleControl, this);
    const DWORD registerError = GetLastError();
    if (statusHandle_ == nullptr) {
      // Without a status handle nothing can be reported; the SCM times the start out.
      setupFailed_(systemError(registerError));
      return;
    }
    ExecuteResult result;
    try {
      result = execute(args);
    } catch (const std::system_error&) {
      result = ExecuteResult{false, ERROR_SERVICE_NO_THREAD};
    }
    report(stoppedStatus(result));  // the last touch: the dispatcher may return at once
  }

 private:
  // The control handler runs on the dispatcher's thread and must return quickly: it only queues
  // a control the service handles, with the status last reported, for the service's own logic to
  // act on, and answers ERROR_CALL_NOT_IMPLEMENTED for the others.
  static DWORD WINAPI handleControl(DWORD control, DWORD eventType, void* eventData,
                                    void* context) {
    const DWORD answer = controlHandlerAnswer(control);
    if (answer != NO_ERROR) return answer;
    auto& run = *static_cast<ServiceRun*>(context);
    run.requests_.trySend(ChangeRequest{control, eventType, reinterpret_cast<uintptr_t>(eventData),
                                        run.currentStatus()});
    return NO_ERROR;
  }

  // The service's logic runs on the service main's own thread, which the dispatcher gave the
  // service for its whole life; only the forwarder, which hands status reports to the SCM while
  // the logic runs, needs a thread of its own.
  ExecuteResult execute(const std::vector<std::string>& args) {
    std::thread forwarder([this] {
      while (std::optional<ServiceStatus> status = statuses_.receive()) report(*status);
    });
    ExecuteResult result;
    try {
      result = main_(args, requests_, statuses_);
    } catch (...) {
      statuses_.close();
      forwarder.join();
      throw;
    }
    requests_.close();
    statuses_.close();  // the forwarder reports what is still queued, then ends
    forwarder.join();
    return result;
  }

  static ServiceStatus stoppedStatus(const ExecuteResult& result) {
    ServiceStatus stopped;
    stopped.currentState = kServiceStopped;
    stopped.win32ExitCode = result.serviceSpecific ? ERROR_SERVICE_SPECIFIC_ERROR : result.exitCode;
    stopped.serviceSpecificExitCode = result.serviceSpecific ? result.exitCode : 0;
    return stopped;
  }

  ServiceStatus currentStatus() {
    std::lock_guard<std::mutex> lock(statusMutex_);
    return current_;
  }

  // Called from one thread at a time (the forwarder, then the service main after joining it), so
  // reports reach the SCM in the order they were sent. The lock is not held across the call to
  // the SCM, so a control handler never waits on it.
  void report(ServiceStatus status) {
    status.serviceType = SERVICE_WIN32_OWN_PROCESS;
    {
      std::lock_guard<std::mutex> lock(statusMutex_);
      current_ = status;
    }
    SERVICE_STATUS native{};
    native.dwServiceType = status.serviceType;
    native.dwCurrentState = status.currentState;
    native.dwControlsAccepted = status.controlsAccepted;
    native.dwWin32ExitCode = status.win32ExitCode;
    native.dwServiceSpecificExitCode = status.serviceSpecificExitCode;
    native.dwCheckPoint = status.checkPoint;
    native.dwWaitHint = status.waitHint;
    SetServiceStatus(statusHandle_, &native);
  }

  std::wstring name_;
  ServiceMain main_;
  ServiceSetupFailed setupFailed_;
  SERVICE_STATUS_HANDLE statusHandle_ = nullptr;  // owned by the SCM, never closed
  RequestQueue requests_;
  StatusQueue statuses_;
  std::mutex statusMutex_;
  ServiceStatus current_{SERVICE_WIN32_OWN_PROCESS, kServiceStopped};
};

ServiceRun* activeService = nullptr;

void WINAPI serviceMainEntry(DWORD argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(utf8FromWide(argv[i]));
  activeService->serviceMain(args);
}

}  // namespace

ServiceManager& serviceManager() { return instance; }

// ---- Service Control Manager ------------------------------------------------------------------

Result<ScmManagerHandle> Win32ServiceManager::scmConnect() {
  unique_schandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  const DWORD lastError = GetLastError();
  if (!manager) return systemError(lastError);
  return ScmManagerHandle(serviceHandleCloser(),
                          reinterpret_cast<std::uintptr_t>(manager.release()));
}

Result<ServiceHandle> Win32ServiceManager::scmOpenService(const ScmManagerHandle& manager,
                                                          const std::string& name) {
  Result<std::wstring> wideName = wideFromUtf8(name);
  if (!wideName.ok()) return wideName.error;
  unique_schandle service(
      OpenServiceW(toNative(manager), wideName.value.c_str(), SERVICE_ALL_ACCESS));
  const DWORD lastError = GetLastError();
  if (!service) return systemError(lastError);
  return ownService(std::move(service));
}

Result<ServiceHandle> Win32ServiceManager::scmCreateService(const ScmManagerHandle& manager,
                                                            const std::string& name,
                                                            const ServiceConfig& config) {
  Result<std::wstring> wideName = wideFromUtf8(name);
  if (!wideName.ok()) return wideName.error;
  Result<NativeConfig> native = toNativeConfig(config);
  if (!native.ok()) return native.error;
  const NativeConfig& c = native.value;
  unique_schandle service(
      CreateServiceW(toNative(manager), wideName.value.c_str(), c.displayName.get(),
                     SERVICE_ALL_ACCESS, config.serviceType, config.startType, config.errorControl,
                     c.binaryPathName.get(), c.loadOrderGroup.get(), nullptr, c.dependencies.get(),
                     c.serviceStartName.get(), c.password.get()));
  const DWORD lastError = GetLastError();
  if (!service) return systemError(lastError);
  return ownService(std::move(service));
}

Error Win32ServiceManager::scmChangeConfig(const ServiceHandle& service,
                                           const ServiceConfig& config) {
  Result<NativeConfig> native = toNativeConfig(config);
  if (!native.ok()) return native.error;
  const NativeConfig& c = native.value;
  return errorUnless(ChangeServiceConfigW(
      toNative(service), config.serviceType, config.startType, config.errorControl,
      c.binaryPathName.get(), c.loadOrderGroup.get(), nullptr, c.dependencies.get(),
      c.serviceStartName.get(), c.password.get(), c.displayName.get()));
}

Error Win32ServiceManager::scmSetDescription(const ServiceHandle& service,
                                             const std::string& description) {
  Result<std::wstring> text = wideFromUtf8(description);
  if (!text.ok()) return text.error;
  SERVICE_DESCRIPTIONW info{text.value.data()};
  return errorUnless(ChangeServiceConfig2W(toNative(service), SERVICE_CONFIG_DESCRIPTION, &info));
}

// Service managers without this level (and without the SID type below), Wine's among them,
// answer FALSE, sometimes with last error 0 or 124. Any FALSE is reported as an error, even one
// with code 0, so the caller never takes the setting as applied.
Error Win32ServiceManager::scmSetDelayedAutoStart(const ServiceHandle& service, bool delayed) {
  SERVICE_DELAYED_AUTO_START_INFO info{delayed ? TRUE : FALSE};
  return errorUnless(
      ChangeServiceConfig2W(toNative(service), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &info));
}

Error Win32ServiceManager::scmSetSidType(const ServiceHandle& service, uint32_t sidType) {
  SERVICE_SID_INFO info{sidType};
  return errorUnless(
      ChangeServiceConfig2W(toNative(service), SERVICE_CONFIG_SERVICE_SID_INFO, &info));
}

// Only the actions and the reset period: no reboot message and no command, and the flag that
// applies the actions to non-crash failures is left as it is.
Error Win32ServiceManager::scmSetFailureActions(const ServiceHandle& service,
                                                const std::vector<FailureAction>& actions,
                                                uint32_t resetPeriodSeconds) {
  std::vector<SC_ACTION> native;
  native.reserve(actions.size());
  for (const FailureAction& action : actions) {
    native.push_back(SC_ACTION{static_cast<SC_ACTION_TYPE>(action.type), action.delayMs});
  }
  SERVICE_FAILURE_ACTIONSW info{};
  info.dwResetPeriod = resetPeriodSeconds;
  info.cActions = static_cast<DWORD>(native.size());
  // A null array leaves the actions as they are; an empty one (a count of 0 with an array) takes
  // them away.
  SC_ACTION none{};
  info.lpsaActions = native.empty() ? &none : native.data();
  return errorUnless(
      ChangeServiceConfig2W(toNative(service), SERVICE_CONFIG_FAILURE_ACTIONS, &info));
}

Result<FailureActionSettings> Win32ServiceManager::scmQueryFailureActions(
    const ServiceHandle& service) {
  DWORD needed = 0;
  QueryServiceConfig2W(toNative(service), SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
  DWORD lastError = GetLastError();
  if (lastError != ERROR_INSUFFICIENT_BUFFER) {
    return systemError(lastError);
  }
  // 8-byte units keep the structure and the array the call places behind it aligned.
  std::vector<uint64_t> buffer(needed / sizeof(uint64_t) + 1);
  const BOOL queried = QueryServiceConfig2W(
      toNative(service), SERVICE_CONFIG_FAILURE_ACTIONS, reinterpret_cast<BYTE*>(buffer.data()),
      static_cast<DWORD>(buffer.size() * sizeof(uint64_t)), &needed);
  lastError = GetLastError();
  if (!queried) {
    return systemError(lastError);
  }
  const auto* info = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
  FailureActionSettings settings;
  settings.resetPeriodSeconds = info->dwResetPeriod;
  for (DWORD i = 0; i < info->cActions && info->lpsaActions != nullptr; ++i) {
    settings.actions.push_back(FailureAction{static_cast<uint32_t>(info->lpsaActions[i].Type),
                                             info->lpsaActions[i].Delay});
  }
  return settings;
}

Error Win32ServiceManager::scmStartService(const ServiceHandle& service) {
  return errorUnless(StartServiceW(toNative(service), 0, nullptr));
}

Error Win32ServiceManager::scmControlService(const ServiceHandle& service, uint32_t control) {
  SERVICE_STATUS status{};
  return errorUnless(ControlService(toNative(service), control, &status));
}

Result<ServiceStatus> Win32ServiceManager::scmQueryStatus(const ServiceHandle& service) {
  SERVICE_STATUS_PROCESS native{};
  DWORD needed = 0;
  const BOOL queried =
      QueryServiceStatusEx(toNative(service), SC_STATUS_PROCESS_INFO,
                           reinterpret_cast<BYTE*>(&native), sizeof(native), &needed);
  const DWORD lastError = GetLastError();
  if (!queried) return systemError(lastError);
  return ServiceStatus{native.dwServiceType,
                       native.dwCurrentState,
                       native.dwControlsAccepted,
                       native.dwWin32ExitCode,
                       native.dwServiceSpecificExitCode,
                       native.dwCheckPoint,
                       native.dwWaitHint,
                       native.dwProcessId};
}

Error Win32ServiceManager::scmDeleteService(const ServiceHandle& service) {
  return errorUnless(DeleteService(toNative(service)));
}

// ---- Service mode -----------------------------------------------------------------------------

Error Win32ServiceManager::runServiceDispatcher(const std::string& name, ServiceMain main,
                                                ServiceSetupFailed setupFailed) {
  Result<std::wstring> wideName = wideFromUtf8(name);
  if (!wideName.ok()) return wideName.error;
  ServiceRun run(std::move(wideName.value), std::move(main), std::move(setupFailed));
  activeService = &run;
  const SERVICE_TABLE_ENTRYW table[] = {{run.name(), serviceMainEntry}, {nullptr, nullptr}};
  const BOOL dispatched = StartServiceCtrlDispatcherW(table);
  const DWORD lastError = GetLastError();
  activeService = nullptr;
  if (!dispatched) return systemError(lastError);
  return Error();
}

}  // namespace qel::win32
