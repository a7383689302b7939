// The protocol of one connection without sockets, threads or routes: request parsing with the
// limits below, refusals, the connection rules of an answer and its bytes. What answers a complete
// request is for its driver to decide: the connection (http/connection.cpp) and answerRequestBytes
// (http/request_bytes.hpp, the fuzzing entry) both drive it through step() and ask the router.
//
// Limits (fixed; there is no configuration):
//   - request head (request line + header fields): at most kHeaderLimit, larger -> 431 and close;
//   - request body: read and discarded, at most kBodyLimit, larger -> 413 and close;
//   - a malformed request -> 400 and close; so is a Transfer-Encoding whose last coding is not
//     chunked (or any Transfer-Encoding in HTTP/1.0), whose body's end cannot be known;
//   - empty lines before a request line are skipped;
//   - the bytes held for unfinished requests count against the server's HeadBudget.
// A refusal carries no cross-origin headers: it never reached the handler chain.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/framing.hpp"
#include "http/head_budget.hpp"
#include "http/message.hpp"

namespace qel {

// The most one read takes from a socket.
inline constexpr std::size_t kReadChunk = 16 * 1024;

inline constexpr std::uint32_t kHeaderLimit = 80 * 1024;
inline constexpr std::uint64_t kBodyLimit = 1024 * 1024;

// Parses a request head into a header and counts and drops the body: handlers never look at
// bodies, so a client cannot make the server hold one. Unlike the stock parser it reports a
// field too long for the header container as an oversized head instead of throwing.
class RequestHeadParser : public boost::beast::http::basic_parser<true> {
 public:
  RequestHeadParser() {
    header_limit(kHeaderLimit);
    body_limit(kBodyLimit);
    eager(true);
  }
  boost::beast::http::request_header<HeaderFields>& header() { return header_; }

 private:
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, string_view methodText, string_view target,
                       int version, boost::beast::error_code& ec) override {
    try {
      header_.target(target);
      if (method != boost::beast::http::verb::unknown) {
        header_.method(method);
      } else {
        header_.method_string(methodText);
      }
      header_.version(version);
    } catch (const std::length_error&) {
      ec = boost::beast::http::error::header_limit;
    }
  }
  void on_response_impl(int, string_view, int, boost::beast::error_code& ec) override {
    ec = boost::beast::http::error::bad_status;  // never called for requests
  }
  void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value,
                     boost::beast::error_code& ec) override {
    // A name or value longer than kMaxPart is refused as too large a head, whatever room the
    // head's own limit leaves.
    constexpr size_t kMaxPart = 65535 - 2;
    if (nameText.size() > kMaxPart || value.size() > kMaxPart) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    if (name == boost::beast::http::field::transfer_encoding) {
      if (sawTransferCoding_) transferCoding_ += ", ";
      sawTransferCoding_ = true;
      transferCoding_.append(value.data(), value.size());
    }
    header_.append(name, nameText, value);
  }
  // A Transfer-Encoding whose final coding is not chunked leaves the body's end unknown, and in
  // an HTTP/1.0 request the field cannot be trusted at all: the parser would read such a body as
  // the next request, so the request is refused instead (RFC 9112 sections 6.1 and 6.3).
  void on_header_impl(boost::beast::error_code& ec) override {
    if (sawTransferCoding_ &&
        (header_.version() < 11 || !transferCodingEndsInChunked(transferCoding_))) {
      ec = boost::beast::http::error::bad_transfer_encoding;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  std::size_t on_body_impl(string_view body, boost::beast::error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body,
                                 boost::beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  boost::beast::http::request_header<HeaderFields> header_;
  bool sawTransferCoding_ = false;
  std::string transferCoding_;  // every Transfer-Encoding field, joined with ", "
};

// A complete request with what the connection needs to answer it.
struct PendingRequest {
  HttpRequest request;
  bool keepAlive = false;  // what the request asks for
  bool headRequest = false;
};

// Feeds received bytes to the request parser and tells the connection what to do next.
// Pipelined requests stay in the input buffer until their turn.
class HttpExchange {
 public:
  enum class Step {
    kNeedMore,  // read more bytes (or, at the end of the stream, close without an answer)
    kRequest,   // takeRequest() holds a complete request
    kRefuse,    // malformed or over a limit: send encodeRefusal()'s bytes and close
  };

  HttpExchange();

  // Counts the bytes this exchange holds for an unfinished request against `budget`, which asks
  // `owner` (the connection) to go when it needs the room for others (see http/head_budget.hpp).
  void useBudget(std::shared_ptr<HeadBudget> budget, std::weak_ptr<HeadBudget::Evictee> owner);
  // Drops what has arrived and gives its memory back (the connection is closing).
  void releaseInput();

  // How many more bytes the input buffer takes.
  size_t room() const { return input_.max_size() - input_.size(); }
  // Keeps received bytes (at most room()). The buffer holds only what is not parsed yet, so a
  // connection that waits for its next request holds no input memory beyond its capacity.
  void append(const char* bytes, size_t n);

  // Parses what has arrived and answers what the connection does next.
  Step step();

  // After kRequest: the request just parsed; parsing starts over for the next one.
  PendingRequest takeRequest();

  // Writes the answer to `request` into answerBytes() and answers whether the connection stays
  // open: when the request asks for it and `mayKeepOpen` (false while the server drains).
  bool encodeAnswer(const PendingRequest& request, HttpResponse&& res, bool mayKeepOpen);
  // After kRefuse: writes the refusal into answerBytes(); the connection closes after it.
  void encodeRefusal();
  // The answer last encoded.
  const std::string& answerBytes() const { return out_; }

  // Nothing of a next request has arrived.
  bool idle() const;

 private:
  Step refuse(int status);
  Step parse();
  std::string_view inputView() const {
    return {static_cast<const char*>(input_.data().data()), input_.size()};
  }
  // Keeps the budget's count in step with the input held; false when the budget has no room.
  bool accountForInput();

  boost::beast::flat_buffer input_;
  std::optional<HeadBudget::Account> account_;
  std::optional<RequestHeadParser> parser_;
  HttpStatus refuseStatus_ = HttpStatus::bad_request;
  std::string out_;  // the answer being written
};

}  // namespace qel
