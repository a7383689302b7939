// How the listener accepts a connection.
//
// Every connection's socket must not block, and Asio accepts with accept(), whose socket blocks,
// so making it not block cost an ioctl() per connection. On Linux the accept operation for the
// listener's sockets (AcceptedSocket) uses accept4() with SOCK_NONBLOCK instead: the socket comes
// out not blocking, and ConnectionSocket records that in Asio's state of the socket rather than
// asking the kernel again. On Windows the listener keeps Asio's own accept.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/version.hpp>

namespace qel {

// A connection's executor: its strand on its loop. Named as a type, not type-erased, so that the
// operations of a connection dispatch without an indirect call per step.
using ConnectionStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
// The socket type the listener accepts into.
using AcceptedSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, ConnectionStrand>;

}  // namespace qel

#if defined(__linux__)
#include <sys/socket.h>

#include <boost/asio/detail/reactive_socket_accept_op.hpp>
#include <cerrno>

static_assert(BOOST_VERSION / 100 == 1074, "the accept operation is written for Boost 1.74");

namespace qel {
inline constexpr bool kAcceptedSocketsDoNotBlock = true;
}  // namespace qel

namespace boost::asio::detail {

// Asio's accept operation for an AcceptedSocket, but for accept4(): the same results and the same
// retries (interrupted, nothing to accept yet, a connection that went away before it was taken).
template <>
class reactive_socket_accept_op_base<qel::AcceptedSocket, ip::tcp> : public reactor_op {
 public:
  reactive_socket_accept_op_base(const boost::system::error_code& success_ec, socket_type socket,
                                 socket_ops::state_type state, qel::AcceptedSocket& peer,
                                 const ip::tcp& protocol, ip::tcp::endpoint* peer_endpoint,
                                 func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_accept_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        peer_(peer),
        protocol_(protocol),
        peer_endpoint_(peer_endpoint) {}

  static status do_perform(reactor_op* base) {
    auto* op = static_cast<reactive_socket_accept_op_base*>(base);
    for (;;) {
      socklen_t length =
          op->peer_endpoint_ ? static_cast<socklen_t>(op->peer_endpoint_->capacity()) : 0;
      const int accepted =
          ::accept4(op->socket_, op->peer_endpoint_ ? op->peer_endpoint_->data() : nullptr,
                    op->peer_endpoint_ ? &length : nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (accepted >= 0) {
        op->ec_ = boost::system::error_code();
        op->new_socket_.reset(accepted);
        if (op->peer_endpoint_) op->peer_endpoint_->resize(length);
        return done;
      }
      op->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
      if (op->ec_ == boost::asio::error::interrupted) continue;
      if (op->ec_ == boost::asio::error::would_block || op->ec_ == boost::asio::error::try_again) {
        return not_done;
      }
      if (op->ec_ == boost::asio::error::connection_aborted || op->ec_.value() == EPROTO) {
        return (op->state_ & socket_ops::enable_connection_aborted) != 0 ? done : not_done;
      }
      return done;
    }
  }

  void do_assign() {
    if (new_socket_.get() == invalid_socket) return;
    peer_.assign(protocol_, new_socket_.get(), ec_);
    if (!ec_) new_socket_.release();
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  socket_holder new_socket_;
  qel::AcceptedSocket& peer_;
  ip::tcp protocol_;
  ip::tcp::endpoint* peer_endpoint_;
};

}  // namespace boost::asio::detail
#else
namespace qel {
inline constexpr bool kAcceptedSocketsDoNotBlock = false;
}  // namespace qel
#endif
