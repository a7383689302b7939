// The entry of the system: role choice and exit codes.
#pragma once

#include <string>
#include <vector>

#include "platform.hpp"

namespace qel {

// Runs the process's role and answers its exit code: 0, 1 or 2. `args` are the command-line
// arguments after the program name, in UTF-8. In standalone mode it does not return unless the
// listener fails (exit code 1).
int runMain(Platform& platform, const std::vector<std::string>& args);

// Standalone mode: serve until the process is terminated; answers 1 when the port cannot be bound.
int runStandalone(Platform& platform);

}  // namespace qel
