// "/ping" tells a web page whether the main application is installed, its version and whether it
// runs; "/launch" opens it, optionally with an http or https address to show.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/caller/caller.hpp"
#include "app/endpoints/requester_places.hpp"
#include "app/launch/launcher.hpp"
#include "app/policy/policy.hpp"
#include "app/policy/policy_reader.hpp"
#include "app/probe/running_copy.hpp"
#include "base/shared_probe.hpp"
#include "http/body.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "platform/connection_table.hpp"
#include "platform/event_log.hpp"
#include "platform/handle.hpp"
#include "platform/log_sink.hpp"
#include "platform/platform.hpp"

namespace qel {

// What the two endpoints reach of the platform: the probe, the process list and sessions, the TCP
// table for the caller, the log, and the Event Log for a policy that cannot be read.
struct AppPlatform {
  Host& host;
  Files& files;
  Registry& registry;
  Processes& processes;
  ConnectionTable& table;
  LogSink& log;
  EventLog& events;

  static AppPlatform of(const Platform& p) {
    return {.host = p.host,
            .files = p.files,
            .registry = p.registry,
            .processes = p.processes,
            .table = p.table,
            .log = p.log,
            .events = p.events};
  }
  ProbePlatform probe() const {
    return {.host = host, .files = files, .registry = registry, .processes = processes, .log = log};
  }
  LaunchPlatform launch() const { return {.probe = probe(), .processes = processes, .log = log}; }
  CallerPlatform caller() const { return {.table = table, .processes = processes}; }
};

// The server's diagnostics in the product: its lines go to the log, its error texts are the
// system's.
class LoggedDiagnostics final : public ServerDiagnostics {
 public:
  LoggedDiagnostics(LogSink& log, Host& host) : log_(log), host_(host) {}
  void line(std::string_view message) override { log_.line(message); }
  std::string errorText(uint32_t code) override { return host_.systemErrorText(code); }

 private:
  LogSink& log_;
  Host& host_;
};

// A ping's answer. The type and its fields keep the names the system has always given them,
// outside the house style on purpose.
struct pingResp {
  bool OK = true;               // the service answered
  bool Installed = false;       // the main application is installed for the requester
  std::string Version;          // the installed application's version; "" when none was read
  bool MainAppRunning = false;  // a copy of it runs for the requester

  // The answer's JSON text, keys in this order: ok, installed, version, mainAppRunning. Written
  // directly rather than through a JsonObject: every ping makes one.
  std::string toJson() const;
};

// The three probes of a ping answer: isInstalled, getVersion of the path found, findProcessIds.
// For a user's session (the service) they answer for that session and its user (see
// app/caller/caller.hpp); for this process's own user (a standalone copy), for that user's
// registration and the copies running in `ownSession`, this process's own session, as the service
// counts them for its caller's. For nobody in particular, the machine-wide registration only, and
// the application counts as not running: whether it runs in some session is that session's
// user's business; so it counts for this process's own user too while `ownSession` is unknown.
// `versions` is the probe's own cache of file versions, `running` its memory of the copy it found.
// `besideUs` is mainAppBesideExecutable's answer, looked up once by the probe's owner.
pingResp probeMainApp(AppPlatform platform, const std::string& besideUs, VersionCache& versions,
                      RunningCopyWatch& running, const Requester& requester,
                      std::optional<uint32_t> ownSession);

// Concurrent pings share one probe per point of view (the requester), never one that started
// before they arrived (see base/shared_probe.hpp): a page that changed something (started the
// application, say) and then pings sees the change. Each point of view has its own cache of file
// versions: a version read of a file one user controls (and can hold open, or lock) never holds
// up another user's ping, and a version read as one user is never answered to another.
class PingProbes {
 public:
  explicit PingProbes(AppPlatform platform)
      : platform_(platform), besideUs_(mainAppBesideExecutable(platform.host)) {}
  pingResp get(const Requester& requester);
  pingResp get(std::optional<uint32_t> callerSession) { return get(requesterFor(callerSession)); }

 private:
  friend struct PingProbesPeer;  // how many callers share a probe (tests/support/peers.hpp)

  static Requester requesterFor(std::optional<uint32_t> callerSession) {
    return callerSession ? Requester::inSession(*callerSession) : Requester::processUser();
  }
  // One point of view's probe and the versions it has read.
  struct ProbeOfRequester {
    VersionCache versions;
    RunningCopyWatch running;
    SharedProbe<pingResp> probe;
    ProbeOfRequester(PingProbes& owner, const Requester& requester);
  };
  SharedProbe<pingResp>& probeFor(const Requester& requester);
  // The session this process runs in; read until a read succeeds, then kept (a process never
  // changes session).
  std::optional<uint32_t> ownSession();

  AppPlatform platform_;
  // This executable does not move while it runs: where the application would sit beside it is
  // worked out once, not on every ping.
  const std::string besideUs_;
  std::mutex ownSessionMutex_;
  std::optional<uint32_t> ownSession_;
  std::mutex mutex_;
  // Session ids are few and reused, so the map stays as small as the machine's sessions.
  std::map<std::pair<Requester::Kind, uint32_t>, std::unique_ptr<ProbeOfRequester>> probes_;
};

// A caller in another session than a standalone copy's, or one the service cannot tell from
// another user, gets 403 with one of these texts: the request is understood and well formed, and
// asking again will not change who asks.
inline constexpr char kOtherSessionRefusal[] =
    "refused: the caller runs in another user session than this copy";
inline constexpr char kUnidentifiedRefusal[] = "launch refused: the caller could not be identified";
// A caller found in session 0 has no desktop the application could open on, and is no signed-in
// user, so it is told so rather than that it could not be found.
inline constexpr char kOutsideUserSessionsRefusal[] =
    "launch refused: the caller runs in no user session";

// Requests of each route that run at once: for everyone together (the route's bound) and for any
// one requester. A launch can hang in the shell for good (a dialog nobody answers), so few run at
// once and the rest are told the service is busy; a ping only reads the file system, the registry
// and the process table, and has room enough that a page polling it is never refused. One
// requester may hold half of either, so no user's hanging requests leave another user none.
inline constexpr size_t kMaxRunningPings = 16;
inline constexpr size_t kMaxRunningLaunches = 4;
inline constexpr size_t kMaxPingsPerRequester = kMaxRunningPings / 2;
inline constexpr size_t kMaxLaunchesPerRequester = kMaxRunningLaunches / 2;

// The answer is for the requester the caller lookup finds (see app/caller/caller.hpp), while that
// requester holds fewer than its share of `places`. A request the administrator's `policy`
// refuses is answered with the refusal before anything else is looked at.
void handlePing(PingProbes& probes, Callers& callers, RequesterPlaces& places, HttpResponse& res,
                const RoutedRequest& req, const AccessPolicy& policy = AccessPolicy{});
void handlePing(PingProbes& probes, AppPlatform platform, ServingRole role, HttpResponse& res,
                const RoutedRequest& req, const AccessPolicy& policy = AccessPolicy{});
// Opens the main application as `role` does it (see app/launch/launcher.hpp) at the address the
// query's "url" names, for the requester, unless `policy` refuses the caller, launching, or the
// address's host.
void handleLaunch(AppPlatform platform, ServingRole role, Callers& callers, RequesterPlaces& places,
                  HttpResponse& res, const RoutedRequest& req,
                  const AccessPolicy& policy = AccessPolicy{});

// The product's route table, handed to the HTTP server: "/ping" and "/launch", each under the
// policy read from the registry for that request; only for requests that name this server as
// servedHostNames() does; the private-network pre-flight answered yes only for a site the policy
// allows. `policyClock` times how long a relaxed policy reading has held (see PolicyReader).
RouteTable productRoutes(AppPlatform platform, ServingRole role,
                         PolicyClock policyClock = std::chrono::steady_clock::now);

}  // namespace qel
