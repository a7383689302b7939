// The server's private parts, shared by the files that implement it: the event loops and the
// Server itself. One Server is split by concern:
//   http/listener.cpp   binding, accepting, the connection registry and its bound, shutdown;
//   http/loops.cpp      the network threads, and where routed handlers run;
//   http/connection.cpp one connection (Connection);
//   http/worker_pool.*  the workers for handlers no network thread may run.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/intrusive_list.hpp"
#include "http/deadlines.hpp"
#include "http/head_budget.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/socket_io.hpp"
#include "http/worker_pool.hpp"

namespace qel {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

class Connection;

// How many of a loop's threads may be inside routed handlers at once: as many as it has for
// reading, routing and writing, which it runs beside them (see http/loops.cpp).
inline constexpr int kHandlerSeats = SocketIo::kThreadsPerLoop;
inline constexpr int kThreadsPerLoop = SocketIo::kThreadsPerLoop + kHandlerSeats;

// One event loop: an io_context, run by kThreadsPerLoop network threads, with the deadlines of
// its connections and its acceptor (see http/loops.cpp).
struct NetworkLoop {
  std::unique_ptr<asio::io_context> ioc =
      std::make_unique<asio::io_context>(SocketIo::kConcurrencyHint);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // The deadlines of the loop's connections; released before the loop's io_context.
  std::unique_ptr<LoopDeadlines> deadlines = std::make_unique<LoopDeadlines>(*ioc);
  // The loop's seats for routed handlers, under seatMu: how many are taken (at most
  // kHandlerSeats), and the connections whose request found every seat taken, in the order they
  // came. A thread leaving its seat hands it to the first of them (see http/loops.cpp).
  std::mutex seatMu;
  int seatsTaken = 0;
  std::deque<std::shared_ptr<Connection>> waitingForSeat;

  // Where this loop accepts new connections (every loop listens; see Server::bind). Accepts
  // complete on any of the loop's threads: the acceptor, its retry timer and the peer places are
  // touched under acceptMu, held only to start or finish an accept, never while a connection runs.
  std::mutex acceptMu;
  std::optional<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> acceptRetry;
  size_t acceptsPending = 0;  // accepts in flight on this loop, under Server::connMu_
  // Where each accept in flight puts its peer's address, and which places are taken.
  std::array<tcp::endpoint, SocketIo::kAcceptsPerLoop> acceptPeers;
  uint32_t acceptPeersInUse = 0;
};

// The server's state, drawn. Every arrow is a hand-off between threads; nothing else crosses them.
//
//   set before serving, read by all: options_, router_, everyLocalEnd_, handlerSeats_,
//                                    diagnostics_, headBudget_ (locks of its own)
//
//   loops_[0..SocketIo::kLoops), each run by kThreadsPerLoop network threads:
//     acceptor (under acceptMu) --accept--> a new Connection, on a strand of the same loop
//     a Connection reads, asks router_, and answers at once, or after its handler ran on
//     its own thread (one of seatsTaken <= handlerSeats_, under seatMu), or, with every seat
//     taken, it waits in waitingForSeat (under seatMu), until
//        a thread leaving its seat hands it on --post--> to the first one's strand, or,
//        after ServerLimits::seatWait in line:
//        post ----------------------------------------> workers_ (bounded; queues past it)
//        <------ the answer, posted to its strand ------+  workerTasks_ counts them
//
//   connMu_:      connections_ (oldest first), acceptsPending_, acceptWaiting_ (the bound)
//                 connCv_: shutdown waits here for the last connection to close
//   lifecycleMu_: stopped_, serving_, servingOver_, loopsReleased_, threadsRunning_
//                 lifecycleCv_: serve() and shutdown wait here
//   atomics:      draining_ (no further requests), port_, workerTasks_
//
// Shutdown: stopped_ -> draining_, the acceptors and idle connections closed -> the last
// connection closes, or the deadline cuts the rest -> the loops run out of work and their threads
// return (one inside a handler is left behind) -> servingOver_, serve() returns -> once no
// network thread runs and no worker task holds a connection: loopsReleased_.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(std::shared_ptr<ServerDiagnostics> diagnostics, ServerOptions options)
      : diagnostics_(std::move(diagnostics)),
        options_(std::move(options)),
        router_(std::move(options_.routes)),
        workers_(std::make_shared<WorkerPool>(options_.limits.maxWorkerThreads)),
        headBudget_(std::make_shared<HeadBudget>(options_.limits.headBudget)),
        handlerSeats_(
            static_cast<int>(std::min<size_t>(kHandlerSeats, options_.limits.maxHandlerSeats))) {
    if (!options_.limits.seatWait) options_.limits.seatWait = SocketIo::kSeatWait;
    if (!options_.limits.firstExchangeByCompletion) {
      options_.limits.firstExchangeByCompletion = SocketIo::kFirstExchangeByCompletion;
    }
  }

  // http/listener.cpp: binding, accepting, connection bookkeeping, shutdown.
  Error bind();
  // http/loops.cpp. Runs the network threads and returns once serving is over: after shutdown,
  // when every network thread has returned or has been left to finish a stuck handler on its own.
  void serve();
  void shutdown(std::chrono::milliseconds timeout);
  uint16_t port() const { return port_.load(); }
  std::string address() const { return options_.host + ":" + std::to_string(port()); }

  // Connection bookkeeping, called on the network threads. Every accept in flight holds a place
  // under the bound of open connections.
  bool connectionOpened(NetworkLoop& accepting, const std::shared_ptr<Connection>& s);
  void connectionClosed(Connection* s);
  bool draining() const { return draining_.load(); }

  ServerDiagnostics& diagnostics() { return *diagnostics_; }
  void workerTaskStarted() { workerTasks_.fetch_add(1); }
  void workerTaskDone();
  const Router& router() const { return router_; }
  WorkerPool& workers() { return *workers_; }
  const std::shared_ptr<HeadBudget>& headBudget() const { return headBudget_; }
  const ServerLimits& limits() const { return options_.limits; }
  size_t openConnectionCount();

  // http/loops.cpp. Where the routed handler of `waiting`'s request runs: on the calling network
  // thread of `loop` when a seat is free (kTaken; the caller leaves it with passSeat once the
  // handler returns); or, with every seat taken, on the thread that hands it a seat (kWaiting:
  // `waiting` is in the loop's line); or, on a server that does not wait for seats (or has none),
  // on a worker (kToWorker).
  enum class Seat { kTaken, kWaiting, kToWorker };
  Seat takeSeatOrWait(NetworkLoop& loop, Connection& waiting) const;
  // Leaves a seat of `loop`: answers the connection that waited longest, to which the seat now
  // belongs and which the caller resumes, or null when none waits and the seat is free.
  std::shared_ptr<Connection> passSeat(NetworkLoop& loop) const;
  // Takes `waiting` out of the loop's line: false when it is not there (it has been handed a
  // seat, or never waited).
  static bool stopWaitingForSeat(NetworkLoop& loop, const Connection& waiting);

 private:
  friend struct ServerPeer;

  // http/listener.cpp.
  Error openAcceptor(NetworkLoop& loop, tcp::endpoint& endpoint, const std::string& where);
  void accept(NetworkLoop& loop);
  void acceptFailed(NetworkLoop& loop, beast::error_code ec);
  void acceptOnEveryLoop();
  bool reserveAccept(NetworkLoop& loop);
  bool reserveAcceptLocked(NetworkLoop& loop);
  void startAccept(NetworkLoop& loop);
  void releaseAccept(NetworkLoop& loop);
  static size_t takePeerSlot(NetworkLoop& loop);
  void accepted(NetworkLoop& loop, size_t slot, beast::error_code ec, ConnectionSocket socket);
  void closeAcceptor(NetworkLoop& loop);
  void beginShutdown();
  void closeAllConnections();
  std::vector<std::shared_ptr<Connection>> openConnections();

  // http/loops.cpp.
  void runLoop(NetworkLoop& loop);
  bool waitThreadsFor(std::chrono::milliseconds timeout);
  void releaseLoopsLocked();

  std::shared_ptr<ServerDiagnostics> diagnostics_;
  ServerOptions options_;
  Router router_;
  std::array<NetworkLoop, SocketIo::kLoops> loops_;
  // The local end of every connection, when the listening address is one address (not "any"):
  // known once, not asked of each connection.
  std::optional<tcp::endpoint> everyLocalEnd_;
  std::shared_ptr<WorkerPool> workers_;
  std::shared_ptr<HeadBudget> headBudget_;
  const int handlerSeats_;  // of each loop: kHandlerSeats, or fewer where the limits say so
  std::atomic<int> workerTasks_{0};  // routed requests on the workers
  std::atomic<uint16_t> port_{0};
  std::atomic<bool> draining_{false};

  std::mutex connMu_;
  std::condition_variable connCv_;
  IntrusiveList<Connection> connections_;  // oldest first
  size_t acceptsPending_ = 0;              // accepts in flight on all loops
  bool acceptWaiting_ = false;             // at the bound: accepts again once a connection closes

  std::mutex lifecycleMu_;
  std::condition_variable lifecycleCv_;
  int threadsRunning_ = 0;  // network threads
  bool stopped_ = false;
  bool serving_ = false;
  bool servingOver_ = false;
  bool loopsReleased_ = false;
};

}  // namespace qel
