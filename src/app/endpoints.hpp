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
#include "http/router.hpp"
#include "platform.hpp"

namespace qel {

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
pingResp probeMainApp(Platform& platform, std::optional<uint32_t> callerSession = std::nullopt);

// Concurrent pings share one probe per point of view (the caller's session, or none), never one
// that started before they arrived (see app/shared_probe.hpp): a page that changed something
// (started the application, say) and then pings sees the change.
class PingProbes {
 public:
  explicit PingProbes(Platform& platform) : platform_(platform) {}
  pingResp get(std::optional<uint32_t> callerSession);
  // Callers inside the probe of that point of view right now (tests).
  size_t callers(std::optional<uint32_t> callerSession) { return probeFor(callerSession).callers(); }

 private:
  SharedProbe<pingResp>& probeFor(std::optional<uint32_t> callerSession);

  Platform& platform_;
  std::mutex mutex_;
  // Session ids are few and reused, so the map stays as small as the machine's sessions.
  std::map<std::optional<uint32_t>, std::unique_ptr<SharedProbe<pingResp>>> probes_;
};

// In a user session (the service) the answer is for the process that asked, the caller (see
// app/caller.hpp): the registration of its session's user, the application running in its
// session; as before when the caller cannot be found. A request the administrator's `policy`
// refuses is answered with the refusal before anything else is looked at.
void handlePing(PingProbes& probes, Platform& platform, LaunchMode mode, HttpResponse& res,
                const HttpRequest& req, const RequestContext& connection = {},
                const AccessPolicy& policy = AccessPolicy{});
// Opens the main application the way `mode` says (see app/launcher.hpp), unless `policy` refuses
// the caller, launching, or the address's host.
void handleLaunch(Platform& platform, LaunchMode mode, HttpResponse& res, const HttpRequest& req,
                  const RequestContext& connection = {},
                  const AccessPolicy& policy = AccessPolicy{});

// The product's route table, handed to the HTTP server: "/ping" and "/launch", each under the
// policy read from the registry for that request.
std::vector<Route> productRoutes(Platform& platform, LaunchMode mode);

}  // namespace qel
