// The two endpoints of the detection API.
#include "app/endpoints.hpp"

#include <memory>

#include "app/caller.hpp"
#include "app/names.hpp"
#include "app/policy_reader.hpp"
#include "app/probe.hpp"
#include "app/processes.hpp"
#include "app/uri.hpp"

namespace qel {
namespace {

bool isGet(const HttpRequest& req) { return req.method_string() == "GET"; }

void writeRefusal(HttpResponse& res, const PolicyRefusal& refusal) {
  writePlainError(res, refusal.text, refusal.status);
}

// The caller's session in the service (one TCP table read); none in a standalone process, whose
// own session is the user's, and when the caller cannot be found.
std::optional<uint32_t> callerSessionFor(const AppPlatform& platform, LaunchMode mode,
                                         const RequestContext& connection) {
  if (mode != LaunchMode::kUserSession) return std::nullopt;
  return callerSessionOrLog(platform.caller(), platform.log, connection);
}

// The registration the probe reads: the caller's user's own, else the current user's.
UserClasses userClassesFor(const AppPlatform& platform, std::optional<uint32_t> callerSession) {
  if (!callerSession) return UserClasses::currentUser();
  return userClassesOfSession(platform.processes, platform.log, *callerSession);
}

}  // namespace

JsonObject pingResp::toJson() const {
  return {{"ok", OK},
          {"installed", Installed},
          {"version", Version},
          {"mainAppRunning", MainAppRunning}};
}

pingResp probeMainApp(AppPlatform platform, VersionCache& versions,
                      std::optional<uint32_t> callerSession) {
  const InstallProbe probe = isInstalled(platform.probe(), userClassesFor(platform, callerSession));
  pingResp resp;
  resp.OK = true;
  resp.Installed = probe.installed;
  if (probe.installed) {
    resp.Version = versions.get(platform.files, resolveAbs(platform.files, probe.path));
  }
  resp.MainAppRunning =
      callerSession
          ? !findProcessIdsInSession(platform.processes, mainAppImageName, *callerSession).empty()
          : !findProcessIds(platform.processes, mainAppImageName).empty();
  return resp;
}

pingResp PingProbes::get(std::optional<uint32_t> callerSession) {
  return probeFor(callerSession).get();
}

SharedProbe<pingResp>& PingProbes::probeFor(std::optional<uint32_t> callerSession) {
  std::lock_guard lock(mutex_);
  std::unique_ptr<SharedProbe<pingResp>>& probe = probes_[callerSession];
  if (!probe) {
    probe = std::make_unique<SharedProbe<pingResp>>(
        [this, callerSession] { return probeMainApp(platform_, versions_, callerSession); });
  }
  return *probe;
}

void handlePing(PingProbes& probes, AppPlatform platform, LaunchMode mode, HttpResponse& res,
                const HttpRequest& req, const RequestContext& connection,
                const AccessPolicy& policy) {
  if (auto refused = refusalFor(policy, PolicyEndpoint::kPing, req)) {
    return writeRefusal(res, *refused);
  }
  if (!isGet(req))
    return writePlainError(res, "method not allowed", HttpStatus::method_not_allowed);
  // The caller is looked up for every request (its session decides which probe it may share).
  const std::optional<uint32_t> callerSession = callerSessionFor(platform, mode, connection);
  writeJSON(res, HttpStatus::ok, probes.get(callerSession).toJson());
}

void handleLaunch(AppPlatform platform, LaunchMode mode, HttpResponse& res,
                  const HttpRequest& req, const RequestContext& connection,
                  const AccessPolicy& policy) {
  if (auto refused = refusalFor(policy, PolicyEndpoint::kLaunch, req)) {
    return writeRefusal(res, *refused);
  }
  if (!isGet(req))
    return writePlainError(res, "method not allowed", HttpStatus::method_not_allowed);
  const std::string address = firstQueryValue(splitTarget(req.target()).query, "url").value_or("");
  Result<std::string> target = launchTargetFor(address);
  if (!target.ok()) return writePlainError(res, target.error.message(), HttpStatus::bad_request);
  if (auto refused = targetRefusalFor(policy, address)) return writeRefusal(res, *refused);
  if (Error err =
          launchURL(platform.launch(), mode, target.value,
                    callerSessionFor(platform, mode, connection))) {
    return writePlainError(res, "launch failed: " + err.message(),
                           HttpStatus::internal_server_error);
  }
  writeJSON(res, HttpStatus::ok, {{"ok", true}});
}

// Both handlers may block. A launch can hang in the shell for good (a dialog nobody answers), so
// few run at once and the rest are told the service is busy; a ping only reads the file system,
// the registry and the process table, and has room enough that a page polling it is never refused.
constexpr size_t kMaxRunningPings = 16;
constexpr size_t kMaxRunningLaunches = 4;

std::vector<Route> productRoutes(AppPlatform platform, LaunchMode mode) {
  auto probes = std::make_shared<PingProbes>(platform);
  auto policies = std::make_shared<PolicyReader>(platform.registry, platform.log, platform.events);
  return {
      {"/ping",
       [probes, policies, platform, mode](HttpResponse& res, const HttpRequest& req,
                                           const RequestContext& connection) {
         const std::shared_ptr<const AccessPolicy> policy = policies->current();
         handlePing(*probes, platform, mode, res, req, connection, *policy);
       },
       /*mayBlock=*/true, kMaxRunningPings},
      {"/launch",
       [policies, platform, mode](HttpResponse& res, const HttpRequest& req,
                                   const RequestContext& connection) {
         const std::shared_ptr<const AccessPolicy> policy = policies->current();
         handleLaunch(platform, mode, res, req, connection, *policy);
       },
       /*mayBlock=*/true, kMaxRunningLaunches},
  };
}

}  // namespace qel
