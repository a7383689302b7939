// Exclusive use of a listening address on Windows.
//
// By default Windows lets another socket that asks for SO_REUSEADDR bind the same address and
// port; exclusive use makes every second bind fail with WSAEADDRINUSE, so the port reliably
// decides which process serves.
#pragma once

#include <winsock2.h>

#include <boost/asio/ip/tcp.hpp>

namespace qel {

inline void useExclusiveAddress(boost::asio::ip::tcp::acceptor& acceptor,
                                boost::system::error_code& ec) {
  using ExclusiveAddressUse =
      boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(ExclusiveAddressUse(true), ec);
}

}  // namespace qel
