// Where handlers run, and the network threads that run the loops.
//
// SocketIo::kLoops event loops (on Windows one completion port, on Linux two epoll loops with a
// listening socket each). A connection lives as a chain of asynchronous operations on its own
// strand, so the thread count does not grow with the number of connections. Pre-flights and the
// router's own answers never touch the platform and are computed on the network thread that read
// the request.
//
// A routed handler may block, possibly for seconds or for good, and must not hold up other
// connections. Each loop is run by kThreadsPerLoop threads: SocketIo::kThreadsPerLoop for reading,
// routing and writing, and as many again (kHandlerSeats) that may be inside handlers. A routed
// handler runs on the network thread that read its request when it finds a free seat on that
// loop, so the common request is answered without a hand-off to another thread. A request that
// finds every seat taken goes to the worker pool (http/worker_pool.hpp, ServerLimits::
// maxWorkerThreads), and its answer comes back to the connection's strand; where the system makes
// that hand-off dearer than a short wait (SocketIo::kSeatWait, ServerLimits::seatWait: Linux), it
// waits in the loop's line first, and a thread leaving its seat hands it to the first in line,
// whose handler then runs as an event on its connection's strand, so a burst is served by the
// seats in turn and no thread is woken for each. Only a request still in line after the seat wait
// (the seats' handlers are slow, or stuck) goes to a worker. Seats bound the threads in handlers,
// so whatever the handlers do, SocketIo::kThreadsPerLoop threads of each loop are never in one.
// On Windows the loop is one completion port whose concurrency value is SocketIo::kThreadsPerLoop:
// only that many of its threads run at once, and one that waits for the system in a handler lets
// another run.
//
// Handlers that never return. Each route bounds how many of its requests may be in the handler at
// once (Route::maxRunning: the product's 16 pings, 4 launches), so stuck handlers hold at most
// that many seats and workers, and further requests of that route are refused at once while other
// routes are served as usual. A request stays in its handler, or waits for a worker, at most
// ServerLimits::handlerTimeout; then its connection is closed.
#include <algorithm>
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
    for (int i = 0; i < kThreadsPerLoop; ++i) {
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

Server::Seat Server::takeSeatOrWait(NetworkLoop& loop, Connection& waiting) const {
  if (handlerSeats_ == 0) return Seat::kToWorker;
  std::lock_guard<std::mutex> lock(loop.seatMu);
  if (loop.seatsTaken < handlerSeats_) {
    ++loop.seatsTaken;
    return Seat::kTaken;
  }
  if (*options_.limits.seatWait == std::chrono::milliseconds::zero()) return Seat::kToWorker;
  loop.waitingForSeat.push_back(waiting.shared_from_this());
  return Seat::kWaiting;
}

std::shared_ptr<Connection> Server::passSeat(NetworkLoop& loop) const {
  std::lock_guard<std::mutex> lock(loop.seatMu);
  if (loop.waitingForSeat.empty()) {
    --loop.seatsTaken;
    return nullptr;
  }
  std::shared_ptr<Connection> next = std::move(loop.waitingForSeat.front());
  loop.waitingForSeat.pop_front();
  return next;
}

bool Server::stopWaitingForSeat(NetworkLoop& loop, const Connection& waiting) {
  std::shared_ptr<Connection> leaving;  // let go once the line is unlocked
  std::lock_guard<std::mutex> lock(loop.seatMu);
  auto& line = loop.waitingForSeat;
  const auto it =
      std::find_if(line.begin(), line.end(), [&](const auto& c) { return c.get() == &waiting; });
  if (it == line.end()) return false;
  leaving = std::move(*it);
  line.erase(it);
  return true;
}

bool Server::waitThreadsFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(lifecycleMu_);
  return lifecycleCv_.wait_for(lock, timeout, [&] { return threadsRunning_ == 0; });
}

}  // namespace qel
