#include "app/caller/caller.hpp"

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
    // A dot is required before each number but the first, so "1.2.3" fails on the empty remainder
    // in the last round; "1.2.3.4.5" passes the loop and is refused by the check after it.
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    const size_t digits = static_cast<size_t>(end - text.data());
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

namespace {

std::string describeConnection(const RequestContext& connection) {
  return connection.remote.address + " -> " + connection.local.address;
}

}  // namespace

// Both addresses are checked first, so a connection that can't be matched costs no table read.
Result<uint32_t> findCallerSession(CallerPlatform platform, const RequestContext& connection) {
  if (!ipv4Endpoint(connection.local.address, connection.local.port) ||
      !ipv4Endpoint(connection.remote.address, connection.remote.port)) {
    return errorf("not an IPv4 connection: %s", describeConnection(connection));
  }
  return findCallerSessionIn(platform.processes, platform.table.tcpConnectionTable(), connection);
}

Result<uint32_t> findCallerSessionIn(Processes& processes,
                                     const Result<std::vector<TcpRowOwnerPid>>& table,
                                     const RequestContext& connection) {
  const std::optional<Ipv4Endpoint> server =
      ipv4Endpoint(connection.local.address, connection.local.port);
  const std::optional<Ipv4Endpoint> client =
      ipv4Endpoint(connection.remote.address, connection.remote.port);
  if (!server || !client) {
    return errorf("not an IPv4 connection: %s", describeConnection(connection));
  }
  const std::string described = endpointText(*client) + " -> " + endpointText(*server);

  if (!table.ok()) return errorf("%s: %w", described, table.error);
  const auto row = std::find_if(table.value.begin(), table.value.end(), [&](const auto& r) {
    return r.Local == *client && r.Remote == *server;
  });
  if (row == table.value.end()) return errorf("%s: not in the TCP table", described);
  if (row->OwningPid == 0) return errorf("%s: owning process unknown", described);

  const uint32_t pid = row->OwningPid;
  // The row keeps the id of the process that made the connection after that process has ended,
  // and the id may since have gone to another process, of another user. Whether the process
  // runs, when it started and its session are read through one handle to it, so the session is
  // that of the process whose start time was compared, never of one that got the id in between.
  const Result<std::optional<ProcessIdentity>> owner = processes.runningProcess(pid);
  if (!owner.ok()) return errorf("%s: process %d: %w", described, pid, owner.error);
  if (!owner.value) return errorf("%s: process %d has ended", described, pid);
  // A process that started after the connection was made is not its owner.
  if (row->CreateTimestamp != 0 && owner.value->creationTime > row->CreateTimestamp) {
    return errorf("%s: process %d started after the connection was made (its id was reused)",
                  described, pid);
  }
  return owner.value->sessionId;
}

// None means the sessions could not be listed, which callers must keep apart from an empty list.
// Disconnected sessions count because their users are still signed in and their programs can still
// connect.
std::optional<std::vector<SessionInfo>> userSessions(Processes& processes) {
  Result<std::vector<SessionInfo>> sessions = processes.enumerateSessions();
  if (!sessions.ok()) return std::nullopt;
  std::vector<SessionInfo> withUsers;
  for (const SessionInfo& session : sessions.value) {
    if (session.SessionId == 0) continue;
    if (session.State == kWTSActive || session.State == kWTSDisconnected) {
      withUsers.push_back(session);
    }
  }
  return withUsers;
}

Callers::Callers(CallerPlatform platform, Host& host, LogSink& log, ServingRole role,
                 std::chrono::milliseconds lookupWait)
    : platform_(platform),
      host_(host),
      log_(log),
      role_(role),
      lookupWait_(lookupWait),
      tables_([platform] { return platform.table.tcpConnectionTable(); }) {}

Requester Callers::requesterOf(const RequestContext& connection, CallerUse use) {
  // A read of a standalone copy's own user's answer, with no other user signed in, needs no table
  // read (see CallerUse).
  if (role_ == ServingRole::kStandalone && use == CallerUse::kToRead && nobodyElseSignedIn()) {
    return Requester::processUser();
  }
  if (!connection.memo) {
    Lookup lookup{tables_.ticket()};
    lookUp(lookup, connection);
    return decide(lookup, use);
  }
  std::lock_guard lock(connection.memo->mutex);
  // The connection's row is in the table from before its first request: every read that starts
  // after that one arrived has it.
  if (!connection.memo->value) {
    connection.memo->value = std::make_shared<Lookup>(Lookup{tables_.ticket()});
  }
  Lookup& lookup = *std::static_pointer_cast<Lookup>(connection.memo->value);
  if (!lookup.session) lookUp(lookup, connection);
  return decide(lookup, use);
}

void Callers::lookUp(Lookup& lookup, const RequestContext& connection) {
  // Only a connection that can be looked up costs a table read.
  if (!ipv4Endpoint(connection.local.address, connection.local.port) ||
      !ipv4Endpoint(connection.remote.address, connection.remote.port)) {
    // One of the addresses is known to be unusable, so this call returns its error before reaching
    // the table.
    lookup.session = findCallerSession(platform_, connection);
    return;
  }
  std::optional<Table> table =
      tables_.resultFor(lookup.ticket, std::chrono::steady_clock::now() + lookupWait_);
  if (table) lookup.session = findCallerSessionIn(platform_.processes, *table, connection);
}

Requester Callers::decide(Lookup& lookup, CallerUse use) {
  return role_ == ServingRole::kService ? forService(lookup, use) : forStandalone(lookup, use);
}

bool Callers::foundOutsideUserSessions(const Lookup& lookup) {
  return lookup.session && lookup.session->ok() && lookup.session->value == kServicesSession;
}

Requester Callers::forService(Lookup& lookup, CallerUse use) {
  if (foundOutsideUserSessions(lookup)) return Requester::outsideUserSessions();
  if (lookup.session && lookup.session->ok()) return Requester::inSession(lookup.session->value);
  logFailureOnce(lookup);
  // Any process can make itself unfound (it exits before the table is read, or floods until the
  // read is late), so acting as a user needs the caller found in that user's session. A read is
  // answered for the one user session where no other user could be the one asking.
  if (use == CallerUse::kToAct) return Requester::unidentified();
  const std::optional<std::vector<SessionInfo>> sessions = userSessions(platform_.processes);
  if (sessions && sessions->size() == 1 && sessions->front().State == kWTSActive) {
    return Requester::inSession(sessions->front().SessionId);
  }
  return Requester::unidentified();
}

Requester Callers::forStandalone(Lookup& lookup, CallerUse use) {
  if (foundOutsideUserSessions(lookup)) return Requester::outsideUserSessions();
  const std::optional<uint32_t> own = ownSession();
  if (lookup.session && lookup.session->ok() && own) {
    if (lookup.session->value == *own) return Requester::processUser();
    return Requester::otherSession(lookup.session->value);
  }
  if (use == CallerUse::kToRead && nobodyElseSignedIn()) return Requester::processUser();
  logFailureOnce(lookup);
  return Requester::unidentified();
}

// No user session but this copy's: whoever asks is this copy's own user. (This copy runs in a
// user session, so a lone user session is its own.)
bool Callers::nobodyElseSignedIn() {
  const std::optional<uint32_t> own = ownSession();
  const std::optional<std::vector<SessionInfo>> sessions = userSessions(platform_.processes);
  // If the sessions can't be listed, another user has to be assumed.
  if (!sessions) return false;
  if (!own) return sessions->size() <= 1;
  return std::all_of(sessions->begin(), sessions->end(),
                     [&](const SessionInfo& s) { return s.SessionId == *own; });
}

void Callers::logFailureOnce(Lookup& lookup) {
  if (lookup.logged) return;
  lookup.logged = true;
  Error reason;
  if (!lookup.session) {
    reason = errorf("the connection table was not read within %d ms",
                    static_cast<long long>(lookupWait_.count()));
  } else if (lookup.session->ok()) {
    // Only forStandalone gets here with a session found; forService has already returned in that
    // case.
    reason = Error::New("this process's own session is unknown");
  } else {
    reason = lookup.session->error;
  }
  logf(log_, "caller lookup failed: %v", reason);
}

std::optional<uint32_t> Callers::ownSession() {
  // The read is tried once even when requests arrive together, and a failure is kept: the own
  // session then stays unknown for the life of this object.
  std::call_once(ownSessionRead_, [this] {
    Result<uint32_t> session = platform_.processes.processSessionId(host_.currentProcessId());
    if (session.ok()) ownSession_ = session.value;
  });
  return ownSession_;
}

}  // namespace qel
