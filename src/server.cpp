// The HTTP facility behind the detection API.
//
// Connection model: an asynchronous core (Asio + Beast) on two network threads accepts and reads
// every connection; requests whose route may block (anything that touches the file system,
// registry, process table or launches a program) run on a small worker pool that grows on demand
// up to a fixed bound, so a slow launch never delays another connection and the thread count does
// not grow with the number of connections. Pre-flights and the router's own answers are computed
// on the network thread.
//
// Bounds (all fixed; there is no configuration):
//   - request head (request line + header fields): 80 KiB, larger -> 431 and close;
//   - request body: read and discarded, at most 1 MiB, larger -> 413 and close;
//   - a request must arrive completely within 15 s of the connection becoming ready for it
//     (this also closes idle keep-alive connections after 15 s and starves slow-header clients);
//   - writing an answer must finish within 15 s;
//   - at most 8192 open connections: at the bound the connection that has waited longest for its
//     next request is closed to make room, so a flood of idle or slow clients cannot lock out a
//     real request;
//   - at most 64 handler threads; further blocking requests queue.
#include "server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "log.hpp"
#include "shared.hpp"
#include "text.hpp"

#ifdef _WIN32
#include "win32/exclusive_address.hpp"
#endif

namespace qel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------------------------
// JSON and plain answers

std::string jsonQuote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t pos = 0; pos < text.size();) {
    const DecodedRune d = decodeUtf8(text, pos);
    const char32_t c = d.rune;
    pos += d.length;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    // HTML-significant characters and the two JavaScript line terminators are escaped so the
    // text is safe to embed anywhere.
    if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x2028 || c == 0x2029) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
      continue;
    }
    appendUtf8(out, c);  // invalid input bytes arrive here as U+FFFD
  }
  out += '"';
  return out;
}

std::string toJson(const JsonObject& object) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : object) {
    if (!first) out += ',';
    first = false;
    out += jsonQuote(key);
    out += ':';
    if (const bool* b = std::get_if<bool>(&value)) {
      out += *b ? "true" : "false";
    } else {
      out += jsonQuote(std::get<std::string>(value));
    }
  }
  out += "}\n";
  return out;
}

void writeJSON(HttpResponse& res, HttpStatus status, const JsonObject& value) {
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.result(status);
  res.body() = toJson(value);
}

void writePlainError(HttpResponse& res, std::string_view message, HttpStatus status) {
  res.erase(http::field::content_length);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.result(status);
  res.body().assign(message.data(), message.size());
  res.body() += '\n';
}

// ---------------------------------------------------------------------------------------------
// Handler chain

namespace {

// The path of a request target: origin form "/p?q", absolute form "http://h/p?q", or as is
// ("*").
std::string_view targetPath(std::string_view target) {
  if (target.empty() || target[0] != '/') {
    const size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return target;
    const size_t slash = target.find('/', scheme + 3);
    if (slash == std::string_view::npos) return "/";
    target = target.substr(slash);
  }
  return target.substr(0, target.find('?'));
}

const Route* findRoute(const std::vector<Route>& routes, std::string_view path) {
  for (const Route& r : routes) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

void setCorsHeaders(HttpResponse& res) {
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::access_control_allow_methods, "GET, OPTIONS");
  res.set(http::field::access_control_allow_headers, "Content-Type");
}

bool isPreflight(const HttpRequest& req) { return req.method_string() == "OPTIONS"; }

}  // namespace

HttpHandler corsMiddleware(HttpHandler next) {
  return [next = std::move(next)](HttpResponse& res, const HttpRequest& req) {
    setCorsHeaders(res);
    if (isPreflight(req)) {
      res.result(http::status::no_content);
      return;
    }
    next(res, req);
  };
}

HttpHandler routeTable(std::vector<Route> routes) {
  return [routes = std::move(routes)](HttpResponse& res, const HttpRequest& req) {
    const Route* route = findRoute(routes, targetPath(req.target()));
    if (route == nullptr) {
      writePlainError(res, "404 page not found", http::status::not_found);
      return;
    }
    route->handler(res, req);
  };
}

// ---------------------------------------------------------------------------------------------
// Worker pool for handlers that may block

namespace {

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  explicit WorkerPool(size_t maxThreads) : maxThreads_(maxThreads) {}

  void post(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
    if (idle_ == 0 && threads_ < maxThreads_) {
      ++threads_;
      // Workers hold the pool alive; they are detached because a handler stuck in a system call
      // must not hold up shutdown or process exit.
      std::thread([self = shared_from_this()] { self->work(); }).detach();
      return;
    }
    lock.unlock();
    cv_.notify_one();
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (tasks_.empty()) {
        ++idle_;
        // An idle worker leaves after a while, so an idle server keeps no spare threads and
        // wakes for nothing.
        const bool woke = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !tasks_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  const size_t maxThreads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

// Parses a request head into a header and counts and drops the body: handlers never look at
// bodies, so a client cannot make the server hold one. Unlike the stock parser it reports a
// field too long for the header container as an oversized head instead of throwing.
class RequestHeadParser : public http::basic_parser<true> {
 public:
  http::request_header<>& header() { return header_; }

 private:
  using string_view = beast::string_view;

  void on_request_impl(http::verb method, string_view methodText, string_view target,
                       int version, beast::error_code& ec) override {
    try {
      header_.target(target);
      if (method != http::verb::unknown) {
        header_.method(method);
      } else {
        header_.method_string(methodText);
      }
      header_.version(version);
    } catch (const std::length_error&) {
      ec = http::error::header_limit;
    }
  }
  void on_response_impl(int, string_view, int, beast::error_code& ec) override {
    ec = http::error::bad_status;  // never called for requests
  }
  void on_field_impl(http::field name, string_view nameText, string_view value,
                     beast::error_code& ec) override {
    // The container stores lengths in 16 bits.
    constexpr size_t kMaxPart = 65535 - 2;
    if (nameText.size() > kMaxPart || value.size() > kMaxPart) {
      ec = http::error::header_limit;
      return;
    }
    header_.insert(name, nameText, value);
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(string_view body, beast::error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  http::request_header<> header_;
};

// A parse failure of the request itself, as opposed to the connection ending or timing out.
bool isMalformedRequest(const beast::error_code& ec) {
  static const auto& httpCategory = http::make_error_code(http::error::bad_method).category();
  return ec && ec.category() == httpCategory && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

constexpr std::uint32_t kHeaderLimit = 80 * 1024;
constexpr std::uint64_t kBodyLimit = 1024 * 1024;
constexpr auto kReadTimeout = std::chrono::seconds(15);
constexpr auto kWriteTimeout = std::chrono::seconds(15);
constexpr auto kLingerTimeout = std::chrono::seconds(2);
constexpr auto kUnwindTimeout = std::chrono::seconds(1);
constexpr std::size_t kLingerLimit = 4 * 1024 * 1024;
constexpr size_t kMaxConnections = 8192;
constexpr size_t kMaxHandlerThreads = 64;
constexpr int kNetworkThreads = 2;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Server and connections

class Session;

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(Platform& platform, ServerOptions options)
      : platform_(platform),
        options_(std::move(options)),
        chain_(corsMiddleware(routeTable(options_.routes))),
        acceptor_(ioc_),
        workers_(std::make_shared<WorkerPool>(kMaxHandlerThreads)) {}

  Error bind();
  void serve();  // runs the network threads until shutdown
  void shutdown(std::chrono::milliseconds timeout);
  uint16_t port() const { return port_.load(); }
  std::string address() const { return options_.host + ":" + std::to_string(port()); }

  // Connection bookkeeping, called on the network threads.
  void connectionOpened(const std::shared_ptr<Session>& s);
  void connectionClosed(Session* s);
  bool draining() const { return draining_.load(); }

  Platform& platform() { return platform_; }
  const HttpHandler& chain() const { return chain_; }
  const std::vector<Route>& routes() const { return options_.routes; }
  WorkerPool& workers() { return *workers_; }

 private:
  void accept();
  void runNetwork();
  void onAccept(beast::error_code ec, tcp::socket socket);
  void beginShutdown();
  void closeAllConnections();
  std::vector<std::shared_ptr<Session>> openConnections();

  Platform& platform_;
  ServerOptions options_;
  HttpHandler chain_;
  asio::io_context ioc_{kNetworkThreads};
  tcp::acceptor acceptor_;
  std::shared_ptr<WorkerPool> workers_;
  std::atomic<uint16_t> port_{0};
  std::atomic<bool> draining_{false};
  std::atomic<bool> serving_{false};

  std::mutex connMu_;
  std::condition_variable connCv_;
  std::list<std::weak_ptr<Session>> connections_;  // oldest first
  std::unique_ptr<asio::steady_timer> acceptRetry_;
  std::vector<std::thread> extraThreads_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::mutex lifecycleMu_;
  std::condition_variable runFinishedCv_;
  bool stopped_ = false;
  bool runFinished_ = false;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server> server, tcp::socket socket)
      : server_(std::move(server)), stream_(std::move(socket)) {}
  ~Session() {
    if (!closed_) server_->connectionClosed(this);  // dropped without close(): keep the count right
  }

  void start() { asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readRequest(); }); }

  // Closes the connection if it is waiting for a request that has not begun to arrive.
  void closeIfIdle() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->reading_ && self->buffer_.size() == 0 && !(self->parser_ && self->parser_->got_some()))
        self->close();
    });
  }
  // Closes it whatever it is doing (deadline passed, or room needed for a new connection).
  void forceClose() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }
  // Reading with nothing of a request yet, or waiting on a slow client: may be evicted.
  bool evictable() const { return reading_.load(); }

  std::list<std::weak_ptr<Session>>::iterator registryEntry;

 private:
  void readRequest() {
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    reading_ = true;
    stream_.expires_after(kReadTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->onRead(ec);
                     });
  }

  void onRead(beast::error_code ec) {
    reading_ = false;
    if (closed_) return;
    if (ec == http::error::header_limit) return replyAndClose(http::status::request_header_fields_too_large);
    if (ec == http::error::body_limit) return replyAndClose(http::status::payload_too_large);
    if (isMalformedRequest(ec)) {
      return replyAndClose(http::status::bad_request);
    }
    if (ec) return close();  // end of stream, time-out, reset: nothing to answer

    auto request = std::make_shared<HttpRequest>(std::move(parser_->header()));
    parser_.reset();
    const bool keepAlive = request->keep_alive();
    if (runsInline(*request)) {
      auto res = std::make_shared<HttpResponse>(makeResponseSafely(*request));
      return write(res, keepAlive, request->method() == http::verb::head);
    }
    server_->workers().post([self = shared_from_this(), request, keepAlive] {
      auto res = std::make_shared<HttpResponse>(self->makeResponseSafely(*request));
      asio::post(self->stream_.get_executor(), [self, res, request, keepAlive] {
        self->write(res, keepAlive, request->method() == http::verb::head);
      });
    });
  }

  // Pre-flights and paths without a route never touch the platform.
  bool runsInline(const HttpRequest& req) const {
    if (isPreflight(req)) return true;
    return findRoute(server_->routes(), targetPath(req.target())) == nullptr;
  }

  // A handler that throws (out of memory, say) costs its request a 500, not the process.
  HttpResponse makeResponseSafely(const HttpRequest& req) {
    try {
      return makeResponse(req);
    } catch (...) {
      HttpResponse res;
      res.version(11);
      writePlainError(res, "500 Internal Server Error", http::status::internal_server_error);
      return res;
    }
  }

  HttpResponse makeResponse(const HttpRequest& req) {
    HttpResponse res;
    res.version(req.version() == 10 ? 10 : 11);
    server_->chain()(res, req);
    return res;
  }

  void replyAndClose(http::status status) {
    auto res = std::make_shared<HttpResponse>();
    res->version(11);
    std::string text = std::to_string(static_cast<unsigned>(status)) + " " +
                       std::string(http::obsolete_reason(status));
    writePlainError(*res, text, status);
    write(res, false, false, /*linger=*/true);
  }

  void write(const std::shared_ptr<HttpResponse>& res, bool keepAlive, bool headRequest,
             bool linger = false) {
    if (closed_) return;
    keepAlive = keepAlive && !server_->draining();
    res->keep_alive(keepAlive);
    const unsigned code = res->result_int();
    // 1xx, 204 and 304 answers carry no body and no Content-Length.
    if (code == 204 || code == 304 || code < 200) {
      res->body().clear();
      res->erase(http::field::content_length);
    } else {
      res->prepare_payload();
      if (headRequest) res->body().clear();  // the length stays: it describes the GET answer
    }
    stream_.expires_after(kWriteTimeout);
    // A HEAD answer's body is empty, so the serializer writes the head alone.
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res, keepAlive, linger](beast::error_code ec,
                                                                         std::size_t) {
                        if (!ec && linger) return self->lingerThenClose();
                        if (ec || !keepAlive) return self->close();
                        self->readRequest();
                      });
  }

  // After an error answer the client may still be sending the rest of its request. Closing with
  // unread data would reset the connection and could destroy the answer before the client reads
  // it, so the sending side is shut first and the remainder drained for a short while.
  void lingerThenClose() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTimeout);
    drainSome(0);
  }

  void drainSome(std::size_t drained) {
    if (closed_ || drained > kLingerLimit) return close();
    if (!drain_) drain_ = std::make_unique<std::array<char, 4096>>();
    stream_.async_read_some(asio::buffer(*drain_), [self = shared_from_this(), drained](
                                                       beast::error_code ec, std::size_t n) {
      if (ec) return self->close();
      self->drainSome(drained + n);
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    reading_ = false;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
    server_->connectionClosed(this);
  }

  std::shared_ptr<Server> server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestHeadParser> parser_;
  std::atomic<bool> reading_{false};
  std::unique_ptr<std::array<char, 4096>> drain_;
  bool closed_ = false;
};

Error Server::bind() {
  beast::error_code ec;
  const auto address = asio::ip::make_address(options_.host, ec);
  if (ec) return Error::System(ec.value(), "listen tcp " + options_.host + ": invalid address");
  const tcp::endpoint endpoint(address, options_.port);
  const std::string where = "listen tcp " + options_.host + ":" + std::to_string(options_.port);

  auto fail = [&](const char* step) {
    const uint32_t code = static_cast<uint32_t>(ec.value());
    beast::error_code ignored;
    acceptor_.close(ignored);
    return errorf("%s: %s: %w", where, step,
                  Error::System(code, platform_.systemErrorText(code)));
  };
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
#ifdef _WIN32
  // Without exclusive use a second process could bind the same port beside us; with it, the
  // second bind fails with WSAEADDRINUSE and the port decides which process serves.
  useExclusiveAddress(acceptor_, ec);
  if (ec) return fail("setsockopt");
#else
  // Lets a restarted server bind while old connections linger in TIME_WAIT; on POSIX systems
  // this never allows two listeners on one port.
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
#endif
  acceptor_.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  port_ = acceptor_.local_endpoint(ec).port();
  return {};
}

void Server::serve() {
  {
    std::lock_guard<std::mutex> lock(lifecycleMu_);
    if (stopped_) return;
    serving_ = true;
    // Keeps the network threads alive while the only pending work is a handler on a worker.
    work_.emplace(ioc_.get_executor());
    accept();
    for (int i = 1; i < kNetworkThreads; ++i) extraThreads_.emplace_back([this] { runNetwork(); });
  }
  runNetwork();
  std::lock_guard<std::mutex> lock(lifecycleMu_);
  runFinished_ = true;
  runFinishedCv_.notify_all();
}

// An exception escaping a completion handler ends only the connection it belonged to (its
// session is destroyed with the handler); the network thread goes on serving the others.
void Server::runNetwork() {
  for (;;) {
    try {
      ioc_.run();
      return;
    } catch (...) {
    }
  }
}

void Server::accept() {
  acceptor_.async_accept(asio::make_strand(ioc_),
                         [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                           self->onAccept(ec, std::move(socket));
                         });
}

void Server::onAccept(beast::error_code ec, tcp::socket socket) {
  if (!acceptor_.is_open() || draining_) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    // Out of descriptors or memory, or a connection reset before it was accepted: try again
    // shortly instead of spinning or giving up on serving.
    acceptRetry_ = std::make_unique<asio::steady_timer>(ioc_, std::chrono::milliseconds(50));
    acceptRetry_->async_wait([self = shared_from_this()](beast::error_code) { self->accept(); });
    return;
  }
  auto session = std::make_shared<Session>(shared_from_this(), std::move(socket));
  connectionOpened(session);
  session->start();
  accept();
}

void Server::connectionOpened(const std::shared_ptr<Session>& s) {
  std::shared_ptr<Session> evict;
  {
    std::lock_guard<std::mutex> lock(connMu_);
    if (connections_.size() >= kMaxConnections) {
      for (auto& weak : connections_) {
        auto candidate = weak.lock();
        if (candidate && candidate->evictable()) {
          evict = std::move(candidate);
          break;
        }
      }
    }
    connections_.push_back(s);
    s->registryEntry = std::prev(connections_.end());
  }
  if (evict) evict->forceClose();
}

void Server::connectionClosed(Session* s) {
  {
    std::lock_guard<std::mutex> lock(connMu_);
    connections_.erase(s->registryEntry);
  }
  connCv_.notify_all();
}

void Server::beginShutdown() {
  draining_ = true;
  connCv_.notify_all();  // with no connections open there is nothing left to wait for
  beast::error_code ignored;
  acceptor_.close(ignored);
  if (acceptRetry_) acceptRetry_->cancel();
  for (auto& s : openConnections()) s->closeIfIdle();
}

// A copy, so that sessions can be closed (which takes connMu_) while iterating.
std::vector<std::shared_ptr<Session>> Server::openConnections() {
  std::vector<std::shared_ptr<Session>> open;
  std::lock_guard<std::mutex> lock(connMu_);
  for (auto& weak : connections_) {
    if (auto s = weak.lock()) open.push_back(std::move(s));
  }
  return open;
}

void Server::closeAllConnections() {
  for (auto& s : openConnections()) s->forceClose();
}

void Server::shutdown(std::chrono::milliseconds timeout) {
  {
    std::lock_guard<std::mutex> lock(lifecycleMu_);
    if (stopped_) return;
    stopped_ = true;
    if (!serving_) {
      beast::error_code ignored;
      acceptor_.close(ignored);
      return;
    }
  }
  asio::post(ioc_, [self = shared_from_this()] { self->beginShutdown(); });
  {
    std::unique_lock<std::mutex> lock(connMu_);
    connCv_.wait_for(lock, timeout, [&] { return draining_ && connections_.empty(); });
  }
  // Past the deadline whatever is still open is cut; a handler still running on a worker
  // finishes on its own and its answer is dropped. Once the cut connections have unwound, the
  // network threads run out of work and return.
  asio::post(ioc_, [self = shared_from_this()] { self->closeAllConnections(); });
  work_.reset();
  {
    std::unique_lock<std::mutex> lock(lifecycleMu_);
    if (!runFinishedCv_.wait_for(lock, kUnwindTimeout, [&] { return runFinished_; })) {
      lock.unlock();
      ioc_.stop();
    }
  }
  for (auto& t : extraThreads_) {
    if (t.joinable()) t.join();
  }
}

// ---------------------------------------------------------------------------------------------
// Public API

std::shared_ptr<Server> newServer(Platform& platform, ServerOptions options) {
  return std::make_shared<Server>(platform, std::move(options));
}

std::shared_ptr<Server> newServer(Platform& platform) {
  return newServer(platform, ServerOptions{listenHost, listenPort, productRoutes(platform)});
}

void serveAsync(std::shared_ptr<Server> server, std::shared_ptr<Channel<Error>> listenResult) {
  Error err = server->bind();
  if (err) {
    listenResult->trySend(std::move(err));
    return;
  }
  listenResult->trySend(Error());
  logf(server->platform(), "listening on %s", server->address());
  server->serve();
}

void shutdownServer(const std::shared_ptr<Server>& server, std::chrono::milliseconds timeout) {
  if (server) server->shutdown(timeout);
}

uint16_t boundPort(const Server& server) { return server.port(); }

}  // namespace qel
