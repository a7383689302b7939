/*
 * Turns registry values into an AccessPolicy and then answers, for a request or a target address,
 * whether that policy lets it through. Origins, patterns and addresses go through the same small
 * host and port parsers and come out in lower case, so matching is plain string and number
 * comparison. The parsed policy carries the decision about bad input: an unset list stays nullopt
 * and allows anything, while an unreadable one becomes an empty list and allows nothing. The
 * refusal functions therefore need no error handling of their own. No state is kept between calls;
 * the policy is passed in by the caller.
 */
#include "app/policy/policy.hpp"

#include <algorithm>

#include "app/policy/public_suffix.hpp"
#include "base/text.hpp"

namespace qel {
namespace {

namespace http = boost::beast::http;

constexpr uint32_t kMaxPort = 65535;

// Plain range tests do not depend on the C locale and accept negative char values, which the
// <cctype> functions do not.
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return lowerAscii(c); });
  return out;
}

bool isHostNameChar(char c) { return isAsciiLetter(c) || isDigit(c) || c == '-' || c == '_'; }

// Labels of host-name characters joined by single dots: no empty label anywhere.
bool isHostName(std::string_view host) {
  // A dotted IPv4 address passes as a name too, since its labels are digits.
  if (host.empty()) return false;
  size_t labelLength = 0;
  for (char c : host) {
    if (c == '.') {
      // A dot with no characters since the previous one, or at the very start, means an empty
      // label: "a..b" and ".a" both stop here.
      if (labelLength == 0) return false;
      labelLength = 0;
    } else if (isHostNameChar(c)) {
      ++labelLength;
    } else {
      return false;
    }
  }
  // The loop sees an empty label only when a dot follows it, so a trailing dot, as in
  // "example.com.", is caught here.
  return labelLength > 0;
}

bool isIpv6Literal(std::string_view host) {
  // The shortest literal is "[::]", four characters. The size test also keeps front() and back()
  // off an empty view.
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  return std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
    return isDigit(c) || (lowerAscii(c) >= 'a' && lowerAscii(c) <= 'f') || c == ':' || c == '.';
  });
}

bool isHost(std::string_view host) { return isHostName(host) || isIpv6Literal(host); }

bool isScheme(std::string_view scheme) {
  if (scheme.empty() || !isAsciiLetter(scheme[0])) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return isAsciiLetter(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
  });
}

// Expects a scheme already in lower case. 0 marks "no port known"; parsePort never returns it, so
// a written port cannot be confused with a missing one.
uint32_t defaultPort(std::string_view lowerScheme) {
  if (lowerScheme == "http") return 80;
  if (lowerScheme == "https") return 443;
  return 0;
}

std::optional<uint32_t> parsePort(std::string_view digits) {
  // Five digits at most keep the sum at or below 99999, so the multiplication below cannot
  // overflow. Leading zeros count as digits: "00080" gives 80, "000080" is refused.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char c : digits) {
    if (!isDigit(c)) return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port == 0 || port > kMaxPort) return std::nullopt;
  return port;
}

// host [":" port], the host a name or a bracketed IPv6 literal (whose colons are its own).
struct HostAndPort {
  std::string_view host;
  std::optional<std::string_view> port;
};
HostAndPort splitHostPort(std::string_view authority) {
  const size_t bracket = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  // A last colon before the bracket belongs to the IPv6 literal: "[::1]" stays whole, while
  // "[::1]:8080" splits into "[::1]" and "8080". Without a bracket the last colon splits, so
  // "a:b:80" leaves "a:b", which isHost then rejects.
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    return {authority, std::nullopt};
  }
  // "host:" yields a port that is present but empty, which parsePort refuses, unlike a port that
  // is absent.
  return {authority.substr(0, colon), authority.substr(colon + 1)};
}

// scheme "://" authority, where the authority is host [":" port]; `wildcard` allows a leading
// "*." label. The host is checked after taking the wildcard off.
struct ParsedOrigin {
  std::string scheme;
  std::string host;
  bool anySubdomain = false;
  uint32_t port = 0;
};
std::optional<ParsedOrigin> parseOriginForm(std::string_view text, bool wildcard) {
  const size_t separator = text.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = text.substr(0, separator);
  if (!isScheme(scheme)) return std::nullopt;
  const HostAndPort parts = splitHostPort(text.substr(separator + 3));
  ParsedOrigin out;
  out.scheme = lowerAscii(scheme);
  std::string_view host = parts.host;
  if (wildcard && host.substr(0, 2) == "*.") {
    out.anySubdomain = true;
    host.remove_prefix(2);
    // isHost below would also accept an IPv6 literal, so this stricter test is what refuses
    // "*.[::1]".
    if (!isHostName(host)) return std::nullopt;
  }
  // When `wildcard` is false the "*." is still in place, and '*' is no host character, so an
  // Origin header can never carry a pattern.
  if (!isHost(host)) return std::nullopt;
  out.host = lowerAscii(host);
  if (parts.port) {
    const std::optional<uint32_t> port = parsePort(*parts.port);
    if (!port) return std::nullopt;
    out.port = *port;
  } else {
    out.port = defaultPort(out.scheme);
  }
  return out;
}

// The strings of a REG_MULTI_SZ, white space around each taken off and empty ones skipped.
// Nothing when the data is not whole UTF-16 units.
std::optional<std::vector<std::string>> multiStrings(const RegValue& value) {
  if (value.data.size() % 2 != 0) return std::nullopt;
  std::u16string units(value.data.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    // Units are stored low byte first. The casts to unsigned char stop a byte of 0x80 or more from
    // being sign-extended over the other half.
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(value.data[2 * i]) |
                                     (static_cast<unsigned char>(value.data[2 * i + 1]) << 8));
  }
  std::vector<std::string> out;
  size_t start = 0;
  // `<=` allows one pass at the very end, where the substring is empty and skipped. The last
  // string therefore needs no terminator, and empty data gives an empty list rather than nothing.
  // An empty string in the middle does not end the list.
  while (start <= units.size()) {
    size_t end = units.find(u'\0', start);
    if (end == std::u16string::npos) end = units.size();
    std::string text =
        trimSpace(utf16ToUtf8(std::u16string_view(units).substr(start, end - start)));
    if (!text.empty()) out.push_back(std::move(text));
    start = end + 1;
  }
  return out;
}

std::string valueName(const char16_t* name) { return utf16ToUtf8(name); }

// These two overloads let parseList apply the public suffix test to either kind of pattern.
const HostPattern& hostPatternOf(const HostPattern& pattern) { return pattern; }
const HostPattern& hostPatternOf(const OriginPattern& pattern) { return pattern.host; }

// "*.com" or "*.co.uk" would let in every site registered under it: half the web, not the sites
// of one company.
bool wildcardOverPublicSuffix(const HostPattern& pattern) {
  return pattern.anySubdomain && isPublicSuffix(pattern.host);
}

// A list value: every string parsed by `parse`; any that does not parse, or a value of another
// type, makes the list empty (nothing allowed) and says why.
template <class Pattern, class Parse>
std::vector<Pattern> parseList(const RegValue& value, const char16_t* name, Parse parse,
                               std::vector<std::string>& problems) {
  if (value.type != kRegMultiSz) {
    problems.push_back(valueName(name) + " is not a REG_MULTI_SZ value, so nothing is allowed");
    return {};
  }
  const std::optional<std::vector<std::string>> strings = multiStrings(value);
  if (!strings) {
    problems.push_back(valueName(name) + " holds a cut-off string, so nothing is allowed");
    return {};
  }
  std::vector<Pattern> patterns;
  for (const std::string& text : *strings) {
    std::optional<Pattern> pattern = parse(text);
    if (!pattern) {
      problems.push_back(valueName(name) + " holds \"" + text +
                         "\", which is not understood, so nothing is allowed");
      // Entries already parsed are dropped as well: one bad string empties the whole list.
      return {};
    }
    if (wildcardOverPublicSuffix(hostPatternOf(*pattern))) {
      problems.push_back(valueName(name) + " holds \"" + text +
                         "\", a wildcard over a public suffix, so nothing is allowed");
      return {};
    }
    patterns.push_back(std::move(*pattern));
  }
  return patterns;
}

// Only the numbers 0 and 1 are accepted; a 2, a wrong type or a wrong size reports a problem and
// counts as disabled.
bool parseLaunchDisabled(const RegValue& value, std::vector<std::string>& problems) {
  if (value.type == kRegDword && value.data.size() == 4) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(value.data[i]); };
    // The bytes 01 00 00 00 give 1. The top byte is widened to uint32_t first, because shifting a
    // promoted int by 24 could reach its sign bit.
    const uint32_t number = byte(0) | (byte(1) << 8) | (byte(2) << 16) | (uint32_t{byte(3)} << 24);
    if (number == 0) return false;
    if (number == 1) return true;
  }
  problems.push_back(valueName(launchDisabledValue) +
                     " is not a REG_DWORD of 0 or 1, so launching is off");
  return true;
}

PolicyRefusal refusal(HttpStatus status, std::string_view reason) {
  return {status, std::string(policyRefusalPrefix) + std::string(reason)};
}

constexpr std::string_view kFetchMetadataHeaders[] = {"Sec-Fetch-Site", "Sec-Fetch-Mode",
                                                      "Sec-Fetch-Dest", "Sec-Fetch-User"};

// Presence alone counts; the values of these fields are not looked at.
bool carriesFetchMetadata(const HttpRequest& req) {
  return std::any_of(std::begin(kFetchMetadataHeaders), std::end(kFetchMetadataHeaders),
                     [&](std::string_view name) { return req.find(name) != req.end(); });
}

// A program on this computer, by the one sign no browser request can carry (see policy.hpp).
bool fromLocalProgram(const HttpRequest& req) {
  return req.count(http::field::origin) == 0 && !carriesFetchMetadata(req) &&
         req.find(localProgramField) != req.end();
}

}  // namespace

bool originAllowed(const std::vector<OriginPattern>& allowed, const HttpRequest& req) {
  // Two Origin fields are refused even if both are listed, since there would be no telling which
  // one applies.
  if (req.count(http::field::origin) != 1) return false;
  const std::optional<Origin> origin = parseOrigin(req[http::field::origin]);
  if (!origin) return false;
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const OriginPattern& pattern) { return pattern.matches(*origin); });
}

// Asks about the Origin only: the local program field, which refusalFor accepts, does not help
// here.
bool privateNetworkAllowed(const AccessPolicy& policy, const HttpRequest& req) {
  return !policy.allowedOrigins || originAllowed(*policy.allowedOrigins, req);
}

namespace {

// The two ways in exclude each other: the first needs exactly one Origin field, the second none. A
// request with two fails both.
bool callerAllowed(const std::vector<OriginPattern>& allowed, const HttpRequest& req) {
  return originAllowed(allowed, req) || fromLocalProgram(req);
}

}  // namespace

bool HostPattern::matches(std::string_view lowerCaseHost) const {
  if (!anySubdomain) return lowerCaseHost == host;
  // For host "example.com" (11 characters), "a.example.com" (13) passes: its last 11 match and the
  // character at index 1 is a dot. "badexample.com" has 'd' in that place and fails. The length
  // test comes first so that the subtractions cannot wrap, and it rules out the bare name.
  return lowerCaseHost.size() > host.size() + 1 &&
         lowerCaseHost.substr(lowerCaseHost.size() - host.size()) == host &&
         lowerCaseHost[lowerCaseHost.size() - host.size() - 1] == '.' && lowerCaseHost[0] != '.';
}

bool OriginPattern::matches(const Origin& origin) const {
  return origin.scheme == scheme && origin.port == port && host.matches(origin.host);
}

std::optional<Origin> parseOrigin(std::string_view text) {
  std::optional<ParsedOrigin> parsed = parseOriginForm(text, /*wildcard=*/false);
  if (!parsed) return std::nullopt;
  return Origin{std::move(parsed->scheme), std::move(parsed->host), parsed->port};
}

std::optional<OriginPattern> parseOriginPattern(std::string_view text) {
  if (!text.empty() && text.back() == '/') text.remove_suffix(1);
  std::optional<ParsedOrigin> parsed = parseOriginForm(text, /*wildcard=*/true);
  if (!parsed) return std::nullopt;
  return OriginPattern{std::move(parsed->scheme),
                       HostPattern{std::move(parsed->host), parsed->anySubdomain}, parsed->port};
}

std::optional<HostPattern> parseHostPattern(std::string_view text) {
  HostPattern pattern;
  if (text.substr(0, 2) == "*.") {
    pattern.anySubdomain = true;
    text.remove_prefix(2);
    if (!isHostName(text)) return std::nullopt;
  }
  if (!isHost(text)) return std::nullopt;
  pattern.host = lowerAscii(text);
  return pattern;
}

std::optional<std::string> addressHost(std::string_view address) {
  const size_t colon = address.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = address.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  // The port is dropped unchecked, as target patterns have none.
  const std::string_view host = splitHostPort(authority).host;
  if (!isHost(host)) return std::nullopt;
  return lowerAscii(host);
}

AccessPolicy parsePolicy(const std::map<std::u16string, RegValue>& values) {
  AccessPolicy policy;
  if (auto it = values.find(allowedOriginsValue); it != values.end()) {
    // Assigning the returned vector sets the optional even when the vector is empty, which is how
    // a failed parse becomes "nothing allowed" instead of "not set".
    policy.allowedOrigins = parseList<OriginPattern>(it->second, allowedOriginsValue,
                                                     parseOriginPattern, policy.problems);
  }
  if (auto it = values.find(launchDisabledValue); it != values.end()) {
    policy.launchDisabled = parseLaunchDisabled(it->second, policy.problems);
  }
  if (auto it = values.find(allowedTargetHostsValue); it != values.end()) {
    policy.allowedTargetHosts = parseList<HostPattern>(it->second, allowedTargetHostsValue,
                                                       parseHostPattern, policy.problems);
  }
  return policy;
}

AccessPolicy strictestPolicy(const std::string& reason) {
  AccessPolicy policy;
  // emplace() makes a list that is set but empty. Leaving it nullopt would allow every site; the
  // same holds for the target hosts below.
  policy.allowedOrigins.emplace();
  policy.launchDisabled = true;
  policy.allowedTargetHosts.emplace();
  policy.problems.push_back(reason);
  return policy;
}

std::optional<PolicyRefusal> refusalFor(const AccessPolicy& policy, PolicyEndpoint endpoint,
                                        const HttpRequest& req) {
  // Tested for both endpoints and before the launch switch, so a caller not on the list gets the
  // AllowedOrigins text even when launching is off.
  if (policy.allowedOrigins && !callerAllowed(*policy.allowedOrigins, req)) {
    return refusal(HttpStatus::forbidden, "this site may not use the service (AllowedOrigins)");
  }
  if (endpoint == PolicyEndpoint::kLaunch && policy.launchDisabled) {
    return refusal(HttpStatus::forbidden, "opening the application is turned off (LaunchDisabled)");
  }
  return std::nullopt;
}

std::optional<PolicyRefusal> targetRefusalFor(const AccessPolicy& policy,
                                              std::string_view address) {
  if (!policy.allowedTargetHosts || address.empty()) return std::nullopt;
  const std::optional<std::string> host = addressHost(address);
  // An address whose host could not be read falls through to the refusal, as does every address
  // when the list is empty.
  if (host && std::any_of(policy.allowedTargetHosts->begin(), policy.allowedTargetHosts->end(),
                          [&](const HostPattern& pattern) { return pattern.matches(*host); })) {
    return std::nullopt;
  }
  return refusal(HttpStatus::bad_request,
                 "the address's host may not be opened (AllowedTargetHosts)");
}

}  // namespace qel
