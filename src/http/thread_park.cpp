#include "http/thread_park.hpp"

#include <thread>

namespace qel {

void ThreadPark::run(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (handoff_.size() < parked_) {
      handoff_.push_back(std::move(job));
      cv_.notify_one();
      return;
    }
    ++started_;
  }
  // Detached, holding the park: a job stuck in a system call must not hold up shutdown or exit.
  std::thread([self = shared_from_this(), job = std::move(job)]() mutable {
    self->work(std::move(job));
  }).detach();
}

void ThreadPark::work(std::function<void()> job) {
  for (;;) {
    job();
    job = nullptr;  // whatever the job holds is let go before the thread waits
    std::unique_lock<std::mutex> lock(mu_);
    if (parked_ >= maxParked_) return;
    ++parked_;
    const bool handed = cv_.wait_for(lock, idleTime_, [&] { return !handoff_.empty(); });
    --parked_;
    if (!handed) return;
    job = std::move(handoff_.front());
    handoff_.pop_front();
  }
}

size_t ThreadPark::parked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return parked_;
}

size_t ThreadPark::threadsStarted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return started_;
}

}  // namespace qel
