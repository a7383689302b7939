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

namespace {

// WTSEnumerateProcessesExW and WTSFreeMemoryExW (Windows 7 and later) are missing from some import
// libraries this builds with, so they are looked up by name, once, in wtsapi32.dll, which this
// executable imports (and so has loaded) already.
using EnumerateProcessesEx = BOOL(WINAPI*)(HANDLE server, DWORD* level, DWORD sessionId,
                                           LPWSTR* info, DWORD* count);
using FreeMemoryEx = BOOL(WINAPI*)(int typeClass, PVOID memory, ULONG count);
constexpr DWORD kProcessInfoLevel0 = 0;    // WTS_PROCESS_INFOW records
constexpr int kProcessInfoLevel0Type = 0;  // WTSTypeProcessInfoLevel0, to free them

struct SessionListCalls {
  EnumerateProcessesEx enumerate = nullptr;
  FreeMemoryEx free = nullptr;
};

template <class Function>
Function procedureOf(HMODULE module, const char* name) {
  // GetProcAddress answers a generic procedure type; the signature is the documented one.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

const SessionListCalls& sessionListCalls() {
  static const SessionListCalls calls = [] {
    SessionListCalls found;
    if (HMODULE wts = GetModuleHandleW(L"wtsapi32.dll")) {
      found.enumerate = procedureOf<EnumerateProcessesEx>(wts, "WTSEnumerateProcessesExW");
      found.free = procedureOf<FreeMemoryEx>(wts, "WTSFreeMemoryExW");
    }
    return found;
  }();
  return calls;
}

// The records WTSEnumerateProcessesExW allocated, freed the way that call requires.
class SessionProcessRecords {
 public:
  SessionProcessRecords(FreeMemoryEx free, LPWSTR records, DWORD count)
      : free_(free), records_(records), count_(count) {}
  ~SessionProcessRecords() {
    if (records_ != nullptr) {
      closeKeepingLastError([&] { free_(kProcessInfoLevel0Type, records_, count_); });
    }
  }
  SessionProcessRecords(const SessionProcessRecords&) = delete;
  SessionProcessRecords& operator=(const SessionProcessRecords&) = delete;
  const WTS_PROCESS_INFOW* begin() const {
    return reinterpret_cast<const WTS_PROCESS_INFOW*>(records_);
  }
  const WTS_PROCESS_INFOW* end() const { return records_ == nullptr ? begin() : begin() + count_; }

 private:
  FreeMemoryEx free_;
  LPWSTR records_;
  DWORD count_;
};

// The file name of the process's image (its Win32 path without the folder).
Result<std::u16string> imageFileName(HANDLE process) {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    DWORD size = static_cast<DWORD>(path.size());
    if (QueryFullProcessImageNameW(process, 0, path.data(), &size)) {
      const std::wstring_view full(path.data(), size);
      return toU16(full.substr(full.find_last_of(L'\\') + 1));
    }
    const DWORD lastError = GetLastError();
    // The longest path Windows has is 32,767 units.
    if (lastError != ERROR_INSUFFICIENT_BUFFER || path.size() >= 32768) {
      return errorf("QueryFullProcessImageNameW: %w", systemError(lastError));
    }
    path.resize(32768);
  }
}

}  // namespace

Result<std::vector<ProcessEntry>> Win32Platform::sessionProcesses(uint32_t sessionId) {
  const SessionListCalls& calls = sessionListCalls();
  if (calls.enumerate == nullptr || calls.free == nullptr) {
    return errorf("WTSEnumerateProcessesExW: %w", systemError(ERROR_PROC_NOT_FOUND));
  }
  DWORD level = kProcessInfoLevel0;
  LPWSTR raw = nullptr;
  DWORD count = 0;
  const BOOL listed = calls.enumerate(WTS_CURRENT_SERVER_HANDLE, &level, sessionId, &raw, &count);
  const DWORD lastError = GetLastError();
  const SessionProcessRecords records(calls.free, raw, listed ? count : 0);
  if (!listed) return errorf("WTSEnumerateProcessesExW: %w", systemError(lastError));
  std::vector<ProcessEntry> processes;
  processes.reserve(count);
  for (const WTS_PROCESS_INFOW& record : records) {
    processes.push_back(ProcessEntry{
        record.ProcessId,
        record.pProcessName == nullptr ? std::u16string() : toU16(record.pProcessName)});
  }
  return processes;
}

Result<std::optional<ProcessIdentity>> Win32Platform::runningProcess(uint32_t pid) {
  // Held open for the reads below, so that the id cannot pass to another process meanwhile.
  unique_handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
  DWORD lastError = GetLastError();
  if (!process) {
    // No process has this id.
    if (lastError == ERROR_INVALID_PARAMETER) return std::optional<ProcessIdentity>();
    return errorf("OpenProcess(%d): %w", pid, systemError(lastError));
  }
  // A process that has ended stays open while anyone holds it; it is signalled from its end.
  const DWORD waited = WaitForSingleObject(process.get(), 0);
  lastError = GetLastError();
  if (waited == WAIT_OBJECT_0) return std::optional<ProcessIdentity>();
  if (waited != WAIT_TIMEOUT) {
    return errorf("WaitForSingleObject(%d): %w", pid, systemError(lastError));
  }
  FILETIME created{}, exited{}, kernel{}, user{};
  const BOOL timesRead = GetProcessTimes(process.get(), &created, &exited, &kernel, &user);
  lastError = GetLastError();
  if (!timesRead) return errorf("GetProcessTimes(%d): %w", pid, systemError(lastError));
  DWORD sessionId = 0;
  const BOOL sessionRead = ProcessIdToSessionId(pid, &sessionId);
  lastError = GetLastError();
  if (!sessionRead) return errorf("ProcessIdToSessionId(%d): %w", pid, systemError(lastError));
  Result<std::u16string> image = imageFileName(process.get());
  if (!image.ok()) return errorf("process %d: %w", pid, image.error);
  return std::optional(ProcessIdentity{
      pid, static_cast<int64_t>((uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime),
      sessionId, std::move(image.value)});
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
  // The thread leaves its apartment right after the call, so the shell must finish the verb
  // before it returns instead of handing it to a thread of that apartment.
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOASYNC;
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  const BOOL succeeded = ShellExecuteExW(&info);
  const DWORD lastError = GetLastError();
  // hInstApp is not a module handle but ShellExecuteW's status number; nothing is owned.
  auto code = reinterpret_cast<uintptr_t>(info.hInstApp);
  if (succeeded && code <= 32) code = 33;
  if (!succeeded && code > 32) code = 0;
  return ShellResult{code, succeeded ? Error() : systemError(lastError)};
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
