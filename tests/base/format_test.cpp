/*
 * Pins the exact text that strformat and quote return by comparing whole strings, so a change to
 * any marker, escape or spacing shows up here.
 */
#include "base/format.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace qel {
namespace {

TEST(FormatTest, Placeholders) {
  EXPECT_EQ(strformat("a %s b %d c %v %v", "x", -3, 5u, "t"), "a x b -3 c 5 t");
  EXPECT_EQ(strformat("100%% %d", 1), "100% 1");
  // A verb with no argument left, or with one of the wrong type, leaves a marker in the text and
  // the call still returns.
  EXPECT_EQ(strformat("%d %s", 1), "1 %!s(MISSING)");
  EXPECT_EQ(strformat("%d", "text"), "%!d(BAD)");
  EXPECT_EQ(strformat("%v", Error::New("boom")), "boom");
  EXPECT_EQ(strformat("trailing %"), "trailing %");
}

TEST(FormatTest, QuoteEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"--STOP", "\"--STOP\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\x01\\x1f\\x7f\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},           // not UTF-8
      {"\xe2\x80\xa8", "\"\\u2028\""},          // line separator
      {"\xc2\xa0", "\"\\u00a0\""},              // no-break space
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // language tag (format char)
      {"停止 İ é", "\"停止 İ é\""},             // printable stays as is
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    // Names the failing row, since the comparison below is shared by them all.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.out);
  }
}

}  // namespace
}  // namespace qel
