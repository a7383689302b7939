// The network threads when routed handlers get stuck: stand-ins take stuck loops over, and past
// their bound the workers hold the stuck handlers, while everything else is still served.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "http/server.hpp"
#include "support/fake_diagnostics.hpp"
#include "support/gate.hpp"
#include "support/live_server.hpp"

namespace qel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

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
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), live_.port()));
    const std::string request = "GET " + path + " HTTP/1.1\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(request));
    std::string answer;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(answer), ec);
    return statusLine(answer);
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
  // The threads that were stuck have left their loops to the stand-ins; all is served as before.
  for (int i = 0; i < probes; ++i) EXPECT_EQ(get("/fast"), "HTTP/1.1 200 OK");
}

TEST_F(StuckHandlerTest, HandlersStuckOnEveryNetworkThreadLeaveTheOthersServed) {
  // More stuck handlers than network threads, on connections spread over all of them.
  expectServedWhileStuck(6, 8);
}

TEST_F(StuckHandlerTest, PastTheBoundOfStrandedThreadsHandlersGoToWorkersAndAllIsServed) {
  // More than the 64 threads the server leaves inside stuck handlers: the rest of the stuck
  // handlers are held by workers, and nothing else waits behind them.
  expectServedWhileStuck(80, 4);
}

}  // namespace
}  // namespace qel
