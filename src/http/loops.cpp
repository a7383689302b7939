// Where handlers run, and the network threads that run them.
//
// Two event loops, each run by one network thread of its own (its owner); a connection lives as a
// chain of asynchronous operations on its own strand, so the thread count does not grow with the
// number of connections, and nothing on the path of a request wakes another thread.
//
// Pre-flights and the router's own answers never touch the platform and are computed on the
// network thread that read the request. A routed request may block, possibly for seconds, so it
// must not hold up the other connections of its loop: it runs on the network thread that read it
// while a monitor thread watches the loops. When a handler has held its loop for kStuckAfter,
// the monitor becomes that loop's owner (a stand-in) and a fresh monitor takes over the
// watch; the stuck thread leaves the loop when its handler returns (the states and hand-overs are
// drawn above NetworkLoop in http/server_core.hpp). So a fast handler costs nothing extra, and a
// slow one delays the other connections of its loop by at most about kStuckAfter, once. The monitor
// looks every kStuckAfter while handlers are being started and sleeps without a timer once none has
// started for kMonitorQuietAfter, so an idle server uses no CPU. Past
// ServerLimits::maxStrandedThreads stuck threads, and on a thread whose loop a stand-in has taken
// over, routed handlers go to the worker pool (ServerLimits::maxWorkerThreads) instead.
//
// Handlers that never return. Each route bounds how many of its requests may be in the handler at
// once (Route::maxRunning), so stuck handlers hold at most that many threads, and further requests
// of that route are refused at once while other routes are served as usual. A request stays in
// its handler, or waits for a worker, at most ServerLimits::handlerTimeout; then its
// connection is closed. Runner and monitor threads come from a park and go back to it, so a stream
// of slow handlers reuses threads instead of starting one per handler.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <thread>

#include "http/connection.hpp"
#include "http/server_core.hpp"

namespace qel {

thread_local NetworkLoop* Server::tlsOwnedLoop = nullptr;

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
  }
  acceptOnEveryAcceptingLoop();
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
  startThread([&loop](Server& server) { server.runLoop(loop); });
}

void Server::startMonitorThread() {
  startThread([](Server& server) { server.monitor(); });
}

// Runs the loop for as long as this thread owns it. An exception escaping a completion handler
// ends only the connection it belonged to (its session is destroyed with the handler).
void Server::runLoop(NetworkLoop& loop) {
  tlsOwnedLoop = &loop;
  while (tlsOwnedLoop == &loop) {
    try {
      if (loop.ioc->run_one() == 0) break;  // stopped, or out of work after shutdown
    } catch (...) {
    }
  }
  if (tlsOwnedLoop != &loop) {
    // Stranded: a stand-in took the loop over while this thread was in a handler. Work this thread
    // queued while finishing that request waits in the loop: wake the new owner for it.
    strandedThreads_.fetch_sub(1, std::memory_order_relaxed);
    asio::post(*loop.ioc, [] {});
  }
  tlsOwnedLoop = nullptr;
}

// The owner's way out of IN HANDLER lost to a take-over. Whichever of this and the stand-in comes
// first takes the handler's connection: the stand-in to watch it, or this thread to say that the
// handler has returned.
void Server::becomeStranded(NetworkLoop& loop) {
  std::lock_guard<std::mutex> lock(loop.strandedMu);
  loop.handlerSession.store(nullptr, std::memory_order_relaxed);
  tlsOwnedLoop = nullptr;
}

bool Server::anyLoopInHandler() const {
  return std::any_of(loops_.begin(), loops_.end(), [](const NetworkLoop& l) {
    return l.handlerSince.load(std::memory_order_seq_cst) != 0;
  });
}

// Watches the owners of the loops while routed handlers run, looking every kStuckAfter. A handler
// that has held its loop for kStuckAfter makes this thread the loop's owner (a stand-in), and a
// new monitor thread takes over the watch. Once no handler has started for kMonitorQuietAfter the
// monitor sleeps until one starts: it says so in monitorAsleep_, and the owner that enters a
// handler next wakes it (both sides store, then load the other's flag, so one of them sees it).
void Server::monitor() {
  std::unique_lock<std::mutex> lock(monitorMu_);
  std::array<uint64_t, kNetworkThreads> seen{};
  auto lastActive = std::chrono::steady_clock::now();
  while (!monitorStop_) {
    const auto now = std::chrono::steady_clock::now();
    bool active = anyLoopInHandler();
    for (size_t i = 0; i < loops_.size(); ++i) {
      const uint64_t entries = loops_[i].handlerEntries.load(std::memory_order_relaxed);
      active = active || entries != seen[i];
      seen[i] = entries;
    }
    if (active) {
      lastActive = now;
    } else if (now - lastActive >= kMonitorQuietAfter) {
      monitorAsleep_.store(true, std::memory_order_seq_cst);
      if (!anyLoopInHandler()) {
        monitorCv_.wait(lock, [&] { return !monitorAsleep_.load() || monitorStop_; });
      }
      monitorAsleep_.store(false);
      lastActive = std::chrono::steady_clock::now();
      continue;
    }
    monitorCv_.wait_for(lock, kStuckAfter);
    if (monitorStop_) return;
    for (NetworkLoop& loop : loops_) {
      lock.unlock();
      const bool tookOver = takeOverIfStuck(loop);
      if (tookOver) {
        runLoop(loop);
        return;
      }
      lock.lock();
    }
  }
}

// Not bounded by maxStrandedThreads: a handler that entered just before the bound was reached must
// still get its loop a stand-in. The bound is applied where handlers enter, so it is passed by at
// most one thread per loop.
bool Server::takeOverIfStuck(NetworkLoop& loop) {
  int64_t since = loop.handlerSince.load(std::memory_order_acquire);
  if (since == 0 || steadyNanos() - since < std::chrono::nanoseconds(kStuckAfter).count()) {
    return false;
  }
  {
    std::lock_guard<std::mutex> lifecycle(lifecycleMu_);
    // A stuck loop needs its stand-in while shutdown drains too (it closes the loop's idle
    // connections and finishes its other requests); only once serving is over is there nothing
    // left to run. The loops outlive this thread: they are released only when no thread runs.
    if (servingOver_) return false;
    if (!loop.handlerSince.compare_exchange_strong(since, 0, std::memory_order_acq_rel)) {
      return false;  // the handler returned meanwhile: its thread still owns the loop
    }
    strandedThreads_.fetch_add(1, std::memory_order_relaxed);
    startMonitorThread();
  }
  // The stuck handler's connection is closed once its request has been in the handler for
  // handlerTimeout. Its strand is held by the stuck thread, so the watch runs on the loop itself.
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> lock(loop.strandedMu);
    if (Session* s = loop.handlerSession.exchange(nullptr, std::memory_order_relaxed)) {
      session = s->shared_from_this();
    }
  }
  if (session) session->closeIfStillInHandler(limits().handlerTimeout - kStuckAfter);
  return true;
}

void Server::wakeMonitor() {
  std::lock_guard<std::mutex> lock(monitorMu_);
  monitorAsleep_.store(false);
  monitorCv_.notify_one();
}

bool Server::waitThreadsFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(lifecycleMu_);
  return lifecycleCv_.wait_for(lock, timeout, [&] { return threadsRunning_ == 0; });
}

}  // namespace qel
