// The buffer a kept-alive connection waits for its next request with.
//
// With epoll, Asio tries every read at once before it waits for the socket to become readable, and
// the Asio this builds with stops trying first only after a read has seen the end of the stream.
// A connection that has just answered has nearly always read everything its client sent, so that
// first try costs a failed recv() per request. Reading into an InboxBuffer tells the reactor that a
// read which did not fill the buffer has emptied the socket: the next read then waits for readiness
// without trying, until the socket next reports bytes, as later Asio releases do for every stream
// read. A new connection's first read can skip the try as well (InboxBuffer::waitFirst). On
// Windows a read is a single overlapped operation and an InboxBuffer is a plain buffer.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/version.hpp>
#include <cstddef>

namespace qel {

struct InboxBuffer : boost::asio::mutable_buffer {
  InboxBuffer(void* data, std::size_t size, bool waitFirst = false)
      : boost::asio::mutable_buffer(data, size), waitFirst(waitFirst) {}

  // For the first reactor read of a socket, started right after a read found the socket empty in
  // the loop event still running: the read waits for readiness without trying first. Bytes that
  // arrive after that empty read are reported on the loop's next wait, which comes after this
  // read is queued. Wrong anywhere else: a readiness the loop has already taken would leave the
  // read waiting for good.
  bool waitFirst;
};

}  // namespace qel

#if !defined(_WIN32)
#include <boost/asio/socket_base.hpp>
// Included after socket_base.hpp, which it needs and does not include.
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>

// The reactor's read operation for an InboxBuffer: Asio's own, but for when it says the socket is
// empty. Written against the operation's interface in Boost 1.74; a newer Boost reports short reads
// itself and this specialization must then go.
static_assert(BOOST_VERSION / 100 == 1074,
              "InboxBuffer's read operation is written for Boost 1.74");

namespace boost::asio::detail {

template <>
class reactive_socket_recv_op_base<qel::InboxBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type /*state*/, const qel::InboxBuffer& buffer,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        buffer_(buffer),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* op = static_cast<reactive_socket_recv_op_base*>(base);
    // The reactor tries every first read of a freshly registered socket: this is that try.
    if (op->buffer_.waitFirst) {
      op->buffer_.waitFirst = false;
      return not_done;
    }
    if (!socket_ops::non_blocking_recv1(op->socket_, op->buffer_.data(), op->buffer_.size(),
                                        op->flags_, /*is_stream=*/true, op->ec_,
                                        op->bytes_transferred_)) {
      return not_done;
    }
    // Fewer bytes than asked for (an error or the end of the stream included): nothing is left.
    return op->bytes_transferred_ < op->buffer_.size() ? done_and_exhausted : done;
  }

 private:
  socket_type socket_;
  qel::InboxBuffer buffer_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
#endif
