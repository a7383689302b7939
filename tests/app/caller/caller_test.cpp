// The service answers and launches for the process that asked: its session, its user's
// registration, the application running in its session; and what it answers when the caller
// cannot be found.
#include "app/caller/caller.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/endpoints/endpoints.hpp"
#include "app/launch/launcher.hpp"
#include "app/names.hpp"
#include "app/probe/probe.hpp"
#include "app/probe/process_search.hpp"
#include "base/text.hpp"
#include "http/request_bytes.hpp"
#include "support/fake_platform.hpp"
#include "support/gate.hpp"
#include "support/hold_point.hpp"
#include "support/peers.hpp"
#include "support/routed_request.hpp"

namespace qel {
namespace {

using test::FakeFile;
using test::FakePlatform;

constexpr uint32_t kCallerPid = 3100;
constexpr uint32_t kServicePid = 4242;               // the fake's own pid
constexpr uint32_t kOtherAppPid = 500;               // the main application, running in session 1
constexpr char kAliceSid[] = "S-1-5-21-7-7-7-1001";  // signed in to session 1
constexpr char kBobSid[] = "S-1-5-21-7-7-7-1002";    // signed in to session 2, the caller's
constexpr char kBobExe[] = "C:\\Users\\bob\\AppData\\Local\\QEL\\qel-assistant.exe";
constexpr char kMachineExe[] = "C:\\Program Files\\QEL\\qel-assistant.exe";
constexpr char kTarget[] = "qel-assistant://open?url=https%3A%2F%2Fa.example%2F";
constexpr char kCallerExe[] = "browser.exe";

const Ipv4Endpoint kServerEnd{{127, 0, 0, 1}, 38247};
const Ipv4Endpoint kClientEnd{{127, 0, 0, 1}, 50123};
const RequestContext kConnection{{"127.0.0.1", 38247}, {"127.0.0.1", 50123}};

FakeFile versioned(uint32_t ms, uint32_t ls) {
  FakeFile file;
  file.version = FixedFileInfo{0xFEEF04BD, 0, ms, ls};
  return file;
}

size_t callCount(const FakePlatform& platform, const std::string& prefix) {
  return platform.callsWithPrefix(prefix).size();
}

std::vector<std::string> registryReads(const FakePlatform& platform) {
  return platform.callsWithPrefix("regQuery");
}

size_t tokensClosed(const FakePlatform& platform) { return callCount(platform, "close token "); }

struct Answer {
  int status = 0;
  std::string body;
};

// One GET through the service's handler chain, as if it arrived on `connection`.
Answer get(FakePlatform& platform, const std::string& target,
           const RequestContext& connection = kConnection,
           ServingRole mode = ServingRole::kService) {
  const std::vector<std::string> answers = answerRequestBytes(
      productRoutes(platform, mode), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:38247\r\n\r\n",
      0, connection);
  if (answers.size() != 1) return {};
  const std::string& raw = answers[0];
  return {std::stoi(raw.substr(9, 3)), raw.substr(raw.find("\r\n\r\n") + 4)};
}

// ---- The table: where is the caller x which sessions are active x where is it registered ----

enum class CallerIs { kInActiveSession, kInSession0, kNotInTable, kTableUnreadable };
// Session 1 is Alice's (disconnected, active, or not there at all), session 2 Bob's.
enum class Sessions { kOnlyCallersActive, kTwoActive, kOnlyCallersExists };
enum class Registered { kPerUserOnly, kMachineWideOnly, kBoth };

struct Scenario {
  CallerIs caller;
  Sessions sessions;
  Registered registered;
};

std::string describe(const Scenario& s) {
  const char* callers[] = {"caller in active session 2", "caller in session 0",
                           "caller not in the table", "table unreadable"};
  const char* sessions[] = {"only session 2 active", "sessions 1 and 2 active",
                            "session 2 the only user session"};
  const char* registered[] = {"per-user only", "machine-wide only", "both"};
  return std::string(callers[static_cast<int>(s.caller)]) + ", " +
         sessions[static_cast<int>(s.sessions)] + ", " + registered[static_cast<int>(s.registered)];
}

// Alice (session 1) runs the application; Bob (session 2) asks. Session 1 is disconnected unless
// both are active. Bob's own installation carries version 2.0.0.1, the machine-wide one 1.0.0.0.
void arrange(FakePlatform& platform, const Scenario& s) {
  platform.sessions = std::vector<SessionInfo>{
      {0, 4}, {1, s.sessions == Sessions::kTwoActive ? kWTSActive : 4}, {2, kWTSActive}};
  if (s.sessions == Sessions::kOnlyCallersExists) {
    // Also a listening session and one at the sign-in screen: nobody is signed in to them.
    platform.sessions = std::vector<SessionInfo>{{0, 4}, {2, kWTSActive}, {65536, 6}, {3, 1}};
  }
  platform.sessionUserSids = {{1, kAliceSid}, {2, kBobSid}};
  platform.addProcess(kOtherAppPid, "qel-assistant.exe");
  platform.processSessions = {{kOtherAppPid, 1}, {kServicePid, 0}};

  // The service's own end of the connection is always there, and a connection of the same client
  // port to another server, so only a match on both ends finds the caller.
  platform.tcpRows = {{5, kServerEnd, kClientEnd, kServicePid},
                      {5, kClientEnd, {{127, 0, 0, 1}, 8080}, 9999}};
  switch (s.caller) {
    case CallerIs::kInActiveSession:
      platform.tcpRows.push_back({5, kClientEnd, kServerEnd, kCallerPid});
      platform.addProcessInSession(kCallerPid, kCallerExe, 2);
      break;
    case CallerIs::kInSession0:
      platform.tcpRows.push_back({5, kClientEnd, kServerEnd, kCallerPid});
      platform.addProcessInSession(kCallerPid, kCallerExe, 0);
      break;
    case CallerIs::kNotInTable:
      break;
    case CallerIs::kTableUnreadable:
      platform.fail("tcpConnectionTable", 122);
      break;
  }

  if (s.registered != Registered::kMachineWideOnly) {
    platform.setRegistry(RegRoot::Users, std::string(kBobSid) + "\\" + appSchemeCommandKey,
                         std::string("\"") + kBobExe + "\" \"%1\"");
    platform.addFile(kBobExe, versioned(0x00020000, 0x00000001));
  }
  if (s.registered != Registered::kPerUserOnly) {
    platform.setRegistry(RegRoot::LocalMachine, appSchemeCommandKey,
                         std::string("\"") + kMachineExe + "\" \"%1\"");
    platform.addFile(kMachineExe, versioned(0x00010000, 0x00000000));
  }
}

std::string lookupFailure(const Scenario& s) {
  const std::string connection = "caller lookup failed: 127.0.0.1:50123 -> 127.0.0.1:38247: ";
  switch (s.caller) {
    case CallerIs::kInActiveSession:
      return "";
    case CallerIs::kInSession0:
      return "";  // found: it is no failure of the lookup
    case CallerIs::kNotInTable:
      return connection + "not in the TCP table";
    case CallerIs::kTableUnreadable:
      return connection + "system error text 122";
  }
  return "";
}

std::vector<Scenario> everySetup() {
  std::vector<Scenario> setups;
  for (CallerIs c : {CallerIs::kInActiveSession, CallerIs::kInSession0, CallerIs::kNotInTable,
                     CallerIs::kTableUnreadable}) {
    for (Sessions s :
         {Sessions::kOnlyCallersActive, Sessions::kTwoActive, Sessions::kOnlyCallersExists}) {
      for (Registered r :
           {Registered::kPerUserOnly, Registered::kMachineWideOnly, Registered::kBoth}) {
        setups.push_back({c, s, r});
      }
    }
  }
  return setups;
}

// Whom a ping is served for: the caller's session when it is found in one; when it is not found,
// the one user session if no other user is signed in (even disconnected), else nobody in
// particular. A caller found in session 0 is nobody's session user, however few are signed in.
// A launch acts only for a caller found in a user session.
bool servedForBob(const Scenario& s) {
  if (s.caller == CallerIs::kInSession0) return false;
  return s.caller == CallerIs::kInActiveSession || s.sessions == Sessions::kOnlyCallersExists;
}

TEST(CallerSessionTable, PingAnswersForTheCallersUserAndSession) {
  for (const Scenario& s : everySetup()) {
    SCOPED_TRACE(describe(s));
    FakePlatform platform;
    arrange(platform, s);

    const Answer answer = get(platform, "/ping");

    const bool found = s.caller == CallerIs::kInActiveSession || s.caller == CallerIs::kInSession0;
    std::string want;
    if (servedForBob(s)) {
      // Bob's own registration wins; Alice's running copy is not his.
      want = s.registered == Registered::kMachineWideOnly
                 ? R"({"ok":true,"installed":true,"version":"1.0.0.0","mainAppRunning":false})"
                 : R"({"ok":true,"installed":true,"version":"2.0.0.1","mainAppRunning":false})";
      EXPECT_EQ(registryReads(platform)[0], std::string("regQuery HKU ") + kBobSid);
      EXPECT_TRUE(platform.called("tokenUserSid token 2"));
      EXPECT_EQ(tokensClosed(platform), 1u);
    } else {
      // Nobody's own data: the machine-wide registration, and no session's processes, although
      // Alice runs the application.
      want = s.registered == Registered::kPerUserOnly
                 ? R"({"ok":true,"installed":false,"version":"","mainAppRunning":false})"
                 : R"({"ok":true,"installed":true,"version":"1.0.0.0","mainAppRunning":false})";
      EXPECT_EQ(registryReads(platform), std::vector<std::string>{"regQuery HKLM"});
      EXPECT_EQ(callCount(platform, "queryUserToken"), 0u);
    }
    EXPECT_EQ(platform.logMessages(),
              found ? std::vector<std::string>{} : std::vector<std::string>{lookupFailure(s)});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, want + "\n");
    const bool machineWideRead = !servedForBob(s) || s.registered == Registered::kMachineWideOnly;
    EXPECT_EQ(callCount(platform, "regQuery HKLM"), machineWideRead ? 1u : 0u);
    EXPECT_EQ(callCount(platform, "tcpConnectionTable"), 1u);
    EXPECT_EQ(callCount(platform, "createProcessAsUser"), 0u);
  }
}

TEST(CallerSessionTable, LaunchStartsInTheCallersSessionOnly) {
  for (const Scenario& s : everySetup()) {
    SCOPED_TRACE(describe(s));
    FakePlatform platform;
    arrange(platform, s);

    const Answer answer = get(platform, "/launch?url=https%3A%2F%2Fa.example%2F");

    const bool found = s.caller == CallerIs::kInActiveSession || s.caller == CallerIs::kInSession0;
    const bool launchedForBob = s.caller == CallerIs::kInActiveSession;
    std::vector<std::string> wantLog;
    if (!found) wantLog.push_back(lookupFailure(s));
    if (!launchedForBob) {
      // Nobody can be told apart, or the caller is no session's user: no start in anyone's
      // session.
      EXPECT_EQ(answer.status, 403);
      EXPECT_EQ(answer.body, s.caller == CallerIs::kInSession0
                                 ? "launch refused: the caller runs in no user session\n"
                                 : "launch refused: the caller could not be identified\n");
      EXPECT_EQ(callCount(platform, "queryUserToken"), 0u);
      EXPECT_TRUE(registryReads(platform).empty());
    } else {
      // Bob's session with Bob's executable, or the machine-wide one.
      const std::string exe = s.registered != Registered::kMachineWideOnly ? kBobExe : kMachineExe;
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, "{\"ok\":true}\n");
      ASSERT_EQ(platform.started.size(), 1u);
      EXPECT_EQ(platform.started[0].token, "token 2");
      EXPECT_EQ(platform.started[0].commandLine,
                utf8ToUtf16("\"" + exe + "\" \"" + kTarget + "\"").value);
      wantLog.push_back(std::string("launched main app in user session 2: ") + kTarget);
      EXPECT_EQ(registryReads(platform)[0], std::string("regQuery HKU ") + kBobSid);
      // Only Bob's token was asked for, and nobody else's session was tried.
      EXPECT_EQ(callCount(platform, "queryUserToken"), 1u);
      EXPECT_TRUE(platform.called("queryUserToken 2"));
    }
    EXPECT_TRUE(platform.started.empty() || launchedForBob);
    EXPECT_EQ(platform.logMessages(), wantLog);
    EXPECT_EQ(callCount(platform, "tcpConnectionTable"), 1u);
    EXPECT_EQ(tokensClosed(platform), callCount(platform, "queryUserToken"));
  }
}

// ---- Edges of the lookup ----

class CallerLookup : public ::testing::Test {
 protected:
  CallerLookup() {
    platform_.sessions = std::vector<SessionInfo>{{0, 4}, {1, kWTSActive}, {2, 4}};
    platform_.tcpRows = {{5, kServerEnd, kClientEnd, kServicePid},
                         {5, kClientEnd, kServerEnd, kCallerPid}};
    platform_.addProcessInSession(kCallerPid, kCallerExe, 1);
  }
  std::string failure() { return findCallerSession(platform_, kConnection).error.message(); }

  FakePlatform platform_;
};

TEST_F(CallerLookup, FindsTheOwnerOfTheClientEndInAnActiveSession) {
  const Result<uint32_t> session = findCallerSession(platform_, kConnection);
  ASSERT_TRUE(session.ok()) << session.error.message();
  EXPECT_EQ(session.value, 1u);
  // Its start and session came from one read of the process, nothing more by its id.
  EXPECT_EQ(platform_.calls, std::vector<std::string>{"tcpConnectionTable"});
  EXPECT_EQ(platform_.processesRead, 1);
  // A disconnected session is the caller's all the same.
  platform_.processSessions[kCallerPid] = 2;
  EXPECT_EQ(findCallerSession(platform_, kConnection).value, 2u);
}

TEST_F(CallerLookup, EveryOtherOutcomeSaysWhy) {
  const std::string where = "127.0.0.1:50123 -> 127.0.0.1:38247: ";
  // Session 0 is found like any other: whom to serve it for is not the lookup's decision.
  platform_.processSessions[kCallerPid] = 0;
  EXPECT_EQ(findCallerSession(platform_, kConnection).value, 0u);
  platform_.processSessions.clear();
  EXPECT_EQ(failure(), where + "process 3100: system error text 87");
  // The row outlives the process that made the connection.
  platform_.processes.clear();
  EXPECT_EQ(failure(), where + "process 3100 has ended");
  platform_.tcpRows[1].OwningPid = 0;
  EXPECT_EQ(failure(), where + "owning process unknown");
  // The service's own end alone, and the client's end of a connection to another port.
  platform_.tcpRows = {{5, kServerEnd, kClientEnd, kServicePid},
                       {5, kClientEnd, {{127, 0, 0, 1}, 38248}, kCallerPid}};
  EXPECT_EQ(failure(), where + "not in the TCP table");
}

TEST_F(CallerLookup, OnlyIpv4ConnectionsCanBeLookedUp) {
  const RequestContext v6{{"::1", 38247}, {"::1", 50123}};
  EXPECT_EQ(findCallerSession(platform_, v6).error.message(), "not an IPv4 connection: ::1 -> ::1");
  EXPECT_EQ(findCallerSession(platform_, RequestContext{}).error.message(),
            "not an IPv4 connection:  -> ");
  EXPECT_TRUE(platform_.calls.empty());
}

TEST(CallerAddress, DottedQuadOnly) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {{"127.0.0.1", true},   {"0.0.0.0", true},     {"255.255.255.255", true},
                        {"256.0.0.1", false},  {"127.0.0", false},    {"127.0.0.1.", false},
                        {"127.0.0.01", false}, {"127.0.0.-1", false}, {"127.0.0.+1", false},
                        {" 127.0.0.1", false}, {"127.0.0.1 ", false}, {"::1", false},
                        {"", false},           {"127..0.1", false},   {"1.2.3.4x", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Ipv4Endpoint> endpoint = ipv4Endpoint(c.text, 80);
    EXPECT_EQ(endpoint.has_value(), c.valid);
  }
  EXPECT_EQ(ipv4Endpoint("10.1.200.3", 8080), (Ipv4Endpoint{{10, 1, 200, 3}, 8080}));
}

// ---- The caller's session once found ----

class CallerSessionLaunch : public CallerLookup {
 protected:
  CallerSessionLaunch() {
    platform_.sessions = std::vector<SessionInfo>{{1, kWTSActive}, {2, kWTSActive}};
    platform_.processSessions = {{kCallerPid, 2}};
    platform_.sessionUserSids = {{1, kAliceSid}, {2, kBobSid}};
    platform_.setRegistry(RegRoot::LocalMachine, appSchemeCommandKey,
                          std::string("\"") + kMachineExe + "\" \"%1\"");
    FakeFile unversioned;
    unversioned.modifiedTime = 2;  // not the file the version cache may hold from another test
    platform_.addFile(kMachineExe, unversioned);
  }
};

TEST_F(CallerSessionLaunch, ACallerInADisconnectedSessionIsNeverServedInAnotherUsersSession) {
  platform_.sessions = std::vector<SessionInfo>{{1, kWTSActive}, {2, 4}};
  EXPECT_EQ(get(platform_, "/launch").status, 200);
  ASSERT_EQ(platform_.started.size(), 1u);
  EXPECT_EQ(platform_.started[0].token, "token 2");
  EXPECT_FALSE(platform_.called("queryUserToken 1"));
  EXPECT_FALSE(platform_.called("enumerateSessions"));
}

TEST_F(CallerSessionLaunch, ATokenFailureNamesTheCallersSessionAndTriesNoOther) {
  platform_.fail("queryUserToken", 1008);
  const Answer answer = get(platform_, "/launch");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "launch failed: 获取会话 2 用户 token 失败: system error text 1008\n");
  EXPECT_TRUE(platform_.started.empty());
  EXPECT_FALSE(platform_.called("queryUserToken 1"));
}

TEST_F(CallerSessionLaunch, AStartFailureNamesTheCallersSessionAndTriesNoOther) {
  platform_.fail("createProcessAsUser", 1314);
  const Answer answer = get(platform_, "/launch");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "launch failed: 在会话 2 启动主应用失败: system error text 1314\n");
  EXPECT_FALSE(platform_.called("queryUserToken 1"));
  // The token was closed after the environment block was destroyed, as for any session.
  const std::vector<std::string> tail(platform_.calls.end() - 4, platform_.calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"createEnvironmentBlock token 2",
                                            "createProcessAsUser token 2", "close environment 2",
                                            "close token 2"}));
}

TEST_F(CallerSessionLaunch, AnUnknownUserReadsTheMachineWideRegistrationOnly) {
  platform_.fail("tokenUserSid", 1332);
  EXPECT_EQ(get(platform_, "/launch").status, 200);
  ASSERT_EQ(platform_.started.size(), 1u);
  EXPECT_EQ(platform_.started[0].token, "token 2");
  EXPECT_EQ(registryReads(platform_), std::vector<std::string>{"regQuery HKLM"});
  EXPECT_EQ(platform_.logMessages()[0],
            "user of session 2 unknown, reading the machine-wide registration only: system error "
            "text 1332");
}

TEST_F(CallerSessionLaunch, PingWithoutTheUsersTokenReadsTheMachineWideRegistrationOnly) {
  platform_.fail("queryUserToken", 1008);
  const Answer answer = get(platform_, "/ping");
  EXPECT_EQ(answer.body, R"({"ok":true,"installed":true,"version":"","mainAppRunning":false})"
                         "\n");
  EXPECT_EQ(registryReads(platform_), std::vector<std::string>{"regQuery HKLM"});
  EXPECT_EQ(platform_.logMessages(),
            std::vector<std::string>{"user of session 2 unknown, reading the machine-wide "
                                     "registration only: system error text 1008"});
}

TEST_F(CallerSessionLaunch, RunningCountsOnlyTheCallersSession) {
  platform_.addProcess(600, "QEL-Assistant.exe");  // in session 2, with its name in capitals
  platform_.addProcess(601, "qel-assistant.exe");  // its session cannot be read: it has ended
  platform_.processSessions[600] = 2;
  EXPECT_EQ(findProcessIdsInSession(platform_, mainAppImageName, 2), std::vector<uint32_t>{600});
  EXPECT_EQ(findProcessIdsInSession(platform_, mainAppImageName, 1), std::vector<uint32_t>{});
  EXPECT_NE(get(platform_, "/ping").body.find("\"mainAppRunning\":true"), std::string::npos);
}

// ---- Files a user's own registration names are read as that user ----

TEST_F(CallerSessionLaunch, AUsersOwnRegistrationIsReadAsTheUserAndTheMachineWideOneIsNot) {
  platform_.setRegistry(RegRoot::Users, std::string(kBobSid) + "\\" + appSchemeCommandKey,
                        std::string("\"") + kBobExe + "\" \"%1\"");
  FakeFile bobs = versioned(0x00020000, 0x00000007);
  bobs.modifiedTime = 77;  // not the file the version cache may hold from another test
  platform_.addFile(kBobExe, bobs);
  EXPECT_EQ(get(platform_, "/ping").body,
            R"({"ok":true,"installed":true,"version":"2.0.0.7","mainAppRunning":false})"
            "\n");
  // The existence check and the version read, as Bob (token 102), and nothing else as him.
  const std::vector<std::string> bobsReads = platform_.fileReads;
  EXPECT_EQ(std::count(bobsReads.begin(), bobsReads.end(), std::string(kBobExe) + " as token 2"),
            3);
  for (const std::string& read : bobsReads) {
    if (read.rfind(kBobExe, 0) != 0) {
      EXPECT_NE(read.find(" as service"), std::string::npos) << read;
    }
  }
  EXPECT_EQ(platform_.callsWithPrefix("impersonate"),
            (std::vector<std::string>{"impersonate token 2", "impersonate token 2"}));
  EXPECT_EQ(platform_.callsWithPrefix("revert").size(), 2u);
  // The start opens Bob's image as Bob.
  EXPECT_EQ(get(platform_, "/launch").status, 200);
  ASSERT_EQ(platform_.started.size(), 1u);
  EXPECT_EQ(platform_.started[0].token, "token 2");
  EXPECT_EQ(platform_.started[0].openedAs, "token 2");

  // The machine-wide registration (Alice has none of her own) is read and started with the
  // service's rights.
  platform_.fileReads.clear();
  platform_.calls.clear();
  platform_.processSessions[kCallerPid] = 1;
  EXPECT_EQ(get(platform_, "/ping").status, 200);
  EXPECT_EQ(get(platform_, "/launch").status, 200);
  EXPECT_FALSE(platform_.calledWithPrefix("impersonate"));
  for (const std::string& read : platform_.fileReads) {
    EXPECT_NE(read.find(" as service"), std::string::npos) << read;
  }
  ASSERT_EQ(platform_.started.size(), 2u);
  EXPECT_EQ(platform_.started[1].token, "token 1");
  EXPECT_EQ(platform_.started[1].openedAs, "service");
}

// When the start cannot take the user's rights, nothing is started with the service's own.
TEST_F(CallerSessionLaunch, AUsersImageThatCannotBeOpenedAsTheUserIsNotStarted) {
  platform_.setRegistry(RegRoot::Users, std::string(kBobSid) + "\\" + appSchemeCommandKey,
                        std::string("\"") + kBobExe + "\" \"%1\"");
  platform_.addFile(kBobExe);
  // The existence check takes the user's rights; the start cannot.
  platform_.pass("runImpersonating", 1);
  platform_.fail("runImpersonating", 1346);
  const Answer reply = get(platform_, "/launch");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "launch failed: 在会话 2 启动主应用失败: system error text 1346\n");
  EXPECT_TRUE(platform_.started.empty());
  EXPECT_EQ(platform_.openHandleCount(), 0u);
}

TEST_F(CallerSessionLaunch, AUsersRegistrationThatCannotBeReadAsTheUserIsNotInstalled) {
  platform_.setRegistry(RegRoot::Users, std::string(kBobSid) + "\\" + appSchemeCommandKey, kBobExe);
  platform_.addFile(kBobExe);
  platform_.fail("runImpersonating", 1346);
  EXPECT_EQ(get(platform_, "/ping").body,
            R"({"ok":true,"installed":false,"version":"","mainAppRunning":false})"
            "\n");
  EXPECT_EQ(platform_.fileReads.size(), 1u);  // the file next to the service only
  // A page that keeps polling adds no line while the failure lasts.
  EXPECT_EQ(get(platform_, "/ping").status, 200);
  EXPECT_EQ(platform_.logMessages(),
            std::vector<std::string>{"reading the user's main app as the user failed: system "
                                     "error text 1346"});
}

TEST(CallerHostilePaths, ANetworkOrDevicePathInAUsersRegistrationIsNeverOpened) {
  const char* paths[] = {
      "\\\\attacker\\share\\qel-assistant.exe",
      "\\\\attacker@80\\qel-assistant.exe",
      "\\\\?\\UNC\\attacker\\share\\qel-assistant.exe",
      "\\\\.\\pipe\\qel-assistant.exe",
      "//attacker/share/qel-assistant.exe",
      "\\??\\UNC\\attacker\\share\\qel-assistant.exe",
  };
  for (const char* path : paths) {
    for (const char* request : {"/ping", "/launch"}) {
      SCOPED_TRACE(std::string(path) + " " + request);
      FakePlatform platform;
      platform.sessions = std::vector<SessionInfo>{{2, kWTSActive}};
      platform.tcpRows = {{5, kClientEnd, kServerEnd, kCallerPid}};
      platform.addProcessInSession(kCallerPid, kCallerExe, 2);
      platform.sessionUserSids = {{2, kBobSid}};
      // A machine-wide installation exists too; the user's own registration is final.
      platform.setRegistry(RegRoot::LocalMachine, appSchemeCommandKey, kMachineExe);
      platform.addFile(kMachineExe);
      platform.setRegistry(RegRoot::Users, std::string(kBobSid) + "\\" + appSchemeCommandKey,
                           std::string("\"") + path + "\" \"%1\"");
      platform.addFile(path, versioned(0x00090000, 0));

      const Answer answer = get(platform, request);
      if (std::string(request) == "/ping") {
        EXPECT_EQ(answer.body,
                  R"({"ok":true,"installed":false,"version":"","mainAppRunning":false})"
                  "\n");
      } else {
        EXPECT_EQ(answer.body, "launch failed: main app not installed\n");
        EXPECT_TRUE(platform.started.empty());
      }
      for (const std::string& read : platform.fileReads) {
        EXPECT_EQ(read.find("attacker"), std::string::npos) << read;
      }
      EXPECT_FALSE(platform.calledWithPrefix("impersonate"));
    }
  }
}

TEST(CallerHostilePaths, OneLogLineSaysWhy) {
  FakePlatform platform;
  platform.sessions = std::vector<SessionInfo>{{2, kWTSActive}};
  platform.tcpRows = {{5, kClientEnd, kServerEnd, kCallerPid}};
  platform.addProcessInSession(kCallerPid, kCallerExe, 2);
  platform.sessionUserSids = {{2, kBobSid}};
  const std::string path = "\\\\logged.example\\share\\qel-assistant.exe";
  platform.setRegistry(RegRoot::Users, std::string(kBobSid) + "\\" + appSchemeCommandKey, path);
  for (int i = 0; i < 3; ++i) get(platform, "/ping");
  EXPECT_EQ(
      platform.logMessages(),
      std::vector<std::string>{"per-user registration names a network or device path, "
                               "counted as not installed: \"\\\\\\\\logged.example\\\\share\\\\"
                               "qel-assistant.exe\""});
}

// ---- Standalone and requests that are not routed read no table ----

// Requests that are not routed read no table; a connection's routed requests read it once, in
// both modes (the standalone copy compares the caller's session with its own, and must know a
// caller in session 0 even when nobody else is signed in).
TEST(CallerLookupCost, OneTableReadPerConnectionsRoutedRequestsAndNoneElse) {
  for (bool service : {false, true}) {
    SCOPED_TRACE(service ? "service" : "standalone");
    FakePlatform platform;
    platform.sessions = std::vector<SessionInfo>{{1, kWTSActive}};
    const RouteTable routes =
        productRoutes(platform, service ? ServingRole::kService : ServingRole::kStandalone);
    RequestContext connection = kConnection;
    connection.memo = std::make_shared<ConnectionMemo>();
    answerRequestBytes(routes,
                       "OPTIONS /ping HTTP/1.1\r\nHost: localhost\r\n\r\n"
                       "GET /nowhere HTTP/1.1\r\nHost: localhost\r\n\r\n"
                       "POST /ping HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n"
                       "GET /launch?url=ftp://x HTTP/1.1\r\nHost: localhost\r\n\r\n",
                       0, connection);
    EXPECT_EQ(callCount(platform, "tcpConnectionTable"), 0u);
    const std::string twoRouted =
        "GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\nGET /launch HTTP/1.1\r\nHost: "
        "localhost\r\n\r\n";
    answerRequestBytes(routes, twoRouted, 0, connection);
    answerRequestBytes(routes, twoRouted, 0, connection);
    EXPECT_EQ(callCount(platform, "tcpConnectionTable"), 1u);
    // The caller (not in the table) is not found: logged once for its connection. (The
    // standalone copy answers its ping without a lookup, as nobody else is signed in; its
    // launch is refused.)
    size_t lookupLines = 0;
    for (const std::string& m : platform.logMessages()) {
      lookupLines += m.rfind("caller lookup failed: ", 0) == 0;
    }
    EXPECT_EQ(lookupLines, 1u) << testing::PrintToString(platform.logMessages());
    // Another connection is looked up on its own.
    RequestContext other = kConnection;
    other.memo = std::make_shared<ConnectionMemo>();
    answerRequestBytes(routes, twoRouted, 0, other);
    EXPECT_EQ(callCount(platform, "tcpConnectionTable"), 2u);
  }
}

// ---- A reused process id ----

TEST_F(CallerLookup, AProcessThatStartedAfterTheConnectionIsNotItsOwner) {
  const std::string where = "127.0.0.1:50123 -> 127.0.0.1:38247: ";
  struct Case {
    const char* name;
    int64_t connectionMade;   // 0: the table does not say
    int64_t processStarted;   // -1: cannot be read
    std::string wantFailure;  // empty: session 1
  };
  const Case cases[] = {
      {"started before", 5000, 4000, ""},
      {"started at the same tick", 5000, 5000, ""},
      {"started after: another process got the id", 5000, 5001,
       where + "process 3100 started after the connection was made (its id was reused)"},
      {"the process cannot be read", 5000, -1, where + "process 3100: system error text 5"},
      {"the table gives no time", 0, 9000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.clearFailures();
    platform_.calls.clear();
    platform_.processesRead = 0;
    platform_.tcpRows[1].CreateTimestamp = c.connectionMade;
    platform_.processStarts[kCallerPid] = c.processStarted;
    if (c.processStarted < 0) platform_.fail("runningProcess", 5);
    const Result<uint32_t> session = findCallerSession(platform_, kConnection);
    EXPECT_EQ(session.error.message(), c.wantFailure);
    if (c.wantFailure.empty()) EXPECT_EQ(session.value, 1u);
    // The start compared and the session answered came from one read of the process.
    EXPECT_EQ(platform_.processesRead, 1);
    EXPECT_FALSE(platform_.calledWithPrefix("processSessionId"));
  }
}

TEST(CallerReusedPid, AReusedIdNeverLaunchesInItsNewOwnersSession) {
  FakePlatform platform;
  // Bob's browser (pid 3100, gone) made the connection; the id now belongs to Alice's process.
  platform.sessions = std::vector<SessionInfo>{{0, 4}, {1, kWTSActive}, {2, kWTSActive}};
  platform.tcpRows = {{5, kClientEnd, kServerEnd, kCallerPid, 5000}};
  platform.addProcessInSession(kCallerPid, kCallerExe, 1, 6000);
  platform.setRegistry(RegRoot::LocalMachine, appSchemeCommandKey, kMachineExe);
  platform.addFile(kMachineExe);
  const Answer answer = get(platform, "/launch");
  EXPECT_EQ(answer.status, 403);
  EXPECT_TRUE(platform.started.empty());
  EXPECT_FALSE(platform.calledWithPrefix("queryUserToken"));
}

// ---- Every outcome of the lookup, in both modes: only a caller found in a user session acts ----

// A table read the test can hold past the lookup's wait.
class SlowTablePlatform : public FakePlatform {
 public:
  explicit SlowTablePlatform(bool late) : point_(late) {}
  Result<std::vector<TcpRowOwnerPid>> tcpConnectionTable() override {
    point_.pass();
    return FakePlatform::tcpConnectionTable();
  }
  void release() { point_.release(); }

 private:
  test::HoldPoint point_;
};

enum class Outcome {
  kFoundInUserSession,
  kFoundInSession0,
  kNotInTable,
  kOwnerZero,
  kOwnerEnded,
  kIdReused,
  kReadLate,
  kReadFailed,
};

// The caller's connection was made at tick 5000; whoever holds pid 3100 now runs in session 2,
// Bob's (but for a caller found in session 0), so an outcome served as found would act for Bob.
void arrangeOutcome(FakePlatform& platform, Outcome outcome) {
  const auto row = [&](uint32_t pid) {
    platform.tcpRows.push_back({5, kClientEnd, kServerEnd, pid, 5000});
  };
  switch (outcome) {
    case Outcome::kFoundInUserSession:
    case Outcome::kReadLate:
      row(kCallerPid);
      platform.addProcessInSession(kCallerPid, kCallerExe, 2, 4000);
      break;
    case Outcome::kFoundInSession0:
      row(kCallerPid);
      platform.addProcessInSession(kCallerPid, kCallerExe, 0, 4000);
      break;
    case Outcome::kNotInTable:
      platform.addProcessInSession(kCallerPid, kCallerExe, 2, 4000);
      break;
    case Outcome::kOwnerZero:
      row(0);
      break;
    case Outcome::kOwnerEnded:
      // The row outlives its process; the session it had is still on record.
      row(kCallerPid);
      platform.processSessions[kCallerPid] = 2;
      break;
    case Outcome::kIdReused:
      row(kCallerPid);
      platform.addProcessInSession(kCallerPid, kCallerExe, 2, 6000);
      break;
    case Outcome::kReadFailed:
      row(kCallerPid);
      platform.addProcessInSession(kCallerPid, kCallerExe, 2, 4000);
      platform.fail("tcpConnectionTable", 122);
      break;
  }
}

TEST(CallerOutcomes, OnlyACallerFoundInAUserSessionLaunchesAndAPingNeverReadsAnotherUsersData) {
  // What a ping shows: Bob's own registration (2.0.0.1), or only the machine-wide one (1.0.0.0).
  enum Ping { kBobs, kMachineWide };
  const std::string pingBody[] = {
      R"({"ok":true,"installed":true,"version":"2.0.0.1","mainAppRunning":false})"
      "\n",
      R"({"ok":true,"installed":true,"version":"1.0.0.0","mainAppRunning":false})"
      "\n"};
  const std::string launched = "{\"ok\":true}\n";
  const std::string unidentified = "launch refused: the caller could not be identified\n";
  const std::string noUserSession = "launch refused: the caller runs in no user session\n";
  // Session 0 always; Bob (session 2) signed in alone, beside Alice (session 1), or nobody.
  const char* sessionNames[] = {"one user session", "two user sessions", "no user session"};
  const std::vector<SessionInfo> sessionSets[] = {
      {{0, 4}, {2, kWTSActive}}, {{0, 4}, {1, kWTSActive}, {2, kWTSActive}}, {{0, 4}}};
  struct Case {
    const char* name;
    Outcome outcome;
    ServingRole mode;
    Ping ping[3];  // by session set
    std::string launch;
  };
  const ServingRole service = ServingRole::kService;
  const ServingRole standalone = ServingRole::kStandalone;  // running in Bob's session 2
  const Case cases[] = {
      {"service, found in a user session",
       Outcome::kFoundInUserSession,
       service,
       {kBobs, kBobs, kBobs},
       launched},
      {"service, found in session 0",
       Outcome::kFoundInSession0,
       service,
       {kMachineWide, kMachineWide, kMachineWide},
       noUserSession},
      {"service, not in the table",
       Outcome::kNotInTable,
       service,
       {kBobs, kMachineWide, kMachineWide},
       unidentified},
      {"service, owner 0",
       Outcome::kOwnerZero,
       service,
       {kBobs, kMachineWide, kMachineWide},
       unidentified},
      {"service, owner ended",
       Outcome::kOwnerEnded,
       service,
       {kBobs, kMachineWide, kMachineWide},
       unidentified},
      {"service, id reused",
       Outcome::kIdReused,
       service,
       {kBobs, kMachineWide, kMachineWide},
       unidentified},
      {"service, read late",
       Outcome::kReadLate,
       service,
       {kBobs, kMachineWide, kMachineWide},
       unidentified},
      {"service, read failed",
       Outcome::kReadFailed,
       service,
       {kBobs, kMachineWide, kMachineWide},
       unidentified},
      {"standalone, found in its session",
       Outcome::kFoundInUserSession,
       standalone,
       {kBobs, kBobs, kBobs},
       launched},
      // Its ping is its own user's without a lookup where nobody else is signed in.
      {"standalone, found in session 0",
       Outcome::kFoundInSession0,
       standalone,
       {kBobs, kMachineWide, kBobs},
       noUserSession},
      {"standalone, not in the table",
       Outcome::kNotInTable,
       standalone,
       {kBobs, kMachineWide, kBobs},
       unidentified},
      {"standalone, owner 0",
       Outcome::kOwnerZero,
       standalone,
       {kBobs, kMachineWide, kBobs},
       unidentified},
      {"standalone, owner ended",
       Outcome::kOwnerEnded,
       standalone,
       {kBobs, kMachineWide, kBobs},
       unidentified},
      {"standalone, id reused",
       Outcome::kIdReused,
       standalone,
       {kBobs, kMachineWide, kBobs},
       unidentified},
      {"standalone, read late",
       Outcome::kReadLate,
       standalone,
       {kBobs, kMachineWide, kBobs},
       unidentified},
      {"standalone, read failed",
       Outcome::kReadFailed,
       standalone,
       {kBobs, kMachineWide, kBobs},
       unidentified},
  };
  for (const Case& c : cases) {
    for (size_t set = 0; set < std::size(sessionSets); ++set) {
      SCOPED_TRACE(std::string(c.name) + ", " + sessionNames[set]);
      SlowTablePlatform platform(c.outcome == Outcome::kReadLate);
      platform.sessions = sessionSets[set];
      platform.sessionUserSids = {{1, kAliceSid}, {2, kBobSid}};
      platform.processSessions[kServicePid] = c.mode == service ? 0 : 2;
      FakeFile bobs = versioned(0x00020000, 0x00000001);
      bobs.modifiedTime = 4101;  // not the file the version cache may hold from another test
      platform.addFile(kBobExe, bobs);
      FakeFile machineWide = versioned(0x00010000, 0x00000000);
      machineWide.modifiedTime = 4102;
      platform.addFile(kMachineExe, machineWide);
      const std::string bobsCommand = std::string("\"") + kBobExe + "\" \"%1\"";
      platform.setRegistry(RegRoot::Users, std::string(kBobSid) + "\\" + appSchemeCommandKey,
                           bobsCommand);
      platform.setRegistry(RegRoot::CurrentUser, appSchemeCommandKey, bobsCommand);
      platform.setRegistry(RegRoot::LocalMachine, appSchemeCommandKey,
                           std::string("\"") + kMachineExe + "\" \"%1\"");
      arrangeOutcome(platform, c.outcome);

      PingProbes probes(platform);
      Callers callers(platform, c.mode, std::chrono::milliseconds(20));
      RequesterPlaces places(kMaxLaunchesPerRequester);
      const auto ask = [&](const std::string& target) {
        HttpRequest req{boost::beast::http::verb::get, target, 11};
        HttpResponse res;
        if (target.rfind("/launch", 0) == 0) {
          handleLaunch(platform, c.mode, callers, places, res, test::routed(req, kConnection));
        } else {
          handlePing(probes, callers, places, res, test::routed(req, kConnection));
        }
        return Answer{static_cast<int>(res.result_int()), res.body()};
      };

      const Answer ping = ask("/ping");
      EXPECT_EQ(ping.status, 200);
      EXPECT_EQ(ping.body, pingBody[c.ping[set]]);
      const size_t tokensBeforeLaunch = callCount(platform, "queryUserToken");
      const Answer launch = ask("/launch?url=https%3A%2F%2Fa.example%2F");
      platform.release();
      EXPECT_EQ(launch.body, c.launch);
      if (c.launch == launched) {
        EXPECT_EQ(launch.status, 200);
        if (c.mode == service) {
          ASSERT_EQ(platform.started.size(), 1u);
          EXPECT_EQ(platform.started[0].token, "token 2");
        } else {
          EXPECT_EQ(platform.shellTargets, std::vector<std::u16string>{utf8ToUtf16(kTarget).value});
        }
        continue;
      }
      // Refused before anything was started or any user's token taken.
      EXPECT_EQ(launch.status, 403);
      EXPECT_TRUE(platform.started.empty());
      EXPECT_TRUE(platform.shellTargets.empty());
      EXPECT_EQ(callCount(platform, "queryUserToken"), tokensBeforeLaunch);
      EXPECT_EQ(RequesterPlacesPeer::held(places, Requester::unidentified()), 0u);
      // Why the caller was not found is in the log.
      if (c.launch == unidentified) {
        const std::vector<std::string> lines = platform.logMessages();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
          return line.rfind("caller lookup failed: ", 0) == 0;
        })) << testing::PrintToString(lines);
      }
    }
  }
}

// ---- A standalone copy serves its own session only ----

TEST(StandaloneCallers, OnlyCallersInItsOwnSessionAreServed) {
  enum class Caller { kSameSession, kOtherSession, kSession0, kUnknown };
  struct Case {
    const char* name;
    Caller caller;
    std::vector<SessionInfo> sessions;
    int wantPingStatus;
    bool pingReadsOwnUser;  // the ping read this copy's user's registration (HKCU)
    int wantLaunchStatus;
    std::string wantLaunch;
  };
  const std::string otherSession =
      "refused: the caller runs in another user session than this copy\n";
  const std::string unidentified = "launch refused: the caller could not be identified\n";
  const std::string noUserSession = "launch refused: the caller runs in no user session\n";
  const std::vector<SessionInfo> onlyOurs{{0, 4}, {1, kWTSActive}};
  const std::vector<SessionInfo> two{{0, 4}, {1, kWTSActive}, {2, 4}};
  const Case cases[] = {
      {"caller in this copy's session", Caller::kSameSession, two, 200, true, 200,
       "{\"ok\":true}\n"},
      {"caller in another session", Caller::kOtherSession, two, 403, false, 403, otherSession},
      // A ping may be its own user's where nobody else could be asking; a launch acts only for a
      // caller found in this copy's session.
      {"unknown caller, nobody else signed in", Caller::kUnknown, onlyOurs, 200, true, 403,
       unidentified},
      {"unknown caller, sessions not listed", Caller::kUnknown, {}, 200, true, 403, unidentified},
      {"unknown caller, another user signed in", Caller::kUnknown, two, 200, false, 403,
       unidentified},
      // A service, a task or a remote shell of any account: never launched for as this copy's
      // user, even where nobody else is signed in. (A ping of a copy whose user is the only one
      // signed in reads that user's answer without a lookup, whoever asks.)
      {"caller in session 0, nobody else signed in", Caller::kSession0, onlyOurs, 200, true, 403,
       noUserSession},
      {"caller in session 0, another user signed in", Caller::kSession0, two, 200, false, 403,
       noUserSession},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    platform.sessions = c.sessions;
    platform.processSessions = {{kServicePid, 1}};  // this copy runs in session 1
    if (c.caller != Caller::kUnknown) {
      platform.tcpRows = {{5, kClientEnd, kServerEnd, kCallerPid}};
      platform.addProcessInSession(kCallerPid, kCallerExe,
                                   c.caller == Caller::kSameSession ? 1
                                   : c.caller == Caller::kSession0  ? 0
                                                                    : 2);
    }
    platform.setRegistry(RegRoot::CurrentUser, appSchemeCommandKey, kMachineExe);
    platform.addFile(kMachineExe);

    const Answer ping = get(platform, "/ping", kConnection, ServingRole::kStandalone);
    EXPECT_EQ(ping.status, c.wantPingStatus);
    if (c.wantPingStatus == 403) EXPECT_EQ(ping.body, otherSession);
    EXPECT_EQ(platform.called("regQuery HKCU"), c.pingReadsOwnUser);
    const Answer launch = get(platform, "/launch", kConnection, ServingRole::kStandalone);
    EXPECT_EQ(launch.status, c.wantLaunchStatus);
    EXPECT_EQ(launch.body, c.wantLaunch);
    EXPECT_EQ(platform.shellTargets.size(), launch.status == 200 ? 1u : 0u);
  }
}

// ---- A flood of new connections shares table reads ----

// A table read that waits until the test lets it finish.
class HeldTablePlatform : public FakePlatform {
 public:
  Result<std::vector<TcpRowOwnerPid>> tcpConnectionTable() override {
    point_.pass();
    return FakePlatform::tcpConnectionTable();
  }
  void release() { point_.release(); }
  bool waitUntilInside() { return point_.waitInside(); }
  int reads() { return point_.passes(); }

 private:
  test::HoldPoint point_{/*held=*/true};
};

TEST(CallerFlood, LookupsThatArriveDuringAReadShareTheNextOne) {
  HeldTablePlatform platform;
  platform.sessions = std::vector<SessionInfo>{{1, kWTSActive}};
  constexpr int kConnections = 40;
  for (int i = 0; i < kConnections; ++i) {
    const Ipv4Endpoint client{{127, 0, 0, 1}, static_cast<uint16_t>(40000 + i)};
    platform.tcpRows.push_back({5, client, kServerEnd, static_cast<uint32_t>(6000 + i)});
    platform.addProcessInSession(6000 + i, kCallerExe, 1);
  }
  Callers callers(platform, ServingRole::kService);
  std::vector<Requester> seen(kConnections);
  std::vector<std::thread> threads;
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&, i] {
      RequestContext connection{{"127.0.0.1", 38247},
                                {"127.0.0.1", static_cast<uint16_t>(40000 + i)},
                                std::make_shared<ConnectionMemo>()};
      seen[i] = callers.requesterOf(connection);
    });
    if (i == 0) ASSERT_TRUE(platform.waitUntilInside());
  }
  // Everyone is waiting for a table before the first read ends.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       CallersPeer::lookupsWaiting(callers) < kConnections &&
       std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
  }
  EXPECT_EQ(CallersPeer::lookupsWaiting(callers), size_t{kConnections});
  platform.release();
  for (std::thread& t : threads) t.join();
  // The first read, and one more for everyone who arrived while it ran.
  EXPECT_EQ(platform.reads(), 2);
  for (const Requester& r : seen) EXPECT_EQ(r, Requester::inSession(1));
}

// A table read that does not end in time (thousands of connections on the machine, or a caller
// flooding them on purpose) leaves the lookup to the rule for a caller that cannot be found: a
// read served where nobody else could be asking, an act for nobody. The next request on the
// connection takes the read once it has ended.
TEST(CallerFlood, ALookupNotAnsweredInTimeIsServedAsAnUnknownCallerUntilTheReadEnds) {
  const std::vector<SessionInfo> onlyOne{{0, 4}, {2, kWTSActive}};
  const std::vector<SessionInfo> two{{0, 4}, {1, kWTSActive}, {2, kWTSActive}};
  struct Case {
    const char* name;
    ServingRole mode;
    CallerUse use;
    std::vector<SessionInfo> sessions;
    Requester whileSlow;
  };
  const Case cases[] = {
      {"service, read, one user session", ServingRole::kService, CallerUse::kToRead, onlyOne,
       Requester::inSession(2)},
      {"service, act, one user session", ServingRole::kService, CallerUse::kToAct, onlyOne,
       Requester::unidentified()},
      {"service, read, two user sessions", ServingRole::kService, CallerUse::kToRead, two,
       Requester::unidentified()},
      {"standalone copy, act, another user signed in", ServingRole::kStandalone, CallerUse::kToAct,
       two, Requester::unidentified()},
      {"standalone copy, act, nobody else signed in", ServingRole::kStandalone, CallerUse::kToAct,
       onlyOne, Requester::unidentified()},
      {"standalone copy, read, another user signed in", ServingRole::kStandalone,
       CallerUse::kToRead, two, Requester::unidentified()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldTablePlatform platform;
    platform.sessions = c.sessions;
    platform.tcpRows = {{5, kClientEnd, kServerEnd, kCallerPid}};
    platform.addProcessInSession(kCallerPid, kCallerExe, 2);
    platform.processSessions[kServicePid] = 2;
    Callers callers(platform, c.mode, std::chrono::milliseconds(20));
    RequestContext connection = kConnection;
    connection.memo = std::make_shared<ConnectionMemo>();

    EXPECT_EQ(callers.requesterOf(connection, c.use), c.whileSlow);
    ASSERT_TRUE(platform.waitUntilInside());
    EXPECT_EQ(callers.requesterOf(connection, c.use), c.whileSlow);
    platform.release();
    const Requester found =
        c.mode == ServingRole::kStandalone ? Requester::processUser() : Requester::inSession(2);
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         callers.requesterOf(connection, c.use) != found &&
         std::chrono::steady_clock::now() < deadline;) {
    }
    EXPECT_EQ(callers.requesterOf(connection, c.use), found);
    // One read served both slow requests and the found one.
    EXPECT_EQ(platform.reads(), 1);
    // The late read, once for the connection.
    EXPECT_EQ(platform.logMessages(),
              std::vector<std::string>{
                  "caller lookup failed: the connection table was not read within 20 ms"});
  }
}

// ---- One user's hanging requests leave the other users their places ----

// Bob's version read and the first process starts (Bob's launches, made first) hang until the
// test opens the gate.
class BobHangsPlatform : public FakePlatform {
 public:
  Result<std::optional<FixedFileInfo>> readFixedFileInfo(const std::string& path) override {
    if (path == kBobExe) gate.wait();
    return FakePlatform::readFixedFileInfo(path);
  }
  // Bob's launches hang; chosen by the program started, not by their order, since a request of
  // Bob's that holds its place may reach the start after Alice's does.
  Result<StartedProcess> createProcessAsUser(const UserToken& token,
                                             const std::u16string& commandLine,
                                             const EnvironmentBlock& environment,
                                             const std::u16string& desktop) override {
    if (utf16ToUtf8(commandLine).find(kBobExe) != std::string::npos) gate.wait();
    return FakePlatform::createProcessAsUser(token, commandLine, environment, desktop);
  }
  test::Gate gate;
};

TEST(RequesterPlacesTest, OneUsersHangingRequestsLeaveAnotherUserServed) {
  struct Case {
    const char* path;
    size_t share;  // of one requester
  };
  for (const Case& c : {Case{"/ping", kMaxPingsPerRequester},
                        Case{"/launch?url=https://a.example/", kMaxLaunchesPerRequester}}) {
    SCOPED_TRACE(c.path);
    const bool launch = std::string_view(c.path).rfind("/launch", 0) == 0;
    BobHangsPlatform platform;
    platform.sessions = std::vector<SessionInfo>{{0, 4}, {1, kWTSActive}, {2, kWTSActive}};
    platform.sessionUserSids = {{1, kAliceSid}, {2, kBobSid}};
    platform.setRegistry(RegRoot::Users, std::string(kBobSid) + "\\" + appSchemeCommandKey,
                         std::string("\"") + kBobExe + "\" \"%1\"");
    platform.addFile(kBobExe, versioned(0x00020000, 0x00000001));
    platform.setRegistry(RegRoot::LocalMachine, appSchemeCommandKey,
                         std::string("\"") + kMachineExe + "\" \"%1\"");
    platform.addFile(kMachineExe, versioned(0x00010000, 0x00000000));
    // Bob's connections come from ports 41000 and up, Alice's from 42000.
    const auto connectionOf = [&](uint32_t session, uint16_t port) {
      const uint32_t pid = 6000 + port;
      platform.tcpRows.push_back({5, {{127, 0, 0, 1}, port}, kServerEnd, pid});
      platform.addProcessInSession(pid, kCallerExe, session);
      return RequestContext{{"127.0.0.1", 38247}, {"127.0.0.1", port}};
    };
    std::vector<RequestContext> bobs;
    for (size_t i = 0; i <= c.share; ++i) {
      bobs.push_back(connectionOf(2, static_cast<uint16_t>(41000 + i)));
    }
    const RequestContext alices = connectionOf(1, 42000);

    PingProbes probes(platform);
    Callers callers(platform, ServingRole::kService);
    RequesterPlaces places(c.share);
    const auto ask = [&](const RequestContext& connection) {
      const std::string target(c.path);
      HttpRequest req{boost::beast::http::verb::get, target, 11};
      HttpResponse res;
      if (launch) {
        handleLaunch(platform, ServingRole::kService, callers, places, res,
                     test::routed(req, connection));
      } else {
        handlePing(probes, callers, places, res, test::routed(req, connection));
      }
      return Answer{static_cast<int>(res.result_int()), res.body()};
    };

    std::vector<std::future<Answer>> hanging;
    for (size_t i = 0; i < c.share; ++i) {
      hanging.push_back(std::async(std::launch::async, ask, bobs[i]));
    }
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         RequesterPlacesPeer::held(places, Requester::inSession(2)) < c.share &&
         std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    }
    ASSERT_EQ(RequesterPlacesPeer::held(places, Requester::inSession(2)), c.share);

    // Bob's next request is told the service is busy at once; Alice's is served meanwhile.
    // (Bounded waits, so that a regression fails the test instead of hanging it.)
    std::future<Answer> bobsNext = std::async(std::launch::async, ask, bobs[c.share]);
    const bool bobAnswered =
        bobsNext.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    std::future<Answer> alicesAnswer = std::async(std::launch::async, ask, alices);
    const bool aliceServed =
        alicesAnswer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    platform.gate.open();
    ASSERT_TRUE(bobAnswered);
    const Answer bobs503 = bobsNext.get();
    EXPECT_EQ(bobs503.status, 503);
    EXPECT_EQ(bobs503.body, "service busy: too many " + std::string(launch ? "/launch" : "/ping") +
                                " requests at once, try again later\n");
    ASSERT_TRUE(aliceServed);
    EXPECT_EQ(alicesAnswer.get().status, 200);
    for (auto& answer : hanging) EXPECT_EQ(answer.get().status, 200);
    EXPECT_EQ(RequesterPlacesPeer::held(places, Requester::inSession(2)), 0u);
  }
}

}  // namespace
}  // namespace qel
