// An in-memory platform for host tests, every interface of the seam in one object (and the log
// sink, writing the log file through its own Files): maps of files, registry values, processes,
// sessions and services, plus a call log so tests can assert what was done and in which order.
// Calls that can fail are named by FakeOp; fail() makes the next calls of one fail with a Win32
// code (the error's text is systemErrorText's). Every call and helper takes the one lock, `mu`.
// The fake is passed wherever a function takes a bundle of the seam's parts, as the whole set.
// Tests that need behaviour beyond data (a call that blocks, say) subclass it and override that
// one method.
//
// Handles have readable names: "token 1" is the token of session 1, and the environment block,
// process and thread made with it are "environment 1", "process 1" and "thread 1"; closing one is
// recorded as "close <name>". SCM handles close as "scmClose manager" and "scmClose service".
#pragma once

#include <algorithm>
#include <concepts>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "base/text.hpp"
#include "log.hpp"
#include "platform/log_sink.hpp"
#include "platform/platform.hpp"

namespace qel::test {

// The calls a test can make fail.
enum class FakeOp {
  fileAttributes,
  absolutePath,
  createDirectories,
  appendToFile,
  truncateFileIfLarger,
  processSnapshot,
  terminateProcess,
  queryUserToken,
  createEnvironmentBlock,
  createProcessAsUser,
  scmConnect,
  scmCreateService,
  scmChangeConfig,
  scmSetDescription,
  scmSetDelayedAutoStart,
  scmSetSidType,
  scmSetFailureActions,
  scmStartService,
  scmControlService,
  scmQueryStatus,
  scmDeleteService,
  runServiceDispatcher,
  longPathName,
  parentIsServiceManager,
  serviceProcessId,
  registerServiceCtrlHandler,  // inside runServiceDispatcher: reaches its setupFailed
  tcpConnectionTable,
  tokenUserSid,
  regReadValues,
  registerEventSource,
  removeEventSource,
  runImpersonating,
  processCreationTime,
  scmQueryFailureActions,
  sessionProcesses,
  runningProcess,
  regWriteValue,
  regDeleteValue,
  fileSecurity,
};

struct FakeFile {
  std::string contents;
  int64_t modifiedTime = 1;
  bool isDirectory = false;
  std::optional<FixedFileInfo> version;  // the version resource, if the file has one
  bool readOnly = false;                 // appends and truncation fail
};

struct FakeService {
  ServiceConfig config;
  std::string description;
  bool delayedAutoStart = false;
  uint32_t sidType = 0;
  std::vector<FailureAction> failureActions;
  uint32_t failureResetSeconds = 0;
  bool failureActionsSet = false;
  uint32_t state = kServiceStopped;
  bool deleted = false;
};

class FakePlatform : public Host,
                     public Files,
                     public Registry,
                     public Processes,
                     public ConnectionTable,
                     public ServiceManager,
                     public EventLog,
                     public LogSink {
 public:
  FakePlatform() = default;
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;
  virtual ~FakePlatform() = default;

  // ---- State tests set up and inspect ----
  std::optional<std::string> exePath = std::string("C:\\svc\\qel-assistant-service.exe");
  uint32_t pid = 4242;
  std::map<std::string, std::string> env{{"ProgramData", "C:\\ProgramData"}};
  LocalTime now{2026, 12, 15, 9, 5, 7, 42};
  std::string cwd = "C:\\work";
  std::map<std::string, FakeFile> files;  // by exact path
  // Owner and access list by exact path; a path not listed is owned by SYSTEM and only SYSTEM and
  // Administrators may change it, as under Program Files.
  std::map<std::string, FileSecurity> fileSecurities;
  std::set<std::string> directories;
  std::map<std::pair<RegRoot, std::u16string>, std::u16string> registry;  // raw buffer data
  // Keys read value by value (regReadValues): a key listed here exists. Reads are counted, not
  // logged, since every routed request makes one.
  std::map<std::pair<RegRoot, std::u16string>, RegValues> registryKeys;
  int registryKeyReads = 0;
  struct Proc {
    uint32_t pid;
    std::u16string exe;
  };
  std::vector<Proc> processes;
  // Whether the system answers a session's process list in one request (sessionProcesses); when
  // it does not, that call fails with 120 (not implemented). How often each way of looking at
  // processes was used: whole snapshots, session lists, and single processes read by id.
  bool sessionListOffered = false;
  int snapshotsTaken = 0;
  int sessionListsRead = 0;
  int processesRead = 0;
  std::vector<uint32_t> terminated;
  std::string stdoutText, stderrText;
  uint64_t sleptMs = 0;
  int sleeps = 0;
  // Launch: what ShellExecuteW answers, and the last error after it.
  struct ShellAnswer {
    uintptr_t code = 42;
    uint32_t lastError = 0;
  };
  ShellAnswer shellResult;
  std::vector<std::u16string> shellTargets;
  // Nothing: the enumeration fails.
  std::optional<std::vector<SessionInfo>> sessions = std::vector<SessionInfo>{};
  struct Started {
    std::string token;  // handle names; the environment is empty when none was passed
    std::u16string commandLine;
    std::string environment;
    std::u16string desktop;
    std::string openedAs;  // whose rights opened the image: a token's name, or "service"
  };
  std::vector<Started> started;
  // Callers: the TCP table, each process's session (a process without one cannot be looked up),
  // and the SID of each session's user (read through the session's token).
  std::vector<TcpRowOwnerPid> tcpRows;
  std::map<uint32_t, uint32_t> processSessions;
  std::map<uint32_t, std::string> sessionUserSids;
  // Event Log: registered sources with their message file, and every event written.
  std::map<std::string, std::string> eventSources;
  struct Event {
    std::string source;
    EventKind kind;
    uint32_t id;
    std::vector<std::string> inserts;
    bool operator==(const Event&) const = default;
  };
  std::vector<Event> events;
  // The token the calling code impersonates by name ("" while it is the process's own account),
  // and every file read (fileAttributes, readFixedFileInfo) as "path as <token name>" or
  // "path as service".
  std::string impersonating;
  std::vector<std::string> fileReads;
  // When each process started (a process not listed started at tick 1, before any connection).
  std::map<uint32_t, int64_t> processStarts;
  // SCM.
  std::map<std::string, FakeService> services;
  // The started-by-SCM test: whether the parent is the SCM (a planned failure of
  // parentIsServiceManager: it cannot be inspected), and the process id the SCM reports for a
  // service by name (a name not listed: no such service; 0: no process runs it).
  bool parentIsSCM = false;
  std::map<std::string, uint32_t> servicePids;
  // Short path -> long path; any other path is its own long form.
  std::map<std::string, std::string> longNames;
  // Every call worth asserting, in order, e.g. "close token 1", "scmClose service".
  std::vector<std::string> calls;

  // The one lock of all the state above; held by every call and helper.
  mutable std::recursive_mutex mu;

  static constexpr char kLogPath[] = "C:\\ProgramData\\qel-assistant\\qel-assistant-service.log";
  static constexpr int kEveryCall = -1;

  // ---- The whole set ----
  // Every part of the seam is this fake.
  Platform asPlatform() {
    return {.host = *this,
            .files = *this,
            .registry = *this,
            .processes = *this,
            .table = *this,
            .scm = *this,
            .events = *this,
            .log = *this};
  }
  // Any bundle of parts (AppPlatform, CommandPlatform, ...), made from the whole set by its `of`.
  template <class Bundle>
  requires requires(const Platform& set) {
    { Bundle::of(set) } -> std::same_as<Bundle>;
  }
  operator Bundle() {  // NOLINT: implicit on purpose, so a test passes the fake itself
    return Bundle::of(asPlatform());
  }

  // ---- Failure injection ----
  // The next `count` calls of `op` (every later call for kEveryCall) fail with `code`, after the
  // failures and passes already planned for it. Unplanned calls succeed.
  void fail(FakeOp op, uint32_t code, int count = kEveryCall) {
    std::lock_guard<std::recursive_mutex> l(mu);
    plans_[op].push_back({code, count});
  }
  // The next `count` calls of `op` succeed before the failures planned after this.
  void pass(FakeOp op, int count) {
    std::lock_guard<std::recursive_mutex> l(mu);
    plans_[op].push_back({0, count});
  }
  // Drops every planned failure.
  void clearFailures() {
    std::lock_guard<std::recursive_mutex> l(mu);
    plans_.clear();
  }

  // ---- Helpers ----
  void addFile(const std::string& path, FakeFile f = {}) {
    std::lock_guard<std::recursive_mutex> l(mu);
    files[path] = std::move(f);
  }
  void setRegistry(RegRoot root, const std::string& subkey, const std::string& value) {
    std::lock_guard<std::recursive_mutex> l(mu);
    registry[{root, utf8ToUtf16(subkey).value}] = utf8ToUtf16(value).value;
  }
  void setRegistryValue(RegRoot root, const std::u16string& subkey, const std::u16string& name,
                        RegValue value) {
    std::lock_guard<std::recursive_mutex> l(mu);
    registryKeys[{root, subkey}][name] = std::move(value);
  }
  void addProcess(uint32_t id, const std::string& exe) {
    std::lock_guard<std::recursive_mutex> l(mu);
    processes.push_back({id, utf8ToUtf16(exe).value});
  }
  // What this call of `op` answers: none, or the planned failure.
  Error failure(FakeOp op) {
    std::lock_guard<std::recursive_mutex> l(mu);
    auto it = plans_.find(op);
    if (it == plans_.end() || it->second.empty()) return {};
    Plan& next = it->second.front();
    const uint32_t code = next.code;
    if (next.remaining != kEveryCall && --next.remaining <= 0) it->second.pop_front();
    if (code == 0) return {};
    return Error::System(code, systemErrorText(code));
  }
  void record(std::string call) {
    std::lock_guard<std::recursive_mutex> l(mu);
    calls.push_back(std::move(call));
  }
  bool called(const std::string& call) const {
    std::lock_guard<std::recursive_mutex> l(mu);
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  bool calledWithPrefix(const std::string& prefix) const {
    return !callsWithPrefix(prefix).empty();
  }
  // The calls that start with `prefix`, in order.
  std::vector<std::string> callsWithPrefix(const std::string& prefix) const {
    std::lock_guard<std::recursive_mutex> l(mu);
    std::vector<std::string> out;
    for (const std::string& call : calls) {
      if (call.rfind(prefix, 0) == 0) out.push_back(call);
    }
    return out;
  }
  // Index of the first occurrence of `call`, or calls.size() when absent.
  size_t callIndex(const std::string& call) const {
    std::lock_guard<std::recursive_mutex> l(mu);
    return std::find(calls.begin(), calls.end(), call) - calls.begin();
  }
  // The log file's text ("" when there is none).
  std::string logText() const {
    std::lock_guard<std::recursive_mutex> l(mu);
    auto it = files.find(kLogPath);
    return it == files.end() ? "" : it->second.contents;
  }
  // The messages of the log lines written so far, without their time stamps.
  std::vector<std::string> logMessages() const {
    const std::string text = logText();
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(pos, end - pos);
      const size_t stamp = line.find("] ");
      out.push_back(stamp == std::string::npos ? line : line.substr(stamp + 2));
      pos = end + 1;
    }
    return out;
  }

  // ---- Process and environment ----
  // ---- LogSink: the log file, written through this fake's own files ----
  void line(std::string_view message) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    logLine(*this, *this, message);
  }

  // ---- Handles ----
  // The name a handle was given; "none" for an empty one.
  template <class Kind>
  std::string nameOf(const OwnedHandle<Kind>& handle) const {
    std::lock_guard<std::recursive_mutex> l(mu);
    if (!handle) return "none";
    auto it = handleNames_.find(handle.raw());
    return it == handleNames_.end() ? "unknown" : it->second.name;
  }
  // Handles handed out and not closed yet.
  size_t openHandleCount() const {
    std::lock_guard<std::recursive_mutex> l(mu);
    return handleNames_.size();
  }

  // ---- Host ----
  Result<std::string> executablePath() override {
    std::lock_guard<std::recursive_mutex> l(mu);
    if (!exePath) return Error::System(5, systemErrorText(5));
    return *exePath;
  }
  uint32_t currentProcessId() override {
    std::lock_guard<std::recursive_mutex> l(mu);
    return pid;
  }
  std::string getEnv(const std::string& name) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    auto it = env.find(name);
    return it == env.end() ? "" : it->second;
  }
  LocalTime localNow() override {
    std::lock_guard<std::recursive_mutex> l(mu);
    return now;
  }
  void sleepMs(uint32_t ms) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    sleptMs += ms;
    ++sleeps;
  }
  void writeStdout(const std::string& bytes) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    stdoutText += bytes;
  }
  void writeStderr(const std::string& bytes) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    stderrText += bytes;
  }
  std::string systemErrorText(uint32_t code) override {
    return "system error text " + std::to_string(code);  // reads no state
  }
  void waitForever() override { record("waitForever"); }

  // ---- Files ----
  Result<std::optional<FileAttributes>> fileAttributes(const std::string& path) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    noteFileRead(path);
    if (Error e = failure(FakeOp::fileAttributes)) return e;
    if (directories.count(path)) return std::optional<FileAttributes>(FileAttributes{true, 0, 1});
    auto it = files.find(path);
    if (it == files.end()) return std::optional<FileAttributes>();
    return std::optional<FileAttributes>(FileAttributes{
        it->second.isDirectory, it->second.contents.size(), it->second.modifiedTime});
  }
  Result<std::string> absolutePath(const std::string& path) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    if (Error e = failure(FakeOp::absolutePath)) return e;
    if (path.size() >= 2 && path[1] == ':') return path;
    if (!path.empty() && (path[0] == '\\' || path[0] == '/')) return path;
    return cwd + "\\" + path;
  }
  Error createDirectories(const std::string& path) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    if (Error e = failure(FakeOp::createDirectories)) return e;
    directories.insert(path);
    return {};
  }
  Error appendToFile(const std::string& path, const std::string& bytes) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    if (Error e = failure(FakeOp::appendToFile)) return e;
    auto& f = files[path];
    if (f.readOnly || f.isDirectory) return Error::System(5, systemErrorText(5));
    f.contents += bytes;
    return {};
  }
  Result<std::string> longPathName(const std::string& path) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    if (Error e = failure(FakeOp::longPathName)) return e;
    auto it = longNames.find(path);
    return it == longNames.end() ? path : it->second;
  }
  Result<bool> truncateFileIfLarger(const std::string& path, uint64_t limit) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    if (Error e = failure(FakeOp::truncateFileIfLarger)) return e;
    auto it = files.find(path);
    if (it == files.end()) return Error::System(2, systemErrorText(2));
    if (it->second.readOnly) return Error::System(5, systemErrorText(5));
    if (it->second.contents.size() <= limit) return false;
    it->second.contents.clear();
    return true;
  }
  Result<FileSecurity> fileSecurity(const std::string& path) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("fileSecurity " + path);
    if (Error e = failure(FakeOp::fileSecurity)) return e;
    auto it = fileSecurities.find(path);
    if (it != fileSecurities.end()) return it->second;
    return FileSecurity{"S-1-5-18",
                        false,
                        {{"S-1-5-18", 0x1F01FF}, {"S-1-5-32-544", 0x1F01FF}, {"S-1-5-32-545", 0x1200A9}}};
  }
  Result<std::optional<FixedFileInfo>> readFixedFileInfo(const std::string& path) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("readFixedFileInfo " + path);
    noteFileRead(path);
    auto it = files.find(path);
    if (it == files.end()) return Error::System(2, systemErrorText(2));
    return it->second.version;
  }

  // ---- Registry ----
  Result<std::optional<std::u16string>> regQueryDefaultRaw(RegRoot root,
                                                           const std::u16string& subkey) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    if (root == RegRoot::Users) {
      // "regQuery HKU <sid>": the hive is the subkey's first part.
      record("regQuery HKU " + utf16ToUtf8(subkey.substr(0, subkey.find(u'\\'))));
    } else {
      record(std::string("regQuery ") + (root == RegRoot::CurrentUser ? "HKCU" : "HKLM"));
    }
    auto it = registry.find({root, subkey});
    if (it == registry.end()) return std::optional<std::u16string>();
    // Longer than the read buffer: ERROR_MORE_DATA.
    if (it->second.size() > 1024) return Error::System(234, systemErrorText(234));
    return std::optional<std::u16string>(it->second);
  }

  Result<std::optional<RegValues>> regReadValues(
      RegRoot root, const std::u16string& subkey,
      const std::vector<std::u16string>& names) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    ++registryKeyReads;
    if (Error err = failure(FakeOp::regReadValues)) return err;
    auto key = registryKeys.find({root, subkey});
    if (key == registryKeys.end()) return std::optional<RegValues>();
    RegValues values;
    for (const std::u16string& name : names) {
      if (auto it = key->second.find(name); it != key->second.end()) values.insert(*it);
    }
    return std::optional<RegValues>(std::move(values));
  }

  Error regWriteValue(RegRoot root, const std::u16string& subkey, const std::u16string& name,
                      const RegValue& value) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("regWriteValue " + utf16ToUtf8(name));
    if (Error err = failure(FakeOp::regWriteValue)) return err;
    // The key is made on the first write: the only key written, the service's own, exists on
    // Windows as long as the service does.
    registryKeys[{root, subkey}][name] = value;
    return {};
  }
  Error regDeleteValue(RegRoot root, const std::u16string& subkey,
                       const std::u16string& name) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("regDeleteValue " + utf16ToUtf8(name));
    if (Error err = failure(FakeOp::regDeleteValue)) return err;
    auto key = registryKeys.find({root, subkey});
    if (key != registryKeys.end()) key->second.erase(name);
    return {};
  }

  // ---- Event Log ----
  Error registerEventSource(const std::string& source, const std::string& messageFile) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    if (Error err = failure(FakeOp::registerEventSource)) return err;
    eventSources[source] = messageFile;
    return {};
  }
  Error removeEventSource(const std::string& source) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    if (Error err = failure(FakeOp::removeEventSource)) return err;
    eventSources.erase(source);
    return {};
  }
  void reportEvent(const std::string& source, EventKind kind, uint32_t eventId,
                   const std::vector<std::string>& inserts) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    events.push_back({source, kind, eventId, inserts});
  }

  // ---- Processes ----
  Result<std::vector<ProcessEntry>> processSnapshot() override {
    std::lock_guard<std::recursive_mutex> l(mu);
    ++snapshotsTaken;
    if (Error e = failure(FakeOp::processSnapshot)) return e;
    std::vector<ProcessEntry> out;
    for (auto& p : processes) out.push_back({p.pid, p.exe});
    return out;
  }
  // A process without a session in processSessions belongs to no session.
  Result<std::vector<ProcessEntry>> sessionProcesses(uint32_t sessionId) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    ++sessionListsRead;
    if (!sessionListOffered) return Error::System(120, systemErrorText(120));
    if (Error e = failure(FakeOp::sessionProcesses)) return e;
    std::vector<ProcessEntry> out;
    for (auto& p : processes) {
      auto session = processSessions.find(p.pid);
      if (session != processSessions.end() && session->second == sessionId) {
        out.push_back({p.pid, p.exe});
      }
    }
    return out;
  }
  // A listed process runs; it started at its processStarts tick (1 when not listed there) and a
  // process without a session cannot be read (87).
  Result<std::optional<ProcessIdentity>> runningProcess(uint32_t id) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    ++processesRead;
    if (Error e = failure(FakeOp::runningProcess)) return e;
    auto process = std::find_if(processes.begin(), processes.end(),
                                [&](const Proc& p) { return p.pid == id; });
    if (process == processes.end()) return std::optional<ProcessIdentity>();
    auto session = processSessions.find(id);
    if (session == processSessions.end()) return Error::System(87, systemErrorText(87));
    auto start = processStarts.find(id);
    return std::optional(ProcessIdentity{id, start == processStarts.end() ? 1 : start->second,
                                         session->second,
                                         std::u16string(untilNul(process->exe))});
  }
  Error terminateProcess(uint32_t id, uint32_t exitCode) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("terminateProcess " + std::to_string(id) + " " + std::to_string(exitCode));
    if (Error e = failure(FakeOp::terminateProcess)) return e;
    for (auto it = processes.begin(); it != processes.end(); ++it) {
      if (it->pid == id) {
        processes.erase(it);
        terminated.push_back(id);
        // The SCM sees a service's process end: the service is stopped.
        for (const auto& [name, servicePid] : servicePids) {
          if (servicePid == id && services.count(name)) services[name].state = kServiceStopped;
        }
        return {};
      }
    }
    return Error::System(87, systemErrorText(87));
  }
  Result<uint32_t> processSessionId(uint32_t id) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("processSessionId " + std::to_string(id));
    auto it = processSessions.find(id);
    if (it == processSessions.end()) return Error::System(87, systemErrorText(87));
    return it->second;
  }
  Result<int64_t> processCreationTime(uint32_t id) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("processCreationTime " + std::to_string(id));
    if (Error e = failure(FakeOp::processCreationTime)) return e;
    auto it = processStarts.find(id);
    return it == processStarts.end() ? int64_t{1} : it->second;
  }
  // `work` runs with `impersonating` set to the token's name; every file read records whose it was.
  Error runImpersonating(const UserToken& token, const std::function<void()>& work) override {
    const std::string name = nameOf(token);
    {
      std::lock_guard<std::recursive_mutex> l(mu);
      record("impersonate " + name);
      if (Error e = failure(FakeOp::runImpersonating)) return e;
      impersonating = name;
    }
    work();
    std::lock_guard<std::recursive_mutex> l(mu);
    impersonating.clear();
    record("revert " + name);
    return {};
  }

  // ---- Launching ----
  ShellResult shellExecuteOpen(const std::u16string& target) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    shellTargets.push_back(target);
    return ShellResult{shellResult.code,
                       Error::System(shellResult.lastError, systemErrorText(shellResult.lastError))};
  }
  Result<std::vector<SessionInfo>> enumerateSessions() override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("enumerateSessions");
    if (!sessions) return Error::System(1722, systemErrorText(1722));
    return *sessions;
  }
  Result<UserToken> queryUserToken(uint32_t sessionId) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("queryUserToken " + std::to_string(sessionId));
    if (Error e = failure(FakeOp::queryUserToken)) return e;
    return issue<UserToken>("token", sessionId);
  }
  Result<std::string> tokenUserSid(const UserToken& token) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("tokenUserSid " + nameOf(token));
    if (Error e = failure(FakeOp::tokenUserSid)) return e;
    auto it = sessionUserSids.find(sessionOf(token));
    if (it == sessionUserSids.end()) return Error::System(1332, systemErrorText(1332));
    return it->second;
  }
  Result<EnvironmentBlock> createEnvironmentBlock(const UserToken& token) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("createEnvironmentBlock " + nameOf(token));
    if (Error e = failure(FakeOp::createEnvironmentBlock)) return e;
    return issue<EnvironmentBlock>("environment", sessionOf(token));
  }
  Result<StartedProcess> createProcessAsUser(const UserToken& token,
                                             const std::u16string& commandLine,
                                             const EnvironmentBlock& environment,
                                             const std::u16string& desktop) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("createProcessAsUser " + nameOf(token));
    if (Error e = failure(FakeOp::createProcessAsUser)) return e;
    started.push_back(
        {nameOf(token), commandLine, environment ? nameOf(environment) : "", desktop,
         impersonating.empty() ? "service" : impersonating});
    const uint32_t session = sessionOf(token);
    return StartedProcess{issue<ProcessHandle>("process", session),
                          issue<ThreadHandle>("thread", session), 7000, 8000};
  }

  // ---- ConnectionTable ----
  Result<std::vector<TcpRowOwnerPid>> tcpConnectionTable() override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("tcpConnectionTable");
    if (Error e = failure(FakeOp::tcpConnectionTable)) return e;
    return tcpRows;
  }

  // ---- ServiceManager ----
  Result<ScmManagerHandle> scmConnect() override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("scmConnect");
    if (auto e = failure(FakeOp::scmConnect)) return e;
    return issueScm<ScmManagerHandle>("manager", "");
  }
  Result<ServiceHandle> scmOpenService(const ScmManagerHandle&, const std::string& name) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("scmOpenService " + name);
    auto it = services.find(name);
    if (it == services.end() || it->second.deleted)
      return Error::System(1060, "The specified service does not exist as an installed service.");
    return issueScm<ServiceHandle>("service", name);
  }
  Result<ServiceHandle> scmCreateService(const ScmManagerHandle&, const std::string& name,
                                         const ServiceConfig& config) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("scmCreateService " + name + " " + config.binaryPathName);
    if (auto e = failure(FakeOp::scmCreateService)) return e;
    FakeService s;
    s.config = config;
    services[name] = s;
    return issueScm<ServiceHandle>("service", name);
  }
  // The service a handle was opened for.
  FakeService& svc(const ServiceHandle& h) {
    std::lock_guard<std::recursive_mutex> l(mu);
    return services[handleNames_.at(h.raw()).service];
  }
  Error scmChangeConfig(const ServiceHandle& h, const ServiceConfig& c) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("scmChangeConfig " + c.binaryPathName);
    if (auto e = failure(FakeOp::scmChangeConfig)) return e;
    auto& s = svc(h).config;
    s.serviceType = c.serviceType;
    s.startType = c.startType;
    s.errorControl = c.errorControl;
    if (!c.binaryPathName.empty()) s.binaryPathName = c.binaryPathName;
    if (!c.loadOrderGroup.empty()) s.loadOrderGroup = c.loadOrderGroup;
    if (!c.dependencies.empty()) s.dependencies = c.dependencies;
    if (!c.serviceStartName.empty()) s.serviceStartName = c.serviceStartName;
    if (!c.password.empty()) s.password = c.password;
    if (!c.displayName.empty()) s.displayName = c.displayName;
    return {};
  }
  Error scmSetDescription(const ServiceHandle& h, const std::string& d) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("scmSetDescription");
    if (auto e = failure(FakeOp::scmSetDescription)) return e;
    svc(h).description = d;
    return {};
  }
  Error scmSetDelayedAutoStart(const ServiceHandle& h, bool delayed) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("scmSetDelayedAutoStart");
    if (auto e = failure(FakeOp::scmSetDelayedAutoStart)) return e;
    svc(h).delayedAutoStart = delayed;
    return {};
  }
  Error scmSetSidType(const ServiceHandle& h, uint32_t t) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("scmSetSidType");
    if (auto e = failure(FakeOp::scmSetSidType)) return e;
    svc(h).sidType = t;
    return {};
  }
  Error scmSetFailureActions(const ServiceHandle& h, const std::vector<FailureAction>& a,
                             uint32_t reset) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("scmSetFailureActions");
    if (auto e = failure(FakeOp::scmSetFailureActions)) return e;
    auto& s = svc(h);
    s.failureActions = a;
    s.failureResetSeconds = reset;
    s.failureActionsSet = true;
    return {};
  }
  Result<FailureActionSettings> scmQueryFailureActions(const ServiceHandle& h) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("scmQueryFailureActions");
    if (auto e = failure(FakeOp::scmQueryFailureActions)) return e;
    const auto& s = svc(h);
    return FailureActionSettings{s.failureActions, s.failureResetSeconds};
  }
  Error scmStartService(const ServiceHandle& h) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("scmStartService");
    if (auto e = failure(FakeOp::scmStartService)) return e;
    auto& s = svc(h);
    if (s.state == kServiceRunning)
      return Error::System(1056, "An instance of the service is already running.");
    s.state = stateAfterStart;
    return {};
  }
  uint32_t stateAfterStart = kServiceRunning;
  uint32_t stateAfterStop = kServiceStopped;
  Error scmControlService(const ServiceHandle& h, uint32_t control) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("scmControlService " + std::to_string(control));
    if (auto e = failure(FakeOp::scmControlService)) return e;
    if (control == kControlStop) svc(h).state = stateAfterStop;
    return {};
  }
  Result<ServiceStatus> scmQueryStatus(const ServiceHandle& h) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("scmQueryStatus");
    if (auto e = failure(FakeOp::scmQueryStatus)) return e;
    ServiceStatus st;
    st.currentState = svc(h).state;
    return st;
  }
  Error scmDeleteService(const ServiceHandle& h) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("scmDeleteService");
    if (auto e = failure(FakeOp::scmDeleteService)) return e;
    svc(h).deleted = true;
    return {};
  }

  Result<bool> parentIsServiceManager() override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("parentIsServiceManager");
    if (Error e = failure(FakeOp::parentIsServiceManager)) return e;
    return parentIsSCM;
  }
  Result<std::optional<uint32_t>> serviceProcessId(const std::string& name) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("serviceProcessId " + name);
    if (Error e = failure(FakeOp::serviceProcessId)) return e;
    auto it = servicePids.find(name);
    if (it == servicePids.end() || it->second == 0) return std::optional<uint32_t>();
    return std::optional<uint32_t>(it->second);
  }
  // `main` is not run here (tests that need it subclass); a planned registerServiceCtrlHandler
  // failure reaches `setupFailed`, as the real dispatcher's would.
  Error runServiceDispatcher(const std::string& name, ServiceMain,
                             ServiceSetupFailed setupFailed) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("runServiceDispatcher " + name);
    if (Error e = failure(FakeOp::registerServiceCtrlHandler)) setupFailed(e);
    return failure(FakeOp::runServiceDispatcher);
  }

 private:
  struct Plan {
    uint32_t code;  // 0: the call succeeds
    int remaining;  // calls left, or kEveryCall
  };
  // An open handle: its name, the session it belongs to, the service it was opened for, and what
  // its close records.
  struct FakeHandle {
    std::string name;
    uint32_t session = 0;
    std::string service;
    std::string closeCall;
  };
  class Closer final : public HandleCloser {
   public:
    explicit Closer(FakePlatform& fake) : fake_(fake) {}
    void close(std::uintptr_t raw) noexcept override { fake_.closeHandle(raw); }

   private:
    FakePlatform& fake_;
  };

  template <class H>
  H issue(const std::string& kind, uint32_t session) {
    const std::string name = kind + " " + std::to_string(session);
    return issueRaw<H>(FakeHandle{name, session, "", "close " + name});
  }
  template <class H>
  H issueScm(const std::string& kind, const std::string& service) {
    return issueRaw<H>(FakeHandle{kind + " " + service, 0, service, "scmClose " + kind});
  }
  template <class H>
  H issueRaw(FakeHandle handle) {
    std::lock_guard<std::recursive_mutex> l(mu);
    const std::uintptr_t raw = nextRaw_++;
    handleNames_[raw] = std::move(handle);
    return H(closer_, raw);
  }
  void noteFileRead(const std::string& path) {
    std::lock_guard<std::recursive_mutex> l(mu);
    fileReads.push_back(path + " as " + (impersonating.empty() ? "service" : impersonating));
  }
  template <class Kind>
  uint32_t sessionOf(const OwnedHandle<Kind>& handle) const {
    std::lock_guard<std::recursive_mutex> l(mu);
    auto it = handleNames_.find(handle.raw());
    return it == handleNames_.end() ? 0 : it->second.session;
  }

 protected:
  // Every close of a handle this fake handed out.
  virtual void closeHandle(std::uintptr_t raw) {
    std::lock_guard<std::recursive_mutex> l(mu);
    auto it = handleNames_.find(raw);
    record(it == handleNames_.end() ? "close unknown handle" : it->second.closeCall);
    if (it != handleNames_.end()) handleNames_.erase(it);
  }

 private:
  std::map<FakeOp, std::deque<Plan>> plans_;
  std::map<std::uintptr_t, FakeHandle> handleNames_;  // the open ones
  std::uintptr_t nextRaw_ = 1;
  Closer closer_{*this};
};

}  // namespace qel::test
