// The request exchange without sockets (answerRequestBytes: parser, limits, handler chain, answer
// encoding).
#include "http/exchange.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "http/body.hpp"
#include "http/request_bytes.hpp"
#include "support/status_line.hpp"

namespace qel {
namespace {

namespace http = boost::beast::http;

// Expected answers put this right after the status line, so the three fields must come first and
// in this order. It ends in CRLF, so one more "\r\n" closes the head, as in the 204 answer.
const char kCors[] =
    "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\n";

// Beside the plain /ping, each route leaves the response in a state the exchange must correct
// before sending. The list names no hosts, so the requests in this file may leave out Host.
std::vector<Route> testRoutes() {
  return {
      {"/ping",
       [](HttpResponse& res, const HttpRequest&) {
         writeJSON(res, HttpStatus::ok, {{"ok", true}});
       }},
      {"/throw", [](HttpResponse&, const HttpRequest&) { throw std::runtime_error("boom"); }},
      {"/informational",
       [](HttpResponse& res, const HttpRequest&) {
         // An informational status cannot be the final answer to a request; the exchange must
         // replace it, and the body set with it, by a 500.
         res.result(101);
         res.body() = "switching";
       }},
      {"/no-status",
       [](HttpResponse& res, const HttpRequest&) {
         // Below 100 there is no valid three-digit status to write, so this too must end as a 500.
         res.result(50);
         res.body() = "x";
       }},
      // Fields the connection rules own, set by a handler: a wrong length and its own tokens.
      {"/own-fields",
       [](HttpResponse& res, const HttpRequest&) {
         // The body is 3 bytes, so a client that believed 999 would wait for 996 more or take them
         // from the next answer.
         res.set(http::field::content_length, "999");
         // Two tokens with different fates: "upgrade" is kept, while "keep-alive" appears in the
         // answer only where the connection rules themselves add it.
         res.set(http::field::connection, "upgrade, keep-alive");
         res.set("X-After", "1");
         res.body() = "abc";
       }},
      {"/not-modified",
       [](HttpResponse& res, const HttpRequest&) {
         // A 304 has no body, so both the length and the "abc" set here must be gone from the
         // answer; otherwise the client would read "abc" as the start of the next one.
         res.result(304);
         res.set(http::field::content_length, "3");
         res.body() = "abc";
       }},
  };
}

using test::statusLine;

// Six requests go in on one stream. The fifth asks to close, so the sixth must stay unanswered and
// five answers remain.
TEST(AnswerRequestBytesTest, AnswersPipelinedRequestsInOrderWithTheConnectionRules) {
  const auto answers = answerRequestBytes(testRoutes(),
                                          "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"
                                          "HEAD /ping HTTP/1.1\r\n\r\n"
                                          "OPTIONS * HTTP/1.1\r\n\r\n"
                                          "GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                                          "GET /nope HTTP/1.1\r\nConnection: close\r\n\r\n"
                                          "GET /ping HTTP/1.1\r\n\r\n");
  ASSERT_EQ(answers.size(), 5u);  // nothing after the answer that closes
  // The length 12 is the 11 characters of {"ok":true} plus the newline that writeJSON's body ends
  // with. The same 12 is cut off below to get the HEAD answer.
  EXPECT_EQ(answers[0], std::string("HTTP/1.1 200 OK\r\n") + kCors +
                            "Content-Type: application/json; charset=utf-8\r\n"
                            "Content-Length: 12\r\n\r\n{\"ok\":true}\n");
  // HEAD: the GET answer's length, no body.
  EXPECT_EQ(answers[1], answers[0].substr(0, answers[0].size() - 12));
  // The target * matches no route and still gets the pre-flight answer, which carries neither a
  // type nor a length because a 204 has no body.
  EXPECT_EQ(answers[2], std::string("HTTP/1.1 204 No Content\r\n") + kCors + "\r\n");
  // HTTP/1.0 closes by default, so staying open has to be stated in the answer; the 1.1 answers
  // above stay open without a Connection field.
  EXPECT_EQ(statusLine(answers[3]), "HTTP/1.0 200 OK");
  EXPECT_NE(answers[3].find("\r\nConnection: keep-alive\r\n"), std::string::npos);
  EXPECT_EQ(statusLine(answers[4]), "HTTP/1.1 404 Not Found");
  EXPECT_NE(answers[4].find("\r\nConnection: close\r\n"), std::string::npos);
}

// The three requests cover a chunked body with a chunk extension, a body with a length, and an
// absolute-form target. How the bytes are cut into reads must not change a byte of any answer.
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
  // The NUL case passes its length, 20, because a plain C string would end at the NUL. The body
  // limit is tested one byte over, 1048577 against 1048576, and is refused from the declared
  // length, as far fewer bytes follow.
  struct Case {
    const char* name;
    std::string bytes;
    const char* status;
  } cases[] = {
      {"garbage request line", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bare line feeds", "GET /ping HTTP/1.1\nHost: x\n\n", "HTTP/1.1 400 Bad Request"},
      {"NUL in the target", std::string("GET /p\0 HTTP/1.1\r\n\r\n", 20),
       "HTTP/1.1 400 Bad Request"},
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
    const auto answers = answerRequestBytes(
        testRoutes(), "GET /ping HTTP/1.1\r\n\r\n" + c.bytes + "GET /ping HTTP/1.1\r\n\r\n");
    // The good request and the refusal. A third answer would mean that the trailing GET was read
    // after the framing had been lost.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(statusLine(answers[0]), "HTTP/1.1 200 OK");
    EXPECT_EQ(statusLine(answers[1]), c.status);
    EXPECT_EQ(answers[1].find("Access-Control"), std::string::npos);
    EXPECT_NE(answers[1].find("\r\nConnection: close\r\n"), std::string::npos);
  }
}

// Three ways to stop early: nothing sent, a head without its closing empty line, and 3 of 10 body
// bytes. None may reach a handler or be refused, since each could still have become valid.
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
    // The request itself was well framed, so a failing handler costs only its own answer and the
    // next request is still served.
    ASSERT_EQ(answers.size(), 2u);
    // The whole answer is compared so that nothing the handler had set, such as the body
    // "switching", leaks into it. The length 26 is the 25 characters of the status text plus a
    // newline.
    EXPECT_EQ(answers[0], std::string("HTTP/1.1 500 Internal Server Error\r\n") + kCors +
                              "Content-Type: text/plain; charset=utf-8\r\n"
                              "X-Content-Type-Options: nosniff\r\n"
                              "Content-Length: 26\r\n\r\n500 Internal Server Error\n");
    EXPECT_EQ(statusLine(answers[1]), "HTTP/1.1 200 OK");
  }
}

// The length is always the body's, and the Connection field says what the connection does, whatever
// the handler set; the handler's other Connection tokens stay.
TEST(AnswerRequestBytesTest, TheConnectionRulesOverrideTheHandlersOwnFields) {
  // The Connection token is added only where the outcome differs from the version's default:
  // "close" when a 1.1 connection ends, "keep-alive" when a 1.0 one stays. In the default cases
  // /own-fields keeps just "upgrade", and /ping has no Connection field at all.
  struct Case {
    const char* request;
    std::string answer;
  } cases[] = {
      {"GET /own-fields HTTP/1.1\r\n\r\n",
       std::string("HTTP/1.1 200 OK\r\n") + kCors +
           "X-After: 1\r\nConnection: upgrade\r\nContent-Length: 3\r\n\r\nabc"},
      {"GET /own-fields HTTP/1.1\r\nConnection: close\r\n\r\n",
       std::string("HTTP/1.1 200 OK\r\n") + kCors +
           "X-After: 1\r\nConnection: upgrade, close\r\nContent-Length: 3\r\n\r\nabc"},
      {"GET /own-fields HTTP/1.0\r\n\r\n",
       std::string("HTTP/1.0 200 OK\r\n") + kCors +
           "X-After: 1\r\nConnection: upgrade\r\nContent-Length: 3\r\n\r\nabc"},
      {"GET /own-fields HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       std::string("HTTP/1.0 200 OK\r\n") + kCors +
           "X-After: 1\r\nConnection: upgrade, keep-alive\r\nContent-Length: 3\r\n\r\nabc"},
      {"HEAD /own-fields HTTP/1.1\r\n\r\n",
       std::string("HTTP/1.1 200 OK\r\n") + kCors +
           "X-After: 1\r\nConnection: upgrade\r\nContent-Length: 3\r\n\r\n"},
      {"GET /not-modified HTTP/1.1\r\nConnection: close\r\n\r\n",
       std::string("HTTP/1.1 304 Not Modified\r\n") + kCors + "Connection: close\r\n\r\n"},
      {"GET /ping HTTP/1.0\r\n\r\n", std::string("HTTP/1.0 200 OK\r\n") + kCors +
                                         "Content-Type: application/json; charset=utf-8\r\n"
                                         "Content-Length: 12\r\n\r\n{\"ok\":true}\n"},
      {"GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       std::string("HTTP/1.0 200 OK\r\n") + kCors +
           "Content-Type: application/json; charset=utf-8\r\nConnection: keep-alive\r\n"
           "Content-Length: 12\r\n\r\n{\"ok\":true}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto answers = answerRequestBytes(testRoutes(), c.request);
    ASSERT_EQ(answers.size(), 1u);
    // An exact comparison, so the order counts too: Content-Length comes last, after Connection,
    // even though the handler set it first.
    EXPECT_EQ(answers[0], c.answer);
  }
}

}  // namespace
}  // namespace qel
