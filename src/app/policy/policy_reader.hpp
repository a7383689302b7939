// The administrator's policy as it stands now, read from the registry for every request.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/policy/policy.hpp"
#include "platform/event_log.hpp"
#include "platform/log_sink.hpp"
#include "platform/registry.hpp"

namespace qel {

// Reads the policy key for every request and parses it again only when what it read differs from
// the last read, so a change an administrator makes reaches the very next request, without a
// restart and without a thread watching the key. With no key the cost is one failed open of a key.
// What cannot be read is logged once per change, not once per request.
//
// Group Policy rewrites the key whole on every refresh: it deletes the values, then writes them
// again. A read that lifts a restriction (the key gone, a site more, launching back on) is believed
// only when a second read right after it says the same, so one read that slips into a rewrite can
// never serve a request without the restriction; a read that only adds restrictions applies at
// once. The reads do not wait for the machine's policy section (EnterCriticalPolicySection): any
// user may enter that section and hold it for minutes, and every request of every user would wait
// with it.
class PolicyReader {
 public:
  // What the reader reaches: the policy key, and where a value it cannot read is reported.
  PolicyReader(Registry& registry, LogSink& log, EventLog& events)
      : registry_(registry), log_(log), events_(events) {}

  std::shared_ptr<const AccessPolicy> current();

 private:
  struct KeyRead {
    std::string error;  // the read's failure; empty when it worked
    std::optional<RegValues> values;
    bool operator==(const KeyRead&) const = default;
  };
  KeyRead readKey();
  static AccessPolicy policyOf(const KeyRead& read);
  void adopt(AccessPolicy policy, KeyRead read);

  Registry& registry_;
  LogSink& log_;
  EventLog& events_;
  std::mutex mutex_;
  std::optional<KeyRead> last_;
  std::shared_ptr<const AccessPolicy> policy_ = std::make_shared<const AccessPolicy>();
};

// Whether `stricter` restricts everything `than` restricts, at least as narrowly: every list
// `than` sets is set and no longer, and launching is off if it is off there.
bool restrictsAtLeastAsMuch(const AccessPolicy& stricter, const AccessPolicy& than);

}  // namespace qel
