// The command words: normalisation, what each word runs, and errors passed on unchanged.
#include "service/command_words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/names.hpp"
#include "support/fake_platform.hpp"
#include "support/scm_fixtures.hpp"

namespace qel {
namespace {

using test::FakePlatform;
using test::FakeService;

using test::installedService;

// Checks how one command-line argument becomes a command word and which service command that word
// sets off. Leading dashes and slashes are stripped and letters lowered; what remains must match a
// word as a whole, so a trailing space or extra text makes it unknown. The selection test runs
// each spelling against a fresh fake with a running service and works out the command from the
// traces it left. The last test makes a command fail and checks that its error comes back as it
// was.
TEST(CommandWordTest, NormalizationStripsOnlyLeadingDashesAndSlashes) {
  struct Case {
    std::string arg, want;
  };
  const Case cases[] = {
      {"--STATUS", "status"},
      {"-/-/install", "install"},
      {"install ", "install "},
      {" --install", " --install"},
      {"--in-stall/x", "in-stall/x"},
      {"-", ""},
      {"/", ""},
      {"", ""},
      {"\xC4\xB0NSTALL", "install"},  // U+0130 maps to a plain i
      {"--\xC3\x84RGER", "\xC3\xA4rger"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(normalizeCommandWord(c.arg), c.want);
  }
}

enum class Ran { Nothing, Usage, Install, Start, Stop, Uninstall, Status };

// Which command a call of handleServiceCommand ran, told by what it did to an installed, running
// service.
Ran observedCommand(FakePlatform& fake) {
  // The order of these checks matters: a command that leaves several traces is named by the first
  // one that matches, so output is looked at before calls, and a configuration change before a
  // start.
  if (!fake.stderrText.empty()) return Ran::Usage;
  if (!fake.stdoutText.empty()) return Ran::Status;
  if (fake.called("scmChangeConfig " + std::string("\"C:\\svc\\qel-assistant-service.exe\"")))
    return Ran::Install;
  if (fake.called("scmDeleteService")) return Ran::Uninstall;
  if (fake.called("scmControlService 1")) return Ran::Stop;
  if (fake.called("scmStartService")) return Ran::Start;
  return Ran::Nothing;
}

TEST(CommandWordTest, WordsSelectTheirCommand) {
  struct Case {
    std::string arg;
    Ran want;
  };
  const Case cases[] = {
      {"--STATUS", Ran::Status},
      {"/status", Ran::Status},
      {"-/-status", Ran::Status},
      {"status", Ran::Status},
      {"-?", Ran::Usage},
      {"/h", Ran::Usage},
      {"--help", Ran::Usage},
      {"HELP", Ran::Usage},
      {"--install", Ran::Install},
      {"\xC4\xB0NSTALL", Ran::Install},
      {"/start", Ran::Start},
      {"--stop", Ran::Stop},
      {"--uninstall", Ran::Uninstall},
      {"remove", Ran::Uninstall},
      {"-REMOVE", Ran::Uninstall},
      {"uninstall", Ran::Uninstall},
      {"--helpme", Ran::Nothing},
      {"install ", Ran::Nothing},
      {"-", Ran::Nothing},
      {"/", Ran::Nothing},
      {"", Ran::Nothing},
      {"foo", Ran::Nothing},
      {"--status extra", Ran::Nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("argument \"" + c.arg + "\"");
    FakePlatform fake;
    fake.services[serviceName] = installedService(kServiceRunning);
    auto [recognised, err] = handleServiceCommand(fake, c.arg);
    // The first result tells whether the word was known, not whether the command worked; usage
    // counts as known.
    EXPECT_EQ(recognised, c.want != Ran::Nothing);
    // This holds for /start as well, although the service is already running: that counts as
    // success.
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(observedCommand(fake), c.want);
    if (c.want == Ran::Usage) EXPECT_EQ(fake.stderrText, usageText);
    if (c.want == Ran::Usage || c.want == Ran::Nothing) {
      // No recorded call means that not even a connection to the service manager was opened.
      EXPECT_TRUE(fake.calls.empty());
      EXPECT_TRUE(fake.logMessages().empty());  // neither usage path logs
    }
  }
}

TEST(CommandWordTest, ActionErrorIsPassedOnUnchanged) {
  FakePlatform fake;
  fake.services[serviceName] = installedService(kServiceRunning);
  fake.fail("scmQueryStatus", 6);
  auto [recognised, err] = handleServiceCommand(fake, "--status");
  EXPECT_TRUE(recognised);
  EXPECT_EQ(err.message(), "system error text 6");
}

}  // namespace
}  // namespace qel
