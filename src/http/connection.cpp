#include "http/connection.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <utility>

namespace qel {
namespace {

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

Connection::~Connection() {
  deadline_.unwatch(loop_.deadlines.get());
  if (!closed()) server_->connectionClosed(this);  // dropped without close(): keep the count right
}

void Connection::start(const AcceptedEnds& ends) {
  exchange_.useBudget(server_->headBudget(), std::weak_ptr<HeadBudget::Evictee>(weak_from_this()));
  asio::dispatch(socket_.get_executor(), [self = shared_from_this(), ends] {
    self->context_ = connectionEnds(self->socket_, ends);
    if (*self->server_->limits().firstExchangeByCompletion) {
      self->inbox_ = std::make_unique<char[]>(kInboxSize);
      return self->readRequest();
    }
    if (!self->makeNonBlocking()) return self->close();
    // A new connection's first request has often arrived with it: read it at once.
    beast::error_code ec;
    if (self->takeArrived(self->exchange_.room(), ec) == 0 && ec) return self->close();
    self->readRequest();
  });
}

// Reads of what has arrived and answers sent at once must never block the loop.
bool Connection::makeNonBlocking() {
  if (nonBlocking_) return true;
  beast::error_code ec;
  qel::makeNonBlocking(socket_, ec);
  nonBlocking_ = !ec;
  return nonBlocking_;
}

void Connection::closeIfIdle() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    if (self->phase_.load(std::memory_order_relaxed) == Phase::kReading && self->exchange_.idle()) {
      self->close();
    }
  });
}

bool Connection::enter(Phase next) {
  Phase now = phase_.load(std::memory_order_relaxed);
  do {
    if (now == Phase::kClosing || now == Phase::kClosed) return false;
  } while (!phase_.compare_exchange_weak(now, next, std::memory_order_acq_rel,
                                         std::memory_order_relaxed));
  return true;
}

bool Connection::markEvicted() {
  Phase reading = Phase::kReading;
  return phase_.compare_exchange_strong(reading, Phase::kClosing, std::memory_order_acq_rel);
}

void Connection::forceClose() {
  {
    std::lock_guard<std::mutex> lock(socketMu_);
    Phase now = phase_.load(std::memory_order_relaxed);
    if (now == Phase::kClosed) return;
    while (now != Phase::kClosing &&
           !phase_.compare_exchange_weak(now, Phase::kClosing, std::memory_order_acq_rel)) {
    }
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
  }
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
}

void Connection::readRequest() {
  if (server_->draining()) return close();  // a draining server takes no further requests
  if (!enter(Phase::kReading)) return close();
  deadline_.set(kReadTimeout);
  advance();
}

void Connection::advance() {
  switch (exchange_.step()) {
    case HttpExchange::Step::kNeedMore:
      return receive();
    case HttpExchange::Step::kRequest:
      return dispatchRequest(exchange_.takeRequest());
    case HttpExchange::Step::kRefuse:
      exchange_.encodeRefusal();
      // Lingering begins by shutting the sending side, which sends the FIN and the bytes waiting.
      return writeAnswer(After::kLinger, /*finFollows=*/true);
  }
}

size_t Connection::takeArrived(size_t limit, beast::error_code& ec) {
  std::array<char, kReadChunk>& scratch = readScratch();
  const size_t n =
      readArrived(socket_, asio::buffer(scratch.data(), std::min(limit, scratch.size())), ec);
  if (n > 0) exchange_.append(scratch.data(), n);
  return n;
}

void Connection::receive() {
  const size_t room = exchange_.room();
  if (room == 0) return advance();  // the exchange refuses an overfull buffer
  if (!inbox_) return waitForBytes(&Connection::onReadable);
  deadline_.watch(*loop_.deadlines);
  socket_.async_read_some(
      asio::buffer(inbox_.get(), std::min(room, kInboxSize)),
      [self = shared_from_this()](beast::error_code ec, size_t n) { self->onReceived(ec, n); });
}

void Connection::waitForBytes(void (Connection::*then)(beast::error_code, size_t)) {
  deadline_.watch(*loop_.deadlines);
  SocketIo::waitForBytes(socket_, waitByte_,
                         [self = shared_from_this(), then](beast::error_code ec, size_t n) {
                           (self.get()->*then)(ec, n);
                         });
}

void Connection::onReadable(beast::error_code ec, size_t waited) {
  if (closed()) return;
  if (waited > 0) exchange_.append(&waitByte_, waited);
  if (!ec && takeArrived(exchange_.room(), ec) + waited == 0 && !ec) {
    return waitForBytes(&Connection::onReadable);
  }
  if (ec) return close();  // end of stream, time-out, reset: nothing (more) to answer
  advance();
}

void Connection::onReceived(beast::error_code ec, size_t n) {
  if (closed()) return;
  if (ec) return close();  // end of stream, time-out, reset: nothing (more) to answer
  exchange_.append(inbox_.get(), n);
  if (n == kInboxSize && exchange_.room() > 0 && nonBlocking_) {
    // A full inbox: the rest of a longer request is probably there already.
    takeArrived(exchange_.room(), ec);
    if (ec) return close();
  }
  advance();
}

void Connection::dispatchRequest(PendingRequest pending) {
  deadline_.clear();
  const Router& router = server_->router();
  const RouteMatch match = router.match(pending.request);
  if (!match.mayBlock()) {
    return answer(pending, router.respond(match, pending.request, context_));
  }
  switch (server_->takeSeatOrWait(loop_, *this)) {
    case Server::Seat::kTaken:
      return runHere(Routed{std::move(pending), match});
    case Server::Seat::kToWorker:
      return runOnWorker(Routed{std::move(pending), match});
    case Server::Seat::kWaiting:
      // Kept until a seat comes: the hand-over, and any closing, is an event on this strand and
      // runs after this, so it finds the request (and a close takes it out of the line).
      waiting_ = std::make_unique<Routed>(Routed{std::move(pending), match});
      if (!enter(Phase::kWaitingForSeat)) return close();
      deadline_.set(*server_->limits().seatWait);
      deadline_.watch(*loop_.deadlines);
      return;
  }
}

// The strand is held while the handler runs: should it pass the handler's time-out, the sweep of
// the loop's deadlines (on another of the loop's threads) shuts the connection down from there.
// The seat is passed on before the answer is written, so that a request waiting for it does not
// wait for the send as well.
void Connection::runHere(Routed routed) {
  std::optional<HttpResponse> res;
  deadline_.set(server_->limits().handlerTimeout);
  if (enter(Phase::kInHandler)) {
    deadline_.watch(*loop_.deadlines);
    res.emplace(server_->router().respond(routed.match, routed.pending.request, context_));
  }
  passSeat();
  if (!res) return close();
  answer(routed.pending, std::move(*res));
}

Connection::Routed Connection::takeWaiting() {
  Routed routed = std::move(*waiting_);
  waiting_.reset();
  return routed;
}

// The connection handed the seat runs its handler as an event on its own strand, on whichever of
// the loop's threads takes it next (often this one, once it has written its answer).
void Connection::passSeat() {
  std::shared_ptr<Connection> next = server_->passSeat(loop_);
  if (!next) return;
  auto strand = next->socket_.get_executor();
  asio::post(strand, [next = std::move(next)] { next->seatHandedOver(); });
}

// A connection that closed while the seat was on its way to it hands the seat straight on. (One
// whose wait ended just as the seat came runs on it: the sweep found it out of the line already.)
void Connection::seatHandedOver() {
  if (going() || !waiting_) {
    passSeat();
    return close();
  }
  runHere(takeWaiting());
}

// The strand stays free while a worker runs the handler, and the connection waits in its loop's
// deadline lists, whose sweep ends it at the handler's time-out; a request whose connection
// closed while it waited is not run at all.
void Connection::runOnWorker(Routed routed) {
  if (!enter(Phase::kOnWorker)) return close();
  deadline_.set(server_->limits().handlerTimeout);
  deadline_.watch(*loop_.deadlines);
  server_->workerTaskStarted();
  server_->workers().post([self = shared_from_this(), routed = std::move(routed)]() mutable {
    std::shared_ptr<Server> server = self->server_;
    if (self->phase_.load(std::memory_order_acquire) == Phase::kOnWorker) {
      HttpResponse res =
          server->router().respond(routed.match, routed.pending.request, self->context_);
      auto strand = self->socket_.get_executor();
      asio::post(strand,
                 [self = std::move(self), pending = std::move(routed.pending),
                  res = std::move(res)]() mutable { self->answer(pending, std::move(res)); });
    }
    // The task lets the connection go before it counts itself done: after shutdown the last
    // task releases the loops, and the connection's socket must not outlive them.
    self.reset();
    server->workerTaskDone();
  });
}

void Connection::answer(const PendingRequest& pending, HttpResponse&& res) {
  if (going()) return close();
  const bool keepAlive = exchange_.encodeAnswer(pending, std::move(res), !server_->draining());
  // Closing a socket that holds bytes it has not read resets the connection and drops what it has
  // not sent. So the answer waits for the FIN only when the client asked to close, and so sends
  // nothing more (RFC 9112 section 9.6), and sent nothing after this request: not when the server
  // alone closes (draining), where a client may have sent its next request already.
  const bool finFollows = !keepAlive && !pending.keepAlive && exchange_.idle();
  writeAnswer(keepAlive ? After::kReadNext : After::kClose, finFollows);
}

// An answer nearly always fits the socket's send buffer: on a non-blocking socket it is written at
// once, and what follows runs in the same turn, with no completion to wait for and no deadline
// watched. Only the rest of an answer the socket did not take, or an answer on a socket that may
// block (a first exchange by completion), is written asynchronously.
void Connection::writeAnswer(After then, bool finFollows) {
  if (!enter(Phase::kWriting)) return close();
  const std::string& bytes = exchange_.answerBytes();
  beast::error_code ec;
  size_t written = 0;
  if (nonBlocking_) {
    written = socket_.send(asio::buffer(bytes), finFollows ? SocketIo::kSendBeforeFin : 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  }
  if (ec || written == bytes.size()) {
    if (ec || then != After::kReadNext || exchange_.idle()) return afterAnswer(ec, then);
    // The next request has arrived already (pipelined): it is answered as an event of its own,
    // so a client sending many cannot hold the loop, nor grow the stack, request after request.
    return asio::post(socket_.get_executor(),
                      [self = shared_from_this()] { self->afterAnswer({}, After::kReadNext); });
  }
  deadline_.set(kWriteTimeout);
  deadline_.watch(*loop_.deadlines);
  asio::async_write(socket_, asio::buffer(bytes) + written,
                    [self = shared_from_this(), then](beast::error_code ec, size_t) {
                      self->afterAnswer(ec, then);
                    });
}

void Connection::afterAnswer(beast::error_code ec, After then) {
  if (closed()) return;
  if (ec) return close();
  switch (then) {
    case After::kReadNext:
      keepOpen();
      return readRequest();
    case After::kLinger:
      return lingerThenClose();
    case After::kClose:
      return close();
  }
}

void Connection::keepOpen() {
  if (keptOpen_) return;
  keptOpen_ = true;
  if (!inbox_) inbox_ = std::make_unique<char[]>(kInboxSize);
  beast::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  // After a first exchange by completion: should the socket refuse, its answers go on being
  // written asynchronously and its long requests read on through the inbox.
  makeNonBlocking();
}

void Connection::lingerThenClose() {
  // The drain reads what has arrived (after a refusal in a first exchange by completion, too).
  if (!makeNonBlocking() || !enter(Phase::kLingering)) return close();
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  deadline_.set(kLingerTimeout);
  drainSome(0);
}

void Connection::drainSome(size_t drained) {
  if (phase_.load(std::memory_order_relaxed) != Phase::kLingering || drained > kLingerLimit) {
    return close();
  }
  drained_ = drained;
  waitForBytes(&Connection::onDrainable);
}

void Connection::onDrainable(beast::error_code ec, size_t waited) {
  if (closed()) return;
  size_t n = waited;
  if (!ec) n += readArrived(socket_, asio::buffer(readScratch()), ec);
  if (ec) return close();
  drainSome(drained_ + n);
}

void Connection::Deadline::watch(LoopDeadlines& deadlines) {
  const Clock::time_point due = this->due();
  if (!isSet() || linkedAt_ == due) return;
  linkedAt_ = due;
  deadlines.watch(*this, timeout_, due);
}

void Connection::Deadline::unwatch(LoopDeadlines* deadlines) {
  if (linkedAt_ == Clock::time_point::min()) return;
  linkedAt_ = Clock::time_point::min();
  if (deadlines) deadlines->unwatch(*this);
}

// On the loop, which may be another thread than the strand's: the check is the strand's, but for
// a handler on the network thread, which holds the strand; forceClose() is safe from any thread.
// The sweep may have taken the entry out for an earlier wait (a request's wait for a seat ended
// just as the seat came) while the strand entered the handler and linked it anew for the
// handler's deadline: only that deadline, once passed, closes the connection. It is set before the
// phase is entered, so a sweep that sees the phase sees the deadline.
void Connection::Deadline::deadlinePassed() {
  if (owner_.phase_.load(std::memory_order_acquire) == Phase::kInHandler) {
    if (passed()) owner_.forceClose();
    return;
  }
  asio::dispatch(owner_.socket_.get_executor(),
                 [self = owner_.shared_from_this()] { self->onDeadline(); });
}

// The sweep has unlinked the entry. The deadline may have moved since it was linked (a new
// request, or none while a handler runs): then the wait in progress, if any, is watched again.
// A request that has waited its seatWait for a seat goes to a worker, unless a seat is on its way.
void Connection::onDeadline() {
  if (closed() || !deadline_.isSet()) return;
  if (!deadline_.passed()) return deadline_.watch(*loop_.deadlines);
  if (phase_.load(std::memory_order_relaxed) != Phase::kWaitingForSeat) return close();
  if (Server::stopWaitingForSeat(loop_, *this)) runOnWorker(takeWaiting());
}

void Connection::close() {
  if (closed()) return;
  // A connection still in its loop's line for a seat leaves it; one the seat is on its way to
  // hands it on when it arrives (seatHandedOver).
  if (waiting_) {
    Server::stopWaitingForSeat(loop_, *this);
    waiting_.reset();
  }
  exchange_.releaseInput();
  {
    std::lock_guard<std::mutex> lock(socketMu_);
    phase_.store(Phase::kClosed, std::memory_order_release);
    beast::error_code ignored;
    socket_.close(ignored);
  }
  deadline_.unwatch(loop_.deadlines.get());
  server_->connectionClosed(this);
}

}  // namespace qel
