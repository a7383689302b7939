// The image's load configuration, for one field: DependentLoadFlags. The service runs as
// LocalSystem from whatever folder it was installed into, and the loader looks for an import
// that is not a KnownDLL (version, wtsapi32, userenv, iphlpapi, mswsock) in the application's
// folder first; with LOAD_LIBRARY_SEARCH_SYSTEM32 here, Windows 10 1607 and later resolve this
// image's imports from System32 only. GNU ld does not point the image's load-configuration
// directory at this record; scripts/lib/set_load_config.py does after the link (the link map
// gives its address), and scripts/lib/check_exe.py checks the result.
#include <windows.h>

#include <cstddef>

namespace {

// Through SecurityCookie: long enough to carry DependentLoadFlags (the field the headers call
// Reserved1), and short of the 32-bit image's safe exception handler table, whose absence the
// loader then reads as "no table" rather than "no handler allowed".
constexpr DWORD kLoadConfigSize = offsetof(IMAGE_LOAD_CONFIG_DIRECTORY, SEHandlerTable);

constexpr IMAGE_LOAD_CONFIG_DIRECTORY loadConfig() {
  IMAGE_LOAD_CONFIG_DIRECTORY config{};
  config.Size = kLoadConfigSize;
  config.Reserved1 = LOAD_LIBRARY_SEARCH_SYSTEM32;
  return config;
}

}  // namespace

// The name the Windows tool chain gives this record; the post-link step finds it by it.
extern "C" __attribute__((used)) const IMAGE_LOAD_CONFIG_DIRECTORY _load_config_used = loadConfig();
