// The listener and the server's lifecycle: binding, accepting onto the loops, the registry of
// open connections and its bound, and graceful shutdown.
//
// At most ServerLimits::maxConnections (8192) open connections, whatever each is doing (reading, in
// a handler, waiting for a worker, writing, lingering after a refusal): a connection counts from
// its accept until its socket is closed. At the bound the connection that has waited longest for
// its next request is closed to make room (each connection is chosen at most once), so a flood of
// idle or slow clients cannot lock out a real request, and accepting waits until a connection has
// closed; meanwhile new connections wait in the listen backlog.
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
// Accepts kept outstanding on the listening socket, so a burst of new connections does not wait
// for one accept to complete before the next is issued.
constexpr size_t kOutstandingAccepts = 4;

}  // namespace

Error Server::bind() {
  beast::error_code ec;
  const auto address = asio::ip::make_address(options_.host, ec);
  if (ec) return Error::System(ec.value(), "listen tcp " + options_.host + ": invalid address");
  const tcp::endpoint endpoint(address, options_.port);
  const std::string where = "listen tcp " + options_.host + ":" + std::to_string(options_.port);

  auto fail = [&](const char* step) {
    const uint32_t code = static_cast<uint32_t>(ec.value());
    beast::error_code ignored;
    acceptor_->close(ignored);
    return errorf("%s: %s: %w", where, step, Error::System(code, diagnostics_->errorText(code)));
  };
  acceptor_->open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
#ifndef _WIN32
  // Lets a restarted server bind while old connections linger in TIME_WAIT; on POSIX systems
  // this never allows two listeners on one port.
  acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
#endif
  // On Windows the bind is plain, neither SO_REUSEADDR nor SO_EXCLUSIVEADDRUSE: a second plain
  // bind of the address fails with WSAEADDRINUSE, so the port still decides which process
  // serves, and a new process can bind at once after the old one ended while clients still hold
  // its connections (exclusive use would refuse that until those connections are gone).
  acceptor_->bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  const tcp::endpoint bound = acceptor_->local_endpoint(ec);
  if (ec) return fail("getsockname");
  port_ = bound.port();
  if (!address.is_unspecified()) everyLocalEnd_ = bound;
  return {};
}

// Takes a place under the bound for one more accept; at the bound accepting waits until a
// connection closes.
bool Server::reserveAccept() {
  std::lock_guard<std::mutex> lock(connMu_);
  if (draining_ || acceptsPending_ >= kOutstandingAccepts) return false;
  if (connections_.size() + acceptsPending_ >= limits().maxConnections) {
    acceptWaiting_ = true;
    return false;
  }
  ++acceptsPending_;
  return true;
}

void Server::accept() {
  while (acceptor_->is_open() && reserveAccept()) {
    NetworkLoop& loop = loopForNextConnection();
    // The accept itself reports the peer, which saves asking each new socket for it.
    auto peer = std::make_unique<tcp::endpoint>();
    tcp::endpoint& peerSlot = *peer;
    acceptor_->async_accept(
        asio::make_strand(*loop.ioc), peerSlot,
        [self = shared_from_this(), &loop, peer = std::move(peer)](beast::error_code ec,
                                                                    tcp::socket s) {
          self->onAccept(loop, ec, std::move(s), *peer);
        });
  }
}

// A new connection stays on the accepting loop, which reads its first request without waking
// another thread, unless that loop already holds clearly more connections than another; so one
// client opening a connection per request is served by one thread, and many clients spread.
NetworkLoop& Server::loopForNextConnection() {
  constexpr int kImbalance = 2;
  const int home = loops_[0].connections.load(std::memory_order_relaxed);
  for (NetworkLoop& loop : loops_) {
    if (home - loop.connections.load(std::memory_order_relaxed) >= kImbalance) return loop;
  }
  return loops_[0];
}

void Server::onAccept(NetworkLoop& loop, beast::error_code ec, tcp::socket socket,
                      const tcp::endpoint& peer) {
  if (ec || draining_ || !acceptor_->is_open()) {
    {
      std::lock_guard<std::mutex> lock(connMu_);
      --acceptsPending_;
    }
    if (!ec || ec == asio::error::operation_aborted || draining_ || !acceptor_->is_open()) {
      return;
    }
    // Out of descriptors or memory, or a connection reset before it was accepted: try again
    // shortly instead of spinning or giving up on serving.
    acceptRetry_ =
        std::make_unique<asio::steady_timer>(*loops_[0].ioc, std::chrono::milliseconds(50));
    acceptRetry_->async_wait([self = shared_from_this()](beast::error_code) { self->accept(); });
    return;
  }
  auto session = std::make_shared<Session>(shared_from_this(), loop, std::move(socket));
  connectionOpened(session);
  // The next accept is issued first: starting a session on this loop may run its first request,
  // and a handler that gets stuck there must not stop the accepting.
  accept();
  session->start(AcceptedEnds{everyLocalEnd_, peer});
}

void Server::connectionOpened(const std::shared_ptr<Session>& s) {
  std::shared_ptr<Session> evict;
  {
    std::lock_guard<std::mutex> lock(connMu_);
    --acceptsPending_;
    connections_.push_back(s);
    s->registryEntry = std::prev(connections_.end());
    if (connections_.size() >= limits().maxConnections) {
      for (auto& weak : connections_) {
        auto candidate = weak.lock();
        if (candidate && candidate != s && candidate->evictable() && candidate->markEvicted()) {
          evict = std::move(candidate);
          break;
        }
      }
    }
  }
  s->loop().connections.fetch_add(1, std::memory_order_relaxed);
  if (evict) evict->forceClose();
}

size_t Server::openConnectionCount() {
  std::lock_guard<std::mutex> lock(connMu_);
  return connections_.size();
}

void Server::connectionClosed(Session* s) {
  bool resume = false;
  {
    std::lock_guard<std::mutex> lock(connMu_);
    connections_.erase(s->registryEntry);
    if (acceptWaiting_ && !draining_ &&
        connections_.size() + acceptsPending_ < limits().maxConnections) {
      acceptWaiting_ = false;
      resume = true;
    }
  }
  s->loop().connections.fetch_sub(1, std::memory_order_relaxed);
  connCv_.notify_all();
  if (resume) asio::post(*loops_[0].ioc, [self = shared_from_this()] { self->accept(); });
}

// Runs on loop 0, which alone touches the acceptor.
void Server::beginShutdown() {
  draining_ = true;
  connCv_.notify_all();  // with no connections open there is nothing left to wait for
  closeAcceptor();
  for (auto& s : openConnections()) s->closeIfIdle();
}

void Server::closeAcceptor() {
  beast::error_code ignored;
  acceptor_->close(ignored);
  if (acceptRetry_) acceptRetry_->cancel();
}

// A copy, so that sessions can be closed (which takes connMu_) while iterating.
std::vector<std::shared_ptr<Session>> Server::openConnections() {
  std::vector<std::shared_ptr<Session>> open;
  std::lock_guard<std::mutex> lock(connMu_);
  for (auto& weak : connections_) {
    if (auto s = weak.lock()) open.push_back(std::move(s));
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
      beast::error_code ignored;
      acceptor_->close(ignored);
      return;
    }
  }
  asio::post(*loops_[0].ioc, [self = shared_from_this()] { self->beginShutdown(); });
  {
    std::unique_lock<std::mutex> lock(connMu_);
    connCv_.wait_for(lock, timeout, [&] { return draining_ && connections_.empty(); });
  }
  // Past the deadline whatever is still open is cut; a handler still running finishes on its own
  // and its answer is dropped. Once the cut connections have unwound, the loops run out of work
  // and their threads return; a connection whose handler is stuck keeps its timer, so the loops
  // are stopped after a short while, and a thread stuck in a handler is left behind.
  closeAllConnections();
  {
    std::lock_guard<std::mutex> lock(monitorMu_);
    monitorStop_ = true;
    monitorAsleep_ = false;
  }
  monitorCv_.notify_all();
  for (NetworkLoop& loop : loops_) {
    asio::post(*loop.ioc, [&loop] { loop.work.reset(); });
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

// After shutdown, once no thread runs a loop and no worker holds a connection: destroys the
// acceptor and the loops, and with them every handler still queued (stopped loops keep theirs).
// Those handlers hold the connections, and the connections hold the server; without this the
// server would keep itself alive. Called with lifecycleMu_ held.
void Server::releaseLoopsLocked() {
  if (!stopped_ || !servingOver_ || loopsReleased_ || threadsRunning_ != 0 ||
      workerTasks_.load() != 0) {
    return;
  }
  loopsReleased_ = true;
  acceptRetry_.reset();
  acceptor_.reset();
  for (NetworkLoop& loop : loops_) {
    loop.work.reset();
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
