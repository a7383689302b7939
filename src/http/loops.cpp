// Where handlers run, and the network threads that run the loops.
//
// SocketIo::kLoops event loops (on Windows one completion port, on Linux two epoll loops with a
// listening socket each). A connection lives as a chain of asynchronous operations on its own
// strand, so the thread count does not grow with the number of connections. Pre-flights and the
// router's own answers never touch the platform and are computed on the network thread that read
// the request.
//
// A routed handler may block, possibly for seconds or for good, and must not hold up other
// connections. A route that bounds how many of its requests are in the handler at once
// (Route::maxRunning: the product's 16 pings, 4 launches) runs its handler on the network thread
// that read the request, and every loop is run by that many threads more than it needs
// (kThreadsPerLoop plus every such place: threadsPerLoop), so even with every place held by a
// handler that never returns, kThreadsPerLoop threads of each loop still read, route and write. On
// Windows this is the completion port's own model: its concurrency value (kConcurrencyHint) lets
// only two of the threads run at once, and lets a waiting one run in the place of one that blocks;
// the others wait on the port and cost nothing. Handlers that may block but have no bound (a route
// without maxRunning, the private-network gate) run on the worker pool (http/worker_pool.hpp,
// ServerLimits::maxWorkerThreads) and their answers come back to the connection's strand. A
// request stays in its handler, or waits for a worker, at most ServerLimits::handlerTimeout; then
// its connection is closed.
#include <thread>

#include "http/connection.hpp"
#include "http/server_core.hpp"

namespace qel {

// The network threads are separate from the serving thread and hold the server alive: one may be
// inside a routed handler that never returns, and neither shutdown nor the serving thread's owner
// may wait for it. serve() returns once shutdown is over.
void Server::serve() {
  std::unique_lock<std::mutex> lock(lifecycleMu_);
  if (stopped_) return;
  serving_ = true;
  for (NetworkLoop& loop : loops_) {
    // Keeps a loop running while the only pending work is a handler on a worker.
    loop.work.emplace(loop.ioc->get_executor());
  }
  acceptOnEveryLoop();
  for (NetworkLoop& loop : loops_) {
    for (int i = 0; i < threadsPerLoop(); ++i) {
      ++threadsRunning_;
      std::thread([self = shared_from_this(), &loop] {
        self->runLoop(loop);
        std::lock_guard<std::mutex> done(self->lifecycleMu_);
        --self->threadsRunning_;
        self->releaseLoopsLocked();
        self->lifecycleCv_.notify_all();
      }).detach();
    }
  }
  lifecycleCv_.wait(lock, [&] { return servingOver_; });
}

size_t Server::boundedHandlerPlaces(const RouteTable& table) {
  size_t places = 0;
  for (const Route& route : table.routes) {
    if (route.mayBlock) places += route.maxRunning;
  }
  return places;
}

// Every handler in a place may sit on the same loop.
int Server::threadsPerLoop() const {
  return SocketIo::kThreadsPerLoop + static_cast<int>(handlerPlaces_);
}

// Runs the loop until it is stopped or out of work. An exception escaping a completion handler
// ends only the connection it belonged to (it is destroyed with the handler).
void Server::runLoop(NetworkLoop& loop) {
  for (;;) {
    try {
      loop.ioc->run();
      return;
    } catch (...) {
    }
  }
}

bool Server::waitThreadsFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(lifecycleMu_);
  return lifecycleCv_.wait_for(lock, timeout, [&] { return threadsRunning_ == 0; });
}

}  // namespace qel
