// "/ping" tells a web page whether the main application is installed, its version and whether it
// runs; "/launch" opens it, optionally with an http or https address to show.
#pragma once

#include <string>

#include "platform.hpp"
#include "server.hpp"

namespace qel {

struct pingResp {
  bool OK = true;
  bool Installed = false;
  std::string Version;
  bool MainAppRunning = false;

  // Keys in this order: ok, installed, version, mainAppRunning.
  JsonObject toJson() const;
};

void handlePing(Platform& platform, HttpResponse& res, const HttpRequest& req);
void handleLaunch(Platform& platform, HttpResponse& res, const HttpRequest& req);

}  // namespace qel
