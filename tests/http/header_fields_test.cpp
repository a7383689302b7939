#include "http/header_fields.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "http/message.hpp"

namespace qel {
namespace {

namespace http = boost::beast::http;
using Reference = http::response<http::string_body>;  // Beast's own container

using FieldList = std::vector<std::pair<std::string, std::string>>;

template <class Message>
FieldList fieldsOf(const Message& m) {
  FieldList out;
  for (const auto& f : m) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

// Everything the server and its handlers read of a message.
template <class Message>
std::string observed(const Message& m) {
  std::string out;
  for (const auto& [name, value] : fieldsOf(m)) out += name + ": " + value + "\n";
  for (const char* name : {"Connection", "x-custom", "TRANSFER-ENCODING", "X-Other"}) {
    out += std::string(name) + "=" + std::string(m[name]) + " #" + std::to_string(m.count(name)) +
           (m.find(name) == m.end() ? " none" : " found") + "\n";
  }
  out += "[content-length]=" + std::string(m[http::field::content_length]) + "\n";
  out += "keep-alive=" + std::to_string(m.keep_alive()) +
         " chunked=" + std::to_string(m.chunked()) +
         " has-length=" + std::to_string(m.has_content_length()) +
         " reason=" + std::string(m.reason()) + "\n";
  return out;
}

// Any sequence of changes leaves the fields as Beast's container would: the same fields in the
// same order, the same lookups, the same connection and length rules.
TEST(HeaderFieldsTest, RandomChangesMatchBeastsContainer) {
  const std::vector<std::string> names = {"Connection", "connection", "Content-Length",
                                          "X-Custom",   "x-custom",   "Transfer-Encoding",
                                          "X-Other"};
  const std::vector<http::field> known = {http::field::connection, http::field::content_length,
                                          http::field::transfer_encoding,
                                          http::field::content_type};
  const std::vector<std::string> values = {
      "",        " padded\t",  "close", "keep-alive, upgrade", "gzip, chunked",
      "chunked", "Keep-Alive", "x"};
  std::mt19937 random(24);
  const auto pick = [&random](const auto& from) { return from[random() % from.size()]; };
  for (int round = 0; round < 40; ++round) {
    Reference expected;
    HttpResponse actual;
    const unsigned version = round % 2 == 0 ? 11 : 10;
    expected.version(version);
    actual.version(version);
    for (int step = 0; step < 60; ++step) {
      std::string done;
      const std::string name = pick(names);
      const std::string value = pick(values);
      const http::field f = pick(known);
      switch (random() % 11) {
        case 0:
          expected.insert(name, value), actual.insert(name, value), done = "insert " + name;
          break;
        case 1:
          expected.insert(f, value), actual.insert(f, value), done = "insert field";
          break;
        case 2:
          expected.set(name, value), actual.set(name, value), done = "set " + name;
          break;
        case 3:
          expected.set(f, value), actual.set(f, value), done = "set field";
          break;
        case 4:
          EXPECT_EQ(expected.erase(name), actual.erase(name)), done = "erase " + name;
          break;
        case 5:
          EXPECT_EQ(expected.erase(f), actual.erase(f)), done = "erase field";
          break;
        case 6: {
          const bool keep = random() % 2 == 0;
          expected.keep_alive(keep), actual.keep_alive(keep), done = "keep_alive";
          break;
        }
        case 7: {
          const bool chunked = random() % 2 == 0;
          expected.chunked(chunked), actual.chunked(chunked), done = "chunked";
          break;
        }
        case 8: {
          const uint64_t length = random() % 100000;
          expected.content_length(length), actual.content_length(length), done = "length";
          break;
        }
        case 9:
          expected.reason(value), actual.reason(value), done = "reason";
          break;
        default:
          expected.result(200 + random() % 300), actual.result(expected.result_int());
          done = "result";
          break;
      }
      ASSERT_EQ(observed(actual), observed(expected))
          << "round " << round << " step " << step << ": " << done << " \"" << value << "\"";
    }
  }
}

TEST(HeaderFieldsTest, RequestLinePartsAreKeptApartFromTheFields) {
  HttpRequest req;
  req.method_string("PURGE");
  req.target("/ping?x=1");
  req.set(http::field::host, "127.0.0.1:38247");
  req.target(std::string(200, 'a'));  // longer: the fields' text moves
  req.set("X-Long", std::string(300, 'b'));
  req.method(http::verb::get);
  EXPECT_EQ(req.method_string(), "GET");
  EXPECT_EQ(req.target(), std::string(200, 'a'));
  EXPECT_EQ(req[http::field::host], "127.0.0.1:38247");
  EXPECT_EQ(req["x-long"], std::string(300, 'b'));
  req.clear();
  EXPECT_EQ(req.begin(), req.end());
  EXPECT_EQ(req.target(), std::string(200, 'a'));
}

// A value may be a view of the fields' own text, which a change moves or erases.
TEST(HeaderFieldsTest, AValueTakenFromTheFieldsThemselvesSurvivesTheChange) {
  HttpResponse res;
  res.set(http::field::content_type, "text/plain");
  res.set("X-Note", "first note");
  res.set("X-Note", res["X-Note"]);                              // erased before it is written
  res.set(http::field::server, res[http::field::content_type]);  // the text grows
  res.insert("X-Copy", res["x-note"]);
  for (int i = 0; i < 40; ++i) res.insert("X-Filler", std::string(50, 'f'));  // past inline room
  res.set(http::field::content_type, res["X-Copy"]);
  EXPECT_EQ(res["X-Note"], "first note");
  EXPECT_EQ(res[http::field::server], "text/plain");
  EXPECT_EQ(res[http::field::content_type], "first note");
  EXPECT_EQ(res.count("x-filler"), 40u);
  EXPECT_EQ(fieldsOf(res).back(),
            (std::pair<std::string, std::string>("Content-Type", "first note")));
}

}  // namespace
}  // namespace qel
