// The check at service start of who may change the executable, its folder and the folders above.
#include "service/image_protection.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/events.hpp"
#include "support/fake_platform.hpp"

namespace qel {
namespace {

using test::FakePlatform;

// Access rights as Microsoft documents them ("File Access Rights Constants", "Standard Access
// Rights", "Generic Access Rights", "File Security and Access Rights"), spelled as Windows spells
// them.
constexpr uint32_t FILE_LIST_DIRECTORY = 0x1;
constexpr uint32_t FILE_ADD_FILE = 0x2;
constexpr uint32_t FILE_ADD_SUBDIRECTORY = 0x4;
constexpr uint32_t FILE_READ_EA = 0x8;
constexpr uint32_t FILE_WRITE_EA = 0x10;
constexpr uint32_t FILE_TRAVERSE = 0x20;
constexpr uint32_t FILE_DELETE_CHILD = 0x40;
constexpr uint32_t FILE_READ_ATTRIBUTES = 0x80;
constexpr uint32_t FILE_WRITE_ATTRIBUTES = 0x100;
constexpr uint32_t DELETE = 0x10000;
constexpr uint32_t READ_CONTROL = 0x20000;
constexpr uint32_t WRITE_DAC = 0x40000;
constexpr uint32_t WRITE_OWNER = 0x80000;
constexpr uint32_t SYNCHRONIZE = 0x100000;
constexpr uint32_t GENERIC_ALL = 0x10000000;
constexpr uint32_t GENERIC_WRITE = 0x40000000;
// Explorer's "Read & execute" and "Modify" for a folder, and "Full control".
constexpr uint32_t kReadAndExecute = READ_CONTROL | SYNCHRONIZE | FILE_LIST_DIRECTORY |
                                     FILE_READ_EA | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
constexpr uint32_t kModify = kReadAndExecute | DELETE | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY |
                             FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES;
constexpr uint32_t kFullControl = kModify | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER;
static_assert(kReadAndExecute == 0x1200A9 && kModify == 0x1301BF && kFullControl == 0x1F01FF);

// Judges who can change a file or folder, first on hand-built security values and then through the
// start-up check on a fake platform. The table test passes owner, access list and grants straight
// to foreignWriters and compares the names it returns. The later tests plant such values by path
// in fake.fileSecurities, or keep the fake's defaults, run checkImageProtection, and read the log
// lines and events back. Folder and executable are looked up separately, so either one can raise a
// finding without the other.
const AccessGrant kSystemFull{"S-1-5-18", 0x1F01FF};
const AccessGrant kAdministratorsFull{"S-1-5-32-544", 0x1F01FF};
const AccessGrant kTrustedInstallerFull{
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", 0x1F01FF};
const AccessGrant kUsersReadExecute{"S-1-5-32-545", 0x1200A9};

// The false says that an access list is present; the table's last case passes true for a file
// without one, where everyone counts as a writer.
FileSecurity ownedBySystem(std::vector<AccessGrant> grants) {
  return FileSecurity{"S-1-5-18", false, std::move(grants)};
}

TEST(ForeignWritersTest, WhoCanChangeAFile) {
  struct Case {
    const char* name;
    FileSecurity security;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"the package's access list",
       ownedBySystem({kSystemFull, kAdministratorsFull, kUsersReadExecute}),
       {}},
      {"Program Files", ownedBySystem({kTrustedInstallerFull, kSystemFull, kUsersReadExecute}), {}},
      {"a folder under the drive's root: Authenticated Users may modify",
       ownedBySystem({kSystemFull, {"S-1-5-11", 0x1301BF}}),
       {"Authenticated Users (S-1-5-11)"}},
      {"users may only add files",
       ownedBySystem({kSystemFull, {"S-1-5-32-545", 0x2}}),
       {"Users (S-1-5-32-545)"}},
      {"users may create subfolders",
       ownedBySystem({{"S-1-5-32-545", 0x4}}),
       {"Users (S-1-5-32-545)"}},
      {"users may change the access list",
       ownedBySystem({{"S-1-5-32-545", 0x40000}}),
       {"Users (S-1-5-32-545)"}},
      {"generic write", ownedBySystem({{"S-1-1-0", 0x40000000}}), {"Everyone (S-1-1-0)"}},
      {"only attributes", ownedBySystem({{"S-1-5-32-545", 0x1200A9 | 0x100 | 0x10}}), {}},
      {"owned by a user, who may rewrite the list, named once",
       FileSecurity{"S-1-5-21-1-2-3-1001",
                    false,
                    {kSystemFull, {"S-1-5-21-1-2-3-1001", 0x1F01FF}, {"S-1-5-11", 0x1301BF}}},
       {"S-1-5-21-1-2-3-1001", "Authenticated Users (S-1-5-11)"}},
      {"no access list at all",
       FileSecurity{"S-1-5-32-544", true, {}},
       {"Everyone (no access list)"}},
      // The placeholders stand for a child's creator in inheritable entries; on the folder itself
      // they match nobody.
      {"CREATOR OWNER and CREATOR GROUP",
       ownedBySystem({kSystemFull, {"S-1-3-0", kFullControl}, {"S-1-3-1", kModify}}),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(foreignWriters(c.security), c.want);
  }
}

// The executable lives in C:\svc (the fake's own path).
TEST(ImageProtectionCheckTest, AFolderUsersCanWriteIsLoggedAndWarned) {
  FakePlatform fake;
  // Only the folder is planted, so the single log line and single event below also show that the
  // executable's default security raises nothing.
  fake.fileSecurities["C:\\svc"] = ownedBySystem({kSystemFull, {"S-1-5-11", 0x1301BF}});
  checkImageProtection(fake);
  const std::string writers = "Authenticated Users (S-1-5-11)";
  EXPECT_EQ(fake.logMessages(),
            std::vector<std::string>{"service mode: C:\\svc can be changed by " + writers +
                                     ", not only by SYSTEM, Administrators or TrustedInstaller"});
  EXPECT_EQ(fake.events,
            (std::vector<FakePlatform::Event>{
                {serviceName, EventKind::kWarning, kEventImageUnprotected, {"C:\\svc", writers}}}));
}

TEST(ImageProtectionCheckTest, ProtectedFolderAndExecutableSayNothing) {
  FakePlatform fake;
  checkImageProtection(fake);
  // Both lookups are checked first, because silence would also result from a check that never
  // looked.
  EXPECT_TRUE(fake.called("fileSecurity C:\\svc"));
  EXPECT_TRUE(fake.called("fileSecurity C:\\svc\\qel-assistant-service.exe"));
  EXPECT_TRUE(fake.logMessages().empty());
  EXPECT_TRUE(fake.events.empty());
}

TEST(ImageProtectionCheckTest, AnExecutableOthersOwnIsWarnedAbout) {
  FakePlatform fake;
  // The sole grant belongs to SYSTEM, so the finding rests on ownership alone.
  fake.fileSecurities["C:\\svc\\qel-assistant-service.exe"] =
      FileSecurity{"S-1-5-21-1-2-3-1001", false, {kSystemFull}};
  checkImageProtection(fake);
  ASSERT_EQ(fake.events.size(), 1u);
  EXPECT_EQ(fake.events[0].inserts, (std::vector<std::string>{"C:\\svc\\qel-assistant-service.exe",
                                                              "S-1-5-21-1-2-3-1001"}));
}

// Unreadable security is no finding: one line says so, and no warning is raised on a guess.
TEST(ImageProtectionCheckTest, UnreadableSecurityIsLoggedOnly) {
  FakePlatform fake;
  fake.fail("fileSecurity", 5);
  checkImageProtection(fake);
  EXPECT_EQ(fake.logMessages(),
            (std::vector<std::string>{
                "service mode: reading who may change C:\\ failed: system error text 5",
                "service mode: reading who may change C:\\svc failed: system error text 5",
                "service mode: reading who may change C:\\svc\\qel-assistant-service.exe failed: "
                "system error text 5"}));
  EXPECT_TRUE(fake.events.empty());
}

// ---- The folders above the executable's ----

constexpr char kAliceSid[] = "S-1-5-21-1-2-3-1001";
const AccessGrant kAdministratorsModify{"S-1-5-32-544", kModify};
const AccessGrant kSystemModify{"S-1-5-18", kModify};
const AccessGrant kUsersRead{"S-1-5-32-545", kReadAndExecute};

// A volume's root as Windows sets it up: Administrators and SYSTEM full control, Users read and
// execute, and Authenticated Users may create folders in the root itself. (Its inheritable
// entries, such as Authenticated Users' Modify and CREATOR OWNER's Full control for what is
// created below, are no entries on the root; the placeholder is kept here all the same, since it
// matches nobody.)
FileSecurity volumeRoot() {
  return ownedBySystem({kAdministratorsFull,
                        kSystemFull,
                        kUsersRead,
                        {"S-1-5-11", FILE_ADD_SUBDIRECTORY},
                        {"S-1-3-0", kFullControl}});
}

// Program Files (x86): TrustedInstaller owns it and has full control, SYSTEM and Administrators
// may modify, Users and the application packages read and execute.
FileSecurity programFiles() {
  return FileSecurity{kTrustedInstallerFull.sid,
                      false,
                      {kTrustedInstallerFull,
                       kSystemModify,
                       kAdministratorsModify,
                       kUsersRead,
                       {"S-1-15-2-1", kReadAndExecute},
                       {"S-1-15-2-2", kReadAndExecute}}};
}

// The package's list for the install folder, D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)
// (A;OICI;0x1200a9;;;BU), and for the executable under it.
FileSecurity packageFolder() {
  return FileSecurity{"S-1-5-32-544", false, {kSystemFull, kAdministratorsFull, kUsersRead}};
}

// A folder made under the root by an administrator: it inherits Authenticated Users' Modify.
FileSecurity folderUnderRoot() {
  return ownedBySystem({kSystemFull, kAdministratorsFull, kUsersRead, {"S-1-5-11", kModify}});
}

// Who can swap a folder on the way to the executable: through a parent that lets them rename it
// away (FILE_DELETE_CHILD there, or DELETE on the folder) and create another in its place
// (FILE_ADD_SUBDIRECTORY), or that they control (owner, WRITE_DAC, WRITE_OWNER).
TEST(ImageProtectionCheckTest, TheFoldersAboveAreCheckedUpToTheRoot) {
  constexpr char kApps[] = "C:\\Apps";
  constexpr char kFolder[] = "C:\\Apps\\qel-assistant";
  constexpr char kExe[] = "C:\\Apps\\qel-assistant\\qel-assistant-service.exe";
  const std::string users = "Users (S-1-5-32-545)";
  const std::string authenticated = "Authenticated Users (S-1-5-11)";
  using Findings = std::vector<std::pair<std::string, std::string>>;  // path, accounts
  struct Case {
    const char* name;
    std::string exe;
    std::map<std::string, FileSecurity> securities;
    Findings want;
  };
  const Case cases[] = {
      {"the package's folder under Program Files (x86)",
       "C:\\Program Files (x86)\\qel-assistant\\qel-assistant-service.exe",
       {{"C:\\", volumeRoot()},
        {"C:\\Program Files (x86)", programFiles()},
        {"C:\\Program Files (x86)\\qel-assistant", packageFolder()},
        {"C:\\Program Files (x86)\\qel-assistant\\qel-assistant-service.exe", packageFolder()}},
       {}},
      {"the package's folder right under the root",
       "C:\\QEL\\qel-assistant-service.exe",
       {{"C:\\", volumeRoot()},
        {"C:\\QEL", packageFolder()},
        {"C:\\QEL\\qel-assistant-service.exe", packageFolder()}},
       {}},
      // Authenticated Users may delete C:\Apps and create folders in the root: they rename it
      // and make a C:\Apps\qel-assistant of their own.
      {"a folder under the root that keeps what it inherits",
       kExe,
       {{"C:\\", volumeRoot()}, {kApps, folderUnderRoot()}, {kFolder, packageFolder()}},
       {{kApps, authenticated}}},
      {"a parent that lets users delete and create folders in it",
       kExe,
       {{kApps, ownedBySystem({kSystemFull,
                               {"S-1-5-32-545",
                                kReadAndExecute | FILE_DELETE_CHILD | FILE_ADD_SUBDIRECTORY}})},
        {kFolder, packageFolder()}},
       {{kFolder, users}}},
      {"a parent that lets users delete what it holds but create nothing",
       kExe,
       {{"C:\\", volumeRoot()},
        {kApps,
         ownedBySystem({kSystemFull, {"S-1-5-32-545", kReadAndExecute | FILE_DELETE_CHILD}})},
        {kFolder, packageFolder()}},
       {}},
      {"a parent that lets users delete what it holds and create files only",
       kExe,
       {{kApps,
         ownedBySystem(
             {kSystemFull, {"S-1-5-32-545", kReadAndExecute | FILE_DELETE_CHILD | FILE_ADD_FILE}})},
        {kFolder, packageFolder()}},
       {}},
      {"a parent where users may only create folders",
       kExe,
       {{kApps,
         ownedBySystem({kSystemFull, {"S-1-5-32-545", kReadAndExecute | FILE_ADD_SUBDIRECTORY}})},
        {kFolder, packageFolder()}},
       {}},
      // Generic write holds FILE_ADD_SUBDIRECTORY; the folder's own DELETE lets it be renamed.
      {"generic write on the parent, one user's DELETE on the folder above the executable's",
       kExe,
       {{"C:\\", ownedBySystem({kSystemFull, {"S-1-5-32-545", GENERIC_WRITE}})},
        {kApps, ownedBySystem({kSystemFull, {kAliceSid, kReadAndExecute | DELETE}})},
        {kFolder, packageFolder()}},
       {{kApps, std::string(kAliceSid) + ", " + users}}},
      {"a parent a user owns",
       kExe,
       {{kApps, FileSecurity{kAliceSid, false, {kSystemFull}}}},
       {{kApps, kAliceSid}}},
      {"a parent whose access list users may rewrite",
       kExe,
       {{kApps, ownedBySystem({kSystemFull, {"S-1-5-32-545", kReadAndExecute | WRITE_DAC}})}},
       {{kApps, users}}},
      {"a root whose owner everyone may take",
       kExe,
       {{"C:\\", ownedBySystem({kSystemFull, {"S-1-1-0", WRITE_OWNER}})}},
       {{"C:\\", "Everyone (S-1-1-0)"}}},
      // Everyone controls the root, and so may also swap what it holds.
      {"generic all for everyone on the root",
       kExe,
       {{"C:\\", ownedBySystem({kSystemFull, {"S-1-1-0", GENERIC_ALL}})}},
       {{"C:\\", "Everyone (S-1-1-0)"}, {kApps, "Everyone (S-1-1-0)"}}},
      {"a parent without an access list under the usual root",
       kExe,
       {{"C:\\", volumeRoot()}, {kApps, FileSecurity{"S-1-5-18", true, {}}}},
       {{kApps, "Everyone (no access list), " + authenticated}}},
      // One line for the folder, whatever made it changeable: its own list and its parent's.
      {"the executable's folder open to users, and swappable through its parent",
       kExe,
       {{kApps,
         ownedBySystem({kSystemFull, {"S-1-5-11", FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD}})},
        {kFolder, ownedBySystem({kSystemFull, {"S-1-5-32-545", kModify}})}},
       {{kFolder, authenticated + ", " + users}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    fake.exePath = c.exe;
    fake.fileSecurities = c.securities;
    checkImageProtection(fake);
    Findings found;
    for (const FakePlatform::Event& event : fake.events) {
      EXPECT_EQ(event.kind, EventKind::kWarning);
      EXPECT_EQ(event.id, kEventImageUnprotected);
      ASSERT_EQ(event.inserts.size(), 2u);
      found.emplace_back(event.inserts[0], event.inserts[1]);
    }
    EXPECT_EQ(found, c.want);
    EXPECT_EQ(fake.logMessages().size(), c.want.size());
  }
}

TEST(ImageProtectionCheckTest, EveryFolderFromTheRootDownIsRead) {
  FakePlatform fake;
  fake.exePath = "C:\\a\\b\\c\\qel-assistant-service.exe";
  checkImageProtection(fake);
  EXPECT_EQ(fake.callsWithPrefix("fileSecurity "),
            (std::vector<std::string>{"fileSecurity C:\\", "fileSecurity C:\\a",
                                      "fileSecurity C:\\a\\b", "fileSecurity C:\\a\\b\\c",
                                      "fileSecurity C:\\a\\b\\c\\qel-assistant-service.exe"}));
}

// A folder above whose security cannot be read is logged; nothing is concluded about it or the
// folder below it through it, and the rest is still checked.
TEST(ImageProtectionCheckTest, AnUnreadableFolderAboveIsLoggedAndTheRestStillChecked) {
  FakePlatform fake;
  fake.exePath = "C:\\Apps\\qel-assistant\\qel-assistant-service.exe";
  // Would let users swap the folder below, and the folder below's own DELETE for users too.
  fake.fileSecurities["C:\\"] =
      ownedBySystem({kSystemFull, {"S-1-5-32-545", FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD}});
  fake.fileSecurities["C:\\Apps\\qel-assistant\\qel-assistant-service.exe"] =
      FileSecurity{kAliceSid, false, {kSystemFull}};
  fake.pass("fileSecurity", 1);
  fake.fail("fileSecurity", 5, 1);  // C:\Apps
  checkImageProtection(fake);
  const std::string exe = "C:\\Apps\\qel-assistant\\qel-assistant-service.exe";
  EXPECT_EQ(fake.logMessages(),
            (std::vector<std::string>{
                "service mode: reading who may change C:\\Apps failed: system error text 5",
                "service mode: " + exe + " can be changed by " + kAliceSid +
                    ", not only by SYSTEM, Administrators or TrustedInstaller"}));
  ASSERT_EQ(fake.events.size(), 1u);
  EXPECT_EQ(fake.events[0].inserts, (std::vector<std::string>{exe, kAliceSid}));
}

// Paths of another form end at their own root.
TEST(ImageProtectionCheckTest, TheChainEndsAtTheRootOfEachPathForm) {
  struct Case {
    const char* exe;
    std::vector<std::string> reads;
  };
  const Case cases[] = {
      {"D:\\svc\\x.exe", {"D:\\", "D:\\svc", "D:\\svc\\x.exe"}},
      {"C:\\x.exe", {"C:\\", "C:\\x.exe"}},
      {"\\\\host\\share\\svc\\x.exe",
       {"\\\\host\\share\\", "\\\\host\\share\\svc", "\\\\host\\share\\svc\\x.exe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    FakePlatform fake;
    fake.exePath = c.exe;
    checkImageProtection(fake);
    std::vector<std::string> reads;
    for (const std::string& call : fake.callsWithPrefix("fileSecurity ")) {
      reads.push_back(call.substr(std::string("fileSecurity ").size()));
    }
    EXPECT_EQ(reads, c.reads);
  }
}

}  // namespace
}  // namespace qel
