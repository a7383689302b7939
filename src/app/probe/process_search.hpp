// The process finder and terminator.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/processes.hpp"

namespace qel {

// Ids of the processes whose image name equals `name`, ignoring case, in snapshot order.
std::vector<uint32_t> findProcessIds(Processes& processes, std::string_view name);
// findProcessIds narrowed to the processes that run in `sessionId`; a process whose session
// cannot be read (it has ended, say) does not count.
std::vector<uint32_t> findProcessIdsInSession(Processes& processes, std::string_view name,
                                              uint32_t sessionId);
// Terminates the process with exit code 1; none when the system accepted it.
Error terminateProcess(Processes& processes, uint32_t pid);

}  // namespace qel
