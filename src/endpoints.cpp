// The two endpoints of the detection API.
#include "endpoints.hpp"

#include "detect.hpp"
#include "shared.hpp"
#include "uri.hpp"

namespace qel {
namespace {

bool isGet(const HttpRequest& req) { return req.method_string() == "GET"; }

// Cuts at the first question mark, so /launch?url=a?b gives url=a?b. The result is still encoded
// and is a view into target.
std::string_view rawQuery(std::string_view target) {
  const size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

}  // namespace

JsonObject pingResp::toJson() const {
  return {{"ok", OK}, {"installed", Installed}, {"version", Version},
          {"mainAppRunning", MainAppRunning}};
}

void handlePing(Platform& platform, HttpResponse& res, const HttpRequest& req) {
  if (!isGet(req)) return writePlainError(res, "method not allowed", HttpStatus::method_not_allowed);
  const InstallProbe probe = isInstalled(platform);
  pingResp resp;
  resp.OK = true;
  resp.Installed = probe.installed;
  // The probe may return a registered path just as it was written, so it is made absolute before
  // it serves as the cache's key. Version stays empty when nothing is installed.
  if (probe.installed) resp.Version = getVersion(platform, resolveAbs(platform, probe.path));
  resp.MainAppRunning = !findProcessIds(platform, mainAppImageName).empty();
  writeJSON(res, HttpStatus::ok, resp.toJson());
}

void handleLaunch(Platform& platform, HttpResponse& res, const HttpRequest& req) {
  if (!isGet(req)) return writePlainError(res, "method not allowed", HttpStatus::method_not_allowed);
  // A missing url becomes an empty address, and launchTargetFor decides what that opens.
  const std::string address = firstQueryValue(rawQuery(req.target()), "url").value_or("");
  Result<std::string> target = launchTargetFor(address);
  // A refused address is the client's error and stops here, before anything is started; a failed
  // start below is a server error.
  if (!target.ok()) return writePlainError(res, target.error.message(), HttpStatus::bad_request);
  if (Error err = launchURL(platform, target.value)) {
    return writePlainError(res, "launch failed: " + err.message(),
                           HttpStatus::internal_server_error);
  }
  writeJSON(res, HttpStatus::ok, {{"ok", true}});
}

// The handlers capture platform by reference, so it must outlive the returned routes.
std::vector<Route> productRoutes(Platform& platform) {
  return {
      {"/ping", [&platform](HttpResponse& res, const HttpRequest& req) { handlePing(platform, res, req); }},
      {"/launch",
       [&platform](HttpResponse& res, const HttpRequest& req) { handleLaunch(platform, res, req); }},
  };
}

}  // namespace qel
