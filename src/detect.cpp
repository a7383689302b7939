/*
 * Finds the main application, reads its version, lists its processes and starts it, reaching the
 * system through the Platform passed in. The probe prefers a file beside this executable and falls
 * back to the registry, whose command value is parsed into a path. A launch goes through the shell
 * or, in a service, repeats the probe, builds a command line and tries the active user sessions in
 * turn. The version cache is the only state kept here between calls, and its mutex guards it.
 */
#include "detect.hpp"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "format.hpp"
#include "log.hpp"
#include "shared.hpp"
#include "text.hpp"
#include "winpath.hpp"

namespace qel {
namespace {

constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
constexpr uint32_t kTerminateExitCode = 1;
// ShellExecute reports success as a value greater than 32; values up to 32 are errors.
constexpr uintptr_t kShellExecuteSuccessAbove = 32;
// The interactive desktop, where the user can see the windows of a process started by a service.
constexpr char16_t kUserDesktop[] = u"winsta0\\default";

bool isExistingFile(Platform& platform, const std::string& path) {
  const std::optional<FileAttributes> attributes = platform.fileAttributes(path);
  return attributes && !attributes->isDirectory;
}

// Owns a token, process or thread handle (closeHandle) or an environment block
// (destroyEnvironmentBlock). Releasing early with reset() is how the launcher keeps its
// documented release order; the destructor covers every other path.
class ScopedPlatformHandle {
 public:
  using Release = void (Platform::*)(Handle);

  ScopedPlatformHandle(Platform& platform, Handle handle, Release release)
      : platform_(platform), handle_(handle), release_(release) {}
  // A copy would release the same handle twice. ownHandle can still return one by value, since it
  // is constructed directly in the caller's variable.
  ScopedPlatformHandle(const ScopedPlatformHandle&) = delete;
  ScopedPlatformHandle& operator=(const ScopedPlatformHandle&) = delete;
  ~ScopedPlatformHandle() { reset(); }

  Handle get() const { return handle_; }
  void reset() {
    // Zeroes the handle before the release call, so a later reset or the destructor does nothing.
    // A handle of zero is never released.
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

// The user-session command line is "exe" "target" with no escaping, read back by the standard
// argument rules: inside quotes only a double quote ends the argument, and backslashes right
// before a double quote escape it. So a quote in either part, or a target ending in a backslash
// (which would turn the closing quote into a literal one), could change what the started program
// receives. Such a command line is refused instead of being built.
Error checkCommandLineParts(std::string_view exe, std::string_view target) {
  if (exe.find('"') != std::string_view::npos) {
    return errorf("main app path cannot be quoted on a command line: %q", exe);
  }
  if (target.find('"') != std::string_view::npos || (!target.empty() && target.back() == '\\')) {
    return errorf("launch target cannot be passed as one argument: %q", target);
  }
  return {};
}

// One start attempt in `sessionId`: none on success, otherwise the failure for that session.
Error startInSession(Platform& platform, uint32_t sessionId, const std::u16string& commandLine,
                     const std::string& target) {
  Result<Handle> tokenResult = queryUserToken(platform, sessionId);
  if (!tokenResult.ok()) {
    return errorf("获取会话 %d 用户 token 失败: %v", sessionId, tokenResult.error);
  }
  ScopedPlatformHandle token = ownHandle(platform, tokenResult.value);

  // Without a block of its own the new process inherits this process's environment.
  ScopedPlatformHandle environment(platform, createUserEnvBlock(platform, token.get()),
                                   &Platform::destroyEnvironmentBlock);
  Result<ProcessInformation> started =
      platform.createProcessAsUser(token.get(), commandLine, environment.get(), kUserDesktop);
  // The block is needed only for the call above, so it goes before the result is looked at, on
  // success and failure alike.
  environment.reset();
  if (!started.ok()) {
    token.reset();
    return errorf("在会话 %d 启动主应用失败: %v", sessionId, started.error);
  }

  // The process keeps running after its handles are closed; closing only gives up this program's
  // access through them.
  ScopedPlatformHandle process = ownHandle(platform, started.value.process);
  ScopedPlatformHandle thread = ownHandle(platform, started.value.thread);
  process.reset();
  thread.reset();
  token.reset();
  logf(platform, "launched main app in user session %d: %s", sessionId, target);
  return {};
}

}  // namespace

// ---- Probe ----

InstallProbe isInstalled(Platform& platform) {
  if (const std::optional<std::string> exe = platform.executablePath()) {
    std::string besideUs = joinPath(dirName(*exe), mainAppImageName);
    if (isExistingFile(platform, besideUs)) return {true, std::move(besideUs)};
  }
  std::string registered = findMainAppExe(platform);
  if (!registered.empty() && isExistingFile(platform, registered)) {
    return {true, std::move(registered)};
  }
  return {};
}

std::string findMainAppExe(Platform& platform) {
  std::optional<std::string> command =
      regQueryDefault(platform, RegRoot::CurrentUser, appSchemeCommandKey);
  // Asked only when the user's value cannot be read; an empty value there counts as read and ends
  // the search.
  if (!command) command = regQueryDefault(platform, RegRoot::LocalMachine, appSchemeCommandKey);
  if (!command) return {};
  return parseRegistryCommand(*command);
}

std::string parseRegistryCommand(std::string_view value) {
  const std::string command = trimSpace(value);
  if (command.size() >= 2 && command[0] == '"') {
    // In "C:\a.exe" "%1" the closing quote is at 9, so characters 1 to 8 are the path. An opening
    // quote without a partner falls through to the split at a space and stays in the result.
    const size_t closing = command.find('"', 1);
    if (closing != std::string::npos) return command.substr(1, closing - 1);
  }
  const size_t space = command.find(' ');
  if (space != std::string::npos) return command.substr(0, space);
  return command;
}

std::optional<std::string> regQueryDefault(Platform& platform, RegRoot root,
                                           std::string_view subkey) {
  Result<std::u16string> key = utf8ToUtf16(subkey);
  if (!key.ok()) return std::nullopt;
  std::optional<std::u16string> raw = platform.regQueryDefaultRaw(root, key.value);
  if (!raw) return std::nullopt;
  // A registry string is usually stored with its terminating NUL, which must not end up in the
  // path.
  return utf16ToUtf8(untilNul(*raw));
}

std::string resolveAbs(Platform& platform, std::string_view path) {
  // All quotes at both ends go, not just one pair. Text that is empty or only quotes has no first
  // position, and substr would throw on it, so it is handled apart.
  const size_t first = path.find_first_not_of('"');
  const std::string unquoted =
      first == std::string_view::npos
          ? std::string()
          : std::string(path.substr(first, path.find_last_not_of('"') - first + 1));
  if (std::optional<std::string> absolute = platform.absolutePath(unquoted)) return *absolute;
  return unquoted;
}

std::string formatFileVersion(const FixedFileInfo& info) {
  if (info.Signature != kFixedFileInfoSignature) return {};
  // Needs at most four numbers of five digits, three dots and the NUL, 24 bytes. FileVersionMS
  // 0x00010002 and FileVersionLS 0x00030004 print as 1.2.3.4.
  char text[48];
  std::snprintf(text, sizeof text, "%" PRIu32 ".%" PRIu32 ".%" PRIu32 ".%" PRIu32,
                info.FileVersionMS >> 16, info.FileVersionMS & 0xFFFF, info.FileVersionLS >> 16,
                info.FileVersionLS & 0xFFFF);
  return text;
}

std::string readExeVersion(Platform& platform, const std::string& path) {
  const std::optional<FixedFileInfo> info = platform.readFixedFileInfo(path);
  if (!info) return {};
  return formatFileVersion(*info);
}

std::string VersionCache::get(Platform& platform, const std::string& path) {
  // Held across the resource read so that concurrent lookups of one file read it once.
  std::lock_guard<std::mutex> lock(mu_);
  // Read before the version: if the file is replaced in between, the older time is stored, and the
  // next lookup sees a difference and reads again.
  const std::optional<FileAttributes> attributes = platform.fileAttributes(path);
  if (!attributes) return {};
  if (path == path_ && attributes->modifiedTime == modifiedTime_ && !version_.empty()) {
    return version_;
  }
  std::string version = readExeVersion(platform, path);
  path_ = path;
  modifiedTime_ = attributes->modifiedTime;
  version_ = version;
  return version;
}

VersionCache versionCache;

std::string getVersion(Platform& platform, const std::string& path) {
  return versionCache.get(platform, path);
}

// ---- Processes ----

std::vector<uint32_t> findProcessIds(Platform& platform, std::string_view name) {
  const std::optional<std::vector<ProcessEntry>> snapshot = platform.processSnapshot();
  // A failed snapshot looks the same to the caller as no matching process.
  if (!snapshot) return {};
  const std::string wanted = toLowerSimple(name);
  std::vector<uint32_t> ids;
  for (const ProcessEntry& entry : *snapshot) {
    if (toLowerSimple(utf16ToUtf8(untilNul(entry.ExeFile))) == wanted) {
      ids.push_back(entry.ProcessID);
    }
  }
  return ids;
}

bool terminateProcess(Platform& platform, uint32_t pid) {
  return platform.terminateProcess(pid, kTerminateExitCode);
}

// ---- Launcher ----

Error launchURL(Platform& platform, const std::string& target) {
  // A Windows service runs in a session of its own, away from the user's desktop, so opening
  // through the shell there would not show the application to the user.
  if (runningAsService.load()) return launchInUserSession(platform, target);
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

  // The conversion also rejects a NUL in either part, which would cut the command line short.
  Result<std::u16string> commandLine = utf8ToUtf16("\"" + probe.path + "\" \"" + target + "\"");
  if (!commandLine.ok()) return commandLine.error;
  // Has to pass before any session is tried, because both parts were put between quotes unescaped.
  if (Error unsafe = checkCommandLineParts(probe.path, target)) return unsafe;

  const std::vector<uint32_t> sessions = enumActiveSessions(platform);
  if (sessions.empty()) return Error::New("没有活动用户会话");

  Error lastFailure;
  for (uint32_t sessionId : sessions) {
    // The first session that starts the application ends the loop; otherwise the last session's
    // failure is returned. The list is not empty here, so reaching the end means a real error.
    lastFailure = startInSession(platform, sessionId, commandLine.value, target);
    if (!lastFailure) return {};
  }
  return lastFailure;
}

std::vector<uint32_t> enumActiveSessions(Platform& platform) {
  const std::optional<std::vector<SessionInfo>> sessions = platform.enumerateSessions();
  // A failed enumeration gives an empty list, which launchInUserSession reports as no active
  // session.
  if (!sessions) return {};
  std::vector<uint32_t> active;
  for (const SessionInfo& session : *sessions) {
    if (session.State == kWTSActive) active.push_back(session.SessionId);
  }
  return active;
}

// The caller owns the returned token and must close it; startInSession does so through ownHandle.
Result<Handle> queryUserToken(Platform& platform, uint32_t sessionId) {
  return platform.queryUserToken(sessionId);
}

Handle createUserEnvBlock(Platform& platform, Handle token) {
  return platform.createEnvironmentBlock(token);
}

}  // namespace qel
