// The launcher: how /launch opens the main application.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/probe/probe.hpp"
#include "base/error.hpp"
#include "platform/handle.hpp"
#include "platform/log_sink.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"

namespace qel {

// Which role this process serves in, which decides whom it answers (app/caller/caller.hpp) and how
// a launch reaches the main application. A standalone copy runs in the user's own session and
// opens the scheme's URL through the shell; the service runs in session 0 for every user and
// starts the application in the caller's session. Decided by the entry that starts the server and
// passed down to the caller lookup and the endpoints.
enum class ServingRole { kStandalone, kService };

// What a launch reaches of the platform: the probe that finds the application, the shell and the
// users' sessions, and the log.
struct LaunchPlatform {
  ProbePlatform probe;
  Processes& processes;
  LogSink& log;

  static LaunchPlatform of(const Platform& p) {
    return {.probe = ProbePlatform::of(p), .processes = p.processes, .log = p.log};
  }
};

// Opens `target` (a URL of the main application's scheme) as `role` does it. In a user session:
// in `callerSession` (the session of the process that asked) only, as its user; when the caller
// is not known, in the first active session that accepts the start.
Error launchURL(LaunchPlatform platform, ServingRole role, const std::string& target,
                std::optional<uint32_t> callerSession = std::nullopt);
Error launchViaShell(Processes& processes, const std::string& target);
// Starts "exe" "target" in each active session in turn until one start succeeds; the last
// failure otherwise.
Error launchInUserSession(LaunchPlatform platform, const std::string& target);
std::vector<uint32_t> enumActiveSessions(Processes& processes);
// Starts the main application in `sessionId` only, as its user, found through that user's own
// registration before the machine-wide one.
Error launchInCallerSession(LaunchPlatform platform, const std::string& target, uint32_t sessionId);

// The registration the probe reads for the user a token belongs to; none (the machine-wide one
// alone, logged) when the token's user cannot be read.
UserClasses userClassesOfToken(Processes& processes, LogSink& log, const UserToken& token,
                               uint32_t sessionId);
// Runs `work` with the registration of the user signed in to `sessionId`; the user's token lives
// until it returns.
void withUserClassesOfSession(Processes& processes, LogSink& log, uint32_t sessionId,
                              const std::function<void(const UserClasses&)>& work);

}  // namespace qel
