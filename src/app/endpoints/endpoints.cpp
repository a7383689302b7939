// The two endpoints of the detection API.
#include "app/endpoints/endpoints.hpp"

#include <functional>
#include <memory>

#include "app/caller/caller.hpp"
#include "app/launch/uri.hpp"
#include "app/names.hpp"
#include "app/policy/policy_reader.hpp"
#include "app/probe/probe.hpp"

namespace qel {
namespace {

// Answers "/ping" and "/launch" under the administrator's policy, for the requester behind the
// connection. Each request passes a chain of checks in a fixed order: policy, method, address for
// a launch, requester, and then a free place for that requester. A ping that gets through shares a
// probe with others of the same point of view, and a launch goes on to launchURL. productRoutes
// creates the long-lived objects (probes, policy reader, caller lookup, places) and hands them to
// the route handlers, which keep them alive. What a probe remembers between pings is kept apart
// for each requester.
bool isGet(const HttpRequest& req) { return req.method_string() == "GET"; }

void writeRefusal(HttpResponse& res, const PolicyRefusal& refusal) {
  writePlainError(res, refusal.status, refusal.text);
}

// The registration the probe reads for the requester, handed to `work`.
void withUserClassesFor(const AppPlatform& platform, const Requester& requester,
                        const std::function<void(const UserClasses&)>& work) {
  // All five kinds are decided here. A kind missing from the switch would drop out of it and be
  // read as this process's own user, so a new kind needs its own case, here and in
  // mainAppRunningFor.
  switch (requester.kind) {
    case Requester::Kind::kSession:
      return withUserClassesOfSession(platform.processes, platform.log, requester.session, work);
    case Requester::Kind::kUnidentified:
    case Requester::Kind::kOtherSession:
    case Requester::Kind::kOutsideUserSessions:
      return work(UserClasses::none());
    case Requester::Kind::kProcessUser:
      break;
  }
  work(UserClasses::currentUser());
}

// Copies count in the requester's own session only: one user's application running is no other
// user's business, whichever role answers.
bool mainAppRunningFor(const AppPlatform& platform, RunningCopyWatch& running,
                       const Requester& requester, std::optional<uint32_t> ownSession) {
  switch (requester.kind) {
    case Requester::Kind::kSession:
      return running.isRunning(platform.processes, requester.session);
    case Requester::Kind::kProcessUser:
      return ownSession && running.isRunning(platform.processes, *ownSession);
    case Requester::Kind::kUnidentified:
    case Requester::Kind::kOtherSession:
    case Requester::Kind::kOutsideUserSessions:
      break;
  }
  return false;
}

}  // namespace

std::string pingResp::toJson() const {
  std::string out;
  // The fixed text is longest when all flags are false: 11 + 18 + 11 + 25 = 65 bytes. With two
  // quotes around the version that makes 67, so 72 is enough for one allocation unless characters
  // in the version need escaping, in which case the string just grows.
  out.reserve(72 + Version.size());
  out += OK ? "{\"ok\":true" : "{\"ok\":false";
  out += Installed ? ",\"installed\":true" : ",\"installed\":false";
  out += ",\"version\":";
  appendJsonQuoted(out, Version);
  out += MainAppRunning ? ",\"mainAppRunning\":true}\n" : ",\"mainAppRunning\":false}\n";
  return out;
}

pingResp probeMainApp(AppPlatform platform, const std::string& besideUs, VersionCache& versions,
                      RunningCopyWatch& running, const Requester& requester,
                      std::optional<uint32_t> ownSession) {
  pingResp resp;
  resp.OK = true;
  withUserClassesFor(platform, requester, [&](const UserClasses& classes) {
    const InstallProbe probe = isInstalled(platform.probe(), besideUs, classes);
    resp.Installed = probe.installed;
    if (probe.installed) resp.Version = installedVersion(platform.probe(), versions, probe);
  });
  resp.MainAppRunning = mainAppRunningFor(platform, running, requester, ownSession);
  return resp;
}

pingResp PingProbes::get(const Requester& requester) { return probeFor(requester).get(); }

PingProbes::ProbeOfRequester::ProbeOfRequester(PingProbes& owner, const Requester& requester)
    : probe([&owner, this, requester] {
        const std::optional<uint32_t> ownSession =
            requester.kind == Requester::Kind::kProcessUser ? owner.ownSession() : std::nullopt;
        return probeMainApp(owner.platform_, owner.besideUs_, versions, running, requester,
                            ownSession);
      }) {}

std::optional<uint32_t> PingProbes::ownSession() {
  std::lock_guard lock(ownSessionMutex_);
  if (!ownSession_) {
    const Result<uint32_t> read =
        platform_.processes.processSessionId(platform_.host.currentProcessId());
    if (read.ok()) ownSession_ = read.value;
  }
  return ownSession_;
}

SharedProbe<pingResp>& PingProbes::probeFor(const Requester& requester) {
  // The lock covers finding or creating the entry, not the probing, which starts once the caller
  // uses the returned reference. Entries are not removed here, so that reference stays good for as
  // long as the PingProbes object.
  std::lock_guard lock(mutex_);
  std::unique_ptr<ProbeOfRequester>& entry = probes_[{requester.kind, requester.session}];
  if (!entry) entry = std::make_unique<ProbeOfRequester>(*this, requester);
  return entry->probe;
}

void handlePing(PingProbes& probes, Callers& callers, RequesterPlaces& places, HttpResponse& res,
                const RoutedRequest& req, const AccessPolicy& policy) {
  if (auto refused = refusalFor(policy, PolicyEndpoint::kPing, req.message)) {
    return writeRefusal(res, *refused);
  }
  if (!isGet(req.message))
    return writePlainError(res, HttpStatus::method_not_allowed, "method not allowed");
  // The requester decides which probe a ping may share.
  const Requester requester = callers.requesterOf(req.connection, CallerUse::kToRead);
  if (requester.kind == Requester::Kind::kOtherSession) {
    return writePlainError(res, HttpStatus::forbidden, kOtherSessionRefusal);
  }
  const std::optional<RequesterPlaces::Place> place = places.take(requester);
  if (!place) return writeBusy(res, "/ping");
  writeJSONText(res, HttpStatus::ok, probes.get(requester).toJson());
}

void handlePing(PingProbes& probes, AppPlatform platform, ServingRole role, HttpResponse& res,
                const RoutedRequest& req, const AccessPolicy& policy) {
  Callers callers(platform.caller(), platform.host, platform.log, role);
  RequesterPlaces places(kMaxPingsPerRequester);
  handlePing(probes, callers, places, res, req, policy);
}

void handleLaunch(AppPlatform platform, ServingRole role, Callers& callers, RequesterPlaces& places,
                  HttpResponse& res, const RoutedRequest& req, const AccessPolicy& policy) {
  if (auto refused = refusalFor(policy, PolicyEndpoint::kLaunch, req.message)) {
    return writeRefusal(res, *refused);
  }
  if (!isGet(req.message))
    return writePlainError(res, HttpStatus::method_not_allowed, "method not allowed");
  const std::string address = firstQueryValue(req.query, "url").value_or("");
  Result<std::string> target = launchTargetFor(address);
  if (!target.ok()) return writePlainError(res, HttpStatus::bad_request, target.error.message());
  if (auto refused = targetRefusalFor(policy, address)) return writeRefusal(res, *refused);
  const Requester requester = callers.requesterOf(req.connection);
  switch (requester.kind) {
    case Requester::Kind::kOtherSession:
      return writePlainError(res, HttpStatus::forbidden, kOtherSessionRefusal);
    case Requester::Kind::kUnidentified:
      return writePlainError(res, HttpStatus::forbidden, kUnidentifiedRefusal);
    case Requester::Kind::kOutsideUserSessions:
      return writePlainError(res, HttpStatus::forbidden, kOutsideUserSessionsRefusal);
    case Requester::Kind::kSession:
    case Requester::Kind::kProcessUser:
      break;
  }
  const std::optional<RequesterPlaces::Place> place = places.take(requester);
  if (!place) return writeBusy(res, "/launch");
  const std::optional<uint32_t> session =
      requester.kind == Requester::Kind::kSession ? std::optional(requester.session) : std::nullopt;
  if (Error err = launchURL(platform.launch(), role, target.value, session)) {
    return writePlainError(res, HttpStatus::internal_server_error,
                           "launch failed: " + err.message());
  }
  writeJSON(res, HttpStatus::ok, {{"ok", true}});
}

RouteTable productRoutes(AppPlatform platform, ServingRole role, PolicyClock policyClock) {
  auto probes = std::make_shared<PingProbes>(platform);
  auto policies = std::make_shared<PolicyReader>(platform.registry, platform.log, platform.events,
                                                 std::move(policyClock));
  auto callers = std::make_shared<Callers>(platform.caller(), platform.host, platform.log, role);
  auto pingPlaces = std::make_shared<RequesterPlaces>(kMaxPingsPerRequester);
  auto launchPlaces = std::make_shared<RequesterPlaces>(kMaxLaunchesPerRequester);
  std::vector<Route> routes = {
      {"/ping",
       [probes, policies, callers, pingPlaces](HttpResponse& res, const RoutedRequest& req) {
         const std::shared_ptr<const AccessPolicy> policy = policies->current();
         handlePing(*probes, *callers, *pingPlaces, res, req, *policy);
       },
       /*mayBlock=*/true, kMaxRunningPings},
      {"/launch",
       [policies, platform, role, callers, launchPlaces](HttpResponse& res,
                                                         const RoutedRequest& req) {
         const std::shared_ptr<const AccessPolicy> policy = policies->current();
         handleLaunch(platform, role, *callers, *launchPlaces, res, req, *policy);
       },
       /*mayBlock=*/true, kMaxRunningLaunches},
  };
  return RouteTable(std::move(routes), servedHostNames(), [policies](const HttpRequest& req) {
    return privateNetworkAllowed(*policies->current(), req);
  });
}

}  // namespace qel
