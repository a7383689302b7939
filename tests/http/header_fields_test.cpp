/*
 * Holds HttpResponse and HttpRequest to the behaviour of Beast's own message container. The main
 * test applies the same random change to a Beast response and to an HttpResponse, then compares a
 * text snapshot of both after each step, so a difference shows at the change that caused it. The
 * snapshot helpers are templates because the two types share an interface but no base. The
 * remaining tests cover what the comparison leaves out: the request line stored beside the fields,
 * and new values that point into the message being changed.
 */
#include "http/header_fields.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <iterator>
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

// Copies names and values into strings, so the list stays valid when the message changes later.
// Order, repeated fields and the spelling of each name are all kept and thus compared.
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
  // These spellings differ on purpose from some of those stored, such as "x-custom" for
  // "X-Custom", so lookups must ignore case. An absent name yields an empty value, count 0 and
  // "none", which sets it apart from a field whose value is empty.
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
  // The empty and padded values test trimming, and the token lists give keep_alive and chunked
  // something to edit without losing the other tokens.
  const std::vector<std::string> values = {
      "",        " padded\t",  "close", "keep-alive, upgrade", "gzip, chunked",
      "chunked", "Keep-Alive", "x"};
  // The fixed seed makes every run draw the same sequence, so the round and step in a failure
  // message can be reached again.
  std::mt19937 random(24);
  const auto pick = [&random](const auto& from) { return from[random() % from.size()]; };
  for (int round = 0; round < 40; ++round) {
    Reference expected;
    HttpResponse actual;
    // A generic lambda, since the change has to compile for two unrelated message types.
    const auto both = [&](const auto& change) {
      change(expected);
      change(actual);
    };
    // The version sets the default for keep_alive: 1.1 stays open and 1.0 closes, so the same edit
    // writes different Connection tokens in even and odd rounds.
    both([&](auto& m) { m.version(round % 2 == 0 ? 11 : 10); });
    for (int step = 0; step < 60; ++step) {
      const std::string name = pick(names);
      const std::string value = pick(values);
      const http::field f = pick(known);
      const bool flag = random() % 2 == 0;
      // Gives 200 to 499, which includes codes without a standard reason phrase; as a content
      // length it becomes 200000 to 499000.
      const unsigned number = 200 + random() % 300;
      // The same change to both; erase also answers how many it took.
      const std::pair<const char*, std::function<void()>> changes[] = {
          {"insert name", [&] { both([&](auto& m) { m.insert(name, value); }); }},
          {"insert field", [&] { both([&](auto& m) { m.insert(f, value); }); }},
          {"set name", [&] { both([&](auto& m) { m.set(name, value); }); }},
          {"set field", [&] { both([&](auto& m) { m.set(f, value); }); }},
          {"erase name", [&] { EXPECT_EQ(expected.erase(name), actual.erase(name)); }},
          {"erase field", [&] { EXPECT_EQ(expected.erase(f), actual.erase(f)); }},
          {"keep_alive", [&] { both([&](auto& m) { m.keep_alive(flag); }); }},
          {"chunked", [&] { both([&](auto& m) { m.chunked(flag); }); }},
          {"content_length", [&] { both([&](auto& m) { m.content_length(number * 1000); }); }},
          {"reason", [&] { both([&](auto& m) { m.reason(value); }); }},
          {"result", [&] { both([&](auto& m) { m.result(number); }); }},
      };
      const auto& [done, change] = changes[random() % std::size(changes)];
      change();
      // Stops at the first mismatch, because the two messages would stay different and each later
      // step would only report it again.
      ASSERT_EQ(observed(actual), observed(expected))
          << "round " << round << " step " << step << ": " << done << " \"" << value << "\"";
    }
  }
}

// The order matters: Host is stored first and the target then grows from 9 to 200 characters, so
// the field must still be found after its text has moved. The shorter "GET" then replaces "PURGE".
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
  // Clearing drops the fields only; the target set before must survive it.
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
  // Adds 40 values of 50 characters, 2000 in all, so the text has to move while earlier fields
  // must stay readable.
  for (int i = 0; i < 40; ++i) res.insert("X-Filler", std::string(50, 'f'));  // past inline room
  res.set(http::field::content_type, res["X-Copy"]);
  EXPECT_EQ(res["X-Note"], "first note");
  EXPECT_EQ(res[http::field::server], "text/plain");
  EXPECT_EQ(res[http::field::content_type], "first note");
  EXPECT_EQ(res.count("x-filler"), 40u);
  // Content-Type was the first field set but now stands last, behind the fillers: setting a field
  // removes the old one and appends the new.
  EXPECT_EQ(fieldsOf(res).back(),
            (std::pair<std::string, std::string>("Content-Type", "first note")));
}

}  // namespace
}  // namespace qel
