// The check at service start of who may change the executable and its folder.
#include "service/image_protection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/events.hpp"
#include "support/fake_platform.hpp"

namespace qel {
namespace {

using test::FakePlatform;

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
  // The masks decide the outcome bit by bit. 0x1301BF contains 0x2 and 0x4, the bits of the
  // add-files and create-subfolders cases, so it is reported. 0x1200A9 contains neither, and
  // adding 0x100 and 0x10 for attributes still reports nobody.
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
  };
  // The comparison covers order as well: a foreign owner comes first, then the grants in list
  // order, and an account that is both owner and grantee appears once.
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
  // The failure applies to both lookups: an unreadable folder does not keep the executable from
  // being tried.
  fake.fail(test::FakeOp::fileSecurity, 5);
  checkImageProtection(fake);
  EXPECT_EQ(fake.logMessages(),
            (std::vector<std::string>{
                "service mode: reading who may change C:\\svc failed: system error text 5",
                "service mode: reading who may change C:\\svc\\qel-assistant-service.exe failed: "
                "system error text 5"}));
  EXPECT_TRUE(fake.events.empty());
}

}  // namespace
}  // namespace qel
