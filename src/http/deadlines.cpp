#include "http/deadlines.hpp"

#include <utility>
#include <vector>

namespace qel {

void LoopDeadlines::watch(Entry& entry, Clock::duration timeout, Clock::time_point at) {
  std::lock_guard<std::mutex> lock(mu_);
  const int list = listFor(timeout);
  if (entry.list_ == list && entry.at_ == at) return;
  unlinkLocked(entry);
  entry.at_ = at;
  linkLocked(entry, list);
  if (at < armedFor_) armLocked(at);
}

void LoopDeadlines::unwatch(Entry& entry) {
  std::lock_guard<std::mutex> lock(mu_);
  unlinkLocked(entry);
}

void LoopDeadlines::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  armedFor_ = Clock::time_point::max();
  timer_.cancel();
}

int LoopDeadlines::listFor(Clock::duration timeout) {
  for (size_t i = 0; i < listsUsed_; ++i) {
    if (lists_[i].timeout == timeout) return static_cast<int>(i);
  }
  if (listsUsed_ == kLists) return kLists - 1;
  lists_[listsUsed_].timeout = timeout;
  return static_cast<int>(listsUsed_++);
}

// From the end, so that the list stays in deadline order even should two threads' clocks have
// been read a moment out of turn, or time-outs share the last list.
void LoopDeadlines::linkLocked(Entry& entry, int list) {
  lists_[list].entries.insertFromBack(
      entry, [](const Entry& linking, const Entry& other) { return other.at_ > linking.at_; });
  entry.list_ = list;
}

void LoopDeadlines::unlinkLocked(Entry& entry) {
  if (entry.list_ == Entry::kUnlinked) return;
  lists_[entry.list_].entries.erase(entry);
  entry.list_ = Entry::kUnlinked;
}

// Moving an armed wait earlier cancels it; the cancelled wait's handler ignores the abort.
void LoopDeadlines::armLocked(Clock::time_point at) {
  if (stopped_) return;
  armedFor_ = at;
  timer_.expires_at(at);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (ec != boost::asio::error::operation_aborted) sweep();
  });
}

void LoopDeadlines::armForEarliestLocked() {
  Clock::time_point earliest = Clock::time_point::max();
  for (size_t i = 0; i < listsUsed_; ++i) {
    const Entry* first = lists_[i].entries.front();
    if (first != nullptr && first->at_ < earliest) earliest = first->at_;
  }
  if (earliest != Clock::time_point::max()) armLocked(earliest);
}

// The timer has fired: takes every entry whose deadline has passed out of its list, arms the timer
// for the earliest deadline left, and then tells the entries' owners.
void LoopDeadlines::sweep() {
  std::vector<std::pair<std::shared_ptr<void>, Entry*>> due;
  {
    std::lock_guard<std::mutex> lock(mu_);
    armedFor_ = Clock::time_point::max();
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < listsUsed_; ++i) {
      while (Entry* entry = lists_[i].entries.front()) {
        if (entry->at_ > now) break;
        unlinkLocked(*entry);
        if (std::shared_ptr<void> keep = entry->claim()) due.emplace_back(std::move(keep), entry);
      }
    }
    armForEarliestLocked();
  }
  for (auto& [keep, entry] : due) entry->deadlinePassed();
}

}  // namespace qel
