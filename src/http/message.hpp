// The message types of the HTTP facility: a request (head only; bodies are counted and dropped),
// a response with a text body, and the handler that fills a response in.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "http/header_fields.hpp"

namespace qel {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body, HeaderFields>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body, HeaderFields>;
using HttpStatus = boost::beast::http::status;
// An end of a TCP connection as its socket reports it.
struct NetworkEndpoint {
  std::string address;  // the IP address in its usual text form, e.g. "127.0.0.1"
  uint16_t port = 0;
};

// What a handler learned about a connection, kept for the connection's later requests (its
// peer never changes). The facility makes one per accepted connection and drops it with the
// connection; what it holds is the handler's business. Handlers of one connection may run on
// different threads, so they take the lock.
struct ConnectionMemo {
  std::mutex mutex;
  std::shared_ptr<void> value;
};

// The connection a request arrived on, for handlers that need to know who asks. The facility
// attaches no meaning to it.
struct RequestContext {
  NetworkEndpoint local;                 // the server's end
  NetworkEndpoint remote;                // the client's end
  std::shared_ptr<ConnectionMemo> memo;  // null where there is no connection (tests, fuzzing)
};

// What a routed handler is given: the request, its path and query as the router found them (views
// of the request's target), and the connection it arrived on.
struct RoutedRequest {
  const HttpRequest& message;
  std::string_view path;
  std::string_view query;
  const RequestContext& connection;
};

// A handler fills in the response. A routed handler may block: the server keeps a network thread
// free while it runs (see http/loops.cpp).
using HttpHandler = std::function<void(HttpResponse&, const RoutedRequest&)>;

}  // namespace qel
