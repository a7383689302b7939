// The bounded pool that runs routed handlers when no network thread may: past the bound of
// threads stranded in stuck handlers, or on a thread that no longer owns its loop. At most
// `maxThreads` workers; further tasks queue. An idle worker leaves after 30 s, so an idle server
// keeps no spare threads.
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

  void post(std::function<void()> task);

 private:
  void work();

  const size_t maxThreads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

}  // namespace qel
