// Installation: the service's registration, written on create and on update.
#include <string>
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
          platform.scmSetFailureActions(handles.service(), kServiceFailureActions, kServiceFailureResetSeconds)) {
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
  const std::string binaryPath = quoteVerbatim(exePath);
  if (Error err = updateConfig(handles, binaryPath)) return errorf("更新已有服务配置失败: %w", err);
  logf(handles.platform(), "service %s updated, binPath=%s", serviceName, binaryPath);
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

Error serviceInstall(Platform& platform) {
  const std::optional<std::string> exePath = platform.executablePath();
  if (!exePath) return Error::New("cannot determine the executable path");

  Result<ScmSession> session = connectAndOpen(platform);
  if (!session.ok()) return session.error;
  ScmHandles& handles = *session.value.handles;
  const bool notInstalled = static_cast<bool>(session.value.notInstalled);
  if (Error err = notInstalled ? installNew(handles, *exePath) : updateExisting(handles, *exePath))
    return err;
  return serviceStart(platform);
}

}  // namespace qel
