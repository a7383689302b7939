// A server of the HTTP facility on a free loopback port, for tests that talk to it over real
// sockets: served on its own thread, shut down and joined by stop() or when it goes away.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "http/server.hpp"
#include "support/fake_diagnostics.hpp"

namespace qel::test {

class LiveServer {
 public:
  LiveServer() = default;
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;
  ~LiveServer() { stop(std::chrono::milliseconds(2000)); }

  // The address the next start listens on (127.0.0.1 unless set).
  void listenOn(std::string host) { host_ = std::move(host); }

  // Serves `routes` with `limits` on the listening address and a port the system picks; a failed
  // bind fails the test. The server reports to `diagnostics`.
  void start(std::shared_ptr<ServerDiagnostics> diagnostics, std::vector<Route> routes,
             ServerLimits limits = {}) {
    ServingTask task = startServing(
        newServer(std::move(diagnostics), ServerOptions{host_, 0, std::move(routes), limits}));
    server_ = task.server;
    serving_ = std::move(task.thread);
    std::optional<Error> outcome = task.listenResult->receive();
    ASSERT_TRUE(outcome.has_value()) << "the server never reported its bind";
    ASSERT_FALSE(*outcome) << outcome->message();
    port_ = boundPort(*server_);
  }

  void start(std::vector<Route> routes, ServerLimits limits = {}) {
    start(std::make_shared<FakeDiagnostics>(), std::move(routes), limits);
  }

  // The running server as a serving task whose bind has already been reported, for code that
  // starts its server through a ServingTask (the service handler). The serving thread stays here.
  ServingTask servingTask() const {
    ServingTask task;
    task.server = server_;
    task.listenResult = std::make_shared<Channel<Error>>(1);
    task.listenResult->trySend(Error());
    return task;
  }

  // Shuts the server down within `timeout` (again, if a test already did) and joins its thread.
  void stop(std::chrono::milliseconds timeout) {
    if (server_) shutdownServer(server_, timeout);
    if (serving_.joinable()) serving_.join();
  }

  const std::shared_ptr<Server>& server() const { return server_; }
  uint16_t port() const { return port_; }

 private:
  std::string host_ = "127.0.0.1";
  std::shared_ptr<Server> server_;
  std::thread serving_;
  uint16_t port_ = 0;
};

}  // namespace qel::test
