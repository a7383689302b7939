// The executable's protection check at service start.
#include "service/image_protection.hpp"

#include <algorithm>

#include "app/events.hpp"
#include "base/format.hpp"
#include "base/winpath.hpp"
#include "log.hpp"

namespace qel {
namespace {

// Compared as whole strings, so an entry must be a complete SID, not a prefix.
constexpr const char* kSystemAccounts[] = {
    "S-1-5-18",                                                        // SYSTEM
    "S-1-5-32-544",                                                    // Administrators
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
};

// The groups a folder's access list typically names, as Windows names them in English. Any other
// account is left as its SID: naming it may need a domain controller.
struct WellKnownGroup {
  const char* sid;
  const char* name;
};
constexpr WellKnownGroup kWellKnownGroups[] = {
    {"S-1-1-0", "Everyone"},
    {"S-1-5-2", "NETWORK"},
    {"S-1-5-4", "INTERACTIVE"},
    {"S-1-5-7", "ANONYMOUS LOGON"},
    {"S-1-5-11", "Authenticated Users"},
    {"S-1-5-32-545", "Users"},
    {"S-1-5-32-546", "Guests"},
    {"S-1-5-32-547", "Power Users"},
    {"S-1-5-32-555", "Remote Desktop Users"},
    {"S-1-15-2-1", "ALL APPLICATION PACKAGES"},
};

// Looks the SID up in the fixed table only, so "S-1-5-32-545" becomes "Users (S-1-5-32-545)" and
// an unlisted SID comes back unchanged.
std::string describeAccount(const std::string& sid) {
  for (const WellKnownGroup& group : kWellKnownGroups) {
    if (sid == group.sid) return strformat("%s (%s)", group.name, sid);
  }
  return sid;
}

// Keeps first-seen order and drops repeats, since one account may be the owner and also appear in
// several grants.
void addOnce(std::vector<std::string>& accounts, std::string account) {
  if (std::find(accounts.begin(), accounts.end(), account) == accounts.end()) {
    accounts.push_back(std::move(account));
  }
}

// Reports on one path. The log line and the event carry the same joined list, and a path with no
// foreign writers produces neither.
void checkOne(ImageProtectionPlatform platform, const std::string& path) {
  Result<FileSecurity> security = platform.files.fileSecurity(path);
  if (!security.ok()) {
    logf(platform.log, "service mode: reading who may change %s failed: %v", path, security.error);
    return;
  }
  const std::vector<std::string> writers = foreignWriters(security.value);
  if (writers.empty()) return;
  std::string list;
  // The separator goes before each entry except the first: two writers A and B give "A, B".
  for (const std::string& writer : writers) list += (list.empty() ? "" : ", ") + writer;
  logf(platform.log,
       "service mode: %s can be changed by %s, not only by SYSTEM, Administrators or "
       "TrustedInstaller",
       path, list);
  reportEvent(platform.events, EventKind::kWarning, kEventImageUnprotected, {path, list});
}

}  // namespace

bool isSystemAccount(const std::string& sid) {
  return std::find(std::begin(kSystemAccounts), std::end(kSystemAccounts), sid) !=
         std::end(kSystemAccounts);
}

std::vector<std::string> foreignWriters(const FileSecurity& security) {
  std::vector<std::string> writers;
  // A file with a null DACL gives everyone full access yet has no entries to walk, so it needs a
  // line of its own.
  if (security.nullDacl) writers.push_back("Everyone (no access list)");
  if (!isSystemAccount(security.ownerSid)) {
    addOnce(writers, describeAccount(security.ownerSid));
  }
  for (const AccessGrant& grant : security.grants) {
    // One changing bit is enough. Read and execute, 0x1200a9, shares no bit with kChangingRights
    // and is passed over; modify, 0x1301bf, leaves 0x10006 and is reported.
    if ((grant.accessMask & kChangingRights) != 0 && !isSystemAccount(grant.sid)) {
      addOnce(writers, describeAccount(grant.sid));
    }
  }
  return writers;
}

void checkImageProtection(ImageProtectionPlatform platform) {
  const Result<std::string> exePath = platform.host.executablePath();
  if (!exePath.ok()) {
    logf(platform.log, "service mode: checking who may change the executable failed: %v",
         exePath.error);
    return;
  }
  // The two checks are independent: a folder whose security cannot be read does not keep the
  // executable from being checked, and each path can raise its own warning.
  checkOne(platform, dirName(exePath.value));
  checkOne(platform, exePath.value);
}

}  // namespace qel
