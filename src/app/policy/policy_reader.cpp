#include "app/policy/policy_reader.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "app/events.hpp"
#include "log.hpp"

namespace qel {
namespace {

// Every entry of `narrower` is in `wider`, where a list that is not set allows everything.
template <class Pattern>
bool allowsNoMore(const std::optional<std::vector<Pattern>>& narrower,
                  const std::optional<std::vector<Pattern>>& wider) {
  if (!wider) return true;
  if (!narrower) return false;
  return std::all_of(narrower->begin(), narrower->end(), [&](const Pattern& entry) {
    return std::find(wider->begin(), wider->end(), entry) != wider->end();
  });
}

}  // namespace

bool restrictsAtLeastAsMuch(const AccessPolicy& stricter, const AccessPolicy& than) {
  return allowsNoMore(stricter.allowedOrigins, than.allowedOrigins) &&
         (stricter.launchDisabled || !than.launchDisabled) &&
         allowsNoMore(stricter.allowedTargetHosts, than.allowedTargetHosts);
}

PolicyReader::KeyRead PolicyReader::readKey() {
  // Read for every request: the names are made once.
  static const std::u16string key(policyKey);
  static const std::vector<std::u16string> names = [] {
    std::vector<std::u16string> out;
    for (const PolicyValue& value : policyValues) out.emplace_back(value.name);
    return out;
  }();
  Result<std::optional<RegValues>> read =
      registry_.regReadValues(RegRoot::LocalMachine, key, names);
  if (!read.ok()) return {read.error.message(), std::nullopt};
  return {"", std::move(read.value)};
}

AccessPolicy PolicyReader::policyOf(const KeyRead& read) {
  if (!read.error.empty()) {
    return strictestPolicy("the policy key cannot be read (" + read.error +
                           "), so every restriction applies");
  }
  return read.values ? parsePolicy(*read.values) : AccessPolicy{};
}

std::shared_ptr<const AccessPolicy> PolicyReader::current() {
  // The time is taken before the read, so a reading is never dated later than it was made.
  const TimePoint readAt = now_();
  KeyRead read = readKey();
  std::lock_guard lock(mutex_);
  decide(std::move(read), readAt);
  return policy_;
}

void PolicyReader::decide(KeyRead read, TimePoint readAt) {
  // Reads of concurrent requests reach the lock in any order: one that began before a read already
  // decided on says nothing newer, and the policy in force stands for it.
  if (readAt < latestReadAt_) return;
  latestReadAt_ = readAt;

  if (inForceRead_ && *inForceRead_ == read) {
    settling_.reset();
    return;
  }
  if (settling_ && settling_->read == read) {
    if (readAt - settling_->since < kPolicySettleInterval) return;
    AccessPolicy settled = std::move(settling_->policy);
    settling_.reset();
    adopt(std::move(settled), std::move(read));
    return;
  }
  AccessPolicy policy = policyOf(read);
  if (!inForceRead_ || restrictsAtLeastAsMuch(policy, *policy_)) {
    // The first reading (there is nothing older to hold to), or one that lifts nothing.
    settling_.reset();
    adopt(std::move(policy), std::move(read));
    return;
  }
  settling_ = Settling{std::move(read), std::move(policy), readAt};
}

void PolicyReader::adopt(AccessPolicy policy, KeyRead read) {
  for (const std::string& problem : policy.problems) {
    logf(log_, "policy: %s", problem);
    reportEvent(events_, EventKind::kError, kEventPolicyUnreadable, {problem});
  }
  policy_ = std::make_shared<const AccessPolicy>(std::move(policy));
  inForceRead_ = std::move(read);
}

}  // namespace qel
