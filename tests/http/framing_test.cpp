// Request framing around the parser: Transfer-Encoding that does not end in chunked is refused
// and closes the connection (a body hidden behind it is never read as a request), and empty lines
// before a request line are skipped.
#include "http/framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/body.hpp"
#include "http/exchange.hpp"
#include "http/request_bytes.hpp"
#include "support/status_line.hpp"

namespace qel {
namespace {

// No host names are given, so requests without a Host field are served and only the framing can
// cause a refusal.
std::vector<Route> routes() {
  return {{"/ping", [](HttpResponse& res, const HttpRequest&) {
             writeJSON(res, HttpStatus::ok, {{"ok", true}});
           }}};
}

// Comparing the whole list of status lines checks the number of answers, their order and their
// statuses at once.
std::vector<std::string> statusLines(const std::vector<std::string>& answers) {
  std::vector<std::string> lines;
  for (const std::string& a : answers) lines.push_back(test::statusLine(a));
  return lines;
}

// It would be answered 204 if it were read as a request, which no other request here that uses
// /ping can produce. A 204 line therefore shows whether the bytes after the first request were
// parsed.
const char kHidden[] = "OPTIONS /hidden HTTP/1.1\r\n\r\n";

TEST(FramingTest, TransferEncodingNotEndingInChunkedIsRefusedAndNothingAfterItIsRead) {
  // Two fields count as one list, so "chunked" followed by "gzip" ends in gzip, and a
  // Content-Length beside gzip does not rescue the request. The literal with \xa9 is split because
  // the "d" after it would otherwise be read as a further hex digit of the escape.
  const std::vector<std::string> refused = {
      "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: chunked, gzip\r\n",
      "Transfer-Encoding: \"chunked\"\r\n",
      "Transfer-Encoding: chunk\xc3\xa9"
      "d\r\n",
      "Transfer-Encoding: chunked, chunked\r\n",
      "Transfer-Encoding: chunked;x=1\r\n",
      "Transfer-Encoding: \r\n",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
      "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n",
  };
  for (const std::string& fields : refused) {
    SCOPED_TRACE(fields);
    const auto answers =
        answerRequestBytes(routes(), "GET /ping HTTP/1.1\r\n" + fields + "\r\n" + kHidden);
    EXPECT_EQ(statusLines(answers), std::vector<std::string>{"HTTP/1.1 400 Bad Request"});
    // An assertion, unlike the check above, stops the test before answers[0] is read from an empty
    // list.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_NE(answers[0].find("Connection: close\r\n"), std::string::npos);
  }
}

TEST(FramingTest, ChunkedLastFramesTheBodyAndTheNextRequestFollows) {
  // Only the last coding has to be chunked, in any letter case and with or without spaces round
  // the comma; the ones before it may even be unknown.
  for (const std::string& coding :
       {"chunked", "gzip, chunked", "gzip,chunked", "x-custom , CHUNKED"}) {
    SCOPED_TRACE(coding);
    const auto answers =
        answerRequestBytes(routes(), "POST /ping HTTP/1.1\r\nTransfer-Encoding: " + coding +
                                         "\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + kHidden);
    EXPECT_EQ(statusLines(answers),
              (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 204 No Content"}));
  }
}

// The chunked body is well formed, so the version alone causes the refusal. The single answer
// shows that kHidden was not read either.
TEST(FramingTest, TransferEncodingInHttp10IsRefused) {
  const auto answers = answerRequestBytes(
      routes(),
      std::string("POST /ping HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n") + kHidden);
  EXPECT_EQ(statusLines(answers), std::vector<std::string>{"HTTP/1.1 400 Bad Request"});
}

TEST(FramingTest, EmptyLinesBeforeARequestLineAreSkipped) {
  const std::string twoRequests =
      "\r\n\r\nGET /ping HTTP/1.1\r\n\r\n\r\nOPTIONS /x HTTP/1.1\r\n\r\n";
  // With size 1 the CR and LF of an empty line arrive in separate reads, so a lone CR must wait
  // for its partner instead of being refused.
  for (size_t readSize : {0, 1, 3}) {
    SCOPED_TRACE(readSize);
    EXPECT_EQ(statusLines(answerRequestBytes(routes(), twoRequests, readSize)),
              (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 204 No Content"}));
  }
  // Only whole CRLF pairs are empty lines: a bare line feed is still refused.
  EXPECT_EQ(statusLines(answerRequestBytes(routes(), "\nGET /ping HTTP/1.1\r\n\r\n")),
            std::vector<std::string>{"HTTP/1.1 400 Bad Request"});
}

TEST(FramingTest, TransferCodingListRules) {
  EXPECT_TRUE(transferCodingEndsInChunked("chunked"));
  // Blanks and tabs round an element are trimmed and empty elements are passed over. A list with
  // nothing but empty elements has no last coding, hence the false for ", ,".
  EXPECT_TRUE(transferCodingEndsInChunked(" gzip ,, chunked\t"));
  EXPECT_FALSE(transferCodingEndsInChunked(""));
  EXPECT_FALSE(transferCodingEndsInChunked(", ,"));
  EXPECT_FALSE(transferCodingEndsInChunked("chunked, identity"));
  EXPECT_FALSE(transferCodingEndsInChunked("chun ked"));
  // The result counts bytes, not lines: two CRLF pairs give 4. In the next check the final lone CR
  // is left out, giving 2, since its LF may still come.
  EXPECT_EQ(leadingEmptyLines("\r\n\r\nGET"), 4u);
  EXPECT_EQ(leadingEmptyLines("\r\n\r"), 2u);
  EXPECT_EQ(leadingEmptyLines("\n\r\n"), 0u);
}

}  // namespace
}  // namespace qel
