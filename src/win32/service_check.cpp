// The two ways of telling whether the SCM started this process: by its parent's image, and by
// asking the SCM which process runs the service.
#include <windows.h>
// The headers below need the declarations of <windows.h> first.
#include <tlhelp32.h>
#include <winsvc.h>

#include <optional>
#include <string>

#include "base/format.hpp"
#include "win32/handles.hpp"
#include "win32/service_check.hpp"
#include "win32/system_error.hpp"
#include "win32/wide.hpp"

namespace qel::win32 {

namespace {

Result<DWORD> parentProcessId() {
  unique_snapshot snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  const DWORD snapshotError = GetLastError();
  if (!snapshot) return systemError(snapshotError);
  const DWORD self = GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  BOOL more = Process32FirstW(snapshot.get(), &entry);
  const DWORD walkError = GetLastError();
  if (!more) return systemError(walkError);
  for (; more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) return entry.th32ParentProcessID;
  }
  return Error::New("the current process is missing from the process snapshot");
}

// The full image path of a running process; the error when it is gone or may not be opened.
Result<std::wstring> processImagePath(DWORD pid) {
  unique_handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  const DWORD openError = GetLastError();
  if (!process) return errorf("OpenProcess(parent %d): %w", pid, systemError(openError));
  std::wstring path(32768, L'\0');
  DWORD length = static_cast<DWORD>(path.size());
  const BOOL queried = QueryFullProcessImageNameW(process.get(), 0, path.data(), &length);
  const DWORD queryError = GetLastError();
  if (!queried) {
    return errorf("QueryFullProcessImageNameW(parent %d): %w", pid, systemError(queryError));
  }
  path.resize(length);
  return path;
}

std::wstring serviceManagerImagePath() {
  wchar_t systemDirectory[MAX_PATH + 1];
  const UINT length = GetSystemDirectoryW(systemDirectory, std::size(systemDirectory));
  if (length == 0 || length >= std::size(systemDirectory)) return {};
  return std::wstring(systemDirectory, length) + L"\\services.exe";
}

bool sameFileName(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

// The SCM starts every service process itself, so a service process's parent is the SCM's own
// image, services.exe in the system directory. No other program runs that image: it is started
// once at boot and lives until shutdown. That also makes a reused parent id harmless: if the
// real parent has exited and its id now names another process, that process started after this
// one did, and services.exe never starts after boot, so the id cannot name services.exe unless
// services.exe is the parent. A parent that cannot be opened (another account's, or gone) is an
// error, not a no: the caller then asks the SCM instead.
Result<bool> queryParentIsServiceManager() {
  Result<DWORD> parent = parentProcessId();
  if (!parent.ok()) return parent.error;
  Result<std::wstring> parentImage = processImagePath(parent.value);
  if (!parentImage.ok()) return parentImage.error;
  const std::wstring scmImage = serviceManagerImagePath();
  return !scmImage.empty() && sameFileName(parentImage.value, scmImage);
}

// Connect and status-query rights only: every account that may log on holds them, so the
// answer does not depend on the account this process runs under.
Result<std::optional<uint32_t>> queryServiceProcessId(const std::string& name) {
  Result<std::wstring> wideName = wideFromUtf8(name);
  if (!wideName.ok()) return wideName.error;
  unique_schandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  const DWORD connectError = GetLastError();
  if (!manager) return errorf("OpenSCManagerW: %w", systemError(connectError));
  unique_schandle service(
      OpenServiceW(manager.get(), wideName.value.c_str(), SERVICE_QUERY_STATUS));
  const DWORD openError = GetLastError();
  if (!service && openError == ERROR_SERVICE_DOES_NOT_EXIST) return std::optional<uint32_t>();
  if (!service) return errorf("OpenServiceW: %w", systemError(openError));
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  const BOOL queried =
      QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                           sizeof(status), &needed);
  const DWORD queryError = GetLastError();
  if (!queried) return errorf("QueryServiceStatusEx: %w", systemError(queryError));
  if (status.dwProcessId == 0) return std::optional<uint32_t>();  // no process runs it
  return std::optional<uint32_t>(status.dwProcessId);
}

}  // namespace qel::win32
