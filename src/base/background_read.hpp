// A read that runs on its own thread, for callers that wait for it a bounded time.
//
// A caller first takes a ticket; a read that starts after that saw everything that existed when
// the ticket was taken. The caller then waits, until a deadline at most, for such a read. Reads
// run one at a time on the reader's thread, so a slow read never holds the thread of whoever
// asked past its deadline, and however many callers wait, one read serves all whose tickets it
// covers: at most the one running and the next are ever in play.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace qel {

template <class Result>
class BackgroundRead {
 public:
  using Ticket = uint64_t;
  using Clock = std::chrono::steady_clock;

  explicit BackgroundRead(std::function<Result()> read)
      : state_(std::make_shared<State>(std::move(read))) {}

  BackgroundRead(const BackgroundRead&) = delete;
  BackgroundRead& operator=(const BackgroundRead&) = delete;

  // Ends the reader. A read still running after a short wait is left to end on its own: it holds
  // its own state, and what the read reaches must outlive it (the platform, which lives as long
  // as the process).
  ~BackgroundRead() {
    if (!reader_.joinable()) return;
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->changed.notify_all();
    const bool ended =
        state_->changed.wait_for(lock, kReaderEndWait, [&] { return state_->readerEnded; });
    lock.unlock();
    ended ? reader_.join() : reader_.detach();
  }

  // Every read that starts from now on covers this ticket.
  Ticket ticket() const {
    std::lock_guard lock(state_->mutex);
    return state_->started + 1;
  }

  // The result of a read that covers `ticket`, starting one if none that does is running; none
  // if `deadline` passes first or that read threw.
  std::optional<Result> resultFor(Ticket ticket, Clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    startReaderOnce();
    ++state_->waiting;
    if (ticket > state_->wanted) {
      state_->wanted = ticket;
      state_->changed.notify_all();
    }
    const bool done = state_->changed.wait_until(lock, deadline, [&] {
      return state_->finished >= ticket || state_->failedThrough >= ticket;
    });
    --state_->waiting;
    if (!done || state_->finished < ticket) return std::nullopt;
    return state_->last;
  }

 private:
  // Reads how many callers wait, for a test that must know they all do before a read ends
  // (tests/support/peers.hpp); nothing else needs the count.
  friend struct BackgroundReadPeer;

  static constexpr std::chrono::seconds kReaderEndWait{1};

  struct State {
    explicit State(std::function<Result()> r) : read(std::move(r)) {}
    const std::function<Result()> read;
    std::mutex mutex;
    std::condition_variable changed;
    Ticket wanted = 0;         // the highest ticket anyone waits for
    Ticket started = 0;        // reads started so far; the number of the latest
    Ticket finished = 0;       // the number of the latest read that gave a result
    Ticket failedThrough = 0;  // the number of the latest read that threw
    std::optional<Result> last;
    size_t waiting = 0;
    bool stopping = false;
    bool readerEnded = false;
  };

  // Called with the lock held. The thread starts with the first caller, so an object nobody
  // asks costs no thread.
  void startReaderOnce() {
    if (reader_.joinable()) return;
    reader_ = std::thread([state = state_] { runReader(*state); });
  }

  static void runReader(State& state) {
    std::unique_lock lock(state.mutex);
    for (;;) {
      state.changed.wait(lock, [&] { return state.stopping || state.wanted > state.started; });
      if (state.stopping) break;
      const Ticket number = ++state.started;
      lock.unlock();
      std::optional<Result> result;
      try {
        result.emplace(state.read());
      } catch (...) {
        // The callers this read was for are told there is no result; nothing else is lost.
      }
      lock.lock();
      if (result) {
        state.last = std::move(result);
        state.finished = number;
      } else {
        state.failedThrough = number;
      }
      state.changed.notify_all();
    }
    state.readerEnded = true;
    state.changed.notify_all();
  }

  const std::shared_ptr<State> state_;
  std::thread reader_;  // started under state_->mutex by the first caller
};

}  // namespace qel
