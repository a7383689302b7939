// Whether the main application runs, answered without listing every process of the machine each
// time: the copy found last is checked by itself, and the process list is read only when that copy
// has ended or none was found.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/processes.hpp"

namespace qel {

// Where a copy counts: one session, or (empty) any session of the machine.
using SessionScope = std::optional<uint32_t>;

// Ids of the processes named `mainAppImageName` (ignoring case) in `scope`, in the system's
// order. A session's come from its one-request list where the system answers it, otherwise from
// the process snapshot with each match's session asked. Any session's come from the snapshot: the
// one-request list is complete only for an administrator, and a standalone copy runs as whoever
// started it.
std::vector<uint32_t> listMainAppIds(Processes& processes, SessionScope scope);

// One point of view's memory of the copy it found running. The answer is always the finder's:
// some process of that image name runs in the scope. The memory only spares the list while the
// copy it names still runs; a copy that ended, or an id now held by another process, sends the
// next ask to the list. Nothing else is kept between asks, so a copy that starts or ends before
// an ask is seen by it.
class RunningCopyWatch {
 public:
  bool isRunning(Processes& processes, SessionScope scope);

 private:
  bool stillRunning(Processes& processes, SessionScope scope);
  bool findInList(Processes& processes, SessionScope scope);

  std::mutex mutex_;
  std::optional<ProcessIdentity> seen_;
};

}  // namespace qel
