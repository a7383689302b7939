// One probe shared by concurrent callers, never a result from before a caller arrived.
#include "base/shared_probe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/hold_point.hpp"

namespace qel {
namespace {

using namespace std::chrono_literals;

// A probe that reads a value the test changes, counts its runs, and can be held inside a run
// until the test lets it go.
class HeldProbe {
 public:
  int run() {
    const int seen = value_.load();
    point_.pass();
    return seen;
  }
  void set(int value) { value_ = value; }
  void hold(bool on) { point_.hold(on); }
  bool waitInside() { return point_.waitInside(); }
  int runs() { return point_.passes(); }

 private:
  std::atomic<int> value_{0};
  test::HoldPoint point_;
};

// Waits (seconds at most) until `count` callers are inside get().
bool waitForCallers(const SharedProbe<int>& shared, size_t count) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
    if (shared.callers() == count) return true;
  }
  return false;
}

TEST(SharedProbeTest, ALoneCallerRunsOneProbePerCall) {
  HeldProbe probe;
  SharedProbe<int> shared([&] { return probe.run(); });
  for (int i = 1; i <= 3; ++i) {
    probe.set(i);
    EXPECT_EQ(shared.get(), i);
  }
  EXPECT_EQ(probe.runs(), 3);
  EXPECT_EQ(shared.callers(), 0u);
}

// Callers that arrive while a probe runs share the next one: two runs for any number of them,
// and each sees every change made before it arrived.
TEST(SharedProbeTest, CallersArrivingDuringAProbeShareTheNextAndSeeEarlierChanges) {
  for (size_t waiting : {1, 2, 8, 32}) {
    SCOPED_TRACE(waiting);
    HeldProbe probe;
    SharedProbe<int> shared([&] { return probe.run(); });
    probe.set(1);
    probe.hold(true);
    int first = 0;
    std::thread firstCaller([&] { first = shared.get(); });
    ASSERT_TRUE(probe.waitInside());

    // The change lands while the first probe runs, before the others arrive.
    probe.set(2);
    std::vector<int> seen(waiting);
    std::vector<std::thread> callers;
    for (size_t i = 0; i < waiting; ++i) {
      callers.emplace_back([&, i] { seen[i] = shared.get(); });
    }
    ASSERT_TRUE(waitForCallers(shared, waiting + 1));
    probe.hold(false);
    firstCaller.join();
    for (auto& t : callers) t.join();

    EXPECT_EQ(first, 1);
    for (int value : seen) EXPECT_EQ(value, 2);  // never the older probe's result
    EXPECT_EQ(probe.runs(), 2);
    EXPECT_EQ(shared.callers(), 0u);
  }
}

// Under a storm of callers every result is from a probe that started after its caller arrived:
// each caller records the value it set just before asking, and must see at least that.
TEST(SharedProbeTest, NoCallerEverGetsAResultOlderThanItsArrival) {
  std::atomic<int> value{0};
  SharedProbe<int> shared([&] {
    const int seen = value.load();
    std::this_thread::sleep_for(200us);
    return seen;
  });
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 200;
  std::atomic<int> stale{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCallsEach; ++i) {
        const int arrivedAfter = ++value;
        if (shared.get() < arrivedAfter) ++stale;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stale.load(), 0);
}

TEST(SharedProbeTest, AThrowingProbeReachesItsCallerAndWaitingCallersStartANewOne) {
  HeldProbe probe;
  std::atomic<bool> failNext{true};
  SharedProbe<int> shared([&] {
    const int seen = probe.run();
    if (failNext.exchange(false)) throw std::runtime_error("probe failed");
    return seen;
  });
  probe.set(5);
  probe.hold(true);
  bool threw = false;
  std::thread failing([&] {
    try {
      shared.get();
    } catch (const std::runtime_error&) {
      threw = true;
    }
  });
  ASSERT_TRUE(probe.waitInside());
  int waiter = 0;
  std::thread waiting([&] { waiter = shared.get(); });
  ASSERT_TRUE(waitForCallers(shared, 2));
  probe.hold(false);
  failing.join();
  waiting.join();
  EXPECT_TRUE(threw);
  EXPECT_EQ(waiter, 5);
  EXPECT_EQ(probe.runs(), 2);
  EXPECT_EQ(shared.callers(), 0u);
}

}  // namespace
}  // namespace qel
