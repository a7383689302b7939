// One budget for the bytes that all connections together hold for requests whose head has not
// fully arrived. A flood of connections that each send most of a head and never finish it would
// otherwise hold up to the head limit each; past the budget the connections that have held bytes
// longest are evicted, so the newest (a real request that arrives in one piece) always fits.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "base/intrusive_list.hpp"

namespace qel {

class HeadBudget {
 public:
  class Account;

  // What holds an account: a connection, which the budget may ask to go.
  class Evictee {
   public:
    // Called at most once, outside the budget's lock, on the thread that needed the room.
    virtual void evictForBudget() = 0;

   protected:
    ~Evictee() = default;
  };

  explicit HeadBudget(size_t limit) : limit_(limit) {}

  // Bytes held by accounts that have not been evicted, and by evicted ones not yet released.
  size_t held() const;
  size_t leaving() const;

 private:
  friend class Account;

  const size_t limit_;
  mutable std::mutex mu_;
  IntrusiveList<Account> holders_;  // oldest first; evicted accounts are taken out
  size_t held_ = 0;                 // bytes of the accounts in holders_
  size_t leaving_ = 0;              // bytes of evicted accounts, until they release them
};

// What one connection holds. The connection reports every change of the bytes it holds; an
// account that the budget evicts has its owner asked to go (if it is still there), and keeps
// counting as leaving until it releases its bytes.
class HeadBudget::Account : public IntrusiveListNode<Account> {
 public:
  Account(std::shared_ptr<HeadBudget> budget, std::weak_ptr<Evictee> owner)
      : budget_(std::move(budget)), owner_(std::move(owner)) {}
  ~Account() { release(); }
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // Now holds `bytes` for an unfinished head. Evicts the oldest other holders until the budget has
  // room; answers false (and holds nothing) when even that cannot make room, or when this account
  // was itself evicted meanwhile.
  bool hold(size_t bytes);
  // Holds nothing any more (the head is complete, or the connection is gone).
  void release();
  bool evicted() const;

 private:
  std::shared_ptr<HeadBudget> budget_;
  const std::weak_ptr<Evictee> owner_;
  // The connection's own view, touched only by it: lets the common cases (nothing held, the same
  // amount held again) skip the budget's lock.
  size_t ownBytes_ = 0;
  // Under budget_->mu_.
  size_t bytes_ = 0;
  bool listed_ = false;
  bool evicted_ = false;
};

}  // namespace qel
