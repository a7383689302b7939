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
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "http/head_budget.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/thread_park.hpp"
#include "http/worker_pool.hpp"

namespace qel {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

inline constexpr size_t kMaxWorkerThreads = 64;
// Threads left inside stuck handlers after a stand-in took their loop over; at the bound, routed
// handlers go to the workers instead.
inline constexpr size_t kMaxStrandedThreads = 64;
// How long a routed handler may hold its loop before a stand-in takes the loop over.
inline constexpr auto kStuckAfter = std::chrono::milliseconds(2);
inline constexpr int kNetworkThreads = 2;
// Threads that wait for their next turn as a loop runner or monitor, and for how long.
inline constexpr size_t kMaxParkedThreads = 8;
inline constexpr auto kParkedThreadIdleTime = std::chrono::seconds(30);

class Session;

// One event loop and the thread that runs it (its owner). Normally the owner runs it alone, so
// nothing on the path of a request wakes another thread.
struct NetworkLoop {
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<uint64_t> owner{0};  // the runner token of the owning thread
  // Steady-clock nanoseconds at which the owner entered a routed handler; 0 when it is in none.
  std::atomic<int64_t> handlerSince{0};
  std::atomic<int> connections{0};  // open connections on this loop
  // The connection whose routed handler the owner runs, for the monitor to give it a deadline
  // should the handler get stuck.
  std::mutex handlerMu;
  Session* handlerSession = nullptr;  // under handlerMu
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(std::shared_ptr<ServerDiagnostics> diagnostics, ServerOptions options)
      : diagnostics_(std::move(diagnostics)),
        options_(std::move(options)),
        router_(std::move(options_.routes)),
        acceptor_(std::in_place, *loops_[0].ioc),
        workers_(std::make_shared<WorkerPool>(kMaxWorkerThreads)),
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

  // Connection bookkeeping, called on the network threads. Answers whether the bound of open
  // connections is reached, when accepting waits until one closes.
  bool connectionOpened(const std::shared_ptr<Session>& s);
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
  // worker instead.
  template <class Handler>
  bool runOnNetworkThread(NetworkLoop& loop, Session& session, Handler&& handler) {
    if (tlsRunnerToken == 0 || loop.owner.load(std::memory_order_acquire) != tlsRunnerToken ||
        strandedThreads_.load(std::memory_order_relaxed) >= kMaxStrandedThreads) {
      return false;
    }
    const int64_t since = steadyNanos();
    {
      std::lock_guard<std::mutex> lock(loop.handlerMu);
      loop.handlerSession = &session;
    }
    loop.handlerSince.store(since, std::memory_order_release);
    handlerEntries_.fetch_add(1, std::memory_order_seq_cst);
    if (monitorSleeping_.load(std::memory_order_seq_cst)) wakeMonitor();
    handler();
    int64_t expected = since;  // unchanged unless a stand-in took the loop over meanwhile
    loop.handlerSince.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    {
      // A stand-in may be running a handler of its own by now.
      std::lock_guard<std::mutex> lock(loop.handlerMu);
      if (loop.handlerSession == &session) loop.handlerSession = nullptr;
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
  static uint64_t newRunnerToken() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  // http/listener.cpp.
  void accept();
  NetworkLoop& loopForNextConnection();
  void onAccept(beast::error_code ec, tcp::socket socket, NetworkLoop& loop);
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
  void watchStuckHandler(NetworkLoop& loop);
  NetworkLoop* stuckLoop();
  bool waitThreadsFor(std::chrono::milliseconds timeout);
  void releaseLoopsLocked();

  // Set on the threads that run a loop; 0 elsewhere.
  static thread_local uint64_t tlsRunnerToken;

  std::shared_ptr<ServerDiagnostics> diagnostics_;
  ServerOptions options_;
  Router router_;
  std::array<NetworkLoop, kNetworkThreads> loops_;
  std::optional<tcp::acceptor> acceptor_;
  std::shared_ptr<WorkerPool> workers_;
  std::shared_ptr<HeadBudget> headBudget_;
  std::shared_ptr<ThreadPark> park_;  // runs the loop runners and monitors
  std::atomic<int> workerTasks_{0};   // routed requests on the workers
  std::atomic<uint16_t> port_{0};
  std::atomic<bool> draining_{false};
  std::atomic<bool> serving_{false};

  // Stuck-handler monitor.
  std::atomic<uint64_t> handlerEntries_{0};
  std::atomic<bool> monitorSleeping_{false};
  std::atomic<size_t> strandedThreads_{0};  // former owners still inside a handler
  std::mutex monitorMu_;
  std::condition_variable monitorCv_;
  bool monitorStop_ = false;  // under monitorMu_

  std::mutex connMu_;
  std::condition_variable connCv_;
  std::list<std::weak_ptr<Session>> connections_;  // oldest first
  bool acceptWaits_ = false;  // at the bound: accepting resumes once a connection closes
  std::unique_ptr<asio::steady_timer> acceptRetry_;

  std::mutex lifecycleMu_;
  std::condition_variable lifecycleCv_;
  int threadsRunning_ = 0;  // loop runners and the monitor
  bool stopped_ = false;
  bool servingOver_ = false;
  bool loopsReleased_ = false;
};

// One connection. Everything but the atomics runs on the connection's strand.

}  // namespace qel
