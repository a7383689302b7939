// parseRegistryCommand on arbitrary registry values: the executable it picks is a piece of the
// value, holds no double quote, and holds a space only when it was taken from inside quotes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/probe/probe.hpp"
#include "base/text.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  std::string exe = qel::parseRegistryCommand(value);

  FUZZ_CHECK(value.find(exe) != std::string_view::npos);
  std::string trimmed = qel::trimSpace(value);
  FUZZ_CHECK(std::string_view(trimmed).find(exe) != std::string_view::npos);
  bool quoted =
      trimmed.size() >= 2 && trimmed[0] == '"' && trimmed.find('"', 1) != std::string::npos;
  if (quoted) {
    FUZZ_CHECK(exe.find('"') == std::string::npos);
    FUZZ_CHECK(trimmed.substr(1, exe.size() + 1) == exe + "\"");
  } else {
    FUZZ_CHECK(exe.find(' ') == std::string::npos);
    FUZZ_CHECK(std::string_view(trimmed).starts_with(exe));
  }
  return 0;
}
