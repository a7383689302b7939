// quote on arbitrary bytes: the result is one double-quoted, valid UTF-8 text of printable
// characters only, and undoing its escapes gives back the input byte for byte.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.hpp"
#include "base/text.hpp"
#include "fuzz_check.hpp"

namespace {

// No overflow check is needed: unquote passes at most eight digits, which fill a uint32_t exactly.
std::optional<uint32_t> parseHex(std::string_view digits) {
  uint32_t value = 0;
  for (char c : digits) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<uint32_t>(d);
  }
  return value;
}

// The inverse of quote's escapes; nothing for a text quote could not have written.
std::optional<std::string> unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '"') return std::nullopt;  // an unescaped quote inside
    if (body[i] != '\\') {
      out += body[i];
      continue;
    }
    // The step onto the escape letter fails when the body ends in a lone backslash, so the closing
    // quote is never taken for an escaped one.
    if (++i == body.size()) return std::nullopt;
    char kind = body[i];
    size_t width = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    if (width == 0) {
      const std::string_view simple = "\"\\abfnrtv";
      // The two strings run in parallel: 'n' is at index 5 in the first, and index 5 of the second
      // is the newline. An entry added to one needs its partner at the same place in the other.
      const std::string_view meaning = "\"\\\a\b\f\n\r\t\v";
      size_t at = simple.find(kind);
      if (at == std::string_view::npos) return std::nullopt;
      out += meaning[at];
      continue;
    }
    if (body.size() - i - 1 < width) return std::nullopt;
    std::optional<uint32_t> value = parseHex(body.substr(i + 1, width));
    if (!value) return std::nullopt;
    if (kind == 'x') {
      out += static_cast<char>(*value);
    } else {
      qel::appendUtf8(out, static_cast<char32_t>(*value));
    }
    // This lands on the last digit, and the loop's own increment moves past it.
    i += width;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string quoted = qel::quote(input);

  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  for (size_t pos = 0; pos < quoted.size();) {
    qel::DecodedRune d = qel::decodeUtf8(quoted, pos);
    // Valid UTF-8 needs at least two bytes for anything beyond ASCII, so a length of 1 on a high
    // byte means the decoding failed.
    bool invalid = d.length == 1 && static_cast<unsigned char>(quoted[pos]) >= 0x80;
    FUZZ_CHECK(!invalid);
    FUZZ_CHECK(d.rune >= 0x20 && d.rune != 0x7F);
    FUZZ_CHECK(qel::isPrintable(d.rune));
    pos += d.length;
  }
  // An empty optional never equals a string, so text that unquote rejects fails here too.
  FUZZ_CHECK(unquote(quoted) == std::string(input));
  return 0;
}
