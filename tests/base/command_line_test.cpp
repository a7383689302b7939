#include "base/command_line.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel {
namespace {

TEST(ServiceEscapeArgTest, OneCommandLineArgument) {
  struct Case {
    std::string arg, want;
  };
  const Case cases[] = {
      {"C:\\svc\\qel-assistant-service.exe", "C:\\svc\\qel-assistant-service.exe"},
      {"C:\\Program Files\\QEL\\a.exe", "\"C:\\Program Files\\QEL\\a.exe\""},
      {"C:\\tab\there\\a.exe", "\"C:\\tab\there\\a.exe\""},
      {"", "\"\""},
      // Backslashes matter only before a quote, including the closing one.
      {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
      {"a\\\\b c", "\"a\\\\b c\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "a\\\\\\\"b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(escapeCommandLineArg(c.arg), c.want);
  }
}

// The checks the launcher applies before it quotes without escaping: a program name ends only at a
// quote, a later argument also at a backslash before its closing quote.
TEST(CommandLineVerbatimTest, WhatReadsBackUnchanged) {
  struct Case {
    std::string text;
    bool asProgramName, asArgument;
  };
  const Case cases[] = {
      {"C:\\Program Files\\QEL\\qel-assistant.exe", true, true},
      {"", true, true},
      {"a\\b", true, true},
      {"a\\", true, false},
      {"a\"b", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(quoteVerbatim(c.text), "\"" + c.text + "\"");
    EXPECT_EQ(quotesVerbatimAsProgramName(c.text), c.asProgramName);
    EXPECT_EQ(quotesVerbatimAsArgument(c.text), c.asArgument);
  }
}

}  // namespace
}  // namespace qel
