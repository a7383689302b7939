// Process, environment, registry, version-resource, process-list and launch operations.
#include "win32/win32_platform.hpp"

#include <windows.h>
// The headers below need the declarations of <windows.h> first.
#include <objbase.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <userenv.h>
#include <winver.h>
#include <wtsapi32.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "base/format.hpp"
#include "win32/handles.hpp"
#include "win32/wide.hpp"

namespace qel {

namespace win32 {

std::string systemMessage(DWORD code) {
  constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  const DWORD languages[] = {MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), 0};
  wchar_t buffer[2048];
  DWORD length = 0;
  for (DWORD language : languages) {
    length = FormatMessageW(kFlags, nullptr, code, language, buffer, std::size(buffer), nullptr);
    if (length != 0) break;
  }
  while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n')) --length;
  if (length == 0) return "system error " + std::to_string(code);
  return utf8FromWide(std::wstring_view(buffer, length));
}

Error systemError(DWORD code) { return Error::System(code, systemMessage(code)); }

Error errorUnless(BOOL succeeded) {
  const DWORD lastError = GetLastError();
  return succeeded ? Error() : systemError(lastError);
}

namespace {

// Stateless, with trivial destruction: usable from any thread until the process ends.
class KernelHandleCloser final : public HandleCloser {
 public:
  void close(std::uintptr_t raw) noexcept override { release::kernelHandle(nativeHandle(raw)); }
};
class EnvironmentBlockCloser final : public HandleCloser {
 public:
  void close(std::uintptr_t raw) noexcept override {
    release::environmentBlock(reinterpret_cast<void*>(raw));
  }
};
class ServiceHandleCloser final : public HandleCloser {
 public:
  void close(std::uintptr_t raw) noexcept override {
    release::serviceHandle(nativeScHandle(raw));
  }
};

constinit KernelHandleCloser kernelCloser;
constinit EnvironmentBlockCloser environmentCloser;
constinit ServiceHandleCloser serviceCloser;

}  // namespace

HandleCloser& kernelHandleCloser() { return kernelCloser; }
HandleCloser& environmentBlockCloser() { return environmentCloser; }
HandleCloser& serviceHandleCloser() { return serviceCloser; }

}  // namespace win32

using namespace win32;

namespace {

std::uintptr_t rawOf(HANDLE handle) { return reinterpret_cast<std::uintptr_t>(handle); }

// The standard handles belong to the process, so they are used but never closed here.
void writeToStandardHandle(DWORD which, const std::string& bytes) {
  HANDLE stream = GetStdHandle(which);
  if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return;
  const char* next = bytes.data();
  size_t remaining = bytes.size();
  while (remaining > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(remaining, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(stream, next, chunk, &written, nullptr) || written == 0) return;
    next += written;
    remaining -= written;
  }
}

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

// ---- Process and environment ------------------------------------------------------------------

Result<std::string> Win32Platform::executablePath() {
  // Long paths can exceed MAX_PATH; a result that fills the buffer may have been cut.
  constexpr size_t kLongestPath = 32768;
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    const DWORD lastError = GetLastError();
    if (length == 0) return errorf("GetModuleFileNameW: %w", systemError(lastError));
    if (length < buffer.size()) {
      buffer.resize(length);
      return utf8FromWide(buffer);
    }
    if (buffer.size() > kLongestPath) return Error::New("GetModuleFileNameW: path too long");
    buffer.resize(buffer.size() * 2);
  }
}

uint32_t Win32Platform::currentProcessId() { return GetCurrentProcessId(); }

std::string Win32Platform::getEnv(const std::string& name) {
  Result<std::wstring> wideName = wideFromUtf8(name);
  if (!wideName.ok()) return "";
  std::wstring value(256, L'\0');
  for (;;) {
    // Answers the length without the NUL when the value fits, the size needed with the NUL when
    // it does not, and 0 when the variable is unset or empty.
    const DWORD length = GetEnvironmentVariableW(wideName.value.c_str(), value.data(),
                                                 static_cast<DWORD>(value.size()));
    if (length == 0) return "";
    if (length < value.size()) {
      value.resize(length);
      return utf8FromWide(value);
    }
    value.resize(length);
  }
}

LocalTime Win32Platform::localNow() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return LocalTime{now.wYear,   now.wMonth,  now.wDay,         now.wHour,
                   now.wMinute, now.wSecond, now.wMilliseconds};
}

void Win32Platform::sleepMs(uint32_t ms) { Sleep(ms); }

void Win32Platform::writeStdout(const std::string& bytes) {
  writeToStandardHandle(STD_OUTPUT_HANDLE, bytes);
}

void Win32Platform::writeStderr(const std::string& bytes) {
  writeToStandardHandle(STD_ERROR_HANDLE, bytes);
}

std::string Win32Platform::systemErrorText(uint32_t code) { return systemMessage(code); }

void Win32Platform::waitForever() {
  for (;;) Sleep(INFINITE);
}

// ---- Registry and version resources -----------------------------------------------------------

Result<std::optional<std::u16string>> Win32Platform::regQueryDefaultRaw(
    RegRoot root, const std::u16string& subkey) {
  const std::wstring wideSubkey = toWide(subkey);
  unique_hkey key;
  // The registry calls answer their error code instead of setting the last error.
  const LONG opened = RegOpenKeyExW(rootKey(root), wideSubkey.c_str(), 0, KEY_READ, key.put());
  if (opened == ERROR_FILE_NOT_FOUND) return std::optional<std::u16string>();
  if (opened != ERROR_SUCCESS || !key) return errorf("RegOpenKeyExW: %w", systemError(opened));

  wchar_t buffer[1024];
  DWORD type = 0;
  DWORD byteSize = sizeof(buffer);
  const LONG read =
      RegQueryValueExW(key.get(), L"", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &byteSize);
  if (read == ERROR_FILE_NOT_FOUND) return std::optional<std::u16string>();
  // ERROR_MORE_DATA included: a value longer than the buffer is not read.
  if (read != ERROR_SUCCESS) return errorf("RegQueryValueExW: %w", systemError(read));
  return std::optional<std::u16string>(toU16(std::wstring_view(buffer, byteSize / sizeof(wchar_t))));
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
    if (status == ERROR_FILE_NOT_FOUND) return std::optional<RegValue>();
    if (status != ERROR_SUCCESS) return systemError(static_cast<DWORD>(status));
    data.resize(size);
    return std::optional<RegValue>(RegValue{type, std::move(data)});
  }
}

}  // namespace

Result<std::optional<RegValues>> Win32Platform::regReadValues(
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
    if (!value.ok()) {
      return errorf("RegQueryValueExW(%s): %w", utf8FromWide(toWide(name)), value.error);
    }
    if (value.value) values.emplace(name, std::move(*value.value));
  }
  return std::optional<RegValues>(std::move(values));
}

Error Win32Platform::regWriteValue(RegRoot root, const std::u16string& subkey,
                                   const std::u16string& name, const RegValue& value) {
  unique_hkey key;
  const LONG opened = RegOpenKeyExW(rootKey(root), toWide(subkey).c_str(), 0,
                                    KEY_SET_VALUE | KEY_WOW64_64KEY, key.put());
  if (opened != ERROR_SUCCESS) {
    return errorf("RegOpenKeyExW: %w", systemError(static_cast<DWORD>(opened)));
  }
  const LONG written =
      RegSetValueExW(key.get(), toWide(name).c_str(), 0, value.type,
                     reinterpret_cast<const BYTE*>(value.data.data()),
                     static_cast<DWORD>(value.data.size()));
  if (written != ERROR_SUCCESS) {
    return errorf("RegSetValueExW: %w", systemError(static_cast<DWORD>(written)));
  }
  return {};
}

Error Win32Platform::regDeleteValue(RegRoot root, const std::u16string& subkey,
                                    const std::u16string& name) {
  unique_hkey key;
  const LONG opened = RegOpenKeyExW(rootKey(root), toWide(subkey).c_str(), 0,
                                    KEY_SET_VALUE | KEY_WOW64_64KEY, key.put());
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

Result<std::optional<FixedFileInfo>> Win32Platform::readFixedFileInfo(const std::string& path) {
  Result<std::wstring> widePath = wideFromUtf8(path);
  if (!widePath.ok()) return widePath.error;
  const DWORD size = GetFileVersionInfoSizeW(widePath.value.c_str(), nullptr);
  const DWORD sizeError = GetLastError();
  if (size == 0) {
    // A file without a version resource is a normal answer.
    if (sizeError == ERROR_RESOURCE_DATA_NOT_FOUND || sizeError == ERROR_RESOURCE_TYPE_NOT_FOUND) {
      return std::optional<FixedFileInfo>();
    }
    return errorf("GetFileVersionInfoSizeW: %w", systemError(sizeError));
  }
  std::vector<BYTE> resource(size);
  if (Error err = errorUnless(GetFileVersionInfoW(widePath.value.c_str(), 0, size, resource.data()))) {
    return errorf("GetFileVersionInfoW: %w", err);
  }

  void* root = nullptr;
  UINT rootLength = 0;
  if (!VerQueryValueW(resource.data(), L"\\", &root, &rootLength) || root == nullptr) {
    return std::optional<FixedFileInfo>();
  }
  const auto& fixed = *static_cast<const VS_FIXEDFILEINFO*>(root);
  return std::optional<FixedFileInfo>(FixedFileInfo{fixed.dwSignature,     fixed.dwStrucVersion,     fixed.dwFileVersionMS,
                       fixed.dwFileVersionLS, fixed.dwProductVersionMS, fixed.dwProductVersionLS,
                       fixed.dwFileFlagsMask, fixed.dwFileFlags,        fixed.dwFileOS,
                       fixed.dwFileType,      fixed.dwFileSubtype,      fixed.dwFileDateMS,
                       fixed.dwFileDateLS});
}

// ---- Processes --------------------------------------------------------------------------------

Result<std::vector<ProcessEntry>> Win32Platform::processSnapshot() {
  unique_snapshot snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  const DWORD lastError = GetLastError();
  if (!snapshot) return errorf("CreateToolhelp32Snapshot: %w", systemError(lastError));

  std::vector<ProcessEntry> processes;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    processes.push_back(
        ProcessEntry{entry.th32ProcessID,
                     toU16(std::wstring_view(entry.szExeFile, std::size(entry.szExeFile)))});
  }
  return processes;
}

Error Win32Platform::terminateProcess(uint32_t pid, uint32_t exitCode) {
  unique_handle process(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  const DWORD lastError = GetLastError();
  if (!process) return errorf("OpenProcess(%d): %w", pid, systemError(lastError));
  return errorUnless(TerminateProcess(process.get(), exitCode));
}

// ---- Launching --------------------------------------------------------------------------------

ShellResult Win32Platform::shellExecuteOpen(const std::u16string& target) {
  const std::wstring file = toWide(target);
  // The shell may hand the verb to extensions that are COM objects, some of which need a
  // single-threaded apartment: the calling thread joins one for the call and leaves it after.
  // A thread already in another apartment keeps it (the call then goes ahead as before).
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  struct LeaveApartment {
    bool joined;
    ~LeaveApartment() {
      if (joined) CoUninitialize();
    }
  } leave{SUCCEEDED(com)};
  // The result is not a module handle but a status number; nothing is owned.
  HINSTANCE result = ShellExecuteW(nullptr, nullptr, file.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  const DWORD lastError = GetLastError();
  const auto code = reinterpret_cast<uintptr_t>(result);
  return ShellResult{code, code > 32 ? Error() : systemError(lastError)};
}

Result<std::vector<SessionInfo>> Win32Platform::enumerateSessions() {
  unique_wts_memory<WTS_SESSION_INFOW> list;
  DWORD count = 0;
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, list.put(), &count)) {
    return errorf("WTSEnumerateSessionsW: %w", systemError(GetLastError()));
  }
  // A successful enumeration may answer no array at all for no sessions.
  std::vector<SessionInfo> sessions;
  if (!list) return sessions;
  sessions.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    sessions.push_back(SessionInfo{list.get()[i].SessionId, list.get()[i].State});
  }
  return sessions;
}

Result<UserToken> Win32Platform::queryUserToken(uint32_t sessionId) {
  unique_handle token;
  const BOOL obtained = WTSQueryUserToken(sessionId, token.put());
  const DWORD lastError = GetLastError();
  if (!obtained) return systemError(lastError);
  return UserToken(kernelHandleCloser(), rawOf(token.release()));
}

Result<EnvironmentBlock> Win32Platform::createEnvironmentBlock(const UserToken& token) {
  unique_environment_block block;
  const BOOL created = CreateEnvironmentBlock(block.put(), nativeHandle(token.raw()), FALSE);
  const DWORD lastError = GetLastError();
  if (!created || !block) return errorf("CreateEnvironmentBlock: %w", systemError(lastError));
  return EnvironmentBlock(environmentBlockCloser(),
                          reinterpret_cast<std::uintptr_t>(block.release()));
}

Result<StartedProcess> Win32Platform::createProcessAsUser(const UserToken& token,
                                                          const std::u16string& commandLine,
                                                          const EnvironmentBlock& environment,
                                                          const std::u16string& desktop) {
  // CreateProcessAsUserW may write into both texts, so each gets its own mutable copy.
  std::wstring mutableCommandLine = toWide(commandLine);
  std::wstring mutableDesktop = toWide(desktop);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.lpDesktop = mutableDesktop.data();
  PROCESS_INFORMATION created{};
  const BOOL started = CreateProcessAsUserW(
      nativeHandle(token.raw()), nullptr, mutableCommandLine.data(), nullptr, nullptr, FALSE,
      CREATE_UNICODE_ENVIRONMENT, reinterpret_cast<void*>(environment.raw()), nullptr, &startup,
      &created);
  const DWORD lastError = GetLastError();
  if (!started) return systemError(lastError);
  return StartedProcess{ProcessHandle(kernelHandleCloser(), rawOf(created.hProcess)),
                        ThreadHandle(kernelHandleCloser(), rawOf(created.hThread)),
                        created.dwProcessId, created.dwThreadId};
}

}  // namespace qel
