// The loopback HTTP server: a listener on one IPv4 address that answers through the routes it is
// given (see http/router.hpp), its serving task that reports the bind outcome, and graceful
// shutdown. The server knows nothing of the product: the caller passes the routes in.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "http/body.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace qel {

// The server's bounds. The product uses these; tests shrink them to reach them quickly.
struct ServerLimits {
  // Open connections, whatever each is doing.
  size_t maxConnections = 8192;
  // Bytes all connections together may hold for requests not yet complete.
  size_t headBudget = 8 * 1024 * 1024;
  // How long a routed request may be in its handler, or wait for one, before its connection is
  // closed.
  std::chrono::milliseconds handlerTimeout = std::chrono::seconds(15);
  // Routed handlers a loop runs on its own threads at once, at most as many as it has seats for
  // (see http/loops.cpp; a larger value means all of them); the rest wait for a seat or go to the
  // workers (seatWait). 0 sends every routed handler to the workers.
  size_t maxHandlerSeats = 64;
  // How long a routed request that finds every seat of its loop taken waits in the loop's line for
  // one before it goes to a worker; zero: it goes to a worker at once. Unset: the system's choice,
  // SocketIo::kSeatWait (see http/socket_io.hpp).
  std::optional<std::chrono::milliseconds> seatWait;
  // Whether a new connection's first request is read, and its answer written, by operations that
  // complete through the event loop, on the socket as the accept made it; only a connection kept
  // open after that answer is made non-blocking, to read what has arrived and send at once. Unset:
  // the system's choice, SocketIo::kFirstExchangeByCompletion (see http/socket_io.hpp).
  std::optional<bool> firstExchangeByCompletion;
  // Workers for the routed handlers that found no seat (see http/loops.cpp); further ones queue.
  size_t maxWorkerThreads = 128;
};

// What to serve, and where. A routed handler may block without delaying other connections (see
// http/loops.cpp).
struct ServerOptions {
  std::string host;   // IPv4 address to bind
  uint16_t port = 0;  // 0 picks a free port (tests)
  RouteTable routes;
  ServerLimits limits;
};

// What the server reports, implemented by whoever runs it: a line for its diagnostic log, and the
// system's text for the code of a failed socket call.
class ServerDiagnostics {
 public:
  virtual void line(std::string_view message) = 0;
  virtual std::string errorText(uint32_t code) = 0;

 protected:
  ~ServerDiagnostics() = default;
};

class Server;

// A server with the given routes; not yet listening. It keeps `diagnostics` as long as it lives.
std::shared_ptr<Server> newServer(std::shared_ptr<ServerDiagnostics> diagnostics,
                                  ServerOptions options);

// Binds, puts the outcome (no error, or the bind error with its system code) into `listenResult`
// without blocking, logs "listening on ...", and serves until shutdown. Runs on its own thread.
void serveAsync(std::shared_ptr<Server> server, std::shared_ptr<Channel<Error>> listenResult);

// A server being served: the thread that runs serveAsync and the one-slot queue that receives its
// bind outcome.
struct ServingTask {
  std::shared_ptr<Server> server;                // null for a stand-in listener (tests)
  std::shared_ptr<Channel<Error>> listenResult;  // receives the one bind outcome
  std::thread thread;                            // the serving thread; may be empty
};

// Runs serveAsync for `server` on a new thread with a one-slot listen-result queue.
ServingTask startServing(std::shared_ptr<Server> server);

// How long shutdownServer may take past its time-out to cut what is still open and end the
// network threads.
inline constexpr std::chrono::milliseconds kShutdownUnwindMax{1000};

// Stops accepting, closes idle connections and waits at most `timeout` for in-flight requests;
// what is still open then is cut. Returns within `timeout` + kShutdownUnwindMax, whatever the
// handlers do. A null server, or one that never served, returns at once.
void shutdownServer(const std::shared_ptr<Server>& server, std::chrono::milliseconds timeout);

// The port actually bound (for tests that bind port 0); 0 before binding.
uint16_t boundPort(const Server& server);

// Connections open now, counted as the bound counts them.
size_t openConnections(Server& server);

}  // namespace qel
