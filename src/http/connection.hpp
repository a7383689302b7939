// One connection: reads requests through its HttpExchange, has each answered where its handler may
// run, and writes the answers, on its own strand.
//
// Memory and system calls: a new connection first reads what has arrived with it, through a
// per-thread scratch buffer. One whose client has begun its request waits for the rest without a
// read buffer, so a slow client holds only the bytes not yet parsed. A connection kept open after
// an answer waits with a read into its own 512-byte inbox, which most requests fit, and so does,
// except on Windows, a new connection whose request has not begun to arrive: waiting then costs no
// re-arming of the readiness notification, and (see http/inbox_read.hpp) no read tried before the
// request has arrived, so a kept-alive request costs one read and one write, and a new connection
// at most two reads. Deadlines are watched lazily: an operation records its deadline, and only an
// operation that must wait links the connection into its loop's deadline lists
// (http/deadlines.hpp), so no connection has a timer of its own, and one whose answer is written
// at once never touches the lists.
//
// Time limits:
//   - a request must arrive completely within 15 s of the connection becoming ready for it (this
//     also closes idle keep-alive connections after 15 s and starves slow-header clients);
//   - writing an answer must finish within 15 s;
//   - after a refusal the rest the client sends is drained for at most 2 s (and 4 MiB), so the
//     answer is not destroyed by a reset, and the connection closed;
//   - a routed request may be in its handler (or wait for a worker) for 15 s; then the connection
//     is closed, even while a stuck handler holds its strand.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "http/exchange.hpp"
#include "http/server_core.hpp"

namespace qel {

// The ends of a new connection as far as the accept told them; an end it did not tell is asked
// of the socket.
struct AcceptedEnds {
  std::optional<tcp::endpoint> local;
  std::optional<tcp::endpoint> remote;
};

// Everything but the atomics runs on the connection's strand.
class Session : public std::enable_shared_from_this<Session>,
                public IntrusiveListNode<Session>,  // in the server's registry while open
                public HeadBudget::Evictee,
                private LoopDeadlines::Entry {
 public:
  Session(std::shared_ptr<Server> server, NetworkLoop& loop, ConnectionSocket socket)
      : server_(std::move(server)), loop_(loop), socket_(std::move(socket)) {}
  ~Session();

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
  // Reading with nothing of a request yet, or waiting on a slow client: may be evicted.
  bool evictable() const { return reading_.load(std::memory_order_relaxed); }
  // Chooses this connection for eviction; false when it was chosen before (it is closing).
  bool markEvicted() { return !evicted_.exchange(true, std::memory_order_acq_rel); }
  // Called when the routed handler it is in has got stuck: closes the connection should the same
  // request still be in the handler `after` from now. Safe from any thread.
  void closeIfStillInHandler(std::chrono::steady_clock::duration after);

  NetworkLoop& loop() const { return loop_; }

 private:
  using Clock = std::chrono::steady_clock;

  void readRequest();
  // Drives the exchange one step: read more, answer a request, or refuse.
  void advance();

  // Waits until the socket has bytes (or has ended) without giving it a buffer; `then` learns
  // how many bytes the wait itself took (0, or 1 into waitByte_).
  void waitForBytes(void (Session::*then)(beast::error_code, size_t));

  // Reads what has arrived into this thread's scratch buffer (the socket is non-blocking) and
  // answers how many bytes; 0 with `ec` clear when nothing was there after all.
  size_t readArrived(size_t limit, beast::error_code& ec);

  // Waits for the next bytes of a request. A connection that has stayed open after an answer reads
  // them into its inbox: unlike a bare readiness wait, a read lets the event loop try the socket
  // at once and otherwise leaves its readiness registration as it is, so waiting costs no extra
  // system call. Before that (a new connection, a slow client) it waits for readiness without
  // holding a buffer.
  void receive();
  void onReadable(beast::error_code ec, size_t waited);
  void onReceived(beast::error_code ec, size_t n);

  // Asks the router what answers the request, runs its handler where it may run (see
  // http/loops.cpp) and answers it.
  void dispatchRequest(PendingRequest pending);
  // Hands a routed request to the workers; its answer comes back on the strand.
  void runOnWorker(PendingRequest pending, RouteMatch match);
  // Encodes the answer (the connection stays open only while the server is not draining) and
  // writes it.
  void answer(const PendingRequest& pending, HttpResponse&& res);
  // Writes the exchange's answer bytes; then (afterAnswer) closes, lingers after a refusal, or
  // reads on. With `finFollows` the bytes wait in the socket for the FIN that ends the sending in
  // this same turn, and go out with it in one segment (where the system offers MSG_MORE).
  void writeAnswer(bool keepAlive, bool linger, bool finFollows);
  void afterAnswer(beast::error_code ec, bool keepAlive, bool linger);

  // Set up once a connection stays open after its first answer. Answers go out in one write each,
  // and later ones (pipelined, or following an answer not yet acknowledged) must not wait for
  // acknowledgements; the first answer has nothing in flight before it, so a connection that
  // closes after one answer never needs the option. Its inbox serves the requests that follow.
  void keepOpen();

  // After an error answer the client may still be sending the rest of its request. Closing with
  // unread data would reset the connection and could destroy the answer before the client reads
  // it, so the sending side is shut first and the remainder drained for a short while.
  void lingerThenClose();
  void drainSome(size_t drained);
  void onDrainable(beast::error_code ec, size_t waited);

  // The deadline of the operation in progress. The connection is linked into its loop's deadline
  // lists only when an operation is about to wait (watchDeadline). Clearing the deadline leaves the
  // link as it is: the sweep then finds no deadline here (onDeadline), and the next wait moves it.
  // A connection served within one turn never links itself.
  void setDeadline(Clock::duration timeout);
  void watchDeadline();
  void clearDeadline() { deadline_ = Clock::time_point::max(); }
  void unwatchDeadline();
  // LoopDeadlines::Entry: the sweep found the linked deadline passed.
  std::shared_ptr<void> claim() override { return weak_from_this().lock(); }
  void deadlinePassed() override;
  void onDeadline();
  // HeadBudget::Evictee: the budget needs this connection's bytes for others.
  void evictForBudget() override { forceClose(); }
  void close();

  std::shared_ptr<Server> server_;
  NetworkLoop& loop_;
  ConnectionSocket socket_;
  HttpExchange exchange_;
  RequestContext connection_;  // both ends, known once when the connection starts
  size_t drained_ = 0;         // bytes dropped after a refusal
  bool readNow_ = true;        // the first read is tried before waiting
  bool waitFirst_ = false;     // the next read waits without trying (InboxBuffer::waitFirst)
  bool keptOpen_ = false;      // an answer has been written and the connection kept open
  // Most requests fit; a longer one is read on from the socket when this fills. Small, because
  // every connection kept open holds one while it waits.
  static constexpr size_t kInboxSize = 512;
  std::unique_ptr<char[]> inbox_;
  char waitByte_ = 0;  // where a wait for bytes puts the first one, where it takes one
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::duration deadlineTimeout_{};  // what deadline_ was set for
  bool deadlineLinked_ = false;        // linked by watchDeadline and maybe not unlinked since
  Clock::time_point linkedDeadline_;   // the deadline it was linked with
  std::atomic<bool> reading_{false};
  std::atomic<bool> evicted_{false};
  std::atomic<bool> closing_{false};    // close() or forceClose() has begun
  uint64_t requests_ = 0;               // routed requests so far
  std::atomic<uint64_t> inHandler_{0};  // the number of the routed request in its handler, or 0
  std::mutex socketMu_;  // closing the socket against shutting it down from another thread
  bool closed_ = false;  // written on the strand under socketMu_
};

}  // namespace qel
