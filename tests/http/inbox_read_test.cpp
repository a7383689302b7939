// Reading into an InboxBuffer: a read that emptied the socket makes the next one wait for bytes
// instead of trying first, and no bytes are ever left waiting for an event that already passed.
#include "http/inbox_read.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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

struct ReadResult {
  boost::system::error_code ec;
  std::string bytes;
};

class InboxReadTest : public ::testing::Test {
 protected:
  void SetUp() override { connect(); }

  // A fresh connection, replacing the one before.
  void connect() {
    peer_ = tcp::socket(io_);
    ours_ = tcp::socket(io_);
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    peer_.connect(acceptor.local_endpoint());
    acceptor.accept(ours_);
    ours_.non_blocking(true);
  }

  // Starts a read of up to `size` bytes; `result` is set when it completes.
  void startRead(size_t size, std::optional<ReadResult>& result, bool waitFirst = false) {
    result.reset();
    ours_.async_read_some(InboxBuffer(inbox_.data(), size, waitFirst),
                          [this, &result](boost::system::error_code ec, size_t n) {
                            result = ReadResult{ec, std::string(inbox_.data(), n)};
                          });
  }

  // Runs the loop until `result` is set, or for at most `limit`.
  void runUntil(const std::optional<ReadResult>& result, std::chrono::milliseconds limit) {
    test::runUntil(
        io_, [&] { return result.has_value(); }, limit);
  }

  void send(const std::string& bytes) { asio::write(peer_, asio::buffer(bytes)); }

  // Sends `bytes` and reads them back with one read of up to `size` bytes.
  std::string sendAndRead(const std::string& bytes, size_t size) {
    std::optional<ReadResult> result;
    send(bytes);
    startRead(size, result);
    runUntil(result, 5s);
    if (!result) ADD_FAILURE() << "the read did not complete";
    return result ? result->bytes : "";
  }

  // Swaps the socket's descriptor for a pipe's, which a socket read fails on at once, and starts a
  // read: one that tried first would complete with that failure; one that waits stays pending.
  void expectNextReadWaitsWithoutTrying(bool waitFirst) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ASSERT_GE(::dup2(pipeEnds[0], ours_.native_handle()), 0);
    std::optional<ReadResult> result;
    startRead(inbox_.size(), result, waitFirst);
    runUntil(result, 200ms);
    EXPECT_FALSE(result) << "tried at once: " << result->ec.message();
    ours_.close();
    runUntil(result, 5s);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
  }

  asio::io_context io_;
  tcp::socket peer_{io_};
  tcp::socket ours_{io_};
  std::array<char, 64> inbox_{};
};

// The saving itself: after a read that emptied the socket, the next one waits without trying.
TEST_F(InboxReadTest, AReadAfterOneThatEmptiedTheSocketWaitsWithoutTrying) {
  ASSERT_EQ(sendAndRead("GET /ping", inbox_.size()), "GET /ping");
  expectNextReadWaitsWithoutTrying(/*waitFirst=*/false);
}

// And so does a new connection's first read when told to.
TEST_F(InboxReadTest, AFirstReadToldToWaitFirstDoesNotTry) {
  expectNextReadWaitsWithoutTrying(/*waitFirst=*/true);
}

// A read that filled its buffer has not emptied the socket: the next one reads the rest at once,
// with no new event to come for bytes that arrived together.
TEST_F(InboxReadTest, AReadAfterOneThatFilledTheBufferTakesTheRestAtOnce) {
  std::optional<ReadResult> result;
  ASSERT_EQ(sendAndRead("0123456789", 4), "0123");
  startRead(inbox_.size(), result);
  runUntil(result, 5s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->bytes, "456789");
}

// Bytes that arrive between a read that emptied the socket and the next read are read, whether
// the loop saw their arrival before the read started or only after.
TEST_F(InboxReadTest, BytesArrivingBetweenReadsAreNotMissed) {
  for (const bool loopSawThemFirst : {false, true}) {
    SCOPED_TRACE(loopSawThemFirst ? "loop ran in between" : "read started at once");
    std::optional<ReadResult> result;
    ASSERT_EQ(sendAndRead("first", inbox_.size()), "first");

    send("second");
    if (loopSawThemFirst) {
      io_.restart();
      io_.run_for(50ms);
    }
    startRead(inbox_.size(), result);
    runUntil(result, 5s);
    ASSERT_TRUE(result) << "bytes left unread";
    EXPECT_EQ(result->bytes, "second");
  }
}

// A new connection's first read, started right after a read found the socket empty, waits without
// trying and still gets bytes that arrive before the loop next waits, or after.
TEST_F(InboxReadTest, AFirstReadThatWaitsFirstGetsTheBytesThatArriveLater) {
  for (const bool sentBeforeTheReadStarts : {false, true}) {
    SCOPED_TRACE(sentBeforeTheReadStarts ? "sent before the read started" : "sent while it waits");
    connect();  // its first reactor read is the one that waits first
    boost::system::error_code ec;
    char byte;
    EXPECT_EQ(ours_.read_some(asio::buffer(&byte, 1), ec), 0u);
    ASSERT_EQ(ec, asio::error::would_block);

    std::optional<ReadResult> result;
    if (sentBeforeTheReadStarts) send("GET /");
    startRead(inbox_.size(), result, /*waitFirst=*/true);
    if (!sentBeforeTheReadStarts) {
      io_.restart();
      io_.run_for(50ms);
      EXPECT_FALSE(result);
      send("GET /");
    }
    runUntil(result, 5s);
    ASSERT_TRUE(result) << "bytes left unread";
    EXPECT_EQ(result->bytes, "GET /");
  }
}

// The end of the stream ends a read that waits.
TEST_F(InboxReadTest, TheEndOfTheStreamEndsAWaitingRead) {
  ASSERT_EQ(sendAndRead("last", inbox_.size()), "last");
  std::optional<ReadResult> result;
  startRead(inbox_.size(), result);
  peer_.shutdown(tcp::socket::shutdown_send);
  runUntil(result, 5s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->ec, asio::error::eof);
}

}  // namespace
}  // namespace qel
