// The record of suspended failure actions: its text, and how an unreadable record is treated.
#include "service/suspended_actions.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "service/commands.hpp"
#include "support/fake_platform.hpp"

namespace qel {
namespace {

// Encoding and then decoding must give back the same settings, including an entry whose type and
// delay are both 0 and an empty action list.
TEST(SuspendedActionsRecordTest, TextRoundTrips) {
  const FailureActionSettings cases[] = {
      {kServiceFailureActions, kServiceFailureResetSeconds},
      {{{1, 1000}, {0, 0}}, 3600},
      {{}, 0},
  };
  for (const FailureActionSettings& settings : cases) {
    const std::string text = encodeFailureActions(settings);
    SCOPED_TRACE(text);
    EXPECT_EQ(decodeFailureActions(text), settings);
  }
  // A round trip alone would still pass if both directions changed together, so the stored text is
  // pinned too: 1:30000 is action type 1 after 30000 ms, with entries joined by commas.
  EXPECT_EQ(encodeFailureActions({kServiceFailureActions, kServiceFailureResetSeconds}),
            "reset=86400 actions=1:30000,1:120000,1:60000");
}

TEST(SuspendedActionsRecordTest, MalformedTextIsNoRecord) {
  // Decoding is strict: missing numbers, a trailing comma, a negative or 32-bit-overflowing reset
  // and swapped fields give no record at all, not a partial one.
  for (const char* text :
       {"", "reset= actions=", "reset=1", "reset=1 actions=1",
        "reset=1 actions=1:", "reset=1 actions=1:2,", "reset=-1 actions=", "reset=1 actions=a:2",
        "reset=99999999999 actions=", "actions=1:2 reset=1"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decodeFailureActions(text), std::nullopt);
  }
}

// An unreadable record is never put back: the service keeps what it has, and the line says why.
TEST(SuspendedActionsRecordTest, UnreadableRecordIsLoggedAndIgnored) {
  struct Case {
    const char* name;
    RegValue value;
  };
  // The explicit lengths keep the zero bytes, at which a plain C string would end.
  const Case cases[] = {
      {"a number", RegValue{4, std::string("\x01\x00\x00\x00", 4)}},
      {"text that is no record", RegValue{1, std::string("x\0y\0\0\0", 6)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakePlatform fake;
    fake.setRegistryValue(RegRoot::LocalMachine, kSuspendedActionsKey, kSuspendedActionsValue,
                          c.value);
    EXPECT_EQ(readSuspendedActions(fake, fake), std::nullopt);
    EXPECT_EQ(fake.logMessages(),
              std::vector<std::string>{"service QELAssistantService: the suspended failure "
                                       "actions on record are unreadable, ignored"});
  }
}

}  // namespace
}  // namespace qel
