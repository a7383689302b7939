#include "http/router.hpp"

#include "http/body.hpp"

namespace qel {

namespace http = boost::beast::http;

namespace {

HttpResponse withCorsHeaders() {
  HttpResponse res;
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::access_control_allow_methods, "GET, OPTIONS");
  res.set(http::field::access_control_allow_headers, "Content-Type");
  return res;
}

// Every answer starts as a copy of this one: copying three fields costs less than setting them.
const HttpResponse& corsAnswer() {
  static const HttpResponse answer = withCorsHeaders();
  return answer;
}

HttpResponse newAnswer(unsigned version) {
  HttpResponse res = corsAnswer();
  res.version(version);
  return res;
}

bool isPreflight(const HttpRequest& req) { return req.method_string() == "OPTIONS"; }

// A page on a public or private network that calls this loopback server is asked about first by
// Chromium's private-network pre-flight; the answer says yes only to that question, when asked.
void answerPrivateNetworkQuestion(HttpResponse& res, const HttpRequest& req) {
  if (req["Access-Control-Request-Private-Network"] == "true") {
    res.set("Access-Control-Allow-Private-Network", "true");
  }
}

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

}  // namespace

RequestTarget splitTarget(std::string_view target) {
  const size_t q = target.find('?');
  return {targetPath(target),
          q == std::string_view::npos ? std::string_view() : target.substr(q + 1)};
}

RouteMatch Router::match(const HttpRequest& req) const {
  if (isPreflight(req)) return {nullptr, true};
  const std::string_view path = targetPath(req.target());
  for (size_t i = 0; i < routes_.size(); ++i) {
    const Route& r = routes_[i];
    if (r.path == path) return {&r.handler, false, &r, &running_[i]};
  }
  return {};
}

namespace {

// Counts a request of a bounded route while it is in the handler; a place is taken only below the
// bound. A handler that never returns keeps its place for good.
class RunningPlace {
 public:
  explicit RunningPlace(const RouteMatch& match) {
    if (match.route == nullptr || match.route->maxRunning == 0) return;
    running_ = match.running;
    if (running_->fetch_add(1, std::memory_order_acq_rel) >= match.route->maxRunning) {
      running_->fetch_sub(1, std::memory_order_acq_rel);
      running_ = nullptr;
      refused_ = true;
    }
  }
  ~RunningPlace() {
    if (running_ != nullptr) running_->fetch_sub(1, std::memory_order_acq_rel);
  }
  RunningPlace(const RunningPlace&) = delete;
  RunningPlace& operator=(const RunningPlace&) = delete;
  bool refused() const { return refused_; }

 private:
  std::atomic<size_t>* running_ = nullptr;
  bool refused_ = false;
};

}  // namespace

// 503 rather than the 500 form: the request is fine and would succeed later, and 503 with
// Retry-After says exactly that to the page (which reads the status and the text) and to any
// client; a 500 reads as a failed launch.
void writeBusy(HttpResponse& res, std::string_view path) {
  writePlainError(res,
                  "service busy: too many " + std::string(path) + " requests at once, try again later",
                  http::status::service_unavailable);
  res.set(http::field::retry_after, "5");
}

HttpResponse Router::respond(const RouteMatch& match, const HttpRequest& req,
                             const RequestContext& connection) const noexcept {
  const unsigned version = req.version() == 10 ? 10 : 11;
  try {
    HttpResponse res = newAnswer(version);
    if (match.preflight) {
      res.result(http::status::no_content);
      answerPrivateNetworkQuestion(res, req);
    } else if (match.handler == nullptr) {
      writePlainError(res, "404 page not found", http::status::not_found);
    } else {
      const RunningPlace place(match);
      if (place.refused()) {
        writeBusy(res, match.route->path);
      } else {
        (*match.handler)(res, req, connection);
      }
    }
    return res;
  } catch (...) {
    HttpResponse res = newAnswer(version);
    writePlainError(res, "500 Internal Server Error", http::status::internal_server_error);
    return res;
  }
}

}  // namespace qel
