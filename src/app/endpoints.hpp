// "/ping" tells a web page whether the main application is installed, its version and whether it
// runs; "/launch" opens it, optionally with an http or https address to show.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/launcher.hpp"
#include "app/policy.hpp"
#include "app/shared_probe.hpp"
#include "http/body.hpp"
#include "app/caller.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "platform/connection_table.hpp"
#include "platform/event_log.hpp"
#include "platform/handle.hpp"
#include "platform/log_sink.hpp"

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

  AppPlatform(Host& h, Files& f, Registry& r, Processes& p, ConnectionTable& t, LogSink& l,
              EventLog& e)
      : host(h), files(f), registry(r), processes(p), table(t), log(l), events(e) {}
  template <Implements<Host, Files, Registry, Processes, ConnectionTable, LogSink, EventLog> All>
  AppPlatform(All& all) : AppPlatform(all, all, all, all, all, all, all) {}  // NOLINT: implicit
  ProbePlatform probe() const { return {host, files, registry}; }
  LaunchPlatform launch() const { return {probe(), processes, log}; }
  CallerPlatform caller() const { return {table, processes}; }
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

struct pingResp {
  bool OK = true;
  bool Installed = false;
  std::string Version;
  bool MainAppRunning = false;

  // Keys in this order: ok, installed, version, mainAppRunning.
  JsonObject toJson() const;
};

// The three probes of a ping answer: isInstalled, getVersion of the path found, findProcessIds.
// With a caller's session (the service) they answer for that session and its user (see
// app/caller.hpp); without one, for this process's own view of the machine.
// `versions` is the probe's own cache of file versions.
pingResp probeMainApp(AppPlatform platform, VersionCache& versions,
                      std::optional<uint32_t> callerSession = std::nullopt);

// Concurrent pings share one probe per point of view (the caller's session, or none), never one
// that started before they arrived (see app/shared_probe.hpp): a page that changed something
// (started the application, say) and then pings sees the change. The probes share one cache of
// file versions, their own.
class PingProbes {
 public:
  explicit PingProbes(AppPlatform platform) : platform_(platform) {}
  pingResp get(std::optional<uint32_t> callerSession);
  // Callers inside the probe of that point of view right now (tests).
  size_t callers(std::optional<uint32_t> callerSession) { return probeFor(callerSession).callers(); }

 private:
  SharedProbe<pingResp>& probeFor(std::optional<uint32_t> callerSession);

  AppPlatform platform_;
  VersionCache versions_;
  std::mutex mutex_;
  // Session ids are few and reused, so the map stays as small as the machine's sessions.
  std::map<std::optional<uint32_t>, std::unique_ptr<SharedProbe<pingResp>>> probes_;
};

// In a user session (the service) the answer is for the process that asked, the caller (see
// app/caller.hpp): the registration of its session's user, the application running in its
// session; as before when the caller cannot be found. A request the administrator's `policy`
// refuses is answered with the refusal before anything else is looked at.
void handlePing(PingProbes& probes, AppPlatform platform, LaunchMode mode, HttpResponse& res,
                const HttpRequest& req, const RequestContext& connection = {},
                const AccessPolicy& policy = AccessPolicy{});
// Opens the main application the way `mode` says (see app/launcher.hpp), unless `policy` refuses
// the caller, launching, or the address's host.
void handleLaunch(AppPlatform platform, LaunchMode mode, HttpResponse& res,
                  const HttpRequest& req, const RequestContext& connection = {},
                  const AccessPolicy& policy = AccessPolicy{});

// The product's route table, handed to the HTTP server: "/ping" and "/launch", each under the
// policy read from the registry for that request.
std::vector<Route> productRoutes(AppPlatform platform, LaunchMode mode);

}  // namespace qel
