// The cross-origin layer and the exact-path router, in one lookup per request.
//
// Every answer of the handler chain carries the three cross-origin headers. A pre-flight
// (OPTIONS, on any path) is answered 204 by the cross-origin layer itself; any other request goes
// to the route whose path equals the request's path, or gets 404 "404 page not found". Only a
// routed handler may touch the platform, so only a routed request may block.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/message.hpp"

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
  // A handler that does not look at the connection.
  template <class F,
            std::enable_if_t<std::is_invocable_v<F&, HttpResponse&, const HttpRequest&>, int> = 0>
  Route(std::string path, F handler, bool mayBlock = true, size_t maxRunning = 0)
      : Route(std::move(path),
              HttpHandler([handler = std::move(handler)](HttpResponse& res, const HttpRequest& req,
                                                         const RequestContext&) mutable {
                handler(res, req);
              }),
              mayBlock, maxRunning) {}
};

// A request target split into its path and query. The path of origin form "/p?q" is "/p", of
// absolute form "http://h/p?q" "/p" ("/" when it has none), and anything else ("*") is its own
// path. The query is what follows the target's first '?' (empty when there is none).
struct RequestTarget {
  std::string_view path;
  std::string_view query;
};
RequestTarget splitTarget(std::string_view target);

// What the router decided for one request.
struct RouteMatch {
  const HttpHandler* handler = nullptr;  // the routed handler; none for a pre-flight or 404
  bool preflight = false;
  const Route* route = nullptr;            // with the handler
  std::atomic<size_t>* running = nullptr;  // the route's requests in its handler now
  // The pre-flight and not-found answers never touch the platform.
  bool mayBlock() const { return route != nullptr && route->mayBlock; }
};

// The answer to a request that finds no free place on its route (503 with Retry-After): the
// router's own, and a handler's that keeps places of its own.
void writeBusy(HttpResponse& res, std::string_view path);

class Router {
 public:
  explicit Router(std::vector<Route> routes)
      : routes_(std::move(routes)), running_(new std::atomic<size_t>[routes_.size()]()) {}

  // Which handler answers the request, and with it whether it may block.
  RouteMatch match(const HttpRequest& req) const;

  // The handler chain's answer for a matched request (the cross-origin layer, then the pre-flight,
  // not-found or routed answer), in the request's HTTP version (1.0 or 1.1). A handler that throws
  // (out of memory, say) costs its request a 500 with the cross-origin headers, so a page can read
  // the failure, and never the process. A routed handler sees `connection`. A route with
  // maxRunning requests in its handler already answers 503 without running it.
  HttpResponse respond(const RouteMatch& match, const HttpRequest& req,
                       const RequestContext& connection) const noexcept;

 private:
  std::vector<Route> routes_;
  std::unique_ptr<std::atomic<size_t>[]> running_;  // one per route
};

}  // namespace qel
