// The machine's table of TCP connections, to find who is at the other end of a loopback request.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/error.hpp"

namespace qel {

// An IPv4 TCP endpoint: the address's four bytes in written order (127.0.0.1 is {127, 0, 0, 1})
// and the port number.
struct Ipv4Endpoint {
  std::array<uint8_t, 4> address{};
  uint16_t port = 0;
  bool operator==(const Ipv4Endpoint&) const = default;
};

// One row of the IPv4 TCP connection table with its owning process (MIB_TCPROW_OWNER_PID).
// Every connection appears once per end that lives on this machine: a loopback connection has a
// row for the client's end and one for the server's.
struct TcpRowOwnerPid {
  uint32_t State = 0;  // MIB_TCP_STATE_*
  Ipv4Endpoint Local;
  Ipv4Endpoint Remote;
  uint32_t OwningPid = 0;  // 0 when the system does not know the owner
  // When the owner made the connection, in 100-ns ticks since 1601 (the owner-module table's
  // time stamp); 0 when the system does not say.
  int64_t CreateTimestamp = 0;
};

class ConnectionTable {
 public:
  // The IPv4 TCP connection table with owning process ids and the connections'
  // creation times (listeners excluded), read once.
  virtual Result<std::vector<TcpRowOwnerPid>> tcpConnectionTable() = 0;

 protected:
  ~ConnectionTable() = default;
};

}  // namespace qel
