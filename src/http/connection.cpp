#include "http/connection.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <utility>

#include "http/inbox_read.hpp"

namespace qel {
namespace {

#ifdef MSG_MORE
// A closing answer and its FIN in one segment, rather than two that each cross the network stack
// and are each acknowledged: the bytes wait for the FIN, which the close (or the shutdown before
// lingering) sends in the same turn, with them.
constexpr asio::socket_base::message_flags kSendBeforeFin = MSG_MORE;
#else
constexpr asio::socket_base::message_flags kSendBeforeFin = 0;
#endif

constexpr auto kReadTimeout = std::chrono::seconds(15);
constexpr auto kWriteTimeout = std::chrono::seconds(15);
constexpr auto kLingerTimeout = std::chrono::seconds(2);
constexpr std::size_t kLingerLimit = 4 * 1024 * 1024;

// Where a network thread reads a socket's bytes before the connection keeps just those.
std::array<char, kReadChunk>& readScratch() {
  thread_local std::array<char, kReadChunk> scratch;
  return scratch;
}

// An IPv4 address in dotted decimal, as the system's formatting writes it but without its printf
// machinery, which cost more than the rest of setting up a connection.
std::string dottedDecimal(const asio::ip::address_v4& address) {
  char text[16];
  char* at = text;
  for (const unsigned char byte : address.to_bytes()) {
    if (at != text) *at++ = '.';
    if (byte >= 100) *at++ = static_cast<char>('0' + byte / 100);
    if (byte >= 10) *at++ = static_cast<char>('0' + byte / 10 % 10);
    *at++ = static_cast<char>('0' + byte % 10);
  }
  return std::string(text, at);
}

NetworkEndpoint endpointFrom(const tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  return NetworkEndpoint{address.is_v4() ? dottedDecimal(address.to_v4()) : address.to_string(),
                         endpoint.port()};
}

// Both ends of an accepted connection, from the accept where it told them and otherwise from the
// socket; an end the system cannot report stays empty.
RequestContext connectionEnds(const ConnectionSocket& socket, const AcceptedEnds& accepted) {
  beast::error_code ec;
  RequestContext connection;
  const tcp::endpoint local = accepted.local ? *accepted.local : socket.local_endpoint(ec);
  if (!ec) connection.local = endpointFrom(local);
  ec.clear();
  const tcp::endpoint remote = accepted.remote ? *accepted.remote : socket.remote_endpoint(ec);
  if (!ec) connection.remote = endpointFrom(remote);
  connection.memo = std::make_shared<ConnectionMemo>();
  return connection;
}

}  // namespace

Session::~Session() {
  unwatchDeadline();
  if (!closed_) server_->connectionClosed(this);  // dropped without close(): keep the count right
}

void Session::start(const AcceptedEnds& ends) {
  exchange_.useBudget(server_->headBudget(), std::weak_ptr<HeadBudget::Evictee>(weak_from_this()));
  asio::dispatch(socket_.get_executor(), [self = shared_from_this(), ends] {
    beast::error_code ec;
    // Reads happen only once the socket has bytes, and must never block the loop.
    self->socket_.makeNonBlocking(ec);
    if (ec) return self->close();
    self->connection_ = connectionEnds(self->socket_, ends);
    self->readRequest();
  });
}

void Session::closeIfIdle() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    if (self->reading_ && self->exchange_.idle()) self->close();
  });
}

void Session::forceClose() {
  closing_.store(true, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(socketMu_);
    beast::error_code ignored;
    if (!closed_) socket_.shutdown(tcp::socket::shutdown_both, ignored);
  }
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
}

void Session::readRequest() {
  if (closed_) return;
  if (server_->draining()) return close();  // a draining server takes no further requests
  reading_ = true;
  setDeadline(kReadTimeout);
  advance();
}

void Session::advance() {
  switch (exchange_.step()) {
    case HttpExchange::Step::kNeedMore:
      if (readNow_) {
        // A new connection's first request has often arrived with it: read it at once.
        readNow_ = false;
        beast::error_code ec;
        if (readArrived(exchange_.room(), ec) > 0) return advance();
        if (ec) return close();
#if !defined(_WIN32)
        // The socket was empty just now, and the loop does not wait for readiness before this
        // event ends: the wait for the first bytes need not try to read again.
        waitFirst_ = true;
        if (!inbox_) inbox_ = std::make_unique<char[]>(kInboxSize);
#endif
      }
      return receive();
    case HttpExchange::Step::kRequest:
      return dispatchRequest(exchange_.takeRequest());
    case HttpExchange::Step::kRefuse:
      reading_ = false;
      if (closed_) return;
      exchange_.encodeRefusal();
      // Lingering begins by shutting the sending side, which sends the FIN and the bytes waiting.
      return writeAnswer(/*keepAlive=*/false, /*linger=*/true, /*finFollows=*/true);
  }
}

void Session::waitForBytes(void (Session::*then)(beast::error_code, size_t)) {
  watchDeadline();
#ifdef _WIN32
  // A readiness wait on Windows goes through a select() loop on a thread of its own, whose cost
  // grows with the number of sockets waiting (a flood of idle connections made accepting crawl);
  // a one-byte overlapped read waits on the completion port like every other operation.
  socket_.async_read_some(asio::buffer(&waitByte_, 1),
                          [self = shared_from_this(), then](beast::error_code ec, size_t n) {
                            (self.get()->*then)(ec, n);
                          });
#else
  socket_.async_wait(
      tcp::socket::wait_read,
      [self = shared_from_this(), then](beast::error_code ec) { (self.get()->*then)(ec, 0); });
#endif
}

size_t Session::readArrived(size_t limit, beast::error_code& ec) {
  std::array<char, kReadChunk>& scratch = readScratch();
  const size_t n =
      socket_.read_some(asio::buffer(scratch.data(), std::min(limit, scratch.size())), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (n > 0) exchange_.append(scratch.data(), n);
  return n;
}

void Session::receive() {
  const size_t room = exchange_.room();
  if (room == 0) return advance();  // the exchange refuses an overfull buffer
  // A new connection whose client has begun its request and is slow to finish it waits without
  // the inbox, so that slow clients hold only the bytes they have sent.
  if (!keptOpen_ && !exchange_.idle()) inbox_.reset();
  if (!inbox_) return waitForBytes(&Session::onReadable);
  watchDeadline();
  socket_.async_read_some(
      InboxBuffer(inbox_.get(), std::min(room, kInboxSize), std::exchange(waitFirst_, false)),
      [self = shared_from_this()](beast::error_code ec, size_t n) { self->onReceived(ec, n); });
}

void Session::onReadable(beast::error_code ec, size_t waited) {
  if (closed_) return;
  if (waited > 0) exchange_.append(&waitByte_, waited);
  if (!ec && readArrived(exchange_.room(), ec) + waited == 0 && !ec) {
    return waitForBytes(&Session::onReadable);
  }
  if (ec) return close();  // end of stream, time-out, reset: nothing (more) to answer
  advance();
}

void Session::onReceived(beast::error_code ec, size_t n) {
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

void Session::dispatchRequest(PendingRequest pending) {
  reading_ = false;
  clearDeadline();
  const Router& router = server_->router();
  const RouteMatch match = router.match(pending.request);
  if (!match.mayBlock())
    return answer(pending, router.respond(match, pending.request, connection_));
  std::optional<HttpResponse> res;
  const uint64_t request = ++requests_;
  inHandler_.store(request, std::memory_order_release);
  const bool ranHere = server_->runOnNetworkThread(
      loop_, *this, [&] { res.emplace(router.respond(match, pending.request, connection_)); });
  inHandler_.store(0, std::memory_order_release);
  if (ranHere) return answer(pending, std::move(*res));
  runOnWorker(std::move(pending), match);
}

// The strand stays free while a worker runs the handler, and the connection waits in its loop's
// deadline lists, whose sweep ends it at the handler's time-out; a request whose connection
// closed while it waited is not run at all.
void Session::runOnWorker(PendingRequest pending, RouteMatch match) {
  setDeadline(server_->limits().handlerTimeout);
  watchDeadline();
  server_->workerTaskStarted();
  server_->workers().post(
      [self = shared_from_this(), pending = std::move(pending), match]() mutable {
        std::shared_ptr<Server> server = self->server_;
        if (!self->closing_.load(std::memory_order_acquire)) {
          HttpResponse res = server->router().respond(match, pending.request, self->connection_);
          auto strand = self->socket_.get_executor();
          asio::post(strand,
                     [self = std::move(self), pending = std::move(pending),
                      res = std::move(res)]() mutable { self->answer(pending, std::move(res)); });
        }
        // The task lets the connection go before it counts itself done: after shutdown the last
        // task releases the loops, and the connection's socket and timer must not outlive them.
        self.reset();
        server->workerTaskDone();
      });
}

void Session::answer(const PendingRequest& pending, HttpResponse&& res) {
  if (closed_) return;
  const bool keepAlive = exchange_.encodeAnswer(pending, std::move(res), !server_->draining());
  // Closing a socket that holds bytes it has not read resets the connection and drops what it has
  // not sent. So the answer waits for the FIN only when the client asked to close, and so sends
  // nothing more (RFC 9112 section 9.6), and sent nothing after this request: not when the server
  // alone closes (draining), where a client may have sent its next request already.
  const bool finFollows = !keepAlive && !pending.keepAlive && exchange_.idle();
  writeAnswer(keepAlive, /*linger=*/false, finFollows);
}

// An answer nearly always fits the socket's send buffer: it is written at once, and what follows
// runs in the same turn, with no completion to wait for and no timer armed. Only the rest of an
// answer the socket did not take is written asynchronously.
void Session::writeAnswer(bool keepAlive, bool linger, bool finFollows) {
  const std::string& bytes = exchange_.answerBytes();
  beast::error_code ec;
  const size_t written = socket_.send(asio::buffer(bytes), finFollows ? kSendBeforeFin : 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (ec || written == bytes.size()) {
    if (ec || !keepAlive || linger || exchange_.idle()) return afterAnswer(ec, keepAlive, linger);
    // The next request has arrived already (pipelined): it is answered as an event of its own,
    // so a client sending many cannot hold the loop, nor grow the stack, request after request.
    return asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->afterAnswer({}, /*keepAlive=*/true, /*linger=*/false);
    });
  }
  setDeadline(kWriteTimeout);
  watchDeadline();
  asio::async_write(socket_, asio::buffer(bytes) + written,
                    [self = shared_from_this(), keepAlive, linger](beast::error_code ec, size_t) {
                      self->afterAnswer(ec, keepAlive, linger);
                    });
}

void Session::afterAnswer(beast::error_code ec, bool keepAlive, bool linger) {
  if (closed_) return;
  if (!ec && linger) return lingerThenClose();
  if (ec || !keepAlive) return close();
  keepOpen();
  readRequest();
}

void Session::keepOpen() {
  if (keptOpen_) return;
  keptOpen_ = true;
  if (!inbox_) inbox_ = std::make_unique<char[]>(kInboxSize);
  beast::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
}

void Session::lingerThenClose() {
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  setDeadline(kLingerTimeout);
  drainSome(0);
}

void Session::drainSome(size_t drained) {
  if (closed_ || drained > kLingerLimit) return close();
  drained_ = drained;
  waitForBytes(&Session::onDrainable);
}

void Session::onDrainable(beast::error_code ec, size_t waited) {
  if (closed_) return;
  size_t n = waited;
  if (!ec) n += socket_.read_some(asio::buffer(readScratch()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (ec) return close();
  drainSome(drained_ + n);
}

void Session::setDeadline(Clock::duration timeout) {
  deadlineTimeout_ = timeout;
  deadline_ = Clock::now() + timeout;
}

void Session::watchDeadline() {
  if (deadline_ == Clock::time_point::max()) return;
  if (deadlineLinked_ && linkedDeadline_ == deadline_) return;  // a slow client's next wait
  deadlineLinked_ = true;
  linkedDeadline_ = deadline_;
  loop_.deadlines->watch(*this, deadlineTimeout_, deadline_);
}

// The loop's deadlines are released before the handlers still queued on it, and with them the
// last connections: those have nothing left to unlink from.
void Session::unwatchDeadline() {
  if (!deadlineLinked_) return;
  deadlineLinked_ = false;
  if (loop_.deadlines) loop_.deadlines->unwatch(*this);
}

// On the loop, which may be another thread than the strand's: the check is the strand's.
void Session::deadlinePassed() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->onDeadline(); });
}

// The sweep has unlinked the connection. Its deadline may have moved since it was linked (a new
// request, or none while a handler runs): then the wait in progress, if any, is watched again.
// deadlineLinked_ stays as it is: the connection may have been linked again meanwhile, and an
// unlink of an entry the sweep took out already does nothing.
void Session::onDeadline() {
  if (closed_ || deadline_ == Clock::time_point::max()) return;
  if (Clock::now() >= deadline_) return close();
  watchDeadline();
}

void Session::closeIfStillInHandler(std::chrono::steady_clock::duration after) {
  const uint64_t request = inHandler_.load(std::memory_order_acquire);
  if (request == 0) return;
  // On the loop, not the strand: the strand is held by the stuck handler. The watch does not keep
  // the connection alive: most handlers that pass kStuckAfter return long before the deadline.
  auto watch = std::make_shared<asio::steady_timer>(*loop_.ioc, after);
  watch->async_wait([weak = weak_from_this(), watch, request](beast::error_code) {
    auto self = weak.lock();
    if (self && self->inHandler_.load(std::memory_order_acquire) == request) self->forceClose();
  });
}

void Session::close() {
  if (closed_) return;
  closing_.store(true, std::memory_order_release);
  exchange_.releaseInput();
  {
    std::lock_guard<std::mutex> lock(socketMu_);
    closed_ = true;
    beast::error_code ignored;
    socket_.close(ignored);
  }
  reading_ = false;
  unwatchDeadline();
  server_->connectionClosed(this);
}

}  // namespace qel
