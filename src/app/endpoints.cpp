// The two endpoints of the detection API.
#include "app/endpoints.hpp"

#include <memory>

#include "app/caller.hpp"
#include "app/names.hpp"
#include "app/probe.hpp"
#include "app/processes.hpp"
#include "app/uri.hpp"

namespace qel {
namespace {

// Answers "/ping" and "/launch", each on behalf of one requester. productRoutes builds one set of
// ping probes and one caller lookup and shares them with the handlers it returns. A ping goes from
// handlePing through PingProbes, which keeps a probe for each kind and session, to probeMainApp,
// which gathers the answer from that requester's point of view. A launch has its address checked
// first and its caller second, and only then reaches launchURL. The probe map is shared between
// requests and guarded by a mutex.
bool isGet(const HttpRequest& req) { return req.method_string() == "GET"; }

// The registration the probe reads for the requester, handed to `work`.
void withUserClassesFor(Platform& platform, const Requester& requester,
                        const std::function<void(const UserClasses&)>& work) {
  switch (requester.kind) {
    case Requester::Kind::kSession:
      return withUserClassesOfSession(platform, requester.session, work);
    case Requester::Kind::kUnidentified:
    case Requester::Kind::kOtherSession:
      // For a ping this branch serves kUnidentified, since handlePing has already refused
      // kOtherSession.
      return work(UserClasses::none());
    case Requester::Kind::kProcessUser:
      break;
  }
  work(UserClasses::currentUser());
}

// Splits requesters the same way as withUserClassesFor, so both halves of an answer describe one
// point of view. A requester tied to no user gets false without a search, which keeps it from
// learning what runs in someone else's session.
bool mainAppRunningFor(Platform& platform, const Requester& requester) {
  switch (requester.kind) {
    case Requester::Kind::kSession:
      return !findProcessIdsInSession(platform, mainAppImageName, requester.session).empty();
    case Requester::Kind::kUnidentified:
    case Requester::Kind::kOtherSession:
      return false;
    case Requester::Kind::kProcessUser:
      break;
  }
  return !findProcessIds(platform, mainAppImageName).empty();
}

}  // namespace

JsonObject pingResp::toJson() const {
  return {{"ok", OK},
          {"installed", Installed},
          {"version", Version},
          {"mainAppRunning", MainAppRunning}};
}

pingResp probeMainApp(Platform& platform, const Requester& requester) {
  pingResp resp;
  resp.OK = true;
  // The callback writes to `resp` by reference, so it has to run before withUserClassesFor
  // returns. The version is read inside it as well, under the same registration that found the
  // installation, and stays empty when nothing is installed.
  withUserClassesFor(platform, requester, [&](const UserClasses& classes) {
    const InstallProbe probe = isInstalled(platform, classes);
    resp.Installed = probe.installed;
    if (probe.installed) resp.Version = installedVersion(platform, probe);
  });
  resp.MainAppRunning = mainAppRunningFor(platform, requester);
  return resp;
}

pingResp probeMainApp(Platform& platform, std::optional<uint32_t> callerSession) {
  // An absent session means this process's own user, not an unidentified caller: 3 becomes
  // {kSession, 3}, nullopt becomes {kProcessUser, 0}.
  return probeMainApp(platform, callerSession ? Requester::inSession(*callerSession)
                                              : Requester::processUser());
}

// probeFor releases the mutex before get() starts, so a slow probe for one requester does not keep
// others from reaching theirs.
pingResp PingProbes::get(const Requester& requester) { return probeFor(requester).get(); }

SharedProbe<pingResp>& PingProbes::probeFor(const Requester& requester) {
  std::lock_guard lock(mutex_);
  // The kind is part of the key because several kinds carry session 0: the process's own user and
  // an unidentified caller must not share an answer.
  std::unique_ptr<SharedProbe<pingResp>>& probe = probes_[{requester.kind, requester.session}];
  if (!probe) {
    // `requester` is captured by value because the probe outlives this call. The unique_ptr keeps
    // the probe at a fixed address, so the reference returned below stays valid after the lock is
    // gone, as long as entries are not erased.
    probe = std::make_unique<SharedProbe<pingResp>>(
        [this, requester] { return probeMainApp(platform_, requester); });
  }
  return *probe;
}

void handlePing(PingProbes& probes, Callers& callers, HttpResponse& res, const HttpRequest& req,
                const RequestContext& connection) {
  if (!isGet(req))
    return writePlainError(res, "method not allowed", HttpStatus::method_not_allowed);
  // The requester decides which probe a ping may share.
  const Requester requester = callers.requesterOf(connection);
  if (requester.kind == Requester::Kind::kOtherSession) {
    return writePlainError(res, kOtherSessionRefusal, HttpStatus::forbidden);
  }
  writeJSON(res, HttpStatus::ok, probes.get(requester).toJson());
}

void handlePing(PingProbes& probes, Platform& platform, LaunchMode mode, HttpResponse& res,
                const HttpRequest& req, const RequestContext& connection) {
  // This lookup object lives for one call, while `probes` is the caller's and may be shared with
  // other pings.
  Callers callers(platform, mode);
  handlePing(probes, callers, res, req, connection);
}

void handleLaunch(Platform& platform, LaunchMode mode, Callers& callers, HttpResponse& res,
                  const HttpRequest& req, const RequestContext& connection) {
  if (!isGet(req))
    return writePlainError(res, "method not allowed", HttpStatus::method_not_allowed);
  const std::string address = firstQueryValue(splitTarget(req.target()).query, "url").value_or("");
  // The address is checked before the caller is looked up, so an unusable one gets 400 whoever
  // asks and costs no lookup.
  Result<std::string> target = launchTargetFor(address);
  if (!target.ok()) return writePlainError(res, target.error.message(), HttpStatus::bad_request);
  const Requester requester = callers.requesterOf(connection);
  switch (requester.kind) {
    case Requester::Kind::kOtherSession:
      return writePlainError(res, kOtherSessionRefusal, HttpStatus::forbidden);
    case Requester::Kind::kUnidentified:
      return writePlainError(res, kUnidentifiedRefusal, HttpStatus::forbidden);
    case Requester::Kind::kSession:
    case Requester::Kind::kProcessUser:
      break;
  }
  // The session is passed on for kSession alone. A process user's `session` field is 0, and
  // handing that over would name session 0 instead of "no particular session".
  const std::optional<uint32_t> session =
      requester.kind == Requester::Kind::kSession ? std::optional(requester.session) : std::nullopt;
  if (Error err = launchURL(platform, mode, target.value, session)) {
    return writePlainError(res, "launch failed: " + err.message(),
                           HttpStatus::internal_server_error);
  }
  writeJSON(res, HttpStatus::ok, {{"ok", true}});
}

void handleLaunch(Platform& platform, LaunchMode mode, HttpResponse& res, const HttpRequest& req,
                  const RequestContext& connection) {
  Callers callers(platform, mode);
  handleLaunch(platform, mode, callers, res, req, connection);
}

// Both handlers may block. A launch can hang in the shell for good (a dialog nobody answers), so
// few run at once and the rest are told the service is busy; a ping only reads the file system,
// the registry and the process table, and has room enough that a page polling it is never refused.
constexpr size_t kMaxRunningPings = 16;
constexpr size_t kMaxRunningLaunches = 4;

std::vector<Route> productRoutes(Platform& platform, LaunchMode mode) {
  // The handlers own the probes and the lookup through shared_ptr, so both live as long as the
  // routes do. `platform` is held by reference, so it has to outlive the returned routes.
  auto probes = std::make_shared<PingProbes>(platform);
  auto callers = std::make_shared<Callers>(platform, mode);
  return {
      {"/ping",
       [probes, callers](HttpResponse& res, const HttpRequest& req,
                         const RequestContext& connection) {
         handlePing(*probes, *callers, res, req, connection);
       },
       /*mayBlock=*/true, kMaxRunningPings},
      {"/launch",
       [&platform, mode, callers](HttpResponse& res, const HttpRequest& req,
                                  const RequestContext& connection) {
         handleLaunch(platform, mode, *callers, res, req, connection);
       },
       /*mayBlock=*/true, kMaxRunningLaunches},
  };
}

}  // namespace qel
