// One command's connection to the Service Control Manager, with the service opened in it. Shared
// by the install, start, stop, uninstall and status commands.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.hpp"
#include "platform.hpp"

namespace qel {

// The manager and service handles of one command. Closed when the owner goes away, the service
// before the manager. Shared by the stop command with its control thread, so that whichever of
// the two finishes last closes them.
class ScmHandles {
 public:
  ScmHandles(Platform& platform, ScHandle manager) : platform_(platform), manager_(manager) {}
  ~ScmHandles();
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

// A connection with the service opened in it, or the reason it is not installed.
struct ScmSession {
  std::shared_ptr<ScmHandles> handles;
  // The open's error: whatever its cause, it means "not installed" (no service handle then).
  Error notInstalled;
};

// Connects to the SCM, then opens the service named serviceName. Fails only when the SCM cannot be
// reached: "连接服务管理器失败(需要管理员权限): <cause>".
Result<ScmSession> connectAndOpen(Platform& platform);

// Whether a status query of the opened service answers `state` (a failed query answers false).
bool stateIs(ScmHandles& handles, uint32_t state);

// Up to 100 queries, the first at once and 100 ms apart after each miss, until the service is in
// `state`.
bool pollForState(ScmHandles& handles, uint32_t state);

}  // namespace qel
