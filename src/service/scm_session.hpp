// One command's connection to the Service Control Manager, with the service opened in it. Shared
// by the install, start, stop, uninstall and status commands.
#pragma once

#include <cstdint>

#include "base/error.hpp"
#include "platform/host.hpp"
#include "platform/service_manager.hpp"

namespace qel {

// A connection with the service opened in it, or the reason it is not installed. The handles
// close when the session goes away, the service before the manager.
struct ScmSession {
  ScmManagerHandle manager;
  ServiceHandle service;  // empty when not installed
  // The open's error: whatever its cause, it means "not installed" (no service handle then).
  Error notInstalled;
};

// Connects to the SCM, then opens the service named serviceName. Fails only when the SCM cannot be
// reached: "连接服务管理器失败(需要管理员权限): <cause>".
Result<ScmSession> connectAndOpen(ServiceManager& scm);

// Whether a status query of the opened service answers `state` (a failed query answers false).
bool stateIs(ServiceManager& scm, const ScmSession& session, uint32_t state);

// Up to 100 queries, the first at once and 100 ms apart after each miss, until the service is in
// `state`.
bool pollForState(ServiceManager& scm, Host& host, const ScmSession& session, uint32_t state);

}  // namespace qel
