/*
 * Checks that errors wrapped with %w build one message from outside in and keep the inner system
 * codes reachable through the cause chain.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include "base/format.hpp"

namespace qel {
namespace {

TEST(ErrorTest, WrappingKeepsCodesReachable) {
  Error inner = Error::System(10048, "address in use");
  Error once = errorf("bind: %w", inner);
  Error twice = errorf("listen %s: %w", "127.0.0.1:38247", once);
  EXPECT_EQ(twice.message(), "listen 127.0.0.1:38247: bind: address in use");
  EXPECT_TRUE(twice.hasCode(10048));
  EXPECT_FALSE(twice.hasCode(1056));
  EXPECT_EQ(twice.firstSystemCode(), 10048u);
  // code() answers for the outermost error alone, unlike hasCode() and firstSystemCode(), which
  // walk the causes.
  EXPECT_EQ(twice.code(), std::nullopt);
  EXPECT_EQ(twice.cause().cause().message(), "address in use");

  // %v keeps only the text.
  Error flat = errorf("flat: %v", inner);
  EXPECT_EQ(flat.message(), "flat: address in use");
  EXPECT_FALSE(flat.hasCode(10048));

  // The first code walking down the chain wins.
  Error outer = Error::Wrap("x", Error::Wrap("y", Error::System(5, "denied")));
  // Neither wrapper carries a code, so the walk goes through x and y to 5.
  EXPECT_EQ(outer.firstSystemCode(), 5u);
  EXPECT_FALSE(Error());
  EXPECT_EQ(Error().firstSystemCode(), std::nullopt);
}

}  // namespace
}  // namespace qel
