// Installation: create and update, their follow-up settings, failures and the start that ends it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/names.hpp"
#include "service/commands.hpp"
#include "support/fake_platform.hpp"
#include "support/scm_fixtures.hpp"

namespace qel {
namespace {

using test::FakePlatform;
using test::FakeService;

using test::installedService;
using test::kManagerOnlyClosed;
using test::kSessionClosed;

// Both the create test and the update test compare the stored description with this text byte for
// byte, so a changed wording or port in the product needs the same change here.
constexpr char kDescription[] =
    "柯贝泽配套的本地探测服务，监听本机回环地址 127.0.0.1:38247，供网页端检测和唤起主应用。";

class ServiceInstallTest : public ::testing::Test {
 protected:
  // Indexing a standard map adds a missing entry, so the tests call this only after
  // `serviceInstall` has run. Called earlier, it could make a fresh install look like an update.
  FakeService& service() { return fake.services[serviceName]; }
  FakePlatform fake;
};

// Covers the path with no service registered yet. The executable path contains spaces, so the
// stored command line must carry its own quotes. Without them Windows could take `C:\Program` as
// the program and the rest as arguments.
TEST_F(ServiceInstallTest, CreatesFromAPathWithSpaces) {
  fake.exePath = "C:\\Program Files\\QEL Assistant\\qel-assistant-service.exe";
  Error err = serviceInstall(fake);
  ASSERT_FALSE(err) << err.message();

  const FakeService& s = service();
  EXPECT_EQ(s.config.serviceType, 0x10u);
  EXPECT_EQ(s.config.startType, 2u);
  EXPECT_EQ(s.config.errorControl, 1u);
  EXPECT_EQ(s.config.binaryPathName,
            "\"C:\\Program Files\\QEL Assistant\\qel-assistant-service.exe\"");
  EXPECT_EQ(s.config.loadOrderGroup, "");
  EXPECT_TRUE(s.config.dependencies.empty());
  EXPECT_EQ(s.config.serviceStartName, "");
  EXPECT_EQ(s.config.password, "");
  EXPECT_EQ(s.config.displayName, "柯贝泽服务");
  EXPECT_EQ(s.description, kDescription);
  EXPECT_TRUE(s.delayedAutoStart);
  EXPECT_EQ(s.sidType, 0u);
  ASSERT_TRUE(s.failureActionsSet);
  ASSERT_EQ(s.failureActions.size(), 3u);
  // The delays are in milliseconds, one for each failure in turn: 30 s, 2 min, then 1 min. The
  // reset period checked below is in seconds, and 86400 s is one day.
  const uint32_t delays[] = {30000, 120000, 60000};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s.failureActions[i].type, 1u);
    EXPECT_EQ(s.failureActions[i].delayMs, delays[i]);
  }
  EXPECT_EQ(s.failureResetSeconds, 86400u);
  EXPECT_EQ(s.state, kServiceRunning);

  // A new service gets its settings at creation, so no change of configuration may follow. The two
  // index checks below fix the order of the rest: delayed start, then failure actions, then the
  // start, so the service is fully set up before it first runs.
  EXPECT_FALSE(fake.calledWithPrefix("scmChangeConfig"));
  EXPECT_FALSE(fake.calledWithPrefix("scmSetSidType"));  // SID type none is the default
  EXPECT_LT(fake.callIndex("scmSetDelayedAutoStart"), fake.callIndex("scmSetFailureActions"));
  EXPECT_LT(fake.callIndex("scmSetFailureActions"), fake.callIndex("scmStartService"));
  // The created line shows the path without quotes, while the updated line in the next test shows
  // the quoted command line. Both are compared exactly.
  EXPECT_EQ(fake.logMessages(),
            (std::vector<std::string>{"service QELAssistantService created, binPath=C:\\Program "
                                      "Files\\QEL Assistant\\qel-assistant-service.exe",
                                      "service QELAssistantService started"}));
  // The start's own session closes inside the install's, each service first.
  EXPECT_EQ(fake.callsWithPrefix("scmClose "),
            (std::vector<std::string>{"scmClose service", "scmClose manager", "scmClose service",
                                      "scmClose manager"}));
  EXPECT_EQ(fake.openHandleCount(), 0u);
}

// Each field starts with a value that differs from what a fresh install writes, so the checks can
// tell overwritten from kept. Start type 3 must become 2 and SID type 1 must become 0, while
// group, dependencies, account and password must survive.
TEST_F(ServiceInstallTest, UpdatesAnExistingServiceAndKeepsItsAccountAndFailureActions) {
  FakeService existing = installedService(kServiceRunning);
  existing.config.loadOrderGroup = "Group";
  existing.config.dependencies = {"Tcpip"};
  existing.config.serviceStartName = ".\\svcuser";
  existing.config.password = "secret";
  existing.config.displayName = "old name";
  existing.config.startType = 3;
  existing.description = "old";
  existing.sidType = 1;
  // Set directly, without `failureActionsSet`, so that flag can turn true only if the install
  // itself writes failure actions.
  existing.failureActions = {{0, 5}};
  fake.services[serviceName] = existing;

  Error err = serviceInstall(fake);
  ASSERT_FALSE(err) << err.message();

  const FakeService& s = service();
  EXPECT_TRUE(fake.called("scmChangeConfig \"C:\\svc\\qel-assistant-service.exe\""));
  EXPECT_EQ(s.config.binaryPathName, "\"C:\\svc\\qel-assistant-service.exe\"");
  EXPECT_EQ(s.config.serviceType, 0x10u);
  EXPECT_EQ(s.config.startType, 2u);
  EXPECT_EQ(s.config.errorControl, 1u);
  EXPECT_EQ(s.config.displayName, "柯贝泽服务");
  // Empty texts were passed as absent.
  EXPECT_EQ(s.config.loadOrderGroup, "Group");
  EXPECT_EQ(s.config.dependencies, std::vector<std::string>{"Tcpip"});
  EXPECT_EQ(s.config.serviceStartName, ".\\svcuser");
  EXPECT_EQ(s.config.password, "secret");
  EXPECT_EQ(s.sidType, 0u);
  EXPECT_TRUE(s.delayedAutoStart);
  EXPECT_EQ(s.description, kDescription);
  EXPECT_FALSE(s.failureActionsSet);
  EXPECT_FALSE(fake.called("scmSetFailureActions"));
  EXPECT_FALSE(fake.calledWithPrefix("scmCreateService"));
  // Already running: success without polling.
  EXPECT_EQ(fake.sleeps, 0);
  EXPECT_FALSE(fake.called("scmQueryStatus"));
  EXPECT_EQ(
      fake.logMessages(),
      (std::vector<std::string>{
          "service QELAssistantService updated, binPath=\"C:\\svc\\qel-assistant-service.exe\"",
          "service QELAssistantService already running"}));
  EXPECT_EQ(fake.callsWithPrefix("scmClose "),
            (std::vector<std::string>{"scmClose service", "scmClose manager", "scmClose service",
                                      "scmClose manager"}));
}

// Description and delayed start are required parts of a new service: when either fails, the
// half-configured registration is rolled back and the cause is returned. The delete has to come
// before the service handle is closed, because it works through that handle. The local `fake`
// hides the fixture's, so each round starts with nothing installed.
TEST_F(ServiceInstallTest, FailedCreateFollowUpDeletesTheNewService) {
  for (std::string followUp : {"scmSetDescription", "scmSetDelayedAutoStart"}) {
    SCOPED_TRACE(followUp);
    FakePlatform fake;
    fake.fail(followUp, 50);
    Error err = serviceInstall(fake);
    EXPECT_EQ(err.message(), "创建服务失败: system error text 50");
    EXPECT_TRUE(err.hasCode(50));
    EXPECT_TRUE(fake.services[serviceName].deleted);
    EXPECT_LT(fake.callIndex("scmDeleteService"), fake.callIndex("scmClose service"));
    EXPECT_FALSE(fake.called("scmSetFailureActions"));
    EXPECT_FALSE(fake.called("scmStartService"));
    EXPECT_TRUE(fake.logMessages().empty());
    EXPECT_EQ(fake.callsWithPrefix("scmClose "), kSessionClosed);
  }
}

// When the create call itself fails there is no service handle, so nothing is deleted and only the
// manager handle is closed.
TEST_F(ServiceInstallTest, FailedCreateIsReportedWithItsCause) {
  fake.fail("scmCreateService", 1073);
  Error err = serviceInstall(fake);
  EXPECT_EQ(err.message(), "创建服务失败: system error text 1073");
  EXPECT_TRUE(err.hasCode(1073));
  EXPECT_FALSE(fake.called("scmDeleteService"));
  EXPECT_EQ(fake.callsWithPrefix("scmClose "), kManagerOnlyClosed);
}

// Failure actions are optional, unlike the settings in the rollback test above. Their failure line
// comes before the created line, which shows that the created line is written only after all
// follow-up settings were tried.
TEST_F(ServiceInstallTest, FailureActionsFailureIsOnlyLogged) {
  fake.fail("scmSetFailureActions", 5);
  Error err = serviceInstall(fake);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(fake.logMessages(),
            (std::vector<std::string>{
                "设置崩溃自动重启失败(忽略): system error text 5",
                "service QELAssistantService created, binPath=C:\\svc\\qel-assistant-service.exe",
                "service QELAssistantService started"}));
  EXPECT_FALSE(service().deleted);
}

// A failed update leaves the old registration in place: deleting it, as a failed create does,
// would remove a service that was there before this install. The service begins stopped, so a
// start attempt would show up as a call.
TEST_F(ServiceInstallTest, FailedUpdateStopsBeforeStarting) {
  for (std::string step :
       {"scmChangeConfig", "scmSetSidType", "scmSetDelayedAutoStart", "scmSetDescription"}) {
    SCOPED_TRACE(step);
    FakePlatform fake;
    fake.services[serviceName] = installedService(kServiceStopped);
    fake.fail(step, 1072);
    Error err = serviceInstall(fake);
    EXPECT_EQ(err.message(), "更新已有服务配置失败: system error text 1072");
    EXPECT_TRUE(err.hasCode(1072));
    EXPECT_FALSE(fake.called("scmStartService"));
    EXPECT_FALSE(fake.services[serviceName].deleted);
    EXPECT_TRUE(fake.logMessages().empty());
    EXPECT_EQ(fake.callsWithPrefix("scmClose "), kSessionClosed);
  }
}

// The service hangs in the pending state, so the wait for RUNNING runs out. Install passes on that
// error but does not roll back, since creation itself succeeded.
TEST_F(ServiceInstallTest, StartFailureIsTheInstallResult) {
  fake.stateAfterStart = kServiceStartPending;
  Error err = serviceInstall(fake);
  EXPECT_EQ(err.message(), "服务在 10s 内未进入 RUNNING 状态");
  EXPECT_FALSE(service().deleted);  // the registration stays
}

}  // namespace
}  // namespace qel
