// What an administrator decides through group policy: which sites may call the service, whether
// it may open the application at all, and which hosts an address it opens may name.
//
// The values live under HKEY_LOCAL_MACHINE\<policyKey>. No key means no policy: every request is
// answered as it always was. A value that cannot be understood is never read as "no policy": it is
// read as the strictest thing it could have said (no site, launching off, no host), so a typo
// locks the service down instead of opening it up.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "platform/registry.hpp"

namespace qel {

// The policy key under HKEY_LOCAL_MACHINE and its values.
inline constexpr char16_t policyKey[] = u"SOFTWARE\\Policies\\QELAssistant";
// REG_MULTI_SZ: one origin per string, "https://intranet.example.com" or "https://*.example.com".
inline constexpr char16_t allowedOriginsValue[] = u"AllowedOrigins";
// REG_DWORD: 1 turns /launch off for everyone, 0 leaves it on.
inline constexpr char16_t launchDisabledValue[] = u"LaunchDisabled";
// REG_MULTI_SZ: one host per string, "portal.example.com" or "*.example.com".
inline constexpr char16_t allowedTargetHostsValue[] = u"AllowedTargetHosts";

// Registry value types as RegQueryValueExW reports them.
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegMultiSz = 7;

// Every value the policy reader asks the key for, with the one type it is understood in; any other
// type reads as the strictest thing the value could say. The Group Policy template must write
// exactly these.
struct PolicyValue {
  const char16_t* name;
  uint32_t type;
};
inline constexpr PolicyValue policyValues[] = {
    {allowedOriginsValue, kRegMultiSz},
    {launchDisabledValue, kRegDword},
    {allowedTargetHostsValue, kRegMultiSz},
};

// Every answer the policy refuses starts with this text, so a page can tell a refusal by an
// administrator from every other failure.
inline constexpr char policyRefusalPrefix[] = "refused by administrator policy: ";

// A host name as an administrator lists it: exactly one name, or "*." and a name, which stands for
// any name with one or more labels in front of it (never the name alone). Compared without regard
// to ASCII case; never by substring.
struct HostPattern {
  std::string host;  // lower case, without the "*."
  bool anySubdomain = false;

  bool matches(std::string_view lowerCaseHost) const;
  bool operator==(const HostPattern&) const = default;
};

// An origin as a browser sends it in the Origin header: scheme, host and port, normalised (lower
// case, and the default port of http and https made explicit; 0 for another scheme without one).
struct Origin {
  std::string scheme;
  std::string host;
  uint32_t port = 0;
  bool operator==(const Origin&) const = default;
};

struct OriginPattern {
  std::string scheme;
  HostPattern host;
  uint32_t port = 0;

  bool matches(const Origin& origin) const;
  bool operator==(const OriginPattern&) const = default;
};

// The Origin header's form: scheme "://" host [":" port] and nothing else. Nothing for anything
// else, "null" included.
std::optional<Origin> parseOrigin(std::string_view text);
// An allowed origin as an administrator writes it: the Origin header's form, a leading "*." label
// allowed in the host, and one trailing "/" tolerated.
std::optional<OriginPattern> parseOriginPattern(std::string_view text);
// An allowed target host: a name or "*." and a name (ASCII letters, digits, '-', '_', '.'), or a
// bracketed IPv6 literal. No scheme, port or path.
std::optional<HostPattern> parseHostPattern(std::string_view text);

// The host an http or https address names, the way a browser reads it: after the scheme any run
// of '/' and '\', then up to the first '/', '\', '?' or '#', without user information (up to the
// last '@') and port; lower case. Nothing when there is no host or it holds anything but the
// characters of parseHostPattern (a percent escape, say), which a policy must then refuse.
std::optional<std::string> addressHost(std::string_view address);

struct AccessPolicy {
  std::optional<std::vector<OriginPattern>> allowedOrigins;  // none: any site
  bool launchDisabled = false;
  std::optional<std::vector<HostPattern>> allowedTargetHosts;  // none: any host
  // What could not be read and was therefore read strictly, one text per value.
  std::vector<std::string> problems;

  bool operator==(const AccessPolicy&) const = default;
};

// The policy the key's values say (a value absent from `values` is not set).
AccessPolicy parsePolicy(const std::map<std::u16string, RegValue>& values);
// The policy of a key that exists but cannot be read: every restriction at its strictest.
AccessPolicy strictestPolicy(const std::string& reason);

enum class PolicyEndpoint { kPing, kLaunch };

struct PolicyRefusal {
  HttpStatus status;
  std::string text;  // begins with policyRefusalPrefix
};

// The field by which a program on this computer says it is no browser, where the policy names the
// sites that may call: a page can put no field of its own on a request its browser makes for it (a
// navigation, an image, a form), and on a cross-origin fetch such a field needs a pre-flight the
// server never allows (it allows Content-Type alone), so no browser request carries it. Its value
// is not read.
inline constexpr char localProgramField[] = "QEL-Local-Program";

// Whether the request carries exactly one Origin field, and `allowed` allows it.
bool originAllowed(const std::vector<OriginPattern>& allowed, const HttpRequest& req);

// Whether `policy` lets a page of the request's Origin reach this computer through the service:
// the answer to Chromium's private-network pre-flight. Any page while no site list is set.
bool privateNetworkAllowed(const AccessPolicy& policy, const HttpRequest& req);

// Whether `policy` lets this request at `endpoint`. With allowed origins set, a request is let
// through when its Origin is among them, or when it comes from a program on this computer: no
// Origin, no fetch-metadata (Sec-Fetch-*) field, and localProgramField. Every other request is
// refused, whatever it carries: browsers send no Origin and, to a name that is not a loopback one
// or in engines older than fetch metadata, no Sec-Fetch-* field either on a navigation or an image.
std::optional<PolicyRefusal> refusalFor(const AccessPolicy& policy, PolicyEndpoint endpoint,
                                        const HttpRequest& req);
// Whether `policy` lets /launch open `address` (an http or https address that passed the launch
// endpoint's own checks; empty for none, which names no host).
std::optional<PolicyRefusal> targetRefusalFor(const AccessPolicy& policy, std::string_view address);

}  // namespace qel
