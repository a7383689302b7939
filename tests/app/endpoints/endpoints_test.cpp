#include "app/endpoints/endpoints.hpp"

#include <gtest/gtest.h>

#include <string>

#include "http/body.hpp"

namespace qel {
namespace {

// The ping answer is written directly; it must read exactly as the general JSON writer would
// write the same object, escaping included.
TEST(PingAnswerTest, WrittenAsTheJsonWriterWritesTheSameObject) {
  const pingResp cases[] = {
      {true, false, "", false},
      {true, true, "1.2.3.4", true},
      {false, true, "10.0.0.12", false},
      {true, true, "<b>&\"\\\n", false},            // escaped
      {true, true, "版本 \xe2\x80\xa8\xff", true},  // non-ASCII, a line separator, invalid UTF-8
  };
  for (const pingResp& c : cases) {
    SCOPED_TRACE(c.Version);
    EXPECT_EQ(c.toJson(), toJson({{"ok", c.OK},
                                  {"installed", c.Installed},
                                  {"version", c.Version},
                                  {"mainAppRunning", c.MainAppRunning}}));
  }
}

}  // namespace
}  // namespace qel
