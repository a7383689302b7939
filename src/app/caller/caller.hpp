// Who asked: the process at the other end of a request's loopback connection, the session it runs
// in, and from that whom a request is served for.
//
// The service runs in session 0 for every user of the machine, so it answers and launches for the
// caller's session only. A standalone copy runs as one user in that user's session, so it serves
// only callers in its own session. A caller found in session 0 (a service, a scheduled task, a
// remote shell: any account, and no desktop) is nobody's session user, so it is served as one in
// neither role. A caller that cannot be found acts as nobody: any process can make itself unfound
// (it exits before the table is read, or floods until the read is late), so only a read (a ping)
// is answered for a user, and only where no other user could be the one asking.
//
// A session is served as the user signed in to it, whoever owns the calling process: a program
// another user started there ("run as") is served as the session's user. The session decides the
// desktop the application opens on and who sees it, and such a program gets nothing from the
// service that a web page in that user's browser could not get too.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "app/launch/launcher.hpp"
#include "base/background_read.hpp"
#include "base/error.hpp"
#include "http/message.hpp"
#include "platform/connection_table.hpp"
#include "platform/handle.hpp"
#include "platform/host.hpp"
#include "platform/log_sink.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"

namespace qel {

// What the lookup reads: the TCP table, and the session of the process found in it.
struct CallerPlatform {
  ConnectionTable& table;
  Processes& processes;

  static CallerPlatform of(const Platform& p) {
    return {.table = p.table, .processes = p.processes};
  }
};

// The session of services, and of every program that runs without a user's desktop.
inline constexpr uint32_t kServicesSession = 0;

// The endpoint of a dotted-quad IPv4 address text and a port; none for any other address form.
std::optional<Ipv4Endpoint> ipv4Endpoint(std::string_view address, uint16_t port);

// The session of the process that holds the client end of the request's connection. Reads the
// TCP table once and finds the row whose local endpoint is the request's remote endpoint and whose
// remote endpoint is the request's local endpoint. Session 0 is a session like any other here.
// The owner's start time and session are read through one handle to it (Processes::runningProcess).
// Every other outcome (the row is gone, the owner is unknown or has ended, or started after the
// connection was made, so its id was reused; a read fails) is an error that says why.
//
// The session's state is not asked: a caller in a disconnected session is still served in its own
// session, never in another user's; whether a user is signed in to it is for WTSQueryUserToken to
// say when a launch needs the user.
Result<uint32_t> findCallerSession(CallerPlatform platform, const RequestContext& connection);

// The same in a table already read.
Result<uint32_t> findCallerSessionIn(Processes& processes,
                                     const Result<std::vector<TcpRowOwnerPid>>& table,
                                     const RequestContext& connection);

// The sessions a user may be signed in to: every session but 0 that is active or disconnected
// (a listening, connected-but-not-signed-in or closing session has nobody); none when the
// enumeration fails.
std::optional<std::vector<SessionInfo>> userSessions(Processes& processes);

// Whom a request is served for.
struct Requester {
  enum class Kind {
    kProcessUser,          // this process's own user, in this process's own session (standalone)
    kSession,              // the user signed in to `session` (the service)
    kUnidentified,         // nobody can be told apart: no one user's data, no launch
    kOtherSession,         // a caller in `session`, which is not this standalone copy's
    kOutsideUserSessions,  // a caller found in session 0: no one user's data, no launch
  };
  Kind kind = Kind::kProcessUser;
  uint32_t session = 0;

  static Requester processUser() { return {}; }
  static Requester inSession(uint32_t id) { return {Kind::kSession, id}; }
  static Requester unidentified() { return {Kind::kUnidentified, 0}; }
  static Requester otherSession(uint32_t id) { return {Kind::kOtherSession, id}; }
  static Requester outsideUserSessions() { return {Kind::kOutsideUserSessions, 0}; }
  bool operator==(const Requester&) const = default;
};

// What a request does for its requester: read what the requester may see (/ping), or act as the
// requester (/launch).
//
// A standalone copy with no other user signed in reads its own user's answer for a ping without
// finding the caller: a table read per new connection would hold every burst of pings for the
// read (tens of milliseconds under Wine, where a page's parallel pings then found every place
// taken), and what a ping shows (installed, version, running) is what any web page in that user's
// browser may read. A launch acts on the user's desktop, so it always finds its caller, and acts
// only for one it found.
enum class CallerUse { kToRead, kToAct };

// Finds who asks, once per connection, for the routes of one server.
//
// The caller of a connection never changes, so its lookup is kept with the connection (in the
// connection's memo) and later requests on it read no table. The table is read on its own thread
// (base/background_read.hpp): one read serves every lookup that was waiting when it started, and a
// lookup waits for one at most `lookupWait`. A lookup that is not answered in time is served as a
// caller that cannot be found (below), so a flood of connections that makes the table slow to
// read can delay a request by that bound and never let it act for anyone; the next request on the
// connection tries again, taking any table read since the connection was first seen.
class Callers {
 public:
  static constexpr std::chrono::milliseconds kLookupWait{2000};

  Callers(CallerPlatform platform, Host& host, LogSink& log, ServingRole role,
          std::chrono::milliseconds lookupWait = kLookupWait);
  template <Implements<ConnectionTable, Processes, Host, LogSink> All>
  Callers(All& all, ServingRole role, std::chrono::milliseconds lookupWait = kLookupWait)
      : Callers({.table = all, .processes = all}, all, all, role, lookupWait) {}

  // In both roles a caller found in session 0 is kOutsideUserSessions (but for the read below),
  // and a caller that cannot be found is kUnidentified for an act. A failed lookup is logged once
  // per connection ("caller lookup failed: " and the reason).
  // The service (kService): the caller's session; for a read whose caller cannot be found,
  // the one user session if there is exactly one and it is active, otherwise nobody.
  // A standalone copy (kStandalone): its own user for a caller in its own session; kOtherSession
  // for a caller in another session; for a read whose caller cannot be found, its own user while no
  // other user session exists; otherwise nobody. Its own user, without a lookup, for a read while
  // no other user session exists.
  Requester requesterOf(const RequestContext& connection, CallerUse use = CallerUse::kToAct);

 private:
  friend struct CallersPeer;  // how many lookups wait for a table read (tests/support/peers.hpp)

  using Table = Result<std::vector<TcpRowOwnerPid>>;
  struct Lookup {
    BackgroundRead<Table>::Ticket ticket = 0;  // table reads that cover it hold the connection
    std::optional<Result<uint32_t>> session;   // none until a table was read in time
    bool logged = false;                       // a failure has been logged for this connection
  };
  void lookUp(Lookup& lookup, const RequestContext& connection);
  Requester decide(Lookup& lookup, CallerUse use);
  Requester forService(Lookup& lookup, CallerUse use);
  Requester forStandalone(Lookup& lookup, CallerUse use);
  static bool foundOutsideUserSessions(const Lookup& lookup);
  void logFailureOnce(Lookup& lookup);
  std::optional<uint32_t> ownSession();
  bool nobodyElseSignedIn();

  CallerPlatform platform_;
  Host& host_;
  LogSink& log_;
  const ServingRole role_;
  const std::chrono::milliseconds lookupWait_;
  BackgroundRead<Table> tables_;
  std::once_flag ownSessionRead_;
  std::optional<uint32_t> ownSession_;
};

}  // namespace qel
