// The bounded pool that runs the routed handlers that find no free seat on a network thread (see
// http/loops.cpp). At most `maxThreads` workers; further tasks queue. An idle worker leaves after a
// while (kWorkerIdleTime), so an idle server keeps no spare threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace qel {

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  explicit WorkerPool(size_t maxThreads) : maxThreads_(maxThreads) {}

  // Runs `task` on an idle worker, or on a new one while fewer than `maxThreads` run; past that it
  // waits for a worker to finish.
  void post(std::function<void()> task);

  size_t idleWorkers();

 private:
  friend struct ServerPeer;

  void work();

  const size_t maxThreads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t threads_ = 0;  // workers alive
  size_t idle_ = 0;     // workers waiting for a task
};

}  // namespace qel
