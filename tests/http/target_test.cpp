// The router splits a request's target once; the handler is given the path and query it found.
#include "http/target.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/body.hpp"
#include "http/router.hpp"

namespace qel {
namespace {

namespace http = boost::beast::http;

// Checks how a request target splits into authority, path and query, first on TargetParts alone
// and then through a Router. TargetParts is built from a target, and its accessors are handed the
// target again at each call, so the text must be the same both times. In the router tests, match
// does the routing and respond runs the handler with that match, which copies what it was given
// into a Seen for the checks.
TEST(TargetParts, SplitsEveryFormOfTarget) {
  struct Case {
    std::string target;
    std::optional<std::string> authority;  // nothing: not absolute form; "": malformed
    std::string path;
    std::string query;
  };
  const std::vector<Case> cases = {
      {"/launch?url=a", std::nullopt, "/launch", "url=a"},
      {"/ping", std::nullopt, "/ping", ""},
      {"/ping?", std::nullopt, "/ping", ""},
      {"/a?b?c", std::nullopt, "/a", "b?c"},
      {"/", std::nullopt, "/", ""},
      {"*", std::nullopt, "*", ""},
      {"", std::nullopt, "", ""},
      {"http://127.0.0.1:38247/launch?url=a", "127.0.0.1:38247", "/launch", "url=a"},
      {"HTTP://h/p", "h", "/p", ""},
      {"http://h", "h", "/", ""},
      {"http://h?q=1", "h", "/", "q=1"},
      {"http://h?x/ping", "h", "/", "x/ping"},  // the query ends the authority and the path
      {"http://h#f", "h", "/", ""},
      {"http:///p", "", "/p", ""},
      {"x://127.0.0.1/launch", "", "/launch", ""},  // only http is served
      {"launch", "", "launch", ""},
      {"127.0.0.1:38247", "", "127.0.0.1:38247", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const TargetParts parts(c.target);
    const std::optional<std::string_view> authority = parts.authority(c.target);
    // The optional is compared whole because an absent authority and an empty one mean different
    // things: "/ping" must give nothing, while "launch" must give "".
    EXPECT_EQ(authority ? std::optional<std::string>(*authority) : std::nullopt, c.authority);
    EXPECT_EQ(parts.path(c.target), c.path);
    EXPECT_EQ(parts.query(c.target), c.query);
  }
}

// Owned strings, so the checks can still read them after respond has returned.
struct Seen {
  std::string path;
  std::string query;
};

// The handler keeps a reference to `seen`, so the caller's object must outlive the router.
Router recordingRouter(Seen& seen) {
  return Router(RouteTable({{"/launch", [&seen](HttpResponse& res, const RoutedRequest& req) {
                               seen = {std::string(req.path), std::string(req.query)};
                               writeJSON(res, HttpStatus::ok, {{"ok", true}});
                             }}}));
}

TEST(TargetParts, TheHandlerSeesThePathAndQueryTheRouterFound) {
  for (const char* target : {"/launch?url=https%3A%2F%2Fa.example", "http://h/launch?url=x"}) {
    SCOPED_TRACE(target);
    Seen seen;
    const Router router = recordingRouter(seen);
    const HttpRequest req{http::verb::get, target, 11};
    const HttpResponse res = router.respond(router.match(req), req, RequestContext{});
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(seen.path, "/launch");
    // The expected query is the text after the first '?', with its percent escapes untouched:
    // "url=https%3A%2F%2Fa.example" for the first target.
    EXPECT_EQ(seen.query, std::string(target).substr(std::string(target).find('?') + 1));
  }
}

// A routed request may go to a worker after it is matched: the split holds for the moved request.
TEST(TargetParts, TheSplitHoldsForARequestMovedAfterRouting) {
  Seen seen;
  const Router router = recordingRouter(seen);
  HttpRequest req{http::verb::get, "/launch?url=moved", 11};
  const RouteMatch match = router.match(req);
  HttpRequest moved = std::move(req);
  // Refilling the moved-from request with another target makes a split still tied to `req` show up
  // as "/elsewhere" or "url=stale".
  req = HttpRequest{http::verb::get, "/elsewhere?url=stale", 11};
  EXPECT_EQ(router.respond(match, moved, RequestContext{}).result_int(), 200);
  EXPECT_EQ(seen.path, "/launch");
  EXPECT_EQ(seen.query, "url=moved");
}

}  // namespace
}  // namespace qel
