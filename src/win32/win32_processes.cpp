// Processes: the process list, termination, a process's session and start time, the users'
// sessions and tokens, acting as a user, and starting programs (the shell, or a start as a
// session's user).
#include <windows.h>
// The headers below need the declarations of <windows.h> first.
#include <objbase.h>
#include <sddl.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <exception>
#include <functional>
#include <iterator>
#include <type_traits>
#include <vector>

#include "base/format.hpp"
#include "win32/handle_closers.hpp"
#include "win32/handles.hpp"
#include "win32/system_error.hpp"
#include "win32/wide.hpp"
#include "win32/win32_platform.hpp"

namespace qel::win32 {

namespace {

class Win32Processes final : public Processes {
 public:
  Result<std::vector<ProcessEntry>> processSnapshot() override;
  Result<std::vector<ProcessEntry>> sessionProcesses(uint32_t sessionId) override;
  Result<std::optional<ProcessIdentity>> runningProcess(uint32_t pid) override;
  Error terminateProcess(uint32_t pid, uint32_t exitCode) override;
  Result<uint32_t> processSessionId(uint32_t pid) override;
  ShellResult shellExecuteOpen(const std::u16string& target) override;
  Result<std::vector<SessionInfo>> enumerateSessions() override;
  Result<UserToken> queryUserToken(uint32_t sessionId) override;
  Result<std::string> tokenUserSid(const UserToken& token) override;
  Error runImpersonating(const UserToken& token, const std::function<void()>& work) override;
  Result<EnvironmentBlock> createEnvironmentBlock(const UserToken& token) override;
  Result<StartedProcess> createProcessAsUser(const UserToken& token,
                                             const std::u16string& commandLine,
                                             const EnvironmentBlock& environment,
                                             const std::u16string& desktop) override;
};

// Holds no state and is destroyed trivially: usable from any thread until the process ends.
constinit Win32Processes instance;
static_assert(std::is_trivially_destructible_v<Win32Processes>);

std::uintptr_t rawOf(HANDLE handle) { return reinterpret_cast<std::uintptr_t>(handle); }

}  // namespace

Processes& processes() { return instance; }

Result<std::vector<ProcessEntry>> Win32Processes::processSnapshot() {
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

// The session of the process behind `process`, read from its primary token: the answer is about
// the process this handle holds, never about a later one given its id.
Result<uint32_t> sessionOfProcess(HANDLE process) {
  unique_handle token;
  const BOOL opened = OpenProcessToken(process, TOKEN_QUERY, token.put());
  DWORD lastError = GetLastError();
  if (!opened) return errorf("OpenProcessToken: %w", systemError(lastError));
  DWORD sessionId = 0;
  DWORD size = 0;
  const BOOL read =
      GetTokenInformation(token.get(), TokenSessionId, &sessionId, sizeof(sessionId), &size);
  lastError = GetLastError();
  if (!read) return errorf("GetTokenInformation(TokenSessionId): %w", systemError(lastError));
  return static_cast<uint32_t>(sessionId);
}

}  // namespace

Result<std::vector<ProcessEntry>> Win32Processes::sessionProcesses(uint32_t sessionId) {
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
    processes.push_back(ProcessEntry{record.ProcessId, record.pProcessName == nullptr
                                                           ? std::u16string()
                                                           : toU16(record.pProcessName)});
  }
  return processes;
}

Result<std::optional<ProcessIdentity>> Win32Processes::runningProcess(uint32_t pid) {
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
  Result<uint32_t> sessionId = sessionOfProcess(process.get());
  if (!sessionId.ok()) return errorf("process %d: %w", pid, sessionId.error);
  Result<std::u16string> image = imageFileName(process.get());
  if (!image.ok()) return errorf("process %d: %w", pid, image.error);
  return std::optional(ProcessIdentity{
      pid, static_cast<int64_t>((uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime),
      sessionId.value, std::move(image.value)});
}

Error Win32Processes::terminateProcess(uint32_t pid, uint32_t exitCode) {
  unique_handle process(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  const DWORD lastError = GetLastError();
  if (!process) return errorf("OpenProcess(%d): %w", pid, systemError(lastError));
  return errorUnless(TerminateProcess(process.get(), exitCode));
}

Result<uint32_t> Win32Processes::processSessionId(uint32_t pid) {
  DWORD sessionId = 0;
  const BOOL found = ProcessIdToSessionId(pid, &sessionId);
  const DWORD lastError = GetLastError();
  if (!found) return errorf("ProcessIdToSessionId(%d): %w", pid, systemError(lastError));
  return static_cast<uint32_t>(sessionId);
}

Error Win32Processes::runImpersonating(const UserToken& token, const std::function<void()>& work) {
  if (Error err = errorUnless(ImpersonateLoggedOnUser(nativeHandle(token.raw())))) {
    return errorf("ImpersonateLoggedOnUser: %w", err);
  }
  // Reverts on every path out of `work`, an exception included. A thread that stays someone else
  // would serve the next request with that user's rights: ending the process is safer.
  struct Revert {
    ~Revert() {
      if (!RevertToSelf()) std::terminate();
    }
  } revert;
  work();
  return {};
}

Result<std::string> Win32Processes::tokenUserSid(const UserToken& token) {
  HANDLE nativeToken = nativeHandle(token.raw());
  DWORD size = 0;
  GetTokenInformation(nativeToken, TokenUser, nullptr, 0, &size);
  DWORD lastError = GetLastError();
  if (size == 0) return errorf("GetTokenInformation(TokenUser): %w", systemError(lastError));
  std::vector<DWORD> buffer(size / sizeof(DWORD) + 1);  // DWORD-aligned for the SID inside
  const BOOL read = GetTokenInformation(nativeToken, TokenUser, buffer.data(),
                                        static_cast<DWORD>(buffer.size() * sizeof(DWORD)), &size);
  lastError = GetLastError();
  if (!read) return errorf("GetTokenInformation(TokenUser): %w", systemError(lastError));

  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  unique_hlocal<wchar_t*> text;
  const BOOL converted = ConvertSidToStringSidW(user->User.Sid, text.put());
  lastError = GetLastError();
  if (!converted || !text) return errorf("ConvertSidToStringSidW: %w", systemError(lastError));
  return utf8FromWide(text.get());
}

// ---- Launching --------------------------------------------------------------------------------

ShellResult Win32Processes::shellExecuteOpen(const std::u16string& target) {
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

Result<std::vector<SessionInfo>> Win32Processes::enumerateSessions() {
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

Result<UserToken> Win32Processes::queryUserToken(uint32_t sessionId) {
  unique_handle token;
  const BOOL obtained = WTSQueryUserToken(sessionId, token.put());
  const DWORD lastError = GetLastError();
  if (!obtained) return systemError(lastError);
  return UserToken(kernelHandleCloser(), rawOf(token.release()));
}

Result<EnvironmentBlock> Win32Processes::createEnvironmentBlock(const UserToken& token) {
  unique_environment_block block;
  const BOOL created = CreateEnvironmentBlock(block.put(), nativeHandle(token.raw()), FALSE);
  const DWORD lastError = GetLastError();
  if (!created || !block) return errorf("CreateEnvironmentBlock: %w", systemError(lastError));
  return EnvironmentBlock(environmentBlockCloser(),
                          reinterpret_cast<std::uintptr_t>(block.release()));
}

Result<StartedProcess> Win32Processes::createProcessAsUser(const UserToken& token,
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
  const BOOL started =
      CreateProcessAsUserW(nativeHandle(token.raw()), nullptr, mutableCommandLine.data(), nullptr,
                           nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                           reinterpret_cast<void*>(environment.raw()), nullptr, &startup, &created);
  const DWORD lastError = GetLastError();
  if (!started) return systemError(lastError);
  return StartedProcess{ProcessHandle(kernelHandleCloser(), rawOf(created.hProcess)),
                        ThreadHandle(kernelHandleCloser(), rawOf(created.hThread)),
                        created.dwProcessId, created.dwThreadId};
}

}  // namespace qel::win32
