#include "http/worker_pool.hpp"

#include <chrono>
#include <thread>

namespace qel {
namespace {

constexpr auto kWorkerIdleTime = std::chrono::seconds(30);

}  // namespace

void WorkerPool::post(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mu_);
  tasks_.push_back(std::move(task));
  // Every queued task needs a worker of its own: an idle worker that has been signalled but not yet
  // woken takes only one of them.
  if (tasks_.size() > idle_ && threads_ < maxThreads_) {
    ++threads_;
    // Workers hold the pool alive; they are detached because a handler stuck in a system call
    // must not hold up shutdown or process exit.
    std::thread([self = shared_from_this()] { self->work(); }).detach();
    return;
  }
  lock.unlock();
  cv_.notify_one();
}

size_t WorkerPool::idleWorkers() {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_;
}

void WorkerPool::work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      ++idle_;
      // An idle worker leaves after a while, so an idle server keeps no spare threads and wakes
      // for nothing.
      const bool woke = cv_.wait_for(lock, kWorkerIdleTime, [&] { return !tasks_.empty(); });
      --idle_;
      if (!woke) {
        --threads_;
        return;
      }
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace qel
