// The launcher: opens a URL of the main application's scheme through the shell, or starts the
// main application in the interactive user's session.
#include "app/launch/launcher.hpp"

#include <optional>
#include <utility>

#include "app/probe/probe.hpp"
#include "base/command_line.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "log.hpp"

namespace qel {
namespace {

constexpr uintptr_t kShellExecuteSuccessAbove = 32;
constexpr char16_t kUserDesktop[] = u"winsta0\\default";

// The user-session command line is "exe" "target" with no escaping. A part that would not read
// back unchanged (see base/command_line.hpp) could change what the started program receives, so
// such a command line is refused instead of being built.
Error checkCommandLineParts(std::string_view exe, std::string_view target) {
  if (!quotesVerbatimAsProgramName(exe)) {
    return errorf("main app path cannot be quoted on a command line: %q", exe);
  }
  if (!quotesVerbatimAsArgument(target)) {
    return errorf("launch target cannot be passed as one argument: %q", target);
  }
  return {};
}

Error tokenFailure(uint32_t sessionId, const Error& reason) {
  return errorf("获取会话 %d 用户 token 失败: %v", sessionId, reason);
}

// Starts the command line as the token's user. The image a user's own registration names is
// opened as that user too, as the file checks were: with this process's rights the start could
// reach files the user cannot, or a share with the machine's credentials.
Result<StartedProcess> createUserProcess(LaunchPlatform platform, const UserToken& token,
                                         const std::u16string& commandLine,
                                         const EnvironmentBlock& environment, bool imageAsUser) {
  const auto create = [&] {
    return platform.processes.createProcessAsUser(token, commandLine, environment, kUserDesktop);
  };
  if (!imageAsUser) return create();
  std::optional<Result<StartedProcess>> started;
  if (Error err = platform.processes.runImpersonating(token, [&] { started.emplace(create()); })) {
    return err;
  }
  return std::move(*started);
}

// Starts the command line with `token` (the user of `sessionId`), which it closes: none on
// success, otherwise the failure for that session. The environment block goes first, then the new
// process's handles, then the token.
Error startWithToken(LaunchPlatform platform, uint32_t sessionId, UserToken token,
                     const std::u16string& commandLine, const std::string& target,
                     bool imageAsUser = false) {
  // Without a block of its own the new process would inherit this process's environment: the
  // service account's profile, TEMP and APPDATA. Such a start is not made.
  Result<EnvironmentBlock> environment = platform.processes.createEnvironmentBlock(token);
  if (!environment.ok()) {
    token.reset();
    return errorf("在会话 %d 启动主应用失败: %v", sessionId, environment.error);
  }
  Result<StartedProcess> started =
      createUserProcess(platform, token, commandLine, environment.value, imageAsUser);
  environment.value.reset();
  if (!started.ok()) {
    token.reset();
    return errorf("在会话 %d 启动主应用失败: %v", sessionId, started.error);
  }
  started.value.process.reset();
  started.value.thread.reset();
  token.reset();
  logf(platform.log, "launched main app in user session %d: %s", sessionId, target);
  return {};
}

// One start attempt in `sessionId`: none on success, otherwise the failure for that session.
Error startInSession(LaunchPlatform platform, uint32_t sessionId, const std::u16string& commandLine,
                     const std::string& target) {
  Result<UserToken> token = platform.processes.queryUserToken(sessionId);
  if (!token.ok()) return tokenFailure(sessionId, token.error);
  return startWithToken(platform, sessionId, std::move(token.value), commandLine, target);
}

// The user-session command line for the found executable, or why it cannot be built.
Result<std::u16string> userSessionCommandLine(const std::string& exe, const std::string& target) {
  Result<std::u16string> commandLine =
      utf8ToUtf16(quoteVerbatim(exe) + " " + quoteVerbatim(target));
  if (!commandLine.ok()) return commandLine.error;
  if (Error unsafe = checkCommandLineParts(exe, target)) return unsafe;
  return commandLine;
}

UserClasses machineWideOnly(LogSink& log, uint32_t sessionId, const Error& reason) {
  logf(log, "user of session %d unknown, reading the machine-wide registration only: %v", sessionId,
       reason);
  return UserClasses::none();
}

}  // namespace

Error launchURL(LaunchPlatform platform, ServingRole role, const std::string& target,
                std::optional<uint32_t> callerSession) {
  switch (role) {
    case ServingRole::kService:
      if (callerSession) return launchInCallerSession(platform, target, *callerSession);
      return launchInUserSession(platform, target);
    case ServingRole::kStandalone:
      break;
  }
  return launchViaShell(platform.processes, target);
}

Error launchViaShell(Processes& processes, const std::string& target) {
  Result<std::u16string> wide = utf8ToUtf16(target);
  if (!wide.ok()) return wide.error;
  const ShellResult result = processes.shellExecuteOpen(wide.value);
  if (result.code > kShellExecuteSuccessAbove) return {};
  return errorf("ShellExecuteW failed: %v", result.lastError);
}

Error launchInUserSession(LaunchPlatform platform, const std::string& target) {
  const InstallProbe probe = isInstalled(platform.probe);
  if (!probe.installed) return Error::New("main app not installed");

  Result<std::u16string> commandLine = userSessionCommandLine(probe.path, target);
  if (!commandLine.ok()) return commandLine.error;

  const std::vector<uint32_t> sessions = enumActiveSessions(platform.processes);
  if (sessions.empty()) return Error::New("没有活动用户会话");

  Error lastFailure;
  for (uint32_t sessionId : sessions) {
    lastFailure = startInSession(platform, sessionId, commandLine.value, target);
    if (!lastFailure) return {};
  }
  return lastFailure;
}

std::vector<uint32_t> enumActiveSessions(Processes& processes) {
  const Result<std::vector<SessionInfo>> sessions = processes.enumerateSessions();
  if (!sessions.ok()) return {};
  std::vector<uint32_t> active;
  for (const SessionInfo& session : sessions.value) {
    if (session.State == kWTSActive) active.push_back(session.SessionId);
  }
  return active;
}

Error launchInCallerSession(LaunchPlatform platform, const std::string& target,
                            uint32_t sessionId) {
  // The user decides where the application is registered, so the token comes first.
  Result<UserToken> token = platform.processes.queryUserToken(sessionId);
  if (!token.ok()) return tokenFailure(sessionId, token.error);

  const InstallProbe probe = isInstalled(
      platform.probe, userClassesOfToken(platform.processes, platform.log, token.value, sessionId));
  if (!probe.installed) return Error::New("main app not installed");
  Result<std::u16string> commandLine = userSessionCommandLine(probe.path, target);
  if (!commandLine.ok()) return commandLine.error;
  const bool imageAsUser = probe.readAs != nullptr;
  return startWithToken(platform, sessionId, std::move(token.value), commandLine.value, target,
                        imageAsUser);
}

UserClasses userClassesOfToken(Processes& processes, LogSink& log, const UserToken& token,
                               uint32_t sessionId) {
  Result<std::string> sid = processes.tokenUserSid(token);
  if (!sid.ok()) return machineWideOnly(log, sessionId, sid.error);
  return UserClasses::ofUser(std::move(sid.value), token);
}

void withUserClassesOfSession(Processes& processes, LogSink& log, uint32_t sessionId,
                              const std::function<void(const UserClasses&)>& work) {
  Result<UserToken> token = processes.queryUserToken(sessionId);
  if (!token.ok()) return work(machineWideOnly(log, sessionId, token.error));
  work(userClassesOfToken(processes, log, token.value, sessionId));
}

}  // namespace qel
