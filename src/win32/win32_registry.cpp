// Registry: reads of keys and values, and writes of values under existing keys.
#include <windows.h>

#include <string>
#include <type_traits>
#include <vector>

#include "base/format.hpp"
#include "win32/handles.hpp"
#include "win32/system_error.hpp"
#include "win32/wide.hpp"
#include "win32/win32_platform.hpp"

namespace qel::win32 {

namespace {

// Reads, writes and deletes registry values below one of three root keys, through a single
// stateless object that registry() hands out. Each method maps its root with rootKey, opens the
// subkey for that one call and lets unique_hkey close it on every return, so no key stays open
// between calls. The registry's status codes are turned into three outcomes: success, an error
// carrying the code's text, or, for reads, an empty optional when the key or value does not exist.
// regReadValues, regWriteValue and regDeleteValue all open the 64-bit view, so what one writes the
// others find whatever the process's bitness.
class Win32Registry final : public Registry {
 public:
  Result<std::optional<std::u16string>> regQueryDefaultRaw(RegRoot root,
                                                           const std::u16string& subkey) override;
  Result<std::optional<RegValues>> regReadValues(RegRoot root, const std::u16string& subkey,
                                                 const std::vector<std::u16string>& names) override;
  Error regWriteValue(RegRoot root, const std::u16string& subkey, const std::u16string& name,
                      const RegValue& value) override;
  Error regDeleteValue(RegRoot root, const std::u16string& subkey,
                       const std::u16string& name) override;
};

// Holds no state and is destroyed trivially: usable from any thread until the process ends.
constinit Win32Registry instance;
static_assert(std::is_trivially_destructible_v<Win32Registry>);

// LocalMachine leaves the switch and shares the final return with any value that has no case, so
// an enumerator added to RegRoot without a case here would silently act on HKEY_LOCAL_MACHINE.
HKEY rootKey(RegRoot root) {
  switch (root) {
    case RegRoot::CurrentUser:
      return HKEY_CURRENT_USER;
    case RegRoot::Users:
      return HKEY_USERS;
    case RegRoot::LocalMachine:
      break;
  }
  return HKEY_LOCAL_MACHINE;
}

}  // namespace

Registry& registry() { return instance; }

Result<std::optional<std::u16string>> Win32Registry::regQueryDefaultRaw(
    RegRoot root, const std::u16string& subkey) {
  const std::wstring wideSubkey = toWide(subkey);
  unique_hkey key;
  // The registry calls answer their error code instead of setting the last error.
  const LONG opened = RegOpenKeyExW(rootKey(root), wideSubkey.c_str(), 0, KEY_READ, key.put());
  // A missing key is an answer, not a failure: the caller gets a successful result holding an
  // empty optional, the same as for a missing value below.
  if (opened == ERROR_FILE_NOT_FOUND) return std::optional<std::u16string>();
  if (opened != ERROR_SUCCESS || !key) return errorf("RegOpenKeyExW: %w", systemError(opened));

  wchar_t buffer[1024];
  DWORD type = 0;
  // The call takes and returns this size in bytes, not characters: 1024 two-byte units make 2048
  // bytes, and a value of exactly that size still fits.
  DWORD byteSize = sizeof(buffer);
  const LONG read =
      RegQueryValueExW(key.get(), L"", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &byteSize);
  if (read == ERROR_FILE_NOT_FOUND) return std::optional<std::u16string>();
  // ERROR_MORE_DATA included: a value longer than the buffer is not read.
  if (read != ERROR_SUCCESS) return errorf("RegQueryValueExW: %w", systemError(read));
  // The byte count becomes a unit count, so 12 bytes give a view of 6 units; an odd last byte is
  // dropped by the division.
  return std::optional<std::u16string>(
      toU16(std::wstring_view(buffer, byteSize / sizeof(wchar_t))));
}

namespace {

// One value's type and data; nothing when the value does not exist. The size is asked first and
// asked again if the value grew between the two reads.
Result<std::optional<RegValue>> readValue(HKEY key, const std::wstring& name) {
  for (;;) {
    DWORD type = 0;
    DWORD size = 0;
    LONG status = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
    if (status == ERROR_FILE_NOT_FOUND) return std::optional<RegValue>();
    if (status != ERROR_SUCCESS) return systemError(static_cast<DWORD>(status));
    std::string data(size, '\0');
    status = RegQueryValueExW(key, name.c_str(), nullptr, &type,
                              reinterpret_cast<BYTE*>(data.data()), &size);
    if (status == ERROR_MORE_DATA) continue;
    // The value can also be deleted between the two calls, which counts as not existing, just as
    // in the first call.
    if (status == ERROR_FILE_NOT_FOUND) return std::optional<RegValue>();
    if (status != ERROR_SUCCESS) return systemError(static_cast<DWORD>(status));
    // The second call sets size to the bytes it really copied. If the value shrank from 10 bytes
    // to 6 in between, this cuts off the 4 filler zeros.
    data.resize(size);
    return std::optional<RegValue>(RegValue{type, std::move(data)});
  }
}

}  // namespace

Result<std::optional<RegValues>> Win32Registry::regReadValues(
    RegRoot root, const std::u16string& subkey, const std::vector<std::u16string>& names) {
  unique_hkey key;
  // The 64-bit view: policies are written there, and a 32-bit process would otherwise be sent to
  // WOW6432Node for keys that are not shared between the views.
  const LONG opened = RegOpenKeyExW(rootKey(root), toWide(subkey).c_str(), 0,
                                    KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put());
  if (opened == ERROR_FILE_NOT_FOUND) return std::optional<RegValues>();
  if (opened != ERROR_SUCCESS) {
    return errorf("RegOpenKeyExW: %w", systemError(static_cast<DWORD>(opened)));
  }
  RegValues values;
  for (const std::u16string& name : names) {
    Result<std::optional<RegValue>> value = readValue(key.get(), toWide(name));
    // One unreadable value fails the whole call, and the values gathered so far are discarded.
    if (!value.ok()) {
      return errorf("RegQueryValueExW(%s): %w", utf8FromWide(toWide(name)), value.error);
    }
    // A name without a value gets no entry. An existing key with none of the names therefore gives
    // an empty RegValues, while a missing key gives an empty optional.
    if (value.value) values.emplace(name, std::move(*value.value));
  }
  return std::optional<RegValues>(std::move(values));
}

Error Win32Registry::regWriteValue(RegRoot root, const std::u16string& subkey,
                                   const std::u16string& name, const RegValue& value) {
  unique_hkey key;
  const LONG opened = RegOpenKeyExW(rootKey(root), toWide(subkey).c_str(), 0,
                                    KEY_SET_VALUE | KEY_WOW64_64KEY, key.put());
  // Opening never creates the key, so here a missing key is an error, unlike in the reads and in
  // regDeleteValue.
  if (opened != ERROR_SUCCESS) {
    return errorf("RegOpenKeyExW: %w", systemError(static_cast<DWORD>(opened)));
  }
  // The bytes are stored as given, with no conversion or added terminator, so for string types the
  // caller's data must already include the terminating null.
  const LONG written = RegSetValueExW(key.get(), toWide(name).c_str(), 0, value.type,
                                      reinterpret_cast<const BYTE*>(value.data.data()),
                                      static_cast<DWORD>(value.data.size()));
  if (written != ERROR_SUCCESS) {
    return errorf("RegSetValueExW: %w", systemError(static_cast<DWORD>(written)));
  }
  return {};
}

Error Win32Registry::regDeleteValue(RegRoot root, const std::u16string& subkey,
                                    const std::u16string& name) {
  unique_hkey key;
  const LONG opened = RegOpenKeyExW(rootKey(root), toWide(subkey).c_str(), 0,
                                    KEY_SET_VALUE | KEY_WOW64_64KEY, key.put());
  // Without the key the value cannot exist, so the deletion already holds and repeating it
  // succeeds.
  if (opened == ERROR_FILE_NOT_FOUND) return {};
  if (opened != ERROR_SUCCESS) {
    return errorf("RegOpenKeyExW: %w", systemError(static_cast<DWORD>(opened)));
  }
  const LONG deleted = RegDeleteValueW(key.get(), toWide(name).c_str());
  if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND) {
    return errorf("RegDeleteValueW: %w", systemError(static_cast<DWORD>(deleted)));
  }
  return {};
}

}  // namespace qel::win32
