#include "http/body.hpp"

#include "base/text.hpp"

namespace qel {

namespace http = boost::beast::http;

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Characters written as they are: printable ASCII except the quote, the backslash and the three
// HTML-significant characters.
constexpr bool isPlainJsonByte(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

struct PlainJsonBytes {
  bool plain[256] = {};
  constexpr PlainJsonBytes() {
    // The counter is an int because an unsigned char would wrap at 255 and never end the loop.
    for (int c = 0; c < 256; ++c) plain[c] = isPlainJsonByte(static_cast<unsigned char>(c));
  }
};
constexpr PlainJsonBytes kPlainJsonBytes;

}  // namespace

void appendJsonQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (size_t pos = 0; pos < text.size();) {
    size_t plain = pos;
    // Without the cast, a byte from 0x80 up could be a negative index where char is signed.
    while (plain < text.size() && kPlainJsonBytes.plain[static_cast<unsigned char>(text[plain])]) {
      ++plain;
    }
    out.append(text.data() + pos, plain - pos);
    pos = plain;
    if (pos == text.size()) break;
    const DecodedRune d = decodeUtf8(text, pos);
    const char32_t c = d.rune;
    pos += d.length;
    switch (c) {
      case '"':
        out += "\\\"";
        // Continues the outer loop, skipping the generic escape and the UTF-8 copy below.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    // HTML-significant characters and the two JavaScript line terminators are escaped so the
    // text is safe to embed anywhere.
    if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x2028 || c == 0x2029) {
      out += "\\u";
      // Four digits suffice, as the largest value reaching here is 0x2029: '<' (0x3C) gives 003c.
      for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(c >> shift) & 0xF];
      continue;
    }
    appendUtf8(out, c);  // invalid input bytes arrive here as U+FFFD
  }
  out += '"';
}

std::string jsonQuote(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes may still make the string grow.
  out.reserve(text.size() + 2);
  appendJsonQuoted(out, text);
  return out;
}

std::string toJson(const JsonObject& object) {
  std::string out;
  out.reserve(80);
  out += '{';
  bool first = true;
  // Duplicate keys are all written, and an empty object gives "{}" and the line feed.
  for (const auto& [key, value] : object) {
    if (!first) out += ',';
    first = false;
    appendJsonQuoted(out, key);
    out += ':';
    if (const bool* b = std::get_if<bool>(&value)) {
      out += *b ? "true" : "false";
    } else {
      appendJsonQuoted(out, std::get<std::string>(value));
    }
  }
  out += "}\n";
  return out;
}

void writeJSON(HttpResponse& res, HttpStatus status, const JsonObject& value) {
  writeJSONText(res, status, toJson(value));
}

void writeJSONText(HttpResponse& res, HttpStatus status, std::string json) {
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.result(status);
  res.body() = std::move(json);
}

void writePlainError(HttpResponse& res, HttpStatus status, std::string_view message) {
  res.erase(http::field::content_length);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.result(status);
  res.body().assign(message.data(), message.size());
  res.body() += '\n';
}

}  // namespace qel
