// A read on its own thread: callers share it, wait a bounded time for it, and never get one that
// started before their ticket.
#include "base/background_read.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/hold_point.hpp"
#include "support/peers.hpp"

namespace qel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the reads see: a value the test changes, and a point where the test can hold a read.
// Shared, so a read may outlive the test's BackgroundRead.
struct Source {
  std::atomic<int> value{0};
  std::atomic<bool> throwNext{false};
  test::HoldPoint point;

  int read() {
    const int seen = value.load();
    if (throwNext.exchange(false)) {
      point.pass();  // counted like any read
      throw std::runtime_error("read failed");
    }
    point.pass();
    return seen;
  }
  void set(int v) { value = v; }
  void hold(bool on) { point.hold(on); }
  bool waitInside() { return point.waitInside(); }
  int readCount() { return point.passes(); }
};

BackgroundRead<int> readerOf(const std::shared_ptr<Source>& source) {
  return BackgroundRead<int>([source] { return source->read(); });
}

Clock::time_point soon() { return Clock::now() + 30s; }

bool waitForWaiting(const BackgroundRead<int>& reads, size_t count) {
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;
       std::this_thread::sleep_for(1ms)) {
    if (BackgroundReadPeer::waiting(reads) == count) return true;
  }
  return false;
}

TEST(BackgroundReadTest, ATicketIsServedByAReadThatStartedAfterItAndByNoEarlierOne) {
  auto source = std::make_shared<Source>();
  BackgroundRead<int> reads = readerOf(source);

  source->set(1);
  const auto first = reads.ticket();
  EXPECT_EQ(reads.resultFor(first, soon()), 1);
  // A read that already covers the ticket answers again without reading.
  EXPECT_EQ(reads.resultFor(first, soon()), 1);
  EXPECT_EQ(source->readCount(), 1);

  // A change made before a new ticket is seen: the earlier read does not cover it.
  source->set(2);
  const auto second = reads.ticket();
  EXPECT_EQ(reads.resultFor(second, soon()), 2);
  EXPECT_EQ(source->readCount(), 2);
  // The older ticket takes the newest result, which is newer than it needs.
  EXPECT_EQ(reads.resultFor(first, soon()), 2);
  EXPECT_EQ(source->readCount(), 2);
}

// Callers that take tickets while a read runs share the next one: two reads for all of them,
// and none gets the value from before it took its ticket.
TEST(BackgroundReadTest, CallersArrivingDuringAReadShareTheNextOne) {
  constexpr int kLater = 12;
  auto source = std::make_shared<Source>();
  BackgroundRead<int> reads = readerOf(source);
  source->hold(true);
  // The first caller may get the first read's value or, if the second has ended by the time it
  // wakes, the newer one.
  std::thread first([&] { EXPECT_TRUE(reads.resultFor(reads.ticket(), soon()).has_value()); });
  ASSERT_TRUE(source->waitInside());
  source->set(7);  // made after the running read looked
  std::vector<std::thread> later;
  for (int i = 0; i < kLater; ++i) {
    later.emplace_back([&] { EXPECT_EQ(reads.resultFor(reads.ticket(), soon()), 7); });
  }
  ASSERT_TRUE(waitForWaiting(reads, kLater + 1));
  source->hold(false);
  first.join();
  for (std::thread& t : later) t.join();
  EXPECT_EQ(source->readCount(), 2);
}

// A stuck read never holds a caller past its deadline; once it ends, the same ticket is answered
// at once by it, with no new read.
TEST(BackgroundReadTest, ACallerWaitsNoLongerThanItsDeadlineAndTheLateReadStillServesItsTicket) {
  auto source = std::make_shared<Source>();
  BackgroundRead<int> reads = readerOf(source);
  source->set(3);
  source->hold(true);
  const auto ticket = reads.ticket();
  EXPECT_EQ(reads.resultFor(ticket, Clock::now() + 20ms), std::nullopt);
  ASSERT_TRUE(source->waitInside());
  // Another caller's deadline passes too, without a second read being started beside the first.
  EXPECT_EQ(reads.resultFor(ticket, Clock::now() + 20ms), std::nullopt);
  source->hold(false);
  EXPECT_EQ(reads.resultFor(ticket, soon()), 3);
  EXPECT_EQ(source->readCount(), 1);
}

TEST(BackgroundReadTest, AThrowingReadAnswersItsCallersWithNothingAndTheNextTicketReadsAgain) {
  auto source = std::make_shared<Source>();
  BackgroundRead<int> reads = readerOf(source);
  source->set(5);
  source->throwNext = true;
  const auto failed = reads.ticket();
  EXPECT_EQ(reads.resultFor(failed, soon()), std::nullopt);  // at once, not at the deadline
  EXPECT_EQ(reads.resultFor(reads.ticket(), soon()), 5);
  EXPECT_EQ(source->readCount(), 2);
}

// Whoever owns the reader never waits long for a read that does not end (the service's stop),
// and the read, holding its own state, ends safely later.
TEST(BackgroundReadTest, DestroyingTheReaderDuringAStuckReadReturnsAndTheReadEndsLater) {
  auto source = std::make_shared<Source>();
  source->hold(true);
  {
    BackgroundRead<int> reads = readerOf(source);
    EXPECT_EQ(reads.resultFor(reads.ticket(), Clock::now() + 10ms), std::nullopt);
    ASSERT_TRUE(source->waitInside());
  }
  source->hold(false);
  EXPECT_TRUE(source->point.waitEmpty());
}

TEST(BackgroundReadTest, AReaderNobodyAskedStartsNoThreadAndReadsNothing) {
  auto source = std::make_shared<Source>();
  { BackgroundRead<int> reads = readerOf(source); }
  EXPECT_EQ(source->readCount(), 0);
}

}  // namespace
}  // namespace qel
