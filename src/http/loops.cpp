// Where handlers run, and the network threads that run the loops.
//
// The network threads only read, route and write: SocketIo::kLoops event loops, each run by
// SocketIo::kThreadsPerLoop threads (on Windows one completion port run by two threads, on Linux
// two loops of one thread each). A connection lives as a chain of asynchronous operations on its
// own strand, so the thread count does not grow with the number of connections. Pre-flights and
// the router's own answers never touch the platform and are computed on the network thread that
// read the request.
//
// A routed handler may block, possibly for seconds or for good, so it never runs on a network
// thread: its request goes to the worker pool (http/worker_pool.hpp), and the answer comes back
// to the connection's strand to be written. So a handler that blocks cannot hold up another
// connection: no network thread ever waits for one. The threads a stuck handler can hold are
// bounded twice: each route lets at most Route::maxRunning of its requests into the handler at once
// (further ones are refused at once while other routes are served as usual), and the pool runs at
// most ServerLimits::maxWorkerThreads workers. A request stays in its handler, or waits for a
// worker, at most ServerLimits::handlerTimeout; then its connection is closed.
#include <thread>
#include <vector>

#include "http/connection.hpp"
#include "http/server_core.hpp"

namespace qel {

// The network threads run on the serving thread's behalf and are joined by it. None of them ever
// runs a handler that may block, so each returns once its loop has run out of work (or is
// stopped) after shutdown.
void Server::serve() {
  {
    std::lock_guard<std::mutex> lock(lifecycleMu_);
    if (stopped_) return;
    serving_ = true;
    for (NetworkLoop& loop : loops_) {
      // Keeps a loop running while the only pending work is a handler on a worker.
      loop.work.emplace(loop.ioc->get_executor());
    }
    acceptOnEveryLoop();
    threadsRunning_ = static_cast<int>(loops_.size()) * SocketIo::kThreadsPerLoop;
  }
  std::vector<std::thread> threads;
  for (NetworkLoop& loop : loops_) {
    for (int i = 0; i < SocketIo::kThreadsPerLoop; ++i) {
      threads.emplace_back([this, &loop] {
        runLoop(loop);
        std::lock_guard<std::mutex> done(lifecycleMu_);
        --threadsRunning_;
        lifecycleCv_.notify_all();
      });
    }
  }
  for (std::thread& thread : threads) thread.join();
  std::unique_lock<std::mutex> lock(lifecycleMu_);
  lifecycleCv_.wait(lock, [&] { return servingOver_; });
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
