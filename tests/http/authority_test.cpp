// A server that names its hosts answers only requests that name one of them: the Host field, or
// an absolute-form target's own authority; and the Host field's own rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/body.hpp"
#include "http/request_bytes.hpp"

namespace qel {
namespace {

// Bare hosts without a port, the IPv6 literal in the brackets a Host field gives it. The cases
// below expect a match whatever the port or letter case, but none for another spelling such as
// 127.1.
const std::vector<std::string> kLoopbackNames = {"127.0.0.1", "localhost", "[::1]"};

// Compared as a whole body, final newline included. It spells out kLoopbackNames in order, so a
// change to that list must be made here too.
constexpr char kMisdirected[] =
    "misdirected request: this server is reached only as 127.0.0.1, localhost, [::1]\n";

// The handler keeps a reference to `launches`, so the counter must outlive the table. Counting
// there shows whether a request got as far as the handler, which the status alone would not prove.
RouteTable launchRoute(int& launches, std::vector<std::string> hostNames = kLoopbackNames) {
  return RouteTable({{"/launch",
                      [&launches](HttpResponse& res, const HttpRequest&) {
                        ++launches;
                        writeJSON(res, HttpStatus::ok, {{"ok", true}});
                      }}},
                    std::move(hostNames));
}

// The defaults double as the result for a request that did not get exactly one answer: status 0
// equals no status a test expects.
struct Answer {
  int status = 0;
  std::string body;
  bool cors = false;
};

Answer answerTo(const RouteTable& table, const std::string& request) {
  const std::vector<std::string> answers = answerRequestBytes(table, request);
  // Without this, an empty list would be indexed below, and a second answer to a single request
  // would go unnoticed.
  if (answers.size() != 1) return {};
  const std::string& raw = answers[0];
  // "HTTP/1.1 " is 9 characters long, so "HTTP/1.1 421 ..." yields 421. The 4 skips the blank
  // line's own "\r\n\r\n", and the line ends around the header make only a complete field with the
  // value * count.
  return {std::stoi(raw.substr(9, 3)), raw.substr(raw.find("\r\n\r\n") + 4),
          raw.find("\r\nAccess-Control-Allow-Origin: *\r\n") != std::string::npos};
}

// Every route, the pre-flight and the not-found answer alike, for each way a request can name
// its host.
TEST(RequestAuthority, OnlyTheServedNamesAreAnsweredOnEveryRoute) {
  // The test appends a suffix to `target`, so a case that is served must end in its path, not in a
  // query. Each line in `headLines` brings its own line end.
  struct Case {
    const char* name;
    std::string target;
    std::string headLines;  // the fields after the request line
    const char* version;
    int status;  // of GET /launch; 0: served (200)
  };
  // 400 is for a request whose host is missing in HTTP/1.1, given twice or malformed; 421 is for a
  // well-formed one that names somebody else. An absolute-form target decides the name, but does
  // not excuse a bad Host field.
  const Case cases[] = {
      {"the listening address", "/launch", "Host: 127.0.0.1:38247\r\n", "1.1", 0},
      {"localhost", "/launch", "Host: localhost:38247\r\n", "1.1", 0},
      {"localhost in capitals, no port", "/launch", "Host: LocalHost\r\n", "1.1", 0},
      {"the IPv6 loopback literal", "/launch", "Host: [::1]:38247\r\n", "1.1", 0},
      {"another port (a forwarded set-up)", "/launch", "Host: 127.0.0.1:38248\r\n", "1.1", 0},
      {"an empty port", "/launch", "Host: localhost:\r\n", "1.1", 0},
      {"a page's own name that resolves here", "/launch", "Host: loop.evil.example:38247\r\n",
       "1.1", 421},
      {"a look-alike", "/launch", "Host: 127.0.0.1.evil.example\r\n", "1.1", 421},
      {"localhost with a trailing dot", "/launch", "Host: localhost.\r\n", "1.1", 421},
      {"a subdomain of localhost", "/launch", "Host: a.localhost\r\n", "1.1", 421},
      {"another loopback spelling", "/launch", "Host: 127.1:38247\r\n", "1.1", 421},
      {"an empty Host", "/launch", "Host: \r\n", "1.1", 421},
      {"no Host in HTTP/1.1", "/launch", "", "1.1", 400},
      {"no Host in HTTP/1.0", "/launch", "", "1.0", 0},
      {"a foreign Host in HTTP/1.0", "/launch", "Host: evil.example\r\n", "1.0", 421},
      {"two Host fields", "/launch", "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", "1.1", 400},
      {"two Host fields in HTTP/1.0", "/launch", "Host: 127.0.0.1\r\nHost: evil.example\r\n", "1.0",
       400},
      {"user information in Host", "/launch", "Host: evil@127.0.0.1\r\n", "1.1", 400},
      {"a path in Host", "/launch", "Host: 127.0.0.1/x\r\n", "1.1", 400},
      {"a port that is no number", "/launch", "Host: 127.0.0.1:x\r\n", "1.1", 400},
      {"an unclosed IPv6 literal", "/launch", "Host: [::1\r\n", "1.1", 400},
      {"absolute form naming this server", "http://127.0.0.1:38247/launch",
       "Host: 127.0.0.1:38247\r\n", "1.1", 0},
      {"absolute form wins over Host", "http://evil.example/launch", "Host: 127.0.0.1:38247\r\n",
       "1.1", 421},
      {"absolute form wins the other way too", "HTTP://LOCALHOST/launch", "Host: evil.example\r\n",
       "1.1", 0},
      {"absolute form of another scheme", "x://y/launch?url=https%3A%2F%2Fa.test",
       "Host: 127.0.0.1\r\n", "1.1", 400},
      {"absolute form of another scheme naming this server", "x://127.0.0.1/launch",
       "Host: 127.0.0.1\r\n", "1.1", 400},
      {"absolute form with user information", "http://evil@127.0.0.1/launch", "Host: 127.0.0.1\r\n",
       "1.1", 400},
      {"absolute form without an authority", "http:///launch", "Host: 127.0.0.1\r\n", "1.1", 400},
      {"absolute form in HTTP/1.0 without Host", "http://evil.example/launch", "", "1.0", 421},
      {"absolute form still needs Host in HTTP/1.1", "http://127.0.0.1/launch", "", "1.1", 400},
      // The target names the host, yet the Host field must still be a host and port.
      {"absolute form, user information in Host", "http://127.0.0.1/launch",
       "Host: evil@127.0.0.1\r\n", "1.1", 400},
      {"absolute form, a path in Host", "http://127.0.0.1/launch", "Host: 127.0.0.1/x\r\n", "1.1",
       400},
      {"absolute form, a port in Host that is no number", "http://127.0.0.1/launch",
       "Host: 127.0.0.1:x\r\n", "1.1", 400},
      {"absolute form, an unclosed IPv6 literal in Host", "http://[::1]/launch", "Host: [::1\r\n",
       "1.1", 400},
      {"absolute form, a space in Host", "http://localhost/launch", "Host: a b\r\n", "1.1", 400},
      {"absolute form, an invalid Host in HTTP/1.0", "http://127.0.0.1/launch",
       "Host: 127.0.0.1:x\r\n", "1.0", 400},
      {"absolute form, an empty Host (what a client sends for no authority)",
       "http://127.0.0.1/launch", "Host: \r\n", "1.1", 0},
      {"absolute form over a valid Host of another name", "http://localhost:38247/launch",
       "Host: other.example:80\r\n", "1.1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* method : {"GET", "OPTIONS"}) {
      // The suffix turns /launch into /launch-not-here, which no route has.
      for (const std::string path : {"", "-not-here"}) {
        SCOPED_TRACE(std::string(method) + " " + c.target + path);
        // A fresh count for each request, so the check below can expect exactly 0 or 1.
        int launches = 0;
        const Answer answer =
            answerTo(launchRoute(launches), std::string(method) + " " + c.target + path + " HTTP/" +
                                                c.version + "\r\n" + c.headLines + "\r\n");
        const bool preflight = std::string(method) == "OPTIONS";
        // OPTIONS gets 204 even on the path without a route; only GET tells 200 from 404.
        const int served = preflight ? 204 : (path.empty() ? 200 : 404);
        // For "localhost" the four requests expect 200, 404, 204 and 204; for "a look-alike" all
        // four expect 421.
        EXPECT_EQ(answer.status, c.status == 0 ? served : c.status);
        // Tied to the status received, not the one expected: the handler ran exactly when the
        // answer is 200.
        EXPECT_EQ(launches, answer.status == 200 ? 1 : 0);
        // A refusal is readable by the page like every other answer.
        EXPECT_TRUE(answer.cors);
        // Only 421 has one fixed text; the 400 texts differ by cause and are checked in the next
        // test.
        if (c.status == 421) EXPECT_EQ(answer.body, kMisdirected);
      }
    }
  }
}

TEST(RequestAuthority, TheRefusalsSayWhy) {
  int launches = 0;
  const RouteTable table = launchRoute(launches);
  EXPECT_EQ(answerTo(table, "GET /launch HTTP/1.1\r\n\r\n").body, "bad request: no Host field\n");
  // The name a is not served either, so this also shows that the repeated field is refused before
  // the name is compared, which would give 421.
  EXPECT_EQ(answerTo(table, "GET /launch HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n").body,
            "bad request: more than one Host field\n");
  // The text is the same whether or not the target already names a served host.
  for (const char* target : {"/launch", "http://127.0.0.1/launch"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(answerTo(table, std::string("GET ") + target + " HTTP/1.1\r\nHost: a b\r\n\r\n").body,
              "bad request: the request names no valid host\n");
  }
  // One table and counter serve all four requests above, so a single handler run among them would
  // show here.
  EXPECT_EQ(launches, 0);
}

// A table that names no host answers every name, and asks nothing of the Host field.
TEST(RequestAuthority, ATableWithoutNamesAnswersAnyName) {
  int launches = 0;
  // The {} is an empty list of names, not a request for the default argument.
  const RouteTable table = launchRoute(launches, {});
  // With kLoopbackNames these three heads would get 400, 421 and 400.
  for (const char* head : {"", "Host: evil.example\r\n", "Host: a\r\nHost: b\r\n"}) {
    SCOPED_TRACE(head);
    EXPECT_EQ(answerTo(table, std::string("GET /launch HTTP/1.1\r\n") + head + "\r\n").status, 200);
  }
  // The foreign scheme and the absent Host would each be a 400 on a table with names; here the
  // path alone picks the route.
  EXPECT_EQ(answerTo(table, "GET x://y/launch HTTP/1.1\r\n\r\n").status, 200);
  // Three requests from the loop and the absolute-form one each reached the handler.
  EXPECT_EQ(launches, 4);
}

}  // namespace
}  // namespace qel
