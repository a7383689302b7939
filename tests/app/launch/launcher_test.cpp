// The launcher: through the shell, or in the interactive user's session with its release order
// and command-line checks.
#include "app/launch/launcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/probe/probe.hpp"
#include "base/text.hpp"
#include "support/fake_platform.hpp"

namespace qel {
namespace {

using test::FakePlatform;

// The launcher finds the application beside its own executable, so adding this file to the fake
// platform makes the application installed, and erasing it leaves only the registry to look in.
constexpr char kSiblingExe[] = "C:\\svc\\qel-assistant.exe";  // next to the fake's own exe

// Takes the value without looking at the conversion's error, so it suits only text known to
// convert, such as the literals used here.
std::u16string u16(const std::string& s) { return utf8ToUtf16(s).value; }

constexpr char kTarget[] = "qel-assistant://open?url=https%3A%2F%2Fexample.com%2Fa%3Fb%3Dc";

// ShellExecuteW reports success with a value above 32, so the rows sit on both sides of that edge:
// 33 succeeds and 32 fails. The message comes from the last error and not from the returned value:
// 31 with last error 1155 ends in "system error text 1155".
TEST(LaunchShell, ResultAbove32IsSuccess) {
  struct Case {
    // Unsigned matters for the all-ones row: read as a signed number it would be -1, which is not
    // above 32, and the launch would count as failed.
    uintptr_t code;
    uint32_t lastError;
    std::string wantError;  // empty for success
  };
  const Case cases[] = {
      {33, 0, ""},
      {42, 0, ""},
      {~uintptr_t{0}, 0, ""},  // read unsigned
      {32, 0, "ShellExecuteW failed: system error text 0"},
      {31, 1155, "ShellExecuteW failed: system error text 1155"},
      {2, 2, "ShellExecuteW failed: system error text 2"},
      {0, 8, "ShellExecuteW failed: system error text 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    FakePlatform platform;
    platform.shellResult = {c.code, c.lastError};
    const Error err = launchViaShell(platform, kTarget);
    EXPECT_EQ(err.message(), c.wantError);
    // The comparison with a one-element list also shows that a failed call is not tried again.
    EXPECT_EQ(platform.shellTargets, std::vector<std::u16string>{u16(kTarget)});
  }
}

// The shell reads its target up to the first NUL, so handing this one over would open a shorter
// address than the caller gave.
TEST(LaunchShell, TargetWithNulIsNotHandedOver) {
  FakePlatform platform;
  // The length is passed because a plain literal would end at the NUL: 20 characters before it,
  // the NUL and the "x" make 22.
  const Error err = launchViaShell(platform, std::string("qel-assistant://open\0x", 22));
  EXPECT_EQ(err.message(), "invalid argument");
  EXPECT_TRUE(platform.shellTargets.empty());
}

TEST(LaunchShell, StandaloneLaunchUsesTheShell) {
  FakePlatform platform;
  platform.addFile(kSiblingExe);
  platform.sessions = std::vector<SessionInfo>{{1, kWTSActive}};
  EXPECT_FALSE(launchURL(platform, ServingRole::kStandalone, kTarget));
  EXPECT_EQ(platform.shellTargets, std::vector<std::u16string>{u16(kTarget)});
  EXPECT_FALSE(platform.called("enumerateSessions"));
}

// Starts each test with the application installed beside the service but with no sessions set up;
// a test that needs them calls setSessions first.
class LaunchSession : public ::testing::Test {
 protected:
  LaunchSession() { platform_.addFile(kSiblingExe); }

  void setSessions(std::vector<SessionInfo> sessions) { platform_.sessions = std::move(sessions); }
  // Both parts are quoted and nothing inside them is escaped, which is why the launcher has to
  // refuse text that would break out of its quotes.
  std::u16string commandLine(const std::string& exe, const std::string& target) {
    return u16("\"" + exe + "\" \"" + target + "\"");
  }
  // Calls from the session enumeration on.
  std::vector<std::string> launchCalls() const {
    // When no enumeration took place, the search gives the end and the list is empty. Tests use
    // that to show that a launch was refused before it touched a session.
    auto it = std::find(platform_.calls.begin(), platform_.calls.end(), "enumerateSessions");
    return {it, platform_.calls.end()};
  }

  FakePlatform platform_;
};

TEST_F(LaunchSession, StartsInTheActiveSessionAndReleasesInOrder) {
  // Only session 1 is active. The fake puts the session's number into the names of its token,
  // environment and handles, so the strings below tell whose they are.
  setSessions({{0, 4}, {1, kWTSActive}, {3, 1}});
  ASSERT_FALSE(launchInUserSession(platform_, kTarget));

  ASSERT_EQ(platform_.started.size(), 1u);
  const FakePlatform::Started& s = platform_.started[0];
  EXPECT_EQ(s.token, "token 1");
  EXPECT_EQ(s.commandLine, commandLine(kSiblingExe, kTarget));
  EXPECT_EQ(s.environment, "environment 1");
  // This is the desktop the user sees; a process started by a service needs it named to show its
  // windows there.
  EXPECT_EQ(s.desktop, u"winsta0\\default");
  // The whole list is compared, so a missing, extra or reordered call fails. The token is closed
  // last, after everything that was made with it.
  EXPECT_EQ(launchCalls(),
            (std::vector<std::string>{"enumerateSessions", "queryUserToken 1",
                                      "createEnvironmentBlock token 1",
                                      "createProcessAsUser token 1", "close environment 1",
                                      "close process 1", "close thread 1", "close token 1"}));
  EXPECT_EQ(platform_.openHandleCount(), 0u);
  EXPECT_EQ(platform_.logText(), std::string("[2026-12-15 09:05:07.042] launched main app in user "
                                             "session 1: ") +
                                     kTarget + "\n");
}

TEST_F(LaunchSession, ServiceModeLaunchUsesTheUserSession) {
  setSessions({{1, kWTSActive}});
  EXPECT_FALSE(launchURL(platform_, ServingRole::kService, kTarget));
  EXPECT_EQ(platform_.started.size(), 1u);
  EXPECT_TRUE(platform_.shellTargets.empty());
}

TEST_F(LaunchSession, RegisteredExecutableWithSpaces) {
  // Without the sibling file the registered command is the only way left to find the application.
  platform_.files.erase(kSiblingExe);
  const std::string exe = "C:\\Program Files\\QEL\\qel-assistant.exe";
  // Only the quoted path is used from this command. The "%1" does not reach the started process,
  // because the launcher puts its own quoted target after the path.
  platform_.setRegistry(RegRoot::CurrentUser, appSchemeCommandKey, "\"" + exe + "\" \"%1\"");
  platform_.addFile(exe);
  setSessions({{1, kWTSActive}});
  ASSERT_FALSE(launchInUserSession(platform_, kTarget));
  ASSERT_EQ(platform_.started.size(), 1u);
  EXPECT_EQ(platform_.started[0].commandLine, commandLine(exe, kTarget));
}

// A session is ready, so the missing application is the one reason to fail, and it is found before
// the enumeration.
TEST_F(LaunchSession, NotInstalledTouchesNoSession) {
  platform_.files.erase(kSiblingExe);
  setSessions({{1, kWTSActive}});
  EXPECT_EQ(launchInUserSession(platform_, kTarget).message(), "main app not installed");
  EXPECT_TRUE(launchCalls().empty());
}

TEST_F(LaunchSession, NoActiveSession) {
  const std::optional<std::vector<SessionInfo>> cases[] = {
      std::vector<SessionInfo>{},
      std::vector<SessionInfo>{{0, 4}, {1, 1}, {2, 4}},  // services, connected, disconnected
      std::nullopt,                                      // enumeration failed
  };
  for (const auto& sessions : cases) {
    // The failed enumeration has no size to show, so 99 marks it in the trace.
    SCOPED_TRACE(sessions ? sessions->size() : 99);
    // The rows share one platform; without this, launchCalls would begin at the first row's
    // enumeration and return the calls of the later rows as well.
    platform_.calls.clear();
    platform_.sessions = sessions;
    EXPECT_EQ(launchInUserSession(platform_, kTarget).message(), "没有活动用户会话");
    EXPECT_EQ(launchCalls(), std::vector<std::string>{"enumerateSessions"});
    EXPECT_TRUE(platform_.started.empty());
  }
}

TEST_F(LaunchSession, FirstTokenRefusedSecondStarts) {
  setSessions({{1, kWTSActive}, {2, kWTSActive}});
  platform_.fail("queryUserToken", 1008, 1);  // session 1
  ASSERT_FALSE(launchInUserSession(platform_, kTarget));
  ASSERT_EQ(platform_.started.size(), 1u);
  EXPECT_EQ(platform_.started[0].token, "token 2");
  const std::string log = platform_.logText();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  EXPECT_NE(log.find("launched main app in user session 2: "), std::string::npos);
  EXPECT_EQ(launchCalls(),
            (std::vector<std::string>{"enumerateSessions", "queryUserToken 1", "queryUserToken 2",
                                      "createEnvironmentBlock token 2",
                                      "createProcessAsUser token 2", "close environment 2",
                                      "close process 2", "close thread 2", "close token 2"}));
}

TEST_F(LaunchSession, AllFailingAnswersTheLastSessionsFailure) {
  // The outcome of each call in turn, for the sessions 1 and 2: 0 succeeds, else the Win32 code.
  struct Case {
    const char* name;
    std::vector<uint32_t> tokenCalls;
    std::vector<uint32_t> createCalls;
    std::string want;
  };
  const Case cases[] = {
      {"token, then start", {1008}, {1314}, "在会话 2 启动主应用失败: system error text 1314"},
      {"start, then token",
       {0, 1008},
       {1314},
       "获取会话 2 用户 token 失败: system error text 1008"},
      {"both tokens", {5, 1008}, {}, "获取会话 2 用户 token 失败: system error text 1008"},
  };
  const auto plan = [](FakePlatform& platform, std::string op, const std::vector<uint32_t>& calls) {
    for (uint32_t code : calls) {
      if (code == 0) {
        platform.pass(op, 1);
      } else {
        platform.fail(op, code, 1);
      }
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    platform.addFile(kSiblingExe);
    platform.sessions = std::vector<SessionInfo>{{1, kWTSActive}, {2, kWTSActive}};
    plan(platform, "queryUserToken", c.tokenCalls);
    plan(platform, "createProcessAsUser", c.createCalls);
    EXPECT_EQ(launchInUserSession(platform, kTarget).message(), c.want);
    EXPECT_TRUE(platform.started.empty());
    EXPECT_EQ(platform.logText(), "");
  }
}

TEST_F(LaunchSession, FailedStartReleasesEnvironmentThenToken) {
  setSessions({{1, kWTSActive}});
  platform_.fail("createProcessAsUser", 1314, 1);
  EXPECT_EQ(launchInUserSession(platform_, kTarget).message(),
            "在会话 1 启动主应用失败: system error text 1314");
  EXPECT_EQ(launchCalls(),
            (std::vector<std::string>{
                "enumerateSessions", "queryUserToken 1", "createEnvironmentBlock token 1",
                "createProcessAsUser token 1", "close environment 1", "close token 1"}));
  EXPECT_EQ(platform_.openHandleCount(), 0u);
}

// The name is older than the rule: without the user's own environment block no start is made,
// since the new process would inherit the service account's profile, TEMP and APPDATA.
TEST_F(LaunchSession, StartsWithoutEnvironmentBlockWhenNoneCanBeMade) {
  struct Case {
    const char* name;
    std::vector<SessionInfo> sessions;
    int blockFailures;
    std::string wantError;  // empty: started in session 2
  };
  const Case cases[] = {
      {"the only session", {{1, kWTSActive}}, 1, "在会话 1 启动主应用失败: system error text 8"},
      {"every session",
       {{1, kWTSActive}, {2, kWTSActive}},
       2,
       "在会话 2 启动主应用失败: system error text 8"},
      {"the first of two", {{1, kWTSActive}, {2, kWTSActive}}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    platform.addFile(kSiblingExe);
    platform.sessions = c.sessions;
    platform.fail("createEnvironmentBlock", 8, c.blockFailures);
    EXPECT_EQ(launchInUserSession(platform, kTarget).message(), c.wantError);
    // Never a start with a null block, and the failed session's token is closed.
    for (const FakePlatform::Started& s : platform.started) EXPECT_NE(s.environment, "");
    EXPECT_EQ(platform.started.size(), c.wantError.empty() ? 1u : 0u);
    EXPECT_TRUE(platform.called("close token 1"));
    EXPECT_FALSE(platform.called("createProcessAsUser token 1"));
    EXPECT_EQ(platform.openHandleCount(), 0u);
  }
}

TEST_F(LaunchSession, RefusesWhatCannotBeOneQuotedArgument) {
  setSessions({{1, kWTSActive}});
  // A quote would end the argument early. A backslash at the end would stand before the closing
  // quote: one escapes that quote, and two are read as a single backslash, so the application
  // would get a different target.
  const std::string targets[] = {
      "qel-assistant://open?url=a\" \"--evil",
      "qel-assistant://open?url=a\"",
      "qel-assistant://open?url=a\\",
      "qel-assistant://open?url=a\\\\",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const Error err = launchInUserSession(platform_, target);
    EXPECT_TRUE(err);
    EXPECT_NE(err.message().find("launch target cannot be passed as one argument"),
              std::string::npos);
  }
  // The calls are not cleared between the targets, so this covers the whole loop.
  EXPECT_TRUE(launchCalls().empty());
  EXPECT_TRUE(platform_.started.empty());

  // A backslash elsewhere is harmless inside quotes.
  EXPECT_FALSE(launchInUserSession(platform_, "qel-assistant://open?url=a\\b"));
}

TEST_F(LaunchSession, RefusesAQuotedExecutablePath) {
  // Moving the service's own path moves the place where the application is looked for, so the
  // quote ends up in the path to be started.
  platform_.exePath = "C:\\s\"vc\\qel-assistant-service.exe";
  platform_.addFile("C:\\s\"vc\\qel-assistant.exe");
  setSessions({{1, kWTSActive}});
  const Error err = launchInUserSession(platform_, kTarget);
  EXPECT_NE(err.message().find("main app path cannot be quoted"), std::string::npos);
  EXPECT_TRUE(launchCalls().empty());
}

TEST_F(LaunchSession, TargetWithNulFailsConversion) {
  setSessions({{1, kWTSActive}});
  EXPECT_EQ(launchInUserSession(platform_, std::string("qel-assistant://x\0y", 19)).message(),
            "invalid argument");
  EXPECT_TRUE(launchCalls().empty());
}

}  // namespace
}  // namespace qel
