// The start, stop, uninstall and status commands and the leftover sweep.
#include "service/commands.hpp"

#include "service/suspended_actions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/names.hpp"
#include "base/channel.hpp"
#include "support/fake_platform.hpp"
#include "support/scm_fixtures.hpp"

namespace qel {
namespace {

using test::FakePlatform;
using test::FakeService;

// Drives the service commands and the sweep of leftover processes against an in-memory platform. A
// test sets up a service and processes, arms failures for chosen operations, runs a command and
// reads back its error, log lines, printed text, terminated pids and recorded calls. The recorded
// closes are compared with kSessionClosed or kManagerOnlyClosed, so handles are accounted for on
// failing paths too. A forced stop shares state with later commands: a record of the failure
// actions it took away, written before they are cleared and removed once they are back.
constexpr char kOwnImage[] = "qel-assistant-service.exe";  // the fake's own file name

using test::installedService;
using test::kManagerOnlyClosed;
using test::kSessionClosed;

// The record of suspended failure actions, as the next command would read it.
std::optional<FailureActionSettings> suspendedRecord(FakePlatform& platform) {
  // The fake stands in for both platform arguments. An empty result means that no record exists.
  return readSuspendedActions(platform, platform);
}

// ---- Connection failures ------------------------------------------------------------------------

TEST(ServiceCommandTest, EveryCommandReportsAFailedConnection) {
  struct Case {
    const char* name;
    Error (*command)(CommandPlatform);
  };
  const Case cases[] = {
      {"install", serviceInstall},
      {"start", serviceStart},
      {"stop", [](CommandPlatform p) { return serviceStop(p); }},
      {"uninstall", serviceUninstall},
      {"status", serviceStatus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    fake.fail("scmConnect", 5);
    fake.addProcess(77, kOwnImage);
    Error err = c.command(fake);
    EXPECT_EQ(err.message(), "连接服务管理器失败(需要管理员权限): system error text 5");
    EXPECT_TRUE(err.hasCode(5));
    EXPECT_TRUE(fake.callsWithPrefix("scmClose ").empty());
    EXPECT_TRUE(fake.terminated.empty());
    EXPECT_TRUE(fake.stdoutText.empty());
  }
}

// ---- Start --------------------------------------------------------------------------------------

// Answers "already running" wrapped by an adapter's own context.
class WrappedAlreadyRunningPlatform : public FakePlatform {
 public:
  Error scmStartService(const ServiceHandle&) override {
    record("scmStartService");
    // The code 1056 sits one level down in the error chain, so serviceStart has to search the
    // chain rather than look at the outermost error.
    return errorf("StartServiceW: %w", Error::System(1056, "already running"));
  }
};

TEST(ServiceStartTest, AlreadyRunningIsSuccessWithoutPolling) {
  FakePlatform direct;
  direct.services[serviceName] = installedService(kServiceRunning);
  WrappedAlreadyRunningPlatform wrapped;
  // Stopped on purpose: success can then come only from recognising the wrapped code, not from the
  // state of the service.
  wrapped.services[serviceName] = installedService(kServiceStopped);
  // The cast gives both list elements the same pointer type; without it the type of the braced
  // list cannot be deduced.
  for (FakePlatform* fake : {&direct, static_cast<FakePlatform*>(&wrapped)}) {
    SCOPED_TRACE(fake == &direct ? "direct" : "wrapped");
    Error err = serviceStart(*fake);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(fake->logMessages(),
              std::vector<std::string>{"service QELAssistantService already running"});
    EXPECT_FALSE(fake->called("scmQueryStatus"));
    EXPECT_EQ(fake->sleeps, 0);
    EXPECT_EQ(fake->callsWithPrefix("scmClose "), kSessionClosed);
  }
}

// Reports running from the given query on (1-based); start pending before.
class SlowStartPlatform : public FakePlatform {
 public:
  explicit SlowStartPlatform(int runningFromQuery) : runningFrom_(runningFromQuery) {}
  Result<ServiceStatus> scmQueryStatus(const ServiceHandle&) override {
    record("scmQueryStatus");
    ServiceStatus s;
    // The counter goes up before the comparison: with 3, the first two queries answer start
    // pending and the third answers running.
    s.currentState = ++queries >= runningFrom_ ? kServiceRunning : kServiceStartPending;
    return s;
  }
  int queries = 0;

 private:
  int runningFrom_;
};

TEST(ServiceStartTest, PollsUntilRunning) {
  SlowStartPlatform fake(3);
  fake.services[serviceName] = installedService(kServiceStopped);
  Error err = serviceStart(fake);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(fake.queries, 3);
  EXPECT_EQ(fake.sleeps, 2);  // the first query follows the start at once
  // Two waits of 100 ms each.
  EXPECT_EQ(fake.sleptMs, 200u);
  EXPECT_EQ(fake.logMessages(), std::vector<std::string>{"service QELAssistantService started"});
}

TEST(ServiceStartTest, NeverRunningAfterOneHundredPolls) {
  // Running would be reported at query 101, one past the last query that serviceStart makes.
  SlowStartPlatform fake(101);
  fake.services[serviceName] = installedService(kServiceStopped);
  Error err = serviceStart(fake);
  EXPECT_EQ(err.message(), "服务在 10s 内未进入 RUNNING 状态");
  // Running out of time is not a system failure, so the error has nothing beneath it.
  EXPECT_FALSE(err.cause());
  EXPECT_EQ(fake.queries, 100);
  // Each of the 100 queries is followed by a 100 ms wait, the last one included, which adds up to
  // the 10s named in the message.
  EXPECT_EQ(fake.sleptMs, 10000u);
  EXPECT_TRUE(fake.logMessages().empty());
  EXPECT_EQ(fake.callsWithPrefix("scmClose "), kSessionClosed);
}

TEST(ServiceStartTest, FailedQueriesCountAsNotRunning) {
  FakePlatform fake;
  fake.services[serviceName] = installedService(kServiceStopped);
  fake.fail("scmQueryStatus", 6);
  Error err = serviceStart(fake);
  EXPECT_EQ(err.message(), "服务在 10s 内未进入 RUNNING 状态");
  EXPECT_EQ(fake.sleeps, 100);
}

TEST(ServiceStartTest, NotInstalledAndStartFailures) {
  FakePlatform absent;
  Error err = serviceStart(absent);
  EXPECT_EQ(err.message(),
            "服务 QELAssistantService 未安装: The specified service does not exist as an installed "
            "service.");
  EXPECT_TRUE(err.hasCode(1060));
  EXPECT_EQ(absent.callsWithPrefix("scmClose "), kManagerOnlyClosed);

  FakePlatform refused;
  refused.services[serviceName] = installedService(kServiceStopped);
  refused.fail("scmStartService", 1058);
  err = serviceStart(refused);
  EXPECT_EQ(err.message(), "启动服务失败: system error text 1058");
  EXPECT_TRUE(err.hasCode(1058));
  EXPECT_FALSE(refused.called("scmQueryStatus"));
  EXPECT_EQ(refused.callsWithPrefix("scmClose "), kSessionClosed);
}

// ---- Stop ---------------------------------------------------------------------------------------

class ServiceStopTest : public ::testing::Test {
 protected:
  ServiceStopTest() {
    fake.addProcess(fake.pid, kOwnImage);  // this command process
    fake.addProcess(900, kOwnImage);       // the service
    // The same file name in capitals: the sweep has to match names without regard to case.
    fake.addProcess(901, "QEL-ASSISTANT-SERVICE.EXE");
    // A different program whose name begins the same way; it has to survive the sweep, so a prefix
    // match would be wrong.
    fake.addProcess(902, "qel-assistant.exe");
  }
  FakePlatform fake;
};

TEST_F(ServiceStopTest, StoppedServiceNeedsNothing) {
  fake.services[serviceName] = installedService(kServiceStopped);
  Error err = serviceStop(fake);
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(fake.called("scmControlService 1"));
  EXPECT_TRUE(fake.logMessages().empty());
  // Processes 900 and 901 are running, yet stop leaves them alone: it sweeps after a control that
  // did not work, not for a service already stopped. Uninstall differs here.
  EXPECT_TRUE(fake.terminated.empty());
  EXPECT_EQ(fake.callsWithPrefix("scmClose "), kSessionClosed);
}

TEST_F(ServiceStopTest, AbsentServiceNeedsNothing) {
  Error err = serviceStop(fake);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(fake.logMessages(),
            std::vector<std::string>{"service QELAssistantService not installed, nothing to stop"});
  // An absent service does not lead to a sweep either, although copies with the same file name are
  // running.
  EXPECT_TRUE(fake.terminated.empty());
  EXPECT_EQ(fake.callsWithPrefix("scmClose "), kManagerOnlyClosed);
}

TEST_F(ServiceStopTest, RunningServiceStops) {
  fake.services[serviceName] = installedService(kServiceRunning);
  Error err = serviceStop(fake);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(fake.logMessages(), std::vector<std::string>{"service QELAssistantService stopped"});
  // The first query comes right after the control and already sees the service stopped, so no wait
  // is needed.
  EXPECT_EQ(fake.sleeps, 0);
  EXPECT_TRUE(fake.terminated.empty());
  EXPECT_EQ(fake.callsWithPrefix("scmClose "), kSessionClosed);
}

TEST_F(ServiceStopTest, ServiceIgnoringTheControlIsSwept) {
  fake.services[serviceName] = installedService(kServiceRunning);
  fake.servicePids[serviceName] = 900;
  fake.stateAfterStop = kServiceStopPending;
  fake.pass("terminateProcess", 1);     // 900
  fake.fail("terminateProcess", 5, 1);  // 901 refuses
  Error err = serviceStop(fake);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(fake.sleeps, 100);
  EXPECT_EQ(fake.terminated, std::vector<uint32_t>{900});  // never itself; 901 refused silently
  EXPECT_FALSE(fake.called("terminateProcess 4242 1"));
  EXPECT_FALSE(fake.called("terminateProcess 902 1"));
  EXPECT_EQ(fake.logMessages(),
            (std::vector<std::string>{
                "service QELAssistantService: not stopped in 10s, kill processes",
                "terminated leftover process pid=900 (qel-assistant-service.exe)",
                "service QELAssistantService stopped by force, failure actions restored"}));
  EXPECT_EQ(fake.callsWithPrefix("scmClose "), kSessionClosed);
}

// The SCM restarts a service whose process ends without reporting stopped (its failure actions):
// a forced end takes them away first and puts them back once the service has stopped, or says
// why the service may come back.
TEST_F(ServiceStopTest, AForcedEndKeepsTheServiceStopped) {
  struct Case {
    const char* name;
    bool suspendFails;
    bool killStopsIt;
    bool restoreFails;
    std::string wantError;
    bool wantActionsRestored;
    bool wantRecordKept;  // for the next stop or install to put them back
  };
  const Case cases[] = {
      {"suspended, stopped, restored", false, true, false, "", true, false},
      {"cannot suspend", true, true, false,
       "暂停服务 QELAssistantService 的失败操作失败, 强制结束后它会被重新启动: system error text 5",
       true, false},
      {"still not stopped", false, false, false,
       "服务 QELAssistantService 强制结束后仍未进入 STOPPED 状态", false, true},
      // Stopped is what an uninstall needs before it removes the file: no failure for it.
      {"cannot restore", false, true, true, "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    platform.addProcess(900, kOwnImage);
    FakeService service = installedService(kServiceRunning);
    service.failureActions = kServiceFailureActions;
    platform.services[serviceName] = service;
    if (c.killStopsIt) platform.servicePids[serviceName] = 900;
    platform.stateAfterStop = kServiceStopPending;
    if (c.suspendFails) platform.fail("scmSetFailureActions", 5, 1);
    if (c.restoreFails) {
      platform.pass("scmSetFailureActions", 1);
      platform.fail("scmSetFailureActions", 5, 1);
    }
    EXPECT_EQ(serviceStop(platform).message(), c.wantError);
    // Swept in every case, and only after the actions were taken away.
    EXPECT_EQ(platform.terminated, std::vector<uint32_t>{900});
    EXPECT_LT(platform.callIndex("scmSetFailureActions"),
              platform.callIndex("terminateProcess 900 1"));
    const bool restored = platform.services[serviceName].failureActions == kServiceFailureActions;
    EXPECT_EQ(restored, c.wantActionsRestored);
    EXPECT_EQ(suspendedRecord(platform),
              c.wantRecordKept ? std::optional<FailureActionSettings>(FailureActionSettings{
                                     kServiceFailureActions, 0})
                               : std::nullopt);
    EXPECT_EQ(platform.callsWithPrefix("scmClose "), kSessionClosed);
  }
}

// A forced end that cannot see the service stop leaves its failure actions suspended, with a
// record of them. The next stop or install puts them back once the SCM has seen that end; a second
// forced end puts back the recorded ones, not the empty set it finds.
TEST(SuspendedFailureActionsTest, PutBackByALaterStopOrInstall) {
  // A set of its own rather than kServiceFailureActions, so putting back the installed defaults
  // does not pass for putting back what was found.
  const FailureActionSettings administrators{{{1, 1000}, {0, 0}}, 3600};
  struct Case {
    const char* name;
    Error (*next)(CommandPlatform);
    uint32_t stateWhenItRuns;
    bool hangsAgain;  // the next stop has to end it by force too
  };
  const Case cases[] = {
      {"stop of the stopped service", [](CommandPlatform p) { return serviceStop(p); },
       kServiceStopped, false},
      {"stop of a service started again", [](CommandPlatform p) { return serviceStop(p); },
       kServiceRunning, false},
      {"a second forced end", [](CommandPlatform p) { return serviceStop(p); }, kServiceRunning,
       true},
      {"install over the stopped service", serviceInstall, kServiceStopped, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    platform.addProcess(900, kOwnImage);
    FakeService service = installedService(kServiceRunning);
    service.failureActions = administrators.actions;
    service.failureResetSeconds = administrators.resetPeriodSeconds;
    platform.services[serviceName] = service;
    platform.stateAfterStop = kServiceStopPending;
    // Process 900 is not tied to the service here, so the kill leaves it in stop pending and the
    // first stop ends with the actions still suspended.
    EXPECT_EQ(serviceStop(platform).message(),
              "服务 QELAssistantService 强制结束后仍未进入 STOPPED 状态");
    EXPECT_TRUE(platform.services[serviceName].failureActions.empty());

    // Plays the part of the SCM between the two commands, which notices the end of the process or
    // starts the service again.
    platform.services[serviceName].state = c.stateWhenItRuns;
    if (c.hangsAgain) {
      platform.addProcess(901, kOwnImage);
      // This time the kill does take effect, so the second forced end gets as far as restoring.
      platform.servicePids[serviceName] = 901;
    } else {
      // The next stop control now works at once, so these cases restore the actions without
      // another forced end.
      platform.stateAfterStop = kServiceStopped;
    }
    Error err = c.next(platform);
    EXPECT_FALSE(err) << err.message();
    const FakeService& after = platform.services[serviceName];
    // Actions and reset period are compared together, since restoring one without the other would
    // still change the administrator's configuration.
    EXPECT_EQ((FailureActionSettings{after.failureActions, after.failureResetSeconds}),
              administrators);
    EXPECT_EQ(suspendedRecord(platform), std::nullopt);
  }
}

// A forced end that cannot take the actions away took nothing: an earlier record still says what
// the service is missing and stays; a record it wrote itself goes again.
TEST(SuspendedFailureActionsTest, ARecordSurvivesAForcedEndThatCannotSuspend) {
  const FailureActionSettings administrators{{{1, 1000}}, 3600};
  for (const bool recordedEarlier : {true, false}) {
    SCOPED_TRACE(recordedEarlier ? "recorded earlier" : "recorded now");
    FakePlatform platform;
    platform.addProcess(900, kOwnImage);
    FakeService service = installedService(kServiceRunning);
    if (!recordedEarlier) {
      service.failureActions = administrators.actions;
      service.failureResetSeconds = administrators.resetPeriodSeconds;
    }
    platform.services[serviceName] = service;
    platform.servicePids[serviceName] = 900;
    platform.stateAfterStop = kServiceStopPending;
    if (recordedEarlier) ASSERT_FALSE(rememberSuspendedActions(platform, platform, administrators));
    platform.fail("scmSetFailureActions", 5, 1);
    EXPECT_NE(serviceStop(platform).message(), "");
    EXPECT_EQ(suspendedRecord(platform),
              recordedEarlier ? std::optional<FailureActionSettings>(administrators)
                              : std::nullopt);
  }
}

// A record that cannot be written does not hold the stop up: the actions are still put back.
TEST(SuspendedFailureActionsTest, AnUnwritableRecordIsLoggedAndTheStopGoesOn) {
  FakePlatform platform;
  platform.addProcess(900, kOwnImage);
  FakeService service = installedService(kServiceRunning);
  service.failureActions = kServiceFailureActions;
  platform.services[serviceName] = service;
  platform.servicePids[serviceName] = 900;
  platform.stateAfterStop = kServiceStopPending;
  platform.fail("regWriteValue", 5);
  EXPECT_EQ(serviceStop(platform).message(), "");
  EXPECT_EQ(platform.services[serviceName].failureActions, kServiceFailureActions);
  const std::vector<std::string> lines = platform.logMessages();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "service QELAssistantService: recording the failure actions before "
                      "suspending them failed: system error text 5"),
            lines.end());
  EXPECT_EQ(lines.back(), "service QELAssistantService stopped by force, failure actions restored");
}

// While the SCM still reports the forced end's stop pending, putting the actions back would let it
// restart the service when it notices: the record waits.
TEST(SuspendedFailureActionsTest, NotPutBackWhileTheEndIsPending) {
  FakePlatform platform;
  FakeService service = installedService(kServiceStopPending);
  platform.services[serviceName] = service;
  const FailureActionSettings recorded{kServiceFailureActions, kServiceFailureResetSeconds};
  ASSERT_FALSE(rememberSuspendedActions(platform, platform, recorded));
  // restoreSuspendedActions works on an open service handle, so the test opens the session that a
  // command would otherwise have opened.
  Result<ScmManagerHandle> manager = platform.scmConnect();
  ASSERT_TRUE(manager.ok());
  Result<ServiceHandle> opened = platform.scmOpenService(manager.value, serviceName);
  ASSERT_TRUE(opened.ok());
  // The service is in stop pending, so this call has to leave both the empty set and the record as
  // they are.
  restoreSuspendedActions(platform, opened.value);
  EXPECT_TRUE(platform.services[serviceName].failureActions.empty());
  EXPECT_EQ(suspendedRecord(platform), recorded);
  platform.services[serviceName].state = kServiceStopped;
  // The same call on the same handle succeeds once the state is stopped; the state alone makes the
  // difference.
  restoreSuspendedActions(platform, opened.value);
  EXPECT_EQ(platform.services[serviceName].failureActions, kServiceFailureActions);
  EXPECT_EQ(suspendedRecord(platform), std::nullopt);
}

// What is put back is what the service had: an administrator's own actions survive a forced end.
// Only when they cannot be read are the installed ones put back.
TEST_F(ServiceStopTest, AForcedEndPutsBackTheActionsItFound) {
  const FailureActionSettings administrators{{{1, 1000}, {0, 0}}, 3600};
  const FailureActionSettings installed{kServiceFailureActions, kServiceFailureResetSeconds};
  struct Case {
    const char* name;
    FailureActionSettings configured;
    bool readFails;
    FailureActionSettings wantRestored;
  };
  const Case cases[] = {
      {"an administrator's actions", administrators, false, administrators},
      {"none at all", FailureActionSettings{}, false, FailureActionSettings{}},
      {"unreadable", administrators, true, installed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    platform.addProcess(900, kOwnImage);
    FakeService service = installedService(kServiceRunning);
    service.failureActions = c.configured.actions;
    service.failureResetSeconds = c.configured.resetPeriodSeconds;
    platform.services[serviceName] = service;
    platform.servicePids[serviceName] = 900;
    platform.stateAfterStop = kServiceStopPending;
    if (c.readFails) platform.fail("scmQueryFailureActions", 5, 1);
    EXPECT_EQ(serviceStop(platform).message(), "");
    const FakeService& after = platform.services[serviceName];
    EXPECT_EQ((FailureActionSettings{after.failureActions, after.failureResetSeconds}),
              c.wantRestored);
    // Read before they were taken away.
    EXPECT_LT(platform.callIndex("scmQueryFailureActions"),
              platform.callIndex("scmSetFailureActions"));
    const std::vector<std::string> lines = platform.logMessages();
    const std::string readFailure =
        "service QELAssistantService: reading its failure actions failed, the installed ones "
        "will be put back: system error text 5";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), readFailure), c.readFails ? 1 : 0);
    EXPECT_EQ(lines.back(), "service QELAssistantService stopped by force, failure actions restored");
  }
}

// A stop control that does not return until the test releases it. serviceStop abandons the
// control thread, so the platform it uses must outlive it: the test's instance is never destroyed,
// as the product's platform lives for its whole process.
template <class T>
T& neverDestroyed() {
  // The vector itself is not freed either, so its pointers remain valid until the process ends.
  static auto* kept = new std::vector<void*>;  // keeps them reachable for leak checkers
  T* object = new T;
  kept->push_back(object);
  return *object;
}

class HangingControlPlatform : public FakePlatform {
 public:
  Error scmControlService(const ServiceHandle& h, uint32_t controlCode) override {
    // Blocks the control thread until release() is called. The fake's stop takes effect after
    // that, long after serviceStop has given up on it.
    release_.receive();
    Error err = FakePlatform::scmControlService(h, controlCode);
    // Leaves a mark in the call list, against which the test compares the position of the handle
    // closes.
    record("control returned");
    return err;
  }
  void closeHandle(std::uintptr_t raw) override {
    // The close is recorded before the signal is sent, so a test woken by the signal finds it in
    // the call list.
    FakePlatform::closeHandle(raw);
    if (called("scmClose manager")) managerClosed_.trySend(true);
  }
  // The channel holds one value, so a release that comes before the control has started to wait is
  // not lost.
  void release() { release_.trySend(true); }
  bool waitForManagerClosed() {
    return managerClosed_.receiveFor(std::chrono::seconds(30)).has_value();
  }

 private:
  Channel<bool> release_{1};
  Channel<bool> managerClosed_{1};
};

TEST(ServiceStopHungControlTest, AbandonedAndItsHandlesClosedWhenItReturns) {
  HangingControlPlatform& fake = neverDestroyed<HangingControlPlatform>();
  fake.services[serviceName] = installedService(kServiceRunning);
  // The kill makes the service stopped while its control is still blocked, so the command can
  // finish without that control.
  fake.servicePids[serviceName] = 900;
  fake.addProcess(fake.pid, kOwnImage);
  fake.addProcess(900, kOwnImage);

  // With a limit of 1 ms the control times out almost at once, and the test does not have to sit
  // through the normal limit.
  Error err = serviceStop(fake, std::chrono::milliseconds(1));
  EXPECT_FALSE(err) << err.message();
  // The first line differs from that of a service which took the control but did not stop: here
  // the control itself did not return.
  EXPECT_EQ(fake.logMessages(),
            (std::vector<std::string>{
                "service QELAssistantService: stop control timed out, kill processes",
                "terminated leftover process pid=900 (qel-assistant-service.exe)",
                "service QELAssistantService stopped by force, failure actions restored"}));
  EXPECT_EQ(fake.terminated, std::vector<uint32_t>{900});
  // The control may still be using the service handle: nothing is closed yet.
  EXPECT_TRUE(fake.callsWithPrefix("scmClose ").empty());

  fake.release();
  // The control returns on another thread, so without this wait the checks below would race with
  // the closes.
  ASSERT_TRUE(fake.waitForManagerClosed());
  EXPECT_LT(fake.callIndex("control returned"), fake.callIndex("scmClose service"));
  EXPECT_EQ(fake.callsWithPrefix("scmClose "), kSessionClosed);
}

// ---- Uninstall ----------------------------------------------------------------------------------

class ServiceUninstallTest : public ServiceStopTest {};

TEST_F(ServiceUninstallTest, RunningServiceIsDeletedAndSwept) {
  fake.services[serviceName] = installedService(kServiceRunning);
  Error err = serviceUninstall(fake);
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(fake.services[serviceName].deleted);
  // Uninstall sends no stop control: it deletes the service and leaves ending the process to the
  // sweep.
  EXPECT_FALSE(fake.called("scmControlService 1"));
  // The command's own process, 4242, has the same file name and is spared by its pid.
  EXPECT_EQ(fake.terminated, (std::vector<uint32_t>{900, 901}));
  // Both lines show the file name the sweep looked for, not the name of the process found: 901
  // runs under the name in capitals.
  EXPECT_EQ(fake.logMessages(),
            (std::vector<std::string>{
                "service QELAssistantService deleted",
                "terminated leftover process pid=900 (qel-assistant-service.exe)",
                "terminated leftover process pid=901 (qel-assistant-service.exe)"}));
  EXPECT_EQ(fake.callsWithPrefix("scmClose "), kSessionClosed);
}

TEST_F(ServiceUninstallTest, AbsentServiceStillSweepsStandaloneCopies) {
  Error err = serviceUninstall(fake);
  EXPECT_FALSE(err) << err.message();
  // Copies started by hand are not known to the SCM, so uninstall has to sweep even when there is
  // nothing to delete.
  EXPECT_EQ(fake.terminated, (std::vector<uint32_t>{900, 901}));
  EXPECT_FALSE(fake.called("terminateProcess 4242 1"));
  std::vector<std::string> log = fake.logMessages();
  // Guards the access to log[0] below; an ASSERT leaves the test, where an EXPECT would go on.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "service QELAssistantService not installed");
  EXPECT_EQ(fake.callsWithPrefix("scmClose "), kManagerOnlyClosed);
}

TEST_F(ServiceUninstallTest, FailedDeleteSweepsNothing) {
  fake.services[serviceName] = installedService(kServiceRunning);
  fake.fail("scmDeleteService", 1072);
  Error err = serviceUninstall(fake);
  EXPECT_EQ(err.message(), "删除服务失败: system error text 1072");
  EXPECT_TRUE(err.hasCode(1072));
  EXPECT_TRUE(fake.terminated.empty());
  EXPECT_TRUE(fake.logMessages().empty());
  EXPECT_EQ(fake.callsWithPrefix("scmClose "), kSessionClosed);
}

TEST(ServiceSweepTest, StartedThroughAShortPathTheLongFileNameIsSwept) {
  FakePlatform fake;
  fake.exePath = "C:\\PROGRA~1\\QEL\\QEL-AS~1.EXE";
  // The sweep takes its file name from the long form of its own path. Looking for QEL-AS~1.EXE
  // would miss the service, which runs under the long name.
  fake.longNames[*fake.exePath] = "C:\\Program Files\\QEL\\qel-assistant-service.exe";
  // Listed under the short name and spared for two reasons: its pid is the command's own and its
  // name is not the long one.
  fake.addProcess(fake.pid, "QEL-AS~1.EXE");  // this command process
  fake.addProcess(700, kOwnImage);            // the service
  fake.addProcess(701, "Qel-Assistant-Service.exe");
  fake.addProcess(702, "qel-assistant.exe");
  killServiceProcesses(fake);
  EXPECT_EQ(fake.terminated, (std::vector<uint32_t>{700, 701}));
  EXPECT_EQ(fake.logMessages(),
            (std::vector<std::string>{
                "terminated leftover process pid=700 (qel-assistant-service.exe)",
                "terminated leftover process pid=701 (qel-assistant-service.exe)"}));
}

TEST(ServiceSweepTest, WithoutTheLongFormThePathAsStartedIsUsed) {
  FakePlatform fake;
  fake.exePath = "C:\\PROGRA~1\\QEL\\QEL-AS~1.EXE";
  fake.fail("longPathName", 2);
  fake.addProcess(700, kOwnImage);
  fake.addProcess(703, "QEL-AS~1.EXE");
  killServiceProcesses(fake);
  EXPECT_EQ(fake.terminated, (std::vector<uint32_t>{703}));
}

TEST(ServiceSweepTest, WithoutAnExecutablePathNothingIsTerminated) {
  FakePlatform fake;
  fake.addProcess(900, kOwnImage);
  // Without its own path the command has no file name to compare with, so it must not guess which
  // processes belong to the service.
  fake.exePath = std::nullopt;
  killServiceProcesses(fake);
  EXPECT_TRUE(fake.terminated.empty());
}

// ---- Status -------------------------------------------------------------------------------------

TEST(ServiceStatusTest, PrintsTheStateOrNotInstalled) {
  struct Case {
    // An optional keeps the absent service apart from each state number, so no number has to be
    // set aside for it.
    std::optional<uint32_t> state;  // nothing: not installed
    std::string out, log;
    std::vector<std::string> closes;
  };
  const Case cases[] = {
      {kServiceRunning, "state=4\n", "service QELAssistantService: state=4", kSessionClosed},
      {kServiceStopped, "state=1\n", "service QELAssistantService: state=1", kSessionClosed},
      {std::nullopt, "not installed\n", "service QELAssistantService: not installed",
       kManagerOnlyClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    FakePlatform fake;
    if (c.state) fake.services[serviceName] = installedService(*c.state);
    Error err = serviceStatus(fake);
    // An absent service is an answer and not a failure, so this holds for the third case too.
    EXPECT_FALSE(err) << err.message();
    // The state is printed as the plain number the SCM uses: 4 for running, 1 for stopped.
    EXPECT_EQ(fake.stdoutText, c.out);
    EXPECT_TRUE(fake.stderrText.empty());
    EXPECT_EQ(fake.logMessages(), std::vector<std::string>{c.log});
    EXPECT_EQ(fake.callsWithPrefix("scmClose "), c.closes);
  }
}

TEST(ServiceStatusTest, QueryFailureIsAnsweredUnchanged) {
  FakePlatform fake;
  fake.services[serviceName] = installedService(kServiceRunning);
  fake.fail("scmQueryStatus", 6);
  Error err = serviceStatus(fake);
  EXPECT_EQ(err.message(), "system error text 6");
  EXPECT_EQ(err.code(), 6u);
  EXPECT_TRUE(fake.stdoutText.empty());
  EXPECT_TRUE(fake.logMessages().empty());
  EXPECT_EQ(fake.callsWithPrefix("scmClose "), kSessionClosed);
}

}  // namespace
}  // namespace qel
