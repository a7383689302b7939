// The executable's protection check at service start.
#include "service/image_protection.hpp"

#include <algorithm>
#include <optional>
#include <utility>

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

void addAll(std::vector<std::string>& accounts, const std::vector<std::string>& more) {
  for (const std::string& account : more) addOnce(accounts, account);
}

// CREATOR OWNER and CREATOR GROUP stand for the creator of a child in an inheritable entry; in an
// entry that applies to the folder itself they match nobody's token.
bool isCreatorPlaceholder(const std::string& sid) { return sid == "S-1-3-0" || sid == "S-1-3-1"; }

bool isForeign(const std::string& sid) {
  return !isSystemAccount(sid) && !isCreatorPlaceholder(sid);
}

// A grant's rights with its generic bits read as a file's: generic write is FILE_GENERIC_WRITE
// (which holds FILE_ADD_FILE and FILE_ADD_SUBDIRECTORY), generic all FILE_ALL_ACCESS.
uint32_t fileRights(uint32_t mask) {
  constexpr uint32_t kGenericAll = 0x10000000, kGenericWrite = 0x40000000;
  constexpr uint32_t kFileAllAccess = 0x1F01FF, kFileGenericWrite = 0x120116;
  if (mask & kGenericAll) mask |= kFileAllAccess;
  if (mask & kGenericWrite) mask |= kFileGenericWrite;
  return mask;
}

// The accounts other than the system's own granted any of `rights`.
std::vector<std::string> foreignGrantees(const FileSecurity& security, uint32_t rights) {
  std::vector<std::string> accounts;
  for (const AccessGrant& grant : security.grants) {
    if ((fileRights(grant.accessMask) & rights) != 0 && isForeign(grant.sid)) {
      addOnce(accounts, describeAccount(grant.sid));
    }
  }
  return accounts;
}

constexpr char kEveryoneWithoutList[] = "Everyone (no access list)";

// One path others can change and who they are, gathered from every rule that applies to it.
struct Finding {
  std::string path;
  std::vector<std::string> accounts;
};

class Findings {
 public:
  void add(const std::string& path, const std::vector<std::string>& accounts) {
    if (accounts.empty()) return;
    auto it = std::find_if(findings_.begin(), findings_.end(),
                           [&](const Finding& f) { return f.path == path; });
    if (it == findings_.end()) it = findings_.insert(findings_.end(), Finding{path, {}});
    addAll(it->accounts, accounts);
  }
  const std::vector<Finding>& inOrder() const { return findings_; }

 private:
  std::vector<Finding> findings_;  // in the order first found
};

// The folders above `folder`, from the volume's root down to its parent.
std::vector<std::string> foldersAbove(const std::string& folder) {
  // Deeper than any path Windows opens: a bound that no lexical oddity can turn into a loop.
  constexpr size_t kMaxDepth = 512;
  std::vector<std::string> above;
  std::string at = folder;
  for (size_t depth = 0; depth < kMaxDepth; ++depth) {
    std::string parent = dirName(at);
    if (parent == at || parent == ".") break;
    above.push_back(parent);
    at = std::move(parent);
  }
  std::reverse(above.begin(), above.end());
  return above;
}

std::optional<FileSecurity> readSecurity(ImageProtectionPlatform platform,
                                         const std::string& path) {
  Result<FileSecurity> security = platform.files.fileSecurity(path);
  if (!security.ok()) {
    logf(platform.log, "service mode: reading who may change %s failed: %v", path, security.error);
    return std::nullopt;
  }
  return std::move(security.value);
}

void report(ImageProtectionPlatform platform, const Finding& finding) {
  std::string list;
  for (const std::string& account : finding.accounts) {
    list += (list.empty() ? "" : ", ") + account;
  }
  logf(platform.log,
       "service mode: %s can be changed by %s, not only by SYSTEM, Administrators or "
       "TrustedInstaller",
       finding.path, list);
  reportEvent(platform.events, EventKind::kWarning, kEventImageUnprotected, {finding.path, list});
}

}  // namespace

bool isSystemAccount(const std::string& sid) {
  return std::find(std::begin(kSystemAccounts), std::end(kSystemAccounts), sid) !=
         std::end(kSystemAccounts);
}

namespace {

// Who other than the system's own accounts holds `rights` on the object, or owns it (an owner may
// always rewrite the access list), or anyone at all when it has no access list.
std::vector<std::string> foreignHoldersOf(const FileSecurity& security, uint32_t rights) {
  std::vector<std::string> holders;
  if (security.nullDacl) holders.push_back(kEveryoneWithoutList);
  if (!isSystemAccount(security.ownerSid)) {
    addOnce(holders, describeAccount(security.ownerSid));
  }
  addAll(holders, foreignGrantees(security, rights));
  return holders;
}

}  // namespace

std::vector<std::string> foreignWriters(const FileSecurity& security) {
  return foreignHoldersOf(security, kChangingRights);
}

std::vector<std::string> foreignControllers(const FileSecurity& security) {
  return foreignHoldersOf(security, kControlRights);
}

std::vector<std::string> foreignSwappers(const FileSecurity& parent, const FileSecurity& child) {
  // A parent without an access list lets anyone do both: its own finding says so.
  if (parent.nullDacl) return {};
  const std::vector<std::string> makers = foreignGrantees(parent, kAddSubdirectoryRight);
  if (makers.empty()) return {};
  std::vector<std::string> removers;
  if (child.nullDacl) removers.push_back(kEveryoneWithoutList);
  addAll(removers, foreignGrantees(parent, kDeleteChildRight));
  addAll(removers, foreignGrantees(child, kDeleteRight));
  if (removers.empty()) return {};
  addAll(removers, makers);
  return removers;
}

void checkImageProtection(ImageProtectionPlatform platform) {
  const Result<std::string> exePath = platform.host.executablePath();
  if (!exePath.ok()) {
    logf(platform.log, "service mode: checking who may change the executable failed: %v",
         exePath.error);
    return;
  }
  const std::string folder = dirName(exePath.value);
  std::vector<std::string> chain = foldersAbove(folder);
  chain.push_back(folder);
  std::vector<std::optional<FileSecurity>> securities;
  for (const std::string& path : chain) securities.push_back(readSecurity(platform, path));

  Findings findings;
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    const std::optional<FileSecurity>& parent = securities[i];
    const std::optional<FileSecurity>& child = securities[i + 1];
    if (parent) findings.add(chain[i], foreignControllers(*parent));
    if (parent && child) findings.add(chain[i + 1], foreignSwappers(*parent, *child));
  }
  if (securities.back()) findings.add(folder, foreignWriters(*securities.back()));
  if (const std::optional<FileSecurity> exe = readSecurity(platform, exePath.value)) {
    findings.add(exePath.value, foreignWriters(*exe));
  }
  for (const Finding& finding : findings.inOrder()) report(platform, finding);
}

}  // namespace qel
