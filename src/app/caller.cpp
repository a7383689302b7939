/*
 * Traces an IPv4 connection back to the session of the process at its client end. The address
 * texts are parsed into endpoints, the endpoints select a row of the TCP table, and the row's
 * process id leads to the session. A failure at any step ends the lookup with an error naming the
 * connection, which callerSessionOrLog turns into a log line and an empty result. Nothing is kept
 * between calls, so each lookup with two valid addresses reads the table afresh.
 */
#include "app/caller.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "log.hpp"

namespace qel {
namespace {

std::string endpointText(const Ipv4Endpoint& endpoint) {
  const auto& a = endpoint.address;
  return strformat("%d.%d.%d.%d:%d", a[0], a[1], a[2], a[3], endpoint.port);
}

// Four decimal numbers 0..255 separated by dots, without signs, spaces or leading zeros.
std::optional<std::array<uint8_t, 4>> parseDottedQuad(std::string_view text) {
  std::array<uint8_t, 4> address{};
  for (size_t i = 0; i < address.size(); ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    const size_t digits = static_cast<size_t>(end - text.data());
    // from_chars reports an error for an empty text, a sign or a space, and for a number too large
    // for unsigned. The other tests refuse "256" and "01" but let "0" through.
    if (ec != std::errc() || value > 255 || (digits > 1 && text.front() == '0')) {
      return std::nullopt;
    }
    address[i] = static_cast<uint8_t>(value);
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

}  // namespace

std::optional<Ipv4Endpoint> ipv4Endpoint(std::string_view address, uint16_t port) {
  const std::optional<std::array<uint8_t, 4>> bytes = parseDottedQuad(address);
  if (!bytes) return std::nullopt;
  return Ipv4Endpoint{*bytes, port};
}

Result<uint32_t> findCallerSession(CallerPlatform platform, const RequestContext& connection) {
  const std::optional<Ipv4Endpoint> server =
      ipv4Endpoint(connection.local.address, connection.local.port);
  const std::optional<Ipv4Endpoint> client =
      ipv4Endpoint(connection.remote.address, connection.remote.port);
  if (!server || !client) {
    return errorf("not an IPv4 connection: %s -> %s", connection.remote.address,
                  connection.local.address);
  }
  const std::string described = endpointText(*client) + " -> " + endpointText(*server);

  Result<std::vector<TcpRowOwnerPid>> table = platform.table.tcpConnectionTable();
  if (!table.ok()) return errorf("%s: %w", described, table.error);
  // Both ends of a loopback connection can be in the table. With the server on port 8080 and the
  // client on 50000, the row wanted has local port 50000 and remote port 8080; the opposite row
  // would name the server's own process.
  const auto row = std::find_if(table.value.begin(), table.value.end(), [&](const auto& r) {
    return r.Local == *client && r.Remote == *server;
  });
  if (row == table.value.end()) return errorf("%s: not in the TCP table", described);
  if (row->OwningPid == 0) return errorf("%s: owning process unknown", described);

  const uint32_t pid = row->OwningPid;
  Result<uint32_t> session = platform.processes.processSessionId(pid);
  if (!session.ok()) return errorf("%s: process %d: %w", described, pid, session.error);
  // A successful result is therefore never 0.
  if (session.value == 0) return errorf("%s: process %d runs in session 0", described, pid);
  return session.value;
}

std::optional<uint32_t> callerSessionOrLog(CallerPlatform platform, LogSink& log,
                                           const RequestContext& connection) {
  Result<uint32_t> session = findCallerSession(platform, connection);
  if (!session.ok()) {
    logf(log, "caller lookup failed: %v", session.error);
    return std::nullopt;
  }
  return session.value;
}

}  // namespace qel
