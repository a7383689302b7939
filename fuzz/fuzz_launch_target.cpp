// launchTargetFor on arbitrary addresses: an accepted address gives a target of the main
// application's scheme whose query is made only of unreserved characters, '+' and %XX escapes,
// and which decodes back to the address exactly; a refused one gives the one refusal text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/launch/uri.hpp"
#include "fuzz_check.hpp"

namespace {

constexpr std::string_view kBase = "qel-assistant://open";
constexpr std::string_view kWithAddress = "qel-assistant://open?url=";

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

bool isSafeQueryText(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.' || c == '~' || c == '+';
    if (plain) continue;
    if (c != '%' || i + 2 >= text.size() || !isUpperHex(text[i + 1]) || !isUpperHex(text[i + 2])) {
      return false;
    }
    i += 2;
  }
  return true;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void checkScheme(std::string_view address) {
  std::optional<std::string> scheme = qel::requestURIScheme(address);
  if (!scheme) return;
  for (char c : address) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  if (scheme->empty()) {
    FUZZ_CHECK(!address.empty() && address[0] == '/');
  } else {
    FUZZ_CHECK(asciiLower(address.substr(0, scheme->size())) == *scheme);
    FUZZ_CHECK(address.size() > scheme->size() && address[scheme->size()] == ':');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view address(reinterpret_cast<const char*>(data), size);
  checkScheme(address);

  qel::Result<std::string> target = qel::launchTargetFor(address);
  if (!target.ok()) {
    FUZZ_CHECK(!address.empty());
    const std::string message = target.error.message();
    if (message.starts_with("invalid url: too long")) {
      // Only an address whose app link could exceed the bound (each byte encodes to at most 3).
      FUZZ_CHECK(kWithAddress.size() + 3 * address.size() > qel::maxLaunchTargetLength);
      return 0;
    }
    FUZZ_CHECK(message == "invalid url: only http/https allowed");
    return 0;
  }
  FUZZ_CHECK(target.value.size() <= qel::maxLaunchTargetLength);
  if (address.empty()) {
    FUZZ_CHECK(target.value == kBase);
    return 0;
  }
  std::string lowered = asciiLower(address.substr(0, 6));
  FUZZ_CHECK(lowered.starts_with("http:") || lowered.starts_with("https:"));
  FUZZ_CHECK(qel::isValidRequestURI(address));
  FUZZ_CHECK(std::string_view(target.value).starts_with(kWithAddress));
  std::string_view query = std::string_view(target.value).substr(kBase.size() + 1);
  FUZZ_CHECK(isSafeQueryText(query.substr(4)));
  FUZZ_CHECK(qel::firstQueryValue(query, "url") == std::string(address));
  return 0;
}
