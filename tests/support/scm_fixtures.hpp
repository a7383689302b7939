// What the service-command tests share: an installed service as the fake SCM holds it, and the
// closes that end an SCM session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/fake_platform.hpp"

namespace qel::test {

// The service and the manager both opened, closed in reverse order.
inline const std::vector<std::string> kSessionClosed = {"scmClose service", "scmClose manager"};
// Only the manager opened: the service's open failed or was not needed.
inline const std::vector<std::string> kManagerOnlyClosed = {"scmClose manager"};

// `QELAssistantService` as installed by an earlier version from another folder.
inline FakeService installedService(uint32_t state) {
  FakeService s;
  s.state = state;
  s.config.binaryPathName = "\"C:\\old\\qel-assistant-service.exe\"";
  return s;
}

}  // namespace qel::test
