#include "http/exchange.hpp"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <cstring>

#include "http/body.hpp"
#include "http/framing.hpp"

namespace qel {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// Room for a head at its limit plus the start of what follows it; a head never needs more, and
// body bytes are dropped as they are parsed, so the input buffer never grows past this.
constexpr std::size_t kInputLimit = kHeaderLimit + 16 * 1024;
// The most input capacity a connection keeps while it holds no bytes.
constexpr std::size_t kKeptCapacity = 1024;

}  // namespace

HttpExchange::HttpExchange() : input_(kInputLimit) { parser_.emplace(); }

void HttpExchange::append(const char* bytes, size_t n) {
  std::memcpy(input_.prepare(n).data(), bytes, n);
  input_.commit(n);
}

void HttpExchange::useBudget(std::shared_ptr<HeadBudget> budget,
                             std::weak_ptr<HeadBudget::Evictee> owner) {
  account_.emplace(std::move(budget), std::move(owner));
}

void HttpExchange::releaseInput() {
  input_.consume(input_.size());
  input_.shrink_to_fit();
  if (account_) account_->release();
}

HttpExchange::Step HttpExchange::step() {
  const Step next = parse();
  if (next == Step::kRefuse) return next;
  if (!accountForInput()) return refuse(503);
  return next;
}

HttpExchange::Step HttpExchange::parse() {
  while (input_.size() > 0) {
    if (!parser_->got_some()) {
      // Empty lines before a request line are ignored (RFC 9112 section 2.2).
      input_.consume(leadingEmptyLines(inputView()));
      // Nothing left, or a CR whose LF has not arrived yet.
      if (input_.size() == 0 || inputView() == "\r") break;
    }
    beast::error_code ec;
    const size_t used = parser_->put(input_.data(), ec);
    input_.consume(used);
    if (ec == http::error::need_more) break;
    if (ec == http::error::header_limit) return refuse(431);
    if (ec == http::error::body_limit) return refuse(413);
    if (ec) return refuse(400);
    if (parser_->is_done()) return Step::kRequest;
    if (used == 0) break;
  }
  if (parser_->is_done()) return Step::kRequest;
  // Only an unfinished chunk line can fill the buffer: a head is refused at its own limit.
  if (input_.size() >= input_.max_size()) return refuse(400);
  return Step::kNeedMore;
}

bool HttpExchange::accountForInput() {
  if (input_.size() == 0) {
    // A connection that waits for its next request keeps a small buffer (most requests fit), and
    // nothing that counts against the budget.
    if (input_.capacity() > kKeptCapacity) input_.shrink_to_fit();
    if (account_) account_->release();
    return true;
  }
  return !account_ || account_->hold(input_.capacity());
}

HttpExchange::Step HttpExchange::refuse(int status) {
  refuseStatus_ = static_cast<HttpStatus>(status);
  return Step::kRefuse;
}

PendingRequest HttpExchange::takeRequest() {
  PendingRequest pending{HttpRequest(std::move(parser_->header())), false, false};
  parser_.emplace();
  pending.keepAlive = pending.request.keep_alive();
  pending.headRequest = pending.request.method() == http::verb::head;
  return pending;
}

bool HttpExchange::idle() const { return input_.size() == 0 && !parser_->got_some(); }

namespace {

// The Connection field an answer without one needs: only a default of its version that does not
// hold needs saying.
std::string_view connectionValueFor(unsigned version, bool keepAlive) {
  if (version < 11 && keepAlive) return "keep-alive";
  if (version >= 11 && !keepAlive) return "close";
  return {};
}

// Applies the connection rules to an answer and writes its bytes to `out`: the Connection
// header for `keepAlive`, no body and no Content-Length on 204 and 304, a Content-Length on every
// other answer, and for HEAD the head alone (with the length of the GET answer). A status below
// 200 cannot be a final answer (and below 100 is no status at all): it is a handler's fault and
// answered as one.
//
// The bytes are those of keep_alive() and content_length() followed by a plain write of the
// fields: a Connection field the answer lacks and the Content-Length go after the other fields.
// Those two are written straight into the bytes, though, not set as fields first, which would cost
// as much as the rest of the answer. Only an answer whose handler set its own Connection field has
// it merged by keep_alive().
void writeAnswerBytes(HttpResponse& res, bool keepAlive, bool headRequest, std::string& out) {
  if (res.result_int() < 200) {
    writePlainError(res, http::status::internal_server_error, "500 Internal Server Error");
    res.reason("");
  }
  const unsigned code = res.result_int();
  const bool bodiless = code == 204 || code == 304;
  if (bodiless) res.body().clear();
  res.erase(http::field::content_length);
  std::string_view connection;
  if (res.count(http::field::connection) > 0) {
    res.keep_alive(keepAlive);
  } else {
    connection = connectionValueFor(res.version(), keepAlive);
  }
  char lengthDigits[24];
  std::string_view length;
  if (!bodiless) {
    const auto written =
        std::to_chars(lengthDigits, lengthDigits + sizeof lengthDigits, res.body().size());
    length = {lengthDigits, static_cast<size_t>(written.ptr - lengthDigits)};
  }
  constexpr std::string_view kConnectionName = "Connection: ";
  constexpr std::string_view kLengthName = "Content-Length: ";
  const std::string_view status = res.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  const std::string_view reason = res.reason();
  const std::string_view body = bodiless || headRequest ? std::string_view() : res.body();
  // Sized once and filled in place: an answer is a dozen short pieces.
  size_t size = status.size() + 4 + reason.size() + 2 + 2 + body.size();
  for (const auto& field : res) size += field.name_string().size() + 2 + field.value().size() + 2;
  if (!connection.empty()) size += kConnectionName.size() + connection.size() + 2;
  if (!length.empty()) size += kLengthName.size() + length.size() + 2;
  out.resize(size);
  char* at = out.data();
  const auto put = [&at](std::string_view piece) {
    if (piece.empty()) return;
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  };
  const auto putField = [&put](std::string_view name, std::string_view colonBlank,
                               std::string_view value) {
    put(name);
    put(colonBlank);
    put(value);
    put("\r\n");
  };
  put(status);
  const char digits[4] = {static_cast<char>('0' + code / 100 % 10),
                          static_cast<char>('0' + code / 10 % 10),
                          static_cast<char>('0' + code % 10), ' '};
  put({digits, 4});
  put(reason);
  put("\r\n");
  for (const auto& field : res) putField(field.name_string(), ": ", field.value());
  if (!connection.empty()) putField(kConnectionName, {}, connection);
  if (!length.empty()) putField(kLengthName, {}, length);
  put("\r\n");
  put(body);
}

}  // namespace

bool HttpExchange::encodeAnswer(const PendingRequest& request, HttpResponse&& res,
                                bool mayKeepOpen) {
  const bool keepAlive = request.keepAlive && mayKeepOpen;
  writeAnswerBytes(res, keepAlive, request.headRequest, out_);
  return keepAlive;
}

void HttpExchange::encodeRefusal() {
  HttpResponse res;
  res.version(11);
  const std::string text = std::to_string(static_cast<unsigned>(refuseStatus_)) + " " +
                           std::string(http::obsolete_reason(refuseStatus_));
  writePlainError(res, refuseStatus_, text);
  writeAnswerBytes(res, false, false, out_);
}

}  // namespace qel
