// What a connection's socket and the listener do differently on Windows and on Linux, in one
// place: everything else in src/http reads the same for both systems.
//
// Both systems share the public Asio operations: a socket made non-blocking (makeNonBlocking)
// takes reads of what has arrived, which report an empty socket as no bytes and no error
// (readArrived), and answers with a plain send. They differ in when a connection's socket is made
// non-blocking, how a connection waits for bytes without a buffer of its own, whether a closing
// answer can wait in the socket for its FIN, and how many event loops serve and how many threads
// run each (SocketIo below).
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <utility>
#if !defined(_WIN32)
#include <sys/socket.h>
#endif

namespace qel {

// A connection's executor: its strand on its loop. Named as a type, not type-erased, so that the
// operations of a connection dispatch without an indirect call per step.
using ConnectionStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
// The socket of one connection, as the listener accepts it.
using ConnectionSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, ConnectionStrand>;

// Reads and writes on the connection return at once instead of waiting.
inline void makeNonBlocking(ConnectionSocket& socket, boost::system::error_code& ec) {
  socket.non_blocking(true, ec);
}

// Reads what has arrived, up to the buffer's size, from a socket that does not block: the bytes
// read, or 0 with `ec` clear when the socket had none; the end of the stream is an error.
inline std::size_t readArrived(ConnectionSocket& socket, boost::asio::mutable_buffer buffer,
                               boost::system::error_code& ec) {
  const std::size_t n = socket.read_some(buffer, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec = {};
  return n;
}

#ifdef _WIN32

struct SocketIo {
  // One event loop, which on Windows is one completion port, with two threads to read, route and
  // write (and as many again for handlers, see kHandlerSeats): a completion goes to
  // whichever thread waits on the port, so a new connection is served by the thread its accept
  // woke, and is never handed to another. A socket belongs to one port, so the one loop
  // listens for all. Several accepts are outstanding, so that a burst of connections does not wait
  // for one accept to complete before the next is issued.
  static constexpr std::size_t kLoops = 1;
  static constexpr int kThreadsPerLoop = 2;
  // The completion port's concurrency value: at most this many of the loop's threads run
  // completions at once, and when one blocks (a handler waiting in the system) the port lets
  // another waiting thread run, so the threads kept for handlers cost nothing while none blocks.
  static constexpr int kConcurrencyHint = kThreadsPerLoop;
  static constexpr std::size_t kAcceptsPerLoop = 4;
  // A routed request that finds both seats taken goes to a worker at once (ServerLimits::
  // seatWait). A handler here makes system calls that take far longer than handing it to a worker
  // (the registry, a process snapshot, the connection table), and pings that run at once share one
  // probe: a burst is answered sooner by workers in parallel than by the seats in turn.
  static constexpr std::chrono::milliseconds kSeatWait{0};

  // A new connection's first request is read by an overlapped read into its inbox, issued before
  // the next accept, and its answer written by an overlapped write (ServerLimits::
  // firstExchangeByCompletion): when the request has arrived, the read's completion goes to
  // another of the port's threads, which serves it while the accepting one issues the next accept.
  // Making the socket non-blocking first is a request to the system of its own, on the request's
  // path (under Wine a wineserver round trip, a third of a new connection's wait), so only a
  // connection that stays open after its first answer is made non-blocking, for the requests that
  // follow.
  static constexpr bool kFirstExchangeByCompletion = true;

  // The bind is plain, neither SO_REUSEADDR nor SO_EXCLUSIVEADDRUSE: a second plain bind of the
  // address fails with WSAEADDRINUSE, so the port still decides which process serves, and a new
  // process can bind at once after the old one ended while clients still hold its connections
  // (exclusive use would refuse that until those connections are gone).
  static void prepareListener(boost::asio::ip::tcp::acceptor&, boost::system::error_code&) {}

  // No send flag holds bytes back for the FIN.
  static constexpr boost::asio::socket_base::message_flags kSendBeforeFin = 0;

  // Waits until the socket has bytes, or has ended; `then(ec, n)` learns how many bytes the wait
  // itself took into `byte` (0 or 1). A readiness wait goes through a select() loop on a thread of
  // its own, whose cost grows with the number of sockets waiting (a flood of idle connections would
  // make accepting crawl); a one-byte overlapped read waits on the completion port like every other
  // operation.
  template <class Then>
  static void waitForBytes(ConnectionSocket& socket, char& byte, Then&& then) {
    socket.async_read_some(boost::asio::buffer(&byte, 1), std::forward<Then>(then));
  }
};

#else

struct SocketIo {
  // Two event loops, each with one thread to read, route and write (and as many again for
  // handlers, see kHandlerSeats), every loop listening on a socket of its own, all bound to
  // the one address with SO_REUSEPORT: the system spreads new connections over them, and each
  // stays on the loop that accepted it, so no connection is handed between threads and no loop
  // wakes for another's connection. Each keeps one accept outstanding, and the bound of open
  // connections keeps a place free for each (see Server::connectionOpened): a place reserved on
  // one socket is of no use to a connection that arrives on another.
  static constexpr std::size_t kLoops = 2;
  static constexpr int kThreadsPerLoop = 1;
  // Each loop is run by more threads than kThreadsPerLoop (see kHandlerSeats), so it must lock
  // and wake as a loop of several threads does.
  static constexpr int kConcurrencyHint = BOOST_ASIO_CONCURRENCY_HINT_DEFAULT;
  static constexpr std::size_t kAcceptsPerLoop = 1;
  // A routed request that finds its loop's seat taken waits for it in the loop's line, and goes to
  // a worker only once it has waited this long (ServerLimits::seatWait). Here a hand-off to a
  // worker and back (two wake-ups of sleeping threads) costs more than the handlers it would spare
  // a wait for: the server on the tests' fake platform answers a ping in a few microseconds.
  static constexpr std::chrono::milliseconds kSeatWait{5};
  // A new connection's socket is made non-blocking at once, and its first request read in the turn
  // that accepted it (ServerLimits::firstExchangeByCompletion): Asio makes a socket non-blocking
  // for its first asynchronous operation anyway, and a read that completed through the loop would
  // run as an event of its own, waking the loop's other thread, instead of in the accepting turn.
  static constexpr bool kFirstExchangeByCompletion = false;

  // SO_REUSEADDR lets a restarted server bind while old connections linger in TIME_WAIT (on POSIX
  // systems it never allows two listeners on one port). SO_REUSEPORT lets the loops share the
  // port: only sockets of the same user may share it this way, and a socket that was bound
  // without the option (another program on the port) still makes the bind fail.
  static void prepareListener(boost::asio::ip::tcp::acceptor& acceptor,
                              boost::system::error_code& ec) {
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.set_option(ReusePort(), ec);
  }

  // A closing answer and its FIN in one segment, rather than two that each cross the network stack
  // and are each acknowledged: the bytes wait for the FIN, which the close (or the shutdown before
  // lingering) sends in the same turn, with them.
  static constexpr boost::asio::socket_base::message_flags kSendBeforeFin = MSG_MORE;

  // Waits until the socket is readable (bytes, or its end); `then(ec, n)` is called with n = 0,
  // and `byte` is not used.
  template <class Then>
  static void waitForBytes(ConnectionSocket& socket, char& /*byte*/, Then&& then) {
    socket.async_wait(
        boost::asio::socket_base::wait_read,
        [then = std::forward<Then>(then)](boost::system::error_code ec) mutable { then(ec, 0); });
  }

 private:
  // SO_REUSEPORT as a socket option of Asio's public kind (level, name, value).
  class ReusePort {
   public:
    template <class Protocol>
    int level(const Protocol&) const {
      return SOL_SOCKET;
    }
    template <class Protocol>
    int name(const Protocol&) const {
      return SO_REUSEPORT;
    }
    template <class Protocol>
    const void* data(const Protocol&) const {
      return &value_;
    }
    template <class Protocol>
    std::size_t size(const Protocol&) const {
      return sizeof(value_);
    }

   private:
    int value_ = 1;
  };
};

#endif

}  // namespace qel
