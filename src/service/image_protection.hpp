// The check, at service start, that nobody but the system's own accounts can change what
// LocalSystem runs: the executable and its folder. Whoever can write there (replace the
// executable, or plant a DLL or a redirection folder beside it) runs code as SYSTEM at the next
// start, or when an installer runs the executable's commands. The service still serves: whether
// that folder is right is the administrator's decision, so the finding goes to the diagnostic log
// and, as a warning, to the Event Log.
#pragma once

#include <string>
#include <vector>

#include "platform/event_log.hpp"
#include "platform/files.hpp"
#include "platform/handle.hpp"
#include "platform/host.hpp"
#include "platform/log_sink.hpp"
#include "platform/platform.hpp"

namespace qel {

// The rights that let an account change a file, or what a folder holds: write or append data
// (in a folder: create files or subfolders), delete children, delete, change the access list or
// the owner, and the generic write and all.
inline constexpr uint32_t kChangingRights =
    0x2 | 0x4 | 0x40 | 0x10000 | 0x40000 | 0x80000 | 0x10000000 | 0x40000000;

// SYSTEM, Administrators and TrustedInstaller: the accounts that may change the system anyway.
bool isSystemAccount(const std::string& sid);

// The accounts other than the system's own that can change the file: those granted a changing
// right, and the owner (who may always rewrite the access list). A well-known group is written
// "Authenticated Users (S-1-5-11)", any other account as its SID; "Everyone (no access list)"
// when the file has no access list.
std::vector<std::string> foreignWriters(const FileSecurity& security);

struct ImageProtectionPlatform {
  Host& host;
  Files& files;
  LogSink& log;
  EventLog& events;

  static ImageProtectionPlatform of(const Platform& p) {
    return {.host = p.host, .files = p.files, .log = p.log, .events = p.events};
  }
};

// Checks the executable's folder and the executable. For each one others can change: the log line
// "service mode: <path> can be changed by <accounts>, not only by SYSTEM, Administrators or
// TrustedInstaller" and a warning event. A path whose security cannot be read is logged only.
void checkImageProtection(ImageProtectionPlatform platform);

}  // namespace qel
