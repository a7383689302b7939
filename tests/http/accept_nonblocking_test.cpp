// The listener's accept: the connection's socket comes out not blocking (without asking the kernel
// again), closed on exec, with the peer's address, and an accept with nothing to take waits.
#include "http/accept_nonblocking.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>

#include "http/server_core.hpp"
#include "support/run_until.hpp"

namespace qel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Accepted {
  boost::system::error_code ec;
  std::optional<AcceptedSocket> socket;
};

class AcceptTest : public ::testing::Test {
 protected:
  void startAccept(std::optional<Accepted>& result) {
    result.reset();
    acceptor_.async_accept(asio::make_strand(io_), peer_,
                           [&result](boost::system::error_code ec, AcceptedSocket socket) {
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
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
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

  ConnectionSocket socket(std::move(*accepted->socket));
  boost::system::error_code ec;
  socket.makeNonBlocking(ec);
  ASSERT_FALSE(ec);
  const int fd = socket.native_handle();
  // Asserted: a read on a socket that blocks while Asio's state says otherwise would hang.
  ASSERT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "the kernel's socket blocks";
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(socket.non_blocking());
  char byte;
  EXPECT_EQ(socket.read_some(asio::buffer(&byte, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);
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

}  // namespace
}  // namespace qel
