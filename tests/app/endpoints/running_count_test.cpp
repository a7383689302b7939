// Whether the application runs, as a ping tells it: only copies in the session of whom the answer
// is for count, a standalone copy's own session as much as the service's caller's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/endpoints/endpoints.hpp"
#include "support/fake_platform.hpp"
#include "support/routed_request.hpp"

namespace qel {
namespace {

using test::FakePlatform;

constexpr uint32_t kOwnSession = 1;  // this copy's, and its caller's
constexpr uint32_t kOtherUsersSession = 2;

void startApp(FakePlatform& platform, uint32_t pid, uint32_t session) {
  platform.addProcess(pid, "qel-assistant.exe");
  platform.processSessions[pid] = session;
}

TEST(StandaloneRunningCount, OnlyCopiesInThisCopysOwnSessionCount) {
  struct Case {
    const char* name;
    std::vector<uint32_t> appSessions;  // one running copy in each
    bool ownSessionKnown;
    bool want;
  };
  const Case cases[] = {
      {"a copy in this copy's session", {kOwnSession}, true, true},
      {"another user's copy only", {kOtherUsersSession}, true, false},
      {"a copy in session 0 only", {0}, true, false},
      {"another user's copy and one of our own", {kOtherUsersSession, kOwnSession}, true, true},
      {"no copy", {}, true, false},
      {"own session unknown: nobody's copy counts",
       {kOwnSession, kOtherUsersSession},
       false,
       false},
  };
  for (bool sessionListOffered : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (sessionListOffered ? ", session list" : ", snapshot fallback"));
      FakePlatform platform;
      platform.sessionListOffered = sessionListOffered;
      if (c.ownSessionKnown) platform.processSessions[platform.pid] = kOwnSession;
      for (size_t i = 0; i < c.appSessions.size(); ++i) {
        startApp(platform, static_cast<uint32_t>(700 + i), c.appSessions[i]);
      }
      PingProbes probes(platform);
      EXPECT_EQ(probes.get(Requester::processUser()).MainAppRunning, c.want);
      // The service's point of view on the same machine: its caller's session, whatever its own.
      const bool otherUsersRuns = std::find(c.appSessions.begin(), c.appSessions.end(),
                                            kOtherUsersSession) != c.appSessions.end();
      EXPECT_EQ(probes.get(Requester::inSession(kOtherUsersSession)).MainAppRunning,
                otherUsersRuns);
    }
  }
}

// The own session is read once it can be: a failed read is tried again on the next ping, a
// successful one is kept.
TEST(StandaloneRunningCount, TheOwnSessionIsReadUntilItIsKnown) {
  FakePlatform platform;
  startApp(platform, 700, kOwnSession);
  PingProbes probes(platform);
  EXPECT_FALSE(probes.get(Requester::processUser()).MainAppRunning);
  platform.processSessions[platform.pid] = kOwnSession;
  EXPECT_TRUE(probes.get(Requester::processUser()).MainAppRunning);
  const std::string ownRead = "processSessionId " + std::to_string(platform.pid);
  EXPECT_EQ(platform.callsWithPrefix(ownRead).size(), 2u);
  EXPECT_TRUE(probes.get(Requester::processUser()).MainAppRunning);
  EXPECT_EQ(platform.callsWithPrefix(ownRead).size(), 2u);
}

// Through the endpoint: a caller the standalone copy finds in its own session is told about the
// copies of that session, not about another user's.
TEST(StandaloneRunningCount, ACallerInThisCopysSessionIsToldOfItsSessionsCopiesOnly) {
  FakePlatform platform;
  const uint32_t callerPid = 3100;
  platform.sessions =
      std::vector<SessionInfo>{{kOwnSession, kWTSActive}, {kOtherUsersSession, kWTSActive}};
  platform.processSessions = {{platform.pid, kOwnSession}};
  platform.addProcessInSession(callerPid, "browser.exe", kOwnSession);  // the caller runs
  platform.tcpRows = {{5, {{127, 0, 0, 1}, 50123}, {{127, 0, 0, 1}, 38247}, callerPid}};
  const RequestContext connection{{"127.0.0.1", 38247}, {"127.0.0.1", 50123}};
  const auto running = [&] {
    HttpRequest req{boost::beast::http::verb::get, "/ping", 11};
    HttpResponse res;
    PingProbes probes(platform);
    handlePing(probes, platform, ServingRole::kStandalone, res, test::routed(req, connection));
    EXPECT_EQ(res.result_int(), 200) << res.body();
    return res.body().find("\"mainAppRunning\":true") != std::string::npos;
  };
  startApp(platform, 700, kOtherUsersSession);
  EXPECT_FALSE(running());
  startApp(platform, 701, kOwnSession);
  EXPECT_TRUE(running());
}

}  // namespace
}  // namespace qel
