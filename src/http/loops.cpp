// Where handlers run, and the network threads that run them.
//
// Two event loops, each normally run by one network thread of its own (its owner); a connection
// lives as a chain of asynchronous operations on its own strand, so the thread count does not grow
// with the number of connections, and nothing on the path of a request wakes another thread.
//
// Pre-flights and the router's own answers never touch the platform and are computed on the
// network thread that read the request. A routed request may block, possibly for seconds, so it
// must not hold up the other connections of its loop: it runs on the network thread that read it
// while a monitor thread watches the loops. When a handler has held its loop for kStuckAfter
// (2 ms), the monitor becomes that loop's new owner (a stand-in) and starts a fresh monitor; the
// stuck thread leaves the loop when its handler returns. So a fast handler costs nothing extra,
// and a slow one delays the other connections of its loop by at most about 2 ms, once. The monitor
// looks every 2 ms only while handlers are being started and sleeps without a timer otherwise, so
// an idle server uses no CPU. Past kMaxStrandedThreads (64) stuck threads, and on a thread that no
// longer owns its loop, routed handlers go to the worker pool (64 threads) instead.
//
// Handlers that never return. Each route bounds how many of its requests may be in the handler at
// once (Route::maxRunning), so stuck handlers hold at most that many threads, and further requests
// of that route are refused at once while other routes are served as before. A request stays in
// its handler, or waits for a worker, at most ServerLimits::handlerTimeout (15 s); then its
// connection is closed. Runner and monitor threads come from a park and go back to it, so a stream
// of slow handlers reuses threads instead of starting one per handler.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <thread>

#include "http/connection.hpp"
#include "http/server_core.hpp"

namespace qel {

thread_local uint64_t Server::tlsRunnerToken = 0;

// The network threads and the monitor are separate from the serving thread and hold the server
// alive: one may be inside a routed handler that never returns, and neither shutdown nor the
// serving thread's owner may wait for it.
void Server::serve() {
  std::unique_lock<std::mutex> lock(lifecycleMu_);
  if (stopped_) return;
  serving_ = true;
  for (NetworkLoop& loop : loops_) {
    // Keeps a loop running while the only pending work is a handler on a worker.
    loop.work.emplace(loop.ioc->get_executor());
    loop.owner = newRunnerToken();
  }
  accept();
  for (NetworkLoop& loop : loops_) startLoopThread(loop);
  startMonitorThread();
  lifecycleCv_.wait(lock, [&] { return servingOver_; });
}

// Threads are counted while they run, and hold the server alive. They come from the park: a
// stand-in needs a new monitor each time a handler gets stuck, and under a stream of slow handlers
// (every /ping under Wine takes longer than kStuckAfter) starting a thread each time would cost
// more than the handler. Called with lifecycleMu_ held.
template <class Body>
void Server::startThread(Body body) {
  ++threadsRunning_;
  park_->run([self = shared_from_this(), body] {
    body(*self);
    std::lock_guard<std::mutex> done(self->lifecycleMu_);
    --self->threadsRunning_;
    self->releaseLoopsLocked();
    self->lifecycleCv_.notify_all();
  });
}

void Server::startLoopThread(NetworkLoop& loop) {
  startThread([&loop](Server& server) {
    tlsRunnerToken = loop.owner.load();
    server.runLoop(loop);
  });
}

void Server::startMonitorThread() {
  startThread([](Server& server) { server.monitor(); });
}

// Runs the loop for as long as this thread owns it. An exception escaping a completion handler
// ends only the connection it belonged to (its session is destroyed with the handler).
void Server::runLoop(NetworkLoop& loop) {
  while (loop.owner.load(std::memory_order_acquire) == tlsRunnerToken) {
    try {
      if (loop.ioc->run_one() == 0) break;  // stopped, or out of work after shutdown
    } catch (...) {
    }
  }
  if (loop.owner.load(std::memory_order_acquire) != tlsRunnerToken) {
    // A stand-in took the loop over while this thread was stuck in a handler. Work this thread
    // queued while finishing that request waits in the loop: wake the new owner for it.
    strandedThreads_.fetch_sub(1, std::memory_order_relaxed);
    asio::post(*loop.ioc, [] {});
  }
  tlsRunnerToken = 0;
}

// Watches the owners of the loops while routed handlers run. A handler that has kept its loop's
// owner for kStuckAfter makes this thread the loop's new owner (a stand-in), and a new monitor
// thread takes over the watch; the stuck thread leaves the loop when its handler returns. With no
// handler running and none started since the last look, the monitor sleeps until one starts, so
// an idle server has no timer.
void Server::monitor() {
  std::unique_lock<std::mutex> lock(monitorMu_);
  uint64_t seen = handlerEntries_.load();
  while (!monitorStop_) {
    // Quiet: no handler is running and none started during the last look. Under steady traffic
    // the monitor keeps looking, so handlers rarely pay for waking it.
    const bool quiet = handlerEntries_.load() == seen &&
                       std::none_of(loops_.begin(), loops_.end(), [](const NetworkLoop& l) {
                         return l.handlerSince.load() != 0;
                       });
    if (quiet) {
      monitorSleeping_.store(true, std::memory_order_seq_cst);
      if (handlerEntries_.load(std::memory_order_seq_cst) == seen) {
        monitorCv_.wait(lock, [&] { return !monitorSleeping_.load() || monitorStop_; });
      }
      monitorSleeping_.store(false);
    } else {
      seen = handlerEntries_.load();
      monitorCv_.wait_for(lock, kStuckAfter);
    }
    if (monitorStop_) return;
    NetworkLoop* stuck = stuckLoop();
    if (stuck == nullptr) continue;
    lock.unlock();
    {
      std::lock_guard<std::mutex> lifecycle(lifecycleMu_);
      // A stuck loop needs its stand-in while shutdown drains too (it closes the loop's idle
      // connections and finishes its other requests); only once serving is over is there nothing
      // left to run. The loops outlive this thread: they are released only when no thread runs.
      if (servingOver_) return;
      strandedThreads_.fetch_add(1, std::memory_order_relaxed);
      tlsRunnerToken = newRunnerToken();
      stuck->handlerSince.store(0, std::memory_order_release);
      stuck->owner.store(tlsRunnerToken, std::memory_order_release);
      startMonitorThread();
    }
    watchStuckHandler(*stuck);
    runLoop(*stuck);
    return;
  }
}

// The stuck handler's connection is closed once its request has been in the handler for
// kHandlerTimeout. Its strand is held by the stuck thread, so the watch runs on the loop itself.
void Server::watchStuckHandler(NetworkLoop& loop) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> lock(loop.handlerMu);
    if (loop.handlerSession != nullptr) session = loop.handlerSession->shared_from_this();
  }
  if (session) session->closeIfStillInHandler(limits().handlerTimeout - kStuckAfter);
}

void Server::wakeMonitor() {
  std::lock_guard<std::mutex> lock(monitorMu_);
  monitorSleeping_.store(false);
  monitorCv_.notify_one();
}

// Not bounded by kMaxStrandedThreads: a handler that entered just before the bound was reached
// must still get its loop a stand-in. The bound is applied where handlers enter, so it is passed
// by at most one thread per loop.
NetworkLoop* Server::stuckLoop() {
  const int64_t now = steadyNanos();
  for (NetworkLoop& loop : loops_) {
    const int64_t since = loop.handlerSince.load(std::memory_order_acquire);
    if (since != 0 && now - since >= std::chrono::nanoseconds(kStuckAfter).count()) return &loop;
  }
  return nullptr;
}

bool Server::waitThreadsFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(lifecycleMu_);
  return lifecycleCv_.wait_for(lock, timeout, [&] { return threadsRunning_ == 0; });
}

}  // namespace qel
