#include "http/head_budget.hpp"

#include <vector>

namespace qel {

size_t HeadBudget::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

size_t HeadBudget::leaving() const {
  std::lock_guard<std::mutex> lock(mu_);
  return leaving_;
}

bool HeadBudget::Account::hold(size_t bytes) {
  if (bytes == 0) {
    release();
    return true;
  }
  if (bytes == ownBytes_) return true;  // evicted meanwhile or not, nothing changes here
  std::vector<std::weak_ptr<Evictee>> evictions;
  bool granted = false;
  {
    std::lock_guard<std::mutex> lock(budget_->mu_);
    if (evicted_) return false;
    const size_t others = budget_->held_ - (listed_ ? bytes_ : 0);
    size_t room = others;
    // The oldest holders go first: a head that has been arriving for long is the likeliest to
    // never finish, and a request that arrives in one piece is never among them.
    for (auto it = budget_->holders_.begin();
         room + bytes > budget_->limit_ && it != budget_->holders_.end();) {
      Account* victim = &*it;
      ++it;  // before the victim is unlinked
      if (victim == this) continue;
      budget_->holders_.erase(*victim);
      victim->listed_ = false;
      victim->evicted_ = true;
      room -= victim->bytes_;
      budget_->held_ -= victim->bytes_;
      budget_->leaving_ += victim->bytes_;
      // Copied under the lock: once released, the victim may close and go away at any time.
      evictions.push_back(victim->owner_);
    }
    granted = room + bytes <= budget_->limit_;
    if (granted) {
      if (!listed_) {
        budget_->holders_.push_back(*this);
        listed_ = true;
      }
      budget_->held_ = budget_->held_ - bytes_ + bytes;
      bytes_ = bytes;
      ownBytes_ = bytes;
    }
  }
  // Evicting closes a connection, which takes other locks: never under the budget's.
  for (const auto& weak : evictions) {
    if (const auto owner = weak.lock()) owner->evictForBudget();
  }
  if (!granted) release();
  return granted;
}

void HeadBudget::Account::release() {
  if (ownBytes_ == 0) return;
  ownBytes_ = 0;
  std::lock_guard<std::mutex> lock(budget_->mu_);
  if (listed_) {
    budget_->holders_.erase(*this);
    budget_->held_ -= bytes_;
    listed_ = false;
  } else if (evicted_) {
    budget_->leaving_ -= bytes_;
  }
  bytes_ = 0;
}

bool HeadBudget::Account::evicted() const {
  std::lock_guard<std::mutex> lock(budget_->mu_);
  return evicted_;
}

}  // namespace qel
