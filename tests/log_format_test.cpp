// The diagnostic log, message formatting, error chains and Windows path rules.
#include <gtest/gtest.h>

#include "error.hpp"
#include "fake_platform.hpp"
#include "format.hpp"
#include "log.hpp"
#include "winpath.hpp"

namespace qel {
namespace {

using test::FakeFile;
using test::FakePlatform;

// Checks the log's line format, path, appending and size limit, then the formatter, the quoting,
// the error chains and the path functions beneath them. The log tests run against a FakePlatform,
// whose environment, files and injected failures live in memory, so each test sets up its own
// state and then reads the outcome back from the fake. The remaining tests call plain functions
// and compare what they return.
TEST(LogTest, LineFormatIsBracketedLocalTimeWithMilliseconds) {
  EXPECT_EQ(formatLogLine({2026, 1, 2, 3, 4, 5, 6}, "hello"), "[2026-01-02 03:04:05.006] hello\n");
  // A year below 1000 is padded to four digits, and a newline inside the message passes through
  // unescaped, so one entry may span several lines.
  EXPECT_EQ(formatLogLine({999, 12, 31, 23, 59, 59, 999}, "a\nb"),
            "[0999-12-31 23:59:59.999] a\nb\n");
  // The stamp is 23 characters whatever the values.
  EXPECT_EQ(formatLogLine({2026, 12, 15, 9, 5, 7, 42}, "").size(), 1 + 23 + 2 + 1);
}

// One platform serves all the cases, so a path remembered from the first call would fail the
// second. The result is also cleaned: "D:\a\..\b\." becomes "D:\b" before the log's own directory
// and file name are added.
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

TEST(LogTest, FailuresAreSilent) {
  FakePlatform p;
  const std::string path = "C:\\ProgramData\\qel-assistant\\qel-assistant-service.log";
  // Both routes to the log fail at once: the file is read-only and creating the directory reports
  // error 5. The old contents must survive, and nothing may spill to the console streams instead.
  p.addFile(path, FakeFile{"old\n", 1, false, std::nullopt, /*readOnly=*/true});
  p.failures["createDirectories"] = 5;
  logf(p, "dropped");
  EXPECT_EQ(p.files[path].contents, "old\n");
  EXPECT_TRUE(p.stdoutText.empty());
  EXPECT_TRUE(p.stderrText.empty());
}

// The limit itself is still allowed: a file of 1048576 bytes keeps its contents, and one byte more
// empties it.
TEST(LogTest, StartTruncatesOnlyAboveOneMebibyte) {
  const std::string path = "C:\\ProgramData\\qel-assistant\\qel-assistant-service.log";
  for (size_t size : {size_t{1048576}, size_t{1048577}}) {
    SCOPED_TRACE(size);
    FakePlatform p;
    p.addFile(path, FakeFile{std::string(size, 'x')});
    initFileLog(p);
    EXPECT_EQ(p.files[path].contents.size(), size > 1048576 ? 0u : size);
  }
  FakePlatform missing;
  initFileLog(missing);  // no file: nothing happens
  // Looked up with count, since indexing the map would itself create the entry.
  EXPECT_EQ(missing.files.count(path), 0u);
}

TEST(FormatTest, Placeholders) {
  EXPECT_EQ(strformat("a %s b %d c %v %v", "x", -3, 5u, "t"), "a x b -3 c 5 t");
  EXPECT_EQ(strformat("100%% %d", 1), "100% 1");
  // A placeholder without an argument, or with one of the wrong type, leaves a marker in the text
  // rather than failing the call.
  EXPECT_EQ(strformat("%d %s", 1), "1 %!s(MISSING)");
  EXPECT_EQ(strformat("%d", "text"), "%!d(BAD)");
  EXPECT_EQ(strformat("%v", Error::New("boom")), "boom");
  EXPECT_EQ(strformat("trailing %"), "trailing %");
}

TEST(FormatTest, QuoteEscapes) {
  struct Case {
    // These are std::string rather than C strings because one input holds a NUL byte, which would
    // otherwise end it early.
    std::string in, out;
  } cases[] = {
      {"--STOP", "\"--STOP\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\x01\\x1f\\x7f\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},                  // not UTF-8
      {"\xe2\x80\xa8", "\"\\u2028\""},                 // line separator
      {"\xc2\xa0", "\"\\u00a0\""},                     // no-break space
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},         // language tag (format char)
      {"停止 İ é", "\"停止 İ é\""},                    // printable stays as is
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.out);
  }
}

TEST(ErrorTest, WrappingKeepsCodesReachable) {
  Error inner = Error::System(10048, "address in use");
  Error once = errorf("bind: %w", inner);
  Error twice = errorf("listen %s: %w", "127.0.0.1:38247", once);
  EXPECT_EQ(twice.message(), "listen 127.0.0.1:38247: bind: address in use");
  EXPECT_TRUE(twice.hasCode(10048));
  EXPECT_FALSE(twice.hasCode(1056));
  EXPECT_EQ(twice.firstSystemCode(), 10048u);
  // code() answers for the outermost error alone, which has none here, whereas hasCode and
  // firstSystemCode also search the causes.
  EXPECT_EQ(twice.code(), std::nullopt);
  EXPECT_EQ(twice.cause().cause().message(), "address in use");

  // %v keeps only the text.
  Error flat = errorf("flat: %v", inner);
  EXPECT_EQ(flat.message(), "flat: address in use");
  EXPECT_FALSE(flat.hasCode(10048));

  // The first code walking down the chain wins.
  Error outer = Error::Wrap("x", Error::Wrap("y", Error::System(5, "denied")));
  // Neither wrapper has a code of its own, so the search passes "x" and "y" and stops at 5.
  EXPECT_EQ(outer.firstSystemCode(), 5u);
  EXPECT_FALSE(Error());
  EXPECT_EQ(Error().firstSystemCode(), std::nullopt);
}

// Cleaning "C:/a//b/./c/../d" turns the slashes round, drops the empty and "." elements and lets
// ".." cancel "c", leaving "C:\a\b\d". A ".." at the drive root vanishes, but one that climbs out
// of a relative path is kept.
TEST(WinPathTest, CleanJoinDirBase) {
  struct Case {
    const char* in;
    const char* clean;
    const char* dir;
    const char* base;
  } cases[] = {
      {"C:\\svc\\qel-assistant-service.exe", "C:\\svc\\qel-assistant-service.exe", "C:\\svc",
       "qel-assistant-service.exe"},
      {"C:/a//b/./c/../d", "C:\\a\\b\\d", "C:\\a\\b", "d"},
      {"C:\\..\\x", "C:\\x", "C:\\", "x"},
      {"\\\\srv\\share\\dir\\f.exe", "\\\\srv\\share\\dir\\f.exe", "\\\\srv\\share\\dir", "f.exe"},
      {"rel\\..\\..\\f", "..\\f", "..", "f"},
      {"f.exe", "f.exe", ".", "f.exe"},
      {"C:\\dir\\", "C:\\dir", "C:\\dir", "dir"},
      {"", ".", ".", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.clean);
    // A trailing separator counts here: "C:\dir\" has the directory "C:\dir", though its base name
    // is still "dir".
    EXPECT_EQ(dirName(c.in), c.dir);
    EXPECT_EQ(baseName(c.in), c.base);
  }
  EXPECT_EQ(joinPath("C:\\Program Files\\App", "qel-assistant.exe"),
            "C:\\Program Files\\App\\qel-assistant.exe");
}

}  // namespace
}  // namespace qel
