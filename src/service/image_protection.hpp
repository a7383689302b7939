// The check, at service start, that nobody but the system's own accounts can change what
// LocalSystem runs: the executable, its folder, and the folders above it up to the volume's root.
// Whoever can write there (replace the executable, or plant a DLL or a redirection folder beside
// it), or rename the folder (or one above it) and put a folder of their own in its place, runs
// code as SYSTEM at the next start, or when an installer runs the executable's commands. The
// service still serves: whether those folders are right is the administrator's decision, so the
// finding goes to the diagnostic log and, as a warning, to the Event Log.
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

// Renaming or deleting a folder takes DELETE on it or FILE_DELETE_CHILD on its parent; making
// another in its place takes FILE_ADD_SUBDIRECTORY on the parent. Whoever may rewrite a folder's
// access list (WRITE_DAC) or take it over (WRITE_OWNER) can grant themselves any of these.
inline constexpr uint32_t kDeleteRight = 0x10000;
inline constexpr uint32_t kDeleteChildRight = 0x40;
inline constexpr uint32_t kAddSubdirectoryRight = 0x4;
inline constexpr uint32_t kControlRights = 0x40000 | 0x80000;

// SYSTEM, Administrators and TrustedInstaller: the accounts that may change the system anyway.
bool isSystemAccount(const std::string& sid);

// The accounts other than the system's own that can change the file: those granted a changing
// right, and the owner (who may always rewrite the access list). A well-known group is written
// "Authenticated Users (S-1-5-11)", any other account as its SID; "Everyone (no access list)"
// when the file has no access list.
std::vector<std::string> foreignWriters(const FileSecurity& security);

// The accounts other than the system's own that control a folder above the executable's: its
// owner, those that may rewrite its access list or its owner, and everyone when it has none.
// Adding files or subfolders of its own there changes nothing the service runs.
std::vector<std::string> foreignControllers(const FileSecurity& security);

// The accounts other than the system's own that, together, can put another folder in the place of
// `child`, a folder in `parent` on the way to the executable: rename it away (DELETE on it,
// FILE_DELETE_CHILD on the parent, or an access list of none on it) and make a new one there
// (FILE_ADD_SUBDIRECTORY on the parent). Both are needed: none when either is the system's alone.
// The rest of `child` (its owner, who else may change it) is its own finding.
std::vector<std::string> foreignSwappers(const FileSecurity& parent, const FileSecurity& child);

struct ImageProtectionPlatform {
  Host& host;
  Files& files;
  LogSink& log;
  EventLog& events;

  static ImageProtectionPlatform of(const Platform& p) {
    return {.host = p.host, .files = p.files, .log = p.log, .events = p.events};
  }
};

// Checks every folder from the volume's root down to the executable's, and the executable. For each
// path others can change (a folder above: control, or replace the next folder down), from the root
// down: the log line "service mode: <path> can be changed by <accounts>, not only by SYSTEM,
// Administrators or TrustedInstaller" and a warning event, one for each path whatever made it
// changeable. A path whose security cannot be read is logged only, and nothing is concluded from
// it.
void checkImageProtection(ImageProtectionPlatform platform);

}  // namespace qel
