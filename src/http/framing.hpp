// Request framing rules that the HTTP parser leaves to its user (RFC 9112 sections 2.2 and 6).
#pragma once

#include <cstddef>
#include <string_view>

namespace qel {

// Whether a request's Transfer-Encoding (all its fields joined with ", ", in order) frames a body
// this server can find the end of: a comma-separated list of plain codings (tokens, without
// parameters) whose last is "chunked" and that names "chunked" only there. Anything else (a
// final coding other than chunked, quoted or non-ASCII text, chunked twice) leaves the body's
// length unknown, so the request must be refused and the connection closed.
bool transferCodingEndsInChunked(std::string_view value);

// How many bytes at the start of `bytes` are empty lines (CRLF pairs), which a server expecting a
// request line ignores. A lone CR at the end is not counted: its LF may still come.
size_t leadingEmptyLines(std::string_view bytes);

}  // namespace qel
