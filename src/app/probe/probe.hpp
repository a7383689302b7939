// The main application probe: is it installed (next to this executable, or by its URL scheme's
// registered open command), where, and which version.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/files.hpp"
#include "platform/handle.hpp"
#include "platform/host.hpp"
#include "platform/log_sink.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"
#include "platform/registry.hpp"

namespace qel {

// Registry key of the main application's URL-scheme open command (under HKCU, then HKLM).
inline constexpr char appSchemeCommandKey[] =
    "Software\\Classes\\qel-assistant\\shell\\open\\command";
// The same key in the registry's own text, so a ping converts nothing to name it.
inline constexpr char16_t appSchemeCommandKeyWide[] =
    u"Software\\Classes\\qel-assistant\\shell\\open\\command";

namespace detail {
constexpr bool sameAsciiText(const char* narrow, const char16_t* wide) {
  for (; *narrow != 0 || *wide != 0; ++narrow, ++wide) {
    if (static_cast<unsigned char>(*narrow) >= 0x80 || char16_t(*narrow) != *wide) return false;
  }
  return true;
}
}  // namespace detail
static_assert(detail::sameAsciiText(appSchemeCommandKey, appSchemeCommandKeyWide));

// Whose own registration of the scheme (the user's Software\Classes) the probe reads before the
// machine-wide one.
struct UserClasses {
  enum class Kind {
    kCurrentUser,  // HKEY_CURRENT_USER: the user this process runs as
    kUser,         // HKEY_USERS\<sid>: a signed-in user's loaded hive
    kNone,         // the user is not known: the machine-wide registration alone
  };
  Kind kind = Kind::kCurrentUser;
  std::string sid;  // kUser only
  // kUser only: the user's token. The user wrote that registration, so the files it names are
  // read as the user (never with this process's rights), and a network or device path in it
  // counts as not installed.
  // Borrowed: the token outlives the probe that reads with it.
  const UserToken* token = nullptr;

  static UserClasses currentUser() { return {}; }
  static UserClasses ofUser(std::string sid, const UserToken& token) {
    return {Kind::kUser, std::move(sid), &token};
  }
  static UserClasses none() { return {Kind::kNone, {}, nullptr}; }
};

// What the probe reaches of the platform: its own executable's path, files and their versions,
// the registry, reads as a user (Processes), and the log for a path it refuses.
struct ProbePlatform {
  Host& host;
  Files& files;
  Registry& registry;
  Processes& processes;
  LogSink& log;

  static ProbePlatform of(const Platform& p) {
    return {.host = p.host,
            .files = p.files,
            .registry = p.registry,
            .processes = p.processes,
            .log = p.log};
  }
};

class VersionCache;

struct InstallProbe {
  bool installed = false;
  std::string path;  // empty when not installed
  // Found through a user's own registration (UserClasses::kUser): read its version as that user,
  // whose SID this is.
  const UserToken* readAs = nullptr;
  std::string readAsUser;
};

// The registered executable and whether a user's own registration (not the machine-wide one)
// named it.
struct RegisteredExe {
  std::string path;  // empty when none is registered
  bool perUser = false;
};
RegisteredExe findRegisteredExe(Registry& registry, const UserClasses& classes);

// The version of an installed application (through the probe's cache), read as the user whose
// registration named it.
std::string installedVersion(ProbePlatform platform, VersionCache& versions,
                             const InstallProbe& probe);

// The main application next to this executable wins; otherwise the scheme's registered command.
InstallProbe isInstalled(ProbePlatform platform,
                         const UserClasses& classes = UserClasses::currentUser());
// The same, with the place beside this executable worked out already (mainAppBesideExecutable):
// a probe that answers many pings looks it up once.
InstallProbe isInstalled(ProbePlatform platform, const std::string& besideUs,
                         const UserClasses& classes);

// Where the main application would sit beside this executable; empty when this executable's own
// path cannot be read. The answer does not change while the process runs.
std::string mainAppBesideExecutable(Host& host);

// The executable named by the scheme's registered open command, the user's own registration
// first; empty when none is registered.
std::string findMainAppExe(Registry& registry,
                           const UserClasses& classes = UserClasses::currentUser());

// The executable part of a registered command value: trimmed, then the text inside a leading pair
// of double quotes, else the text before the first space, else the whole text.
std::string parseRegistryCommand(std::string_view value);

// The default value of root\subkey, cut at its first NUL; nothing when it is absent or cannot be
// read.
std::optional<std::string> regQueryDefault(Registry& registry, RegRoot root,
                                           std::string_view subkey);
std::optional<std::string> regQueryDefault(Registry& registry, RegRoot root,
                                           const std::u16string& subkey);

// The path without surrounding double quotes, made absolute and cleaned; the unquoted text when
// that fails.
std::string resolveAbs(Files& files, std::string_view path);

// "a.b.c.d" from the file's version resource; empty when it has none.
std::string readExeVersion(Files& files, const std::string& path);
std::string formatFileVersion(const FixedFileInfo& info);  // empty for a bad signature

// readExeVersion cached by path, modification time and reader. A non-empty version is kept until
// any of them changes; an empty one is read again on every lookup. The reader is the SID of the
// user the file is read as (empty: this process's own account): a version one user could read is
// never answered to another, who may not be able to read that file at all, even where a session
// id passes from one user to the next. Each probe owns one (see PingProbes).
class VersionCache {
 public:
  std::string get(Files& files, const std::string& path, const std::string& reader = {});

 private:
  std::mutex mu_;
  std::string reader_;
  std::string path_;
  int64_t modifiedTime_ = 0;
  std::string version_;
};

}  // namespace qel
