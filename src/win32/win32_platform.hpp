// The platform's interfaces implemented with Win32, the SCM and the service dispatcher, in one
// object that holds no state.
//
// Every handle obtained here is owned by an RAII owner from the statement that obtained it, and
// the thread's last error is read immediately after the failing call. Errors carry the Win32 (or
// socket) code and the system's own text for it. Handles handed out are OwnedHandles whose closers
// are static objects, so a handle may outlive any Win32Platform.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "platform/platform.hpp"

namespace qel {

namespace win32 {

// The system's English message for `code` (the user's language when there is no English text),
// without the trailing line break; "system error N" when the system has no text for it.
std::string systemMessage(DWORD code);

// Error::System with the system's message.
Error systemError(DWORD code);

// None when `succeeded`, otherwise the thread's last error. Call it directly on the result of the
// Win32 call so that nothing runs in between: `return errorUnless(DeleteService(h));`.
Error errorUnless(BOOL succeeded);

// The closers of the handles handed out: kernel handles (tokens, processes, threads), environment
// blocks and SCM handles. Each raw value is the native handle or pointer.
HandleCloser& kernelHandleCloser();
HandleCloser& environmentBlockCloser();
HandleCloser& serviceHandleCloser();

inline HANDLE nativeHandle(std::uintptr_t raw) { return reinterpret_cast<HANDLE>(raw); }
inline SC_HANDLE nativeScHandle(std::uintptr_t raw) { return reinterpret_cast<SC_HANDLE>(raw); }

}  // namespace win32

class Win32Platform final : public Host,
                            public Files,
                            public Registry,
                            public Processes,
                            public ConnectionTable,
                            public ServiceManager,
                            public EventLog {
 public:
  // Host.
  Result<std::string> executablePath() override;
  uint32_t currentProcessId() override;
  std::string getEnv(const std::string& name) override;
  LocalTime localNow() override;
  void sleepMs(uint32_t ms) override;
  void writeStdout(const std::string& bytes) override;
  void writeStderr(const std::string& bytes) override;
  std::string systemErrorText(uint32_t code) override;
  [[noreturn]] void waitForever() override;

  // Files, in win32_files.cpp; readFixedFileInfo in win32_platform.cpp.
  Result<std::optional<FileAttributes>> fileAttributes(const std::string& path) override;
  Result<std::string> absolutePath(const std::string& path) override;
  Result<std::string> longPathName(const std::string& path) override;
  Error createDirectories(const std::string& path) override;
  Error appendToFile(const std::string& path, const std::string& bytes) override;
  Result<bool> truncateFileIfLarger(const std::string& path, uint64_t limit) override;
  Result<FileSecurity> fileSecurity(const std::string& path) override;  // win32_file_security.cpp
  Result<std::optional<FixedFileInfo>> readFixedFileInfo(const std::string& path) override;

  // Registry.
  Result<std::optional<std::u16string>> regQueryDefaultRaw(RegRoot root,
                                                           const std::u16string& subkey) override;
  Result<std::optional<RegValues>> regReadValues(
      RegRoot root, const std::u16string& subkey,
      const std::vector<std::u16string>& names) override;
  Error regWriteValue(RegRoot root, const std::u16string& subkey, const std::u16string& name,
                      const RegValue& value) override;
  Error regDeleteValue(RegRoot root, const std::u16string& subkey,
                       const std::u16string& name) override;

  // Processes; processSessionId and tokenUserSid in win32_caller.cpp.
  Result<std::vector<ProcessEntry>> processSnapshot() override;
  Result<std::vector<ProcessEntry>> sessionProcesses(uint32_t sessionId) override;
  Result<std::optional<ProcessIdentity>> runningProcess(uint32_t pid) override;
  Error terminateProcess(uint32_t pid, uint32_t exitCode) override;
  Result<uint32_t> processSessionId(uint32_t pid) override;
  Result<int64_t> processCreationTime(uint32_t pid) override;
  Error runImpersonating(const UserToken& token, const std::function<void()>& work) override;
  ShellResult shellExecuteOpen(const std::u16string& target) override;
  Result<std::vector<SessionInfo>> enumerateSessions() override;
  Result<UserToken> queryUserToken(uint32_t sessionId) override;
  Result<std::string> tokenUserSid(const UserToken& token) override;
  Result<EnvironmentBlock> createEnvironmentBlock(const UserToken& token) override;
  Result<StartedProcess> createProcessAsUser(const UserToken& token,
                                             const std::u16string& commandLine,
                                             const EnvironmentBlock& environment,
                                             const std::u16string& desktop) override;

  // ConnectionTable, in win32_caller.cpp.
  Result<std::vector<TcpRowOwnerPid>> tcpConnectionTable() override;

  // ServiceManager, in win32_service.cpp and win32_service_check.cpp.
  // Event Log, in win32_event_log.cpp.
  Error registerEventSource(const std::string& source, const std::string& messageFile) override;
  Error removeEventSource(const std::string& source) override;
  void reportEvent(const std::string& source, EventKind kind, uint32_t eventId,
                   const std::vector<std::string>& inserts) override;

  Result<ScmManagerHandle> scmConnect() override;
  Result<ServiceHandle> scmOpenService(const ScmManagerHandle& manager,
                                       const std::string& name) override;
  Result<ServiceHandle> scmCreateService(const ScmManagerHandle& manager, const std::string& name,
                                         const ServiceConfig& config) override;
  Error scmChangeConfig(const ServiceHandle& service, const ServiceConfig& config) override;
  Error scmSetDescription(const ServiceHandle& service, const std::string& description) override;
  Error scmSetDelayedAutoStart(const ServiceHandle& service, bool delayed) override;
  Error scmSetSidType(const ServiceHandle& service, uint32_t sidType) override;
  Result<FailureActionSettings> scmQueryFailureActions(const ServiceHandle& service) override;
  Error scmSetFailureActions(const ServiceHandle& service,
                             const std::vector<FailureAction>& actions,
                             uint32_t resetPeriodSeconds) override;
  Error scmStartService(const ServiceHandle& service) override;
  Error scmControlService(const ServiceHandle& service, uint32_t control) override;
  Result<ServiceStatus> scmQueryStatus(const ServiceHandle& service) override;
  Error scmDeleteService(const ServiceHandle& service) override;
  Result<bool> parentIsServiceManager() override;
  Result<std::optional<uint32_t>> serviceProcessId(const std::string& name) override;
  Error runServiceDispatcher(const std::string& name, ServiceMain main,
                             ServiceSetupFailed setupFailed) override;
};

}  // namespace qel
