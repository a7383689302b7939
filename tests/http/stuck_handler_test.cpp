// Routed handlers that get stuck hold workers, never a network thread: everything else is still
// served, however many are stuck.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "http/server.hpp"
#include "support/fake_diagnostics.hpp"
#include "support/gate.hpp"
#include "support/live_server.hpp"
#include "support/raw_client.hpp"
#include "support/status_line.hpp"

namespace qel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using test::Gate;

class StuckHandlerTest : public ::testing::Test {
 protected:
  void start(std::vector<Route> routes) { live_.start(std::move(routes)); }
  void TearDown() override {
    release_->open();
    live_.stop(std::chrono::milliseconds(2000));
  }

  void expectServedWhileStuck(int stuckCount, int probes);

  // One request on a new connection; answers the status line.
  std::string get(const std::string& path) {
    tcp::socket s = test::connectAndSend(io_, live_.port(),
                                         "GET " + path + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    return test::statusLine(test::readUntilClosed(s));
  }

  asio::io_context io_;
  test::LiveServer live_;
  std::shared_ptr<Gate> release_ = std::make_shared<Gate>();
};

// Sticks `stuckCount` handlers one after the other, each on its own connection, then checks that
// routed and unrouted requests on fresh connections are still answered, before and after the
// stuck handlers are released.
void StuckHandlerTest::expectServedWhileStuck(int stuckCount, int probes) {
  auto stuck = std::make_shared<std::atomic<int>>(0);
  auto release = release_;
  start({{"/stuck",
          [stuck, release](HttpResponse& res, const HttpRequest&) {
            ++*stuck;
            release->wait();
            writeJSON(res, HttpStatus::ok, {{"late", true}});
          }},
         {"/fast", [](HttpResponse& res, const HttpRequest&) {
            writeJSON(res, HttpStatus::ok, {{"ok", true}});
          }}});
  std::vector<std::future<std::string>> stuckRequests;
  for (int i = 0; i < stuckCount; ++i) {
    stuckRequests.push_back(std::async(std::launch::async, [&] { return get("/stuck"); }));
    while (stuck->load() <= i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int i = 0; i < probes; ++i) {
    EXPECT_EQ(get("/fast"), "HTTP/1.1 200 OK");
    EXPECT_EQ(get("/elsewhere"), "HTTP/1.1 404 Not Found");
  }
  release->open();
  for (auto& r : stuckRequests) EXPECT_EQ(r.get(), "HTTP/1.1 200 OK");
  // The workers that were stuck are free again; all is served as before.
  for (int i = 0; i < probes; ++i) EXPECT_EQ(get("/fast"), "HTTP/1.1 200 OK");
}

TEST_F(StuckHandlerTest, HandlersStuckOnEveryNetworkThreadLeaveTheOthersServed) {
  // More stuck handlers than network threads, on connections spread over all of them.
  expectServedWhileStuck(6, 8);
}

TEST_F(StuckHandlerTest, ManyMoreStuckHandlersThanAnyRouteLetsInLeaveAllElseServed) {
  // Far more than the places of a real route table let in, on a route without a bound: workers
  // hold them all, and nothing else waits behind them.
  expectServedWhileStuck(80, 4);
}

// Routes that bound their places run their handlers on the network threads. With every place of
// every such route held by a handler that never returns (the product's table: 16 pings, 4
// launches), the loops still have threads of their own: a pre-flight, a 404, a refusal of the full
// route and a route with places left are each answered within a second, and a graceful stop keeps
// its deadline.
TEST_F(StuckHandlerTest, EveryPlaceHeldByAHangingHandlerLeavesEverythingElseAnswered) {
  auto held = std::make_shared<std::atomic<int>>(0);
  auto release = release_;
  auto hang = [held, release](HttpResponse& res, const HttpRequest&) {
    ++*held;
    release->wait();
    writeJSON(res, HttpStatus::ok, {{"late", true}});
  };
  start({{"/ping", hang, true, 16},
         {"/launch", hang, true, 4},
         {"/spare",
          [](HttpResponse& res, const HttpRequest&) {
            writeJSON(res, HttpStatus::ok, {{"ok", true}});
          },
          true, 1}});
  std::vector<tcp::socket> hanging;
  for (const auto& [path, places] : {std::pair{"/ping", 16}, std::pair{"/launch", 4}}) {
    for (int i = 0; i < places; ++i) {
      hanging.push_back(test::connectAndSend(io_, live_.port(),
                                             std::string("GET ") + path + " HTTP/1.1\r\n\r\n"));
    }
  }
  const auto heldBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (held->load() < 20 && std::chrono::steady_clock::now() < heldBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(held->load(), 20);
  const struct {
    const char* request;
    const char* status;
  } probes[] = {
      {"OPTIONS /ping HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 204 No Content"},
      {"GET /elsewhere HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 503 Service Unavailable"},
      {"GET /launch HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 503 Service Unavailable"},
      {"GET /spare HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& probe : probes) {
      SCOPED_TRACE(probe.request);
      const auto began = std::chrono::steady_clock::now();
      tcp::socket s = test::connectAndSend(io_, live_.port(), probe.request);
      bool closed = false;
      EXPECT_EQ(test::statusLine(test::readUntilClosed(s, std::chrono::seconds(5), &closed)),
                probe.status);
      EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    }
  }
  // Within shutdown's bound (its time-out and the unwinding it allows), give or take the
  // scheduling of a shared machine.
  const auto stopping = std::chrono::steady_clock::now();
  shutdownServer(live_.server(), std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - stopping,
            std::chrono::milliseconds(300) + kShutdownUnwindMax + std::chrono::milliseconds(500));
}

// Answers coming back from the workers while new connections keep arriving and are accepted on
// every network thread: every request is answered once (the thread sanitizer run reports two
// threads touching one connection, or one acceptor, at once).
TEST_F(StuckHandlerTest, AnswersFromWorkersAmidNewConnectionsAreEachWrittenOnce) {
  start({{"/edge", [](HttpResponse& res, const HttpRequest& req) {
            // 1.8 to 2.2 ms: a worker's answer lands while the loops accept and read others.
            const auto us = 1800 + 100 * static_cast<int>(req.target().size() % 5);
            std::this_thread::sleep_for(std::chrono::microseconds(us));
            writeJSON(res, HttpStatus::ok, {{"ok", true}});
          }}});
  std::vector<std::future<int>> clients;
  for (int c = 0; c < 4; ++c) {
    clients.push_back(std::async(std::launch::async, [this, c] {
      int ok = 0;
      for (int i = 0; i < 40; ++i) {
        const std::string pad((c + i) % 5, 'x');
        if (get("/edge?" + pad) == "HTTP/1.1 200 OK") ++ok;
      }
      return ok;
    }));
  }
  for (auto& client : clients) EXPECT_EQ(client.get(), 40);
}

}  // namespace
}  // namespace qel
