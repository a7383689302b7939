// The diagnostic log: line format, path, appending, silent failures, truncation at start.
#include "log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/winpath.hpp"
#include "support/gate.hpp"
#include "support/fake_platform.hpp"

namespace qel {
namespace {

using test::FakeFile;
using test::FakePlatform;

// Every stamp field is padded to a fixed width, so year 999 becomes 0999 and 6 ms becomes 006.
// That fixed width is what lets other tests cut the prefix off by position.
TEST(LogTest, LineFormatIsBracketedLocalTimeWithMilliseconds) {
  EXPECT_EQ(formatLogLine({2026, 1, 2, 3, 4, 5, 6}, "hello"), "[2026-01-02 03:04:05.006] hello\n");
  // A line break inside the message passes through unchanged, so one logged message can span two
  // lines of the file; only the final newline is added.
  EXPECT_EQ(formatLogLine({999, 12, 31, 23, 59, 59, 999}, "a\nb"),
            "[0999-12-31 23:59:59.999] a\nb\n");
  // The stamp is 23 characters whatever the values.
  EXPECT_EQ(formatLogLine({2026, 12, 15, 9, 5, 7, 42}, "").size(), 1 + 23 + 2 + 1);
}

// The two numbers follow different rules: the code is padded to eight digits, while the address
// loses its leading zeros, so 0x00007FF6A1B2C3D4 ends up as 0x7FF6A1B2C3D4.
TEST(LogTest, CrashLineCarriesTheCodeAndAddressInHexadecimal) {
  struct Case {
    uint32_t code;
    uint64_t address;
    const char* expected;
  } cases[] = {
      {0xC0000005, 0x7B04942E,
       "[2026-01-02 03:04:05.006] crash: unhandled exception 0xC0000005 at address 0x7B04942E\n"},
      {0xC00000FD, 0x00007FF6A1B2C3D4,
       "[2026-01-02 03:04:05.006] crash: unhandled exception 0xC00000FD at address "
       "0x7FF6A1B2C3D4\n"},
      // The code keeps its eight digits; a null address is written as 0x0.
      {0x80000003, 0,
       "[2026-01-02 03:04:05.006] crash: unhandled exception 0x80000003 at address 0x0\n"},
      {0x1, 0xFFFFFFFFFFFFFFFF,
       "[2026-01-02 03:04:05.006] crash: unhandled exception 0x00000001 at address "
       "0xFFFFFFFFFFFFFFFF\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const CrashLogLine line = formatCrashLogLine({2026, 1, 2, 3, 4, 5, 6}, c.code, c.address);
    EXPECT_EQ(line.view(), c.expected);
  }
  // The same stamp as every other line.
  const std::string ordinary = formatLogLine({999, 12, 31, 23, 59, 59, 999}, "x");
  const CrashLogLine crash = formatCrashLogLine({999, 12, 31, 23, 59, 59, 999}, 0, 0);
  // 26 characters are the opening bracket, the 23 of the stamp, the closing bracket and a space:
  // everything before the message.
  EXPECT_EQ(crash.view().substr(0, 26), ordinary.substr(0, 26));
}

// One platform object serves all the cases while its variable changes, so a path remembered from
// the first call would fail the second. The cases also pin the clean-up: a trailing backslash is
// not doubled, forward slashes are turned, and dot segments are resolved.
TEST(LogTest, PathFollowsProgramDataAtEveryCall) {
  FakePlatform p;
  struct Case {
    const char* programData;
    const char* expected;
  } cases[] = {
      {"C:\\ProgramData", "C:\\ProgramData\\qel-assistant\\qel-assistant-service.log"},
      {"C:\\ProgramData\\", "C:\\ProgramData\\qel-assistant\\qel-assistant-service.log"},
      {"C:/users/Public", "C:\\users\\Public\\qel-assistant\\qel-assistant-service.log"},
      {"D:\\a\\..\\b\\.", "D:\\b\\qel-assistant\\qel-assistant-service.log"},
      {"", "qel-assistant\\qel-assistant-service.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.programData);
    p.env["ProgramData"] = c.programData;
    EXPECT_EQ(logFilePath(p), c.expected);
  }
  // An unset variable gives the same relative path as an empty one.
  p.env.erase("ProgramData");
  EXPECT_EQ(logFilePath(p), "qel-assistant\\qel-assistant-service.log");
}

// No log writer is started here, so logf appends on the calling thread and the file can be checked
// straight away. The fake's clock stands still, hence the equal stamps.
TEST(LogTest, AppendsLinesAndCreatesTheDirectory) {
  FakePlatform p;
  logf(p, "listening on %s", "127.0.0.1:38247");
  logf(p, "pid=%d", 7);
  const auto& f = p.files["C:\\ProgramData\\qel-assistant\\qel-assistant-service.log"];
  EXPECT_EQ(f.contents,
            "[2026-12-15 09:05:07.042] listening on 127.0.0.1:38247\n"
            "[2026-12-15 09:05:07.042] pid=7\n");
  EXPECT_TRUE(p.directories.count("C:\\ProgramData\\qel-assistant"));
}

// Both the directory creation and the file itself are set to fail. The line is lost, the old
// contents stay, and nothing spills onto stdout or stderr.
TEST(LogTest, FailuresAreSilent) {
  FakePlatform p;
  const std::string path = "C:\\ProgramData\\qel-assistant\\qel-assistant-service.log";
  p.addFile(path, FakeFile{"old\n", 1, false, std::nullopt, /*readOnly=*/true});
  p.fail("createDirectories", 5);
  logf(p, "dropped");
  EXPECT_EQ(p.files[path].contents, "old\n");
  EXPECT_TRUE(p.stdoutText.empty());
  EXPECT_TRUE(p.stderrText.empty());
}

TEST(LogTest, StartTruncatesOnlyAboveOneMebibyte) {
  const std::string path = "C:\\ProgramData\\qel-assistant\\qel-assistant-service.log";
  for (size_t size : {size_t{1048576}, size_t{1048577}}) {
    SCOPED_TRACE(size);
    FakePlatform p;
    p.addFile(path, FakeFile{std::string(size, 'x')});
    initFileLog(p, p);
    // The limit itself is still allowed: 1048576 bytes stay whole, while 1048577 are emptied to
    // zero rather than trimmed back to the limit.
    EXPECT_EQ(p.files[path].contents.size(), size > 1048576 ? 0u : size);
  }
  FakePlatform missing;
  initFileLog(missing, missing);  // no file: nothing happens
  EXPECT_EQ(missing.files.count(path), 0u);
}

// ---- The log writer of a long-running process ----

class HeldAppendPlatform : public FakePlatform {
 public:
  // Signals before it blocks, so a test that receives from the channel knows the writer has taken
  // a line and is inside the write.
  Error appendToFile(const std::string& path, const std::string& bytes) override {
    entered.trySend(true);
    held.wait();
    return FakePlatform::appendToFile(path, bytes);
  }
  Channel<bool> entered{1};
  test::Gate held;
};

TEST(LogWriterTest, AHeldFileNeverHoldsTheCallerAndAFullQueueDropsAndCounts) {
  HeldAppendPlatform platform;
  startLogWriter(platform);
  logf(platform, "line %d", 0);
  ASSERT_TRUE(platform.entered.receiveFor(std::chrono::seconds(10)));
  // The writer is inside the held write; every other line is only queued, or dropped.
  constexpr int kMore = 1500;
  // Logging runs on its own thread so that the timed wait can tell a logf that blocks from one
  // that queues or drops.
  std::future<void> logging = std::async(std::launch::async, [&] {
    for (int i = 1; i <= kMore; ++i) logf(platform, "line %d", i);
  });
  ASSERT_EQ(logging.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A flush gives up at its bound while the file is held.
  EXPECT_FALSE(flushLog(std::chrono::milliseconds(100)));

  platform.held.open();
  EXPECT_TRUE(flushLog(std::chrono::seconds(10)));
  stopLogWriter(std::chrono::seconds(10));
  const std::vector<std::string> messages = platform.logMessages();
  const int dropped = kMore - static_cast<int>(kLogQueueLines);
  // The held line, the report of the drops, then a full queue.
  ASSERT_EQ(messages.size(), 1 + 1 + kLogQueueLines);
  EXPECT_EQ(messages[0], "line 0");
  // The report comes right after the held line, ahead of the queued lines, although those were
  // logged before the drops happened.
  EXPECT_EQ(messages[1], "log: " + std::to_string(dropped) + " lines dropped, the writer fell behind");
  EXPECT_EQ(messages[2], "line 1");
  EXPECT_EQ(messages.back(), "line " + std::to_string(kLogQueueLines));
  // Stopped: lines are written on the caller's thread again.
  logf(platform, "after");
  EXPECT_EQ(platform.logMessages().back(), "after");
}

TEST(LogWriterTest, TheSizeBoundHoldsWhileTheProcessRuns) {
  struct Case {
    uint64_t sizeBefore;
    bool emptied;
  };
  const Case cases[] = {{kLogSizeLimit + 1, true}, {kLogSizeLimit, false}, {10, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sizeBefore);
    FakePlatform platform;
    startLogWriter(platform);
    FakeFile grown;
    grown.contents.assign(c.sizeBefore, 'x');
    // Added after the writer has started, so a size check made only at start could not empty it.
    platform.addFile(FakePlatform::kLogPath, grown);  // grown by this and other processes
    logf(platform, "next");
    ASSERT_TRUE(flushLog(std::chrono::seconds(10)));
    stopLogWriter(std::chrono::seconds(10));
    const std::string text = platform.logText();
    // The size is checked before the append: a file exactly at the limit is kept and then grows
    // past it by one line. The line for "next" is 31 bytes, so the 10-byte file ends at 41 and the
    // emptied one at 31.
    EXPECT_EQ(text.size(), (c.emptied ? 0 : c.sizeBefore) + formatLogLine(platform.now, "next").size());
  }
}

}  // namespace
}  // namespace qel
