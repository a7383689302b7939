// The start, stop, uninstall and status commands and the leftover-process sweep.
#include "service/commands.hpp"

#include <memory>
#include <thread>
#include <utility>

#include "app/names.hpp"
#include "app/processes.hpp"
#include "base/channel.hpp"
#include "base/format.hpp"
#include "base/winpath.hpp"
#include "log.hpp"
#include "service/scm_session.hpp"

namespace qel {
namespace {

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

// Ends the service's process with the leftover sweep, without the SCM starting it again: the
// failure actions are taken away first and put back once the SCM has seen the service stop.
Error forceEndService(Platform& platform, ScmHandles& handles) {
  if (Error err = platform.scmSetFailureActions(handles.service(), {}, 0)) {
    killServiceProcesses(platform);
    return errorf("暂停服务 %s 的失败操作失败, 强制结束后它会被重新启动: %w", serviceName, err);
  }
  killServiceProcesses(platform);
  if (!pollForState(handles, kServiceStopped)) {
    // Restoring now would let the SCM restart it when it does notice: they stay suspended.
    logf(platform, "service %s: not stopped after the forced end, failure actions left suspended",
         serviceName);
    return errorf("服务 %s 强制结束后仍未进入 STOPPED 状态", serviceName);
  }
  if (Error err = platform.scmSetFailureActions(handles.service(), kServiceFailureActions,
                                                kServiceFailureResetSeconds)) {
    return errorf("服务 %s 已停止, 但恢复其失败操作失败: %w", serviceName, err);
  }
  logf(platform, "service %s stopped by force, failure actions restored", serviceName);
  return {};
}

}  // namespace

Error serviceStart(Platform& platform) {
  Result<ScmSession> session = connectAndOpen(platform);
  if (!session.ok()) return session.error;
  if (Error err = session.value.notInstalled) {
    return errorf("服务 %s 未安装: %w", serviceName, err);
  }
  ScmHandles& handles = *session.value.handles;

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
  Result<ScmSession> session = connectAndOpen(platform);
  if (!session.ok()) return session.error;
  const std::shared_ptr<ScmHandles> handles = std::move(session.value.handles);
  if (session.value.notInstalled) {
    logf(platform, "service %s not installed, nothing to stop", serviceName);
    return {};
  }
  if (stateIs(*handles, kServiceStopped)) return {};

  if (sendStopControl(handles, controlWait) == StopControlOutcome::TimedOut) {
    logf(platform, "service %s: stop control timed out, kill processes", serviceName);
    return forceEndService(platform, *handles);
  }
  if (pollForState(*handles, kServiceStopped)) {
    logf(platform, "service %s stopped", serviceName);
    return {};
  }
  logf(platform, "service %s: not stopped in 10s, kill processes", serviceName);
  return forceEndService(platform, *handles);
}

Error serviceUninstall(Platform& platform) {
  {
    Result<ScmSession> session = connectAndOpen(platform);
    if (!session.ok()) return session.error;
    ScmHandles& handles = *session.value.handles;
    if (session.value.notInstalled) {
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
  Result<ScmSession> session = connectAndOpen(platform);
  if (!session.ok()) return session.error;
  ScmHandles& handles = *session.value.handles;
  if (session.value.notInstalled) {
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
  // Started through an 8.3 path, the own path is the short form, while the copies started by
  // the SCM or the application are listed under the long file name.
  const std::string ownPath = platform.longPathName(*exePath).value_or(*exePath);
  const uint32_t self = platform.currentProcessId();
  const std::string imageName = baseName(ownPath);
  for (uint32_t pid : findProcessIds(platform, imageName)) {
    if (pid == self) continue;
    if (terminateProcess(platform, pid)) {
      logf(platform, "terminated leftover process pid=%d (%s)", pid, imageName);
    }
  }
}

}  // namespace qel
