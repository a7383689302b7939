// The listener and the server's lifecycle: binding, accepting onto the loops, the registry of
// open connections and its bound, and graceful shutdown.
//
// At most ServerLimits::maxConnections open connections, whatever each is doing (reading, in
// a handler, waiting for a worker, writing, lingering after a refusal): a connection counts from
// its accept until its socket is closed. At the bound (less one place for each further listening
// socket) the connection that has waited longest for its next request is closed to make room (each
// connection is chosen at most once), so a flood of idle or slow clients cannot lock out a real
// request; when none can be closed, accepting waits until a connection has closed, and meanwhile
// new connections wait in the listen backlog.
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <thread>

#include "base/format.hpp"
#include "http/connection.hpp"
#include "http/server_core.hpp"

namespace qel {
namespace {

// Each of the two waits for the network threads at the end of a shutdown.
constexpr auto kUnwindTimeout = kShutdownUnwindMax / 2;

}  // namespace

// Every loop listens, and serves the connections it accepts (SocketIo::kLoops says how many there
// are, and why).
Error Server::bind() {
  beast::error_code ec;
  const auto address = asio::ip::make_address(options_.host, ec);
  if (ec) return Error::System(ec.value(), "listen tcp " + options_.host + ": invalid address");
  tcp::endpoint endpoint(address, options_.port);
  const std::string where = "listen tcp " + options_.host + ":" + std::to_string(options_.port);
  // The loops after the first listen on the port the first was given: openAcceptor answers the
  // address it bound.
  for (NetworkLoop& listening : loops_) {
    if (Error err = openAcceptor(listening, endpoint, where)) {
      for (NetworkLoop& loop : loops_) loop.acceptor.reset();
      return err;
    }
  }
  port_ = endpoint.port();
  if (!address.is_unspecified()) everyLocalEnd_ = endpoint;
  return {};
}

// Opens a listening socket on `loop` and binds it to `endpoint`, which then holds the address
// actually bound (the port the system chose for port 0).
Error Server::openAcceptor(NetworkLoop& loop, tcp::endpoint& endpoint, const std::string& where) {
  beast::error_code ec;
  tcp::acceptor& acceptor = loop.acceptor.emplace(*loop.ioc);
  auto fail = [&](const char* step) {
    const uint32_t code = static_cast<uint32_t>(ec.value());
    return errorf("%s: %s: %w", where, step, Error::System(code, diagnostics_->errorText(code)));
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  SocketIo::prepareListener(acceptor, ec);
  if (ec) return fail("setsockopt");
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  endpoint = acceptor.local_endpoint(ec);
  if (ec) return fail("getsockname");
  return {};
}

// Takes a place under the bound for one more accept on `loop`; at the bound accepting waits until
// a connection closes.
bool Server::reserveAccept(NetworkLoop& loop) {
  std::lock_guard<std::mutex> lock(connMu_);
  return reserveAcceptLocked(loop);
}

bool Server::reserveAcceptLocked(NetworkLoop& loop) {
  if (draining_ || loop.acceptsPending >= SocketIo::kAcceptsPerLoop) return false;
  if (connections_.size() + acceptsPending_ >= limits().maxConnections) {
    acceptWaiting_ = true;
    return false;
  }
  ++loop.acceptsPending;
  ++acceptsPending_;
  return true;
}

void Server::releaseAccept(NetworkLoop& loop) {
  std::lock_guard<std::mutex> lock(connMu_);
  --loop.acceptsPending;
  --acceptsPending_;
}

// Keeps SocketIo::kAcceptsPerLoop accepts in flight on `loop`.
void Server::accept(NetworkLoop& loop) {
  while (reserveAccept(loop)) startAccept(loop);
}

// Starts an accept whose place reserveAccept() took; gives the place back when the acceptor has
// been closed.
void Server::startAccept(NetworkLoop& loop) {
  {
    std::lock_guard<std::mutex> lock(loop.acceptMu);
    if (loop.acceptor->is_open()) {
      // The accept itself reports the peer, which saves asking each new socket for it. The new
      // connection's strand is on the accepting loop: it is served by the thread the accept's
      // completion woke, with no hand-off to another.
      const size_t slot = takePeerSlot(loop);
      loop.acceptor->async_accept(
          asio::make_strand(*loop.ioc), loop.acceptPeers[slot],
          [self = shared_from_this(), &loop, slot](beast::error_code ec, ConnectionSocket s) {
            self->accepted(loop, slot, ec, std::move(s));
          });
      return;
    }
  }
  releaseAccept(loop);
}

// A free one of the loop's places for the peer of an accept in flight: reserveAccept() allows no
// more accepts in flight than there are places. Called under the loop's acceptMu.
size_t Server::takePeerSlot(NetworkLoop& loop) {
  size_t slot = 0;
  while ((loop.acceptPeersInUse & (1u << slot)) != 0) ++slot;
  loop.acceptPeersInUse |= 1u << slot;
  return slot;
}

// After a failed accept: out of descriptors or memory, or a connection reset before it was
// accepted. Tries again shortly instead of spinning or giving up on serving.
void Server::acceptFailed(NetworkLoop& loop, beast::error_code ec) {
  std::lock_guard<std::mutex> lock(loop.acceptMu);
  if (!ec || ec == asio::error::operation_aborted || draining_ || !loop.acceptor->is_open()) {
    return;
  }
  loop.acceptRetry = std::make_unique<asio::steady_timer>(*loop.ioc, std::chrono::milliseconds(50));
  loop.acceptRetry->async_wait(
      [self = shared_from_this(), &loop](beast::error_code) { self->accept(loop); });
}

// Starts accepting on every loop; from any thread.
void Server::acceptOnEveryLoop() {
  for (NetworkLoop& loop : loops_) accept(loop);
}

// An accept on `loop` has completed, on any of its threads: registers the new connection and
// serves it there.
void Server::accepted(NetworkLoop& loop, size_t slot, beast::error_code ec,
                      ConnectionSocket socket) {
  tcp::endpoint peer;
  bool open = false;
  {
    std::lock_guard<std::mutex> lock(loop.acceptMu);
    peer = loop.acceptPeers[slot];
    loop.acceptPeersInUse &= ~(1u << slot);
    open = loop.acceptor->is_open();
  }
  if (ec || draining_ || !open) {
    releaseAccept(loop);
    return acceptFailed(loop, ec);
  }
  auto connection = std::make_shared<Connection>(shared_from_this(), loop, std::move(socket));
  const bool acceptAgain = connectionOpened(loop, connection);
  const AcceptedEnds ends{everyLocalEnd_, peer};
  if (*limits().firstExchangeByCompletion) {
    // The connection only issues its first read, whose completion another thread may take and
    // serve while this one issues the next accept.
    connection->start(ends);
    if (acceptAgain) startAccept(loop);
    return;
  }
  // Another accept takes this one's place before the connection is served, so the next
  // connection of a burst is accepted while this one reads its first request.
  if (acceptAgain) startAccept(loop);
  connection->start(ends);
}

// Registers a connection accepted on `accepting`, and reserves the place of the next accept there
// under the same lock; answers whether it did.
bool Server::connectionOpened(NetworkLoop& accepting, const std::shared_ptr<Connection>& s) {
  std::shared_ptr<Connection> evict;
  bool acceptAgain = false;
  {
    std::lock_guard<std::mutex> lock(connMu_);
    --accepting.acceptsPending;
    --acceptsPending_;
    connections_.push_back(*s);
    // Near the bound the oldest idle connection makes room, so that every listening socket keeps
    // its place for the next connection.
    if (connections_.size() + loops_.size() > limits().maxConnections) {
      for (Connection& open : connections_) {
        // Null for a connection whose destructor waits to unlink it.
        auto candidate = open.weak_from_this().lock();
        if (candidate && candidate != s && candidate->evictable() && candidate->markEvicted()) {
          evict = std::move(candidate);
          break;
        }
      }
    }
    acceptAgain = reserveAcceptLocked(accepting);
  }
  if (evict) evict->forceClose();
  return acceptAgain;
}

size_t Server::openConnectionCount() {
  std::lock_guard<std::mutex> lock(connMu_);
  return connections_.size();
}

void Server::connectionClosed(Connection* s) {
  bool resume = false;
  {
    std::lock_guard<std::mutex> lock(connMu_);
    connections_.erase(*s);
    if (acceptWaiting_ && !draining_ &&
        connections_.size() + acceptsPending_ < limits().maxConnections) {
      acceptWaiting_ = false;
      resume = true;
    }
  }
  connCv_.notify_all();
  if (resume) acceptOnEveryLoop();
}

void Server::beginShutdown() {
  draining_ = true;
  connCv_.notify_all();  // with no connections open there is nothing left to wait for
  for (NetworkLoop& loop : loops_) closeAcceptor(loop);
  for (auto& s : openConnections()) s->closeIfIdle();
}

// Closing the acceptor aborts its accepts in flight.
void Server::closeAcceptor(NetworkLoop& loop) {
  std::lock_guard<std::mutex> lock(loop.acceptMu);
  if (!loop.acceptor) return;
  beast::error_code ignored;
  loop.acceptor->close(ignored);
  if (loop.acceptRetry) loop.acceptRetry->cancel();
}

// A copy, so that connections can be closed (which takes connMu_) while iterating.
std::vector<std::shared_ptr<Connection>> Server::openConnections() {
  std::vector<std::shared_ptr<Connection>> open;
  std::lock_guard<std::mutex> lock(connMu_);
  for (Connection& s : connections_) {
    if (auto alive = s.weak_from_this().lock()) open.push_back(std::move(alive));
  }
  return open;
}

void Server::closeAllConnections() {
  for (auto& s : openConnections()) s->forceClose();
}

void Server::shutdown(std::chrono::milliseconds timeout) {
  {
    std::lock_guard<std::mutex> lock(lifecycleMu_);
    if (stopped_) return;
    stopped_ = true;
    if (!serving_) {
      for (NetworkLoop& loop : loops_) closeAcceptor(loop);  // no thread runs the loops yet
      return;
    }
  }
  beginShutdown();
  {
    std::unique_lock<std::mutex> lock(connMu_);
    connCv_.wait_for(lock, timeout, [&] { return draining_ && connections_.empty(); });
  }
  // Past the deadline whatever is still open is cut; a handler still running finishes on its own
  // and its answer is dropped. Once the cut connections have unwound, the loops run out of work
  // and their threads return; should a loop still be busy after a short while, it is stopped, and
  // a network thread stuck in a handler is left behind.
  closeAllConnections();
  for (NetworkLoop& loop : loops_) {
    asio::post(*loop.ioc, [&loop] {
      loop.work.reset();
      loop.deadlines->stop();
    });
  }
  if (!waitThreadsFor(kUnwindTimeout)) {
    for (NetworkLoop& loop : loops_) loop.ioc->stop();
    waitThreadsFor(kUnwindTimeout);
  }
  std::lock_guard<std::mutex> lock(lifecycleMu_);
  servingOver_ = true;
  releaseLoopsLocked();
  lifecycleCv_.notify_all();
}

void Server::workerTaskDone() {
  if (workerTasks_.fetch_sub(1) != 1) return;
  std::lock_guard<std::mutex> lock(lifecycleMu_);
  releaseLoopsLocked();
}

// After shutdown, once no network thread runs and no worker holds a connection: destroys the
// acceptor and the loops, and with them every handler still queued (stopped loops keep theirs).
// Those handlers hold the connections, and the connections hold the server; without this the
// server would keep itself alive. Called with lifecycleMu_ held.
void Server::releaseLoopsLocked() {
  if (!stopped_ || !servingOver_ || loopsReleased_ || threadsRunning_ != 0 ||
      workerTasks_.load() != 0) {
    return;
  }
  loopsReleased_ = true;
  for (NetworkLoop& loop : loops_) {
    loop.acceptRetry.reset();
    loop.acceptor.reset();
    loop.work.reset();
    loop.deadlines.reset();
    loop.ioc.reset();
  }
}

// ---------------------------------------------------------------------------------------------
// Public API

std::shared_ptr<Server> newServer(std::shared_ptr<ServerDiagnostics> diagnostics,
                                  ServerOptions options) {
  return std::make_shared<Server>(std::move(diagnostics), std::move(options));
}

void serveAsync(std::shared_ptr<Server> server, std::shared_ptr<Channel<Error>> listenResult) {
  Error err = server->bind();
  if (err) {
    listenResult->trySend(std::move(err));
    return;
  }
  listenResult->trySend(Error());
  server->diagnostics().line(strformat("listening on %s", server->address()));
  server->serve();
}

ServingTask startServing(std::shared_ptr<Server> server) {
  ServingTask task;
  task.server = std::move(server);
  task.listenResult = std::make_shared<Channel<Error>>(1);
  task.thread = std::thread(serveAsync, task.server, task.listenResult);
  return task;
}

void shutdownServer(const std::shared_ptr<Server>& server, std::chrono::milliseconds timeout) {
  if (server) server->shutdown(timeout);
}

uint16_t boundPort(const Server& server) { return server.port(); }

size_t openConnections(Server& server) { return server.openConnectionCount(); }

}  // namespace qel
