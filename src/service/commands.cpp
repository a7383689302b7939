// The start, stop, uninstall and status commands and the leftover-process sweep.
#include "service/commands.hpp"

#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "app/names.hpp"
#include "app/probe/process_search.hpp"
#include "base/channel.hpp"
#include "base/format.hpp"
#include "base/winpath.hpp"
#include "log.hpp"
#include "service/scm_session.hpp"
#include "service/suspended_actions.hpp"

namespace qel {
namespace {

// Sends the stop control from its own thread and waits at most `wait` for it to return; true when
// it did. The control thread shares the session, so its handles are closed only once both the
// control has returned and the command is done with them.
bool sendStopControl(ServiceManager& scm, const std::shared_ptr<ScmSession>& session,
                     std::chrono::milliseconds wait) {
  auto returned = std::make_shared<Channel<bool>>(1);
  std::thread control([&scm, returned, shared = session]() mutable {
    (void)scm.scmControlService(shared->service, kControlStop);
    shared.reset();
    returned->trySend(true);
  });
  if (returned->receiveFor(wait)) {
    control.join();
    return true;
  }
  // The control may never return (a service whose handler hangs), and the command must not wait
  // for it: the sweep ends the service instead. The thread is left to finish on its own. It shares
  // the session, so the handles are closed once the control returns and never under it; the
  // process usually exits first, which closes them too. It uses `scm`, which lives as long as
  // the process.
  control.detach();
  return false;
}

// The failure actions to put back after a forced end, and whether they come from the record.
struct ActionsToRestore {
  FailureActionSettings settings;
  bool recordedEarlier = false;
};

// Those an earlier forced end recorded when it left them suspended (what the service has now is
// then that empty set), else the service's own as they are now (an administrator may have changed
// the installed ones), or the installed ones when they cannot be read.
ActionsToRestore actionsToRestore(CommandPlatform platform, const ScmSession& session) {
  if (std::optional<FailureActionSettings> suspended =
          readSuspendedActions(platform.registry, platform.log)) {
    return {std::move(*suspended), true};
  }
  Result<FailureActionSettings> current = platform.scm.scmQueryFailureActions(session.service);
  if (current.ok()) return {std::move(current.value), false};
  logf(platform.log,
       "service %s: reading its failure actions failed, the installed ones will be put back: %v",
       serviceName, current.error);
  return {{kServiceFailureActions, kServiceFailureResetSeconds}, false};
}

// Ends the service's process with the leftover sweep, without the SCM starting it again: the
// failure actions are recorded and taken away first, and put back once the SCM has seen the
// service stop. The service being stopped is what the callers need (an uninstall removes its file
// next), so failing to put them back only leaves the record for the next stop or install.
Error forceEndService(CommandPlatform platform, const ScmSession& session) {
  const ActionsToRestore restore = actionsToRestore(platform, session);
  const bool recordedNow =
      !restore.recordedEarlier &&
      !rememberSuspendedActions(platform.registry, platform.log, restore.settings);
  if (Error err = platform.scm.scmSetFailureActions(session.service, {}, 0)) {
    // Nothing was taken away this time; an earlier record still describes what is missing.
    if (recordedNow) forgetSuspendedActions(platform.registry, platform.log);
    killServiceProcesses(platform);
    return errorf("暂停服务 %s 的失败操作失败, 强制结束后它会被重新启动: %w", serviceName, err);
  }
  killServiceProcesses(platform);
  if (!pollForState(platform.scm, platform.host, session, kServiceStopped)) {
    // Restoring now would let the SCM restart it when it does notice: they stay suspended.
    logf(platform.log,
         "service %s: not stopped after the forced end, failure actions left suspended",
         serviceName);
    return errorf("服务 %s 强制结束后仍未进入 STOPPED 状态", serviceName);
  }
  if (Error err = platform.scm.scmSetFailureActions(session.service, restore.settings.actions,
                                                    restore.settings.resetPeriodSeconds)) {
    logf(platform.log,
         "service %s stopped by force, but putting back its failure actions failed, the next "
         "stop or install puts them back: %v",
         serviceName, err);
    return {};
  }
  if (recordedNow || restore.recordedEarlier) {
    forgetSuspendedActions(platform.registry, platform.log);
  }
  logf(platform.log, "service %s stopped by force, failure actions restored", serviceName);
  return {};
}

}  // namespace

Error serviceStart(CommandPlatform platform) {
  Result<ScmSession> session = connectAndOpen(platform.scm);
  if (!session.ok()) return session.error;
  if (Error err = session.value.notInstalled) {
    return errorf("服务 %s 未安装: %w", serviceName, err);
  }

  if (Error err = platform.scm.scmStartService(session.value.service)) {
    if (!err.hasCode(kErrorServiceAlreadyRunning)) return errorf("启动服务失败: %w", err);
    logf(platform.log, "service %s already running", serviceName);
    return {};
  }
  if (!pollForState(platform.scm, platform.host, session.value, kServiceRunning)) {
    return Error::New("服务在 10s 内未进入 RUNNING 状态");
  }
  logf(platform.log, "service %s started", serviceName);
  return {};
}

Error serviceStop(CommandPlatform platform, std::chrono::milliseconds controlWait) {
  Result<ScmSession> connected = connectAndOpen(platform.scm);
  if (!connected.ok()) return connected.error;
  if (connected.value.notInstalled) {
    logf(platform.log, "service %s not installed, nothing to stop", serviceName);
    return {};
  }
  if (stateIs(platform.scm, connected.value, kServiceStopped)) {
    restoreSuspendedActions(platform, connected.value.service);
    return {};
  }

  auto session = std::make_shared<ScmSession>(std::move(connected.value));
  if (!sendStopControl(platform.scm, session, controlWait)) {
    logf(platform.log, "service %s: stop control timed out, kill processes", serviceName);
    return forceEndService(platform, *session);
  }
  if (pollForState(platform.scm, platform.host, *session, kServiceStopped)) {
    logf(platform.log, "service %s stopped", serviceName);
    restoreSuspendedActions(platform, session->service);
    return {};
  }
  logf(platform.log, "service %s: not stopped in 10s, kill processes", serviceName);
  return forceEndService(platform, *session);
}

Error serviceUninstall(CommandPlatform platform) {
  {
    Result<ScmSession> session = connectAndOpen(platform.scm);
    if (!session.ok()) return session.error;
    if (session.value.notInstalled) {
      logf(platform.log, "service %s not installed", serviceName);
    } else if (Error err = platform.scm.scmDeleteService(session.value.service)) {
      return errorf("删除服务失败: %w", err);
    } else {
      logf(platform.log, "service %s deleted", serviceName);
    }
  }
  // With our handles closed, the SCM finishes the deletion as soon as the sweep has ended the
  // service's process; no stop control is sent.
  killServiceProcesses(platform);
  if (Error err = platform.events.removeEventSource(serviceName)) {
    logf(platform.log, "removing the event source failed (ignored): %v", err);
  }
  return {};
}

Error serviceStatus(CommandPlatform platform) {
  Result<ScmSession> session = connectAndOpen(platform.scm);
  if (!session.ok()) return session.error;
  if (session.value.notInstalled) {
    logf(platform.log, "service %s: not installed", serviceName);
    platform.host.writeStdout("not installed\n");
    return {};
  }
  Result<ServiceStatus> status = platform.scm.scmQueryStatus(session.value.service);
  if (!status.ok()) return status.error;
  const uint32_t state = status.value.currentState;
  logf(platform.log, "service %s: state=%d", serviceName, state);
  platform.host.writeStdout(strformat("state=%d\n", state));
  return {};
}

void restoreSuspendedActions(CommandPlatform platform, const ServiceHandle& service) {
  const std::optional<FailureActionSettings> suspended =
      readSuspendedActions(platform.registry, platform.log);
  if (!suspended) return;
  Result<ServiceStatus> status = platform.scm.scmQueryStatus(service);
  // Stop pending: the SCM may not have seen the forced end yet, and would restart the service.
  if (!status.ok() || (status.value.currentState != kServiceStopped &&
                       status.value.currentState != kServiceRunning)) {
    return;
  }
  if (Error err = platform.scm.scmSetFailureActions(service, suspended->actions,
                                                    suspended->resetPeriodSeconds)) {
    logf(platform.log, "service %s: putting back the suspended failure actions failed: %v",
         serviceName, err);
    return;
  }
  forgetSuspendedActions(platform.registry, platform.log);
  logf(platform.log, "service %s: failure actions suspended by an earlier forced end put back",
       serviceName);
}

void killServiceProcesses(CommandPlatform platform) {
  const Result<std::string> exePath = platform.host.executablePath();
  if (!exePath.ok()) return;
  // Started through an 8.3 path, the own path is the short form, while the copies started by
  // the SCM or the application are listed under the long file name.
  Result<std::string> longPath = platform.files.longPathName(exePath.value);
  const std::string& ownPath = longPath.ok() ? longPath.value : exePath.value;
  const uint32_t self = platform.host.currentProcessId();
  const std::string imageName = baseName(ownPath);
  for (uint32_t pid : findProcessIds(platform.processes, imageName)) {
    if (pid == self) continue;
    if (!terminateProcess(platform.processes, pid)) {
      logf(platform.log, "terminated leftover process pid=%d (%s)", pid, imageName);
    }
  }
}

}  // namespace qel
