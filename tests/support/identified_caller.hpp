// A caller the lookup finds: a connection whose client end a running process of this process's
// own session holds, for tests of what an identified caller gets (a launch acts only for one).
#pragma once

#include <cstdint>

#include "http/message.hpp"
#include "support/fake_platform.hpp"

namespace qel::test {

// Arranges `platform` so that the connection answered is held by a process in `session`, the
// session this process runs in too.
inline RequestContext identifiedCaller(FakePlatform& platform, uint32_t session = 1) {
  constexpr uint32_t kCallerPid = 3900;
  constexpr uint16_t kClientPort = 50999;
  platform.processSessions[platform.pid] = session;
  platform.addProcessInSession(kCallerPid, "browser.exe", session);
  platform.tcpRows.push_back(
      {5, {{127, 0, 0, 1}, kClientPort}, {{127, 0, 0, 1}, 38247}, kCallerPid});
  return RequestContext{{"127.0.0.1", 38247}, {"127.0.0.1", kClientPort}};
}

}  // namespace qel::test
