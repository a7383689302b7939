// The HTTP facility over real loopback sockets: cross-origin layer, router, answer forms, limits,
// concurrency and graceful shutdown.
#include "http/server.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/fake_diagnostics.hpp"
#include "support/gate.hpp"
#include "support/live_server.hpp"
#include "support/raw_client.hpp"

namespace qel {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

using test::Gate;

class ServerTest : public ::testing::Test {
 protected:
  void start(std::vector<Route> routes) { live_.start(std::move(routes), limits_); }

  tcp::socket connect() { return test::connectLoopback(io_, live_.port()); }

  // Whether the server closes the connection within `limit`; a test that would otherwise hang on
  // a missing close fails instead.
  static bool closedWithin(tcp::socket& s, std::chrono::milliseconds limit) {
    pollfd ready{s.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return false;
    char byte;
    boost::system::error_code ec;
    return s.read_some(asio::buffer(&byte, 1), ec) == 0 && ec;
  }

  http::response<http::string_body> request(tcp::socket& s, http::verb method,
                                            const std::string& target) {
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "127.0.0.1");
    http::write(s, req);
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.skip(method == http::verb::head);
    http::read(s, buf, parser);
    return parser.release();
  }

  http::response<http::string_body> get(const std::string& target,
                                        http::verb method = http::verb::get) {
    auto s = connect();
    return request(s, method, target);
  }

  // Sends raw bytes and reads everything until the server closes the connection.
  std::string raw(const std::string& bytes) {
    tcp::socket s = test::connectAndSend(io_, live_.port(), bytes);
    return test::readUntilClosed(s);
  }

  static void expectCors(const http::response<http::string_body>& res) {
    EXPECT_EQ(res["Access-Control-Allow-Origin"], "*");
    EXPECT_EQ(res["Access-Control-Allow-Methods"], "GET, OPTIONS");
    EXPECT_EQ(res["Access-Control-Allow-Headers"], "Content-Type");
  }

  static Route jsonRoute(const std::string& path) {
    return {path, [](HttpResponse& res, const HttpRequest&) {
              writeJSON(res, HttpStatus::ok, {{"ok", true}, {"v", std::string("<&>")}});
            }};
  }

  ServerLimits limits_;
  asio::io_context io_;
  test::LiveServer live_;
};

// The tests of reading, answering, refusing and closing run both ways a new connection's first
// exchange may go: read and answered at once on a socket made non-blocking (Linux), and by
// operations that complete through the event loop on the socket as accepted, made non-blocking
// only once the connection is kept open (Windows).
class ServerIoTest : public ServerTest, public ::testing::WithParamInterface<bool> {
 protected:
  ServerIoTest() { limits_.firstExchangeByCompletion = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(FirstExchange, ServerIoTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ByCompletion" : "AtOnce";
                         });

TEST_P(ServerIoTest, PreflightOnAnyPathIs204WithCorsHeadersAndNoBody) {
  start({jsonRoute("/ping")});
  for (const char* path : {"/ping", "/nowhere", "/"}) {
    SCOPED_TRACE(path);
    auto res = get(path, http::verb::options);
    EXPECT_EQ(res.result_int(), 204);
    expectCors(res);
    EXPECT_TRUE(res.body().empty());
    EXPECT_EQ(res.count(http::field::content_length), 0u);  // forbidden on 204
  }
  // The raw answer to a pre-flight has no Content-Length either.
  std::string answer = raw("OPTIONS /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.find("Content-Length"), std::string::npos) << answer;
}

TEST_F(ServerTest, UnroutedPathsAre404PlainText) {
  start({jsonRoute("/ping")});
  for (const char* path : {"/", "/ping/", "/PING", "/ping/x", "//ping"}) {
    SCOPED_TRACE(path);
    auto res = get(path);
    EXPECT_EQ(res.result_int(), 404);
    EXPECT_EQ(res.body(), "404 page not found\n");
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    expectCors(res);
  }
}

TEST_F(ServerTest, RoutesMatchPathIgnoringQueryAndAbsoluteForm) {
  start({jsonRoute("/ping")});
  for (const char* target : {"/ping", "/ping?x=1", "http://127.0.0.1/ping?y"}) {
    SCOPED_TRACE(target);
    auto res = get(target);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "{\"ok\":true,\"v\":\"\\u003c\\u0026\\u003e\"}\n");
    EXPECT_EQ(res[http::field::content_type], "application/json; charset=utf-8");
    expectCors(res);
  }
}

TEST_P(ServerIoTest, HeadAnswerCarriesNoBody) {
  start({{"/ping", [](HttpResponse& res, const HttpRequest&) {
            writePlainError(res, HttpStatus::method_not_allowed, "method not allowed");
          }}});
  auto s = connect();
  auto res = request(s, http::verb::head, "/ping");
  EXPECT_EQ(res.result_int(), 405);
  // The connection is still in step: a following request gets its own answer.
  auto next = request(s, http::verb::get, "/ping");
  EXPECT_EQ(next.body(), "method not allowed\n");
}

// The accept tells the client's end; the local end is the listening address, unless that is
// "any", where only the connection knows which of the machine's addresses it reached.
TEST(ServerEndsTest, HandlersSeeBothEndsOfTheirConnection) {
  for (const char* listening : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(listening);
    test::LiveServer live;
    live.listenOn(listening);
    live.start({{"/who", [](HttpResponse& res, const RoutedRequest& req) {
                   const RequestContext& connection = req.connection;
                   writeJSON(res, HttpStatus::ok,
                             {{"local", connection.local.address + ":" +
                                            std::to_string(connection.local.port)},
                              {"remote", connection.remote.address + ":" +
                                             std::to_string(connection.remote.port)}});
                 }}});
    asio::io_context ioc;
    // Loopback answers on all of 127/8: addresses with octets of one, two and three digits.
    const std::string serverAddress =
        listening == std::string("0.0.0.0") ? "127.45.100.7" : "127.0.0.1";
    const tcp::endpoint server(asio::ip::make_address(serverAddress), live.port());
    tcp::socket first(ioc), second(ioc);
    for (tcp::socket* s : {&first, &second}) {
      s->open(tcp::v4());
      s->bind(tcp::endpoint(asio::ip::make_address("127.0.9.210"), 0));
      s->connect(server);
    }
    // Two connections at once, each asked twice: every answer names its own connection.
    for (int round = 0; round < 2; ++round) {
      for (tcp::socket* s : {&first, &second}) {
        const std::string want =
            "{\"local\":\"" + serverAddress + ":" + std::to_string(live.port()) +
            "\",\"remote\":\"127.0.9.210:" + std::to_string(s->local_endpoint().port()) + "\"}\n";
        http::request<http::string_body> req{http::verb::get, "/who", 11};
        req.set(http::field::host, "127.0.0.1");
        http::write(*s, req);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(*s, buffer, res);
        EXPECT_EQ(res.body(), want);
      }
    }
  }
}

TEST_P(ServerIoTest, KeepAliveAndPipelining) {
  start({jsonRoute("/ping")});
  auto s = connect();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(request(s, http::verb::get, "/ping").result_int(), 200);

  // Three pipelined requests get exactly three answers, in order.
  std::string answers =
      raw("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"
          "OPTIONS /a HTTP/1.1\r\nHost: x\r\n\r\n"
          "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t first = answers.find("HTTP/1.1 200");
  size_t second = answers.find("HTTP/1.1 204");
  size_t third = answers.find("HTTP/1.1 404");
  EXPECT_NE(first, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

// A long run of pipelined requests sent at once: each is answered once and in order, whether its
// answer went out at once or had to wait until the client read the answers before it (more answers
// than the socket buffers hold).
TEST_P(ServerIoTest, ALongRunOfPipelinedRequestsIsAnsweredInOrder) {
  start({{"/n", [](HttpResponse& res, const HttpRequest& req) {
            writeJSON(res, HttpStatus::ok,
                      {{"target", std::string(req.target())}, {"pad", std::string(8000, 'p')}});
          }}});
  constexpr int kRequests = 1500;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) {
    requests += "GET /n?" + std::to_string(i) + " HTTP/1.1\r\n";
    requests += i + 1 == kRequests ? "Connection: close\r\n\r\n" : "\r\n";
  }
  const std::string answers = raw(requests);
  size_t at = 0;
  for (int i = 0; i < kRequests; ++i) {
    const std::string want = "\"target\":\"/n?" + std::to_string(i) + "\"";
    const size_t found = answers.find(want, at);
    ASSERT_NE(found, std::string::npos) << "no answer to request " << i << " after the previous";
    at = found + want.size();
  }
  size_t statusLines = 0;
  for (size_t p = answers.find("HTTP/1.1 200 OK"); p != std::string::npos;
       p = answers.find("HTTP/1.1 200 OK", p + 1)) {
    ++statusLines;
  }
  EXPECT_EQ(statusLines, static_cast<size_t>(kRequests));
}

TEST_P(ServerIoTest, MalformedRequestsGetOneAnswerOrNone) {
  start({jsonRoute("/ping")});
  struct Case {
    const char* name;
    std::string bytes;
    const char* expectedStatus;  // nullptr: the connection may just close
  } cases[] = {
      {"garbage request line", "HELLO\r\n\r\n", "400"},
      {"bad version", "GET /ping HTTP/9.x\r\n\r\n", "400"},
      {"NUL in header", std::string("GET /ping HTTP/1.1\r\nHost: a\0b\r\n\r\n", 33), "400"},
      {"content-length and chunked",
       "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       "400"},
      {"two content lengths",
       "POST /ping HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "400"},
      {"header too large",
       "GET /ping HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(90 * 1024, 'a') + "\r\n\r\n",
       "431"},
      {"body too large",
       "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n" +
           std::string(64 * 1024, 'b'),
       "413"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = raw(c.bytes);
    EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << answer.substr(0, 80);
    EXPECT_EQ(answer.substr(9, 3), c.expectedStatus);
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "two answers";
  }
  // The server still serves.
  EXPECT_EQ(get("/ping").result_int(), 200);
}

// After a refusal the server drains what the client still sends for 2 s, then closes, even though
// the read deadline armed when the request began (15 s) is further off; the connection must not
// be held until then.
TEST_P(ServerIoTest, ARefusedConnectionIsClosedAfterItsShortDrainNotAtAnEarlierLongerDeadline) {
  start({jsonRoute("/ping")});
  auto s = test::connectAndSend(io_, live_.port(), "HELLO\r\n\r\n");
  // The answer and the end of the server's sending side arrive at once; the client keeps its own
  // side open and sends nothing more.
  const std::string answer = test::readUntilClosed(s);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 400");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (openConnections(*live_.server()) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(openConnections(*live_.server()), 0u) << "still open 8 s after the refusal";
}

TEST_P(ServerIoTest, LargeHeadersWithinTheLimitAndBodiesAreAccepted) {
  start({jsonRoute("/ping")});
  // 64 KiB of header fields in all.
  std::string answer =
      raw("GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big1: " +
          std::string(32 * 1024, 'a') + "\r\nX-Big2: " + std::string(32 * 1024, 'a') + "\r\n\r\n");
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200");
  // One field longer than a field can be stored is an oversized head, not a crash.
  answer = raw("GET /ping HTTP/1.1\r\nHost: x\r\nX-Huge: " + std::string(70000, 'a') + "\r\n\r\n");
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 431");
  answer =
      raw("POST /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5000\r\n\r\n" +
          std::string(5000, 'z'));
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 404");
}

// A first request that arrives in pieces, the longest longer than a connection's inbox: each
// piece waits for the next, and the request is answered once, and the connection kept open.
TEST_P(ServerIoTest, AFirstRequestThatArrivesInPiecesIsAnswered) {
  start({jsonRoute("/ping")});
  auto s = connect();
  const std::string head =
      "GET /ping HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(1500, 'p') + "\r\n\r\n";
  for (size_t at : {size_t{0}, size_t{3}, size_t{900}}) {
    const size_t next = at == 0 ? 3 : at == 3 ? 900 : head.size();
    asio::write(s, asio::buffer(head.data() + at, next - at));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_TRUE(res.keep_alive());
  EXPECT_EQ(request(s, http::verb::options, "/ping").result_int(), 204);
}

TEST_F(ServerTest, SlowHandlerDoesNotDelayOtherConnections) {
  Gate release;
  std::atomic<bool> slowStarted{false};
  start({{"/slow",
          [&](HttpResponse& res, const HttpRequest&) {
            slowStarted = true;
            release.wait();
            writeJSON(res, HttpStatus::ok, {{"slow", true}});
          }},
         jsonRoute("/fast")});
  auto slow = std::async(std::launch::async, [&] { return get("/slow"); });
  while (!slowStarted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Several blocked handlers at once still leave room for a fast one.
  EXPECT_EQ(get("/fast").result_int(), 200);
  EXPECT_EQ(get("/fast").result_int(), 200);
  release.open();
  EXPECT_EQ(slow.get().body(), "{\"slow\":true}\n");
}

TEST_P(ServerIoTest, ShutdownLetsInFlightRequestFinish) {
  Gate entered;
  start({{"/slow", [&](HttpResponse& res, const HttpRequest&) {
            entered.open();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            writeJSON(res, HttpStatus::ok, {{"done", true}});
          }}});
  auto idle = connect();  // an idle keep-alive connection is closed at once
  auto inflight = std::async(std::launch::async, [&] { return get("/slow"); });
  entered.wait();
  shutdownServer(live_.server(), std::chrono::milliseconds(5000));
  auto res = inflight.get();
  EXPECT_EQ(res.body(), "{\"done\":true}\n");
  EXPECT_FALSE(res.keep_alive());  // no further requests on a draining server
  char byte;
  boost::system::error_code ec;
  idle.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);  // closed by the server
  // No new connections are accepted.
  tcp::socket late(io_);
  late.connect(test::loopback(live_.port()), ec);
  EXPECT_TRUE(ec);
}

// A draining server closes a kept-alive connection after its answer, and its client may have sent
// the next request already. Closing a socket with bytes unread resets the connection and drops
// what the socket has not sent: the answer must have gone out before.
TEST_P(ServerIoTest, AnAnswerTheServerClosesAfterHasLeftBeforeTheResetForUnreadBytes) {
  Gate entered;
  Gate release;
  start({{"/slow", [&](HttpResponse& res, const HttpRequest&) {
            entered.open();
            release.wait();
            writeJSON(res, HttpStatus::ok, {{"done", true}});
          }}});
  auto s = connect();
  const std::string request = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(s, asio::buffer(request));
  entered.wait();
  asio::write(s, asio::buffer(request));  // unread while the first is in its handler
  auto shutdown = std::async(
      std::launch::async, [&] { shutdownServer(live_.server(), std::chrono::milliseconds(5000)); });
  // Draining has begun once a listening socket refuses connections.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (boost::system::error_code ec; !ec && std::chrono::steady_clock::now() < giveUp;) {
    tcp::socket probe(io_);
    probe.connect(test::loopback(live_.port()), ec);
  }
  release.open();
  const std::string answers = test::readUntilClosed(s);
  EXPECT_EQ(answers.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answers;
  EXPECT_NE(answers.find("\r\nConnection: close\r\n"), std::string::npos) << answers;
  EXPECT_NE(answers.find("{\"done\":true}\n"), std::string::npos) << answers;
  shutdown.get();
}

TEST_F(ServerTest, ShutdownCutsAStuckRequestAtTheDeadline) {
  auto stuck = std::make_shared<Gate>();
  Gate entered;
  start({{"/stuck", [stuck, &entered](HttpResponse& res, const HttpRequest&) {
            entered.open();
            stuck->wait();
            writeJSON(res, HttpStatus::ok, {{"late", true}});
          }}});
  auto s = connect();
  http::request<http::string_body> req(http::verb::get, "/stuck", 11);
  http::write(s, req);
  entered.wait();
  shutdownServer(live_.server(), std::chrono::milliseconds(100));
  // The connection was cut without an answer.
  char byte;
  boost::system::error_code ec;
  size_t n = s.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(ec);
  stuck->open();  // the handler finishes later; its answer is dropped
}

TEST_F(ServerTest, ShutdownDrainsTheOtherConnectionsOfALoopHeldByAStuckHandler) {
  auto stuck = std::make_shared<Gate>();
  Gate entered;
  start({{"/stuck",
          [stuck, &entered](HttpResponse& res, const HttpRequest&) {
            entered.open();
            stuck->wait();
            writeJSON(res, HttpStatus::ok, {{"late", true}});
          }},
         jsonRoute("/ping")});
  // A few connections at once share a loop; shutdown begins as soon as a handler is stuck.
  auto idle = connect();
  EXPECT_EQ(request(idle, http::verb::get, "/ping").result_int(), 200);
  auto holder = connect();
  http::request<http::string_body> req(http::verb::get, "/stuck", 11);
  http::write(holder, req);
  entered.wait();
  auto draining = std::async(std::launch::async,
                             [&] { shutdownServer(live_.server(), std::chrono::seconds(30)); });
  // The idle connection is closed while the handler is still stuck, not after it returns.
  EXPECT_TRUE(closedWithin(idle, std::chrono::seconds(10)));
  stuck->open();
  draining.get();
}

TEST_F(ServerTest, ShutdownOfAServerThatNeverServedReturnsAtOnce) {
  auto never =
      newServer(std::make_shared<test::FakeDiagnostics>(), ServerOptions{"127.0.0.1", 0, {}});
  shutdownServer(never, std::chrono::seconds(30));
  shutdownServer(nullptr, std::chrono::seconds(30));
  start({});
}

TEST_F(ServerTest, ABindOnAPortAnotherProgramHoldsReportsTheSystemError) {
  // Another program's listener: a plain socket, as any program binds one.
  asio::io_context ioc;
  tcp::acceptor other(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t taken = other.local_endpoint().port();
  auto server =
      newServer(std::make_shared<test::FakeDiagnostics>(), ServerOptions{"127.0.0.1", taken, {}});
  auto result = std::make_shared<Channel<Error>>(1);
  serveAsync(server, result);  // returns at once on failure
  auto outcome = result->receive();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_TRUE(outcome->firstSystemCode().has_value());
  EXPECT_NE(outcome->message().find("bind"), std::string::npos) << outcome->message();
  EXPECT_TRUE(other.is_open());
}

// Every network thread takes new connections (on Linux each has a listening socket of its own on
// the same port): handlers of connections opened at once run on more than one thread.
TEST_F(ServerTest, NewConnectionsAreServedByMoreThanOneNetworkThread) {
  std::mutex mu;
  std::set<std::thread::id> threads;
  start({{"/where", [&](HttpResponse& res, const RoutedRequest&) {
            {
              std::lock_guard<std::mutex> lock(mu);
              threads.insert(std::this_thread::get_id());
            }
            writeJSON(res, HttpStatus::ok, {{"ok", true}});
          }}});
  std::vector<tcp::socket> sockets;
  for (int i = 0; i < 32; ++i) sockets.push_back(connect());
  for (auto& s : sockets) {
    http::request<http::string_body> req(http::verb::get, "/where", 11);
    req.set(http::field::host, "127.0.0.1");
    http::write(s, req);
  }
  for (auto& s : sockets) {
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    EXPECT_EQ(res.result_int(), 200);
  }
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_GE(threads.size(), 2u);
}

}  // namespace
}  // namespace qel
