// What the server keeps to itself, read from outside for tests that must know where its routed
// requests are: how many wait for a seat, and how many workers were ever started for them. The
// server and its worker pool name this peer a friend and have no member for it themselves.
#pragma once

#include <cstddef>
#include <mutex>

#include "http/server_core.hpp"

namespace qel {

struct ServerPeer {
  // Requests waiting in their loops' lines for a seat right now.
  static size_t waitingForSeat(Server& server) {
    size_t waiting = 0;
    for (NetworkLoop& loop : server.loops_) {
      std::lock_guard lock(loop.seatMu);
      waiting += loop.waitingForSeat.size();
    }
    return waiting;
  }
  // Workers alive: none was ever started while this is 0 (idle ones leave only after a while).
  static size_t workerThreads(Server& server) {
    std::lock_guard lock(server.workers_->mu_);
    return server.workers_->threads_;
  }
};

}  // namespace qel
