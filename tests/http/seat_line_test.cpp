// A routed request that finds every seat of its loop taken waits in the loop's line: the thread
// leaving its seat hands the seat to it, so no worker is started; it goes to a worker only once it
// has waited the seat wait; and the line lets go of it when the server stops. With no seat wait
// (the choice on Windows) it goes to a worker at once.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/server.hpp"
#include "support/gate.hpp"
#include "support/live_server.hpp"
#include "support/raw_client.hpp"
#include "support/server_peer.hpp"
#include "support/status_line.hpp"

namespace qel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using test::readUntilClosed;
using test::statusLine;

constexpr char kHold[] = "GET /hold HTTP/1.1\r\nConnection: close\r\n\r\n";
constexpr char kQuick[] = "GET /quick HTTP/1.1\r\nConnection: close\r\n\r\n";

class SeatLineTest : public ::testing::Test {
 protected:
  // One seat per loop, so that one held handler fills its loop's seats.
  void start(std::chrono::milliseconds seatWait) {
    ServerLimits limits;
    limits.maxHandlerSeats = 1;
    limits.seatWait = seatWait;
    auto entered = entered_;
    auto release = release_;
    live_.start({{"/hold",
                  [entered, release](HttpResponse& res, const HttpRequest&) {
                    ++*entered;
                    release->wait();
                    writeJSON(res, HttpStatus::ok, {{"held", true}});
                  }},
                 {"/quick",
                  [](HttpResponse& res, const HttpRequest&) {
                    writeJSON(res, HttpStatus::ok, {{"ok", true}});
                  }}},
                limits);
  }
  void TearDown() override {
    release_->open();
    live_.stop(2000ms);
  }

  Server& server() { return *live_.server(); }

  // Holds the seat of one loop with /hold: the held connection, once its handler runs.
  std::optional<tcp::socket> holdASeat() {
    tcp::socket held = test::connectAndSend(io_, live_.port(), kHold);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (entered_->load() < 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    if (entered_->load() != 1) return std::nullopt;
    return held;
  }

  // Holds a seat, then sends /quick on new connections until one lands on that loop and waits in
  // its line (those on a loop with its seat free are answered at once): the held connection and
  // the waiting one.
  std::optional<std::pair<tcp::socket, tcp::socket>> holdASeatAndWaitBehindIt() {
    std::optional<tcp::socket> held = holdASeat();
    if (!held) return std::nullopt;
    for (int attempt = 0; attempt < 64; ++attempt) {
      tcp::socket probe = test::connectAndSend(io_, live_.port(), kQuick);
      const auto answerBy = std::chrono::steady_clock::now() + 5s;
      while (std::chrono::steady_clock::now() < answerBy) {
        if (ServerPeer::waitingForSeat(server()) == 1) {
          return std::pair{std::move(*held), std::move(probe)};
        }
        if (probe.available() > 0) break;  // its loop had a seat free
        std::this_thread::sleep_for(1ms);
      }
      bool closed = false;
      EXPECT_EQ(statusLine(readUntilClosed(probe, 5000ms, &closed)), "HTTP/1.1 200 OK");
    }
    return std::nullopt;
  }

  asio::io_context io_;
  test::LiveServer live_;
  std::shared_ptr<std::atomic<int>> entered_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<test::Gate> release_ = std::make_shared<test::Gate>();
};

TEST_F(SeatLineTest, TheSeatLeftIsHandedToTheRequestWaitingForItWithoutAWorker) {
  start(60s);  // never goes to a worker in this test
  auto sockets = holdASeatAndWaitBehindIt();
  ASSERT_TRUE(sockets);
  auto& [held, waiting] = *sockets;
  // It waits for as long as the seat is held.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(waiting.available(), 0u);
  EXPECT_EQ(ServerPeer::waitingForSeat(server()), 1u);

  release_->open();
  bool closed = false;
  EXPECT_EQ(statusLine(readUntilClosed(held, 5000ms, &closed)), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusLine(readUntilClosed(waiting, 5000ms, &closed)), "HTTP/1.1 200 OK");
  EXPECT_EQ(ServerPeer::waitingForSeat(server()), 0u);
  EXPECT_EQ(ServerPeer::workerThreads(server()), 0u);
  // The seat came back: the loop serves as before.
  for (int i = 0; i < 4; ++i) {
    tcp::socket s = test::connectAndSend(io_, live_.port(), kQuick);
    EXPECT_EQ(statusLine(readUntilClosed(s, 5000ms, &closed)), "HTTP/1.1 200 OK");
  }
}

TEST_F(SeatLineTest, ARequestStillWaitingAfterTheSeatWaitIsAnsweredByAWorker) {
  start(100ms);
  auto sockets = holdASeatAndWaitBehindIt();
  ASSERT_TRUE(sockets);
  auto& [held, waiting] = *sockets;
  // The seat stays held; the worker answers.
  bool closed = false;
  EXPECT_EQ(statusLine(readUntilClosed(waiting, 5000ms, &closed)), "HTTP/1.1 200 OK");
  EXPECT_EQ(ServerPeer::waitingForSeat(server()), 0u);
  EXPECT_EQ(ServerPeer::workerThreads(server()), 1u);
  EXPECT_EQ(held.available(), 0u);
}

TEST_F(SeatLineTest, WithoutASeatWaitARequestThatFindsTheSeatTakenGoesToAWorkerAtOnce) {
  start(0ms);
  std::optional<tcp::socket> held = holdASeat();
  ASSERT_TRUE(held);
  // Spread over the loops, about half of them find the held seat.
  for (int i = 0; i < 16; ++i) {
    tcp::socket s = test::connectAndSend(io_, live_.port(), kQuick);
    bool closed = false;
    EXPECT_EQ(statusLine(readUntilClosed(s, 5000ms, &closed)), "HTTP/1.1 200 OK");
    EXPECT_EQ(ServerPeer::waitingForSeat(server()), 0u);
  }
  EXPECT_GE(ServerPeer::workerThreads(server()), 1u);
  EXPECT_EQ(held->available(), 0u);
}

// Waits that end about when the seat comes, over and over: every request is answered, whether the
// seat or the worker took it (a wait's deadline swept just as its connection entered the handler
// must not count as the handler's).
TEST_F(SeatLineTest, ABurstThroughSeatsAndWorkersAnswersEveryRequestOnce) {
  ServerLimits limits;
  limits.maxHandlerSeats = 1;
  limits.seatWait = 1ms;
  live_.start({{"/work",
                [](HttpResponse& res, const HttpRequest& req) {
                  // 0.3 to 0.9 ms, about as long as a request waits for the seat.
                  std::this_thread::sleep_for(
                      std::chrono::microseconds(300 + 150 * (req.target().size() % 5)));
                  writeJSON(res, HttpStatus::ok, {{"ok", true}});
                }}},
              limits);
  constexpr int kClients = 24, kRequests = 20;
  std::vector<std::future<int>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::async(std::launch::async, [this, c] {
      asio::io_context io;
      std::string requests;
      for (int r = 0; r < kRequests; ++r) {
        requests += "GET /work?" + std::string(static_cast<size_t>((c + r) % 5), 'x') +
                    " HTTP/1.1\r\n" + (r + 1 == kRequests ? "Connection: close\r\n" : "") + "\r\n";
      }
      tcp::socket s = test::connectAndSend(io, live_.port(), requests);
      bool closed = false;
      const std::string got = readUntilClosed(s, 20000ms, &closed);
      int answered = 0;
      for (size_t at = got.find("HTTP/1.1 200 OK"); at != std::string::npos;
           at = got.find("HTTP/1.1 200 OK", at + 1)) {
        ++answered;
      }
      return answered;
    }));
  }
  for (auto& client : clients) EXPECT_EQ(client.get(), kRequests);
  EXPECT_EQ(ServerPeer::waitingForSeat(server()), 0u);
}

// Stopping the server takes the waiting request out of the line (a connection left there would
// keep the server alive), and the stop keeps its deadline though the seat is never left.
TEST_F(SeatLineTest, AStopLetsGoOfTheRequestsWaitingForASeat) {
  start(60s);
  auto sockets = holdASeatAndWaitBehindIt();
  ASSERT_TRUE(sockets);
  const auto stopping = std::chrono::steady_clock::now();
  shutdownServer(live_.server(), 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 300ms + kShutdownUnwindMax + 500ms);
  EXPECT_EQ(ServerPeer::waitingForSeat(server()), 0u);
  bool closed = false;
  EXPECT_EQ(readUntilClosed(sockets->second, 5000ms, &closed), "");
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace qel
