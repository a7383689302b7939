// What a few product classes keep to themselves, read from outside for tests that must know how
// many callers are inside before they let them go on (every caller waiting for one read, every
// place of a user taken). Each class names its peer a friend and has no member for this itself.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>

#include "app/caller/caller.hpp"
#include "app/endpoints/endpoints.hpp"
#include "app/endpoints/requester_places.hpp"
#include "base/background_read.hpp"

namespace qel {

struct BackgroundReadPeer {
  // Callers waiting in resultFor right now.
  template <class Result>
  static size_t waiting(const BackgroundRead<Result>& reads) {
    std::lock_guard lock(reads.state_->mutex);
    return reads.state_->waiting;
  }
};

struct CallersPeer {
  // Lookups waiting for a table read right now.
  static size_t lookupsWaiting(const Callers& callers) {
    return BackgroundReadPeer::waiting(callers.tables_);
  }
};

struct PingProbesPeer {
  // Callers inside the probe of that point of view right now.
  static size_t callers(PingProbes& probes, std::optional<uint32_t> callerSession) {
    return probes.probeFor(PingProbes::requesterFor(callerSession)).callers();
  }
};

struct RequesterPlacesPeer {
  // Places `requester` holds now.
  static size_t held(RequesterPlaces& places, const Requester& requester) {
    std::lock_guard lock(places.mutex_);
    const auto found = places.held_.find({requester.kind, requester.session});
    return found == places.held_.end() ? 0 : found->second;
  }
};

}  // namespace qel
