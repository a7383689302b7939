// The cross-origin layer and the exact-path router, in one lookup per request.
//
// Every answer of the handler chain carries the three cross-origin headers. A table that names the
// hosts its server is reached by first refuses a request that names another one (see RouteTable).
// A pre-flight (OPTIONS, on any path) is answered 204 by the cross-origin layer itself; any other
// request goes to the route whose path equals the request's path, or gets 404 "404 page not
// found". Only a routed handler, or the private-network gate, may touch the platform, so only
// those requests may block.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/message.hpp"
#include "http/target.hpp"

namespace qel {

struct Route {
  std::string path;  // matched exactly against the request path (the target before any '?')
  HttpHandler handler;
  // The handler may block (file system, registry, process table, launching): it never runs where
  // it would hold up other connections.
  bool mayBlock = true;
  // At most this many requests of the route are in its handler at once, counting handlers that
  // never return; one more is answered at once with 503 "service busy: ..." and Retry-After (0:
  // no bound). This bounds the threads that handlers stuck for good can take.
  size_t maxRunning = 0;

  Route(std::string path, HttpHandler handler, bool mayBlock = true, size_t maxRunning = 0)
      : path(std::move(path)),
        handler(std::move(handler)),
        mayBlock(mayBlock),
        maxRunning(maxRunning) {}
  // A handler that looks at the request message only.
  template <class F,
            std::enable_if_t<std::is_invocable_v<F&, HttpResponse&, const HttpRequest&>, int> = 0>
  Route(std::string path, F handler, bool mayBlock = true, size_t maxRunning = 0)
      : Route(std::move(path),
              HttpHandler([handler = std::move(handler)](HttpResponse& res,
                                                         const RoutedRequest& req) mutable {
                handler(res, req.message);
              }),
              mayBlock, maxRunning) {}
};

// Whether a pre-flight that asks Chromium's private-network question is answered yes. It may
// block (it runs where routed handlers run).
using PrivateNetworkGate = std::function<bool(const HttpRequest&)>;

// What a server answers: its routes, the names it is reached by, and the private-network gate.
struct RouteTable {
  std::vector<Route> routes;
  // The host names (lower case, IPv6 literals in brackets) the server answers to, whatever the
  // port. Set, the request's authority must name one of them: the Host field, or the target's own
  // authority when the target is in absolute form ("GET http://host/path"), which then wins, as
  // RFC 9112 section 3.2.2 says. Another name gets 421: a page whose own name resolves to this
  // address (DNS rebinding, or a name that simply points here) must not be served as if it had
  // asked for this server. The Host field's own rules of section 3.2 hold then too: 400 for an
  // HTTP/1.1 request without one, for more than one, or for a malformed one. A request without
  // any authority (HTTP/1.0 without Host) names no other host and is served. Empty: any name, no
  // Host rules (servers of tests).
  std::vector<std::string> hostNames;
  // None: every private-network question is answered yes.
  PrivateNetworkGate privateNetworkGate;

  RouteTable() = default;
  RouteTable(std::vector<Route> routes)  // NOLINT: a bare list of routes is a table
      : routes(std::move(routes)) {}
  RouteTable(std::vector<Route> routes, std::vector<std::string> hostNames,
             PrivateNetworkGate gate = {})
      : routes(std::move(routes)),
        hostNames(std::move(hostNames)),
        privateNetworkGate(std::move(gate)) {}
};

// Why a request is refused before any route sees it.
enum class AuthorityRefusal {
  kNone,
  kNoHost,     // an HTTP/1.1 request without a Host field: 400
  kManyHosts,  // more than one Host field: 400
  kMalformed,  // a Host field or an absolute-form target that is no authority: 400
  kOtherHost,  // names a host the server is not reached by: 421
};

// The refusal, if any, of a request whose target splits into `target`, under `hostNames` (see
// RouteTable).
AuthorityRefusal authorityRefusal(const HttpRequest& req, const TargetParts& target,
                                  const std::vector<std::string>& hostNames);

// What the router decided for one request.
struct RouteMatch {
  TargetParts target;                    // the request's target, split once, for the handler
  const HttpHandler* handler = nullptr;  // the routed handler; none for a pre-flight or 404
  bool preflight = false;
  const Route* route = nullptr;                        // with the handler
  std::atomic<size_t>* running = nullptr;              // the route's requests in its handler now
  AuthorityRefusal refusal = AuthorityRefusal::kNone;  // refused before routing
  bool asksGate = false;  // a pre-flight the private-network gate answers
  // The refusals, the pre-flights the gate does not answer and the not-found answers never touch
  // the platform.
  bool mayBlock() const { return asksGate || (route != nullptr && route->mayBlock); }
};

// The answer to a request that finds no free place on its route (503 with Retry-After): the
// router's own, and a handler's that keeps places of its own.
void writeBusy(HttpResponse& res, std::string_view path);

class Router {
 public:
  explicit Router(RouteTable table)
      : routes_(std::move(table.routes)),
        hostNames_(std::move(table.hostNames)),
        privateNetworkGate_(std::move(table.privateNetworkGate)),
        misdirectedText_(misdirectedText(hostNames_)),
        running_(new std::atomic<size_t>[routes_.size()]()) {}

  // Which handler answers the request, and with it whether it may block.
  RouteMatch match(const HttpRequest& req) const;

  // The handler chain's answer for a matched request (the cross-origin layer, then the refusal,
  // pre-flight, not-found or routed answer), in the request's HTTP version (1.0 or 1.1). A handler
  // that throws (out of memory, say) costs its request a 500 with the cross-origin headers, so a
  // page can read the failure, and never the process. A routed handler sees `connection`. A route
  // with maxRunning requests in its handler already answers 503 without running it.
  HttpResponse respond(const RouteMatch& match, const HttpRequest& req,
                       const RequestContext& connection) const noexcept;

 private:
  // "misdirected request: this server is reached only as a, b": the 421 answer's text.
  static std::string misdirectedText(const std::vector<std::string>& hostNames);
  void writeRefusal(HttpResponse& res, AuthorityRefusal refusal) const;

  std::vector<Route> routes_;
  std::vector<std::string> hostNames_;
  PrivateNetworkGate privateNetworkGate_;
  std::string misdirectedText_;
  std::unique_ptr<std::atomic<size_t>[]> running_;  // one per route
};

}  // namespace qel
