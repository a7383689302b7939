// The server's answers to a byte stream without sockets or threads: the exchange and the handler
// chain as a connection drives them, for tests and the fuzzer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "http/router.hpp"

namespace qel {

// What a connection would send back for `bytes` received from a client: the same exchange and
// handler chain as the server's connections, one element per answer, in order. The bytes arrive in
// reads of at most `readSize` bytes (0: as much as the input buffer takes), and the stream ends
// after the last byte. Handlers run on the calling thread and see `connection`.
std::vector<std::string> answerRequestBytes(const RouteTable& routes,
                                            std::string_view bytes, size_t readSize = 0,
                                            const RequestContext& connection = {});

}  // namespace qel
