/*
 * Pins the exact bytes that toJson and jsonQuote write: members stay in the order given, without
 * spaces, and toJson ends with a newline.
 */
#include "http/body.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel {
namespace {

TEST(JsonTest, CompactEscapedInKeyOrder) {
  EXPECT_EQ(toJson({{"ok", true}, {"installed", false}, {"version", std::string("")}}),
            "{\"ok\":true,\"installed\":false,\"version\":\"\"}\n");
  // Expected values include the surrounding quotes. The control-character input passes its length,
  // 2, explicitly.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"<script>&", "\"\\u003cscript\\u003e\\u0026\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"\xff", "\"\xef\xbf\xbd\""},  // invalid UTF-8 becomes U+FFFD
      {"版本 1.2", "\"版本 1.2\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(jsonQuote(c.in), c.out);
  }
}

}  // namespace
}  // namespace qel
