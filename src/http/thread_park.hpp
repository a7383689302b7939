// Threads that wait for their next job instead of ending: starting a thread is the dearest step of
// handing a loop to a stand-in (under Wine many times dearer than on Linux), and a slow handler
// needs one each time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace qel {

class ThreadPark : public std::enable_shared_from_this<ThreadPark> {
 public:
  // At most `maxParked` threads wait at once, each for at most `idleTime`; the rest end.
  ThreadPark(size_t maxParked, std::chrono::milliseconds idleTime)
      : maxParked_(maxParked), idleTime_(idleTime) {}

  // Runs `job` on a waiting thread, or on a new one when none waits. Jobs never queue: whoever
  // starts them bounds how many run at once. A thread stuck in its job stays out of the park.
  void run(std::function<void()> job);

  size_t parked() const;
  size_t threadsStarted() const;

 private:
  void work(std::function<void()> job);

  const size_t maxParked_;
  const std::chrono::milliseconds idleTime_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> handoff_;  // never longer than parked_
  size_t parked_ = 0;
  size_t started_ = 0;
};

}  // namespace qel
