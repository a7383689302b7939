// Processes, the users' sessions and starting programs: the process list, termination, a process's
// session, the shell, and a start as the user of a session.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/handle.hpp"

namespace qel {

struct ProcessEntry {
  uint32_t ProcessID = 0;
  std::u16string ExeFile;  // the record's name buffer; may hold a NUL and anything after it
};

// A running process as the system describes it, enough to tell it from a later process that is
// given the same id.
struct ProcessIdentity {
  uint32_t processId = 0;
  int64_t creationTime = 0;  // 100-ns ticks since 1601
  uint32_t sessionId = 0;
  std::u16string imageName;  // the file name of its image, without the folder
};

struct SessionInfo {
  uint32_t SessionId = 0;
  int32_t State = 0;  // 0 is WTSActive
};
inline constexpr int32_t kWTSActive = 0;
inline constexpr int32_t kWTSDisconnected = 4;

// What ShellExecuteW answered, read as an unsigned number (success above 32), and the thread's
// last error taken right after the call, as an error with the system's text.
struct ShellResult {
  uintptr_t code = 0;
  Error lastError;
};

// The primary token of the user signed in to a session.
using UserToken = OwnedHandle<struct UserTokenKind>;
// A user's environment block, for a process started as that user.
using EnvironmentBlock = OwnedHandle<struct EnvironmentBlockKind>;
using ProcessHandle = OwnedHandle<struct ProcessHandleKind>;
using ThreadHandle = OwnedHandle<struct ThreadHandleKind>;

// A started process: its handles (closed when this goes away) and ids.
struct StartedProcess {
  ProcessHandle process;
  ThreadHandle thread;
  uint32_t processId = 0;
  uint32_t threadId = 0;
};

class Processes {
 public:
  // Every process, in the system's order.
  virtual Result<std::vector<ProcessEntry>> processSnapshot() = 0;
  // The processes of one session in one request to the system, names included; an error where
  // the system does not answer that request.
  virtual Result<std::vector<ProcessEntry>> sessionProcesses(uint32_t sessionId) = 0;
  // The process with this id as it is now: its start time, session and image are read through
  // one handle to it, held open from the check that it still runs to the last read, so that every
  // answer is about that one process even if the id passes to another one meanwhile. Nothing when
  // no process has this id or the one that has it has ended.
  virtual Result<std::optional<ProcessIdentity>> runningProcess(uint32_t pid) = 0;
  // Opens the process for termination and terminates it with `exitCode`.
  virtual Error terminateProcess(uint32_t pid, uint32_t exitCode) = 0;
  // The Terminal Services session the process runs in.
  virtual Result<uint32_t> processSessionId(uint32_t pid) = 0;

  virtual ShellResult shellExecuteOpen(const std::u16string& target) = 0;
  // Every session with its state.
  virtual Result<std::vector<SessionInfo>> enumerateSessions() = 0;
  virtual Result<UserToken> queryUserToken(uint32_t sessionId) = 0;
  // The string form ("S-1-5-21-...") of the SID of the user a token belongs to.
  virtual Result<std::string> tokenUserSid(const UserToken& token) = 0;
  // Runs `work` on the calling thread as the user of `token`: files it opens are opened with that
  // user's rights and drive mappings. The thread is itself again when this returns; a thread that
  // cannot return to itself ends the process rather than serve on as someone else. An error,
  // without running `work`, when the impersonation cannot begin.
  virtual Error runImpersonating(const UserToken& token, const std::function<void()>& work) = 0;
  // The user's own environment for `token`, without this process's; the reason when none can be
  // made.
  virtual Result<EnvironmentBlock> createEnvironmentBlock(const UserToken& token) = 0;
  // CreateProcessAsUserW; an empty `environment` lets the new process inherit this one's.
  virtual Result<StartedProcess> createProcessAsUser(const UserToken& token,
                                                     const std::u16string& commandLine,
                                                     const EnvironmentBlock& environment,
                                                     const std::u16string& desktop) = 0;

 protected:
  ~Processes() = default;
};

}  // namespace qel
