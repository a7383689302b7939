// The main application probe: is it installed (next to this executable, or by its URL scheme's
// registered open command), where, and which version.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform.hpp"

namespace qel {

// Registry key of the main application's URL-scheme open command (under HKCU, then HKLM).
inline constexpr char appSchemeCommandKey[] =
    "Software\\Classes\\qel-assistant\\shell\\open\\command";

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
  Handle token = 0;

  static UserClasses currentUser() { return {}; }
  static UserClasses ofUser(std::string sid, Handle token) {
    return {Kind::kUser, std::move(sid), token};
  }
  static UserClasses none() { return {Kind::kNone, {}, 0}; }
};

struct InstallProbe {
  bool installed = false;
  std::string path;  // empty when not installed
  // Found through a user's own registration (UserClasses::kUser): read its version as that user.
  Handle readAs = 0;
};

// The registered executable and whether a user's own registration (not the machine-wide one)
// named it.
struct RegisteredExe {
  std::string path;  // empty when none is registered
  bool perUser = false;
};
RegisteredExe findRegisteredExe(Platform& platform, const UserClasses& classes);

// getVersion of an installed application, read as the user whose registration named it.
std::string installedVersion(Platform& platform, const InstallProbe& probe);

// The main application next to this executable wins; otherwise the scheme's registered command.
InstallProbe isInstalled(Platform& platform,
                         const UserClasses& classes = UserClasses::currentUser());

// The executable named by the scheme's registered open command, the user's own registration
// first; empty when none is registered.
std::string findMainAppExe(Platform& platform,
                           const UserClasses& classes = UserClasses::currentUser());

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

}  // namespace qel
