// The launcher: opens a URL of the main application's scheme through the shell, or starts the
// main application in the interactive user's session.
#include "app/launcher.hpp"

#include <utility>

#include "app/probe.hpp"
#include "base/command_line.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "log.hpp"

namespace qel {
namespace {

constexpr uintptr_t kShellExecuteSuccessAbove = 32;
constexpr char16_t kUserDesktop[] = u"winsta0\\default";

// Owns a token, process or thread handle (closeHandle) or an environment block
// (destroyEnvironmentBlock). Releasing early with reset() is how the launcher keeps its
// documented release order; the destructor covers every other path.
class ScopedPlatformHandle {
 public:
  using Release = void (Platform::*)(Handle);

  ScopedPlatformHandle(Platform& platform, Handle handle, Release release)
      : platform_(platform), handle_(handle), release_(release) {}
  ScopedPlatformHandle(const ScopedPlatformHandle&) = delete;
  ScopedPlatformHandle& operator=(const ScopedPlatformHandle&) = delete;
  ~ScopedPlatformHandle() { reset(); }

  Handle get() const { return handle_; }
  void reset() {
    if (handle_ != 0) (platform_.*release_)(std::exchange(handle_, 0));
  }

 private:
  Platform& platform_;
  Handle handle_;
  Release release_;
};

ScopedPlatformHandle ownHandle(Platform& platform, Handle handle) {
  return ScopedPlatformHandle(platform, handle, &Platform::closeHandle);
}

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

// Starts the command line with `token` (the user of `sessionId`), which it closes: none on success,
// otherwise the failure for that session.
Error startWithToken(Platform& platform, uint32_t sessionId, ScopedPlatformHandle& token,
                     const std::u16string& commandLine, const std::string& target) {
  // Without a block of its own the new process would inherit this process's environment: the
  // service account's profile, TEMP and APPDATA. Such a start is not made.
  Result<Handle> block = platform.createEnvironmentBlock(token.get());
  if (!block.ok()) {
    token.reset();
    return errorf("在会话 %d 启动主应用失败: %v", sessionId, block.error);
  }
  ScopedPlatformHandle environment(platform, block.value, &Platform::destroyEnvironmentBlock);
  Result<ProcessInformation> started =
      platform.createProcessAsUser(token.get(), commandLine, environment.get(), kUserDesktop);
  environment.reset();
  if (!started.ok()) {
    token.reset();
    return errorf("在会话 %d 启动主应用失败: %v", sessionId, started.error);
  }

  ScopedPlatformHandle process = ownHandle(platform, started.value.process);
  ScopedPlatformHandle thread = ownHandle(platform, started.value.thread);
  process.reset();
  thread.reset();
  token.reset();
  logf(platform, "launched main app in user session %d: %s", sessionId, target);
  return {};
}

// One start attempt in `sessionId`: none on success, otherwise the failure for that session.
Error startInSession(Platform& platform, uint32_t sessionId, const std::u16string& commandLine,
                     const std::string& target) {
  Result<Handle> tokenResult = platform.queryUserToken(sessionId);
  if (!tokenResult.ok()) return tokenFailure(sessionId, tokenResult.error);
  ScopedPlatformHandle token = ownHandle(platform, tokenResult.value);
  return startWithToken(platform, sessionId, token, commandLine, target);
}

// The user-session command line for the found executable, or why it cannot be built.
Result<std::u16string> userSessionCommandLine(const std::string& exe, const std::string& target) {
  Result<std::u16string> commandLine =
      utf8ToUtf16(quoteVerbatim(exe) + " " + quoteVerbatim(target));
  if (!commandLine.ok()) return commandLine.error;
  if (Error unsafe = checkCommandLineParts(exe, target)) return unsafe;
  return commandLine;
}

UserClasses machineWideOnly(Platform& platform, uint32_t sessionId, const Error& reason) {
  logf(platform, "user of session %d unknown, reading the machine-wide registration only: %v",
       sessionId, reason);
  return UserClasses::none();
}

}  // namespace

Error launchURL(Platform& platform, LaunchMode mode, const std::string& target,
                std::optional<uint32_t> callerSession) {
  switch (mode) {
    case LaunchMode::kUserSession:
      if (callerSession) return launchInCallerSession(platform, target, *callerSession);
      return launchInUserSession(platform, target);
    case LaunchMode::kShell:
      break;
  }
  return launchViaShell(platform, target);
}

Error launchViaShell(Platform& platform, const std::string& target) {
  Result<std::u16string> wide = utf8ToUtf16(target);
  if (!wide.ok()) return wide.error;
  const ShellResult result = platform.shellExecuteOpen(wide.value);
  if (result.code > kShellExecuteSuccessAbove) return {};
  return errorf("ShellExecuteW failed: %v",
                Error::System(result.lastError, platform.systemErrorText(result.lastError)));
}

Error launchInUserSession(Platform& platform, const std::string& target) {
  const InstallProbe probe = isInstalled(platform);
  if (!probe.installed) return Error::New("main app not installed");

  Result<std::u16string> commandLine = userSessionCommandLine(probe.path, target);
  if (!commandLine.ok()) return commandLine.error;

  const std::vector<uint32_t> sessions = enumActiveSessions(platform);
  if (sessions.empty()) return Error::New("没有活动用户会话");

  Error lastFailure;
  for (uint32_t sessionId : sessions) {
    lastFailure = startInSession(platform, sessionId, commandLine.value, target);
    if (!lastFailure) return {};
  }
  return lastFailure;
}

std::vector<uint32_t> enumActiveSessions(Platform& platform) {
  const std::optional<std::vector<SessionInfo>> sessions = platform.enumerateSessions();
  if (!sessions) return {};
  std::vector<uint32_t> active;
  for (const SessionInfo& session : *sessions) {
    if (session.State == kWTSActive) active.push_back(session.SessionId);
  }
  return active;
}

Error launchInCallerSession(Platform& platform, const std::string& target, uint32_t sessionId) {
  // The user decides where the application is registered, so the token comes first.
  Result<Handle> tokenResult = platform.queryUserToken(sessionId);
  if (!tokenResult.ok()) return tokenFailure(sessionId, tokenResult.error);
  ScopedPlatformHandle token = ownHandle(platform, tokenResult.value);

  const InstallProbe probe =
      isInstalled(platform, userClassesOfToken(platform, token.get(), sessionId));
  if (!probe.installed) return Error::New("main app not installed");
  Result<std::u16string> commandLine = userSessionCommandLine(probe.path, target);
  if (!commandLine.ok()) return commandLine.error;
  return startWithToken(platform, sessionId, token, commandLine.value, target);
}

UserClasses userClassesOfToken(Platform& platform, Handle token, uint32_t sessionId) {
  Result<std::string> sid = platform.tokenUserSid(token);
  if (!sid.ok()) return machineWideOnly(platform, sessionId, sid.error);
  return UserClasses::ofUser(std::move(sid.value), token);
}

void withUserClassesOfSession(Platform& platform, uint32_t sessionId,
                              const std::function<void(const UserClasses&)>& work) {
  Result<Handle> tokenResult = platform.queryUserToken(sessionId);
  if (!tokenResult.ok()) return work(machineWideOnly(platform, sessionId, tokenResult.error));
  ScopedPlatformHandle token = ownHandle(platform, tokenResult.value);
  work(userClassesOfToken(platform, token.get(), sessionId));
}

}  // namespace qel
