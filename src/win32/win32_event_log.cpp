// EventLog: the service's event source and the events it writes.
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

// Registers an event source in the registry and writes events under its name. Registration and
// removal build the same key path through one helper, so both act on the same key. Reporting
// doesn't touch that key itself: it opens the source by name for each event and drops the event
// silently when the name can't be converted or the source can't be opened. Names and texts arrive
// as UTF-8 and are converted to wide strings before any Windows call.
class Win32EventLog final : public EventLog {
 public:
  Error registerEventSource(const std::string& source, const std::string& messageFile) override;
  Error removeEventSource(const std::string& source) override;
  void reportEvent(const std::string& source, EventKind kind, uint32_t eventId,
                   const std::vector<std::string>& inserts) override;
};

// Holds no state and is destroyed trivially: usable from any thread until the process ends.
constinit Win32EventLog instance;
static_assert(std::is_trivially_destructible_v<Win32EventLog>);

// Ends in a separator because the source name is appended directly.
constexpr wchar_t kApplicationLog[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
// EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE.
constexpr DWORD kTypesSupported = 7;

Result<std::wstring> sourceKey(const std::string& source) {
  Result<std::wstring> name = wideFromUtf8(source);
  if (!name.ok()) return name.error;
  return kApplicationLog + name.value;
}

// The registry call returns its status instead of setting the last error, so that status is what
// gets converted. Callers add the value's name to the error.
Error setValue(HKEY key, const wchar_t* name, DWORD type, const void* data, size_t bytes) {
  const LONG status =
      RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(bytes));
  if (status != ERROR_SUCCESS) return systemError(static_cast<DWORD>(status));
  return {};
}

// Information leaves the switch and shares the final return, which also covers a value outside the
// enumeration.
WORD eventType(EventKind kind) {
  switch (kind) {
    case EventKind::kWarning:
      return EVENTLOG_WARNING_TYPE;
    case EventKind::kError:
      return EVENTLOG_ERROR_TYPE;
    case EventKind::kInformation:
      break;
  }
  return EVENTLOG_INFORMATION_TYPE;
}

}  // namespace

EventLog& eventLog() { return instance; }

Error Win32EventLog::registerEventSource(const std::string& source,
                                         const std::string& messageFile) {
  // Both texts are converted before the key is created, so a failed conversion leaves the registry
  // unchanged.
  Result<std::wstring> keyPath = sourceKey(source);
  if (!keyPath.ok()) return keyPath.error;
  Result<std::wstring> file = wideFromUtf8(messageFile);
  if (!file.ok()) return file.error;
  unique_hkey key;
  // Opens the key if it already exists, so registering again overwrites the two values.
  const LONG created = RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.value.c_str(), 0, nullptr, 0,
                                       KEY_SET_VALUE, nullptr, key.put(), nullptr);
  if (created != ERROR_SUCCESS) {
    return errorf("RegCreateKeyExW: %w", systemError(static_cast<DWORD>(created)));
  }
  // The size is in bytes and includes the terminating NUL: an 8-character path takes (8 + 1) * 2 =
  // 18 bytes.
  if (Error err = setValue(key.get(), L"EventMessageFile", REG_EXPAND_SZ, file.value.c_str(),
                           (file.value.size() + 1) * sizeof(wchar_t))) {
    return errorf("RegSetValueExW(EventMessageFile): %w", err);
  }
  if (Error err = setValue(key.get(), L"TypesSupported", REG_DWORD, &kTypesSupported,
                           sizeof(kTypesSupported))) {
    return errorf("RegSetValueExW(TypesSupported): %w", err);
  }
  return {};
}

Error Win32EventLog::removeEventSource(const std::string& source) {
  Result<std::wstring> keyPath = sourceKey(source);
  if (!keyPath.ok()) return keyPath.error;
  const LONG deleted = RegDeleteKeyW(HKEY_LOCAL_MACHINE, keyPath.value.c_str());
  // A key that is already gone counts as removed, so removal can be repeated.
  if (deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND) return {};
  return errorf("RegDeleteKeyW: %w", systemError(static_cast<DWORD>(deleted)));
}

void Win32EventLog::reportEvent(const std::string& source, EventKind kind, uint32_t eventId,
                                const std::vector<std::string>& inserts) {
  Result<std::wstring> name = wideFromUtf8(source);
  if (!name.ok()) return;
  std::vector<std::wstring> wideInserts;
  for (const std::string& insert : inserts) {
    Result<std::wstring> wide = wideFromUtf8(insert);
    // A placeholder keeps later inserts in position: if the second of three fails, the third still
    // fills %3.
    wideInserts.push_back(wide.ok() ? wide.value : L"?");
  }
  std::vector<LPCWSTR> pointers;
  // Pointers are taken only once wideInserts is complete, since its growth could move the strings
  // and leave earlier pointers dangling.
  for (const std::wstring& insert : wideInserts) pointers.push_back(insert.c_str());

  const unique_event_source handle(RegisterEventSourceW(nullptr, name.value.c_str()));
  if (!handle) return;
  ReportEventW(handle.get(), eventType(kind), 0, eventId, nullptr,
               static_cast<WORD>(pointers.size()), 0, pointers.empty() ? nullptr : pointers.data(),
               nullptr);
}

}  // namespace qel::win32
