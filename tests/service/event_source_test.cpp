// The Event Log source: registered by installation with this executable as its message file,
// removed by uninstallation, and never the reason either command fails.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/names.hpp"
#include "service/commands.hpp"
#include "support/fake_platform.hpp"
#include "support/scm_fixtures.hpp"

namespace qel {
namespace {

using test::FakePlatform;
using test::installedService;

constexpr char kExe[] = "C:\\Program Files\\QEL Assistant\\qel-assistant-service.exe";
using Sources = std::map<std::string, std::string>;

TEST(EventSource, InstallRegistersThisExecutableEvenBeforeTheServiceManagerAnswers) {
  FakePlatform fake;
  fake.exePath = kExe;
  EXPECT_FALSE(serviceInstall(fake));
  EXPECT_EQ(fake.eventSources, (Sources{{serviceName, kExe}}));

  // A second install from elsewhere points the source at the new executable.
  fake.exePath = "D:\\qel\\qel-assistant-service.exe";
  EXPECT_FALSE(serviceInstall(fake));
  EXPECT_EQ(fake.eventSources, (Sources{{serviceName, "D:\\qel\\qel-assistant-service.exe"}}));

  // Without administrator rights nothing else works either; the source is written first.
  FakePlatform refused;
  refused.fail("scmConnect", 5);
  EXPECT_TRUE(serviceInstall(refused));
  EXPECT_EQ(refused.eventSources.size(), 1u);
}

TEST(EventSource, AFailedRegistrationIsLoggedAndTheInstallGoesOn) {
  FakePlatform fake;
  fake.fail("registerEventSource", 5);
  EXPECT_FALSE(serviceInstall(fake));
  EXPECT_EQ(fake.services[serviceName].state, kServiceRunning);
  const std::vector<std::string> log = fake.logMessages();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "registering the event source failed (ignored): system error text 5");
}

TEST(EventSource, UninstallRemovesItInstalledOrNotButNotWhenTheDeleteFails) {
  FakePlatform fake;
  fake.services[serviceName] = installedService(kServiceStopped);
  fake.eventSources[serviceName] = kExe;
  fake.fail("scmDeleteService", 1072, 1);
  EXPECT_TRUE(serviceUninstall(fake));
  EXPECT_EQ(fake.eventSources.size(), 1u);

  EXPECT_FALSE(serviceUninstall(fake));
  EXPECT_TRUE(fake.eventSources.empty());

  FakePlatform absent;
  absent.eventSources[serviceName] = kExe;
  EXPECT_FALSE(serviceUninstall(absent));
  EXPECT_TRUE(absent.eventSources.empty());

  FakePlatform stuck;
  stuck.fail("removeEventSource", 5);
  EXPECT_FALSE(serviceUninstall(stuck));
  EXPECT_EQ(stuck.logMessages().back(),
            "removing the event source failed (ignored): system error text 5");
}

}  // namespace
}  // namespace qel
