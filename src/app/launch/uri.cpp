/*
 * Reads a parameter out of a query string, checks an address as a request URI, and wraps a web
 * address in the application's own link. firstQueryValue splits the raw query first and decodes
 * each piece afterwards. launchTargetFor runs the address through requestURIScheme, which cuts it
 * into scheme, authority and path and hands each to a small validator, then escapes the unchanged
 * address into the link. The functions share no mutable state, and the validators work on views
 * into the caller's text, which must outlive the call.
 */
#include "app/launch/uri.hpp"

#include <algorithm>

#include "app/names.hpp"

namespace qel {
namespace {

// These tests cover ASCII only and ignore the locale. Unlike the <cctype> functions they accept a
// negative char, which a byte from 0x80 up is where char is signed.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isNonAscii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// Meaningful only for a character that passed isHex; callers check isEscapeAt first.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isUnreserved(char c) { return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool isSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// True when text[pos] is a '%' followed by two hexadecimal digits.
bool isEscapeAt(std::string_view text, size_t pos) {
  // The length test comes first so that a cut-off escape such as "%4" is refused before its
  // missing digit is indexed. It relies on pos lying within the text, since the subtraction is
  // unsigned.
  return text.size() - pos >= 3 && text[pos] == '%' && isHex(text[pos + 1]) && isHex(text[pos + 2]);
}

bool escapesWellFormed(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (!isEscapeAt(text, i)) return false;
    // Steps over the two digits, and the loop's own increment over the '%'.
    i += 2;
  }
  return true;
}

bool hasControlByte(std::string_view text) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed, fall below 0x20,
  // and make UTF-8 text count as control bytes.
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ---- Form decoding ----

// '+' as a space and %XX decoded; nothing when a '%' is not followed by two hexadecimal digits.
std::optional<std::string> decodeFormComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (!isEscapeAt(text, i)) return std::nullopt;
      // "%4A" gives 4 << 4 | 10 = 74, the letter J. The result is not decoded again, so "%252B"
      // ends as "%2B".
      out += static_cast<char>(hexValue(text[i + 1]) << 4 | hexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

struct FormPair {
  std::string name;
  std::string value;
};

// One '&'-separated piece as a name and value; nothing for a piece the form rules skip.
std::optional<FormPair> decodeFormPiece(std::string_view piece) {
  if (piece.empty() || piece.find(';') != std::string_view::npos) return std::nullopt;
  // The split happens before decoding, so an escaped "%3D" stays inside its half. "a=b=c" gives
  // the name "a" and the value "b=c".
  size_t eq = piece.find('=');
  std::string_view rawName = piece.substr(0, eq);
  std::string_view rawValue = eq == std::string_view::npos ? "" : piece.substr(eq + 1);
  std::optional<std::string> name = decodeFormComponent(rawName);
  std::optional<std::string> value = decodeFormComponent(rawValue);
  if (!name || !value) return std::nullopt;
  return FormPair{std::move(*name), std::move(*value)};
}

// ---- Request URI ----

struct SchemeSplit {
  bool valid = true;        // false for a text that begins with ':'
  std::string_view scheme;  // empty when the text has no scheme
  std::string_view rest;    // what follows the scheme's ':' (or the whole text)
};

SchemeSplit splitScheme(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;  // a scheme begins with a letter: this is no scheme
      continue;
    }
    if (c == ':') {
      if (i == 0) return {false, {}, {}};
      return {true, text.substr(0, i), text.substr(i + 1)};
    }
    break;
  }
  return {true, {}, text};
}

bool validPort(std::string_view colonPort) {  // "" or ':' and decimal digits (maybe none)
  if (colonPort.empty()) return true;
  return colonPort[0] == ':' && std::all_of(colonPort.begin() + 1, colonPort.end(), isDigit);
}

// Unreserved characters, sub-delimiters, ':' and %XX escapes. '@' is allowed too: the user
// information runs to the authority's last '@', so any earlier one belongs to it.
bool validUserinfo(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (!isEscapeAt(text, i)) return false;
      i += 2;
    } else if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '@') {
      return false;
    }
  }
  return true;
}

// A host name: unreserved characters, sub-delimiters, raw non-ASCII bytes (international names),
// and %XX escapes, which in a host may only stand for a non-ASCII byte or for "%" itself (%25).
bool validRegName(std::string_view name, bool allowColon) {
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '%') {
      if (!isEscapeAt(name, i)) return false;
      // A first digit below 8 means a byte below 0x80, which is ASCII: "%41" is refused, "%C3"
      // passes, and "%25" is the one exception.
      if (hexValue(name[i + 1]) < 8 && name.substr(i, 3) != "%25") return false;
      i += 2;
    } else if (!isUnreserved(c) && !isSubDelim(c) && !isNonAscii(c) && !(allowColon && c == ':')) {
      return false;
    }
  }
  return true;
}

bool validIpv4(std::string_view text) {
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), isDigit)) {
      return false;
    }
    int value = 0;
    // At most three digits reach this point, so the value cannot exceed 999 and the int cannot
    // overflow.
    for (char c : part) value = value * 10 + (c - '0');
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// Counts the 16-bit groups of a ':'-separated run (an IPv4 tail counts as two). False for an
// empty group or a group that is not 1-4 hexadecimal digits.
bool countIpv6Groups(std::string_view run, bool allowIpv4Tail, int& groups) {
  groups = 0;
  // An empty run is valid with zero groups, because either side of "::" may be empty, as in "::1".
  if (run.empty()) return true;
  size_t start = 0;
  while (true) {
    size_t colon = run.find(':', start);
    bool last = colon == std::string_view::npos;
    std::string_view group = run.substr(start, last ? colon : colon - start);
    if (last && allowIpv4Tail && group.find('.') != std::string_view::npos) {
      if (!validIpv4(group)) return false;
      groups += 2;
      return true;
    }
    if (group.empty() || group.size() > 4 || !std::all_of(group.begin(), group.end(), isHex)) {
      return false;
    }
    ++groups;
    if (last) return true;
    start = colon + 1;
  }
}

bool validIpv6(std::string_view text) {
  constexpr int kGroups = 8;
  size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    int groups = 0;
    return countIpv6Groups(text, true, groups) && groups == kGroups;
  }
  // Searching from gap + 1 also finds an overlapping pair, so ":::" is refused like two separate
  // gaps.
  if (text.find("::", gap + 1) != std::string_view::npos) return false;
  int head = 0;
  int tail = 0;
  return countIpv6Groups(text.substr(0, gap), false, head) &&
         countIpv6Groups(text.substr(gap + 2), true, tail) && head + tail < kGroups;
}

bool validZone(std::string_view zone) {  // one or more unreserved characters or %XX escapes
  if (zone.empty()) return false;
  for (size_t i = 0; i < zone.size(); ++i) {
    if (zone[i] == '%') {
      if (!isEscapeAt(zone, i)) return false;
      i += 2;
    } else if (!isUnreserved(zone[i])) {
      return false;
    }
  }
  return true;
}

bool validIpLiteral(std::string_view literal) {  // the text between the brackets
  // "fe80::1%25eth0" becomes the address "fe80::1" and the zone "eth0". A '%' not followed by 25
  // stays in the address part and fails there as a non-hexadecimal character.
  size_t zone = literal.find("%25");
  if (zone == std::string_view::npos) return validIpv6(literal);
  return validIpv6(literal.substr(0, zone)) && validZone(literal.substr(zone + 3));
}

bool validHostPort(std::string_view hostPort, bool singleColon) {
  if (!hostPort.empty() && hostPort[0] == '[') {
    size_t close = hostPort.rfind(']');
    if (close == std::string_view::npos) return false;
    return validIpLiteral(hostPort.substr(1, close - 1)) && validPort(hostPort.substr(close + 1));
  }
  // The last ':' starts the port. "a:b:80" leaves the name "a:b", which validRegName accepts only
  // when singleColon is false.
  size_t colon = hostPort.rfind(':');
  std::string_view name = hostPort.substr(0, colon);
  std::string_view port = colon == std::string_view::npos ? "" : hostPort.substr(colon);
  return validPort(port) && validRegName(name, !singleColon);
}

bool validAuthority(std::string_view authority, bool singleColon) {
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return validHostPort(authority, singleColon);
  return validUserinfo(authority.substr(0, at)) &&
         validHostPort(authority.substr(at + 1), singleColon);
}

// Compares exactly, so the scheme must already be lower-cased, as requestURIScheme returns it.
bool isWebScheme(std::string_view lowerScheme) {
  return lowerScheme == "http" || lowerScheme == "https";
}

}  // namespace

std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view name) {
  // Counting before decoding means an oversized query costs one scan and no allocation.
  size_t pieces = static_cast<size_t>(std::count(rawQuery.begin(), rawQuery.end(), '&')) + 1;
  if (pieces > maxQueryPieces) return std::nullopt;
  size_t start = 0;
  // start may equal the size after a trailing '&', or for an empty query. That reads one empty
  // piece, which is skipped, and the next start ends the loop.
  while (start <= rawQuery.size()) {
    size_t amp = rawQuery.find('&', start);
    size_t end = amp == std::string_view::npos ? rawQuery.size() : amp;
    std::optional<FormPair> pair = decodeFormPiece(rawQuery.substr(start, end - start));
    // Names are compared decoded and case-sensitively, so "%75rl=x" answers for "url". A malformed
    // piece does not end the search; a later well-formed one with the same name still answers.
    if (pair && pair->name == name) return std::move(pair->value);
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> requestURIScheme(std::string_view text) {
  if (text.empty() || hasControlByte(text)) return std::nullopt;
  SchemeSplit split = splitScheme(text);
  if (!split.valid) return std::nullopt;
  std::string scheme = asciiLower(split.scheme);
  // The query is cut off first, so that a '/' or '@' inside it cannot be mistaken for part of the
  // authority.
  std::string_view beforeQuery = split.rest.substr(0, split.rest.find('?'));
  if (beforeQuery.empty() || beforeQuery[0] != '/') {
    if (scheme.empty()) return std::nullopt;
    return scheme;  // opaque address
  }
  std::string_view path = beforeQuery;
  if (!scheme.empty() && beforeQuery.starts_with("//")) {
    size_t slash = beforeQuery.find('/', 2);
    std::string_view authority =
        beforeQuery.substr(2, slash == std::string_view::npos ? slash : slash - 2);
    if (!validAuthority(authority, isWebScheme(scheme))) return std::nullopt;
    path = slash == std::string_view::npos ? "" : beforeQuery.substr(slash);
  }
  if (!escapesWellFormed(path)) return std::nullopt;
  return scheme;
}

std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (isUnreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // The unsigned byte keeps the shift from producing a negative index into kHex for non-ASCII
      // input.
      auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

namespace {

Error tooLong() {
  return Error::New("invalid url: too long (max " + std::to_string(maxLaunchTargetLength) +
                    " characters in the app link)");
}

}  // namespace

Result<std::string> launchTargetFor(std::string_view address) {
  std::string target = std::string(appScheme) + "://open";
  // Must precede the check below, since requestURIScheme refuses an empty text.
  if (address.empty()) return target;
  std::optional<std::string> scheme = requestURIScheme(address);
  // A plain path such as "/x" is a valid request URI with an empty scheme, so it takes the second
  // condition to refuse it.
  if (!scheme || !isWebScheme(*scheme)) {
    return Error::New("invalid url: only http/https allowed");
  }
  target += "?url=";
  // Encoding never shortens, so an address already longer than the bound needs no encoding.
  if (address.size() + target.size() > maxLaunchTargetLength) return tooLong();
  // Escaping turns '&', '#' and '"' into %XX, so the address can neither end the url value nor
  // break out of the quoted argument a user-session start builds.
  target += queryEscape(address);
  // The length has to be measured again after encoding: "://" alone grows from 3 to 9 characters,
  // so an address that just met the bound above exceeds it here.
  if (target.size() > maxLaunchTargetLength) return tooLong();
  return target;
}

}  // namespace qel
