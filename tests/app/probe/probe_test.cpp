// The main application probe: registry command, install sources, path resolution, version and
// its cache.
#include "app/probe/probe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/endpoints/endpoints.hpp"
#include "app/names.hpp"
#include "base/text.hpp"
#include "support/fake_platform.hpp"
#include "support/gate.hpp"

namespace qel {
namespace {

using test::FakeFile;
using test::FakePlatform;

using test::FakeFile;
using test::FakePlatform;

constexpr char kSiblingExe[] = "C:\\svc\\qel-assistant.exe";  // next to the fake's own exe

// Takes the conversion result's value without checking it for failure, so callers must pass valid
// UTF-8.
std::u16string u16(const std::string& s) { return utf8ToUtf16(s).value; }

// Each 32-bit argument packs two version parts, the higher one in the upper 16 bits: ms 0x00010002
// and ls 0x00030004 stand for 1.2.3.4. The signature is set because formatFileVersion answers an
// empty text without it.
FixedFileInfo versionInfo(uint32_t ms, uint32_t ls) {
  FixedFileInfo info;
  info.Signature = 0xFEEF04BD;
  info.FileVersionMS = ms;
  info.FileVersionLS = ls;
  return info;
}

// The modification time is a parameter because VersionCache uses it to decide whether a stored
// version still holds. The cache tests change it separately from the version.
FakeFile versionedFile(uint32_t ms, uint32_t ls, int64_t modifiedTime) {
  FakeFile f;
  f.version = versionInfo(ms, ls);
  f.modifiedTime = modifiedTime;
  return f;
}

// A value that starts with a closed pair of quotes yields the text between them. Otherwise the
// value is cut at its first space, which is why the unquoted Program Files path comes back as
// C:\Program. An unclosed quote falls under the second rule and stays part of the result.
TEST(ProbeParse, RegistryCommand) {
  struct Case {
    std::string value, want;
  };
  const Case cases[] = {
      {"\"C:\\Program Files\\QEL\\qel-assistant.exe\" \"%1\"",
       "C:\\Program Files\\QEL\\qel-assistant.exe"},
      {"C:\\QEL\\qel-assistant.exe --url \"%1\"", "C:\\QEL\\qel-assistant.exe"},
      {"C:\\Program Files\\QEL\\qel-assistant.exe \"%1\"", "C:\\Program"},
      {"C:\\QEL\\qel-assistant.exe", "C:\\QEL\\qel-assistant.exe"},
      // An unclosed quote is kept.
      {"\"C:\\QEL\\qel-assistant.exe %1", "\"C:\\QEL\\qel-assistant.exe"},
      {"\"C:\\QEL\\qel-assistant.exe", "\"C:\\QEL\\qel-assistant.exe"},
      {"\"", "\""},
      // Empty quotes answer the empty text between them.
      {"\"\"", ""},
      {"\"\" \"%1\"", ""},
      // Unicode white space around the value is trimmed; only a space separates.
      {" \t\r\n\"C:\\a\\b.exe\" \"%1\"\r\n ", "C:\\a\\b.exe"},
      {"\xE3\x80\x80"
       "C:\\a\\b.exe\xC2\xA0",
       "C:\\a\\b.exe"},
      {"C:\\a\\b.exe\t--x", "C:\\a\\b.exe\t--x"},
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Names the failing input in the output, since the loop runs every case through the same
    // assertion.
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parseRegistryCommand(c.value), c.want);
  }
}

class ProbeRegistry : public ::testing::Test {
 protected:
  // Writes UTF-16 units straight into the fake's registry map, so a test can store a value with a
  // NUL in the middle of it.
  void setRaw(RegRoot root, std::u16string value) {
    platform_.registry[{root, u16(appSchemeCommandKey)}] = std::move(value);
  }
  // Picks the registry queries out of the fake's call log, in the order they were made. Comparing
  // the whole list shows which roots were asked and also which were not.
  std::vector<std::string> registryReads() const {
    std::vector<std::string> reads;
    for (const auto& c : platform_.calls)
      if (c.rfind("regQuery", 0) == 0) reads.push_back(c);
    return reads;
  }
  FakePlatform platform_;
};

TEST_F(ProbeRegistry, CurrentUserIsAskedFirst) {
  platform_.setRegistry(RegRoot::CurrentUser, appSchemeCommandKey, "\"C:\\cu\\a.exe\" \"%1\"");
  platform_.setRegistry(RegRoot::LocalMachine, appSchemeCommandKey, "\"C:\\lm\\a.exe\" \"%1\"");
  EXPECT_EQ(findMainAppExe(platform_), "C:\\cu\\a.exe");
  // Both roots hold a value, so a log with the HKCU query alone proves that the lookup stopped at
  // the first root that answered.
  EXPECT_EQ(registryReads(), std::vector<std::string>{"regQuery HKCU"});
}

// An empty value is still a value: the search ends there and answers empty text, although HKLM
// names an executable. Falling through on empty text instead of on a missing value would break
// this.
TEST_F(ProbeRegistry, FoundEmptyCurrentUserValueIsFinal) {
  platform_.setRegistry(RegRoot::CurrentUser, appSchemeCommandKey, "");
  platform_.setRegistry(RegRoot::LocalMachine, appSchemeCommandKey, "C:\\lm\\a.exe");
  EXPECT_EQ(findMainAppExe(platform_), "");
  EXPECT_EQ(registryReads(), std::vector<std::string>{"regQuery HKCU"});
}

TEST_F(ProbeRegistry, LocalMachineWhenCurrentUserHasNone) {
  platform_.setRegistry(RegRoot::LocalMachine, appSchemeCommandKey, "C:\\lm\\a.exe \"%1\"");
  EXPECT_EQ(findMainAppExe(platform_), "C:\\lm\\a.exe");
  // The order matters as well as the content: HKLM is asked after HKCU turned out to have no
  // value.
  EXPECT_EQ(registryReads(), (std::vector<std::string>{"regQuery HKCU", "regQuery HKLM"}));
}

TEST_F(ProbeRegistry, NothingRegistered) { EXPECT_EQ(findMainAppExe(platform_), ""); }

TEST_F(ProbeRegistry, ValueIsCutAtItsFirstNulAndConverted) {
  // The NUL is added as a one-character string because a literal converted to a string ends at its
  // first NUL, which would drop the second path before the test began.
  setRaw(RegRoot::CurrentUser,
         u"\"C:\\\x7A0B\x5E8F\\a.exe\"" + std::u16string(1, u'\0') + u"\"C:\\x.exe\"");
  // The two characters U+7A0B and U+5E8F come back as three UTF-8 bytes each, E7 A8 8B and E5 BA
  // 8F. The quotes are still there, since regQueryDefault does not parse the command;
  // findMainAppExe does that below.
  EXPECT_EQ(regQueryDefault(platform_, RegRoot::CurrentUser, appSchemeCommandKey),
            "\"C:\\\xE7\xA8\x8B\xE5\xBA\x8F\\a.exe\"");
  EXPECT_EQ(findMainAppExe(platform_), "C:\\\xE7\xA8\x8B\xE5\xBA\x8F\\a.exe");
  // A missing value is nullopt rather than empty text. The lookup needs this difference to decide
  // whether to go on to the next root.
  EXPECT_EQ(regQueryDefault(platform_, RegRoot::LocalMachine, appSchemeCommandKey), std::nullopt);
}

// The file beside the running executable is tried first, then the registered command. A candidate
// counts if it exists as a file, and a failed probe reports an empty path. The choice between HKCU
// and HKLM depends on which value exists, not on whether its file does, so a stale HKCU entry ends
// in "not installed" even with a good HKLM one.
TEST(ProbeInstalled, Sources) {
  enum class Sibling { None, File, Directory };
  struct Case {
    const char* name;
    Sibling sibling;
    // nullopt leaves the value out of the registry altogether, which is not the same as
    // registering an empty text.
    std::optional<std::string> hkcu, hklm;
    std::vector<std::string> existing;  // other files that exist
    bool wantInstalled;
    std::string wantPath;
  };
  const std::string programFiles = "C:\\Program Files\\QEL\\qel-assistant.exe";
  const Case cases[] = {
      {"beside this exe wins over the registry",
       Sibling::File,
       "\"C:\\cu\\a.exe\"",
       std::nullopt,
       {"C:\\cu\\a.exe"},
       true,
       kSiblingExe},
      {"beside this exe, nothing registered",
       Sibling::File,
       std::nullopt,
       std::nullopt,
       {},
       true,
       kSiblingExe},
      {"a directory beside this exe does not count",
       Sibling::Directory,
       "\"C:\\cu\\a.exe\"",
       std::nullopt,
       {"C:\\cu\\a.exe"},
       true,
       "C:\\cu\\a.exe"},
      {"quoted registration",
       Sibling::None,
       "\"" + programFiles + "\" \"%1\"",
       std::nullopt,
       {programFiles},
       true,
       programFiles},
      {"unquoted path with a space is cut and missing",
       Sibling::None,
       programFiles + " \"%1\"",
       std::nullopt,
       {programFiles},
       false,
       ""},
      {"HKCU naming a missing file hides HKLM",
       Sibling::None,
       "\"C:\\gone\\a.exe\"",
       "\"C:\\lm\\a.exe\"",
       {"C:\\lm\\a.exe"},
       false,
       ""},
      {"HKLM when HKCU has none",
       Sibling::None,
       std::nullopt,
       "\"C:\\lm\\a.exe\" \"%1\"",
       {"C:\\lm\\a.exe"},
       true,
       "C:\\lm\\a.exe"},
      {"a relative registration is used as found",
       Sibling::None,
       "a.exe \"%1\"",
       std::nullopt,
       {"a.exe"},
       true,
       "a.exe"},
      {"nothing at all", Sibling::None, std::nullopt, std::nullopt, {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case keeps files and registry values of one case from leaking into the
    // next.
    FakePlatform platform;
    if (c.sibling == Sibling::File) platform.addFile(kSiblingExe);
    // Puts a directory at the very path where the executable is expected, so a check for mere
    // existence would wrongly accept it.
    if (c.sibling == Sibling::Directory) platform.directories.insert(kSiblingExe);
    if (c.hkcu) platform.setRegistry(RegRoot::CurrentUser, appSchemeCommandKey, *c.hkcu);
    if (c.hklm) platform.setRegistry(RegRoot::LocalMachine, appSchemeCommandKey, *c.hklm);
    for (const auto& path : c.existing) platform.addFile(path);
    const InstallProbe probe = isInstalled(platform);
    EXPECT_EQ(probe.installed, c.wantInstalled);
    EXPECT_EQ(probe.path, c.wantPath);
  }
}

TEST(ProbeInstalled, RegistryWhenOwnPathIsUnknown) {
  FakePlatform platform;
  // Without its own path the probe has no place to look for a neighbouring file. That must not end
  // the search: the registry is still consulted.
  platform.exePath.reset();
  platform.setRegistry(RegRoot::CurrentUser, appSchemeCommandKey, "\"C:\\cu\\a.exe\"");
  platform.addFile("C:\\cu\\a.exe");
  const InstallProbe probe = isInstalled(platform);
  EXPECT_TRUE(probe.installed);
  EXPECT_EQ(probe.path, "C:\\cu\\a.exe");
}

TEST(ProbeResolveAbs, QuotesAndFallback) {
  FakePlatform platform;
  EXPECT_EQ(resolveAbs(platform, "\"C:\\a\\b.exe\""), "C:\\a\\b.exe");
  EXPECT_EQ(resolveAbs(platform, "\"\"rel\\b.exe\"\"\""), "C:\\work\\rel\\b.exe");
  EXPECT_EQ(resolveAbs(platform, "rel\\\"b\".exe"), "C:\\work\\rel\\\"b\".exe");  // inner kept
  platform.fail("absolutePath", 3);
  EXPECT_EQ(resolveAbs(platform, "\"rel\\b.exe\""), "rel\\b.exe");
  EXPECT_EQ(resolveAbs(platform, "\"\"\""), "");
}

// Each 32-bit half is split into two unsigned 16-bit parts: 0x80017FFF gives 32769 and 32767. A
// signed or wrongly masked split would show up in the cases with high bits set.
TEST(ProbeVersion, Format) {
  struct Case {
    const char* name;
    FixedFileInfo info;
    std::string want;
  };
  FixedFileInfo badSignature = versionInfo(0x00010002, 0x00030004);
  // One less than the expected signature, with otherwise valid numbers, so the empty answer can
  // come from the signature check alone.
  badSignature.Signature = 0xFEEF04BC;
  FixedFileInfo productDiffers = versionInfo(0x00010001, 0x00000000);
  productDiffers.ProductVersionMS = 0x00090009;
  productDiffers.ProductVersionLS = 0x00090009;
  const Case cases[] = {
      {"ordinary", versionInfo(0x00010002, 0x00030004), "1.2.3.4"},
      {"all parts at their maximum", versionInfo(0xFFFFFFFF, 0xFFFFFFFF),
       "65535.65535.65535.65535"},
      {"high bit of each half", versionInfo(0x80008000, 0x80017FFF), "32768.32768.32769.32767"},
      {"zero", versionInfo(0, 0), "0.0.0.0"},
      {"product version is not used", productDiffers, "1.1.0.0"},
      {"bad signature", badSignature, ""},
      {"no signature", FixedFileInfo{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatFileVersion(c.info), c.want);
  }
}

// A file without version information and a file that does not exist both answer empty text, so
// callers cannot tell the two apart from this result.
TEST(ProbeVersion, ReadFromResource) {
  FakePlatform platform;
  platform.addFile("C:\\a\\v.exe", versionedFile(0x00010001, 0x00020003, 1));
  platform.addFile("C:\\a\\plain.exe");
  EXPECT_EQ(readExeVersion(platform, "C:\\a\\v.exe"), "1.1.2.3");
  EXPECT_EQ(readExeVersion(platform, "C:\\a\\plain.exe"), "");
  EXPECT_EQ(readExeVersion(platform, "C:\\a\\missing.exe"), "");
}

class ProbeVersionCache : public ::testing::Test {
 protected:
  static constexpr char kPath[] = "C:\\app\\qel-assistant.exe";

  // Counts log entries equal to the operation name plus this path, so reads of other files do not
  // disturb the number. A cache hit shows as an unchanged count.
  int reads(const std::string& path = kPath) const {
    return static_cast<int>(
        std::count(platform_.calls.begin(), platform_.calls.end(), "readFixedFileInfo " + path));
  }

  FakePlatform platform_;
  VersionCache cache_;
};

TEST_F(ProbeVersionCache, VersionedFileIsReadOncePerChange) {
  platform_.addFile(kPath, versionedFile(0x00010000, 0x00000000, 100));
  EXPECT_EQ(cache_.get(platform_, kPath), "1.0.0.0");
  EXPECT_EQ(cache_.get(platform_, kPath), "1.0.0.0");
  EXPECT_EQ(reads(), 1);

  // Same modification time: the cached version stands even though the resource differs.
  platform_.files[kPath].version = versionInfo(0x00020000, 0);
  EXPECT_EQ(cache_.get(platform_, kPath), "1.0.0.0");
  EXPECT_EQ(reads(), 1);

  // Moving the time from 100 to 101 makes the stored entry stale, so the next lookup reads the
  // changed resource and the one after it is served from the cache again.
  platform_.files[kPath].modifiedTime = 101;
  EXPECT_EQ(cache_.get(platform_, kPath), "2.0.0.0");
  EXPECT_EQ(cache_.get(platform_, kPath), "2.0.0.0");
  EXPECT_EQ(reads(), 2);
}

// An empty version is not remembered, so each of the three lookups goes back to the file.
TEST_F(ProbeVersionCache, UnversionedFileIsReadEveryTime) {
  platform_.addFile(kPath, FakeFile{});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cache_.get(platform_, kPath), "");
  EXPECT_EQ(reads(), 3);

  // Replaced by a file that carries a version.
  platform_.addFile(kPath, versionedFile(0x00010001, 0, 7));
  EXPECT_EQ(cache_.get(platform_, kPath), "1.1.0.0");
  EXPECT_EQ(cache_.get(platform_, kPath), "1.1.0.0");
  EXPECT_EQ(reads(), 4);
}

// The cache holds a single entry, so looking up the second path pushes out the first, which has to
// be read again. Both files share the modification time 5, leaving the path as the only thing that
// can tell them apart.
TEST_F(ProbeVersionCache, OneEntryKeyedByExactPath) {
  const std::string other = "C:\\APP\\qel-assistant.exe";  // another path, byte for byte
  platform_.addFile(kPath, versionedFile(0x00010000, 0, 5));
  platform_.addFile(other, versionedFile(0x00030000, 0, 5));
  EXPECT_EQ(cache_.get(platform_, kPath), "1.0.0.0");
  EXPECT_EQ(cache_.get(platform_, other), "3.0.0.0");
  EXPECT_EQ(cache_.get(platform_, kPath), "1.0.0.0");
  EXPECT_EQ(reads(kPath), 2);
  EXPECT_EQ(reads(other), 1);
}

TEST_F(ProbeVersionCache, AttributesFailureLeavesCacheUntouched) {
  platform_.addFile(kPath, versionedFile(0x00010000, 0, 5));
  EXPECT_EQ(cache_.get(platform_, kPath), "1.0.0.0");

  platform_.fail("fileAttributes", 5);
  EXPECT_EQ(cache_.get(platform_, kPath), "");
  EXPECT_EQ(cache_.get(platform_, "C:\\missing.exe"), "");
  platform_.clearFailures();

  EXPECT_EQ(cache_.get(platform_, kPath), "1.0.0.0");
  EXPECT_EQ(reads(), 1);
  EXPECT_EQ(reads("C:\\missing.exe"), 0);
}

// A version read that waits until released, so a second lookup can start during the first.
class BlockingVersionPlatform : public FakePlatform {
 public:
  Result<std::optional<FixedFileInfo>> readFixedFileInfo(const std::string& path) override {
    {
      std::unique_lock<std::mutex> l(gate_);
      inRead_ = true;
      changed_.notify_all();
      // Waiting gives up the mutex, which lets waitUntilInRead and release take it meanwhile. The
      // flag stays set after release, so later reads pass straight through.
      changed_.wait(l, [&] { return released_; });
    }
    return FakePlatform::readFixedFileInfo(path);
  }
  void waitUntilInRead() {
    std::unique_lock<std::mutex> l(gate_);
    // The flag is checked before sleeping, so this returns at once if the read began earlier and
    // its notification has already passed.
    changed_.wait(l, [&] { return inRead_; });
  }
  void release() {
    std::lock_guard<std::mutex> l(gate_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex gate_;
  std::condition_variable changed_;
  bool inRead_ = false;
  bool released_ = false;
};

TEST(ProbeVersionCacheConcurrency, LookupWaitsForTheReadInProgress) {
  BlockingVersionPlatform platform;
  const std::string path = "C:\\app\\qel-assistant.exe";
  platform.addFile(path, versionedFile(0x00010002, 0x00030004, 9));
  VersionCache cache;
  std::string first, second;
  std::thread a([&] { first = cache.get(platform, path); });
  // The second thread must not start until the first is inside the read; otherwise the two lookups
  // might simply run one after the other and prove nothing.
  platform.waitUntilInRead();
  std::thread b([&] { second = cache.get(platform, path); });
  // Give a lookup that skipped the lock the chance to start a second read.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  platform.release();
  a.join();
  b.join();
  EXPECT_EQ(first, "1.2.3.4");
  EXPECT_EQ(second, "1.2.3.4");
  // The log is examined after both threads have been joined. One entry means the second lookup
  // waited and then used the version stored by the first.
  EXPECT_EQ(std::count(platform.calls.begin(), platform.calls.end(), "readFixedFileInfo " + path),
            1);
}

// A version read that waits until released, for one path only.
class OneBlockedFilePlatform : public FakePlatform {
 public:
  explicit OneBlockedFilePlatform(std::string blocked) : blocked_(std::move(blocked)) {}
  Result<std::optional<FixedFileInfo>> readFixedFileInfo(const std::string& path) override {
    if (path == blocked_) {
      // A promise can be set once, so a second read of the blocked path would throw. Tests using
      // this class must let that file be read a single time.
      entered.set_value();
      gate.wait();
    }
    return FakePlatform::readFixedFileInfo(path);
  }
  std::promise<void> entered;  // set once the blocked read has begun
  test::Gate gate;

 private:
  const std::string blocked_;
};

// A user can hold a version read of a file they control (an opportunistic lock on their own
// file, say): that read keeps their own pings waiting, never another user's.
TEST(ProbeVersionCacheGlobal, AUsersHeldVersionReadHoldsUpNoOtherUsersPing) {
  const std::string bobsExe = "C:\\Users\\bob\\qel-assistant.exe";
  const std::string machineExe = "C:\\Program Files\\qel\\qel-assistant.exe";
  OneBlockedFilePlatform platform(bobsExe);
  // Ties session 2 to a user SID, under which that user's registration is stored in the next line.
  // The two requesters thus end up at different executables.
  platform.sessionUserSids = {{2, "S-1-5-21-2"}};
  platform.setRegistry(RegRoot::Users, std::string("S-1-5-21-2\\") + appSchemeCommandKey,
                       "\"" + bobsExe + "\"");
  platform.setRegistry(RegRoot::LocalMachine, appSchemeCommandKey, "\"" + machineExe + "\"");
  platform.addFile(bobsExe, versionedFile(0x00020000, 0x00000000, 5));
  platform.addFile(machineExe, versionedFile(0x00010000, 0x00000000, 6));
  PingProbes probes(platform);

  std::future<pingResp> bobs =
      std::async(std::launch::async, [&] { return probes.get(Requester::inSession(2)); });
  platform.entered.get_future().wait();
  std::future<pingResp> others =
      std::async(std::launch::async, [&] { return probes.get(Requester::processUser()); });
  // Bounded, so that a regression fails the test instead of hanging the suite.
  const bool othersAnswered =
      others.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Opened before the assertion on purpose. A failed ASSERT leaves the function, and the
  // destructors of futures from std::async wait for their tasks, so a closed gate would hang the
  // test there.
  platform.gate.open();
  ASSERT_TRUE(othersAnswered);
  EXPECT_EQ(others.get().Version, "1.0.0.0");
  EXPECT_EQ(bobs.get().Version, "2.0.0.0");
}

// Each probe owns its cache: the pings of one share it, a second probe (another app instance)
// reads for itself.
TEST(ProbeVersionCacheGlobal, GetVersionUsesTheSharedCache) {
  FakePlatform platform;
  const std::string path = "C:\\svc\\qel-assistant.exe";  // next to the fake's own exe
  platform.addFile(path, versionedFile(0x00040003, 0x00020001, 3));
  // Counts afresh on each call, so the expectations below see the log as it stands at that moment.
  const auto reads = [&] {
    return std::count(platform.calls.begin(), platform.calls.end(), "readFixedFileInfo " + path);
  };
  PingProbes first(platform);
  EXPECT_EQ(first.get(std::nullopt).Version, "4.3.2.1");
  EXPECT_EQ(first.get(std::nullopt).Version, "4.3.2.1");
  EXPECT_EQ(reads(), 1);

  PingProbes second(platform);
  EXPECT_EQ(second.get(std::nullopt).Version, "4.3.2.1");
  EXPECT_EQ(reads(), 2);
  EXPECT_EQ(first.get(std::nullopt).Version, "4.3.2.1");
  // The second probe's read neither replaced nor invalidated what the first one had stored, so the
  // total stays at two.
  EXPECT_EQ(reads(), 2);
}

// The executable does not move while it runs: a probe looks up its own path once, when it is
// made, and the pings after that only check the file beside it.
TEST(ProbeVersionCacheGlobal, PingsUseThePlaceBesideTheExecutableFoundAtStart) {
  FakePlatform platform;
  platform.addFile(kSiblingExe, versionedFile(0x00010000, 0x00000000, 3));
  PingProbes probes(platform);
  platform.exePath.reset();  // any later lookup would fail
  const pingResp answer = probes.get(std::nullopt);
  EXPECT_TRUE(answer.Installed);
  EXPECT_EQ(answer.Version, "1.0.0.0");

  PingProbes unknownPlace(platform);  // made while its own path cannot be read
  // The path becomes readable again and the file beside it exists, yet the probe made without a
  // path does not look again. With nothing registered either, it answers "not installed".
  platform.exePath = "C:\\svc\\qel-assistant-service.exe";
  EXPECT_FALSE(unknownPlace.get(std::nullopt).Installed);
}

}  // namespace
}  // namespace qel
