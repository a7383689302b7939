// The address handling of the launch endpoint: reading a parameter from a request's query string,
// checking a web address as a request URI, and building the main application's launch target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qel {

// A query string with more pieces than this is not read at all.
inline constexpr size_t maxQueryPieces = 10000;

// The first value of parameter `name` in `rawQuery` (the text after '?', without the '?'), decoded
// by the form rules: pieces split at '&'; an empty piece, a piece holding a raw ';', and a piece
// whose name or value holds a '%' not followed by two hexadecimal digits are skipped; a piece is
// split at its first '=' (none gives an empty value); '+' becomes a space and %XX is decoded in
// both halves. Nothing when no piece names the parameter, or when the query has more than
// maxQueryPieces pieces. An empty value is answered as an empty text.
std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view name);

// Checks `text` as the target of a request line and answers its scheme, lower-cased ("" for an
// address that is only a path beginning with '/'); nothing when it is not a valid request URI.
// A request URI carries no fragment: a '#' is part of its path or query like any other byte.
// Rules: no byte below 0x20 nor 0x7F; a scheme (a letter, then letters, digits, '+', '-', '.')
// and ':', or a path beginning with '/'; after the scheme, text not beginning with '/' is an
// opaque address and is not examined further; "//" opens an authority that runs to the next '/'
// or '?': user information of allowed characters before its last '@', then a bracketed IPv6
// literal (with an optional "%25" zone) or a name of host characters, then an optional ':' and
// decimal port; for http and https the host may hold no further ':'. In the path, every '%' must
// be followed by two hexadecimal digits; the query after the first '?' is not examined.
std::optional<std::string> requestURIScheme(std::string_view text);
inline bool isValidRequestURI(std::string_view text) { return requestURIScheme(text).has_value(); }

// Query-component encoding: ASCII letters, digits and "-_.~" unchanged, a space as '+', every
// other byte as %XX with upper-case hexadecimal digits.
std::string queryEscape(std::string_view text);

// The longest launch target handed on, "qel-assistant://open?url=" included. The target reaches
// the shell (ShellExecuteW) and the application's command line whole, and encoding can triple an
// address, so the bound applies to the target. Windows' shell takes a URL of up to
// INTERNET_MAX_URL_LENGTH - 1 = 2082 characters (WinINet's limit; Microsoft KB 263909, "PRB:
// ShellExecuteEx Limits URL to MAX_PATH"), but Wine's shell, which the tests run under, fails on
// a URL of 996 characters and overruns a fixed buffer from 997 on (the process dies); so the bound
// is the tighter 960, which both handle.
inline constexpr size_t maxLaunchTargetLength = 960;

// The URL of the main application's scheme that opens it: "qel-assistant://open" for an empty
// address; for an http or https address (scheme in any case) "qel-assistant://open?url=" and the
// address as received, query-component encoded. Any other address fails with
// "invalid url: only http/https allowed"; a target longer than maxLaunchTargetLength fails with
// "invalid url: too long (max 960 characters in the app link)".
Result<std::string> launchTargetFor(std::string_view address);

}  // namespace qel
