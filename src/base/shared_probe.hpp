// One probe shared by the callers that arrive while it runs, never a result older than the caller.
//
// A caller may take the result of a probe that started after it arrived: such a probe saw every
// change made before the caller asked. It never takes the result of a probe that was already
// running when it arrived, which may have looked before the change the caller is asking about;
// it waits for that one to end and then for the next, which one of the waiting callers starts
// and all of them share. So under any number of concurrent callers at most two probes are in
// play (the one running and the one they wait for), and a lone caller costs one probe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace qel {

template <class Result>
class SharedProbe {
 public:
  explicit SharedProbe(std::function<Result()> probe) : probe_(std::move(probe)) {}

  SharedProbe(const SharedProbe&) = delete;
  SharedProbe& operator=(const SharedProbe&) = delete;

  // A result of a probe that started after this call began. Runs the probe on the calling
  // thread when no such probe is running, otherwise waits for it. If the probe throws, the
  // caller that ran it gets the exception and the waiting callers start a new probe.
  Result get() {
    std::unique_lock lock(mutex_);
    ++callers_;
    // Every probe started from now on has at least this number.
    const uint64_t needed = started_ + 1;
    for (;;) {
      if (finished_ >= needed && last_) {
        --callers_;
        return *last_;
      }
      if (!running_) break;
      changed_.wait(lock);
    }
    const uint64_t mine = ++started_;
    running_ = true;
    lock.unlock();
    std::optional<Result> result;
    try {
      result.emplace(probe_());
    } catch (...) {
      finish(std::nullopt, 0);
      throw;
    }
    finish(result, mine);
    return std::move(*result);
  }

  // Callers inside get() right now, the one running the probe included.
  size_t callers() const {
    std::lock_guard lock(mutex_);
    return callers_;
  }

 private:
  void finish(const std::optional<Result>& result, uint64_t number) {
    {
      std::lock_guard lock(mutex_);
      if (result) {
        last_ = result;
        finished_ = number;
      }
      running_ = false;
      --callers_;
    }
    changed_.notify_all();
  }

  const std::function<Result()> probe_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t started_ = 0;   // probes started so far; the number of the latest
  uint64_t finished_ = 0;  // the number of the latest probe that finished with a result
  bool running_ = false;
  std::optional<Result> last_;
  size_t callers_ = 0;
};

}  // namespace qel
