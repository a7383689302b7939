// The private-network pre-flight: answered yes only when a pre-flight asks it, and the three
// cross-origin headers unchanged either way.
#include <gtest/gtest.h>

#include <string>

#include "http/router.hpp"

namespace qel {
namespace {

namespace http = boost::beast::http;

constexpr char kAsk[] = "Access-Control-Request-Private-Network";
constexpr char kAllow[] = "Access-Control-Allow-Private-Network";

HttpResponse answer(http::verb method, const char* askValue) {
  Router router({Route("/ping", [](HttpResponse& res, const HttpRequest&) {
    res.result(http::status::ok);
  })});
  HttpRequest req{method, "/ping", 11};
  req.set(http::field::origin, "https://intranet.example.com");
  if (askValue != nullptr) req.set(kAsk, askValue);
  return router.respond(router.match(req), req, RequestContext{});
}

TEST(PrivateNetworkPreflight, AnsweredOnlyWhenAPreflightAsks) {
  struct Case {
    http::verb method;
    const char* ask;
    bool allowed;
  };
  const Case cases[] = {
      {http::verb::options, "true", true},
      {http::verb::options, nullptr, false},
      {http::verb::options, "false", false},
      {http::verb::options, "TRUE", false},
      {http::verb::get, "true", false},  // only a pre-flight asks
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + (c.ask ? c.ask : "(none)"));
    const HttpResponse res = answer(c.method, c.ask);
    EXPECT_EQ(res.count(kAllow), c.allowed ? 1u : 0u);
    if (c.allowed) EXPECT_EQ(res[kAllow], "true");
    EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
    EXPECT_EQ(res[http::field::access_control_allow_methods], "GET, OPTIONS");
    EXPECT_EQ(res[http::field::access_control_allow_headers], "Content-Type");
    EXPECT_EQ(res.result_int(), c.method == http::verb::options ? 204 : 200);
  }
}

}  // namespace
}  // namespace qel
