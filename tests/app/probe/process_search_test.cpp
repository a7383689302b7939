#include "app/probe/process_search.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_platform.hpp"

namespace qel {
namespace {

using test::FakePlatform;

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
  // A suffix (11), a prefix (13), a missing extension (14) and a directory path (15) each break
  // whole-name equality.
  const std::vector<uint32_t> want{10, 12, 16};
  EXPECT_EQ(findProcessIds(platform, "qel-assistant.exe"), want);
  EXPECT_EQ(findProcessIds(platform, "QEL-Assistant.EXE"), want);
  EXPECT_TRUE(findProcessIds(platform, "notepad.exe").empty());
}

TEST(ProcessFind, NameBufferIsCutAtItsFirstNul) {
  FakePlatform platform;
  // The explicit length, 17 + 1 + 8 = 26, keeps the embedded NUL, where a plain literal would
  // stop. Id 22 begins with NUL, so its name is empty and matches neither search.
  platform.processes.push_back({20, std::u16string(u"qel-assistant.exe\0junk.exe", 26)});
  platform.processes.push_back({21, std::u16string(u"qel\0-assistant.exe", 18)});
  platform.processes.push_back({22, std::u16string(u"\0qel-assistant.exe", 18)});
  EXPECT_EQ(findProcessIds(platform, "qel-assistant.exe"), std::vector<uint32_t>{20});
  EXPECT_EQ(findProcessIds(platform, "qel"), std::vector<uint32_t>{21});
}

TEST(ProcessFind, NonAsciiNamesUseTheSimpleMapping) {
  FakePlatform platform;
  // The simple mapping turns U+0130 into a plain i; full lowercasing would add a combining dot and
  // miss install.exe.
  platform.addProcess(30, "\xC4\xB0NSTALL.EXE");            // İNSTALL.EXE
  platform.addProcess(31, "\xD0\x9F\xD0\xA0\xD0\x98.EXE");  // ПРИ.EXE
  // In UTF-16 this letter is a surrogate pair, so mapping single units would not fold it.
  platform.addProcess(32, "\xF0\x90\x90\x80.exe");          // Deseret capital
  EXPECT_EQ(findProcessIds(platform, "install.exe"), std::vector<uint32_t>{30});
  EXPECT_EQ(findProcessIds(platform, "\xD0\xBF\xD1\x80\xD0\xB8.exe"), std::vector<uint32_t>{31});
  EXPECT_EQ(findProcessIds(platform, "\xF0\x90\x90\xA8.EXE"), std::vector<uint32_t>{32});
}

TEST(ProcessFind, SnapshotFailureFindsNothing) {
  FakePlatform platform;
  platform.addProcess(12, "qel-assistant.exe");
  platform.fail("processSnapshot", 5);
  EXPECT_TRUE(findProcessIds(platform, "qel-assistant.exe").empty());
}

TEST(ProcessTerminate, ExitCodeOneAndRefusal) {
  FakePlatform platform;
  platform.addProcess(12, "qel-assistant.exe");
  platform.addProcess(13, "qel-assistant.exe");
  platform.pass("terminateProcess", 1);     // 12
  platform.fail("terminateProcess", 5, 1);  // 13 refuses
  EXPECT_FALSE(terminateProcess(platform, 12));
  EXPECT_TRUE(terminateProcess(platform, 13).hasCode(5));
  EXPECT_TRUE(terminateProcess(platform, 99));  // no such process
  EXPECT_EQ(platform.calls,
            (std::vector<std::string>{"terminateProcess 12 1", "terminateProcess 13 1",
                                      "terminateProcess 99 1"}));
}

}  // namespace
}  // namespace qel
