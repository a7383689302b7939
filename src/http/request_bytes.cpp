/*
 * Plays a connection's part over bytes in memory: each step of the exchange asks for more input,
 * hands over a request to route and answer, or calls for a refusal, which ends the run.
 */
#include "http/request_bytes.hpp"

#include <algorithm>

#include "http/exchange.hpp"

namespace qel {

std::vector<std::string> answerRequestBytes(const RouteTable& routes,
                                            std::string_view bytes, size_t readSize,
                                            const RequestContext& connection) {
  // The router gets its own copy of the table, so its running counts start at zero on each call.
  const Router router(routes);
  HttpExchange exchange;
  std::vector<std::string> answers;
  size_t received = 0;
  for (;;) {
    switch (exchange.step()) {
      case HttpExchange::Step::kNeedMore: {
        if (received == bytes.size()) return answers;  // end of stream
        size_t n = std::min({exchange.room(), bytes.size() - received, kReadChunk});
        // Ten bytes with readSize 4 arrive as 4, 4 and 2, unless room or kReadChunk is smaller.
        if (readSize != 0) n = std::min(n, readSize);
        exchange.append(bytes.data() + received, n);
        received += n;
        break;
      }
      case HttpExchange::Step::kRequest: {
        const PendingRequest pending = exchange.takeRequest();
        const bool open = exchange.encodeAnswer(
            pending, router.respond(router.match(pending.request), pending.request, connection),
            /*mayKeepOpen=*/true);
        answers.push_back(exchange.answerBytes());
        // Once an answer closes the connection, requests still unread in the input get none.
        if (!open) return answers;
        break;
      }
      case HttpExchange::Step::kRefuse:
        exchange.encodeRefusal();
        answers.push_back(exchange.answerBytes());
        return answers;
    }
  }
}

}  // namespace qel
