// The main application's running copy: the one found last is checked by itself, the list read
// only when it is gone.
#include "app/probe/running_copy.hpp"

#include <string>

#include "app/names.hpp"
#include "app/probe/process_search.hpp"
#include "base/text.hpp"

namespace qel {
namespace {

const std::string& mainAppLowered() {
  static const std::string lowered = toLowerSimple(mainAppImageName);
  return lowered;
}

bool isMainAppIn(const ProcessIdentity& process, SessionScope scope) {
  return (!scope || *scope == process.sessionId) &&
         equalsLowered(process.imageName, mainAppLowered());
}

// Still the process remembered: its id may have gone to a later process since the last ask. The
// creation time tells them apart; the session here and the name (isMainAppIn) make sure where
// the two started within one tick of the clock.
bool sameProcess(const ProcessIdentity& now, const ProcessIdentity& seen) {
  return now.creationTime == seen.creationTime && now.sessionId == seen.sessionId;
}

}  // namespace

std::vector<uint32_t> listMainAppIds(Processes& processes, SessionScope scope) {
  if (!scope) return findProcessIds(processes, mainAppImageName);
  const Result<std::vector<ProcessEntry>> listed = processes.sessionProcesses(*scope);
  if (!listed.ok()) return findProcessIdsInSession(processes, mainAppImageName, *scope);
  std::vector<uint32_t> ids;
  for (const ProcessEntry& entry : listed.value) {
    if (equalsLowered(untilNul(entry.ExeFile), mainAppLowered())) ids.push_back(entry.ProcessID);
  }
  return ids;
}

bool RunningCopyWatch::isRunning(Processes& processes, SessionScope scope) {
  std::lock_guard lock(mutex_);
  if (seen_ && stillRunning(processes, scope)) return true;
  seen_.reset();
  return findInList(processes, scope);
}

bool RunningCopyWatch::stillRunning(Processes& processes, SessionScope scope) {
  const Result<std::optional<ProcessIdentity>> now = processes.runningProcess(seen_->processId);
  return now.ok() && now.value && sameProcess(*now.value, *seen_) && isMainAppIn(*now.value, scope);
}

bool RunningCopyWatch::findInList(Processes& processes, SessionScope scope) {
  // The list decides the answer; reading a listed copy by itself only tells whether it has ended
  // since and whether it can be remembered.
  bool listedAndNotEnded = false;
  for (uint32_t pid : listMainAppIds(processes, scope)) {
    const Result<std::optional<ProcessIdentity>> copy = processes.runningProcess(pid);
    if (copy.ok() && !copy.value) continue;  // ended since it was listed
    listedAndNotEnded = true;
    // A copy that cannot be read, or whose id another process took meanwhile, counts as listed
    // but is not remembered: the next ask reads the list again.
    if (copy.ok() && isMainAppIn(*copy.value, scope)) {
      seen_ = copy.value;
      return true;
    }
  }
  return listedAndNotEnded;
}

}  // namespace qel
