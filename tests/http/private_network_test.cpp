// The private-network pre-flight: answered yes only when a pre-flight asks it and the gate lets
// the page in, and the three cross-origin headers unchanged either way.
#include <gtest/gtest.h>

#include <string>

#include "http/router.hpp"

namespace qel {
namespace {

namespace http = boost::beast::http;

constexpr char kAsk[] = "Access-Control-Request-Private-Network";
constexpr char kAllow[] = "Access-Control-Allow-Private-Network";
constexpr char kIntranet[] = "https://intranet.example.com";

RouteTable pingRoute(PrivateNetworkGate gate = {}) {
  return RouteTable(
      {Route("/ping", [](HttpResponse& res, const HttpRequest&) { res.result(http::status::ok); })},
      {}, std::move(gate));
}

HttpResponse answer(const Router& router, http::verb method, const char* askValue,
                    const char* origin = kIntranet) {
  HttpRequest req{method, "/ping", 11};
  req.set(http::field::origin, origin);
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
      {http::verb::options, "true", true},   {http::verb::options, nullptr, false},
      {http::verb::options, "false", false}, {http::verb::options, "TRUE", false},
      {http::verb::get, "true", false},  // only a pre-flight asks
  };
  const Router router(pingRoute());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + (c.ask ? c.ask : "(none)"));
    const HttpResponse res = answer(router, c.method, c.ask);
    EXPECT_EQ(res.count(kAllow), c.allowed ? 1u : 0u);
    if (c.allowed) EXPECT_EQ(res[kAllow], "true");
    EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
    EXPECT_EQ(res[http::field::access_control_allow_methods], "GET, OPTIONS");
    EXPECT_EQ(res[http::field::access_control_allow_headers], "Content-Type");
    EXPECT_EQ(res.result_int(), c.method == http::verb::options ? 204 : 200);
  }
}

// The gate decides the yes, and is asked only by a pre-flight that asks the question, which then
// runs where a handler may block (the gate may read the platform).
TEST(PrivateNetworkPreflight, TheGateDecidesAndIsAskedOnlyByTheQuestion) {
  int asked = 0;
  const Router router(pingRoute([&](const HttpRequest& req) {
    ++asked;
    return req[http::field::origin] == kIntranet;
  }));
  EXPECT_EQ(answer(router, http::verb::options, "true").count(kAllow), 1u);
  EXPECT_EQ(answer(router, http::verb::options, "true", "https://evil.test").count(kAllow), 0u);
  EXPECT_EQ(asked, 2);
  const HttpResponse plain = answer(router, http::verb::options, nullptr, "https://evil.test");
  EXPECT_EQ(plain.result_int(), 204);
  EXPECT_EQ(asked, 2);

  HttpRequest question{http::verb::options, "/ping", 11};
  question.set(kAsk, "true");
  EXPECT_TRUE(router.match(question).mayBlock());
  question.erase(kAsk);
  EXPECT_FALSE(router.match(question).mayBlock());
  EXPECT_FALSE(Router(pingRoute()).match(question).mayBlock());
}

}  // namespace
}  // namespace qel
