// The loopback HTTP server: cross-origin layer, exact-path router, JSON and plain-text answers,
// the serving task that reports its bind outcome, and graceful shutdown.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "channel.hpp"
#include "error.hpp"
#include "platform.hpp"

namespace qel {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
using HttpStatus = boost::beast::http::status;
// A handler fills in the response. It may block: the server keeps a network thread free while a
// routed handler runs (see server.cpp).
using HttpHandler = std::function<void(HttpResponse&, const HttpRequest&)>;

struct Route {
  std::string path;  // matched exactly against the request path (the target before any '?')
  HttpHandler handler;
};

// A JSON object written compactly with its keys in insertion order.
using JsonValue = std::variant<bool, std::string>;
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;
std::string toJson(const JsonObject& object);  // with the trailing line feed
std::string jsonQuote(std::string_view text);

// 200-style JSON answer: Content-Type "application/json; charset=utf-8", the compact object and
// one line feed.
void writeJSON(HttpResponse& res, HttpStatus status, const JsonObject& value);
// Plain-text error answer: the message and one line feed, text/plain, nosniff.
void writePlainError(HttpResponse& res, std::string_view message, HttpStatus status);

// Sets the three cross-origin headers, answers OPTIONS with 204 itself, and routes the rest.
HttpHandler corsMiddleware(HttpHandler next);
// Exact-path routing; any other path answers 404 "404 page not found".
HttpHandler routeTable(std::vector<Route> routes);

// The product's routes: "/ping" and "/launch".
std::vector<Route> productRoutes(Platform& platform);

// The server answers through corsMiddleware(routeTable(routes)). A routed handler may block
// without delaying other connections.
struct ServerOptions {
  std::string host;          // IPv4 address to bind
  uint16_t port = 0;         // 0 picks a free port (tests)
  std::vector<Route> routes;
};

class Server;

// A server for listenAddress with the product's handler chain; not yet listening.
std::shared_ptr<Server> newServer(Platform& platform);
std::shared_ptr<Server> newServer(Platform& platform, ServerOptions options);

// Binds, puts the outcome (no error, or the bind error with its system code) into `listenResult`
// without blocking, logs "listening on ...", and serves until shutdown. Runs on its own thread.
void serveAsync(std::shared_ptr<Server> server, std::shared_ptr<Channel<Error>> listenResult);

// Stops accepting, closes idle connections and waits at most `timeout` for in-flight requests;
// what is still open then is cut. A null server, or one that never served, returns at once.
void shutdownServer(const std::shared_ptr<Server>& server, std::chrono::milliseconds timeout);

// The port actually bound (for tests that bind port 0); 0 before binding.
uint16_t boundPort(const Server& server);

// What a connection would send back for `bytes` received from a client, without sockets or
// threads: the same request parser, limits, handler chain (corsMiddleware(routeTable(routes)))
// and answer encoding as the server's connections, one element per answer, in order. The bytes
// arrive in reads of at most `readSize` bytes (0: as much as the input buffer takes), and the
// stream ends after the last byte. Handlers run on the calling thread.
std::vector<std::string> answerRequestBytes(const std::vector<Route>& routes,
                                            std::string_view bytes, size_t readSize = 0);

}  // namespace qel
