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
  static const std::vector<std::u16string> names = {allowedOriginsValue, launchDisabledValue,
                                                    allowedTargetHostsValue};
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
  KeyRead read = readKey();
  std::lock_guard lock(mutex_);
  if (last_ && *last_ == read) return policy_;

  AccessPolicy policy = policyOf(read);
  if (last_ && !restrictsAtLeastAsMuch(policy, *policy_)) {
    KeyRead again = readKey();
    if (!(again == read)) {
      // Two reads, two answers: the key is being written. Only a reading that lifts nothing is
      // taken now; the next request reads again.
      AccessPolicy second = policyOf(again);
      if (!restrictsAtLeastAsMuch(second, *policy_)) return policy_;
      policy = std::move(second);
      read = std::move(again);
    }
  }
  adopt(std::move(policy), std::move(read));
  return policy_;
}

void PolicyReader::adopt(AccessPolicy policy, KeyRead read) {
  for (const std::string& problem : policy.problems) {
    logf(log_, "policy: %s", problem);
    reportEvent(events_, EventKind::kError, kEventPolicyUnreadable, {problem});
  }
  policy_ = std::make_shared<const AccessPolicy>(std::move(policy));
  last_ = std::move(read);
}

}  // namespace qel
