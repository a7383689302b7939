// The deadlines of one event loop's connections, watched by one timer.
//
// A timer per connection would cost, for every connection that has to wait, an insertion into the
// loop's timer queue and, when the connection closes, a cancellation whose aborted wait runs as an
// event of its own (and makes the loop poll the system once more before running it). Instead a
// waiting connection links itself into the list of its time-out. Every entry of a list has "the
// time it began to wait plus the list's time-out" as its deadline, so a list is in deadline order
// as it grows at the end: linking, unlinking and finding the earliest deadline take constant time,
// and the one timer is armed for the earliest deadline of all lists and moved only when an entry
// with an earlier one arrives (the first after a quiet spell, or one of a shorter time-out).
//
// Thread safety: every member may be called from any thread. Entries are linked by the connection
// that owns them, which runs on one of its loop's threads, or (its destructor) on a worker; the
// timer's sweep runs on the loop.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/intrusive_list.hpp"

namespace qel {

class LoopDeadlines {
 public:
  using Clock = std::chrono::steady_clock;

  // What has a deadline: a connection holds one.
  class Entry : public IntrusiveListNode<Entry> {
   public:
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   protected:
    ~Entry() = default;

   private:
    friend class LoopDeadlines;
    // Called by the sweep, with the lists locked, for an entry whose deadline has passed: keeps
    // the entry's owner alive until deadlinePassed() has run, or answers null when the owner is
    // already being destroyed (its destructor then waits to unlink it).
    virtual std::shared_ptr<void> claim() = 0;
    // Called once the lists are unlocked, for an entry the sweep has taken out of its list.
    virtual void deadlinePassed() = 0;

    Clock::time_point at_;
    int list_ = kUnlinked;
    static constexpr int kUnlinked = -1;
  };

  explicit LoopDeadlines(boost::asio::io_context& loop) : timer_(loop) {}
  LoopDeadlines(const LoopDeadlines&) = delete;
  LoopDeadlines& operator=(const LoopDeadlines&) = delete;

  // Links `entry` (or moves it, if linked) into the list of `timeout`, due at `at`, which is
  // "now plus `timeout`" as the caller just computed it.
  void watch(Entry& entry, Clock::duration timeout, Clock::time_point at);
  // Takes `entry` out of its list, if it is in one.
  void unwatch(Entry& entry);
  // For shutdown: cancels the timer's wait, so the loop can run out of work, and arms it no more.
  // Entries already due are not swept; the connections are being closed anyway.
  void stop();

 private:
  // Entries of the same time-out, oldest first. The lists are taken by time-out as they are first
  // needed; a server uses a handful of time-outs. Should one more come, it shares the last list,
  // where a link finds its place from the end (in time order nearly always at once).
  struct List {
    Clock::duration timeout{};
    IntrusiveList<Entry> entries;
  };
  static constexpr size_t kLists = 6;

  int listFor(Clock::duration timeout);
  void linkLocked(Entry& entry, int list);
  void unlinkLocked(Entry& entry);
  void armLocked(Clock::time_point at);
  void armForEarliestLocked();
  void sweep();

  std::mutex mu_;
  std::array<List, kLists> lists_;
  size_t listsUsed_ = 0;
  boost::asio::steady_timer timer_;
  Clock::time_point armedFor_ = Clock::time_point::max();  // max: no wait armed
  bool stopped_ = false;
};

}  // namespace qel
