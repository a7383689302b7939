// A point inside a call where a test can hold the call: it counts the calls that pass, keeps
// them there while held, and lets the test wait until one is inside.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qel::test {

class HoldPoint {
 public:
  explicit HoldPoint(bool held = false) : held_(held) {}

  // Called from the call being held: counts it, then waits while the point is held.
  void pass() {
    std::unique_lock lock(mutex_);
    ++passes_;
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    --inside_;
    changed_.notify_all();
  }
  void hold(bool on) {
    std::lock_guard lock(mutex_);
    held_ = on;
    changed_.notify_all();
  }
  void release() { hold(false); }
  // Waits (seconds at most) until a call is inside.
  bool waitInside() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return inside_ > 0; });
  }
  // Waits (seconds at most) until no call is inside.
  bool waitEmpty() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return inside_ == 0; });
  }
  int passes() {
    std::lock_guard lock(mutex_);
    return passes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int passes_ = 0;
  int inside_ = 0;
  bool held_;
};

}  // namespace qel::test
