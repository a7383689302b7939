/*
 * Keeps a parsed AccessPolicy in step with the policy key. Each call to current reads the key
 * before taking the mutex, then compares the result, values or error alike, with last_. An equal
 * read returns the shared policy_; a different one is parsed, its problems reported, and both
 * fields replaced.
 */
#include "app/policy_reader.hpp"

#include <string>
#include <vector>

#include "app/events.hpp"
#include "log.hpp"

namespace qel {

PolicyReader::KeyRead PolicyReader::readKey() {
  // Read for every request: the names are made once.
  static const std::u16string key(policyKey);
  static const std::vector<std::u16string> names = {allowedOriginsValue, launchDisabledValue,
                                                    allowedTargetHostsValue};
  Result<std::optional<RegValues>> read = registry_.regReadValues(RegRoot::LocalMachine, key, names);
  if (!read.ok()) return {read.error.message(), std::nullopt};
  return {"", std::move(read.value)};
}

std::shared_ptr<const AccessPolicy> PolicyReader::current() {
  KeyRead read = readKey();
  std::lock_guard lock(mutex_);
  // Until the first read last_ is empty, so even an absent key is adopted once.
  if (last_ && *last_ == read) return policy_;

  AccessPolicy policy;
  if (!read.error.empty()) {
    policy = strictestPolicy("the policy key cannot be read (" + read.error +
                             "), so every restriction applies");
  } else if (read.values) {
    policy = parsePolicy(*read.values);
  }
  for (const std::string& problem : policy.problems) {
    logf(log_, "policy: %s", problem);
    reportEvent(events_, EventKind::kError, kEventPolicyUnreadable, {problem});
  }
  // A new object, never an edit in place: callers may still hold the old one.
  policy_ = std::make_shared<const AccessPolicy>(std::move(policy));
  last_ = std::move(read);
  return policy_;
}

}  // namespace qel
