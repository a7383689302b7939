// firstQueryValue on arbitrary query strings, against a reference decoder that splits the whole
// query first and decodes each piece byte by byte, and through an encode/decode round trip.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/launch/uri.hpp"
#include "fuzz_check.hpp"

namespace {

std::vector<std::string_view> splitAll(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == separator) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> referenceDecode(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '%') {
      int hi = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 3;
    } else {
      out.push_back(text[i] == '+' ? ' ' : text[i]);
      i += 1;
    }
  }
  return out;
}

std::optional<std::string> referenceFirstValue(std::string_view query, std::string_view name) {
  std::vector<std::string_view> pieces = splitAll(query, '&');
  if (pieces.size() > qel::maxQueryPieces) return std::nullopt;
  for (std::string_view piece : pieces) {
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    size_t eq = piece.find('=');
    std::optional<std::string> key = referenceDecode(piece.substr(0, eq));
    std::optional<std::string> value =
        referenceDecode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (key && value && *key == name) return value;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // The first byte, if it is short, picks a parameter name that the rest may spell with escapes.
  std::string name = "url";
  if (!input.empty() && static_cast<unsigned char>(input[0]) < 4) {
    const char* names[] = {"", "a b", ";", "%"};
    name = names[static_cast<unsigned char>(input[0])];
    input.remove_prefix(1);
  }

  std::optional<std::string> value = qel::firstQueryValue(input, name);
  FUZZ_CHECK(value == referenceFirstValue(input, name));
  size_t ampersands = static_cast<size_t>(std::count(input.begin(), input.end(), '&'));
  if (ampersands >= qel::maxQueryPieces) FUZZ_CHECK(!value.has_value());

  // Any text, encoded and put first, is what the decoder reads back for its name.
  if (ampersands + 2 <= qel::maxQueryPieces) {
    std::string encoded = qel::queryEscape(input);
    FUZZ_CHECK(encoded.find_first_of("&;=") == std::string::npos);
    std::string query = "url=" + encoded + "&" + std::string(input);
    FUZZ_CHECK(qel::firstQueryValue(query, "url") == std::string(input));
  }
  return 0;
}
