// A small closable queue for handing values between threads: the service's request and status
// queues, and the one-slot listen result.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace qel {

template <class T>
class Channel {
 public:
  // `capacity` 0 means unbounded.
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}

  // Adds a value; answers false (and drops it) when the channel is full or closed. Never blocks.
  bool trySend(T value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_ || (capacity_ != 0 && items_.size() >= capacity_)) return false;
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  // Waits for a value; answers nothing once the channel is closed and drained.
  std::optional<T> receive() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    return popLocked();
  }

  // Waits at most `timeout`; answers nothing on time-out or when closed and drained.
  template <class Rep, class Period>
  std::optional<T> receiveFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
    return popLocked();
  }

  // Whether close() has been called (values sent before may still wait to be received).
  bool isClosed() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  void close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::optional<T> popLocked() {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace qel
