// One connection: reads requests through its HttpExchange, has each answered (a routed handler
// that may block on a worker), and writes the answers, on its own strand.
//
// Memory and system calls: a new connection first reads what has arrived with it, through a
// per-thread scratch buffer. One whose request has not arrived, or has begun to arrive and is slow
// to finish, waits for bytes without a read buffer (http/socket_io.hpp), so a slow client holds
// only the bytes not yet parsed. A connection kept open after an answer waits with a read into its
// own inbox (kInboxSize), which most requests fit: the event loop tries that read at once and
// otherwise leaves the socket's readiness registration as it is, and a request that has already
// arrived is read without a turn of the loop. An answer is sent at once; only what the socket does
// not take waits for a completion. On Windows (ServerLimits::firstExchangeByCompletion) a new
// connection instead holds an inbox from the start, and its first request is read and answered by
// operations that complete through the event loop, on the socket as accepted: making the socket
// non-blocking first is a system call of its own, and the read's completion lets another thread
// serve the request while the accepting one issues the next accept. Once kept open, it reads and
// sends as above. Deadlines are watched lazily: an operation records its deadline, and only an
// operation that must wait links the connection into its loop's deadline lists
// (http/deadlines.hpp), so no connection has a timer of its own, and one whose answer is written
// at once never touches the lists.
//
// Time limits (the constants below):
//   - a request must arrive completely within kReadTimeout of the connection becoming ready for it
//     (this also closes idle keep-alive connections and starves slow-header clients);
//   - writing an answer must finish within kWriteTimeout;
//   - after a refusal the rest the client sends is drained for at most kLingerTimeout and
//     kLingerLimit bytes, so the answer is not destroyed by a reset, and the connection closed;
//   - a routed request that finds every seat of its loop taken waits for one at most
//     ServerLimits::seatWait, then goes to a worker;
//   - a routed request may be in its handler (or wait for a worker) for ServerLimits::
//     handlerTimeout; then the connection is closed, while the handler goes on on its worker.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "http/exchange.hpp"
#include "http/server_core.hpp"
#include "http/socket_io.hpp"

namespace qel {

inline constexpr auto kReadTimeout = std::chrono::seconds(15);
inline constexpr auto kWriteTimeout = std::chrono::seconds(15);
inline constexpr auto kLingerTimeout = std::chrono::seconds(2);
inline constexpr std::size_t kLingerLimit = 4 * 1024 * 1024;

// The ends of a new connection as far as the accept told them; an end it did not tell is asked
// of the socket.
struct AcceptedEnds {
  std::optional<tcp::endpoint> local;
  std::optional<tcp::endpoint> remote;
};

// A connection's phases, and the only ways between them. Every arrow but the one into CLOSING is
// taken on the connection's strand.
//
//                   +------------------- kept open: the next request -------------------+
//                   v                                                                   |
//   accepted ---> READING -------- a refusal, or an answer of the router's own ------> WRITING
//   (the first   (read deadline)                                                 (write deadline,
//    read is        |                                                             for what the
//    tried at       +-- routed, a seat free ---> IN HANDLER --- it returns -----> socket did not
//    once)          |                       (handler deadline)                     take at once)
//                   |                               ^                                  ^ |   |
//                   |                        handed a seat                             | |   |
//                   +-- routed, no seat ---> WAITING FOR A SEAT                        | |   |
//                                             (seat deadline)                          | |   |
//                                                   | no seat within seatWait          | |   |
//                                                   v  (at once where it is zero)      | |   |
//                                               ON WORKER ---- the answer is back -----+ |   |
//                                           (handler deadline)                           |   |
//                                                      after a refusal: LINGERING <------+   |
//                                                                      (linger deadline)     |
//                                                                              |             |
//   on the strand, from any phase: the end of the stream,                      v             |
//   an error, a deadline passed, a draining server ----------------------->  CLOSED <--------+
//                                                                              ^  the answer closes
//   from any thread, from any phase but CLOSED:                                |
//   forceClose() shuts the socket down -----> CLOSING ----- the strand, when next free
//
// Once CLOSING, no phase is entered but CLOSED: the strand closes the connection at its next step.
// READING is the only phase the connection bound evicts from (markEvicted), and CLOSING tells other
// threads (a worker about to run the handler) that the connection is going.
class Connection : public std::enable_shared_from_this<Connection>,
                   public IntrusiveListNode<Connection>,  // in the server's registry while open
                   public HeadBudget::Evictee {
 public:
  enum class Phase : uint8_t {
    kReading,         // waiting for a request, or for the rest of one
    kWaitingForSeat,  // a routed request waits in its loop's line for a seat
    kInHandler,       // a routed handler runs on a network thread that holds a seat
    kOnWorker,        // a routed handler runs on a worker, or waits for one
    kWriting,         // an answer is being written
    kLingering,       // after a refusal: the sending side is shut, what the client sends is drained
    kClosing,         // shut down from another thread; the strand closes it when next free
    kClosed,          // the socket is closed and the connection has left the registry
  };

  Connection(std::shared_ptr<Server> server, NetworkLoop& loop, ConnectionSocket socket)
      : server_(std::move(server)), loop_(loop), socket_(std::move(socket)), deadline_(*this) {}
  ~Connection();

  // Starts serving the connection, whose ends are `ends` as far as the accept told them: at once
  // when the calling thread runs the connection's loop, else as an event on its strand.
  void start(const AcceptedEnds& ends);

  // Closes the connection if it is waiting for a request that has not begun to arrive.
  void closeIfIdle();
  // Closes it whatever it is doing (shutdown deadline passed, or room needed for a new
  // connection). The connection ends at once even while its strand is inside a handler: the
  // socket is shut down from here (which leaves the socket object as it is, so it cannot race
  // with the strand's use of it; the lock keeps it from racing with its closing), and the strand
  // closes and releases it when it is next free.
  void forceClose();
  // READING: waiting for a request or the rest of one. Such a connection may be evicted.
  bool evictable() const { return phase_.load(std::memory_order_relaxed) == Phase::kReading; }
  // Chooses this connection for eviction when it is READING, taking it to CLOSING: false when it
  // is not, or was chosen before. The caller then calls forceClose().
  bool markEvicted();
  NetworkLoop& loop() const { return loop_; }

 private:
  using Clock = std::chrono::steady_clock;
  enum class After { kReadNext, kClose, kLinger };  // what follows an answer

  // The deadline of what the connection is doing, linked into its loop's deadline lists only when
  // it is about to wait (watch). Clearing it leaves the link as it is: the sweep then finds no
  // deadline here (Connection::onDeadline), and the next wait moves it. A connection served within
  // one turn never links itself.
  class Deadline final : public LoopDeadlines::Entry {
   public:
    explicit Deadline(Connection& owner) : owner_(owner) {}
    void set(Clock::duration timeout) {
      timeout_ = timeout;
      dueTicks_.store((Clock::now() + timeout).time_since_epoch().count(),
                      std::memory_order_relaxed);
    }
    void clear() { dueTicks_.store(kNone, std::memory_order_relaxed); }
    bool isSet() const { return dueTicks_.load(std::memory_order_relaxed) != kNone; }
    bool passed() const { return Clock::now() >= due(); }
    // Links the entry for the deadline set, unless it is linked for it already (a slow client's
    // next wait).
    void watch(LoopDeadlines& deadlines);
    // Unlinks it, if it may be linked. The loop's deadlines are released before the handlers still
    // queued on the loop, and with them the last connections: those pass null.
    void unwatch(LoopDeadlines* deadlines);

   private:
    std::shared_ptr<void> claim() override { return owner_.weak_from_this().lock(); }
    void deadlinePassed() override;

    Clock::time_point due() const {
      return Clock::time_point(Clock::duration(dueTicks_.load(std::memory_order_relaxed)));
    }

    Connection& owner_;
    // The deadline, in the clock's ticks; kNone: none set. Set on the strand, and read by the sweep
    // for a handler that holds the strand (deadlinePassed), hence atomic.
    static constexpr Clock::rep kNone = Clock::time_point::max().time_since_epoch().count();
    std::atomic<Clock::rep> dueTicks_{kNone};
    Clock::duration timeout_{};  // what the deadline was set for
    // What the entry was last linked with; min: not linked since the last unwatch. A sweep that
    // took the entry out leaves this as it is: unlinking an entry that is out does nothing.
    Clock::time_point linkedAt_ = Clock::time_point::min();
  };

  // Moves to `next` unless CLOSING has begun: false then, and the caller closes.
  bool enter(Phase next);
  bool closed() const { return phase_.load(std::memory_order_relaxed) == Phase::kClosed; }
  // CLOSING or CLOSED.
  bool going() const { return phase_.load(std::memory_order_acquire) >= Phase::kClosing; }

  // READING: with a deadline for the whole request, reads and parses until the exchange hands out
  // a request or refuses.
  void readRequest();
  // Drives the exchange one step: read more, answer a request, or refuse.
  void advance();
  // Makes the socket non-blocking, once; answers whether it is.
  bool makeNonBlocking();
  // Reads what has arrived into this thread's scratch buffer and keeps it in the exchange; 0 with
  // `ec` clear when nothing was there. Only on a non-blocking socket.
  size_t takeArrived(size_t limit, beast::error_code& ec);
  // Waits for the next bytes of a request: into the inbox once the connection has been kept open,
  // else without a buffer.
  void receive();
  void onReadable(beast::error_code ec, size_t waited);
  void onReceived(beast::error_code ec, size_t n);
  // Waits, with the deadline watched, until the socket has bytes (see SocketIo::waitForBytes).
  void waitForBytes(void (Connection::*then)(beast::error_code, size_t));

  // Asks the router what answers the request: answers it at once, or runs its routed handler on
  // this network thread when a seat is free (IN HANDLER), or waits for a seat (WAITING FOR A
  // SEAT), see http/loops.cpp.
  void dispatchRequest(PendingRequest pending);
  // The routed request, from its dispatch until its handler runs.
  struct Routed {
    PendingRequest pending;
    RouteMatch match;
  };
  // IN HANDLER: runs the routed request on this thread, which holds a seat, then passes the seat
  // on and answers.
  void runHere(Routed routed);
  // On the strand, once a thread leaving its seat has handed it to this connection.
  void seatHandedOver();
  // Leaves the seat this thread holds, handing it to the connection that waited longest.
  void passSeat();
  // ON WORKER: the routed request goes to the worker pool.
  void runOnWorker(Routed routed);
  // The request that waited for a seat, taken from waiting_.
  Routed takeWaiting();
  // Encodes the answer (the connection stays open only while the server is not draining) and
  // writes it.
  void answer(const PendingRequest& pending, HttpResponse&& res);
  // WRITING: sends the exchange's answer bytes, then `then`. With `finFollows` the bytes wait in
  // the socket for the FIN that ends the sending in this same turn, and go out with it in one
  // segment where the system offers that (SocketIo::kSendBeforeFin).
  void writeAnswer(After then, bool finFollows);
  void afterAnswer(beast::error_code ec, After then);
  // Set up once a connection stays open after its first answer: the inbox for the requests that
  // follow, answers that go out without waiting for acknowledgements (later ones, pipelined or
  // following an answer not yet acknowledged, must not wait; the first has nothing in flight
  // before it, so a connection that closes after one answer never needs the option), and a
  // non-blocking socket after a first exchange by completion.
  void keepOpen();

  // LINGERING: after an error answer the client may still be sending the rest of its request.
  // Closing with unread data would reset the connection and could destroy the answer before the
  // client reads it, so the sending side is shut first and the remainder drained for a short while.
  void lingerThenClose();
  void drainSome(size_t drained);
  void onDrainable(beast::error_code ec, size_t waited);

  // On the strand, after the sweep found the linked deadline passed.
  void onDeadline();
  // HeadBudget::Evictee: the budget needs this connection's bytes for others.
  void evictForBudget() override { forceClose(); }
  void close();

  std::shared_ptr<Server> server_;
  NetworkLoop& loop_;
  ConnectionSocket socket_;
  HttpExchange exchange_;
  RequestContext context_;  // both ends, known once when the connection starts
  // Written on the strand, and by forceClose() and markEvicted() from any thread (to CLOSING);
  // CLOSED is stored under socketMu_.
  std::atomic<Phase> phase_{Phase::kReading};
  size_t drained_ = 0;  // bytes dropped while LINGERING
  // The routed request while it waits for a seat. Held apart, so that every other connection (an
  // idle or slow one above all) pays a pointer for it, not the request.
  std::unique_ptr<Routed> waiting_;
  // Most requests fit; a longer one is read on from the socket when this fills (or, while the
  // socket may block, through the inbox again). Small, because every connection kept open holds
  // one while it waits. Set once the connection is kept open, or when it starts a first exchange
  // by completion.
  static constexpr size_t kInboxSize = 512;
  std::unique_ptr<char[]> inbox_;
  char waitByte_ = 0;         // where a wait for bytes may put the first one
  bool nonBlocking_ = false;  // reads of what has arrived and answers sent at once
  bool keptOpen_ = false;     // keepOpen() has run
  Deadline deadline_;
  std::mutex socketMu_;  // closing the socket against shutting it down from another thread
};

}  // namespace qel
