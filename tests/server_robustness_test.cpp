// The server's request path without sockets (answerRequestBytes: parser, limits, handler chain,
// answer encoding), and its network threads when routed handlers get stuck.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fake_platform.hpp"
#include "gate.hpp"
#include "server.hpp"

namespace qel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const char kCors[] =
    "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\n";

std::vector<Route> testRoutes() {
  return {
      {"/ping",
       [](HttpResponse& res, const HttpRequest&) { writeJSON(res, HttpStatus::ok, {{"ok", true}}); }},
      {"/throw", [](HttpResponse&, const HttpRequest&) { throw std::runtime_error("boom"); }},
      {"/informational",
       [](HttpResponse& res, const HttpRequest&) {
         res.result(101);
         res.body() = "switching";
       }},
      {"/no-status",
       [](HttpResponse& res, const HttpRequest&) {
         res.result(50);
         res.body() = "x";
       }},
  };
}

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(AnswerRequestBytesTest, AnswersPipelinedRequestsInOrderWithTheConnectionRules) {
  const auto answers = answerRequestBytes(testRoutes(),
                                          "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"
                                          "HEAD /ping HTTP/1.1\r\n\r\n"
                                          "OPTIONS * HTTP/1.1\r\n\r\n"
                                          "GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                                          "GET /nope HTTP/1.1\r\nConnection: close\r\n\r\n"
                                          "GET /ping HTTP/1.1\r\n\r\n");
  ASSERT_EQ(answers.size(), 5u);  // nothing after the answer that closes
  EXPECT_EQ(answers[0], std::string("HTTP/1.1 200 OK\r\n") + kCors +
                            "Content-Type: application/json; charset=utf-8\r\n"
                            "Content-Length: 12\r\n\r\n{\"ok\":true}\n");
  // HEAD: the GET answer's length, no body.
  EXPECT_EQ(answers[1], answers[0].substr(0, answers[0].size() - 12));
  EXPECT_EQ(answers[2], std::string("HTTP/1.1 204 No Content\r\n") + kCors + "\r\n");
  EXPECT_EQ(statusLine(answers[3]), "HTTP/1.0 200 OK");
  EXPECT_NE(answers[3].find("\r\nConnection: keep-alive\r\n"), std::string::npos);
  EXPECT_EQ(statusLine(answers[4]), "HTTP/1.1 404 Not Found");
  EXPECT_NE(answers[4].find("\r\nConnection: close\r\n"), std::string::npos);
}

TEST(AnswerRequestBytesTest, ReadingInSmallPiecesGivesTheSameAnswers) {
  const std::string bytes =
      "POST /ping HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\n\r\n"
      "GET /ping?x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
      "GET http://127.0.0.1/ping HTTP/1.1\r\n\r\n";
  const auto whole = answerRequestBytes(testRoutes(), bytes);
  ASSERT_EQ(whole.size(), 3u);
  for (size_t readSize : {1, 2, 3, 7, 64}) {
    SCOPED_TRACE(readSize);
    EXPECT_EQ(answerRequestBytes(testRoutes(), bytes, readSize), whole);
  }
}

TEST(AnswerRequestBytesTest, MalformedOrOversizedRequestsGetOneRefusalWithoutCorsHeaders) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* status;
  } cases[] = {
      {"garbage request line", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bare line feeds", "GET /ping HTTP/1.1\nHost: x\n\n", "HTTP/1.1 400 Bad Request"},
      {"NUL in the target", std::string("GET /p\0 HTTP/1.1\r\n\r\n", 20), "HTTP/1.1 400 Bad Request"},
      {"length and chunked",
       "POST /ping HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"head over 80 KiB", "GET /ping HTTP/1.1\r\nX: " + std::string(81 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"body over 1 MiB", "POST /ping HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"bad chunk size", "POST /ping HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good request first: its answer stands, and the refusal is the last answer.
    const auto answers =
        answerRequestBytes(testRoutes(), "GET /ping HTTP/1.1\r\n\r\n" + c.bytes + "GET /ping HTTP/1.1\r\n\r\n");
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(statusLine(answers[0]), "HTTP/1.1 200 OK");
    EXPECT_EQ(statusLine(answers[1]), c.status);
    EXPECT_EQ(answers[1].find("Access-Control"), std::string::npos);
    EXPECT_NE(answers[1].find("\r\nConnection: close\r\n"), std::string::npos);
  }
}

TEST(AnswerRequestBytesTest, IncompleteRequestsAtTheEndOfTheStreamGetNoAnswer) {
  for (const char* bytes : {"", "GET /ping HTTP/1.1\r\nHost: x\r\n",
                            "POST /ping HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"}) {
    SCOPED_TRACE(bytes);
    EXPECT_TRUE(answerRequestBytes(testRoutes(), bytes).empty());
  }
}

// Found by fuzzing: a handler that threw was answered 500 without the cross-origin headers, so a
// page could not read the failure; and a handler's status below 200 went out as the final answer
// (below 100 even as a malformed status line).
TEST(AnswerRequestBytesTest, HandlerFaultsAre500WithCorsHeadersAndTheConnectionGoesOn) {
  for (const char* path : {"/throw", "/informational", "/no-status"}) {
    SCOPED_TRACE(path);
    const auto answers = answerRequestBytes(
        testRoutes(), std::string("GET ") + path + " HTTP/1.1\r\n\r\nGET /ping HTTP/1.1\r\n\r\n");
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], std::string("HTTP/1.1 500 Internal Server Error\r\n") + kCors +
                              "Content-Type: text/plain; charset=utf-8\r\n"
                              "X-Content-Type-Options: nosniff\r\n"
                              "Content-Length: 26\r\n\r\n500 Internal Server Error\n");
    EXPECT_EQ(statusLine(answers[1]), "HTTP/1.1 200 OK");
  }
}

// ---------------------------------------------------------------------------------------------
// Stuck handlers and the network threads

using test::Gate;

class StuckHandlerTest : public ::testing::Test {
 protected:
  void start(std::vector<Route> routes) {
    server_ = newServer(platform_, ServerOptions{"127.0.0.1", 0, std::move(routes)});
    auto listenResult = std::make_shared<Channel<Error>>(1);
    serving_ = std::thread(serveAsync, server_, listenResult);
    auto outcome = listenResult->receive();
    ASSERT_TRUE(outcome && !*outcome);
    port_ = boundPort(*server_);
  }
  void TearDown() override {
    release_->open();
    shutdownServer(server_, std::chrono::milliseconds(2000));
    if (serving_.joinable()) serving_.join();
  }

  void expectServedWhileStuck(int stuckCount, int probes);

  // One request on a new connection; answers the status line.
  std::string get(const std::string& path) {
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    const std::string request = "GET " + path + " HTTP/1.1\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(request));
    std::string answer;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(answer), ec);
    return statusLine(answer);
  }

  test::FakePlatform platform_;
  asio::io_context io_;
  std::shared_ptr<Server> server_;
  std::thread serving_;
  uint16_t port_ = 0;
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
