// The HTTP facility behind the detection API.
//
// Connection model: an asynchronous core (Asio + Beast's HTTP parser) with two event loops, each
// normally run by one network thread of its own; a new connection stays on the accepting loop
// unless that loop holds clearly more connections than the other, and lives as a chain of
// asynchronous operations on its own strand, so the thread count does not grow with
// the number of connections. A loop run by one thread wakes no other thread on the path of a
// request: measured with bench/ping, two threads sharing one loop spent a thread wake-up per
// request and held about three quarters of a minimal static server's requests per second on one
// connection; one loop per thread matches it.
//
// Where handlers run. Pre-flights and the router's own answers never touch the platform and are
// computed on the network thread that read the request. A routed request (anything that may touch
// the file system, registry or process table, or launch a program) may block, possibly for
// seconds, so it must not hold up the other connections of its loop. Handing every routed request
// to a worker pool did that, at the price of two thread hand-offs per request (worker wake-up, then
// a post back to the network thread), which held the server at about a third of the static
// server's rate. Instead a routed handler runs on the network thread that read it, and a monitor
// thread watches the loops while handlers run: when one has held its loop for kStuckAfter (2 ms),
// the monitor becomes that loop's new network thread (a stand-in) and starts a fresh monitor; the
// stuck thread leaves the loop when its handler returns. So a fast handler costs nothing extra, and
// a slow one delays the other connections of its loop by at most about 2 ms, once. The monitor
// looks every 2 ms only while handlers are being started, and sleeps without a timer otherwise, so
// an idle server uses no CPU. Past kMaxStrandedThreads stuck threads, and on a thread that no
// longer owns its loop, routed handlers go to the bounded worker pool instead.
//
// Memory per connection. A new connection waits for its first request without a read buffer and
// then reads what has arrived through a per-thread scratch buffer, so a slow client holds only the
// bytes not yet parsed. A connection kept open after an answer waits with a read into its own
// 512-byte inbox, which most requests fit: waiting then costs no re-arming of the readiness
// notification, one system call per request less. Each connection has one timer, armed lazily: an
// operation records its deadline and the timer is re-armed only when it fires early, so steady
// traffic costs no timer system calls and no timer runs except a connection's own deadline.
//
// The protocol side of a connection (parsing with the limits below, refusals, the answer's
// connection rules and its bytes) is a socket-free object, HttpExchange, that the connections and
// answerRequestBytes (the fuzzing entry) both drive.
//
// Bounds (all fixed; there is no configuration):
//   - request head (request line + header fields): 80 KiB, larger -> 431 and close;
//   - request body: read and discarded, at most 1 MiB, larger -> 413 and close;
//   - a malformed request -> 400 and close, after which the rest the client sends is drained
//     for at most 2 s (so the answer is not destroyed by a reset) and the connection closed;
//   - a request must arrive completely within 15 s of the connection becoming ready for it
//     (this also closes idle keep-alive connections after 15 s and starves slow-header clients);
//   - writing an answer must finish within 15 s;
//   - at most 8192 open connections: at the bound the connection that has waited longest for its
//     next request is closed to make room, so a flood of idle or slow clients cannot lock out a
//     real request;
//   - at most 64 threads left inside stuck handlers and 64 worker threads; further blocking
//     requests queue. An idle worker leaves after 30 s.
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
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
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

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Characters written as they are: printable ASCII except the quote, the backslash and the three
// HTML-significant characters.
bool isPlainJsonByte(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (size_t pos = 0; pos < text.size();) {
    size_t plain = pos;
    while (plain < text.size() && isPlainJsonByte(static_cast<unsigned char>(text[plain]))) ++plain;
    out.append(text.data() + pos, plain - pos);
    pos = plain;
    if (pos == text.size()) break;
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
      for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(c >> shift) & 0xF];
      continue;
    }
    appendUtf8(out, c);  // invalid input bytes arrive here as U+FFFD
  }
  out += '"';
}

}  // namespace

std::string jsonQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendJsonString(out, text);
  return out;
}

std::string toJson(const JsonObject& object) {
  std::string out;
  out.reserve(80);
  out += '{';
  bool first = true;
  for (const auto& [key, value] : object) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, key);
    out += ':';
    if (const bool* b = std::get_if<bool>(&value)) {
      out += *b ? "true" : "false";
    } else {
      appendJsonString(out, std::get<std::string>(value));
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
// The protocol of one connection, without sockets or threads

namespace {

constexpr std::uint32_t kHeaderLimit = 80 * 1024;
constexpr std::uint64_t kBodyLimit = 1024 * 1024;
// Room for a head at its limit plus the start of what follows it; a head never needs more, and
// body bytes are dropped as they are parsed, so the input buffer never grows past this.
constexpr std::size_t kInputLimit = kHeaderLimit + 16 * 1024;
// The most one read takes from a socket.
constexpr std::size_t kReadChunk = 16 * 1024;

// Where a network thread reads a socket's bytes before the connection keeps just those.
std::array<char, kReadChunk>& readScratch() {
  thread_local std::array<char, kReadChunk> scratch;
  return scratch;
}

// Parses a request head into a header and counts and drops the body: handlers never look at
// bodies, so a client cannot make the server hold one. Unlike the stock parser it reports a
// field too long for the header container as an oversized head instead of throwing.
class RequestHeadParser : public http::basic_parser<true> {
 public:
  RequestHeadParser() {
    header_limit(kHeaderLimit);
    body_limit(kBodyLimit);
    eager(true);
  }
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

// Feeds received bytes to the request parser and tells the connection what to do next.
// Pipelined requests stay in the input buffer until their turn.
class HttpExchange {
 public:
  enum class Step {
    kNeedMore,  // read more bytes (or, at the end of the stream, close without an answer)
    kRequest,   // takeRequest() holds a complete request
    kReject,    // answer rejectStatus() and close: malformed or over a limit
  };

  HttpExchange() : input_(kInputLimit) { parser_.emplace(); }

  // How many more bytes the input buffer takes.
  size_t room() const { return input_.max_size() - input_.size(); }
  // Keeps received bytes (at most room()). The buffer holds only what is not parsed yet, so a
  // connection that waits for its next request holds no input memory beyond its capacity.
  void append(const char* bytes, size_t n) {
    std::memcpy(input_.prepare(n).data(), bytes, n);
    input_.commit(n);
  }

  Step advance() {
    while (input_.size() > 0) {
      beast::error_code ec;
      const size_t used = parser_->put(input_.data(), ec);
      input_.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) return reject(ec);
      if (parser_->is_done()) return Step::kRequest;
      if (used == 0) break;
    }
    if (parser_->is_done()) return Step::kRequest;
    // Only an unfinished chunk line can fill the buffer: a head is refused at its own limit.
    if (input_.size() >= input_.max_size()) return reject(http::error::bad_chunk);
    return Step::kNeedMore;
  }

  // The request just parsed; parsing starts over for the next one.
  HttpRequest takeRequest() {
    HttpRequest request(std::move(parser_->header()));
    parser_.emplace();
    return request;
  }

  http::status rejectStatus() const { return rejectStatus_; }

  // Nothing of a next request has arrived.
  bool idle() const { return input_.size() == 0 && !parser_->got_some(); }


 private:
  Step reject(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      rejectStatus_ = http::status::request_header_fields_too_large;
    } else if (ec == http::error::body_limit) {
      rejectStatus_ = http::status::payload_too_large;
    } else {
      rejectStatus_ = http::status::bad_request;
    }
    return Step::kReject;
  }

  beast::flat_buffer input_;
  std::optional<RequestHeadParser> parser_;
  http::status rejectStatus_ = http::status::bad_request;
};

// Handlers the handler chain sends to a thread that may block: every routed request except a
// pre-flight. The router's not-found answer and pre-flights never touch the platform.
bool mayBlock(const std::vector<Route>& routes, const HttpRequest& req) {
  return !isPreflight(req) && findRoute(routes, targetPath(req.target())) != nullptr;
}

// The handler chain's answer. A handler that throws (out of memory, say) costs its request a 500,
// not the process; the request went through the cross-origin layer, so its answer carries the
// cross-origin headers like every other answer of the chain, and a page can read the failure.
HttpResponse respond(const HttpHandler& chain, const HttpRequest& req) noexcept {
  const unsigned version = req.version() == 10 ? 10 : 11;
  try {
    HttpResponse res;
    res.version(version);
    chain(res, req);
    return res;
  } catch (...) {
    HttpResponse res;
    res.version(version);
    setCorsHeaders(res);
    writePlainError(res, "500 Internal Server Error", http::status::internal_server_error);
    return res;
  }
}

// The answer to a request refused before the handler chain: no cross-origin headers.
HttpResponse rejection(http::status status) {
  HttpResponse res;
  res.version(11);
  std::string text = std::to_string(static_cast<unsigned>(status)) + " " +
                     std::string(http::obsolete_reason(status));
  writePlainError(res, text, status);
  return res;
}

// Applies the connection rules to an answer and writes its bytes to `out`: the Connection
// header for `keepAlive`, no body and no Content-Length on 204 and 304, a Content-Length on every
// other answer, and for HEAD the head alone (with the length of the GET answer). A status below
// 200 cannot be a final answer (and below 100 is no status at all): it is a handler's fault and
// answered as one.
void encodeAnswer(HttpResponse& res, bool keepAlive, bool headRequest, std::string& out) {
  if (res.result_int() < 200) {
    writePlainError(res, "500 Internal Server Error", http::status::internal_server_error);
    res.reason("");
  }
  res.keep_alive(keepAlive);
  const unsigned code = res.result_int();
  const bool bodiless = code == 204 || code == 304;
  if (bodiless) {
    res.body().clear();
    res.erase(http::field::content_length);
  } else {
    res.content_length(res.body().size());
  }
  const std::string_view reason = res.reason();
  out.clear();
  out.reserve(128 + res.body().size());
  out += res.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char digits[4] = {static_cast<char>('0' + code / 100 % 10), static_cast<char>('0' + code / 10 % 10),
                    static_cast<char>('0' + code % 10), ' '};
  out.append(digits, 4);
  out += reason;
  out += "\r\n";
  for (const auto& field : res) {
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  out += "\r\n";
  if (!bodiless && !headRequest) out += res.body();
}

constexpr auto kReadTimeout = std::chrono::seconds(15);
constexpr auto kWriteTimeout = std::chrono::seconds(15);
constexpr auto kLingerTimeout = std::chrono::seconds(2);
constexpr auto kUnwindTimeout = std::chrono::milliseconds(500);
constexpr std::size_t kLingerLimit = 4 * 1024 * 1024;
constexpr size_t kMaxConnections = 8192;
constexpr size_t kMaxWorkerThreads = 64;
// Threads left inside stuck handlers after a stand-in took their loop over; at the bound, routed
// handlers go to the workers instead.
constexpr size_t kMaxStrandedThreads = 64;
// How long a routed handler may hold its loop before a stand-in takes the loop over.
constexpr auto kStuckAfter = std::chrono::milliseconds(2);
constexpr auto kWorkerIdleTime = std::chrono::seconds(30);
constexpr int kNetworkThreads = 2;

// ---------------------------------------------------------------------------------------------
// Worker pool for handlers that may block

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
        const bool woke = cv_.wait_for(lock, kWorkerIdleTime, [&] { return !tasks_.empty(); });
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

}  // namespace

// ---------------------------------------------------------------------------------------------
// Server and connections

class Session;

// One event loop and the thread that runs it (its owner). Normally the owner runs it alone, so
// nothing on the path of a request wakes another thread.
struct NetworkLoop {
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<uint64_t> owner{0};  // the runner token of the owning thread
  // Steady-clock nanoseconds at which the owner entered a routed handler; 0 when it is in none.
  std::atomic<int64_t> handlerSince{0};
  std::atomic<int> connections{0};  // open connections on this loop
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(Platform& platform, ServerOptions options)
      : platform_(platform),
        options_(std::move(options)),
        chain_(corsMiddleware(routeTable(options_.routes))),
        acceptor_(std::in_place, *loops_[0].ioc),
        workers_(std::make_shared<WorkerPool>(kMaxWorkerThreads)) {}

  Error bind();
  // Runs the network threads and returns once serving is over: after shutdown, when every network
  // thread has returned or has been left to finish a stuck handler on its own.
  void serve();
  void shutdown(std::chrono::milliseconds timeout);
  uint16_t port() const { return port_.load(); }
  std::string address() const { return options_.host + ":" + std::to_string(port()); }

  // Connection bookkeeping, called on the network threads.
  void connectionOpened(const std::shared_ptr<Session>& s);
  void connectionClosed(Session* s);
  bool draining() const { return draining_.load(); }

  Platform& platform() { return platform_; }
  void workerTaskStarted() { workerTasks_.fetch_add(1); }
  void workerTaskDone();
  const HttpHandler& chain() const { return chain_; }
  const std::vector<Route>& routes() const { return options_.routes; }
  WorkerPool& workers() { return *workers_; }

  // Runs a routed handler on the calling network thread when it owns `loop` and a stand-in could
  // take the loop over should the handler get stuck; answers false when the handler must go to a
  // worker instead.
  template <class Handler>
  bool runOnNetworkThread(NetworkLoop& loop, Handler&& handler) {
    if (tlsRunnerToken == 0 || loop.owner.load(std::memory_order_acquire) != tlsRunnerToken ||
        strandedThreads_.load(std::memory_order_relaxed) >= kMaxStrandedThreads) {
      return false;
    }
    const int64_t since = steadyNanos();
    loop.handlerSince.store(since, std::memory_order_release);
    handlerEntries_.fetch_add(1, std::memory_order_seq_cst);
    if (monitorSleeping_.load(std::memory_order_seq_cst)) wakeMonitor();
    handler();
    int64_t expected = since;  // unchanged unless a stand-in took the loop over meanwhile
    loop.handlerSince.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    return true;
  }

 private:
  static int64_t steadyNanos() {
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    return ns == 0 ? 1 : ns;
  }
  static uint64_t newRunnerToken() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  void accept();
  NetworkLoop& loopForNextConnection();
  void onAccept(beast::error_code ec, tcp::socket socket, NetworkLoop& loop);
  void beginShutdown();
  void closeAllConnections();
  std::vector<std::shared_ptr<Session>> openConnections();

  void startLoopThread(NetworkLoop& loop);
  void startMonitorThread();
  template <class Body>
  void startThread(Body body);
  void runLoop(NetworkLoop& loop);
  void monitor();
  void wakeMonitor();
  NetworkLoop* stuckLoop();
  bool waitThreadsFor(std::chrono::milliseconds timeout);
  void releaseLoopsLocked();

  // Set on the threads that run a loop; 0 elsewhere.
  static thread_local uint64_t tlsRunnerToken;

  Platform& platform_;
  ServerOptions options_;
  HttpHandler chain_;
  std::array<NetworkLoop, kNetworkThreads> loops_;
  std::optional<tcp::acceptor> acceptor_;
  std::shared_ptr<WorkerPool> workers_;
  std::atomic<int> workerTasks_{0};  // routed requests on the workers
  std::atomic<uint16_t> port_{0};
  std::atomic<bool> draining_{false};
  std::atomic<bool> serving_{false};

  // Stuck-handler monitor.
  std::atomic<uint64_t> handlerEntries_{0};
  std::atomic<bool> monitorSleeping_{false};
  std::atomic<size_t> strandedThreads_{0};  // former owners still inside a handler
  std::mutex monitorMu_;
  std::condition_variable monitorCv_;
  bool monitorStop_ = false;  // under monitorMu_

  std::mutex connMu_;
  std::condition_variable connCv_;
  std::list<std::weak_ptr<Session>> connections_;  // oldest first
  std::unique_ptr<asio::steady_timer> acceptRetry_;

  std::mutex lifecycleMu_;
  std::condition_variable lifecycleCv_;
  int threadsRunning_ = 0;  // loop runners and the monitor
  bool stopped_ = false;
  bool servingOver_ = false;
  bool loopsReleased_ = false;
};

thread_local uint64_t Server::tlsRunnerToken = 0;

// One connection. Everything but the atomics runs on the connection's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server> server, NetworkLoop& loop, tcp::socket socket)
      : server_(std::move(server)),
        loop_(loop),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()) {}
  ~Session() {
    if (!closed_) server_->connectionClosed(this);  // dropped without close(): keep the count right
  }

  void start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      // Reads happen only once the socket has bytes, and must never block the loop.
      self->socket_.non_blocking(true, ec);
      if (ec) return self->close();
      self->readRequest();
    });
  }

  // Closes the connection if it is waiting for a request that has not begun to arrive.
  void closeIfIdle() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      if (self->reading_ && self->exchange_.idle()) self->close();
    });
  }
  // Closes it whatever it is doing (shutdown deadline passed, or room needed for a new
  // connection). The connection ends at once even while its strand is inside a handler: the
  // socket is shut down from here (which leaves the socket object as it is, so it cannot race
  // with the strand's use of it; the lock keeps it from racing with its closing), and the strand
  // closes and releases it when it is next free.
  void forceClose() {
    {
      std::lock_guard<std::mutex> lock(socketMu_);
      beast::error_code ignored;
      if (!closed_) socket_.shutdown(tcp::socket::shutdown_both, ignored);
    }
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
  }
  // Reading with nothing of a request yet, or waiting on a slow client: may be evicted.
  bool evictable() const { return reading_.load(std::memory_order_relaxed); }

  std::list<std::weak_ptr<Session>>::iterator registryEntry;
  NetworkLoop& loop() const { return loop_; }

 private:
  using Clock = std::chrono::steady_clock;

  void readRequest() {
    if (closed_) return;
    if (server_->draining()) return close();  // a draining server takes no further requests
    reading_ = true;
    setDeadline(kReadTimeout);
    advance();
  }

  void advance() {
    switch (exchange_.advance()) {
      case HttpExchange::Step::kNeedMore:
        if (readNow_) {
          // A new connection's first request has often arrived with it: read it at once.
          readNow_ = false;
          beast::error_code ec;
          if (readArrived(exchange_.room(), ec) > 0) return advance();
          if (ec) return close();
        }
        return receive();
      case HttpExchange::Step::kRequest:
        return dispatchRequest(exchange_.takeRequest());
      case HttpExchange::Step::kReject:
        reading_ = false;
        return write(rejection(exchange_.rejectStatus()), false, false, /*linger=*/true);
    }
  }

  // Waits until the socket has bytes (or has ended) without giving it a buffer.
  void waitForBytes(void (Session::*then)(beast::error_code)) {
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this(), then](beast::error_code ec) {
                         (self.get()->*then)(ec);
                       });
  }

  // Reads what has arrived into this thread's scratch buffer (the socket is non-blocking) and
  // answers how many bytes; 0 with `ec` clear when nothing was there after all.
  size_t readArrived(size_t limit, beast::error_code& ec) {
    std::array<char, kReadChunk>& scratch = readScratch();
    const size_t n = socket_.read_some(asio::buffer(scratch.data(), std::min(limit, scratch.size())), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    if (n > 0) exchange_.append(scratch.data(), n);
    return n;
  }

  // Waits for the next bytes of a request. A connection that has stayed open after an answer reads
  // them into its inbox: unlike a bare readiness wait, a read lets the event loop try the socket
  // at once and otherwise leaves its readiness registration as it is, so waiting costs no extra
  // system call. Before that (a new connection, a slow client) it waits for readiness without
  // holding a buffer.
  void receive() {
    const size_t room = exchange_.room();
    if (room == 0) return advance();  // the exchange refuses an overfull buffer
    if (!inbox_) return waitForBytes(&Session::onReadable);
    socket_.async_read_some(asio::buffer(inbox_.get(), std::min(room, kInboxSize)),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->onReceived(ec, n);
                            });
  }

  void onReadable(beast::error_code ec) {
    if (closed_) return;
    if (!ec && readArrived(exchange_.room(), ec) == 0 && !ec) {
      return waitForBytes(&Session::onReadable);
    }
    if (ec) return close();  // end of stream, time-out, reset: nothing (more) to answer
    advance();
  }

  void onReceived(beast::error_code ec, size_t n) {
    if (closed_) return;
    if (ec) return close();  // end of stream, time-out, reset: nothing (more) to answer
    exchange_.append(inbox_.get(), n);
    if (n == kInboxSize && exchange_.room() > 0) {
      // A full inbox: the rest of a longer request is probably there already.
      readArrived(exchange_.room(), ec);
      if (ec) return close();
    }
    advance();
  }

  void dispatchRequest(HttpRequest req) {
    reading_ = false;
    clearDeadline();
    const bool keepAlive = req.keep_alive();
    const bool headRequest = req.method() == http::verb::head;
    if (!mayBlock(server_->routes(), req)) {
      return write(respond(server_->chain(), req), keepAlive, headRequest);
    }
    std::optional<HttpResponse> res;
    if (server_->runOnNetworkThread(loop_, [&] { res.emplace(respond(server_->chain(), req)); })) {
      return write(std::move(*res), keepAlive, headRequest);
    }
    server_->workerTaskStarted();
    server_->workers().post(
        [self = shared_from_this(), req = std::move(req), keepAlive, headRequest]() mutable {
          HttpResponse res = respond(self->server_->chain(), req);
          std::shared_ptr<Server> server = self->server_;
          {
            auto strand = self->socket_.get_executor();
            asio::post(strand, [self = std::move(self), res = std::move(res), keepAlive,
                                headRequest]() mutable {
              self->write(std::move(res), keepAlive, headRequest);
            });
          }
          // Nothing of the connection is held here any more: the loops may be released.
          server->workerTaskDone();
        });
  }

  void write(HttpResponse res, bool keepAlive, bool headRequest, bool linger = false) {
    if (closed_) return;
    keepAlive = keepAlive && !server_->draining();
    encodeAnswer(res, keepAlive, headRequest, out_);
    setDeadline(kWriteTimeout);
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this(), keepAlive, linger](beast::error_code ec, size_t) {
                        if (self->closed_) return;
                        if (!ec && linger) return self->lingerThenClose();
                        if (ec || !keepAlive) return self->close();
                        self->keepOpen();
                        self->readRequest();
                      });
  }

  // Set up once a connection stays open after its first answer. Answers go out in one write each,
  // and later ones (pipelined, or following an answer not yet acknowledged) must not wait for
  // acknowledgements; the first answer has nothing in flight before it, so a connection that
  // closes after one answer never needs the option. Its inbox serves the requests that follow.
  void keepOpen() {
    if (inbox_) return;
    inbox_ = std::make_unique<char[]>(kInboxSize);
    beast::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
  }

  // After an error answer the client may still be sending the rest of its request. Closing with
  // unread data would reset the connection and could destroy the answer before the client reads
  // it, so the sending side is shut first and the remainder drained for a short while.
  void lingerThenClose() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    setDeadline(kLingerTimeout);
    drainSome(0);
  }

  void drainSome(size_t drained) {
    if (closed_ || drained > kLingerLimit) return close();
    drained_ = drained;
    waitForBytes(&Session::onDrainable);
  }

  void onDrainable(beast::error_code ec) {
    if (closed_) return;
    size_t n = 0;
    if (!ec) n = socket_.read_some(asio::buffer(readScratch()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    if (ec) return close();
    drainSome(drained_ + n);
  }

  // The deadline of the operation in progress. The timer is armed only when none is pending; it
  // checks the deadline when it fires and is armed again for the rest, if any.
  void setDeadline(Clock::duration timeout) {
    deadline_ = Clock::now() + timeout;
    if (!timerArmed_) armTimer();
  }
  void clearDeadline() { deadline_ = Clock::time_point::max(); }

  void armTimer() {
    timerArmed_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](beast::error_code) { self->onTimer(); });
  }

  void onTimer() {
    timerArmed_ = false;
    if (closed_ || deadline_ == Clock::time_point::max()) return;
    if (Clock::now() >= deadline_) return close();
    armTimer();
  }

  void close() {
    if (closed_) return;
    {
      std::lock_guard<std::mutex> lock(socketMu_);
      closed_ = true;
      beast::error_code ignored;
      socket_.close(ignored);
    }
    reading_ = false;
    timer_.cancel();
    server_->connectionClosed(this);
  }

  std::shared_ptr<Server> server_;
  NetworkLoop& loop_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  HttpExchange exchange_;
  std::string out_;  // the answer being written
  size_t drained_ = 0;  // bytes dropped after a refusal
  bool readNow_ = true;  // the first read is tried before waiting
  // Most requests fit; a longer one is read on from the socket when this fills. Small, because
  // every connection kept open holds one while it waits.
  static constexpr size_t kInboxSize = 512;
  std::unique_ptr<char[]> inbox_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::atomic<bool> reading_{false};
  bool timerArmed_ = false;
  std::mutex socketMu_;  // closing the socket against shutting it down from another thread
  bool closed_ = false;  // written on the strand under socketMu_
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
    acceptor_->close(ignored);
    return errorf("%s: %s: %w", where, step,
                  Error::System(code, platform_.systemErrorText(code)));
  };
  acceptor_->open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
#ifdef _WIN32
  // Without exclusive use a second process could bind the same port beside us; with it, the
  // second bind fails with WSAEADDRINUSE and the port decides which process serves.
  useExclusiveAddress(*acceptor_, ec);
  if (ec) return fail("setsockopt");
#else
  // Lets a restarted server bind while old connections linger in TIME_WAIT; on POSIX systems
  // this never allows two listeners on one port.
  acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
#endif
  acceptor_->bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  port_ = acceptor_->local_endpoint(ec).port();
  return {};
}

// The network threads and the monitor are separate from the serving thread and hold the server
// alive: one may be inside a routed handler that never returns, and neither shutdown nor the
// serving thread's owner may wait for it.
void Server::serve() {
  std::unique_lock<std::mutex> lock(lifecycleMu_);
  if (stopped_) return;
  serving_ = true;
  for (NetworkLoop& loop : loops_) {
    // Keeps a loop running while the only pending work is a handler on a worker.
    loop.work.emplace(loop.ioc->get_executor());
    loop.owner = newRunnerToken();
  }
  accept();
  for (NetworkLoop& loop : loops_) startLoopThread(loop);
  startMonitorThread();
  lifecycleCv_.wait(lock, [&] { return servingOver_; });
}

// Threads are counted while they run, and hold the server alive. Called with lifecycleMu_ held.
template <class Body>
void Server::startThread(Body body) {
  ++threadsRunning_;
  std::thread([self = shared_from_this(), body] {
    body(*self);
    std::lock_guard<std::mutex> done(self->lifecycleMu_);
    --self->threadsRunning_;
    self->releaseLoopsLocked();
    self->lifecycleCv_.notify_all();
  }).detach();
}

void Server::startLoopThread(NetworkLoop& loop) {
  startThread([&loop](Server& server) {
    tlsRunnerToken = loop.owner.load();
    server.runLoop(loop);
  });
}

void Server::startMonitorThread() {
  startThread([](Server& server) { server.monitor(); });
}

// Runs the loop for as long as this thread owns it. An exception escaping a completion handler
// ends only the connection it belonged to (its session is destroyed with the handler).
void Server::runLoop(NetworkLoop& loop) {
  while (loop.owner.load(std::memory_order_acquire) == tlsRunnerToken) {
    try {
      if (loop.ioc->run_one() == 0) break;  // stopped, or out of work after shutdown
    } catch (...) {
    }
  }
  if (loop.owner.load(std::memory_order_acquire) != tlsRunnerToken) {
    // A stand-in took the loop over while this thread was stuck in a handler. Work this thread
    // queued while finishing that request waits in the loop: wake the new owner for it.
    strandedThreads_.fetch_sub(1, std::memory_order_relaxed);
    asio::post(*loop.ioc, [] {});
  }
  tlsRunnerToken = 0;
}

// Watches the owners of the loops while routed handlers run. A handler that has kept its loop's
// owner for kStuckAfter makes this thread the loop's new owner (a stand-in), and a new monitor
// thread takes over the watch; the stuck thread leaves the loop when its handler returns. With no
// handler running and none started since the last look, the monitor sleeps until one starts, so
// an idle server has no timer.
void Server::monitor() {
  std::unique_lock<std::mutex> lock(monitorMu_);
  uint64_t seen = handlerEntries_.load();
  while (!monitorStop_) {
    // Quiet: no handler is running and none started during the last look. Under steady traffic
    // the monitor keeps looking, so handlers rarely pay for waking it.
    const bool quiet = handlerEntries_.load() == seen &&
                       std::none_of(loops_.begin(), loops_.end(), [](const NetworkLoop& l) {
                         return l.handlerSince.load() != 0;
                       });
    if (quiet) {
      monitorSleeping_.store(true, std::memory_order_seq_cst);
      if (handlerEntries_.load(std::memory_order_seq_cst) == seen) {
        monitorCv_.wait(lock, [&] { return !monitorSleeping_.load() || monitorStop_; });
      }
      monitorSleeping_.store(false);
    } else {
      seen = handlerEntries_.load();
      monitorCv_.wait_for(lock, kStuckAfter);
    }
    if (monitorStop_) return;
    NetworkLoop* stuck = stuckLoop();
    if (stuck == nullptr) continue;
    lock.unlock();
    {
      std::lock_guard<std::mutex> lifecycle(lifecycleMu_);
      // A stuck loop needs its stand-in while shutdown drains too (it closes the loop's idle
      // connections and finishes its other requests); only once serving is over is there nothing
      // left to run. The loops outlive this thread: they are released only when no thread runs.
      if (servingOver_) return;
      strandedThreads_.fetch_add(1, std::memory_order_relaxed);
      tlsRunnerToken = newRunnerToken();
      stuck->handlerSince.store(0, std::memory_order_release);
      stuck->owner.store(tlsRunnerToken, std::memory_order_release);
      startMonitorThread();
    }
    runLoop(*stuck);
    return;
  }
}

void Server::wakeMonitor() {
  std::lock_guard<std::mutex> lock(monitorMu_);
  monitorSleeping_.store(false);
  monitorCv_.notify_one();
}

// Not bounded by kMaxStrandedThreads: a handler that entered just before the bound was reached
// must still get its loop a stand-in. The bound is applied where handlers enter, so it is passed
// by at most one thread per loop.
NetworkLoop* Server::stuckLoop() {
  const int64_t now = steadyNanos();
  for (NetworkLoop& loop : loops_) {
    const int64_t since = loop.handlerSince.load(std::memory_order_acquire);
    if (since != 0 && now - since >= std::chrono::nanoseconds(kStuckAfter).count()) return &loop;
  }
  return nullptr;
}

bool Server::waitThreadsFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(lifecycleMu_);
  return lifecycleCv_.wait_for(lock, timeout, [&] { return threadsRunning_ == 0; });
}

void Server::accept() {
  NetworkLoop& loop = loopForNextConnection();
  acceptor_->async_accept(asio::make_strand(*loop.ioc), [self = shared_from_this(), &loop](
                                                          beast::error_code ec, tcp::socket s) {
    self->onAccept(ec, std::move(s), loop);
  });
}

// A new connection stays on the accepting loop, which reads its first request without waking
// another thread, unless that loop already holds clearly more connections than another; so one
// client opening a connection per request is served by one thread, and many clients spread.
NetworkLoop& Server::loopForNextConnection() {
  constexpr int kImbalance = 2;
  const int home = loops_[0].connections.load(std::memory_order_relaxed);
  for (NetworkLoop& loop : loops_) {
    if (home - loop.connections.load(std::memory_order_relaxed) >= kImbalance) return loop;
  }
  return loops_[0];
}

void Server::onAccept(beast::error_code ec, tcp::socket socket, NetworkLoop& loop) {
  if (!acceptor_->is_open() || draining_) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    // Out of descriptors or memory, or a connection reset before it was accepted: try again
    // shortly instead of spinning or giving up on serving.
    acceptRetry_ = std::make_unique<asio::steady_timer>(
        *loops_[0].ioc, std::chrono::milliseconds(50));
    acceptRetry_->async_wait([self = shared_from_this()](beast::error_code) { self->accept(); });
    return;
  }
  auto session = std::make_shared<Session>(shared_from_this(), loop, std::move(socket));
  connectionOpened(session);
  // The next accept is issued first: starting a session on this loop may run its first request,
  // and a handler that gets stuck there must not stop the accepting.
  accept();
  session->start();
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
  s->loop().connections.fetch_add(1, std::memory_order_relaxed);
  if (evict) evict->forceClose();
}

void Server::connectionClosed(Session* s) {
  {
    std::lock_guard<std::mutex> lock(connMu_);
    connections_.erase(s->registryEntry);
  }
  s->loop().connections.fetch_sub(1, std::memory_order_relaxed);
  connCv_.notify_all();
}

// Runs on loop 0, which owns the acceptor.
void Server::beginShutdown() {
  draining_ = true;
  connCv_.notify_all();  // with no connections open there is nothing left to wait for
  beast::error_code ignored;
  acceptor_->close(ignored);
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
      acceptor_->close(ignored);
      return;
    }
  }
  asio::post(*loops_[0].ioc, [self = shared_from_this()] { self->beginShutdown(); });
  {
    std::unique_lock<std::mutex> lock(connMu_);
    connCv_.wait_for(lock, timeout, [&] { return draining_ && connections_.empty(); });
  }
  // Past the deadline whatever is still open is cut; a handler still running finishes on its own
  // and its answer is dropped. Once the cut connections have unwound, the loops run out of work
  // and their threads return; a connection whose handler is stuck keeps its timer, so the loops
  // are stopped after a short while, and a thread stuck in a handler is left behind.
  closeAllConnections();
  {
    std::lock_guard<std::mutex> lock(monitorMu_);
    monitorStop_ = true;
    monitorSleeping_ = false;
  }
  monitorCv_.notify_all();
  for (NetworkLoop& loop : loops_) {
    asio::post(*loop.ioc, [&loop] { loop.work.reset(); });
  }
  if (!waitThreadsFor(kUnwindTimeout)) {
    for (NetworkLoop& loop : loops_) loop.ioc->stop();
    waitThreadsFor(kUnwindTimeout);
  }
  std::lock_guard<std::mutex> lock(lifecycleMu_);
  servingOver_ = true;
  releaseLoopsLocked();
  lifecycleCv_.notify_all();
}

void Server::workerTaskDone() {
  if (workerTasks_.fetch_sub(1) != 1) return;
  std::lock_guard<std::mutex> lock(lifecycleMu_);
  releaseLoopsLocked();
}

// After shutdown, once no thread runs a loop and no worker holds a connection: destroys the
// acceptor and the loops, and with them every handler still queued (stopped loops keep theirs).
// Those handlers hold the connections, and the connections hold the server; without this the
// server would keep itself alive. Called with lifecycleMu_ held.
void Server::releaseLoopsLocked() {
  if (!stopped_ || !servingOver_ || loopsReleased_ || threadsRunning_ != 0 ||
      workerTasks_.load() != 0) {
    return;
  }
  loopsReleased_ = true;
  acceptRetry_.reset();
  acceptor_.reset();
  for (NetworkLoop& loop : loops_) {
    loop.work.reset();
    loop.ioc.reset();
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

std::vector<std::string> answerRequestBytes(const std::vector<Route>& routes,
                                            std::string_view bytes, size_t readSize) {
  const HttpHandler chain = corsMiddleware(routeTable(routes));
  HttpExchange exchange;
  std::vector<std::string> answers;
  size_t received = 0;
  for (;;) {
    switch (exchange.advance()) {
      case HttpExchange::Step::kNeedMore: {
        if (received == bytes.size()) return answers;  // end of stream
        size_t n = std::min({exchange.room(), bytes.size() - received, kReadChunk});
        if (readSize != 0) n = std::min(n, readSize);
        exchange.append(bytes.data() + received, n);
        received += n;
        break;
      }
      case HttpExchange::Step::kRequest: {
        const HttpRequest req = exchange.takeRequest();
        const bool keepAlive = req.keep_alive();
        HttpResponse res = respond(chain, req);
        encodeAnswer(res, keepAlive, req.method() == http::verb::head, answers.emplace_back());
        if (!keepAlive) return answers;
        break;
      }
      case HttpExchange::Step::kReject: {
        HttpResponse res = rejection(exchange.rejectStatus());
        encodeAnswer(res, false, false, answers.emplace_back());
        return answers;
      }
    }
  }
}

}  // namespace qel
