// How many of a route's running places one requester may hold at once.
//
// A route lets a bounded number of requests run at once, for everyone together. A user can make
// their own requests hang (a version read held on a file they own, a launch dialog left open), and
// those would otherwise fill every place and leave the other users of the machine with "service
// busy". Each requester (a user session, this copy's own user, or the callers nobody can tell
// apart) may hold part of the places only; one more request of theirs is told the service is busy
// at once, without waiting, so it holds no place either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "app/caller/caller.hpp"

namespace qel {

class RequesterPlaces {
 public:
  explicit RequesterPlaces(size_t perRequester) : perRequester_(perRequester) {}
  RequesterPlaces(const RequesterPlaces&) = delete;
  RequesterPlaces& operator=(const RequesterPlaces&) = delete;

  // A place held until it is destroyed.
  class Place {
   public:
    Place(RequesterPlaces& owner, std::pair<Requester::Kind, uint32_t> key)
        : owner_(&owner), key_(key) {}
    Place(Place&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), key_(other.key_) {}
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (owner_ != nullptr) owner_->release(key_);
    }

   private:
    RequesterPlaces* owner_;
    std::pair<Requester::Kind, uint32_t> key_;
  };

  // A place for `requester`, or none while it holds all it may.
  std::optional<Place> take(const Requester& requester) {
    const std::pair key{requester.kind, requester.session};
    std::lock_guard lock(mutex_);
    size_t& held = held_[key];
    if (held >= perRequester_) return std::nullopt;
    ++held;
    return Place(*this, key);
  }

 private:
  friend struct RequesterPlacesPeer;  // how many places one holds (tests/support/peers.hpp)

  // A requester's count stays when it drops to zero: there are only as many as there are user
  // sessions, and a request then costs no allocation.
  void release(const std::pair<Requester::Kind, uint32_t>& key) {
    std::lock_guard lock(mutex_);
    const auto found = held_.find(key);
    if (found != held_.end() && found->second > 0) --found->second;
  }

  const size_t perRequester_;
  std::mutex mutex_;
  std::map<std::pair<Requester::Kind, uint32_t>, size_t> held_;
};

}  // namespace qel
