// Runs an io_context until a test's condition holds, or for at most a time limit, so that a test
// waiting on an operation that never completes fails instead of hanging.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>

namespace qel::test {

template <class Done>
void runUntil(boost::asio::io_context& io, Done done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qel::test
