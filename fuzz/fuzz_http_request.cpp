// Whole HTTP requests through the server's request parser, limits, handler chain and answer
// encoding, without sockets (answerRequestBytes). The first input byte picks the read size; the
// rest is what a client sends before closing its side.
//
// Properties:
//   - reading the same bytes in small pieces gives the same answers as reading them at once, but
//     for a final refusal: the parser refuses a malformed head as soon as it sees it whole, but
//     in pieces it may wait for the head's end, and a client that never completes it gets a
//     closed connection instead (or 431 instead of 400 when it sends more than the limit);
//   - every answer is one well-formed HTTP/1.x response: status line, header fields with token
//     names and values free of CR, LF and NUL, a blank line, and a body that matches its
//     Content-Length (or none at all, the answer to HEAD); a final status (200 or above), and
//     neither body nor Content-Length on 204 and 304;
//   - never two answers for one request: every answer but a final refusal needs a complete
//     head, so there are no more of them than head terminators in the input;
//   - a refusal (400, 413 or 431 without cross-origin headers, with "Connection: close") is
//     always the last answer, and so is any answer that closes the connection; every other
//     answer passed through the cross-origin layer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/endpoints/endpoints.hpp"
#include "fuzz_check.hpp"
#include "http/request_bytes.hpp"
#include "support/fake_platform.hpp"

namespace {

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

struct ParsedAnswer {
  int status = 0;
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  std::string_view body;

  int count(std::string_view name) const {
    return static_cast<int>(std::count_if(fields.begin(), fields.end(), [&](const auto& f) {
      return equalsIgnoreCase(f.first, name);
    }));
  }
  std::string_view value(std::string_view name) const {
    for (const auto& f : fields) {
      if (equalsIgnoreCase(f.first, name)) return f.second;
    }
    return {};
  }
};

// A strict reading of one answer; aborts the run on anything malformed.
ParsedAnswer parseAnswer(std::string_view a) {
  ParsedAnswer out;
  FUZZ_CHECK(a.substr(0, 9) == "HTTP/1.1 " || a.substr(0, 9) == "HTTP/1.0 ");
  FUZZ_CHECK(a.size() >= 13);
  for (size_t i = 9; i < 12; ++i) FUZZ_CHECK(a[i] >= '0' && a[i] <= '9');
  FUZZ_CHECK(a[9] != '0');
  FUZZ_CHECK(a[12] == ' ');
  out.status = std::stoi(std::string(a.substr(9, 3)));
  size_t lineEnd = a.find("\r\n");
  FUZZ_CHECK(lineEnd != std::string_view::npos);
  FUZZ_CHECK(a.substr(0, lineEnd).find_first_of(std::string_view("\r\n\0", 3)) ==
             std::string_view::npos);
  size_t pos = lineEnd + 2;
  for (;;) {
    lineEnd = a.find("\r\n", pos);
    FUZZ_CHECK(lineEnd != std::string_view::npos);
    if (lineEnd == pos) break;
    const std::string_view line = a.substr(pos, lineEnd - pos);
    const size_t colon = line.find(": ");
    FUZZ_CHECK(colon != std::string_view::npos && colon > 0);
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 2);
    FUZZ_CHECK(std::all_of(name.begin(), name.end(), isTokenChar));
    FUZZ_CHECK(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
    out.fields.emplace_back(name, value);
    pos = lineEnd + 2;
  }
  out.body = a.substr(pos + 2);
  FUZZ_CHECK(out.status >= 200);  // every answer is final
  const bool bodiless = out.status == 204 || out.status == 304;
  FUZZ_CHECK(out.count("Transfer-Encoding") == 0);
  if (bodiless) {
    FUZZ_CHECK(out.count("Content-Length") == 0);
    FUZZ_CHECK(out.body.empty());
  } else {
    FUZZ_CHECK(out.count("Content-Length") == 1);
    const std::string_view length = out.value("Content-Length");
    FUZZ_CHECK(!length.empty() && length.size() < 10);
    FUZZ_CHECK(
        std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; }));
    const size_t declared = std::stoul(std::string(length));
    FUZZ_CHECK(out.body.size() == declared || out.body.empty());
  }
  return out;
}

bool isRefusal(const std::string& answer) {
  return answer.find("\r\nAccess-Control-Allow-Origin: ") == std::string::npos;
}

// The answers before a final refusal, if any.
std::vector<std::string> withoutRefusal(std::vector<std::string> answers) {
  if (!answers.empty() && isRefusal(answers.back())) answers.pop_back();
  return answers;
}

size_t countHeadEnds(std::string_view bytes) {
  size_t count = 0;
  for (size_t pos = bytes.find("\r\n\r\n"); pos != std::string_view::npos;
       pos = bytes.find("\r\n\r\n", pos + 4)) {
    ++count;
  }
  return count;
}

// Routes beyond the product's, to reach every answer rule: a handler that throws, and one that
// answers the status its query names, with a body.
qel::RouteTable fuzzRoutes(qel::AppPlatform platform) {
  qel::RouteTable table = qel::productRoutes(platform, qel::ServingRole::kStandalone);
  std::vector<qel::Route>& routes = table.routes;
  routes.push_back({"/throw", [](qel::HttpResponse&, const qel::HttpRequest&) {
                      throw std::runtime_error("handler failed");
                    }});
  routes.push_back({"/status", [](qel::HttpResponse& res, const qel::RoutedRequest& req) {
                      unsigned code = 200;
                      if (!req.query.empty() && req.query.size() <= 4) {
                        code = 0;
                        for (char c : req.query) code = code * 10 + (c & 0xF);
                      }
                      res.result(code);  // throws beyond 999: a 500 then
                      res.body() = "status body";
                    }});
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t readSize = 1 + data[0] % 13;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  qel::test::FakePlatform platform;
  const qel::RouteTable routes = fuzzRoutes(platform);
  const std::vector<std::string> whole = qel::answerRequestBytes(routes, bytes);
  const std::vector<std::string> pieces = qel::answerRequestBytes(routes, bytes, readSize);
  FUZZ_CHECK(withoutRefusal(whole) == withoutRefusal(pieces));

  size_t passedTheChain = 0;
  for (size_t i = 0; i < whole.size(); ++i) {
    const ParsedAnswer answer = parseAnswer(whole[i]);
    const bool last = i + 1 == whole.size();
    const bool closes = answer.value("Connection") == "close" ||
                        (whole[i].rfind("HTTP/1.0", 0) == 0 &&
                         !equalsIgnoreCase(answer.value("Connection"), "keep-alive"));
    if (closes) FUZZ_CHECK(last);
    if (answer.count("Access-Control-Allow-Origin") == 0) {
      // A refusal before the handler chain.
      FUZZ_CHECK(last && closes);
      FUZZ_CHECK(answer.status == 400 || answer.status == 413 || answer.status == 431);
    } else {
      FUZZ_CHECK(answer.count("Access-Control-Allow-Origin") == 1);
      ++passedTheChain;
    }
  }
  FUZZ_CHECK(passedTheChain <= countHeadEnds(bytes));
  return 0;
}
