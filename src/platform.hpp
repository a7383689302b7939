// The one seam between the system's logic and the operating system.
//
// Everything outside src/win32 reaches Windows only through a Platform passed in by reference;
// src/win32 implements it with Win32 and SCM calls, and the host tests implement it with fakes.
// Texts cross this seam as UTF-8 unless a Win32 call's exact UTF-16 buffer is the point (registry
// data, process image names, the shell target and command lines), in which case the caller
// converts and handles conversion failures itself.
//
// Every method may be called from any thread unless noted. "Not found" is a normal answer (an
// empty optional), not an error.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"

namespace qel {

// ---- Files, process, environment ------------------------------------------------------------

struct FileAttributes {
  bool isDirectory = false;
  uint64_t size = 0;
  // Last-write time as a count of 100-ns ticks; only ever compared for equality.
  int64_t modifiedTime = 0;
};

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};

// ---- Registry, version resources, processes ---------------------------------------------------

// Users is HKEY_USERS, whose subkeys are the loaded hives of signed-in users by SID.
enum class RegRoot { CurrentUser, LocalMachine, Users };

// The root block of a version resource, field for field.
struct FixedFileInfo {
  uint32_t Signature = 0, StrucVersion = 0, FileVersionMS = 0, FileVersionLS = 0,
           ProductVersionMS = 0, ProductVersionLS = 0, FileFlagsMask = 0, FileFlags = 0, FileOS = 0,
           FileType = 0, FileSubtype = 0, FileDateMS = 0, FileDateLS = 0;
};

struct ProcessEntry {
  uint32_t ProcessID = 0;
  std::u16string ExeFile;  // the record's name buffer; may hold a NUL and anything after it
};

// ---- User-session launch ----------------------------------------------------------------------

// An operating-system handle (token, process, thread) or environment block; 0 is none.
using Handle = std::uintptr_t;

struct SessionInfo {
  uint32_t SessionId = 0;
  int32_t State = 0;  // 0 is WTSActive
};
inline constexpr int32_t kWTSActive = 0;
inline constexpr int32_t kWTSDisconnected = 4;

struct ProcessInformation {
  Handle process = 0;
  Handle thread = 0;
  uint32_t processId = 0;
  uint32_t threadId = 0;
};

// The result of ShellExecuteW read as an unsigned number (success above 32), and the thread's
// last error taken right after the call.
struct ShellResult {
  uintptr_t code = 0;
  uint32_t lastError = 0;
};

// ---- Callers of loopback connections ------------------------------------------------------------

// An IPv4 TCP endpoint: the address's four bytes in written order (127.0.0.1 is {127, 0, 0, 1})
// and the port number.
struct Ipv4Endpoint {
  std::array<uint8_t, 4> address{};
  uint16_t port = 0;
  bool operator==(const Ipv4Endpoint&) const = default;
};

// One row of the IPv4 TCP connection table with its owning process (MIB_TCPROW_OWNER_PID).
// Every connection appears once per end that lives on this machine: a loopback connection has a
// row for the client's end and one for the server's.
struct TcpRowOwnerPid {
  uint32_t State = 0;  // MIB_TCP_STATE_*
  Ipv4Endpoint Local;
  Ipv4Endpoint Remote;
  uint32_t OwningPid = 0;  // 0 when the system does not know the owner
  // When the owner made the connection, in 100-ns ticks since 1601 (the owner-module table's
  // time stamp); 0 when the system does not say.
  int64_t CreateTimestamp = 0;
};

// ---- Service Control Manager ------------------------------------------------------------------

using ScHandle = std::uintptr_t;  // 0 is none

// The settings CreateServiceW / ChangeServiceConfigW take. For a change, an empty text (and an
// empty dependency list) means "absent": the service keeps its existing value.
struct ServiceConfig {
  uint32_t serviceType = 0;
  uint32_t startType = 0;
  uint32_t errorControl = 0;
  std::string binaryPathName;  // the exact command line the SCM stores
  std::string loadOrderGroup;
  std::vector<std::string> dependencies;
  std::string serviceStartName;  // account
  std::string password;
  std::string displayName;
};

struct FailureAction {
  uint32_t type = 0;  // 1 = restart the service
  uint32_t delayMs = 0;
  bool operator==(const FailureAction&) const = default;
};

// The status record exchanged with the SCM and the service handler.
struct ServiceStatus {
  uint32_t serviceType = 0;
  uint32_t currentState = 0;      // 1 stopped, 2 start pending, 3 stop pending, 4 running
  uint32_t controlsAccepted = 0;  // 1 stop, 4 shutdown
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;  // ms
  uint32_t processId = 0;
};

inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;

// One control from the SCM, with the status last reported when it arrived.
struct ChangeRequest {
  uint32_t cmd = 0;
  uint32_t eventType = 0;
  uintptr_t eventData = 0;
  ServiceStatus currentStatus;
};

using RequestQueue = Channel<ChangeRequest>;
using StatusQueue = Channel<ServiceStatus>;

struct ExecuteResult {
  bool serviceSpecific = false;
  uint32_t exitCode = 0;
};

// Runs the service from start pending until it answers; reads controls from `requests` (closed
// when the dispatcher goes away) and sends every status it wants reported to `statuses`.
using ServiceMain = std::function<ExecuteResult(const std::vector<std::string>& args,
                                                RequestQueue& requests, StatusQueue& statuses)>;
using ServiceSetupFailed = std::function<void(const Error& err)>;

inline constexpr uint32_t kNoError = 0;
inline constexpr uint32_t kErrorCallNotImplemented = 120;

// What the control handler answers the SCM for `control`: NO_ERROR for the controls the service
// handles (stop, shutdown, interrogate), which are then queued for it, and
// ERROR_CALL_NOT_IMPLEMENTED for every other one, which is dropped.
constexpr uint32_t controlHandlerAnswer(uint32_t control) {
  switch (control) {
    case kControlStop:
    case kControlShutdown:
    case kControlInterrogate:
      return kNoError;
    default:
      return kErrorCallNotImplemented;
  }
}

// ---- The interface ----------------------------------------------------------------------------

class Platform {
 public:
  virtual ~Platform() = default;

  // Process and environment.
  virtual std::optional<std::string> executablePath() = 0;  // full path of the running exe
  virtual uint32_t currentProcessId() = 0;
  virtual std::string getEnv(const std::string& name) = 0;  // "" when unset
  virtual LocalTime localNow() = 0;
  virtual void sleepMs(uint32_t ms) = 0;
  // Raw bytes; nothing is translated (no CR is added).
  virtual void writeStdout(const std::string& bytes) = 0;
  virtual void writeStderr(const std::string& bytes) = 0;
  // The system's message text for a Win32 or socket error code, without a trailing line break.
  virtual std::string systemErrorText(uint32_t code) = 0;
  // Blocks the calling thread for the rest of the process's life (standalone mode).
  virtual void waitForever() = 0;

  // Files. Paths are Windows paths in UTF-8.
  virtual std::optional<FileAttributes> fileAttributes(const std::string& path) = 0;
  // Absolute against the current directory, lexically cleaned.
  virtual std::optional<std::string> absolutePath(const std::string& path) = 0;
  // Creates the directory and its missing parents; true when it exists afterwards.
  virtual bool createDirectories(const std::string& path) = 0;
  // Opens for append-only access (creating the file), writes `bytes` in one write and closes.
  // Refuses a target reached through a link or junction, or a file with extra hard links.
  virtual bool appendToFile(const std::string& path, const std::string& bytes) = 0;
  // Truncates an existing file to length 0 through its open handle, when it is larger than
  // `limit` bytes; refuses links as appendToFile does. True when it truncated.
  virtual bool truncateFileIfLarger(const std::string& path, uint64_t limit) = 0;
  // The long form of an existing path (every 8.3 short element replaced by its long name);
  // nothing when the path does not exist or cannot be read.
  virtual std::optional<std::string> longPathName(const std::string& path) = 0;

  // Registry: the default value of root\subkey as read into a 1024-unit buffer (the units the
  // read returned, which may include a terminating NUL). Nothing when the key cannot be opened or
  // the value cannot be read (a value longer than the buffer included).
  virtual std::optional<std::u16string> regQueryDefaultRaw(RegRoot root,
                                                           const std::u16string& subkey) = 0;

  // The root block of the file's version resource; nothing when it has none or cannot be read.
  virtual std::optional<FixedFileInfo> readFixedFileInfo(const std::string& path) = 0;

  // Processes: a snapshot in the system's order; nothing when the snapshot fails.
  virtual std::optional<std::vector<ProcessEntry>> processSnapshot() = 0;
  // Opens the process for termination and terminates it with `exitCode`; true when accepted.
  virtual bool terminateProcess(uint32_t pid, uint32_t exitCode) = 0;

  // Launching.
  virtual ShellResult shellExecuteOpen(const std::u16string& target) = 0;
  // Every session with its state; nothing when the enumeration fails.
  virtual std::optional<std::vector<SessionInfo>> enumerateSessions() = 0;
  virtual Result<Handle> queryUserToken(uint32_t sessionId) = 0;
  // The user's own environment for `token`, without this process's; the reason when none can be
  // made.
  virtual Result<Handle> createEnvironmentBlock(Handle token) = 0;
  virtual void destroyEnvironmentBlock(Handle block) = 0;
  virtual Result<ProcessInformation> createProcessAsUser(Handle token,
                                                         const std::u16string& commandLine,
                                                         Handle environment,
                                                         const std::u16string& desktop) = 0;
  virtual void closeHandle(Handle handle) = 0;

  // Callers of loopback connections and their users.
  // The IPv4 TCP connection table with owning process ids and the connections' creation times
  // (listeners excluded), read once.
  virtual Result<std::vector<TcpRowOwnerPid>> tcpConnectionTable() = 0;
  // The Terminal Services session the process runs in.
  virtual Result<uint32_t> processSessionId(uint32_t pid) = 0;
  // When the process with this id started, in 100-ns ticks since 1601.
  virtual Result<int64_t> processCreationTime(uint32_t pid) = 0;
  // Runs `work` on the calling thread as the user of `token` (a user's token from
  // queryUserToken): files it opens are opened with that user's rights and drive mappings. The
  // thread is itself again when this returns; a thread that cannot return to itself ends the
  // process rather than serve on as someone else. An error, without running `work`, when the
  // impersonation cannot begin.
  virtual Error runImpersonating(Handle token, const std::function<void()>& work) = 0;
  // The string form ("S-1-5-21-...") of the SID of the user a token belongs to.
  virtual Result<std::string> tokenUserSid(Handle token) = 0;

  // Service Control Manager. Errors carry the Win32 code.
  virtual Result<ScHandle> scmConnect() = 0;
  virtual Result<ScHandle> scmOpenService(ScHandle manager, const std::string& name) = 0;
  // CreateServiceW alone (no follow-up settings).
  virtual Result<ScHandle> scmCreateService(ScHandle manager, const std::string& name,
                                            const ServiceConfig& config) = 0;
  virtual Error scmChangeConfig(ScHandle service, const ServiceConfig& config) = 0;
  virtual Error scmSetDescription(ScHandle service, const std::string& description) = 0;
  virtual Error scmSetDelayedAutoStart(ScHandle service, bool delayed) = 0;
  virtual Error scmSetSidType(ScHandle service, uint32_t sidType) = 0;
  virtual Error scmSetFailureActions(ScHandle service, const std::vector<FailureAction>& actions,
                                     uint32_t resetPeriodSeconds) = 0;
  virtual Error scmStartService(ScHandle service) = 0;
  virtual Error scmControlService(ScHandle service, uint32_t control) = 0;
  virtual Result<ServiceStatus> scmQueryStatus(ScHandle service) = 0;
  virtual Error scmDeleteService(ScHandle service) = 0;
  virtual void scmCloseHandle(ScHandle handle) = 0;

  // Service mode.
  // Whether this process's parent runs the SCM's own image. An error when the parent cannot be
  // found or inspected (it has exited, or it belongs to an account this process may not open).
  virtual Result<bool> parentIsServiceManager() = 0;
  // The process id the SCM reports for the service `name` (0 when none runs it), asked with
  // query rights only, which every account has.
  virtual Result<uint32_t> serviceProcessId(const std::string& name) = 0;
  // Hands the calling thread to the service dispatcher. In the service main the control handler
  // is registered; it answers controlHandlerAnswer and queues the controls the service handles.
  // Then `main` runs on its own thread with the start arguments; when it answers,
  // SERVICE_STOPPED is reported with its exit code. When the registration fails, `setupFailed`
  // gets its error on the dispatcher's thread instead and no status can ever be reported.
  // Returns once the dispatcher does; fails when it cannot connect to the SCM.
  virtual Error runServiceDispatcher(const std::string& name, ServiceMain main,
                                     ServiceSetupFailed setupFailed) = 0;
};

}  // namespace qel
