// The main application probe: the file next to this executable, else the scheme's registered
// open command; its version from the version resource, cached by path and modification time.
#include "app/probe.hpp"

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <utility>

#include "app/names.hpp"
#include "base/text.hpp"
#include "base/winpath.hpp"
#include "log.hpp"

namespace qel {
namespace {

constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;

bool isExistingFile(Platform& platform, const std::string& path) {
  const std::optional<FileAttributes> attributes = platform.fileAttributes(path);
  return attributes && !attributes->isDirectory;
}

// Runs `read` as the registration's user; false (not installed) when that cannot be done.
template <class Read>
bool readAsUser(Platform& platform, Handle token, Read read) {
  bool answer = false;
  if (Error err = platform.runImpersonating(token, [&] { answer = read(); })) {
    logf(platform, "reading the user's main app as the user failed: %v", err);
    return false;
  }
  return answer;
}

// One line per refused path, not one per ping of a page that polls.
void logRefusedPathOnce(Platform& platform, const std::string& path) {
  static std::mutex mutex;
  // Remembers one path only: a repeat of it is silent, but paths A, B, A in turn log three lines.
  static std::string lastLogged;
  std::lock_guard lock(mutex);
  if (path == lastLogged) return;
  lastLogged = path;
  logf(platform,
       "per-user registration names a network or device path, counted as not installed: %q", path);
}

}  // namespace

// The first file found decides, and where its path came from decides whose rights check it: this
// process's own beside this executable or for a machine-wide command, the user's for one from that
// user's hive. The result carries the token on so that installedVersion reads with the same
// rights.
InstallProbe isInstalled(Platform& platform, const UserClasses& classes) {
  if (const std::optional<std::string> exe = platform.executablePath()) {
    std::string besideUs = joinPath(dirName(*exe), mainAppImageName);
    if (isExistingFile(platform, besideUs)) return {true, std::move(besideUs)};
  }
  RegisteredExe registered = findRegisteredExe(platform, classes);
  if (registered.path.empty()) return {};
  if (!registered.perUser) {
    if (!isExistingFile(platform, registered.path)) return {};
    return {true, std::move(registered.path)};
  }
  // Opening a share with this process's rights would hand the machine's credentials to the host
  // the user named.
  if (isNetworkOrDevicePath(registered.path) ||
      isNetworkOrDevicePath(resolveAbs(platform, registered.path))) {
    // The text as registered and its absolute form were both tested before isExistingFile could
    // touch the file; either one alone is enough to refuse.
    logRefusedPathOnce(platform, registered.path);
    return {};
  }
  if (!readAsUser(platform, classes.token,
                  [&] { return isExistingFile(platform, registered.path); })) {
    return {};
  }
  // The token is handed on as it is, so it must still be open when installedVersion uses it.
  return {true, std::move(registered.path), classes.token};
}

std::string installedVersion(Platform& platform, const InstallProbe& probe) {
  const std::string path = resolveAbs(platform, probe.path);
  if (probe.readAs == 0) return getVersion(platform, path);
  std::string version;
  // The version comes out through the capture and the returned true is ignored; if impersonation
  // fails, the version stays empty.
  readAsUser(platform, probe.readAs, [&] {
    version = getVersion(platform, path);
    return true;
  });
  return version;
}

// A user's value that exists wins even when it is empty: only a missing or unreadable one falls
// through to the machine-wide key. perUser is set before that fallback, so a machine-wide command
// is never marked as the user's.
RegisteredExe findRegisteredExe(Platform& platform, const UserClasses& classes) {
  std::optional<std::string> command;
  bool perUser = false;
  switch (classes.kind) {
    case UserClasses::Kind::kCurrentUser:
      command = regQueryDefault(platform, RegRoot::CurrentUser, appSchemeCommandKey);
      break;
    case UserClasses::Kind::kUser:
      command = regQueryDefault(platform, RegRoot::Users, classes.sid + "\\" + appSchemeCommandKey);
      perUser = command.has_value();
      break;
    case UserClasses::Kind::kNone:
      break;
  }
  if (!command) command = regQueryDefault(platform, RegRoot::LocalMachine, appSchemeCommandKey);
  if (!command) return {};
  return {parseRegistryCommand(*command), perUser};
}

std::string findMainAppExe(Platform& platform, const UserClasses& classes) {
  return findRegisteredExe(platform, classes).path;
}

std::string parseRegistryCommand(std::string_view value) {
  const std::string command = trimSpace(value);
  if (command.size() >= 2 && command[0] == '"') {
    // For `"C:\App\a.exe" "%1"` closing is 13, and the 12 characters between the quotes are
    // returned. With no closing quote the text goes on to the split at the first space, its
    // leading quote kept.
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
  // A subkey that does not convert reads like an absent value, so findRegisteredExe goes on to its
  // next source.
  if (!key.ok()) return std::nullopt;
  std::optional<std::u16string> raw = platform.regQueryDefaultRaw(root, key.value);
  if (!raw) return std::nullopt;
  return utf16ToUtf8(untilNul(*raw));
}

std::string resolveAbs(Platform& platform, std::string_view path) {
  // Text that is empty or all quotes gives npos here, and substr would throw on it, hence the
  // separate empty case.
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
  const std::optional<FileAttributes> attributes = platform.fileAttributes(path);
  // A file that cannot be examined gives an empty version and leaves the stored entry alone.
  if (!attributes) return {};
  if (path == path_ && attributes->modifiedTime == modifiedTime_ && !version_.empty()) {
    return version_;
  }
  std::string version = readExeVersion(platform, path);
  path_ = path;
  // This time was taken before the version was read, so if the file is replaced in between and
  // gets a new time, the next lookup sees the difference and reads it again.
  modifiedTime_ = attributes->modifiedTime;
  version_ = version;
  return version;
}

VersionCache versionCache;

std::string getVersion(Platform& platform, const std::string& path) {
  return versionCache.get(platform, path);
}

}  // namespace qel
