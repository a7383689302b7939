// The main application probe: the file next to this executable, else the scheme's registered
// open command; its version from the version resource, cached by path and modification time.
#include "app/probe/probe.hpp"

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

bool isExistingFile(Files& files, const std::string& path) {
  const Result<std::optional<FileAttributes>> attributes = files.fileAttributes(path);
  return attributes.ok() && attributes.value && !attributes.value->isDirectory;
}

// A page polls /ping: a lasting failure or refusal is logged once, not once per ping.
RepeatedLineFilter impersonationFailures;
// Kept apart from impersonationFailures, so each filter sees lines of one kind only.
RepeatedLineFilter refusedPaths;

// Runs `read` as the registration's user; false (not installed) when that cannot be done.
template <class Read>
bool readAsUser(ProbePlatform platform, const UserToken& token, Read read) {
  // Stays false if `read` never runs. The answer comes back through the capture because
  // runImpersonating itself returns an Error.
  bool answer = false;
  if (Error err = platform.processes.runImpersonating(token, [&] { answer = read(); })) {
    impersonationFailures.logf(platform.log, "reading the user's main app as the user failed: %v",
                               err);
    return false;
  }
  return answer;
}

void logRefusedPathOnce(LogSink& log, const std::string& path) {
  refusedPaths.logf(
      log, "per-user registration names a network or device path, counted as not installed: %q",
      path);
}

// The scheme's key as the registry call takes it, made once.
const std::u16string& schemeCommandKey() {
  static const std::u16string key(appSchemeCommandKeyWide);
  return key;
}

}  // namespace

std::string mainAppBesideExecutable(Host& host) {
  const Result<std::string> exe = host.executablePath();
  if (!exe.ok()) return {};
  return joinPath(dirName(exe.value), mainAppImageName);
}

InstallProbe isInstalled(ProbePlatform platform, const UserClasses& classes) {
  return isInstalled(platform, mainAppBesideExecutable(platform.host), classes);
}

InstallProbe isInstalled(ProbePlatform platform, const std::string& besideUs,
                         const UserClasses& classes) {
  // An empty besideUs, from an executable path that could not be read, skips straight to the
  // registry. The null token returned here makes installedVersion read the file with this
  // process's rights.
  if (!besideUs.empty() && isExistingFile(platform.files, besideUs))
    return {true, besideUs, nullptr, {}};
  RegisteredExe registered = findRegisteredExe(platform.registry, classes);
  if (registered.path.empty()) return {};
  if (!registered.perUser) {
    if (!isExistingFile(platform.files, registered.path)) return {};
    return {true, std::move(registered.path), nullptr, {}};
  }
  // Opening a share with this process's rights would hand the machine's credentials to the host
  // the user named.
  if (isNetworkOrDevicePath(registered.path) ||
      isNetworkOrDevicePath(resolveAbs(platform.files, registered.path))) {
    logRefusedPathOnce(platform.log, registered.path);
    return {};
  }
  // A user's registration without the user's token is not read with this process's rights.
  if (classes.token == nullptr || !readAsUser(platform, *classes.token, [&] {
        return isExistingFile(platform.files, registered.path);
      })) {
    return {};
  }
  // The SID goes along with the token because installedVersion passes it to the cache as the
  // reader. The token is still borrowed, so the caller keeps it alive until then.
  return {true, std::move(registered.path), classes.token, classes.sid};
}

std::string installedVersion(ProbePlatform platform, VersionCache& versions,
                             const InstallProbe& probe) {
  std::string version;
  // Resolving the path, the cache's attribute check and the version read sit in one lambda, so for
  // a user's registration all of them run as that user. If the attributes cannot be read with
  // those rights, the version is empty even when the cache holds one.
  const auto read = [&] {
    version =
        versions.get(platform.files, resolveAbs(platform.files, probe.path), probe.readAsUser);
    return true;
  };
  if (probe.readAs == nullptr) {
    read();
  } else {
    readAsUser(platform, *probe.readAs, read);
  }
  return version;
}

std::string findMainAppExe(Registry& registry, const UserClasses& classes) {
  return findRegisteredExe(registry, classes).path;
}

// perUser becomes true only when the value came out of the kUser hive; isInstalled relies on it to
// choose impersonation over its own rights. A present but empty user value still stops the
// machine-wide lookup and yields an empty path.
RegisteredExe findRegisteredExe(Registry& registry, const UserClasses& classes) {
  std::optional<std::string> command;
  bool perUser = false;
  switch (classes.kind) {
    case UserClasses::Kind::kCurrentUser:
      command = regQueryDefault(registry, RegRoot::CurrentUser, schemeCommandKey());
      break;
    case UserClasses::Kind::kUser:
      // The SID makes this key differ per user, so it is built and converted on each call, unlike
      // the fixed key used under the other two roots.
      command = regQueryDefault(registry, RegRoot::Users, classes.sid + "\\" + appSchemeCommandKey);
      perUser = command.has_value();
      break;
    case UserClasses::Kind::kNone:
      break;
  }
  if (!command) {
    command = regQueryDefault(registry, RegRoot::LocalMachine, schemeCommandKey());
  }
  if (!command) return {};
  return {parseRegistryCommand(*command), perUser};
}

std::string parseRegistryCommand(std::string_view value) {
  const std::string command = trimSpace(value);
  if (command.size() >= 2 && command[0] == '"') {
    const size_t closing = command.find('"', 1);
    if (closing != std::string::npos) return command.substr(1, closing - 1);
  }
  // Reached without a leading quote or with an unclosed one: `C:\App\a.exe %1` gives
  // `C:\App\a.exe`.
  const size_t space = command.find(' ');
  if (space != std::string::npos) return command.substr(0, space);
  return command;
}

std::optional<std::string> regQueryDefault(Registry& registry, RegRoot root,
                                           std::string_view subkey) {
  Result<std::u16string> key = utf8ToUtf16(subkey);
  if (!key.ok()) return std::nullopt;
  return regQueryDefault(registry, root, key.value);
}

std::optional<std::string> regQueryDefault(Registry& registry, RegRoot root,
                                           const std::u16string& subkey) {
  Result<std::optional<std::u16string>> raw = registry.regQueryDefaultRaw(root, subkey);
  // Failure and absence look the same from here on, so findRegisteredExe tries the machine-wide
  // key after either.
  if (!raw.ok() || !raw.value) return std::nullopt;
  return utf16ToUtf8(untilNul(*raw.value));
}

std::string resolveAbs(Files& files, std::string_view path) {
  // Quotes go from both ends: for `"C:\a b.exe"` the first kept index is 1 and the last 10, so 10
  // characters remain.
  const size_t first = path.find_first_not_of('"');
  const std::string unquoted =
      first == std::string_view::npos
          ? std::string()
          : std::string(path.substr(first, path.find_last_not_of('"') - first + 1));
  if (Result<std::string> absolute = files.absolutePath(unquoted); absolute.ok()) {
    return std::move(absolute.value);
  }
  return unquoted;
}

std::string formatFileVersion(const FixedFileInfo& info) {
  if (info.Signature != kFixedFileInfoSignature) return {};
  // Four parts of at most 65535 need 23 characters and the NUL, so the text is never cut.
  char text[48];
  std::snprintf(text, sizeof text, "%" PRIu32 ".%" PRIu32 ".%" PRIu32 ".%" PRIu32,
                info.FileVersionMS >> 16, info.FileVersionMS & 0xFFFF, info.FileVersionLS >> 16,
                info.FileVersionLS & 0xFFFF);
  return text;
}

std::string readExeVersion(Files& files, const std::string& path) {
  const Result<std::optional<FixedFileInfo>> info = files.readFixedFileInfo(path);
  if (!info.ok() || !info.value) return {};
  return formatFileVersion(*info.value);
}

std::string VersionCache::get(Files& files, const std::string& path, const std::string& reader) {
  // Held across the resource read so that concurrent lookups of one file read it once.
  std::lock_guard<std::mutex> lock(mu_);
  const Result<std::optional<FileAttributes>> found = files.fileAttributes(path);
  if (!found.ok() || !found.value) return {};
  const FileAttributes& attributes = *found.value;
  // One entry is kept, so two users asking in turn for the same file make each lookup read the
  // version again. The attributes are fetched even for a hit, since the modification time is part
  // of the match.
  if (path == path_ && attributes.modifiedTime == modifiedTime_ && reader == reader_ &&
      !version_.empty()) {
    return version_;
  }
  std::string version = readExeVersion(files, path);
  path_ = path;
  reader_ = reader;
  // Taken before the version read, so a file that changes during it, and its time with it, no
  // longer matches at the next lookup.
  modifiedTime_ = attributes.modifiedTime;
  version_ = version;
  return version;
}

}  // namespace qel
