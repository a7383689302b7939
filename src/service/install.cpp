// Installation: the service's registration, written on create and on update.
#include <string>
#include <utility>
#include <vector>

#include "app/names.hpp"
#include "base/command_line.hpp"
#include "base/format.hpp"
#include "log.hpp"
#include "service/commands.hpp"
#include "service/scm_session.hpp"

namespace qel {
namespace {

// CreateServiceW followed by the description and delayed automatic start. A failed follow-up
// deletes the new service again (the deletion completes when `session` closes it) and fails the
// create with the follow-up's error.
Error createService(ServiceManager& scm, ScmSession& session, const std::string& exePath) {
  ServiceConfig config = serviceConfigTemplate.config;
  config.binaryPathName = escapeCommandLineArg(exePath);
  Result<ServiceHandle> created = scm.scmCreateService(session.manager, serviceName, config);
  if (!created.ok()) return created.error;
  session.service = std::move(created.value);

  Error followUp = scm.scmSetDescription(session.service, serviceConfigTemplate.description);
  if (!followUp) {
    followUp = scm.scmSetDelayedAutoStart(session.service, serviceConfigTemplate.delayedAutoStart);
  }
  if (followUp) {
    (void)scm.scmDeleteService(session.service);
    return followUp;
  }
  return {};
}

Error installNew(CommandPlatform platform, ScmSession& session, const std::string& exePath) {
  if (Error err = createService(platform.scm, session, exePath)) {
    return errorf("创建服务失败: %w", err);
  }
  if (Error err = platform.scm.scmSetFailureActions(session.service, kServiceFailureActions,
                                                    kServiceFailureResetSeconds)) {
    logf(platform.log, "设置崩溃自动重启失败(忽略): %v", err);
  }
  logf(platform.log, "service %s created, binPath=%s", serviceName, exePath);
  return {};
}

// ChangeServiceConfigW with the template (its empty group, dependencies, account and password are
// absent, so the service keeps its own), then SID type, delayed automatic start and description.
Error updateConfig(ServiceManager& scm, const ServiceHandle& service,
                   const std::string& binaryPath) {
  ServiceConfig config = serviceConfigTemplate.config;
  config.binaryPathName = binaryPath;
  if (Error err = scm.scmChangeConfig(service, config)) return err;
  if (Error err = scm.scmSetSidType(service, serviceConfigTemplate.sidType)) return err;
  if (Error err = scm.scmSetDelayedAutoStart(service, serviceConfigTemplate.delayedAutoStart))
    return err;
  return scm.scmSetDescription(service, serviceConfigTemplate.description);
}

Error updateExisting(CommandPlatform platform, const ScmSession& session,
                     const std::string& exePath) {
  const std::string binaryPath = quoteVerbatim(exePath);
  if (Error err = updateConfig(platform.scm, session.service, binaryPath)) {
    return errorf("更新已有服务配置失败: %w", err);
  }
  logf(platform.log, "service %s updated, binPath=%s", serviceName, binaryPath);
  restoreSuspendedActions(platform, session.service);
  return {};
}

}  // namespace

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

Error serviceInstall(CommandPlatform platform) {
  const Result<std::string> exePath = platform.host.executablePath();
  if (!exePath.ok()) return Error::New("cannot determine the executable path");
  // First, so the service reports to the Event Log with real texts from its first start. A failure
  // costs only the texts in Event Viewer, never the installation.
  if (Error err = platform.events.registerEventSource(serviceName, exePath.value)) {
    logf(platform.log, "registering the event source failed (ignored): %v", err);
  }

  Result<ScmSession> session = connectAndOpen(platform.scm);
  if (!session.ok()) return session.error;
  const bool notInstalled = static_cast<bool>(session.value.notInstalled);
  if (Error err = notInstalled ? installNew(platform, session.value, exePath.value)
                               : updateExisting(platform, session.value, exePath.value))
    return err;
  return serviceStart(platform);
}

}  // namespace qel
