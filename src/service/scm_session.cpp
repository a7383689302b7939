#include "service/scm_session.hpp"

#include "app/names.hpp"
#include "base/format.hpp"

namespace qel {
namespace {

constexpr int kStatePolls = 100;
constexpr uint32_t kStatePollIntervalMs = 100;

}  // namespace

ScmHandles::~ScmHandles() {
  if (service_ != 0) platform_.scmCloseHandle(service_);
  if (manager_ != 0) platform_.scmCloseHandle(manager_);
}

Result<ScmSession> connectAndOpen(Platform& platform) {
  Result<ScHandle> manager = platform.scmConnect();
  if (!manager.ok()) return errorf("连接服务管理器失败(需要管理员权限): %w", manager.error);
  ScmSession session{std::make_shared<ScmHandles>(platform, manager.value), Error()};
  Result<ScHandle> service = platform.scmOpenService(manager.value, serviceName);
  if (service.ok()) {
    session.handles->adoptService(service.value);
  } else {
    session.notInstalled = service.error;
  }
  return session;
}

bool stateIs(ScmHandles& handles, uint32_t state) {
  Result<ServiceStatus> status = handles.platform().scmQueryStatus(handles.service());
  return status.ok() && status.value.currentState == state;
}

bool pollForState(ScmHandles& handles, uint32_t state) {
  for (int i = 0; i < kStatePolls; ++i) {
    if (stateIs(handles, state)) return true;
    handles.platform().sleepMs(kStatePollIntervalMs);
  }
  return false;
}

}  // namespace qel
