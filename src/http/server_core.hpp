// The server's private parts, shared by the files that implement it: the event loops and the
// Server itself. One Server is split by concern:
//   http/listener.cpp   binding, accepting, the connection registry and its bound, shutdown;
//   http/loops.cpp      the network threads, the stuck-handler monitor and its stand-ins;
//   http/connection.cpp one connection (Session);
//   http/worker_pool.*  the workers for handlers no network thread may run.
#pragma once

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
#include "http/thread_park.hpp"
#include "http/worker_pool.hpp"

namespace qel {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// How long a routed handler may hold its loop before a stand-in takes the loop over.
inline constexpr auto kStuckAfter = std::chrono::milliseconds(2);
// How long the monitor keeps looking after the last routed handler started, before it sleeps until
// the next one starts.
inline constexpr auto kMonitorQuietAfter = std::chrono::milliseconds(50);
inline constexpr int kNetworkThreads = 2;
// Threads that wait for their next turn as a loop runner or monitor, and for how long.
inline constexpr size_t kMaxParkedThreads = 8;
inline constexpr auto kParkedThreadIdleTime = std::chrono::seconds(30);

class Session;

// One event loop and the thread that runs it (its owner).
//
// Who runs a loop. A loop has exactly one owner at a time, and only these hand-overs exist:
//
//   RUNNING ---- the owner enters a routed handler: handlerSince = t ----> IN HANDLER (t)
//   (the owner                                                               |      |
//    runs events) <--- the handler returns first: owner's CAS t -> 0 --------+      |
//      ^                                                                            |
//      +---- held for kStuckAfter: the monitor's CAS t -> 0 wins; the monitor -----+
//            thread is the owner now (a stand-in), the old owner is STRANDED
//
//   STRANDED: the old owner's CAS fails when its handler returns; it finishes that one completion
//   handler (on its connection's strand) and leaves the loop without running another event.
//
// Both ways out of IN HANDLER are one compare-and-swap on `handlerSince`, so exactly one of the
// handler's return and the take-over wins, and two threads never run one loop's events. Only the
// owner writes `handlerSince` to non-zero and `handlerEntries`; the thread-local tlsOwnedLoop
// tells a thread whether it owns a loop. Nothing on this path takes a lock or wakes a thread,
// except the first handler after the monitor fell asleep (see Server::monitor).
struct NetworkLoop {
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // The deadlines of the loop's connections; released before the loop's io_context.
  std::unique_ptr<LoopDeadlines> deadlines = std::make_unique<LoopDeadlines>(*ioc);
  // Steady-clock nanoseconds at which the owner entered a routed handler; 0 when it is in none.
  std::atomic<int64_t> handlerSince{0};
  std::atomic<uint64_t> handlerEntries{0};  // routed handlers entered so far
  std::atomic<int> connections{0};          // open connections on this loop
  // The connection whose routed handler the owner runs, for the stand-in to give it a deadline.
  // The owner sets it before entering; after a take-over, whichever of the stand-in and the
  // stranded owner comes first under strandedMu takes it (the owner's frame keeps it alive until
  // then).
  std::atomic<Session*> handlerSession{nullptr};
  std::mutex strandedMu;

  // Where this loop accepts new connections, if it does (see Server::bind); only the loop's owner
  // touches the acceptor and its retry timer.
  std::optional<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> acceptRetry;
  size_t acceptsPending = 0;  // accepts in flight on this loop, under Server::connMu_
  // Where each accept in flight puts its peer's address, and which places are taken; touched by
  // the owner alone, like the acceptor.
  std::array<tcp::endpoint, SocketIo::kAcceptsPerLoop> acceptPeers;
  uint32_t acceptPeersInUse = 0;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(std::shared_ptr<ServerDiagnostics> diagnostics, ServerOptions options)
      : diagnostics_(std::move(diagnostics)),
        options_(std::move(options)),
        router_(std::move(options_.routes)),
        workers_(std::make_shared<WorkerPool>(options_.limits.maxWorkerThreads)),
        headBudget_(std::make_shared<HeadBudget>(options_.limits.headBudget)),
        park_(std::make_shared<ThreadPark>(kMaxParkedThreads, kParkedThreadIdleTime)) {}

  // http/listener.cpp: binding, accepting, connection bookkeeping, shutdown.
  Error bind();
  // http/loops.cpp. Runs the network threads and returns once serving is over: after shutdown, when
  // every network thread has returned or has been left to finish a stuck handler on its own.
  void serve();
  void shutdown(std::chrono::milliseconds timeout);
  uint16_t port() const { return port_.load(); }
  std::string address() const { return options_.host + ":" + std::to_string(port()); }

  // Connection bookkeeping, called on the network threads. Every accept in flight holds a place
  // under the bound of open connections.
  bool connectionOpened(NetworkLoop& accepting, const std::shared_ptr<Session>& s);
  void connectionClosed(Session* s);
  bool draining() const { return draining_.load(); }

  ServerDiagnostics& diagnostics() { return *diagnostics_; }
  void workerTaskStarted() { workerTasks_.fetch_add(1); }
  void workerTaskDone();
  const Router& router() const { return router_; }
  WorkerPool& workers() { return *workers_; }
  const std::shared_ptr<HeadBudget>& headBudget() const { return headBudget_; }
  const ServerLimits& limits() const { return options_.limits; }
  size_t openConnectionCount();

  // Runs a routed handler on the calling network thread when it owns `loop` and a stand-in could
  // take the loop over should the handler get stuck; answers false when the handler must go to a
  // worker instead. The fast path takes no lock and wakes no thread.
  template <class Handler>
  bool runOnNetworkThread(NetworkLoop& loop, Session& session, Handler&& handler) {
    if (tlsOwnedLoop != &loop ||
        strandedThreads_.load(std::memory_order_relaxed) >= limits().maxStrandedThreads) {
      return false;
    }
    const int64_t since = steadyNanos();
    loop.handlerSession.store(&session, std::memory_order_relaxed);
    loop.handlerEntries.store(loop.handlerEntries.load(std::memory_order_relaxed) + 1,
                              std::memory_order_relaxed);
    loop.handlerSince.store(since, std::memory_order_seq_cst);
    if (monitorAsleep_.load(std::memory_order_seq_cst)) wakeMonitor();
    handler();
    int64_t expected = since;
    if (!loop.handlerSince.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
      becomeStranded(loop);
    }
    return true;
  }

 private:
  // http/loops.cpp: the network threads and the stand-in monitor.
  static int64_t steadyNanos() {
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    return ns == 0 ? 1 : ns;
  }

  // http/listener.cpp.
  Error openAcceptor(NetworkLoop& loop, tcp::endpoint& endpoint, const std::string& where);
  void accept(NetworkLoop& loop);
  void acceptFailed(NetworkLoop& loop, beast::error_code ec);
  void acceptOnEveryAcceptingLoop();
  bool reserveAccept(NetworkLoop& loop);
  bool reserveAcceptLocked(NetworkLoop& loop);
  void startAccept(NetworkLoop& loop);
  void releaseAccept(NetworkLoop& loop);
  NetworkLoop& loopForNextConnection(NetworkLoop& accepting);
  static size_t takePeerSlot(NetworkLoop& loop);
  void accepted(NetworkLoop& loop, NetworkLoop& home, beast::error_code ec, ConnectionSocket socket,
                const tcp::endpoint& peer);
  void closeAcceptor(NetworkLoop& loop);
  void beginShutdown();
  void closeAllConnections();
  std::vector<std::shared_ptr<Session>> openConnections();

  // http/loops.cpp.
  void startLoopThread(NetworkLoop& loop);
  void startMonitorThread();
  template <class Body>
  void startThread(Body body);
  void runLoop(NetworkLoop& loop);
  void monitor();
  void wakeMonitor();
  bool takeOverIfStuck(NetworkLoop& loop);
  void becomeStranded(NetworkLoop& loop);
  bool anyLoopInHandler() const;
  bool waitThreadsFor(std::chrono::milliseconds timeout);
  void releaseLoopsLocked();

  // The loop the calling thread owns; null on every other thread.
  static thread_local NetworkLoop* tlsOwnedLoop;

  std::shared_ptr<ServerDiagnostics> diagnostics_;
  ServerOptions options_;
  Router router_;
  std::array<NetworkLoop, kNetworkThreads> loops_;
  // The local end of every connection, when the listening address is one address (not "any"):
  // known once, not asked of each connection.
  std::optional<tcp::endpoint> everyLocalEnd_;
  size_t listeningLoops_ = 0;  // loops with a listening socket of their own
  std::shared_ptr<WorkerPool> workers_;
  std::shared_ptr<HeadBudget> headBudget_;
  std::shared_ptr<ThreadPark> park_;  // runs the loop runners and monitors
  std::atomic<int> workerTasks_{0};   // routed requests on the workers
  std::atomic<uint16_t> port_{0};
  std::atomic<bool> draining_{false};
  std::atomic<bool> serving_{false};

  // Stuck-handler monitor.
  std::atomic<bool> monitorAsleep_{false};
  std::atomic<size_t> strandedThreads_{0};  // former owners still inside a handler
  std::mutex monitorMu_;
  std::condition_variable monitorCv_;
  bool monitorStop_ = false;  // under monitorMu_

  std::mutex connMu_;
  std::condition_variable connCv_;
  IntrusiveList<Session> connections_;  // oldest first
  size_t acceptsPending_ = 0;           // accepts in flight on all loops
  bool acceptWaiting_ = false;          // at the bound: accepts again once a connection closes

  std::mutex lifecycleMu_;
  std::condition_variable lifecycleCv_;
  int threadsRunning_ = 0;  // loop runners and the monitor
  bool stopped_ = false;
  bool servingOver_ = false;
  bool loopsReleased_ = false;
};

}  // namespace qel
