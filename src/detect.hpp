// The main application probe, the process finder and terminator, and the launcher.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "platform.hpp"

namespace qel {

// Registry key of the main application's URL-scheme open command (under HKCU, then HKLM).
inline constexpr char appSchemeCommandKey[] = "Software\\Classes\\qel-assistant\\shell\\open\\command";

// ---- Probe ----

struct InstallProbe {
  bool installed = false;
  std::string path;  // empty when not installed
};

// The main application next to this executable wins; otherwise the scheme's registered command.
InstallProbe isInstalled(Platform& platform);

// The executable named by the scheme's registered open command; empty when none is registered.
std::string findMainAppExe(Platform& platform);

// The executable part of a registered command value: trimmed, then the text inside a leading pair
// of double quotes, else the text before the first space, else the whole text.
std::string parseRegistryCommand(std::string_view value);

// The default value of root\subkey, cut at its first NUL; nothing when it cannot be read.
std::optional<std::string> regQueryDefault(Platform& platform, RegRoot root,
                                           std::string_view subkey);

// The path without surrounding double quotes, made absolute and cleaned; the unquoted text when
// that fails.
std::string resolveAbs(Platform& platform, std::string_view path);

// "a.b.c.d" from the file's version resource; empty when it has none.
std::string readExeVersion(Platform& platform, const std::string& path);
std::string formatFileVersion(const FixedFileInfo& info);  // empty for a bad signature

// readExeVersion cached by path and modification time. A non-empty version is kept until either
// changes; an empty one is read again on every lookup.
class VersionCache {
 public:
  std::string get(Platform& platform, const std::string& path);

 private:
  std::mutex mu_;
  std::string path_;
  int64_t modifiedTime_ = 0;
  std::string version_;
};
extern VersionCache versionCache;
std::string getVersion(Platform& platform, const std::string& path);  // uses versionCache

// ---- Processes ----

// Ids of the processes whose image name equals `name`, ignoring case, in snapshot order.
std::vector<uint32_t> findProcessIds(Platform& platform, std::string_view name);
// Terminates the process with exit code 1; true when the system accepted it.
bool terminateProcess(Platform& platform, uint32_t pid);

// ---- Launcher ----

// Opens `target` (a URL of the main application's scheme): through the shell in a standalone
// process, in the interactive user's session when running as the service.
Error launchURL(Platform& platform, const std::string& target);
Error launchViaShell(Platform& platform, const std::string& target);
Error launchInUserSession(Platform& platform, const std::string& target);
std::vector<uint32_t> enumActiveSessions(Platform& platform);
Result<Handle> queryUserToken(Platform& platform, uint32_t sessionId);
Handle createUserEnvBlock(Platform& platform, Handle token);  // 0 when none

}  // namespace qel
