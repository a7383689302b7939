// The service commands: install, start, stop, uninstall, status, and the leftover-process sweep.
// Each opens its own SCM connection and the service (service/scm_session.hpp); both handles are
// closed on every path, the service first. Everything reaches the SCM only through ServiceManager.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/event_log.hpp"
#include "platform/files.hpp"
#include "platform/handle.hpp"
#include "platform/host.hpp"
#include "platform/log_sink.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"
#include "platform/registry.hpp"
#include "platform/service_manager.hpp"

namespace qel {

inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::chrono::milliseconds kStopControlWait{5000};

// What the commands reach of the platform: the SCM; this process's path and id, the console and
// sleeps; the long form of a path; the process list for the sweep; the log; and the registry
// for the record of failure actions a forced end suspended (service/suspended_actions.hpp).
struct CommandPlatform {
  Host& host;
  Files& files;
  Processes& processes;
  ServiceManager& scm;
  LogSink& log;
  EventLog& events;  // the service's event source, registered and removed with the service
  Registry& registry;

  static CommandPlatform of(const Platform& p) {
    return {.host = p.host,
            .files = p.files,
            .processes = p.processes,
            .scm = p.scm,
            .log = p.log,
            .events = p.events,
            .registry = p.registry};
  }
};

// What the SCM does when the service's process ends without reporting stopped: restart it after
// 30 s, 2 min, then 1 min; the count starts again after a day without failures.
inline const std::vector<FailureAction> kServiceFailureActions = {
    {1, 30000}, {1, 120000}, {1, 60000}};
inline constexpr uint32_t kServiceFailureResetSeconds = 86400;

// The registration written both when the service is created and when it is updated.
struct ServiceTemplate {
  ServiceConfig config;  // binary path empty: filled in from the executable path
  std::string description;
  uint32_t sidType = 0;
  bool delayedAutoStart = true;
};
extern const ServiceTemplate serviceConfigTemplate;

// Creates the service from serviceConfigTemplate, or rewrites an existing one to run this
// executable, then answers serviceStart's result. A new service's binary path is the executable
// path as one command-line argument (escapeCommandLineArg); an update writes it in plain quotes
// and leaves the failure actions as they are (an administrator's own stay), except that actions
// an earlier forced end left suspended are put back.
Error serviceInstall(CommandPlatform platform);

// Starts the service and waits (100 polls, 100 ms apart) until it runs; success when it already
// runs.
Error serviceStart(CommandPlatform platform);

// Stops the service; succeeds whenever the SCM can be reached and the service ends. The stop
// control is sent from a separate thread and waited for at most `controlWait`; a service that does
// not stop in time is ended by the leftover sweep. The SCM counts that end as a failure and would
// start the service again, so its failure actions are suspended around it and restored once the
// SCM reports it stopped; when they cannot be suspended, or the service does not stop even then,
// the command fails (the reason is in the error). What was suspended is recorded under the
// service's key first and the record dropped once the actions are back: when the service does not
// stop, or putting them back fails (logged; the stop itself succeeded), the next stop or install
// puts them back. A stop that finds the service stopped puts back such a record too. When the wait
// expires the control thread is left running with the SCM handles, which it closes when the control
// returns; it uses `platform.scm` until then, so that must live until the process ends.
Error serviceStop(CommandPlatform platform,
                  std::chrono::milliseconds controlWait = kStopControlWait);

// Deletes the service (no stop control) and runs the leftover sweep; succeeds when nothing is
// installed.
Error serviceUninstall(CommandPlatform platform);

// Puts back failure actions an earlier forced end left suspended, when the record of them exists
// and the SCM answers the service stopped or running (it has seen that end); failures are logged.
void restoreSuspendedActions(CommandPlatform platform, const ServiceHandle& service);

// Writes "state=N" or "not installed" and a line feed to standard output.
Error serviceStatus(CommandPlatform platform);

// Terminates every other process whose image name is this executable's file name, in its long
// form (a process started through an 8.3 short path still finds its siblings).
void killServiceProcesses(CommandPlatform platform);

}  // namespace qel
