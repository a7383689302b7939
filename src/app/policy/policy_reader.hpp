// The administrator's policy as it stands now, read from the registry for every request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/policy/policy.hpp"
#include "platform/event_log.hpp"
#include "platform/log_sink.hpp"
#include "platform/registry.hpp"

namespace qel {

// How long a reading that lifts a restriction must stay the same before it is believed. Group
// Policy's rewrite of the key lasts milliseconds; a few seconds is far beyond it and still puts a
// real change in force within seconds.
inline constexpr std::chrono::seconds kPolicySettleInterval{5};

// The clock the reader measures that interval by: std::chrono::steady_clock::now in the product,
// a clock the test moves in the tests.
using PolicyClock = std::function<std::chrono::steady_clock::time_point()>;

// Reads the policy key for every request and parses it again only when what it read differs from
// the last read, so a change an administrator makes reaches the requests without a restart and
// without a thread watching the key. With no key the cost is one failed open of a key. What cannot
// be read is logged once per change, not once per request.
//
// Group Policy rewrites the key whole on every refresh: it deletes the values, then writes them
// again, over milliseconds. So a read that only adds restrictions applies at once, to the request
// that read it, while a read that lifts one (the key gone, a site more, launching back on) is
// believed only once every read for kPolicySettleInterval has found exactly the same: until then
// each request is answered under the policy in force, and any other reading in between starts the
// wait again. A rewrite, whatever reads fall into it, therefore never serves a request without the
// restriction, and a relaxation is in force for the first request at least kPolicySettleInterval
// after the first read that saw it, whether or not requests came meanwhile.
//
// The registry is read outside the reader's lock, which guards only memory, and the reads do not
// wait for the machine's policy section (EnterCriticalPolicySection): any user may enter that
// section and hold it for minutes, and every request of every user would wait with it.
class PolicyReader {
 public:
  // What the reader reaches: the policy key, where a value it cannot read is reported, the clock.
  PolicyReader(Registry& registry, LogSink& log, EventLog& events,
               PolicyClock now = std::chrono::steady_clock::now)
      : registry_(registry), log_(log), events_(events), now_(std::move(now)) {}

  std::shared_ptr<const AccessPolicy> current();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct KeyRead {
    std::string error;  // the read's failure; empty when it worked
    std::optional<RegValues> values;
    bool operator==(const KeyRead&) const = default;
  };
  // A reading that would lift a restriction of the policy in force, and when the first of the
  // reads that have found it since began.
  struct Settling {
    KeyRead read;
    AccessPolicy policy;
    TimePoint since;
  };
  KeyRead readKey();
  static AccessPolicy policyOf(const KeyRead& read);
  void decide(KeyRead read, TimePoint readAt);
  void adopt(AccessPolicy policy, KeyRead read);

  Registry& registry_;
  LogSink& log_;
  EventLog& events_;
  PolicyClock now_;
  std::mutex mutex_;
  // Everything below is guarded by mutex_.
  std::optional<KeyRead> inForceRead_;  // the read the policy in force came from
  std::optional<Settling> settling_;
  TimePoint latestReadAt_ = TimePoint::min();
  std::shared_ptr<const AccessPolicy> policy_ = std::make_shared<const AccessPolicy>();
};

// Whether `stricter` restricts everything `than` restricts, at least as narrowly: every list
// `than` sets is set and no longer, and launching is off if it is off there.
bool restrictsAtLeastAsMuch(const AccessPolicy& stricter, const AccessPolicy& than);

}  // namespace qel
