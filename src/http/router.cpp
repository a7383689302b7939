#include "http/router.hpp"

#include <algorithm>

#include "base/text.hpp"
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

bool asksPrivateNetwork(const HttpRequest& req) {
  return req["Access-Control-Request-Private-Network"] == "true";
}

// A page on a public or private network that calls this loopback server is asked about first by
// Chromium's private-network pre-flight; the answer says yes only to that question, when asked,
// and only where the gate lets the page in.
void answerPrivateNetworkQuestion(HttpResponse& res, const HttpRequest& req,
                                  const PrivateNetworkGate& gate) {
  if (asksPrivateNetwork(req) && (!gate || gate(req))) {
    res.set("Access-Control-Allow-Private-Network", "true");
  }
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 3986's reg-name and IPv4address characters: unreserved, sub-delims and '%' (whose escapes
// name no host this server is reached by, so they need no decoding to be refused).
bool isRegNameChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool isIpLiteralChar(char c) {
  return isDigit(c) || (lowerAscii(c) >= 'a' && lowerAscii(c) <= 'f') || c == ':' || c == '.';
}

// The host of an authority (host [":" port], no user information), in lower case; nothing when
// the text is no such authority.
std::optional<std::string> authorityHost(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (host.size() < 3 || !std::all_of(host.begin() + 1, host.end() - 1, isIpLiteralChar)) {
      return std::nullopt;
    }
    if (!port.empty() && port.front() != ':') return std::nullopt;
  } else {
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon);
      host = host.substr(0, colon);
    }
    if (!std::all_of(host.begin(), host.end(), isRegNameChar)) return std::nullopt;
  }
  if (!port.empty() && !std::all_of(port.begin() + 1, port.end(), isDigit)) return std::nullopt;
  return toLowerSimple(host);  // ASCII by now
}

}  // namespace

AuthorityRefusal authorityRefusal(const HttpRequest& req, const TargetParts& target,
                                  const std::vector<std::string>& hostNames) {
  if (hostNames.empty()) return AuthorityRefusal::kNone;
  const size_t hostFields = req.count(http::field::host);
  if (hostFields > 1) return AuthorityRefusal::kManyHosts;
  if (hostFields == 0 && req.version() != 10) return AuthorityRefusal::kNoHost;
  // A Host field must be a host and port whichever form the target has; an absolute-form
  // target's own authority then names the host instead of it.
  std::optional<std::string> host;
  if (hostFields == 1) {
    host = authorityHost(req[http::field::host]);
    if (!host) return AuthorityRefusal::kMalformed;
  }
  const std::optional<std::string_view> authority = target.authority(req.target());
  if (authority) {
    if (authority->empty()) return AuthorityRefusal::kMalformed;
    host = authorityHost(*authority);
    if (!host) return AuthorityRefusal::kMalformed;
  }
  if (!host) return AuthorityRefusal::kNone;  // HTTP/1.0 without Host, origin form
  if (std::find(hostNames.begin(), hostNames.end(), *host) == hostNames.end()) {
    return AuthorityRefusal::kOtherHost;
  }
  return AuthorityRefusal::kNone;
}

RouteMatch Router::match(const HttpRequest& req) const {
  RouteMatch match;
  match.target = TargetParts(req.target());
  match.refusal = authorityRefusal(req, match.target, hostNames_);
  if (match.refusal != AuthorityRefusal::kNone) return match;
  if (isPreflight(req)) {
    match.preflight = true;
    match.asksGate = privateNetworkGate_ && asksPrivateNetwork(req);
    return match;
  }
  const std::string_view path = match.target.path(req.target());
  for (size_t i = 0; i < routes_.size(); ++i) {
    const Route& r = routes_[i];
    if (r.path == path) {
      match.handler = &r.handler;
      match.route = &r;
      match.running = &running_[i];
      return match;
    }
  }
  return match;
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
  writePlainError(
      res, http::status::service_unavailable,
      "service busy: too many " + std::string(path) + " requests at once, try again later");
  res.set(http::field::retry_after, "5");
}

std::string Router::misdirectedText(const std::vector<std::string>& hostNames) {
  std::string text = "misdirected request: this server is reached only as ";
  for (size_t i = 0; i < hostNames.size(); ++i) {
    if (i > 0) text += ", ";
    text += hostNames[i];
  }
  return text;
}

void Router::writeRefusal(HttpResponse& res, AuthorityRefusal refusal) const {
  switch (refusal) {
    case AuthorityRefusal::kNoHost:
      return writePlainError(res, http::status::bad_request, "bad request: no Host field");
    case AuthorityRefusal::kManyHosts:
      return writePlainError(res, http::status::bad_request,
                             "bad request: more than one Host field");
    case AuthorityRefusal::kMalformed:
      return writePlainError(res, http::status::bad_request,
                             "bad request: the request names no valid host");
    case AuthorityRefusal::kOtherHost:
      return writePlainError(res, http::status::misdirected_request, misdirectedText_);
    case AuthorityRefusal::kNone:
      break;
  }
}

HttpResponse Router::respond(const RouteMatch& match, const HttpRequest& req,
                             const RequestContext& connection) const noexcept {
  const unsigned version = req.version() == 10 ? 10 : 11;
  try {
    HttpResponse res = newAnswer(version);
    if (match.refusal != AuthorityRefusal::kNone) {
      writeRefusal(res, match.refusal);
    } else if (match.preflight) {
      res.result(http::status::no_content);
      answerPrivateNetworkQuestion(res, req, privateNetworkGate_);
    } else if (match.handler == nullptr) {
      writePlainError(res, http::status::not_found, "404 page not found");
    } else {
      const RunningPlace place(match);
      if (place.refused()) {
        writeBusy(res, match.route->path);
      } else {
        const std::string_view target = req.target();
        (*match.handler)(res, RoutedRequest{req, match.target.path(target),
                                            match.target.query(target), connection});
      }
    }
    return res;
  } catch (...) {
    HttpResponse res = newAnswer(version);
    writePlainError(res, http::status::internal_server_error, "500 Internal Server Error");
    return res;
  }
}

}  // namespace qel
