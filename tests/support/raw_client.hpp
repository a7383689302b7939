// A raw-socket client of a server on the loopback address, for tests that send bytes the way a
// hostile or careless client would and read back exactly what the server sent.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace qel::test {

// 127.0.0.1:`port`.
inline boost::asio::ip::tcp::endpoint loopback(uint16_t port) {
  return {boost::asio::ip::make_address("127.0.0.1"), port};
}

// A socket connected to 127.0.0.1:`port`; a refused connection throws, failing the test.
inline boost::asio::ip::tcp::socket connectLoopback(boost::asio::io_context& io, uint16_t port) {
  boost::asio::ip::tcp::socket s(io);
  s.connect(loopback(port));
  return s;
}

// A socket connected to 127.0.0.1:`port` that has sent all of `bytes` (nothing when empty).
inline boost::asio::ip::tcp::socket connectAndSend(boost::asio::io_context& io, uint16_t port,
                                                   const std::string& bytes) {
  boost::asio::ip::tcp::socket s = connectLoopback(io, port);
  if (!bytes.empty()) boost::asio::write(s, boost::asio::buffer(bytes));
  return s;
}

// Everything the server sends until it closes the connection (or the read fails); blocks until
// then, so only for answers the server is bound to close after.
inline std::string readUntilClosed(boost::asio::ip::tcp::socket& s) {
  std::string got;
  boost::system::error_code ec;
  char chunk[4096];
  for (;;) {
    const size_t n = s.read_some(boost::asio::buffer(chunk), ec);
    if (ec) break;
    got.append(chunk, n);
  }
  return got;
}

// Everything the server sends until it closes, or what came within `limit`; `*closed` tells
// whether the connection was closed (or failed) within it. Leaves the socket non-blocking, so a
// test that waits in vain fails instead of hanging.
inline std::string readUntilClosed(boost::asio::ip::tcp::socket& s, std::chrono::milliseconds limit,
                                   bool* closed) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  s.non_blocking(true);
  *closed = false;
  while (std::chrono::steady_clock::now() < deadline) {
    char chunk[4096];
    boost::system::error_code ec;
    const size_t n = s.read_some(boost::asio::buffer(chunk), ec);
    if (ec == boost::asio::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (ec) {
      *closed = true;
      break;
    }
    got.append(chunk, n);
  }
  return got;
}

}  // namespace qel::test
