// The two ways of telling whether the SCM started this process (ServiceManager::
// parentIsServiceManager and ServiceManager::serviceProcessId).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace qel::win32 {

// Whether this process's parent runs the SCM's own image; an error when the parent cannot be
// found or opened.
Result<bool> queryParentIsServiceManager();
// The process id the SCM reports for the service `name`; nothing when there is no such service or
// no process runs it.
Result<std::optional<uint32_t>> queryServiceProcessId(const std::string& name);

}  // namespace qel::win32
