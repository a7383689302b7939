// The Platform implemented with Win32, the SCM and the service dispatcher.
//
// Every handle obtained here is owned by an RAII owner from the statement that obtained it, and
// the thread's last error is read immediately after the failing call. Errors carry the Win32 (or
// socket) code and the system's own text for it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "platform.hpp"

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

}  // namespace win32

class Win32Platform final : public Platform {
 public:
  std::optional<std::string> executablePath() override;
  uint32_t currentProcessId() override;
  std::string getEnv(const std::string& name) override;
  LocalTime localNow() override;
  void sleepMs(uint32_t ms) override;
  void writeStdout(const std::string& bytes) override;
  void writeStderr(const std::string& bytes) override;
  std::string systemErrorText(uint32_t code) override;
  [[noreturn]] void waitForever() override;

  std::optional<FileAttributes> fileAttributes(const std::string& path) override;
  std::optional<std::string> absolutePath(const std::string& path) override;
  bool createDirectories(const std::string& path) override;
  bool appendToFile(const std::string& path, const std::string& bytes) override;
  bool truncateFileIfLarger(const std::string& path, uint64_t limit) override;
  std::optional<std::string> longPathName(const std::string& path) override;

  std::optional<std::u16string> regQueryDefaultRaw(RegRoot root,
                                                   const std::u16string& subkey) override;
  std::optional<FixedFileInfo> readFixedFileInfo(const std::string& path) override;
  std::optional<std::vector<ProcessEntry>> processSnapshot() override;
  bool terminateProcess(uint32_t pid, uint32_t exitCode) override;

  ShellResult shellExecuteOpen(const std::u16string& target) override;
  std::optional<std::vector<SessionInfo>> enumerateSessions() override;
  Result<Handle> queryUserToken(uint32_t sessionId) override;
  Result<Handle> createEnvironmentBlock(Handle token) override;
  void destroyEnvironmentBlock(Handle block) override;
  Result<ProcessInformation> createProcessAsUser(Handle token, const std::u16string& commandLine,
                                                 Handle environment,
                                                 const std::u16string& desktop) override;
  void closeHandle(Handle handle) override;

  // In win32_caller.cpp.
  Result<std::vector<TcpRowOwnerPid>> tcpConnectionTable() override;
  Result<uint32_t> processSessionId(uint32_t pid) override;
  Result<int64_t> processCreationTime(uint32_t pid) override;
  Result<std::string> tokenUserSid(Handle token) override;
  Error runImpersonating(Handle token, const std::function<void()>& work) override;

  Result<ScHandle> scmConnect() override;
  Result<ScHandle> scmOpenService(ScHandle manager, const std::string& name) override;
  Result<ScHandle> scmCreateService(ScHandle manager, const std::string& name,
                                    const ServiceConfig& config) override;
  Error scmChangeConfig(ScHandle service, const ServiceConfig& config) override;
  Error scmSetDescription(ScHandle service, const std::string& description) override;
  Error scmSetDelayedAutoStart(ScHandle service, bool delayed) override;
  Error scmSetSidType(ScHandle service, uint32_t sidType) override;
  Error scmSetFailureActions(ScHandle service, const std::vector<FailureAction>& actions,
                             uint32_t resetPeriodSeconds) override;
  Error scmStartService(ScHandle service) override;
  Error scmControlService(ScHandle service, uint32_t control) override;
  Result<ServiceStatus> scmQueryStatus(ScHandle service) override;
  Error scmDeleteService(ScHandle service) override;
  void scmCloseHandle(ScHandle handle) override;

  Result<bool> parentIsServiceManager() override;
  Result<uint32_t> serviceProcessId(const std::string& name) override;
  Error runServiceDispatcher(const std::string& name, ServiceMain main,
                             ServiceSetupFailed setupFailed) override;
};

}  // namespace qel
