// The fake platform's planned failures, which every other host test relies on to reach its error
// paths: a plan is keyed by the call's own name, runs in the order it was made, and a plan no
// call answered to stops the test instead of letting it pass untested.
#include "support/fake_platform.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel {
namespace {

using test::FakePlatform;

// What the next scmConnect calls answer: 0 for success, else the Win32 code.
std::vector<uint32_t> connectCodes(FakePlatform& fake, int calls) {
  std::vector<uint32_t> codes;
  for (int i = 0; i < calls; ++i) {
    auto manager = fake.scmConnect();
    codes.push_back(manager.ok() ? 0 : manager.error.code().value_or(0));
  }
  return codes;
}

TEST(FakePlatformTest, PlansRunInOrderForTheNamedCallOnly) {
  struct Case {
    const char* name;
    void (*plan)(FakePlatform&);
    std::vector<uint32_t> codes;
  };
  const Case cases[] = {
      {"nothing planned", [](FakePlatform&) {}, {0, 0}},
      {"every call", [](FakePlatform& f) { f.fail("scmConnect", 5); }, {5, 5, 5}},
      {"twice, then success", [](FakePlatform& f) { f.fail("scmConnect", 5, 2); }, {5, 5, 0}},
      {"a pass before a failure",
       [](FakePlatform& f) {
         f.pass("scmConnect", 1);
         f.fail("scmConnect", 1060, 1);
       },
       {0, 1060, 0}},
      {"plans follow each other",
       [](FakePlatform& f) {
         f.fail("scmConnect", 5, 1);
         f.fail("scmConnect", 1056);
       },
       {5, 1056, 1056}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    c.plan(fake);
    fake.fail("scmQueryStatus", 6);  // another call's plan leaves scmConnect alone
    EXPECT_EQ(connectCodes(fake, static_cast<int>(c.codes.size())), c.codes);
    fake.clearFailures();
  }
}

TEST(FakePlatformTest, AFailureCarriesItsCodeAndTheSystemsText) {
  FakePlatform fake;
  fake.fail("tcpConnectionTable", 122);
  auto table = fake.tcpConnectionTable();
  ASSERT_FALSE(table.ok());
  EXPECT_EQ(table.error.code(), 122u);
  EXPECT_EQ(table.error.message(), fake.systemErrorText(122));
  EXPECT_TRUE(fake.called("tcpConnectionTable"));  // a failed call is still recorded
}

TEST(FakePlatformDeathTest, APlanNoCallAnsweredToStopsTheTest) {
  EXPECT_DEATH(
      {
        FakePlatform fake;
        fake.fail("scmConect", 5);
        (void)fake.scmConnect();
      },
      "\"scmConect\", which no call made");
}

}  // namespace
}  // namespace qel
