// Answer bodies: compact JSON objects and plain-text errors.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "http/message.hpp"

namespace qel {

// A JSON object written compactly with its keys in insertion order.
using JsonValue = std::variant<bool, std::string>;
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;
// With the trailing line feed. Strings are escaped so the text is safe to embed in HTML or
// JavaScript: quote, backslash, control characters, '<', '>', '&', U+2028 and U+2029; invalid
// UTF-8 becomes U+FFFD.
std::string toJson(const JsonObject& object);
std::string jsonQuote(std::string_view text);
// Appends jsonQuote(text) to `out`.
void appendJsonQuoted(std::string& out, std::string_view text);

// 200-style JSON answer: Content-Type "application/json; charset=utf-8", the compact object and
// one line feed.
void writeJSON(HttpResponse& res, HttpStatus status, const JsonObject& value);
// The same with the object already written as JSON text, line feed included.
void writeJSONText(HttpResponse& res, HttpStatus status, std::string json);
// Plain-text error answer: the message and one line feed, text/plain, nosniff.
void writePlainError(HttpResponse& res, HttpStatus status, std::string_view message);

}  // namespace qel
