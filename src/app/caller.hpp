// Who asked: in service mode, the process at the other end of a request's loopback connection and
// the session it runs in. A standalone process needs none of this: it already runs as the user,
// in the user's session.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "http/message.hpp"
#include "platform/connection_table.hpp"
#include "platform/handle.hpp"
#include "platform/log_sink.hpp"
#include "platform/processes.hpp"

namespace qel {

// What the lookup reads: the TCP table, and the session of the process found in it.
struct CallerPlatform {
  ConnectionTable& table;
  Processes& processes;

  CallerPlatform(ConnectionTable& t, Processes& p) : table(t), processes(p) {}
  template <Implements<ConnectionTable, Processes> All>
  CallerPlatform(All& all) : CallerPlatform(all, all) {}  // NOLINT: implicit on purpose
};

// The endpoint of a dotted-quad IPv4 address text and a port; none for any other address form.
std::optional<Ipv4Endpoint> ipv4Endpoint(std::string_view address, uint16_t port);

// The session of the process that holds the client end of the request's connection. Reads the
// TCP table once and finds the row whose local endpoint is the request's remote endpoint and whose
// remote endpoint is the request's local endpoint. Every other outcome (the row is gone, the owner
// is unknown or runs in session 0, a read fails) is an error that says why.
//
// The session's state is not asked: a caller in a disconnected session is still served in its own
// session, never in another user's; whether a user is signed in to it is for WTSQueryUserToken to
// say when a launch needs the user.
Result<uint32_t> findCallerSession(CallerPlatform platform, const RequestContext& connection);

// findCallerSession for a request served by the service; when it fails, logs
// "caller lookup failed: " and the reason, and answers none: the request is then served as
// without a caller (the first active session, the service account's own registration, the
// processes of every session).
std::optional<uint32_t> callerSessionOrLog(CallerPlatform platform, LogSink& log,
                                           const RequestContext& connection);

}  // namespace qel
