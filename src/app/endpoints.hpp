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

#include "app/caller.hpp"
#include "app/launcher.hpp"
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
// For a user's session (the service) they answer for that session and its user (see
// app/caller.hpp); for this process's own user, for this process's own view of the machine. For
// nobody in particular, the machine-wide registration only, and the application counts as not
// running: whether it runs in some session is that session's user's business.
pingResp probeMainApp(Platform& platform, const Requester& requester);
pingResp probeMainApp(Platform& platform, std::optional<uint32_t> callerSession = std::nullopt);

// Concurrent pings share one probe per point of view (the requester), never one that started
// before they arrived (see app/shared_probe.hpp): a page that changed something (started the
// application, say) and then pings sees the change.
class PingProbes {
 public:
  explicit PingProbes(Platform& platform) : platform_(platform) {}
  pingResp get(const Requester& requester);
  pingResp get(std::optional<uint32_t> callerSession) { return get(requesterFor(callerSession)); }
  // Callers inside the probe of that point of view right now (tests).
  size_t callers(std::optional<uint32_t> callerSession) {
    return probeFor(requesterFor(callerSession)).callers();
  }

 private:
  static Requester requesterFor(std::optional<uint32_t> callerSession) {
    return callerSession ? Requester::inSession(*callerSession) : Requester::processUser();
  }
  SharedProbe<pingResp>& probeFor(const Requester& requester);

  Platform& platform_;
  std::mutex mutex_;
  // Session ids are few and reused, so the map stays as small as the machine's sessions.
  std::map<std::pair<Requester::Kind, uint32_t>, std::unique_ptr<SharedProbe<pingResp>>> probes_;
};

// A caller in another session than a standalone copy's, or one the service cannot tell from
// another user, gets 403 with one of these texts: the request is understood and well formed, and
// asking again will not change who asks.
inline constexpr char kOtherSessionRefusal[] =
    "refused: the caller runs in another user session than this copy";
inline constexpr char kUnidentifiedRefusal[] = "launch refused: the caller could not be identified";

// The answer is for the requester the caller lookup finds (see app/caller.hpp).
void handlePing(PingProbes& probes, Callers& callers, HttpResponse& res, const HttpRequest& req,
                const RequestContext& connection);
void handlePing(PingProbes& probes, Platform& platform, LaunchMode mode, HttpResponse& res,
                const HttpRequest& req, const RequestContext& connection = {});
// Opens the main application the way `mode` says (see app/launcher.hpp), for the requester.
void handleLaunch(Platform& platform, LaunchMode mode, Callers& callers, HttpResponse& res,
                  const HttpRequest& req, const RequestContext& connection);
void handleLaunch(Platform& platform, LaunchMode mode, HttpResponse& res, const HttpRequest& req,
                  const RequestContext& connection = {});

// The product's route table, handed to the HTTP server: "/ping" and "/launch".
std::vector<Route> productRoutes(Platform& platform, LaunchMode mode);

}  // namespace qel
