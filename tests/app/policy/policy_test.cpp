// The administrator's policy: how origins and hosts are read and matched, and what /ping and
// /launch answer under each policy, read from the registry for every request.
#include "app/policy/policy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/endpoints/endpoints.hpp"
#include "app/policy/policy_reader.hpp"
#include "app/policy/public_suffix.hpp"
#include "http/request_bytes.hpp"
#include "support/fake_platform.hpp"
#include "support/hold_point.hpp"
#include "support/identified_caller.hpp"
#include "support/routed_request.hpp"

namespace qel {
namespace {

namespace http = boost::beast::http;
using test::FakePlatform;

// Builds a REG_MULTI_SZ value byte by byte: each string followed by a null unit, then one more
// null unit to end the list. {u"ab"} becomes the units a, b, 0, 0, which is eight bytes; an empty
// list is the single ending unit, two bytes.
RegValue multiSz(const std::vector<std::u16string>& strings) {
  std::u16string units;
  for (const std::u16string& s : strings) units += s + u'\0';
  units += u'\0';
  RegValue value{kRegMultiSz, {}};
  for (char16_t unit : units) {
    // The low byte goes first whatever the byte order of the machine running the test, because the
    // registry keeps UTF-16 little-endian: 'h' (0x0068) is stored as 68 00.
    value.data.push_back(static_cast<char>(unit & 0xFF));
    value.data.push_back(static_cast<char>(unit >> 8));
  }
  return value;
}

// Builds a REG_DWORD value, four bytes with the lowest first.
RegValue dword(uint32_t number) {
  RegValue value{kRegDword, std::string(4, '\0')};
  // Byte i takes bits 8i to 8i+7 of the number, so 1 is stored as 01 00 00 00 and 258 as 02 01 00
  // 00.
  for (int i = 0; i < 4; ++i) value.data[i] = static_cast<char>((number >> (8 * i)) & 0xFF);
  return value;
}

// Builds a REG_SZ value out of a one-string list: the type is replaced and the list's own ending
// unit (two bytes) is cut off, which leaves the text with one terminator. u"0" gives 30 00 00 00,
// the same length as a DWORD, so only the type tells the two apart.
RegValue regSz(const std::u16string& text) {
  RegValue value = multiSz({text});
  value.type = 1;  // REG_SZ
  value.data.resize(value.data.size() - 2);
  return value;
}

// The expected patterns are in normal form: scheme and host in lower case, the scheme's default
// port filled in (443 or 80), and a leading "*." turned into the host's wildcard flag. Matching
// can then compare the fields directly.
TEST(PolicyOrigins, ParsedAndNormalised) {
  struct Case {
    std::string text;
    // No value means the text must be refused as a whole, not partly read.
    std::optional<OriginPattern> want;
  };
  // The accepted rows fix what may vary in an administrator's spelling: capitals, one trailing
  // slash, an explicit default port, an underscore in a label and a bracketed IPv6 address. The
  // port rows mark both ends of the range, since 0 and 65536 are just outside 1 to 65535.
  const Case cases[] = {
      {"https://intranet.example.com", OriginPattern{"https", {"intranet.example.com"}, 443}},
      {"HTTPS://Intranet.Example.COM/", OriginPattern{"https", {"intranet.example.com"}, 443}},
      {"http://intranet.example.com:80", OriginPattern{"http", {"intranet.example.com"}, 80}},
      {"http://localhost:8080", OriginPattern{"http", {"localhost"}, 8080}},
      {"https://*.example.com", OriginPattern{"https", {"example.com", true}, 443}},
      {"http://[::1]:3000", OriginPattern{"http", {"[::1]"}, 3000}},
      {"https://a_b.example", OriginPattern{"https", {"a_b.example"}, 443}},
      // Not an origin: a path, a query, user information, a bare or inner wildcard, a bad port,
      // an empty label, no scheme, a host that is not ASCII.
      {"https://intranet.example.com/app", std::nullopt},
      {"https://intranet.example.com?x", std::nullopt},
      {"https://user@intranet.example.com", std::nullopt},
      {"https://*", std::nullopt},
      {"https://*.", std::nullopt},
      {"https://a.*.example.com", std::nullopt},
      {"https://*example.com", std::nullopt},
      {"https://example.com:0", std::nullopt},
      {"https://example.com:65536", std::nullopt},
      {"https://example.com:", std::nullopt},
      {"https://example..com", std::nullopt},
      {"intranet.example.com", std::nullopt},
      {"://example.com", std::nullopt},
      {"https://b\xC3\xBC"
       "cher.example",
       std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseOriginPattern(c.text), c.want);
  }
  // The header itself takes no wildcard and no trailing slash, and "null" is no origin.
  EXPECT_EQ(parseOrigin("https://*.example.com"), std::nullopt);
  EXPECT_EQ(parseOrigin("https://example.com/"), std::nullopt);
  EXPECT_EQ(parseOrigin("null"), std::nullopt);
}

// Pairs a policy entry with an Origin header, both parsed first, so that differences in spelling
// are gone before scheme, host and port are compared.
TEST(PolicyOrigins, MatchSchemeHostAndPortExactlyNeverBySubstring) {
  struct Case {
    std::string pattern;
    std::string origin;
    bool matches;
  };
  // The refused rows each differ from a match in one respect: the scheme, the port, extra text
  // before or after the host, or one missing letter. A wildcard needs at least one label and a dot
  // before its name, so "*.example.com" takes a.b.example.com but neither example.com itself nor
  // notexample.com, which ends in the same letters without the dot.
  const Case cases[] = {
      {"https://intranet.example.com", "https://intranet.example.com", true},
      {"https://intranet.example.com", "https://INTRANET.example.com", true},
      {"https://intranet.example.com", "https://intranet.example.com:443", true},
      {"https://intranet.example.com:443", "https://intranet.example.com", true},
      {"https://intranet.example.com", "http://intranet.example.com", false},
      {"https://intranet.example.com", "https://intranet.example.com:8443", false},
      {"https://intranet.example.com", "https://intranet.example.com.evil.test", false},
      {"https://intranet.example.com", "https://evilintranet.example.com", false},
      {"https://intranet.example.com", "https://x.intranet.example.com", false},
      {"https://example.com", "https://example.co", false},
      {"https://*.example.com", "https://a.example.com", true},
      {"https://*.example.com", "https://a.b.example.com", true},
      {"https://*.example.com", "https://example.com", false},
      {"https://*.example.com", "https://notexample.com", false},
      {"https://*.example.com", "https://a.example.com.evil.test", false},
      {"https://*.example.com", "http://a.example.com", false},
      {"https://*.example.com:8443", "https://a.example.com", false},
      {"http://[::1]:3000", "http://[::1]:3000", true},
      {"http://localhost", "http://localhost:80", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " vs " + c.origin);
    const std::optional<OriginPattern> pattern = parseOriginPattern(c.pattern);
    const std::optional<Origin> origin = parseOrigin(c.origin);
    // Both are dereferenced below, so a row that does not parse has to end the test here.
    ASSERT_TRUE(pattern && origin);
    EXPECT_EQ(pattern->matches(*origin), c.matches);
  }
}

// The host a policy compares must be the one the browser goes to. If the two were read
// differently, an address could show a listed host to the check and open another one.
TEST(PolicyTargetHosts, TheHostABrowserWouldOpen) {
  struct Case {
    // The whole address as given to /launch, after its percent-encoding in the query has been
    // undone.
    std::string address;
    // No value means that no host can be named; the policy then has nothing to find in its list.
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"https://Portal.Example.com/a?b#c", "portal.example.com"},
      {"https://portal.example.com:8443", "portal.example.com"},
      {"https://user:pw@portal.example.com/", "portal.example.com"},
      // User information ends at the last '@'; the host is what follows it.
      {"https://portal.example.com@evil.test/", "evil.test"},
      {"https://portal.example.com%40x@evil.test/", "evil.test"},
      // A browser ends the authority at '\', '?' and '#' as well, and takes no slashes at all.
      {"https://evil.test\\@portal.example.com", "evil.test"},
      {"https://evil.test#@portal.example.com", "evil.test"},
      {"https://evil.test?@portal.example.com", "evil.test"},
      {"https:evil.test/x", "evil.test"},
      {"https:\\\\evil.test", "evil.test"},
      {"http://[::1]:8080/x", "[::1]"},
      // A host a browser would decode first is no host a policy can vouch for.
      {"https://ev%69l.test/", std::nullopt},
      {"https:///", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(addressHost(c.address), c.host);
  }
  // A host pattern is a bare name with an optional leading "*.". A scheme, a port or even a
  // closing slash makes it unreadable, unlike an origin pattern, which needs the scheme and allows
  // the other two.
  EXPECT_EQ(parseHostPattern("*.Example.com"), (HostPattern{"example.com", true}));
  EXPECT_EQ(parseHostPattern("https://portal.example.com"), std::nullopt);
  EXPECT_EQ(parseHostPattern("portal.example.com:443"), std::nullopt);
  EXPECT_EQ(parseHostPattern("portal.example.com/"), std::nullopt);
}

// The suffix list decides which wildcards parsePolicy accepts: one directly over a public suffix
// is refused, as the "*.com" and "*.co.uk" rows of the values test below show.
TEST(PublicSuffixes, TheListsRulesAndItsExceptions) {
  struct Case {
    const char* host;
    bool suffix;
  };
  const Case cases[] = {
      {"com", true},
      {"uk", true},
      {"local", true},  // one label: a suffix whether listed or not
      {"co.uk", true},
      {"github.io", true},  // a hosting service's
      {"example.com", false},
      {"example.co.uk", false},
      {"a.ck", true},           // "*.ck": every name under ck
      {"www.ck", false},        // "!www.ck"
      {"xn--55qx5d.cn", true},  // listed in Unicode, read in its ASCII form
      {"example.xn--55qx5d.cn", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(isPublicSuffix(c.host), c.suffix);
  }
}

// Two absences have to be kept apart here. A list without a value (nullopt) restricts nothing,
// while a list that is present but empty allows nothing. A malformed list must become the second,
// or a typing error would open what the administrator meant to close.
TEST(PolicyValues, MalformedValuesReadAsTheStrictest) {
  struct Case {
    std::string name;
    RegValues values;
    AccessPolicy want;  // problems compared by count only
  };
  const OriginPattern intranet{"https", {"intranet.example.com"}, 443};
  // The expected policies list the allowed origins, the launch switch, the allowed target hosts
  // and the problems, in that order. Spaces around an entry and empty entries are dropped without
  // a problem, but one unreadable entry empties its whole list, including the good entries beside
  // it. For the launch switch, anything but a DWORD of 0 reads as turned off, so 2 gives both a
  // disabled launch and a problem.
  const Case cases[] = {
      {"nothing set", {}, {}},
      {"origins",
       {{allowedOriginsValue, multiSz({u" https://intranet.example.com ", u""})}},
       {std::vector<OriginPattern>{intranet}, false, std::nullopt, {}}},
      {"empty origin list allows no site",
       {{allowedOriginsValue, multiSz({})}},
       {std::vector<OriginPattern>{}, false, std::nullopt, {}}},
      {"one bad origin empties the list",
       {{allowedOriginsValue, multiSz({u"https://intranet.example.com", u"intranet"})}},
       {std::vector<OriginPattern>{}, false, std::nullopt, {"x"}}},
      {"origins of the wrong type",
       {{allowedOriginsValue, regSz(u"https://intranet.example.com")}},
       {std::vector<OriginPattern>{}, false, std::nullopt, {"x"}}},
      {"origins cut in the middle of a unit",
       {{allowedOriginsValue, RegValue{kRegMultiSz, std::string("h\0t", 3)}}},
       {std::vector<OriginPattern>{}, false, std::nullopt, {"x"}}},
      {"launch off", {{launchDisabledValue, dword(1)}}, {std::nullopt, true, std::nullopt, {}}},
      {"launch on", {{launchDisabledValue, dword(0)}}, {std::nullopt, false, std::nullopt, {}}},
      {"launch 2", {{launchDisabledValue, dword(2)}}, {std::nullopt, true, std::nullopt, {"x"}}},
      {"launch as text",
       {{launchDisabledValue, regSz(u"0")}},
       {std::nullopt, true, std::nullopt, {"x"}}},
      {"hosts",
       {{allowedTargetHostsValue, multiSz({u"*.Example.com"})}},
       {std::nullopt, false, std::vector<HostPattern>{{"example.com", true}}, {}}},
      {"a host written as an origin",
       {{allowedTargetHostsValue, multiSz({u"https://portal.example.com"})}},
       {std::nullopt, false, std::vector<HostPattern>{}, {"x"}}},
      // A wildcard over a public suffix would allow every site registered under it.
      {"origins: a wildcard over a top-level domain",
       {{allowedOriginsValue, multiSz({u"https://intranet.example.com", u"https://*.com"})}},
       {std::vector<OriginPattern>{}, false, std::nullopt, {"x"}}},
      {"origins: a wildcard over a country's second level",
       {{allowedOriginsValue, multiSz({u"https://*.co.uk"})}},
       {std::vector<OriginPattern>{}, false, std::nullopt, {"x"}}},
      {"origins: a wildcard over a hosting service's suffix",
       {{allowedOriginsValue, multiSz({u"https://*.github.io"})}},
       {std::vector<OriginPattern>{}, false, std::nullopt, {"x"}}},
      {"origins: a wildcard over a company's name under such a suffix",
       {{allowedOriginsValue, multiSz({u"https://*.example.co.uk"})}},
       {std::vector<OriginPattern>{{"https", {"example.co.uk", true}, 443}},
        false,
        std::nullopt,
        {}}},
      {"origins: the suffix itself, without a wildcard, names one host",
       {{allowedOriginsValue, multiSz({u"https://co.uk"})}},
       {std::vector<OriginPattern>{{"https", {"co.uk"}, 443}}, false, std::nullopt, {}}},
      {"hosts: a wildcard over a top-level domain",
       {{allowedTargetHostsValue, multiSz({u"*.com"})}},
       {std::nullopt, false, std::vector<HostPattern>{}, {"x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccessPolicy got = parsePolicy(c.values);
    // The fields are compared one by one because the problem texts are not spelled out in the
    // table: an "x" there counts as one problem, whatever its wording.
    EXPECT_EQ(got.allowedOrigins, c.want.allowedOrigins);
    EXPECT_EQ(got.launchDisabled, c.want.launchDisabled);
    EXPECT_EQ(got.allowedTargetHosts, c.want.allowedTargetHosts);
    EXPECT_EQ(got.problems.size(), c.want.problems.size());
  }
}

// ---- The endpoints under a policy, read through the registry as the server reads it ----------

constexpr char kForbiddenSite[] =
    "refused by administrator policy: this site may not use the service (AllowedOrigins)\n";
// The reply names the policy value responsible, so that an administrator can find the setting. The
// tests compare the body exactly, including the line break at its end.
constexpr char kLaunchOff[] =
    "refused by administrator policy: opening the application is turned off (LaunchDisabled)\n";
// This refusal comes with status 400, unlike the two above with 403: the caller is accepted and it
// is the address in the request that is not.
constexpr char kHostRefused[] =
    "refused by administrator policy: the address's host may not be opened "
    "(AllowedTargetHosts)\n";
constexpr char kLaunched[] = "{\"ok\":true}\n";
// The fake platform has no application installed or running, which is why a successful ping
// reports false and an empty version.
constexpr char kPinged[] =
    "{\"ok\":true,\"installed\":false,\"version\":\"\",\"mainAppRunning\":false}\n";

using Headers = std::vector<std::pair<std::string, std::string>>;
const Headers kNoHeaders;
const Headers kFromIntranet{{"Origin", "https://intranet.example.com"}};
// The same origin as kFromIntranet once it is normalised: the case is folded and :443 is the
// default port of https.
const Headers kFromIntranetSpelledOut{{"Origin", "HTTPS://Intranet.Example.com:443"}};
const Headers kFromElsewhere{{"Origin", "https://evil.test"}, {"Sec-Fetch-Site", "cross-site"}};
const Headers kFromLookalike{{"Origin", "https://intranet.example.com.evil.test"}};
// Browsers send the word null as the Origin of a page without a usable one, such as a sandboxed
// frame. It must not match an entry, nor count as a missing header.
const Headers kFromOpaque{{"Origin", "null"}};
// The allowed origin stands first on purpose: a check that read only the first Origin line would
// let this request through.
const Headers kTwoOrigins{{"Origin", "https://intranet.example.com"},
                          {"Origin", "https://evil.test"}};
const Headers kFromSubsite{{"Origin", "https://a.example.com"}};
const Headers kFromApex{{"Origin", "https://example.com"}};
// An <img> or a link to /launch: a browser sends no Origin with it, but says where it came from.
const Headers kNavigation{{"Sec-Fetch-Site", "cross-site"},
                          {"Sec-Fetch-Mode", "navigate"},
                          {"Sec-Fetch-Dest", "document"}};
const Headers kImage{{"Sec-Fetch-Dest", "image"}};
// A program on this computer that says so, and what a browser could never add to it.
const Headers kLocalProgram{{"QEL-Local-Program", "1"}};
// A browser sends "none" when the user opened the address directly. The header's mere presence
// shows a browser, so the local program's field beside it does not count.
const Headers kLocalProgramWithFetchMetadata{{"QEL-Local-Program", "1"},
                                             {"Sec-Fetch-Site", "none"}};
const Headers kLocalProgramWithOrigin{{"QEL-Local-Program", "1"}, {"Origin", "https://evil.test"}};

// Calls the product's route handlers directly against a fake platform, on a clock the test moves
// by hand. The routes keep the policy in force from one request to the next, so within a test an
// earlier request affects a later one unless restart() builds them anew.
class PolicyEndpoints : public ::testing::Test {
 protected:
  void set(const std::u16string& name, RegValue value) {
    // The value goes under the machine-wide root and the key the reader asks for; written
    // elsewhere it would have no effect on the answers.
    platform_.setRegistryValue(RegRoot::LocalMachine, policyKey, name, std::move(value));
  }
  // This empties the whole fake registry, not just the policy key. That is enough here, as the
  // tests of this fixture put nothing else into it.
  void removeKey() { platform_.registryKeys.clear(); }
  // A server that starts now: its first read of the key is the policy in force.
  void restart() { routes_ = productRoutes(platform_, ServingRole::kStandalone, clock_); }
  // Lets a reading that lifts a restriction settle: the next request adopts it.
  void waitOutTheSettleInterval() { now_ += kPolicySettleInterval; }

  // Finds the handler by the part of the target before '?', so "/launch?url=x" goes to the route
  // "/launch". Nothing is parsed from bytes on this path, so the check of the Host header is left
  // to the PolicyAndHost tests.
  HttpResponse get(const std::string& target, const Headers& headers,
                   http::verb method = http::verb::get) {
    HttpRequest req{method, target, 11};
    // insert keeps a second field of the same name, where set would replace the first. kTwoOrigins
    // depends on both lines arriving.
    for (const auto& [name, value] : headers) req.insert(name, value);
    HttpResponse res;
    const std::string path = target.substr(0, target.find('?'));
    for (const Route& route : routes_.routes) {
      if (route.path == path) route.handler(res, test::routed(req, caller_));
    }
    // With a path that no route has, the response comes back just as it was constructed, so a
    // misspelt target shows up as a wrong body.
    return res;
  }

  // The order of these members matters: they are initialised from top to bottom, and routes_ is
  // built from the platform and the clock, so it has to stay last.
  FakePlatform platform_;
  const RequestContext caller_ = test::identifiedCaller(platform_);
  std::chrono::steady_clock::time_point now_{};
  // Reads now_ at each call instead of copying it, so moving now_ forward is seen by routes that
  // already exist.
  PolicyClock clock_ = [this] { return now_; };
  RouteTable routes_ = productRoutes(platform_, ServingRole::kStandalone, clock_);
};

// Each row is one policy, one request and the full answer. Together the rows also fix the order of
// the checks: the calling site first, then the launch switch, then the address.
TEST_F(PolicyEndpoints, AnswersUnderEachPolicy) {
  struct Case {
    std::string name;
    RegValues policy;  // empty: no key at all
    std::string target;
    // Sent in the order given, with repeated names kept.
    Headers headers;
    unsigned status;
    std::string body;
  };
  // The policies differ by one value each, so that an answer can be traced to the restriction that
  // caused it.
  const RegValues intranet{{allowedOriginsValue, multiSz({u"https://intranet.example.com"})}};
  const RegValues wildcard{{allowedOriginsValue, multiSz({u"https://*.example.com"})}};
  const RegValues launchOff{{launchDisabledValue, dword(1)}};
  const RegValues portal{{allowedTargetHostsValue, multiSz({u"portal.example.com"})}};
  // The text itself is a valid origin and only the registry type is wrong. It still must not admit
  // the site it names.
  const RegValues malformedOrigins{{allowedOriginsValue, regSz(u"https://intranet.example.com")}};
  // Read as text this would say that launching is on. The wrong type has to turn it off instead.
  const RegValues malformedLaunch{{launchDisabledValue, regSz(u"0")}};
  const RegValues malformedHosts{{allowedTargetHostsValue, multiSz({u"portal.example.com/x"})}};
  // An address that is not http or https keeps the address check's own message even when a host
  // list is set, so the caller learns the real reason. A /launch without an address passes the
  // host list, since it opens no host.
  const Case cases[] = {
      {"no policy: any site", {}, "/launch", kFromElsewhere, 200, kLaunched},
      {"no policy: ping", {}, "/ping", kFromElsewhere, 200, kPinged},
      {"no policy: navigation", {}, "/launch", kNavigation, 200, kLaunched},
      {"allowed origin pings", intranet, "/ping", kFromIntranet, 200, kPinged},
      {"allowed origin launches", intranet, "/launch", kFromIntranet, 200, kLaunched},
      {"allowed origin in capitals, default port", intranet, "/launch", kFromIntranetSpelledOut,
       200, kLaunched},
      {"other origin: ping", intranet, "/ping", kFromElsewhere, 403, kForbiddenSite},
      {"other origin: launch", intranet, "/launch", kFromElsewhere, 403, kForbiddenSite},
      {"look-alike origin", intranet, "/launch", kFromLookalike, 403, kForbiddenSite},
      {"opaque origin", intranet, "/launch", kFromOpaque, 403, kForbiddenSite},
      {"two origins", intranet, "/launch", kTwoOrigins, 403, kForbiddenSite},
      {"refused before the method", intranet, "/launch", kFromElsewhere, 403, kForbiddenSite},
      {"wildcard: a subdomain", wildcard, "/launch", kFromSubsite, 200, kLaunched},
      {"wildcard: not the name itself", wildcard, "/launch", kFromApex, 403, kForbiddenSite},
      {"no Origin, browser navigation", intranet, "/launch", kNavigation, 403, kForbiddenSite},
      {"no Origin, browser image", intranet, "/launch?url=https%3A%2F%2Fx.test", kImage, 403,
       kForbiddenSite},
      {"local program", intranet, "/launch", kLocalProgram, 200, kLaunched},
      {"local program: ping", intranet, "/ping", kLocalProgram, 200, kPinged},
      // A navigation to a name that only resolves here, or from an engine older than fetch
      // metadata, carries neither Origin nor Sec-Fetch-*.
      {"no browser headers and no word of a local program", intranet, "/launch", kNoHeaders, 403,
       kForbiddenSite},
      {"no browser headers: ping", intranet, "/ping", kNoHeaders, 403, kForbiddenSite},
      {"the local program's field beside fetch metadata", intranet, "/launch",
       kLocalProgramWithFetchMetadata, 403, kForbiddenSite},
      {"the local program's field beside another Origin", intranet, "/launch",
       kLocalProgramWithOrigin, 403, kForbiddenSite},
      {"launch off: ping unchanged", launchOff, "/ping", kFromElsewhere, 200, kPinged},
      {"launch off: launch refused", launchOff, "/launch", kNoHeaders, 403, kLaunchOff},
      {"launch off and other origin",
       [&] {
         // Starts from the origin list and adds the launch switch, so two restrictions apply to
         // one request. The expected body shows that the site is refused before the switch is
         // looked at.
         RegValues v = intranet;
         v.insert(*launchOff.begin());
         return v;
       }(),
       "/launch", kFromElsewhere, 403, kForbiddenSite},
      {"target host allowed", portal, "/launch?url=https%3A%2F%2FPortal.example.com%2Fa",
       kFromElsewhere, 200, kLaunched},
      {"no address names no host", portal, "/launch", kFromElsewhere, 200, kLaunched},
      {"target host refused", portal, "/launch?url=https%3A%2F%2Fevil.test%2F", kFromElsewhere, 400,
       kHostRefused},
      {"target host behind user information", portal,
       "/launch?url=https%3A%2F%2Fportal.example.com%40evil.test%2F", kFromElsewhere, 400,
       kHostRefused},
      {"target subdomain not listed", portal, "/launch?url=https%3A%2F%2Fa.portal.example.com",
       kFromElsewhere, 400, kHostRefused},
      {"an invalid address stays the address check's", portal, "/launch?url=javascript%3Aalert(1)",
       kFromElsewhere, 400, "invalid url: only http/https allowed\n"},
      {"malformed origins: no site", malformedOrigins, "/launch", kFromIntranet, 403,
       kForbiddenSite},
      {"malformed origins: local program", malformedOrigins, "/ping", kLocalProgram, 200, kPinged},
      {"malformed launch switch", malformedLaunch, "/launch", kNoHeaders, 403, kLaunchOff},
      {"malformed hosts", malformedHosts, "/launch?url=https%3A%2F%2Fportal.example.com",
       kNoHeaders, 400, kHostRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The platform is shared by all rows, so the values of the row before have to go first;
    // otherwise they would be combined with this row's.
    removeKey();
    for (const auto& [name, value] : c.policy) set(name, value);
    // Without fresh routes, a row with a looser policy than the one before would still be answered
    // under the old one, because a lifted restriction waits for the settle interval and the clock
    // stands still here.
    restart();
    platform_.shellTargets.clear();
    // One row is sent as a POST: a refused site must get the policy's 403, not an answer about the
    // method, so the policy check has to come first.
    const HttpResponse res =
        get(c.target, c.headers,
            c.name == "refused before the method" ? http::verb::post : http::verb::get);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.body);
    const bool startedOne = !platform_.shellTargets.empty();
    // An application start is expected exactly when the target begins with "/launch" and the
    // answer is 200. A refusal that still opened something would fail here even if its status and
    // body were right.
    EXPECT_EQ(startedOne, c.target.rfind("/launch", 0) == 0 && c.status == 200);
    if (c.status != 200) {
      EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    }
  }
}

// A restriction reaches the very next request; a change that lifts one reaches the requests once
// it has held for the settle interval, and until then they are answered under the policy in force.
TEST_F(PolicyEndpoints, AChangeReachesTheNextRequest) {
  // The first request finds no key, so the service begins unrestricted. The clock stands still
  // from here on except where the test moves it.
  EXPECT_EQ(get("/launch", kFromElsewhere).result_int(), 200);
  set(allowedOriginsValue, multiSz({u"https://intranet.example.com"}));
  EXPECT_EQ(get("/launch", kFromElsewhere).result_int(), 403);
  EXPECT_EQ(get("/launch", kFromIntranet).result_int(), 200);
  // Another site instead: it lifts the restriction on evil.test, so it settles first.
  set(allowedOriginsValue, multiSz({u"https://evil.test"}));
  // This request is the first to see the new list, so the wait is counted from it. The new reading
  // is held back as a whole: evil.test is not let in yet, and the intranet site, which the new
  // list drops, is still served by the next request.
  EXPECT_EQ(get("/launch", kFromElsewhere).result_int(), 403);
  EXPECT_EQ(get("/launch", kFromIntranet).result_int(), 200);
  waitOutTheSettleInterval();
  EXPECT_EQ(get("/launch", kFromElsewhere).result_int(), 200);
  EXPECT_EQ(get("/launch", kFromIntranet).result_int(), 403);
  removeKey();
  // The list that names only evil.test is still in force, although the key is already gone.
  EXPECT_EQ(get("/launch", kFromIntranet).result_int(), 403);
  waitOutTheSettleInterval();
  EXPECT_EQ(get("/launch", kFromIntranet).result_int(), 200);
  // One start for each of the five launches answered with 200 above; the four refused ones left
  // nothing behind.
  EXPECT_EQ(platform_.shellTargets.size(), 5u);
}

TEST_F(PolicyEndpoints, AnUnreadableKeyRefusesWhatItCouldRestrictAndIsLoggedOnce) {
  // Makes each registry read fail with error 5 until clearFailures(); the same number returns in
  // the log line below.
  platform_.fail("regReadValues", 5);
  EXPECT_EQ(get("/ping", kFromIntranet).result_int(), 403);
  // With the key unreadable the site list counts as empty, which shuts out web pages but not a
  // program that declares itself local. Launching is refused even to that program, by the launch
  // switch.
  EXPECT_EQ(get("/ping", kLocalProgram).body(), kPinged);
  EXPECT_EQ(get("/launch", kLocalProgram).body(), kLaunchOff);
  EXPECT_TRUE(platform_.shellTargets.empty());
  // Three requests have met the same failure by now, and it has been logged only once.
  EXPECT_EQ(platform_.logMessages(),
            std::vector<std::string>{"policy: the policy key cannot be read (system error text "
                                     "5), so every restriction applies"});
  // Readable again: the restrictions go once the readable key has held for the settle interval.
  platform_.clearFailures();
  // The key can now be read and holds nothing, which lifts every restriction, so this request only
  // starts the wait.
  EXPECT_EQ(get("/launch", kFromIntranet).result_int(), 403);
  waitOutTheSettleInterval();
  EXPECT_EQ(get("/launch", kFromIntranet).result_int(), 200);
  // Recovery writes no line of its own.
  EXPECT_EQ(platform_.logMessages().size(), 1u);
}

TEST_F(PolicyEndpoints, AMalformedValueIsLoggedOncePerChange) {
  set(allowedOriginsValue, multiSz({u"intranet.example.com"}));
  // The key is read again for each of the three requests, but the problem is reported only when it
  // changes, so a busy page cannot fill the log.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/ping", kFromIntranet).result_int(), 403);
  const std::string line =
      "policy: AllowedOrigins holds \"intranet.example.com\", which is not understood, so nothing "
      "is allowed";
  EXPECT_EQ(platform_.logMessages(), std::vector<std::string>{line});
  // The same text, once, for the administrator's Event Log.
  EXPECT_EQ(platform_.events,
            (std::vector<FakePlatform::Event>{
                {"QELAssistantService", EventKind::kError, 3, {line.substr(8)}}}));
  set(allowedOriginsValue, multiSz({u"https://intranet.example.com"}));
  // Correcting the value lets a site in again, so it settles like any other relaxation even though
  // the old value was only a mistake.
  EXPECT_EQ(get("/ping", kFromIntranet).result_int(), 403);
  waitOutTheSettleInterval();
  EXPECT_EQ(get("/ping", kFromIntranet).result_int(), 200);
  EXPECT_EQ(platform_.logMessages().size(), 1u);
}

TEST_F(PolicyEndpoints, OneKeyReadPerRequest) {
  get("/ping", kNoHeaders);
  get("/launch", kNoHeaders);
  get("/ping", kNoHeaders);
  // One read per request, for /ping and /launch alike: the policy is neither cached between
  // requests nor fetched value by value. Building the routes adds nothing to the count.
  EXPECT_EQ(platform_.registryKeyReads, 3);
}

// ---- A policy rewritten under the service: Group Policy deletes the key, then writes it ----

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;
using SteadyTime = std::chrono::steady_clock::time_point;

// A registry whose policy key reads as the test scripts it over time: each state holds from its
// `from` until the next state's. The reader's clock is the same test clock unless a test gives it
// another.
class RewrittenPolicyPlatform : public FakePlatform {
 public:
  // One stretch of the registry's history. A key that is present with no values in it is a
  // different state from no key at all, and Group Policy can leave either behind for a moment.
  struct State {
    std::chrono::steady_clock::duration from;
    std::optional<RegValues> key;  // none: the key does not exist
  };
  // The lookup below takes the last entry that has begun, so an entry out of order would hide the
  // ones before it.
  std::vector<State> timeline;  // in order of `from`
  // Time since the clock's epoch. It selects the registry state and also drives clock(), so
  // setting it moves both together.
  std::chrono::steady_clock::duration now{};

  // The returned function refers to this platform, which therefore has to outlive the reader that
  // holds it.
  PolicyClock clock() {
    return [this] { return SteadyTime(now); };
  }

  Result<std::optional<RegValues>> regReadValues(
      RegRoot root, const std::u16string& subkey,
      const std::vector<std::u16string>& names) override {
    // The mutex is recursive, so the base class's read can be called at the end while it is still
    // held.
    std::lock_guard<std::recursive_mutex> l(mu);
    // The key left by the previous read is removed first. If the current state has no key, or no
    // state has begun yet, the read then finds none.
    registryKeys.erase({root, subkey});
    const State* current = nullptr;
    for (const State& state : timeline) {
      // A state holds from its own moment on: with entries at 0 s and 10 s, a read at exactly 10 s
      // gets the second one.
      if (state.from <= now) current = &state;
    }
    if (current && current->key) registryKeys[{root, subkey}] = *current->key;
    // The base class does the actual read, so its counting of reads and its other bookkeeping stay
    // in effect.
    return FakePlatform::regReadValues(root, subkey, names);
  }
};

const RegValues kIntranetOnlyKey{{allowedOriginsValue, multiSz({u"https://intranet.example.com"})}};
const RegValues kLaunchOffKey{{launchDisabledValue, dword(1)}};
// One site more than kIntranetOnlyKey. Neither list names evil.test, so a foreign page must be
// refused under both.
const RegValues kIntranetAndPortalKey{
    {allowedOriginsValue,
     multiSz({u"https://intranet.example.com", u"https://portal.example.com"})}};
// Two restrictions at once, so that a test can tell when either of them is dropped.
const RegValues kIntranetAndLaunchOffKey{
    {allowedOriginsValue, multiSz({u"https://intranet.example.com"})},
    {launchDisabledValue, dword(1)}};
const std::optional<RegValues> kNoKey;
const RegValues kNoValues;  // the key is there, its values deleted

// Whether a page of a foreign origin would be answered under `policy`.
bool servesEvil(const AccessPolicy& policy) {
  // Asks about /ping because the launch switch does not affect it: the result depends on the
  // allowed sites alone.
  HttpRequest fromEvil{http::verb::get, "/ping", 11};
  fromEvil.set(http::field::origin, "https://evil.test");
  // refusalFor gives something only when the policy refuses the request, so its absence means that
  // the page is served.
  return !refusalFor(policy, PolicyEndpoint::kPing, fromEvil);
}

// The policy a request at `at` is answered under.
std::shared_ptr<const AccessPolicy> requestAt(RewrittenPolicyPlatform& platform,
                                              PolicyReader& reader,
                                              std::chrono::steady_clock::duration at) {
  // The time is set before the call because the reader takes its clock reading and its registry
  // reading from it.
  platform.now = at;
  return reader.current();
}

// While Group Policy rewrites the key, a reader can find it missing although the restriction still
// stands. Neither one such reading nor several in a row may lift it before the interval has
// passed.
TEST(PolicyRefresh, ARestrictionIsNeverLiftedOnTheStrengthOfOneRead) {
  struct Case {
    const char* name;
    std::vector<std::optional<RegValues>> reads;  // what each read finds, a microsecond apart
    std::vector<bool> evilServed;                 // per request, in turn
    bool evilServedOnceSettled;                   // the last reading, held for the interval
  };
  // In the third row the key comes back with only the launch switch. That restricts launching but
  // no longer names allowed sites, so evil.test is served in the end, once this reading has held
  // for the interval.
  const Case cases[] = {
      {"the key gone for one read, back at the next",
       {kIntranetOnlyKey, kNoKey, kIntranetOnlyKey},
       {false, false, false},
       false},
      {"the key gone for two reads in a row, back at the next",
       {kIntranetOnlyKey, kNoKey, kNoKey, kIntranetOnlyKey},
       {false, false, false, false},
       false},
      {"the key gone for one read, back with another value",
       {kIntranetOnlyKey, kNoKey, kLaunchOffKey},
       {false, false, false},
       true},
      {"the key really gone: reads that agree are not enough by themselves",
       {kIntranetOnlyKey, kNoKey, kNoKey, kNoKey},
       {false, false, false, false},
       true},
      {"a value gone for one read",
       {kIntranetAndPortalKey, kLaunchOffKey, kIntranetAndPortalKey},
       {false, false, false},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RewrittenPolicyPlatform platform;
    for (size_t i = 0; i < c.reads.size(); ++i) {
      // State i begins at i microseconds and request i is made at that same moment below, so each
      // request reads exactly one entry of the list.
      platform.timeline.push_back({microseconds(i), c.reads[i]});
    }
    PolicyReader reader(platform, platform, platform, platform.clock());
    std::vector<bool> served;
    for (size_t i = 0; i < c.evilServed.size(); ++i) {
      served.push_back(servesEvil(*requestAt(platform, reader, microseconds(i))));
    }
    EXPECT_EQ(served, c.evilServed);
    const auto last = microseconds(c.reads.size() - 1);
    // The last state is still current here, and a full interval has passed since it was first
    // read, so whatever it lifts is now in force.
    EXPECT_EQ(servesEvil(*requestAt(platform, reader, last + kPolicySettleInterval)),
              c.evilServedOnceSettled);
  }
}

// Group Policy's refresh: restricted, then the key (or its values) gone for a window, then the
// same restriction again. Whatever requests come, and however they fall into the window, none is
// answered without the restriction.
TEST(PolicyRefresh, ARewriteNeverServesARequestWithoutTheRestriction) {
  const auto start = seconds(10);
  // The longest window sets a lower limit for the settle interval. With a request every
  // millisecond over 2 s, an interval of 1 s would put the missing key in force halfway through
  // the window.
  const std::chrono::steady_clock::duration windows[] = {milliseconds(1),   milliseconds(10),
                                                         milliseconds(100), milliseconds(500),
                                                         seconds(1),        seconds(2)};
  struct Gap {
    const char* name;
    std::optional<RegValues> key;
  };
  const Gap gaps[] = {{"the key deleted", kNoKey}, {"its values deleted", kNoValues}};
  using Times = std::vector<std::chrono::steady_clock::duration>;
  // Turns a window into the moments at which requests arrive. The lambdas below capture nothing,
  // which is what lets them be kept as plain function pointers.
  struct Pattern {
    const char* name;
    Times (*times)(std::chrono::steady_clock::duration start,
                   std::chrono::steady_clock::duration window);
  };
  const Pattern patterns[] = {
      {"a request every millisecond",
       [](auto start, auto window) {
         Times out;
         // Begins 2 ms before the window, so that the restriction is read while it still stands,
         // and runs 6 s past the window's end to catch a relaxation that took effect late.
         for (auto t = start - milliseconds(2); t < start + window + seconds(6);
              t += milliseconds(1)) {
           out.push_back(t);
         }
         return out;
       }},
      {"requests at the window's first and last moments only, then one long after",
       [](auto start, auto window) {
         // For a window of 1 s these are 9 s, 10 s, 10.5 s, 10.999999 s and 21 s. The last one
         // comes long after the missing key was first seen, but it reads the restored key.
         return Times{start - seconds(1), start, start + window / 2,
                      start + window - microseconds(1), start + window + seconds(10)};
       }},
      {"one request in the window, the next after the interval",
       [](auto start, auto window) {
         // The second request sees the key missing, and the third comes more than an interval
         // later. The time alone must not lift anything: the third request's own reading has the
         // restriction again.
         return Times{start - seconds(1), start, start + window + kPolicySettleInterval,
                      start + window + 2 * kPolicySettleInterval};
       }},
  };
  for (const auto window : windows) {
    for (const Gap& gap : gaps) {
      for (const Pattern& pattern : patterns) {
        SCOPED_TRACE(std::to_string(std::chrono::duration_cast<milliseconds>(window).count()) +
                     " ms, " + gap.name + ", " + pattern.name);
        RewrittenPolicyPlatform platform;
        // The same values before and after the window: nothing really changed, so neither
        // restriction may lapse at any moment.
        platform.timeline = {{{}, kIntranetAndLaunchOffKey},
                             {start, gap.key},
                             {start + window, kIntranetAndLaunchOffKey}};
        PolicyReader reader(platform, platform, platform, platform.clock());
        int relaxed = 0;
        for (const auto at : pattern.times(start, window)) {
          const std::shared_ptr<const AccessPolicy> policy = requestAt(platform, reader, at);
          // Counts a policy as relaxed if it lacks either of the two restrictions, so losing one
          // while the other stays is caught too.
          if (servesEvil(*policy) || !policy->launchDisabled) ++relaxed;
        }
        EXPECT_EQ(relaxed, 0);
      }
    }
  }
}

// A change that lifts a restriction is in force once it has held for the settle interval: for the
// first request after that, however many came meanwhile, and never for one before it.
TEST(PolicyRefresh, ARealRelaxationIsInForceOnceItHasHeld) {
  // All times in the patterns below are counted from this moment.
  const auto change = seconds(10);
  // A change that loosens the policy, with a question that tells whether the looser policy is in
  // force.
  struct Relaxation {
    const char* name;
    RegValues before;
    std::optional<RegValues> after;
    // Must answer false under the values before the change and true under those after it.
    bool (*lifted)(const AccessPolicy&);
  };
  const Relaxation relaxations[] = {
      {"the key removed", kIntranetOnlyKey, kNoKey, servesEvil},
      {"a site added", kIntranetOnlyKey,
       RegValues{
           {allowedOriginsValue, multiSz({u"https://intranet.example.com", u"https://evil.test"})}},
       servesEvil},
      {"launching back on", kLaunchOffKey, RegValues{{launchDisabledValue, dword(0)}},
       [](const AccessPolicy& policy) { return !policy.launchDisabled; }},
  };
  using Times = std::vector<std::chrono::steady_clock::duration>;
  struct Pattern {
    const char* name;
    Times times;                                          // from the change on
    std::chrono::steady_clock::duration firstLiftedFrom;  // from the change on
  };
  // The wait is counted from the first request that sees the change, not from the change. In the
  // last pattern that is 60 s later, so a request 1 ms short of the interval after it is still
  // restricted and one exactly at the interval is not.
  const Pattern patterns[] = {
      {"a request every 100 ms",
       [] {
         Times out;
         for (auto t = milliseconds(0); t < seconds(12); t += milliseconds(100)) out.push_back(t);
         return out;
       }(),
       kPolicySettleInterval},
      {"one request right after the change, the next after the interval",
       {milliseconds(1), milliseconds(1) + kPolicySettleInterval, seconds(20)},
       milliseconds(1) + kPolicySettleInterval},
      // A read can only date a change from when it first sees it.
      {"the first request a minute after the change",
       {seconds(60), seconds(60) + kPolicySettleInterval - milliseconds(1),
        seconds(60) + kPolicySettleInterval},
       seconds(60) + kPolicySettleInterval},
  };
  for (const Relaxation& relaxation : relaxations) {
    for (const Pattern& pattern : patterns) {
      SCOPED_TRACE(std::string(relaxation.name) + ", " + pattern.name);
      RewrittenPolicyPlatform platform;
      platform.timeline = {{{}, relaxation.before}, {change, relaxation.after}};
      PolicyReader reader(platform, platform, platform, platform.clock());
      // This read puts the stricter policy in force. Without it the first read after the change
      // would be the reader's first, which applies without waiting.
      EXPECT_FALSE(relaxation.lifted(*requestAt(platform, reader, change - seconds(1))));
      for (const auto at : pattern.times) {
        SCOPED_TRACE(std::to_string(std::chrono::duration_cast<milliseconds>(at).count()) +
                     " ms after the change");
        // The comparison includes the boundary: a request exactly one interval after the first
        // sighting already gets the new policy.
        EXPECT_EQ(relaxation.lifted(*requestAt(platform, reader, change + at)),
                  at >= pattern.firstLiftedFrom);
      }
    }
  }
  // With requests coming, the change is in force well within 10 s of it.
  static_assert(kPolicySettleInterval + milliseconds(100) <= seconds(10));
}

// The counterpart of the wait: a stricter reading takes effect for the very request that found it,
// with no second reading to confirm it.
TEST(PolicyRefresh, AReadThatOnlyRestrictsMoreAppliesAtOnce) {
  RewrittenPolicyPlatform platform;
  platform.timeline = {{{}, kNoKey}, {seconds(1), kLaunchOffKey}};
  PolicyReader reader(platform, platform, platform, platform.clock());
  EXPECT_FALSE(requestAt(platform, reader, seconds(0))->launchDisabled);
  EXPECT_TRUE(requestAt(platform, reader, seconds(1))->launchDisabled);
  EXPECT_TRUE(requestAt(platform, reader, seconds(1))->launchDisabled);
  // One read for each of the three requests; the stricter policy was not read a second time before
  // it was applied.
  EXPECT_EQ(platform.registryKeyReads, 3);
}

// A restriction that comes while a relaxation settles applies at once and ends the wait: the
// relaxation seen again afterwards waits the whole interval from then.
TEST(PolicyRefresh, ARestrictionDuringTheWaitStartsItAgain) {
  RewrittenPolicyPlatform platform;
  // The key is seen missing at 1 s and starts a wait, comes back stricter at 3 s, and is missing
  // again at 4 s.
  platform.timeline = {{{}, kIntranetOnlyKey},
                       {seconds(1), kNoKey},
                       {seconds(3), kIntranetAndLaunchOffKey},
                       {seconds(4), kNoKey}};
  PolicyReader reader(platform, platform, platform, platform.clock());
  EXPECT_FALSE(servesEvil(*requestAt(platform, reader, seconds(0))));
  EXPECT_FALSE(servesEvil(*requestAt(platform, reader, seconds(1))));
  // The launch switch is new compared with the policy in force, so it applies at once although a
  // relaxation was still waiting.
  EXPECT_TRUE(requestAt(platform, reader, seconds(3))->launchDisabled);
  EXPECT_FALSE(servesEvil(*requestAt(platform, reader, seconds(4))));
  EXPECT_FALSE(servesEvil(*requestAt(platform, reader, seconds(6))));
  // This is 1 ms short of an interval after 4 s but 3 s less 1 ms beyond an interval after 1 s, so
  // a wait still counted from the first sighting would have ended by now.
  EXPECT_FALSE(servesEvil(
      *requestAt(platform, reader, seconds(4) + kPolicySettleInterval - milliseconds(1))));
  EXPECT_TRUE(servesEvil(*requestAt(platform, reader, seconds(4) + kPolicySettleInterval)));
}

// The restriction read back between two rewrites ends the first one's wait: a request in the next
// rewrite, an interval later, waits again from its own read.
TEST(PolicyRefresh, TwoRewritesAnIntervalApartWithARequestBetween) {
  RewrittenPolicyPlatform platform;
  // The second rewrite begins exactly one interval after the first one, the moment at which a wait
  // started by the first would end.
  const milliseconds second = seconds(1) + kPolicySettleInterval;
  platform.timeline = {{{}, kIntranetOnlyKey},
                       {seconds(1), kNoKey},
                       {seconds(1) + milliseconds(5), kIntranetOnlyKey},
                       {second, kNoKey},
                       {second + milliseconds(5), kIntranetOnlyKey}};
  PolicyReader reader(platform, platform, platform, platform.clock());
  // The request at 2000 ms finds the restriction in place and ends the first wait. Without that,
  // the request at the start of the second rewrite would find the key missing with a full interval
  // gone by, and lift it.
  for (const milliseconds at : {milliseconds(0), milliseconds(1000), milliseconds(2000), second,
                                second + milliseconds(1)}) {
    EXPECT_FALSE(servesEvil(*requestAt(platform, reader, at)));
  }
}

// Concurrent requests reach the reader's lock in any order. A read that began before one already
// decided on neither changes the policy nor dates a relaxation from its earlier start.
TEST(PolicyRefresh, AReadThatBeganEarlierThanADecidedOneChangesNothing) {
  RewrittenPolicyPlatform platform;
  platform.timeline = {{{}, kIntranetOnlyKey}, {seconds(10), kNoKey}};
  // Holds the start time the reader's clock will give for the next read. Each request puts in one
  // entry, so the test relies on the reader asking its clock once per call.
  std::deque<SteadyTime> readStarts;
  PolicyReader reader(platform, platform, platform, [&] {
    const SteadyTime at = readStarts.front();
    readStarts.pop_front();
    return at;
  });
  // Separates when a read began, which the reader's clock reports, from what the registry held
  // when the read was done. In the other tests the two are the same moment.
  const auto request = [&](seconds began, seconds readsAt) {
    readStarts.push_back(SteadyTime(began));
    return servesEvil(*requestAt(platform, reader, readsAt));
  };
  EXPECT_FALSE(request(seconds(9), seconds(9)));
  // Began at 5 s (before the read at 9 s), read only now, after the key went.
  EXPECT_FALSE(request(seconds(5), seconds(10)));
  // The first reading of the missing key that counts, so the wait runs from 11 s.
  EXPECT_FALSE(request(seconds(11), seconds(11)));
  // Had the wait been dated from the late read's start at 5 s, it would have ended 5 s before this
  // request.
  EXPECT_FALSE(request(seconds(11) + kPolicySettleInterval - seconds(1),
                       seconds(11) + kPolicySettleInterval - seconds(1)));
  EXPECT_TRUE(request(seconds(11) + kPolicySettleInterval, seconds(11) + kPolicySettleInterval));
}

// A registry read that does not come back (whatever holds it) holds up only its own request:
// the reader's lock is never held across a read.
TEST(PolicyRefresh, AReadHeldUpDelaysNoOtherRequest) {
  // Stops the first registry read at a point the test controls and lets later ones pass.
  class HeldFirstRead : public RewrittenPolicyPlatform {
   public:
    test::HoldPoint firstRead{/*held=*/true};
    // Atomic because two threads read at the same time, and exactly one of them has to see zero.
    std::atomic<int> reads{0};
    Result<std::optional<RegValues>> regReadValues(
        RegRoot root, const std::u16string& subkey,
        const std::vector<std::u16string>& names) override {
      // The stop comes before the base class's read, which takes the platform's mutex. Held inside
      // it, the first read would block the second by that mutex and the test would say nothing
      // about the reader's own lock.
      if (reads++ == 0) firstRead.pass();
      return RewrittenPolicyPlatform::regReadValues(root, subkey, names);
    }
  };
  HeldFirstRead platform;
  platform.timeline = {{{}, kLaunchOffKey}};
  PolicyReader reader(platform, platform, platform, platform.clock());
  // The launch policy is given so that the call starts on a thread of its own; a deferred call
  // would not run until get().
  auto held = std::async(std::launch::async, [&] { return reader.current(); });
  // Waits until the first read is really stopped. Otherwise the second request might be the one
  // that is held.
  ASSERT_TRUE(platform.firstRead.waitInside());
  auto other = std::async(std::launch::async, [&] { return reader.current(); });
  EXPECT_EQ(other.wait_for(seconds(10)), std::future_status::ready);
  // Released before get(), which would otherwise wait for a read that cannot finish.
  platform.firstRead.release();
  EXPECT_TRUE(held.get()->launchDisabled);
  EXPECT_TRUE(other.get()->launchDisabled);
}

// The order that separates a restriction, which applies at once, from a relaxation, which has to
// settle. It is only a partial order: of two policies, it may be that neither restricts as much as
// the other.
TEST(PolicyOrder, LiftingAndNarrowing) {
  const OriginPattern a{"https", {"a.example"}, 443};
  const OriginPattern b{"https", {"b.example"}, 443};
  // Left as constructed, it has no list and no launch switch, so it restricts nothing.
  AccessPolicy none;
  AccessPolicy onlyA;
  onlyA.allowedOrigins = std::vector<OriginPattern>{a};
  AccessPolicy aAndB;
  aAndB.allowedOrigins = std::vector<OriginPattern>{a, b};
  AccessPolicy launchOff;
  launchOff.launchDisabled = true;
  EXPECT_TRUE(restrictsAtLeastAsMuch(onlyA, none));
  EXPECT_FALSE(restrictsAtLeastAsMuch(none, onlyA));
  EXPECT_TRUE(restrictsAtLeastAsMuch(onlyA, aAndB));
  EXPECT_FALSE(restrictsAtLeastAsMuch(aAndB, onlyA));
  // The origin list is tighter than none, but launching would be allowed again. Being stricter in
  // one respect does not make up for being looser in another.
  EXPECT_FALSE(restrictsAtLeastAsMuch(onlyA, launchOff));
  // A policy restricts as much as itself, so reading the same values again does not count as a
  // relaxation.
  EXPECT_TRUE(restrictsAtLeastAsMuch(launchOff, launchOff));
}

// ---- Who may call, by the name it calls and the headers it sends, with and without a policy ----

TEST(PolicyAndHost, EveryNameWithEveryKindOfCaller) {
  // The order must follow the rows of senders below, because the index of a row is cast to this
  // type.
  enum class Sender { kLocalProgram, kBareProgram, kAllowedOrigin, kOtherOrigin, kFetchMetadata };
  struct Row {
    const char* name;
    // Raw header lines, each with its own line ending, placed straight into the request.
    std::string headers;
  };
  const Row senders[] = {
      {"a program that says so", "QEL-Local-Program: 1\r\n"},
      {"no browser headers at all", ""},
      {"the allowed Origin", "Origin: https://intranet.example.com\r\n"},
      {"another Origin", "Origin: https://evil.test\r\nSec-Fetch-Site: cross-site\r\n"},
      {"fetch metadata only", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n"},
  };
  // The first two are names for this computer. The other two contain "example", which is how the
  // expected result tells them apart; the last one is also the host of the allowed site, and that
  // does not make it a valid name for the service.
  const char* hosts[] = {"127.0.0.1:38247", "localhost:38247", "loop.evil.example:38247",
                         "intranet.example.com"};
  for (bool policy : {false, true}) {
    for (const char* host : hosts) {
      for (size_t sender = 0; sender < std::size(senders); ++sender) {
        for (const char* path : {"/ping", "/launch"}) {
          SCOPED_TRACE(std::string(policy ? "policy" : "no policy") + ", Host " + host + ", " +
                       senders[sender].name + ", " + path);
          // A new platform for each combination: the policy is then the first one the routes read
          // and needs no settling, and the count of started applications belongs to this request
          // alone.
          FakePlatform platform;
          if (policy) {
            platform.setRegistryValue(RegRoot::LocalMachine, policyKey, allowedOriginsValue,
                                      multiSz({u"https://intranet.example.com"}));
          }
          const RequestContext caller = test::identifiedCaller(platform);
          // The request goes in as bytes and passes through parsing and the check of the Host
          // header, which the fixture above leaves out.
          const std::vector<std::string> answers =
              answerRequestBytes(productRoutes(platform, ServingRole::kStandalone),
                                 std::string("GET ") + path + " HTTP/1.1\r\nHost: " + host +
                                     "\r\n" + senders[sender].headers + "\r\n",
                                 0, caller);
          ASSERT_EQ(answers.size(), 1u);
          // In "HTTP/1.1 200 OK" the status takes the three characters from position 9.
          const int status = std::stoi(answers[0].substr(9, 3));
          const bool loopbackName = std::string(host).find("example") == std::string::npos;
          const auto kind = static_cast<Sender>(sender);
          // Under a policy only two kinds of caller pass: the declared local program and the
          // allowed site. A request that says nothing about its sender is refused, since silence
          // does not prove that it is no browser.
          const bool allowedCaller =
              !policy || kind == Sender::kLocalProgram || kind == Sender::kAllowedOrigin;
          // The Host check outranks the policy: a foreign name gets 421 even from an allowed
          // caller, and without a policy too.
          const int want = !loopbackName ? 421 : allowedCaller ? 200 : 403;
          EXPECT_EQ(status, want);
          EXPECT_EQ(platform.shellTargets.size(),
                    want == 200 && std::string(path) == "/launch" ? 1u : 0u);
        }
      }
    }
  }
}

// A browser asks this before it lets a public site reach an address on the user's computer. The
// answer has to agree with what the policy would say to the request itself.
TEST(PolicyAndHost, ThePrivateNetworkPreflightSaysYesOnlyToAnAllowedSite) {
  struct Case {
    const char* name;
    bool policy;
    const char* origin;
    // Whether the reply grants access to the private network.
    bool yes;
  };
  const Case cases[] = {
      {"no policy, any site", false, "https://evil.test", true},
      {"policy, the allowed site", true, "https://intranet.example.com", true},
      {"policy, another site", true, "https://evil.test", false},
      {"policy, an opaque origin", true, "null", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    if (c.policy) {
      platform.setRegistryValue(RegRoot::LocalMachine, policyKey, allowedOriginsValue,
                                multiSz({u"https://intranet.example.com"}));
    }
    const std::vector<std::string> answers =
        answerRequestBytes(productRoutes(platform, ServingRole::kStandalone),
                           std::string("OPTIONS /launch HTTP/1.1\r\nHost: 127.0.0.1:38247\r\n"
                                       "Access-Control-Request-Method: GET\r\n"
                                       "Access-Control-Request-Private-Network: true\r\n"
                                       "Origin: ") +
                               c.origin + "\r\n\r\n");
    ASSERT_EQ(answers.size(), 1u);
    // The status is 204 in both outcomes, so the presence of the header checked next is what tells
    // yes from no.
    EXPECT_EQ(answers[0].substr(0, 12), "HTTP/1.1 204");
    EXPECT_EQ(answers[0].find("Access-Control-Allow-Private-Network: true") != std::string::npos,
              c.yes);
    // A preflight for /launch is only a question and must not open the application, even for an
    // allowed site.
    EXPECT_TRUE(platform.shellTargets.empty());
  }
}

}  // namespace
}  // namespace qel
