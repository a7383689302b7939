/*
 * Walks a coding list element by element, carrying only whether the latest non-empty one was
 * "chunked", and separately counts leading CRLF pairs for the caller to consume; neither allocates
 * or keeps state between calls.
 */
#include "http/framing.hpp"

namespace qel {
namespace {

// Blanks, quotes, ';', '=' and bytes above 127 all fail here, so a coding with parameters is
// rejected.
bool isTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isOptionalSpace(char c) { return c == ' ' || c == '\t'; }

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool transferCodingEndsInChunked(std::string_view value) {
  bool lastIsChunked = false;
  size_t pos = 0;
  // At pos == size, an empty value or a trailing comma yields one last empty element; pos then
  // passes the size and the loop ends.
  while (pos <= value.size()) {
    size_t end = value.find(',', pos);
    if (end == std::string_view::npos) end = value.size();
    std::string_view element = value.substr(pos, end - pos);
    while (!element.empty() && isOptionalSpace(element.front())) element.remove_prefix(1);
    while (!element.empty() && isOptionalSpace(element.back())) element.remove_suffix(1);
    pos = end + 1;
    if (element.empty()) continue;  // a list may hold empty elements
    for (char c : element) {
      if (!isTokenChar(c)) return false;
    }
    // Chunked anywhere but last would mean the body is chunked twice or not framed by it.
    if (lastIsChunked) return false;
    // "gzip, chunked" sets this false, then true; "chunked, gzip" has already returned at "gzip".
    lastIsChunked = equalsIgnoringAsciiCase(element, "chunked");
  }
  return lastIsChunked;
}

size_t leadingEmptyLines(std::string_view bytes) {
  // Counts bytes, not lines: "\r\n\r\nGET" gives 4 and "\r\n\r" gives 2.
  size_t n = 0;
  while (n + 1 < bytes.size() && bytes[n] == '\r' && bytes[n + 1] == '\n') n += 2;
  return n;
}

}  // namespace qel
