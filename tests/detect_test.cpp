/*
 * Checks how the main app is located, how its version is read and cached, how its processes are
 * found and ended, and how it is launched. Everything runs against a FakePlatform: a test fills in
 * its registry, files, processes and sessions, calls one function, then compares both the answer
 * and the recorded list of platform calls. That list matters because the order of lookups and of
 * handle releases is part of the behaviour under test. Two things outlive a single fake, the
 * runningAsService flag and the process-wide version cache, so tests that touch them restore the
 * flag or use a path of their own.
 */
#include "detect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.hpp"
#include "shared.hpp"
#include "text.hpp"

namespace qel {
namespace {

using test::FakeFile;
using test::FakePlatform;

constexpr char kSiblingExe[] = "C:\\svc\\qel-assistant.exe";  // next to the fake's own exe
constexpr char kLogPath[] = "C:\\ProgramData\\qel-assistant\\qel-assistant-service.log";

// Takes the converted value without looking at the error, so it suits only text that is known to
// convert. Text with a NUL in it does not: utf8ToUtf16 refuses it.
std::u16string u16(const std::string& s) { return utf8ToUtf16(s).value; }

// Each 32-bit argument carries two 16-bit parts, high half first, so versionInfo(0x00010002,
// 0x00030004) formats as 1.2.3.4. The signature has to be set as well, because formatFileVersion
// answers empty text without it.
FixedFileInfo versionInfo(uint32_t ms, uint32_t ls) {
  FixedFileInfo info;
  info.Signature = 0xFEEF04BD;
  info.FileVersionMS = ms;
  info.FileVersionLS = ls;
  return info;
}

// The modification time is a parameter because VersionCache compares it to decide whether a cached
// version still stands.
FakeFile versionedFile(uint32_t ms, uint32_t ls, int64_t modifiedTime) {
  FakeFile f;
  f.version = versionInfo(ms, ls);
  f.modifiedTime = modifiedTime;
  return f;
}

// A log that was never written reads as empty text, so a test can assert that nothing was logged
// without first checking that the file exists.
std::string logText(FakePlatform& platform) {
  auto it = platform.files.find(kLogPath);
  return it == platform.files.end() ? "" : it->second.contents;
}

// ---- Probe ----

TEST(ProbeParse, RegistryCommand) {
  // The value is trimmed first. If it then opens with a quote that is closed later, the answer is
  // the text between the two; otherwise it is everything before the first space. An unquoted path
  // under Program Files is therefore cut to C:\Program, and a tab does not end the path.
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
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parseRegistryCommand(c.value), c.want);
  }
}

class ProbeRegistry : public ::testing::Test {
 protected:
  // Stores the UTF-16 value as given, which lets a test put a NUL inside it.
  void setRaw(RegRoot root, std::u16string value) {
    platform_.registry[{root, u16(appSchemeCommandKey)}] = std::move(value);
  }
  // Keeps only the registry queries, in call order, so a test can tell which roots were asked and
  // in what sequence. Calling rfind with position 0 can match only at the start of the string,
  // which makes it a prefix test.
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
  // The list holds one entry although both roots have a value: once the current user's value is
  // found, the local machine's is not read at all.
  EXPECT_EQ(registryReads(), std::vector<std::string>{"regQuery HKCU"});
}

// A value that exists but is empty differs from one that is absent. It ends the search with an
// empty answer, and the usable HKLM path set here is never consulted.
TEST_F(ProbeRegistry, FoundEmptyCurrentUserValueIsFinal) {
  platform_.setRegistry(RegRoot::CurrentUser, appSchemeCommandKey, "");
  platform_.setRegistry(RegRoot::LocalMachine, appSchemeCommandKey, "C:\\lm\\a.exe");
  EXPECT_EQ(findMainAppExe(platform_), "");
  EXPECT_EQ(registryReads(), std::vector<std::string>{"regQuery HKCU"});
}

TEST_F(ProbeRegistry, LocalMachineWhenCurrentUserHasNone) {
  platform_.setRegistry(RegRoot::LocalMachine, appSchemeCommandKey, "C:\\lm\\a.exe \"%1\"");
  EXPECT_EQ(findMainAppExe(platform_), "C:\\lm\\a.exe");
  EXPECT_EQ(registryReads(), (std::vector<std::string>{"regQuery HKCU", "regQuery HKLM"}));
}

TEST_F(ProbeRegistry, NothingRegistered) { EXPECT_EQ(findMainAppExe(platform_), ""); }

TEST_F(ProbeRegistry, ValueIsCutAtItsFirstNulAndConverted) {
  // The NUL is joined on as a one-character string of its own, because a literal with a NUL inside
  // it would end there when read through a pointer. The second path after it must not show up in
  // the result.
  setRaw(RegRoot::CurrentUser,
         u"\"C:\\\x7A0B\x5E8F\\a.exe\"" + std::u16string(1, u'\0') + u"\"C:\\x.exe\"");
  EXPECT_EQ(regQueryDefault(platform_, RegRoot::CurrentUser, appSchemeCommandKey),
            "\"C:\\\xE7\xA8\x8B\xE5\xBA\x8F\\a.exe\"");
  EXPECT_EQ(findMainAppExe(platform_), "C:\\\xE7\xA8\x8B\xE5\xBA\x8F\\a.exe");
  // An absent value answers nullopt, not empty text. The HKCU before HKLM rule depends on that
  // difference.
  EXPECT_EQ(regQueryDefault(platform_, RegRoot::LocalMachine, appSchemeCommandKey), std::nullopt);
}

TEST(ProbeInstalled, Sources) {
  // A directory is a case of its own because a path can exist beside this exe without being a file
  // that could be started.
  enum class Sibling { None, File, Directory };
  struct Case {
    const char* name;
    Sibling sibling;
    std::optional<std::string> hkcu, hklm;
    std::vector<std::string> existing;  // other files that exist
    bool wantInstalled;
    std::string wantPath;
  };
  const std::string programFiles = "C:\\Program Files\\QEL\\qel-assistant.exe";
  // The sibling file is tried first and then the single registry answer, which counts only if it
  // names an existing file. A stale HKCU entry does not fall through to HKLM, even when HKLM names
  // a file that exists. In the unquoted row the real file exists too, but the path looked up is
  // the cut C:\Program, so the app counts as not installed.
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
    FakePlatform platform;
    if (c.sibling == Sibling::File) platform.addFile(kSiblingExe);
    if (c.sibling == Sibling::Directory) platform.directories.insert(kSiblingExe);
    if (c.hkcu) platform.setRegistry(RegRoot::CurrentUser, appSchemeCommandKey, *c.hkcu);
    if (c.hklm) platform.setRegistry(RegRoot::LocalMachine, appSchemeCommandKey, *c.hklm);
    // The registered paths are not created by setRegistry, so a row that leaves this list short
    // describes a registration whose file is gone.
    for (const auto& path : c.existing) platform.addFile(path);
    const InstallProbe probe = isInstalled(platform);
    EXPECT_EQ(probe.installed, c.wantInstalled);
    EXPECT_EQ(probe.path, c.wantPath);
  }
}

TEST(ProbeInstalled, RegistryWhenOwnPathIsUnknown) {
  FakePlatform platform;
  // With no path for the running exe there is no directory to look for a sibling in. The probe has
  // to carry on to the registry instead of giving up.
  platform.exePath.reset();
  platform.setRegistry(RegRoot::CurrentUser, appSchemeCommandKey, "\"C:\\cu\\a.exe\"");
  platform.addFile("C:\\cu\\a.exe");
  const InstallProbe probe = isInstalled(platform);
  EXPECT_TRUE(probe.installed);
  EXPECT_EQ(probe.path, "C:\\cu\\a.exe");
}

// Quotes are stripped from both ends however many there are, and the two ends need not match: two
// in front and three behind still leave rel\b.exe. What remains is made absolute, here against
// C:\work.
TEST(ProbeResolveAbs, QuotesAndFallback) {
  FakePlatform platform;
  EXPECT_EQ(resolveAbs(platform, "\"C:\\a\\b.exe\""), "C:\\a\\b.exe");
  EXPECT_EQ(resolveAbs(platform, "\"\"rel\\b.exe\"\"\""), "C:\\work\\rel\\b.exe");
  EXPECT_EQ(resolveAbs(platform, "rel\\\"b\".exe"), "C:\\work\\rel\\\"b\".exe");  // inner kept
  // From here on the conversion fails, and the answer falls back to the text with its quotes
  // stripped, still relative. The failure stays set for the last check too, where nothing is left
  // after stripping.
  platform.failures["absolutePath"] = 3;
  EXPECT_EQ(resolveAbs(platform, "\"rel\\b.exe\""), "rel\\b.exe");
  EXPECT_EQ(resolveAbs(platform, "\"\"\""), "");
}

TEST(ProbeVersion, Format) {
  struct Case {
    const char* name;
    FixedFileInfo info;
    std::string want;
  };
  FixedFileInfo badSignature = versionInfo(0x00010002, 0x00030004);
  // One less than the valid signature, so the test shows that the whole value is compared and not
  // just that it is non-zero.
  badSignature.Signature = 0xFEEF04BC;
  FixedFileInfo productDiffers = versionInfo(0x00010001, 0x00000000);
  productDiffers.ProductVersionMS = 0x00090009;
  productDiffers.ProductVersionLS = 0x00090009;
  // The rows with high bits set catch signed arithmetic: 0x80017FFF must split into 32769 and
  // 32767, with neither half turning negative.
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

// A file without a version resource and a file that does not exist both give empty text, so a
// caller cannot tell them apart from this answer.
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

  // Counts how often the version resource of exactly this path was read. A cache hit leaves no
  // such entry, so the tests recognise hits by a count that does not grow.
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

  platform_.files[kPath].modifiedTime = 101;
  EXPECT_EQ(cache_.get(platform_, kPath), "2.0.0.0");
  EXPECT_EQ(cache_.get(platform_, kPath), "2.0.0.0");
  EXPECT_EQ(reads(), 2);
}

// An empty version is not cached, so each lookup reads the file again. Three empty lookups cost
// three reads; the versioned replacement adds a fourth, and the last lookup is served from the
// cache.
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

// The cache holds one path at a time. Looking up the other path displaces the first, so coming
// back costs a second read of kPath. Both files carry the same modification time, which leaves the
// path as the only thing that can tell them apart, and its case counts.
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

  platform_.failures["fileAttributes"] = 5;
  EXPECT_EQ(cache_.get(platform_, kPath), "");
  EXPECT_EQ(cache_.get(platform_, "C:\\missing.exe"), "");
  platform_.failures.clear();

  EXPECT_EQ(cache_.get(platform_, kPath), "1.0.0.0");
  EXPECT_EQ(reads(), 1);
  EXPECT_EQ(reads("C:\\missing.exe"), 0);
}

// A version read that waits until released, so a second lookup can start during the first.
class BlockingVersionPlatform : public FakePlatform {
 public:
  // Announces that a read has begun, then holds it until release(). The inner scope gives up the
  // lock before the base class does the actual read.
  std::optional<FixedFileInfo> readFixedFileInfo(const std::string& path) override {
    {
      std::unique_lock<std::mutex> l(gate_);
      inRead_ = true;
      changed_.notify_all();
      // The predicate copes with spurious wakeups and with a release() that came first. Since
      // released_ is never set back, later reads pass straight through.
      changed_.wait(l, [&] { return released_; });
    }
    return FakePlatform::readFixedFileInfo(path);
  }
  // Returns at once if a read has already begun, so it does not matter whether the reader or the
  // waiting test gets here first.
  void waitUntilInRead() {
    std::unique_lock<std::mutex> l(gate_);
    changed_.wait(l, [&] { return inRead_; });
  }
  void release() {
    std::lock_guard<std::mutex> l(gate_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  // Guards both flags below. One condition variable serves the reader and the test, which wait for
  // different flags, so both sides use notify_all.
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
  // The second thread may start only when the first is known to be inside its read; otherwise the
  // two lookups might not overlap and the test would show nothing.
  platform.waitUntilInRead();
  std::thread b([&] { second = cache.get(platform, path); });
  // Give a lookup that skipped the lock the chance to start a second read.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Has to come before the joins, because the first thread cannot finish while its read is held.
  // The recorded calls are examined only after both threads have ended.
  platform.release();
  a.join();
  b.join();
  EXPECT_EQ(first, "1.2.3.4");
  EXPECT_EQ(second, "1.2.3.4");
  EXPECT_EQ(std::count(platform.calls.begin(), platform.calls.end(), "readFixedFileInfo " + path),
            1);
}

TEST(ProbeVersionCacheGlobal, GetVersionUsesTheSharedCache) {
  FakePlatform platform;
  // The cache lives for the whole process: a path of its own per run keeps repeated runs apart.
  static int run = 0;
  const std::string path =
      "C:\\global-cache-test-" + std::to_string(++run) + "\\qel-assistant.exe";
  platform.addFile(path, versionedFile(0x00040003, 0x00020001, 3));
  // The caller passes no cache, so a single read for two calls shows that getVersion keeps its
  // result somewhere that outlives the call.
  EXPECT_EQ(getVersion(platform, path), "4.3.2.1");
  EXPECT_EQ(getVersion(platform, path), "4.3.2.1");
  EXPECT_EQ(std::count(platform.calls.begin(), platform.calls.end(), "readFixedFileInfo " + path),
            1);
}

// ---- Processes ----

TEST(ProcessFind, WholeNameIgnoringCaseInSnapshotOrder) {
  FakePlatform platform;
  platform.addProcess(4, "System");
  platform.addProcess(10, "QEL-ASSISTANT.EXE");
  platform.addProcess(11, "qel-assistant.exe.bak");
  platform.addProcess(12, "qel-assistant.exe");
  platform.addProcess(13, "xqel-assistant.exe");
  platform.addProcess(14, "qel-assistant");
  platform.addProcess(15, "C:\\svc\\qel-assistant.exe");
  platform.addProcess(16, "Qel-Assistant.Exe");
  // Only whole names match, so the entries with a suffix, a prefix, no extension or a full path
  // are left out. The ids come back in snapshot order, and the name asked for may be in any case
  // as well.
  const std::vector<uint32_t> want{10, 12, 16};
  EXPECT_EQ(findProcessIds(platform, "qel-assistant.exe"), want);
  EXPECT_EQ(findProcessIds(platform, "QEL-Assistant.EXE"), want);
  EXPECT_TRUE(findProcessIds(platform, "notepad.exe").empty());
}

TEST(ProcessFind, NameBufferIsCutAtItsFirstNul) {
  FakePlatform platform;
  // The explicit lengths carry the text past the NUL into the buffer: 17 characters, the NUL and 8
  // more make 26. Process 21 is then named just qel, and process 22 has an empty name, so neither
  // matches the full one.
  platform.processes.push_back({20, std::u16string(u"qel-assistant.exe\0junk.exe", 26)});
  platform.processes.push_back({21, std::u16string(u"qel\0-assistant.exe", 18)});
  platform.processes.push_back({22, std::u16string(u"\0qel-assistant.exe", 18)});
  EXPECT_EQ(findProcessIds(platform, "qel-assistant.exe"), std::vector<uint32_t>{20});
  EXPECT_EQ(findProcessIds(platform, "qel"), std::vector<uint32_t>{21});
}

// Case is folded one character to one character, so İ becomes a plain i and process 30 is found as
// install.exe. The last query has an upper-case extension, which shows that the name asked for is
// folded too.
TEST(ProcessFind, NonAsciiNamesUseTheSimpleMapping) {
  FakePlatform platform;
  platform.addProcess(30, "\xC4\xB0NSTALL.EXE");            // İNSTALL.EXE
  platform.addProcess(31, "\xD0\x9F\xD0\xA0\xD0\x98.EXE");  // ПРИ.EXE
  platform.addProcess(32, "\xF0\x90\x90\x80.exe");          // Deseret capital
  EXPECT_EQ(findProcessIds(platform, "install.exe"), std::vector<uint32_t>{30});
  EXPECT_EQ(findProcessIds(platform, "\xD0\xBF\xD1\x80\xD0\xB8.exe"), std::vector<uint32_t>{31});
  EXPECT_EQ(findProcessIds(platform, "\xF0\x90\x90\xA8.EXE"), std::vector<uint32_t>{32});
}

// A failed snapshot looks the same to the caller as a machine where no such process runs.
TEST(ProcessFind, SnapshotFailureFindsNothing) {
  FakePlatform platform;
  platform.addProcess(12, "qel-assistant.exe");
  platform.failures["processSnapshot"] = 5;
  EXPECT_TRUE(findProcessIds(platform, "qel-assistant.exe").empty());
}

TEST(ProcessTerminate, ExitCodeOneAndRefusal) {
  FakePlatform platform;
  platform.addProcess(12, "qel-assistant.exe");
  platform.addProcess(13, "qel-assistant.exe");
  platform.unterminable.insert(13);
  EXPECT_TRUE(terminateProcess(platform, 12));
  EXPECT_FALSE(terminateProcess(platform, 13));
  EXPECT_FALSE(terminateProcess(platform, 99));
  // The second number in each entry is the exit code, 1. The unknown id 99 is passed on like the
  // others, so its failure comes from the call itself and not from a lookup beforehand.
  EXPECT_EQ(platform.calls,
            (std::vector<std::string>{"terminateProcess 12 1", "terminateProcess 13 1",
                                      "terminateProcess 99 1"}));
}

// ---- Launcher ----

constexpr char kTarget[] = "qel-assistant://open?url=https%3A%2F%2Fexample.com%2Fa%3Fb%3Dc";

// Sets runningAsService for one scope. The exchange stores the new value and fetches the old one
// in a single step, and the destructor puts it back even when an ASSERT leaves the test early. The
// guard needs a variable name, or it would be destroyed at the end of its own statement.
class ServiceModeForTest {
 public:
  explicit ServiceModeForTest(bool on) : saved_(runningAsService.exchange(on)) {}
  ~ServiceModeForTest() { runningAsService.store(saved_); }

 private:
  bool saved_;
};

// ShellExecuteW reports success by a value greater than 32, so 33 passes and 32 is already a
// failure. The result code decides and not the last error: the row with 32 and error 0 still
// fails, and the error number serves only for the message text.
TEST(LaunchShell, ResultAbove32IsSuccess) {
  struct Case {
    uintptr_t code;
    uint32_t lastError;
    std::string wantError;  // empty for success
  };
  const Case cases[] = {
      {33, 0, ""},
      {42, 0, ""},
      {~uintptr_t{0}, 0, ""},  // read unsigned
      {32, 0, "ShellExecuteW failed: system error text 0"},
      {31, 1155, "ShellExecuteW failed: system error text 1155"},
      {2, 2, "ShellExecuteW failed: system error text 2"},
      {0, 8, "ShellExecuteW failed: system error text 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    FakePlatform platform;
    platform.shellResult = {c.code, c.lastError};
    const Error err = launchViaShell(platform, kTarget);
    EXPECT_EQ(err.message(), c.wantError);
    // The target reaches the shell once, unchanged, whether or not the launch succeeds.
    EXPECT_EQ(platform.shellTargets, std::vector<std::u16string>{u16(kTarget)});
  }
}

TEST(LaunchShell, TargetWithNulIsNotHandedOver) {
  FakePlatform platform;
  // The length 22 counts the 20 characters before the NUL, the NUL and the x. Without it the
  // string would stop at the NUL and convert without trouble.
  const Error err = launchViaShell(platform, std::string("qel-assistant://open\0x", 22));
  EXPECT_EQ(err.message(), "invalid argument");
  EXPECT_TRUE(platform.shellTargets.empty());
}

TEST(LaunchShell, StandaloneLaunchUsesTheShell) {
  ServiceModeForTest mode(false);
  FakePlatform platform;
  platform.addFile(kSiblingExe);
  // An active session is on offer, so the session route would have been possible. That it is never
  // enumerated shows that the service flag alone picks the route.
  platform.sessions = std::vector<SessionInfo>{{1, kWTSActive}};
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that the launch
  // succeeded.
  EXPECT_FALSE(launchURL(platform, kTarget));
  EXPECT_EQ(platform.shellTargets, std::vector<std::u16string>{u16(kTarget)});
  EXPECT_FALSE(platform.called("enumerateSessions"));
}

class LaunchSession : public ::testing::Test {
 protected:
  // Installs the app beside the fake's own exe, so a test gets past the install check unless it
  // erases this file.
  LaunchSession() { platform_.addFile(kSiblingExe); }

  void setSessions(std::vector<SessionInfo> sessions) { platform_.sessions = std::move(sessions); }
  std::u16string commandLine(const std::string& exe, const std::string& target) {
    return u16("\"" + exe + "\" \"" + target + "\"");
  }
  // Calls from the session enumeration on.
  std::vector<std::string> launchCalls() const {
    // The calls before the enumeration belong to the search for the app and are left out. If no
    // enumeration took place the result is empty, which is how tests show that a launch was
    // refused before any session was touched.
    auto it = std::find(platform_.calls.begin(), platform_.calls.end(), "enumerateSessions");
    return {it, platform_.calls.end()};
  }

  FakePlatform platform_;
};

TEST_F(LaunchSession, StartsInTheActiveSessionAndReleasesInOrder) {
  // Only session 1 is active; the ones before and after it must be passed over. The fake's numbers
  // follow the session: token 101, environment 601, and process handles 1101 and 2101.
  setSessions({{0, 4}, {1, kWTSActive}, {3, 1}});
  ASSERT_FALSE(launchInUserSession(platform_, kTarget));

  ASSERT_EQ(platform_.started.size(), 1u);
  const FakePlatform::Started& s = platform_.started[0];
  EXPECT_EQ(s.token, 101u);
  EXPECT_EQ(s.commandLine, commandLine(kSiblingExe, kTarget));
  EXPECT_EQ(s.environment, 601u);
  EXPECT_EQ(s.desktop, u"winsta0\\default");
  // The environment block is released first, then the two handles of the new process, and the user
  // token last. Each thing acquired appears exactly once among the releases.
  EXPECT_EQ(launchCalls(),
            (std::vector<std::string>{"enumerateSessions", "queryUserToken 1",
                                      "createEnvironmentBlock 101", "createProcessAsUser 101",
                                      "destroyEnvironmentBlock 601", "closeHandle 1101",
                                      "closeHandle 2101", "closeHandle 101"}));
  EXPECT_EQ(logText(platform_), std::string("[2026-12-15 09:05:07.042] launched main app in user "
                                            "session 1: ") +
                                    kTarget + "\n");
}

// Mirrors the standalone case: with the flag on, the same call goes to the user's session and the
// shell receives nothing.
TEST_F(LaunchSession, ServiceModeLaunchUsesTheUserSession) {
  ServiceModeForTest mode(true);
  setSessions({{1, kWTSActive}});
  EXPECT_FALSE(launchURL(platform_, kTarget));
  EXPECT_EQ(platform_.started.size(), 1u);
  EXPECT_TRUE(platform_.shellTargets.empty());
}

TEST_F(LaunchSession, RegisteredExecutableWithSpaces) {
  platform_.files.erase(kSiblingExe);
  const std::string exe = "C:\\Program Files\\QEL\\qel-assistant.exe";
  // The quotes of the registration are removed when it is parsed, and the launcher puts its own
  // around the path. The command line must end up with exactly one pair, or the path would split
  // at its space.
  platform_.setRegistry(RegRoot::CurrentUser, appSchemeCommandKey, "\"" + exe + "\" \"%1\"");
  platform_.addFile(exe);
  setSessions({{1, kWTSActive}});
  ASSERT_FALSE(launchInUserSession(platform_, kTarget));
  ASSERT_EQ(platform_.started.size(), 1u);
  EXPECT_EQ(platform_.started[0].commandLine, commandLine(exe, kTarget));
}

// The search for the app comes before any session work, so a missing app is reported even though
// an active session is waiting.
TEST_F(LaunchSession, NotInstalledTouchesNoSession) {
  platform_.files.erase(kSiblingExe);
  setSessions({{1, kWTSActive}});
  EXPECT_EQ(launchInUserSession(platform_, kTarget).message(), "main app not installed");
  EXPECT_TRUE(launchCalls().empty());
}

TEST_F(LaunchSession, NoActiveSession) {
  // The optional keeps an empty session list apart from an enumeration that failed. Both lead to
  // the same message, and neither gets as far as asking for a token.
  const std::optional<std::vector<SessionInfo>> cases[] = {
      std::vector<SessionInfo>{},
      std::vector<SessionInfo>{{0, 4}, {1, 1}, {2, 4}},  // services, connected, disconnected
      std::nullopt,                                      // enumeration failed
  };
  for (const auto& sessions : cases) {
    // The number 99 stands in the trace for the failed enumeration, which has no size to show.
    SCOPED_TRACE(sessions ? sessions->size() : 99);
    // One platform serves all the rows, and launchCalls() starts at the first enumeration it
    // finds, so calls left over from the previous row would be counted again.
    platform_.calls.clear();
    platform_.sessions = sessions;
    EXPECT_EQ(launchInUserSession(platform_, kTarget).message(), "没有活动用户会话");
    EXPECT_EQ(launchCalls(), std::vector<std::string>{"enumerateSessions"});
    EXPECT_TRUE(platform_.started.empty());
  }
}

TEST_F(LaunchSession, FirstTokenRefusedSecondStarts) {
  setSessions({{1, kWTSActive}, {2, kWTSActive}});
  // Session 1 refuses its token, and the launch moves on to session 2 without closing anything for
  // the first. The refusal is not logged: the log holds one line, for the session that worked.
  platform_.tokenFailures[1] = 1008;
  ASSERT_FALSE(launchInUserSession(platform_, kTarget));
  ASSERT_EQ(platform_.started.size(), 1u);
  EXPECT_EQ(platform_.started[0].token, 102u);
  const std::string log = logText(platform_);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  EXPECT_NE(log.find("launched main app in user session 2: "), std::string::npos);
  EXPECT_EQ(launchCalls(),
            (std::vector<std::string>{"enumerateSessions", "queryUserToken 1", "queryUserToken 2",
                                      "createEnvironmentBlock 102", "createProcessAsUser 102",
                                      "destroyEnvironmentBlock 602", "closeHandle 1102",
                                      "closeHandle 2102", "closeHandle 102"}));
}

// Each active session is tried in turn, and if none works the error of the last one is returned,
// whichever step it failed at. Start failures are keyed by token, so 102 means session 2.
TEST_F(LaunchSession, AllFailingAnswersTheLastSessionsFailure) {
  struct Case {
    const char* name;
    std::map<uint32_t, uint32_t> tokenFailures;
    std::map<Handle, uint32_t> createFailures;
    std::string want;
  };
  const Case cases[] = {
      {"token, then start",
       {{1, 1008}},
       {{102, 1314}},
       "在会话 2 启动主应用失败: system error text 1314"},
      {"start, then token",
       {{2, 1008}},
       {{101, 1314}},
       "获取会话 2 用户 token 失败: system error text 1008"},
      {"both tokens",
       {{1, 5}, {2, 1008}},
       {},
       "获取会话 2 用户 token 失败: system error text 1008"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh platform for each row keeps the failures, started processes and log of one row out
    // of the next.
    FakePlatform platform;
    platform.addFile(kSiblingExe);
    platform.sessions = std::vector<SessionInfo>{{1, kWTSActive}, {2, kWTSActive}};
    platform.tokenFailures = c.tokenFailures;
    platform.createProcessFailures = c.createFailures;
    EXPECT_EQ(launchInUserSession(platform, kTarget).message(), c.want);
    EXPECT_TRUE(platform.started.empty());
    EXPECT_EQ(logText(platform), "");
  }
}

TEST_F(LaunchSession, FailedStartReleasesEnvironmentThenToken) {
  setSessions({{1, kWTSActive}});
  // The token is granted but the start fails, so there are no process handles to close. The
  // environment block and then the token must still be released.
  platform_.createProcessFailures[101] = 1314;
  EXPECT_EQ(launchInUserSession(platform_, kTarget).message(),
            "在会话 1 启动主应用失败: system error text 1314");
  EXPECT_EQ(launchCalls(),
            (std::vector<std::string>{"enumerateSessions", "queryUserToken 1",
                                      "createEnvironmentBlock 101", "createProcessAsUser 101",
                                      "destroyEnvironmentBlock 601", "closeHandle 101"}));
}

TEST_F(LaunchSession, StartsWithoutEnvironmentBlockWhenNoneCanBeMade) {
  setSessions({{1, kWTSActive}});
  platform_.envBlockFails = true;
  ASSERT_FALSE(launchInUserSession(platform_, kTarget));
  ASSERT_EQ(platform_.started.size(), 1u);
  // A missing environment block does not stop the launch. The process is started with 0 in its
  // place, and no destroy call follows because there is nothing to release.
  EXPECT_EQ(platform_.started[0].environment, 0u);
  EXPECT_EQ(launchCalls(),
            (std::vector<std::string>{"enumerateSessions", "queryUserToken 1",
                                      "createEnvironmentBlock 101", "createProcessAsUser 101",
                                      "closeHandle 1101", "closeHandle 2101", "closeHandle 101"}));
}

// The target is placed between quotes on the command line. A quote inside it would end the
// argument early and let the rest become arguments of their own, and a backslash at the end would
// run into the closing quote. Such targets are refused instead of escaped, before any session is
// enumerated.
TEST_F(LaunchSession, RefusesWhatCannotBeOneQuotedArgument) {
  setSessions({{1, kWTSActive}});
  const std::string targets[] = {
      "qel-assistant://open?url=a\" \"--evil",
      "qel-assistant://open?url=a\"",
      "qel-assistant://open?url=a\\",
      "qel-assistant://open?url=a\\\\",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const Error err = launchInUserSession(platform_, target);
    EXPECT_TRUE(err);
    EXPECT_NE(err.message().find("launch target cannot be passed as one argument"),
              std::string::npos);
  }
  EXPECT_TRUE(launchCalls().empty());
  EXPECT_TRUE(platform_.started.empty());

  // A backslash elsewhere is harmless inside quotes.
  EXPECT_FALSE(launchInUserSession(platform_, "qel-assistant://open?url=a\\b"));
}

TEST_F(LaunchSession, RefusesAQuotedExecutablePath) {
  platform_.exePath = "C:\\s\"vc\\qel-assistant-service.exe";
  // The file exists under the odd path, so the app counts as installed and the refusal can only
  // come from the quote in its path.
  platform_.addFile("C:\\s\"vc\\qel-assistant.exe");
  setSessions({{1, kWTSActive}});
  const Error err = launchInUserSession(platform_, kTarget);
  EXPECT_NE(err.message().find("main app path cannot be quoted"), std::string::npos);
  EXPECT_TRUE(launchCalls().empty());
}

TEST_F(LaunchSession, TargetWithNulFailsConversion) {
  setSessions({{1, kWTSActive}});
  // The length 19 keeps the NUL and the y in the target. The conversion fails before the sessions
  // are enumerated, so there is no token or environment block to release.
  EXPECT_EQ(launchInUserSession(platform_, std::string("qel-assistant://x\0y", 19)).message(),
            "invalid argument");
  EXPECT_TRUE(launchCalls().empty());
}

}  // namespace
}  // namespace qel
