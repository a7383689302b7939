// GET /ping under concurrency: callers share a probe that started after they arrived.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/endpoints/endpoints.hpp"
#include "support/fake_platform.hpp"
#include "support/hold_point.hpp"
#include "support/peers.hpp"
#include "support/routed_request.hpp"

namespace qel {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

constexpr char kNotRunning[] =
    "{\"ok\":true,\"installed\":false,\"version\":\"\",\"mainAppRunning\":false}\n";
constexpr char kRunning[] =
    "{\"ok\":true,\"installed\":false,\"version\":\"\",\"mainAppRunning\":true}\n";

// Counts process snapshots and can hold one inside until the test lets it go. This standalone
// copy, and the application it looks for, run in session 1.
class HeldSnapshotPlatform : public test::FakePlatform {
 public:
  HeldSnapshotPlatform() { processSessions[pid] = 1; }
  void startApp(uint32_t appPid) {
    addProcess(appPid, "qel-assistant.exe");
    processSessions[appPid] = 1;
  }
  // The list is taken first, then held: a change made while held is missed by this snapshot.
  Result<std::vector<ProcessEntry>> processSnapshot() override {
    auto taken = FakePlatform::processSnapshot();
    point_.pass();
    return taken;
  }
  void hold(bool on) { point_.hold(on); }
  bool waitInside() { return point_.waitInside(); }
  int snapshots() { return point_.passes(); }

 private:
  test::HoldPoint point_;
};

std::string ping(PingProbes& probes, test::FakePlatform& platform) {
  HttpRequest req{http::verb::get, "/ping", 11};
  HttpResponse res;
  handlePing(probes, platform, ServingRole::kStandalone, res, test::routed(req));
  return res.body();
}

bool waitForCallers(PingProbes& probes, size_t count) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
    if (PingProbesPeer::callers(probes, std::nullopt) == count) return true;
  }
  return false;
}

TEST(PingSharingTest, SequentialPingsEachTakeASnapshotAndSeeTheLatestState) {
  HeldSnapshotPlatform platform;
  PingProbes probe(platform);
  EXPECT_EQ(ping(probe, platform), kNotRunning);
  platform.startApp(7);
  EXPECT_EQ(ping(probe, platform), kRunning);
  platform.processes.clear();
  EXPECT_EQ(ping(probe, platform), kNotRunning);
  EXPECT_EQ(platform.snapshots(), 3);
}

// The copy one ping found is checked by itself on the next: no snapshot while it runs, one as
// soon as it has ended.
TEST(PingSharingTest, ARunningApplicationIsConfirmedWithoutAnotherSnapshot) {
  HeldSnapshotPlatform platform;
  PingProbes probe(platform);
  platform.startApp(7);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ping(probe, platform), kRunning);
  EXPECT_EQ(platform.snapshots(), 1);
  platform.processes.clear();
  EXPECT_EQ(ping(probe, platform), kNotRunning);
  EXPECT_EQ(platform.snapshots(), 2);
}

// Pings that arrive while a snapshot is under way share the next one, and see the application
// that started before they arrived even though the running snapshot missed it.
TEST(PingSharingTest, ConcurrentPingsShareOneLaterSnapshot) {
  constexpr size_t kLater = 16;
  HeldSnapshotPlatform platform;
  PingProbes probe(platform);
  platform.hold(true);
  std::string first;
  std::thread firstPing([&] { first = ping(probe, platform); });
  ASSERT_TRUE(platform.waitInside());

  platform.startApp(7);
  std::vector<std::string> later(kLater);
  std::vector<std::thread> pings;
  for (size_t i = 0; i < kLater; ++i)
    pings.emplace_back([&, i] { later[i] = ping(probe, platform); });
  ASSERT_TRUE(waitForCallers(probe, kLater + 1));
  platform.hold(false);
  firstPing.join();
  for (auto& t : pings) t.join();

  EXPECT_EQ(first, kNotRunning);
  for (const std::string& body : later) EXPECT_EQ(body, kRunning);
  EXPECT_EQ(platform.snapshots(), 2);
}

TEST(PingSharingTest, OtherMethodsAre405WithoutAProbe) {
  HeldSnapshotPlatform platform;
  PingProbes probe(platform);
  HttpRequest req{http::verb::post, "/ping", 11};
  HttpResponse res;
  handlePing(probe, platform, ServingRole::kStandalone, res, test::routed(req));
  EXPECT_EQ(res.result_int(), 405);
  EXPECT_EQ(res.body(), "method not allowed\n");
  EXPECT_EQ(platform.snapshots(), 0);
}

}  // namespace
}  // namespace qel
