// The entry of the system: role choice and exit codes.
#pragma once

#include <string>
#include <vector>

#include "app/endpoints/endpoints.hpp"
#include "platform/platform.hpp"

namespace qel {

// Runs the process's role and answers its exit code: 0, 1 or 2. `args` are the command-line
// arguments after the program name, in UTF-8. In standalone mode it does not return unless the
// listener fails (exit code 1). Every part of `platform` must live as long as the process: threads
// that outlive this call (see service/commands.hpp, service/service_mode.cpp) keep using them.
int runMain(const Platform& platform, const std::vector<std::string>& args);

// Standalone mode: serve until the process is terminated; answers 1 when the port cannot be bound.
int runStandalone(const AppPlatform& platform);

}  // namespace qel
