/*
 * Opens the session a service command works through and watches the service's state by polling. A
 * failed open is stored in the session instead of being returned, so a caller such as
 * serviceInstall can branch on it.
 */
#include "service/scm_session.hpp"

#include <utility>

#include "app/names.hpp"
#include "base/format.hpp"

namespace qel {
namespace {

// With a 100 ms sleep after each miss, 100 polls give the service about 10 s, plus the time the
// queries take.
constexpr int kStatePolls = 100;
constexpr uint32_t kStatePollIntervalMs = 100;

}  // namespace

Result<ScmSession> connectAndOpen(ServiceManager& scm) {
  Result<ScmManagerHandle> manager = scm.scmConnect();
  if (!manager.ok()) return errorf("连接服务管理器失败(需要管理员权限): %w", manager.error);
  ScmSession session;
  session.manager = std::move(manager.value);
  Result<ServiceHandle> service = scm.scmOpenService(session.manager, serviceName);
  if (service.ok()) {
    session.service = std::move(service.value);
  } else {
    session.notInstalled = service.error;
  }
  return session;
}

bool stateIs(ServiceManager& scm, const ScmSession& session, uint32_t state) {
  Result<ServiceStatus> status = scm.scmQueryStatus(session.service);
  return status.ok() && status.value.currentState == state;
}

bool pollForState(ServiceManager& scm, Host& host, const ScmSession& session, uint32_t state) {
  for (int i = 0; i < kStatePolls; ++i) {
    if (stateIs(scm, session, state)) return true;
    host.sleepMs(kStatePollIntervalMs);
  }
  return false;
}

}  // namespace qel
