// A connection's socket as src/http/socket_io.hpp gives it: accepted onto its strand with the
// peer's address, not blocking; a read that takes what has arrived and reports an empty socket as
// nothing; a wait for bytes that never misses bytes that arrived before it began; answers that go
// out with the FIN; and listening sockets the loops can share.
#include "http/socket_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "support/run_until.hpp"

namespace qel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const tcp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);

struct Accepted {
  boost::system::error_code ec;
  std::optional<ConnectionSocket> socket;
};

class AcceptTest : public ::testing::Test {
 protected:
  void startAccept(std::optional<Accepted>& result) {
    result.reset();
    acceptor_.async_accept(asio::make_strand(io_), peer_,
                           [&result](boost::system::error_code ec, ConnectionSocket socket) {
                             result.emplace();
                             result->ec = ec;
                             result->socket.emplace(std::move(socket));
                           });
  }

  // Runs the loop until `result` is set, or for at most `limit`.
  void runUntil(const std::optional<Accepted>& result, std::chrono::milliseconds limit) {
    test::runUntil(
        io_, [&] { return result.has_value(); }, limit);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_, kLoopback};
  tcp::endpoint peer_;
};

TEST_F(AcceptTest, TheSocketDoesNotBlockAndKnowsItsPeer) {
  tcp::socket client(io_);
  client.connect(acceptor_.local_endpoint());
  std::optional<Accepted> accepted;
  startAccept(accepted);
  runUntil(accepted, 5s);
  ASSERT_TRUE(accepted);
  ASSERT_FALSE(accepted->ec) << accepted->ec.message();
  EXPECT_EQ(peer_, client.local_endpoint());

  ConnectionSocket& socket = *accepted->socket;
  boost::system::error_code ec;
  makeNonBlocking(socket, ec);
  ASSERT_FALSE(ec);
  // Asserted: a read on a socket that blocks would hang.
  ASSERT_NE(::fcntl(socket.native_handle(), F_GETFL) & O_NONBLOCK, 0)
      << "the kernel's socket blocks";
  EXPECT_TRUE(socket.non_blocking());
  char byte;
  EXPECT_EQ(socket.read_some(asio::buffer(&byte, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);
  // What the connection reads with: nothing there is no bytes and no error.
  EXPECT_EQ(readArrived(socket, asio::buffer(&byte, 1), ec), 0u);
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(AcceptTest, AnAcceptWithNothingToTakeWaitsForTheNextClient) {
  std::optional<Accepted> accepted;
  startAccept(accepted);
  runUntil(accepted, 100ms);
  EXPECT_FALSE(accepted);

  tcp::socket client(io_);
  client.connect(acceptor_.local_endpoint());
  runUntil(accepted, 5s);
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(accepted->ec) << accepted->ec.message();
  EXPECT_EQ(peer_, client.local_endpoint());
}

TEST_F(AcceptTest, AClosedListenerEndsTheAcceptWithAnError) {
  std::optional<Accepted> accepted;
  startAccept(accepted);
  acceptor_.close();
  runUntil(accepted, 5s);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->ec, asio::error::operation_aborted);
}

// The loops' listening sockets share one port; a socket bound without the preparation (another
// program) still keeps the port to itself.
TEST(ListenerTest, PreparedListenersShareAPortAndAnUnpreparedOneDoesNot) {
  asio::io_context io;
  auto prepared = [&](tcp::acceptor& acceptor) {
    boost::system::error_code ec;
    acceptor.open(tcp::v4());
    SocketIo::prepareListener(acceptor, ec);
    EXPECT_FALSE(ec) << ec.message();
  };
  tcp::acceptor first(io);
  prepared(first);
  first.bind(kLoopback);
  first.listen();
  tcp::acceptor second(io);
  prepared(second);
  boost::system::error_code ec;
  second.bind(first.local_endpoint(), ec);
  EXPECT_EQ(!ec, SocketIo::kLoops > 1) << ec.message();

  tcp::acceptor other(io, tcp::v4());
  other.bind(first.local_endpoint(), ec);
  EXPECT_EQ(ec, asio::error::address_in_use);
}

struct WaitResult {
  boost::system::error_code ec;
  std::string bytes;  // what the wait took, then what a read took after it
};

class SocketIoTest : public ::testing::Test {
 protected:
  void SetUp() override { connect(); }

  // A fresh connection, replacing the one before.
  void connect() {
    peer_ = tcp::socket(io_);
    ours_.emplace(asio::make_strand(io_));
    tcp::acceptor acceptor(io_, kLoopback);
    peer_.connect(acceptor.local_endpoint());
    acceptor.accept(*ours_);
    boost::system::error_code ec;
    makeNonBlocking(*ours_, ec);
    ASSERT_FALSE(ec);
  }

  // Reads what has arrived into a buffer of `size` bytes.
  std::string readNow(size_t size, boost::system::error_code& ec) {
    std::string bytes(size, '\0');
    bytes.resize(readArrived(*ours_, asio::buffer(bytes), ec));
    return bytes;
  }

  // Starts a wait for bytes; once it ends, `result` holds what it took and what a read took.
  void startWait(std::optional<WaitResult>& result) {
    result.reset();
    SocketIo::waitForBytes(*ours_, byte_, [this, &result](boost::system::error_code ec, size_t n) {
      WaitResult r{ec, std::string(&byte_, n)};
      if (!ec) r.bytes += readNow(64, r.ec);
      result = r;
    });
  }

  void runUntil(const std::optional<WaitResult>& result, std::chrono::milliseconds limit) {
    test::runUntil(
        io_, [&] { return result.has_value(); }, limit);
  }

  void send(const std::string& bytes) { asio::write(peer_, asio::buffer(bytes)); }

  asio::io_context io_;
  tcp::socket peer_{io_};
  std::optional<ConnectionSocket> ours_;
  char byte_ = 0;
};

// A read that filled its buffer has not emptied the socket: the next one takes the rest at once,
// with no new event to come for bytes that arrived together.
TEST_F(SocketIoTest, AReadAfterOneThatFilledTheBufferTakesTheRestAtOnce) {
  send("0123456789");  // on loopback, in the socket once sent
  boost::system::error_code ec;
  EXPECT_EQ(readNow(4, ec), "0123");
  EXPECT_EQ(readNow(64, ec), "456789");
  EXPECT_FALSE(ec) << ec.message();
}

// A wait for bytes on a socket with none stays pending.
TEST_F(SocketIoTest, AWaitWithNothingToReadStaysPending) {
  std::optional<WaitResult> result;
  startWait(result);
  runUntil(result, 100ms);
  EXPECT_FALSE(result) << "ended with nothing sent: " << result->ec.message();
  ours_->close();
  runUntil(result, 5s);
}

// Bytes that arrive after a read found the socket empty end the next wait, whether they arrived
// before the wait began (with or without a turn of the loop in between, which takes the readiness
// event) or while it waits; on a new connection as on one that has read before.
TEST_F(SocketIoTest, BytesArrivingBetweenReadsAreNotMissed) {
  enum class Sent { kBeforeTheLoopRan, kBeforeTheWait, kWhileItWaits };
  struct Case {
    const char* name;
    bool freshConnection;
    Sent sent;
  };
  const Case cases[] = {
      {"new connection, sent, loop ran, then the wait", true, Sent::kBeforeTheLoopRan},
      {"new connection, sent just before the wait", true, Sent::kBeforeTheWait},
      {"new connection, sent while it waits", true, Sent::kWhileItWaits},
      {"after a read, sent, loop ran, then the wait", false, Sent::kBeforeTheLoopRan},
      {"after a read, sent just before the wait", false, Sent::kBeforeTheWait},
      {"after a read, sent while it waits", false, Sent::kWhileItWaits},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connect();
    boost::system::error_code ec;
    if (!c.freshConnection) {
      send("first");
      std::optional<WaitResult> first;
      startWait(first);
      runUntil(first, 5s);
      ASSERT_TRUE(first);
      ASSERT_EQ(first->bytes, "first");
    }
    ASSERT_EQ(readNow(64, ec), "");  // the socket is empty now
    ASSERT_FALSE(ec) << ec.message();

    std::optional<WaitResult> result;
    if (c.sent != Sent::kWhileItWaits) send("GET /");
    if (c.sent == Sent::kBeforeTheLoopRan) {
      io_.restart();
      io_.run_for(50ms);
    }
    startWait(result);
    if (c.sent == Sent::kWhileItWaits) {
      runUntil(result, 50ms);
      EXPECT_FALSE(result);
      send("GET /");
    }
    runUntil(result, 5s);
    ASSERT_TRUE(result) << "bytes left unread";
    EXPECT_FALSE(result->ec) << result->ec.message();
    EXPECT_EQ(result->bytes, "GET /");
  }
}

// The end of the stream ends a wait, and the read after it reports it.
TEST_F(SocketIoTest, TheEndOfTheStreamEndsAWaitingRead) {
  std::optional<WaitResult> result;
  startWait(result);
  peer_.shutdown(tcp::socket::shutdown_send);
  runUntil(result, 5s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->bytes, "");
  EXPECT_EQ(result->ec, asio::error::eof);
}

// An answer sent to wait for the FIN and the FIN after it reach the client whole, in order.
TEST_F(SocketIoTest, AnAnswerSentBeforeTheFinArrivesWhole) {
  const std::string answer(3000, 'a');
  boost::system::error_code ec;
  EXPECT_EQ(ours_->send(asio::buffer(answer), SocketIo::kSendBeforeFin, ec), answer.size());
  ASSERT_FALSE(ec) << ec.message();
  ours_->shutdown(tcp::socket::shutdown_send);
  std::string got;
  asio::read(peer_, asio::dynamic_buffer(got), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(got, answer);
}

}  // namespace
}  // namespace qel
