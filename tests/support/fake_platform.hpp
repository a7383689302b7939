// An in-memory Platform for host tests: maps of files, registry values, processes, sessions and
// services, plus a call log so tests can assert what was done and in which order. Calls that can
// fail are named by FakeOp; fail() makes the next calls of one fail with a Win32 code (the error's
// text is systemErrorText's). Every member is guarded by one lock, `mu`. Tests that need behaviour
// beyond data (a call that blocks, say) subclass it and override that one method.
#pragma once

#include <algorithm>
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
#include "platform.hpp"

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
  runImpersonating,
  processCreationTime,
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

class FakePlatform : public Platform {
 public:
  // ---- State tests set up and inspect ----
  std::optional<std::string> exePath = std::string("C:\\svc\\qel-assistant-service.exe");
  uint32_t pid = 4242;
  std::map<std::string, std::string> env{{"ProgramData", "C:\\ProgramData"}};
  LocalTime now{2026, 12, 15, 9, 5, 7, 42};
  std::string cwd = "C:\\work";
  std::map<std::string, FakeFile> files;  // by exact path
  std::set<std::string> directories;
  std::map<std::pair<RegRoot, std::u16string>, std::u16string> registry;  // raw buffer data
  struct Proc {
    uint32_t pid;
    std::u16string exe;
  };
  std::vector<Proc> processes;
  std::vector<uint32_t> terminated;
  std::string stdoutText, stderrText;
  uint64_t sleptMs = 0;
  int sleeps = 0;
  // Launch.
  ShellResult shellResult{42, 0};
  std::vector<std::u16string> shellTargets;
  std::optional<std::vector<SessionInfo>> sessions = std::vector<SessionInfo>{};
  struct Started {
    Handle token;
    std::u16string commandLine;
    Handle environment;
    std::u16string desktop;
  };
  std::vector<Started> started;
  // Callers: the TCP table, each process's session (a process without one cannot be looked up),
  // and the SID of each session's user (read through its token, 100 + session id).
  std::vector<TcpRowOwnerPid> tcpRows;
  std::map<uint32_t, uint32_t> processSessions;
  std::map<uint32_t, std::string> sessionUserSids;
  // The token the calling code impersonates (0: the process's own account), and every file read
  // (fileAttributes, readFixedFileInfo) as "path as token".
  Handle impersonating = 0;
  std::vector<std::string> fileReads;
  // When each process started (a process not listed started at tick 1, before any connection).
  std::map<uint32_t, int64_t> processStarts;
  // SCM.
  std::map<std::string, FakeService> services;
  // The started-by-SCM test: whether the parent is the SCM (a planned failure of
  // parentIsServiceManager: it cannot be inspected), and the process id the SCM reports for a
  // service by name (a name not listed: 1060, no such service).
  bool parentIsSCM = false;
  std::map<std::string, uint32_t> servicePids;
  // Short path -> long path; any other path is its own long form.
  std::map<std::string, std::string> longNames;
  // Every call worth asserting, in order, e.g. "closeHandle 101", "scmClose service".
  std::vector<std::string> calls;

  // The one lock of all the state above; held by every call and helper.
  mutable std::recursive_mutex mu;

  static constexpr char kLogPath[] = "C:\\ProgramData\\qel-assistant\\qel-assistant-service.log";
  static constexpr int kEveryCall = -1;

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
  std::optional<std::string> executablePath() override {
    std::lock_guard<std::recursive_mutex> l(mu);
    return exePath;
  }
  uint32_t currentProcessId() override { return pid; }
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
    return "system error text " + std::to_string(code);
  }
  void waitForever() override { record("waitForever"); }

  // ---- Files ----
  std::optional<FileAttributes> fileAttributes(const std::string& path) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    fileReads.push_back(path + " as " + std::to_string(impersonating));
    if (failure(FakeOp::fileAttributes)) return std::nullopt;
    if (directories.count(path)) return FileAttributes{true, 0, 1};
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return FileAttributes{it->second.isDirectory, it->second.contents.size(),
                          it->second.modifiedTime};
  }
  std::optional<std::string> absolutePath(const std::string& path) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    if (failure(FakeOp::absolutePath)) return std::nullopt;
    if (path.size() >= 2 && path[1] == ':') return path;
    if (!path.empty() && (path[0] == '\\' || path[0] == '/')) return path;
    return cwd + "\\" + path;
  }
  bool createDirectories(const std::string& path) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    if (failure(FakeOp::createDirectories)) return false;
    directories.insert(path);
    return true;
  }
  bool appendToFile(const std::string& path, const std::string& bytes) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    if (failure(FakeOp::appendToFile)) return false;
    auto& f = files[path];
    if (f.readOnly || f.isDirectory) return false;
    f.contents += bytes;
    return true;
  }
  std::optional<std::string> longPathName(const std::string& path) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    if (failure(FakeOp::longPathName)) return std::nullopt;
    auto it = longNames.find(path);
    return it == longNames.end() ? path : it->second;
  }
  bool truncateFileIfLarger(const std::string& path, uint64_t limit) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    if (failure(FakeOp::truncateFileIfLarger)) return false;
    auto it = files.find(path);
    if (it == files.end() || it->second.readOnly) return false;
    if (it->second.contents.size() <= limit) return false;
    it->second.contents.clear();
    return true;
  }

  // ---- Registry, versions, processes ----
  std::optional<std::u16string> regQueryDefaultRaw(RegRoot root,
                                                   const std::u16string& subkey) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    if (root == RegRoot::Users) {
      // "regQuery HKU <sid>": the hive is the subkey's first part.
      record("regQuery HKU " + utf16ToUtf8(subkey.substr(0, subkey.find(u'\\'))));
    } else {
      record(std::string("regQuery ") + (root == RegRoot::CurrentUser ? "HKCU" : "HKLM"));
    }
    auto it = registry.find({root, subkey});
    if (it == registry.end()) return std::nullopt;
    if (it->second.size() > 1024) return std::nullopt;  // longer than the read buffer
    return it->second;
  }
  std::optional<FixedFileInfo> readFixedFileInfo(const std::string& path) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("readFixedFileInfo " + path);
    fileReads.push_back(path + " as " + std::to_string(impersonating));
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second.version;
  }
  std::optional<std::vector<ProcessEntry>> processSnapshot() override {
    std::lock_guard<std::recursive_mutex> l(mu);
    if (failure(FakeOp::processSnapshot)) return std::nullopt;
    std::vector<ProcessEntry> out;
    for (auto& p : processes) out.push_back({p.pid, p.exe});
    return out;
  }
  bool terminateProcess(uint32_t id, uint32_t exitCode) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("terminateProcess " + std::to_string(id) + " " + std::to_string(exitCode));
    if (failure(FakeOp::terminateProcess)) return false;
    for (auto it = processes.begin(); it != processes.end(); ++it) {
      if (it->pid == id) {
        processes.erase(it);
        terminated.push_back(id);
        // The SCM sees a service's process end: the service is stopped.
        for (const auto& [name, servicePid] : servicePids) {
          if (servicePid == id && services.count(name)) services[name].state = kServiceStopped;
        }
        return true;
      }
    }
    return false;
  }

  // ---- Launching ----
  ShellResult shellExecuteOpen(const std::u16string& target) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    shellTargets.push_back(target);
    return shellResult;
  }
  std::optional<std::vector<SessionInfo>> enumerateSessions() override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("enumerateSessions");
    return sessions;
  }
  Result<Handle> queryUserToken(uint32_t sessionId) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("queryUserToken " + std::to_string(sessionId));
    if (Error e = failure(FakeOp::queryUserToken)) return e;
    return Handle(100 + sessionId);  // token handles are 100 + session id
  }
  Result<Handle> createEnvironmentBlock(Handle token) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("createEnvironmentBlock " + std::to_string(token));
    if (Error e = failure(FakeOp::createEnvironmentBlock)) return e;
    return Handle(500 + token);
  }
  void destroyEnvironmentBlock(Handle block) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("destroyEnvironmentBlock " + std::to_string(block));
  }
  Result<ProcessInformation> createProcessAsUser(Handle token, const std::u16string& commandLine,
                                                 Handle environment,
                                                 const std::u16string& desktop) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("createProcessAsUser " + std::to_string(token));
    if (Error e = failure(FakeOp::createProcessAsUser)) return e;
    started.push_back({token, commandLine, environment, desktop});
    return ProcessInformation{1000 + token, 2000 + token, 7000, 8000};
  }
  void closeHandle(Handle handle) override { record("closeHandle " + std::to_string(handle)); }

  // ---- Callers ----
  Result<std::vector<TcpRowOwnerPid>> tcpConnectionTable() override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("tcpConnectionTable");
    if (Error e = failure(FakeOp::tcpConnectionTable)) return e;
    return tcpRows;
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
  // `work` runs with `impersonating` set to the token; every file read records whose it was.
  Error runImpersonating(Handle token, const std::function<void()>& work) override {
    {
      std::lock_guard<std::recursive_mutex> l(mu);
      record("impersonate " + std::to_string(token));
      if (Error e = failure(FakeOp::runImpersonating)) return e;
      impersonating = token;
    }
    work();
    std::lock_guard<std::recursive_mutex> l(mu);
    impersonating = 0;
    record("revert " + std::to_string(token));
    return {};
  }
  Result<std::string> tokenUserSid(Handle token) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("tokenUserSid " + std::to_string(token));
    if (Error e = failure(FakeOp::tokenUserSid)) return e;
    auto it = sessionUserSids.find(static_cast<uint32_t>(token - 100));
    if (it == sessionUserSids.end()) return Error::System(1332, systemErrorText(1332));
    return it->second;
  }

  // ---- SCM ----
  // Handles: 1 is the manager; services get 10, 11, ... and are remembered by name.
  std::map<ScHandle, std::string> openHandles;
  ScHandle nextHandle = 10;

  Result<ScHandle> scmConnect() override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("scmConnect");
    if (auto e = failure(FakeOp::scmConnect)) return e;
    openHandles[1] = "";
    return ScHandle(1);
  }
  Result<ScHandle> scmOpenService(ScHandle, const std::string& name) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("scmOpenService " + name);
    auto it = services.find(name);
    if (it == services.end() || it->second.deleted)
      return Error::System(1060, "The specified service does not exist as an installed service.");
    ScHandle h = nextHandle++;
    openHandles[h] = name;
    return h;
  }
  Result<ScHandle> scmCreateService(ScHandle, const std::string& name,
                                    const ServiceConfig& config) override {
    record("scmCreateService " + name + " " + config.binaryPathName);
    if (auto e = failure(FakeOp::scmCreateService)) return e;
    FakeService s;
    s.config = config;
    services[name] = s;
    ScHandle h = nextHandle++;
    openHandles[h] = name;
    return h;
  }
  FakeService& svc(ScHandle h) { return services[openHandles[h]]; }
  Error scmChangeConfig(ScHandle h, const ServiceConfig& c) override {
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
  Error scmSetDescription(ScHandle h, const std::string& d) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("scmSetDescription");
    if (auto e = failure(FakeOp::scmSetDescription)) return e;
    svc(h).description = d;
    return {};
  }
  Error scmSetDelayedAutoStart(ScHandle h, bool delayed) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("scmSetDelayedAutoStart");
    if (auto e = failure(FakeOp::scmSetDelayedAutoStart)) return e;
    svc(h).delayedAutoStart = delayed;
    return {};
  }
  Error scmSetSidType(ScHandle h, uint32_t t) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("scmSetSidType");
    if (auto e = failure(FakeOp::scmSetSidType)) return e;
    svc(h).sidType = t;
    return {};
  }
  Error scmSetFailureActions(ScHandle h, const std::vector<FailureAction>& a,
                             uint32_t reset) override {
    record("scmSetFailureActions");
    if (auto e = failure(FakeOp::scmSetFailureActions)) return e;
    auto& s = svc(h);
    s.failureActions = a;
    s.failureResetSeconds = reset;
    s.failureActionsSet = true;
    return {};
  }
  Error scmStartService(ScHandle h) override {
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
  Error scmControlService(ScHandle h, uint32_t control) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("scmControlService " + std::to_string(control));
    if (auto e = failure(FakeOp::scmControlService)) return e;
    if (control == kControlStop) svc(h).state = stateAfterStop;
    return {};
  }
  Result<ServiceStatus> scmQueryStatus(ScHandle h) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("scmQueryStatus");
    if (auto e = failure(FakeOp::scmQueryStatus)) return e;
    ServiceStatus st;
    st.currentState = svc(h).state;
    return st;
  }
  Error scmDeleteService(ScHandle h) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("scmDeleteService");
    if (auto e = failure(FakeOp::scmDeleteService)) return e;
    svc(h).deleted = true;
    return {};
  }
  void scmCloseHandle(ScHandle h) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record(h == 1 ? "scmClose manager" : "scmClose service");
    openHandles.erase(h);
  }

  Result<bool> parentIsServiceManager() override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("parentIsServiceManager");
    if (Error e = failure(FakeOp::parentIsServiceManager)) return e;
    return parentIsSCM;
  }
  Result<uint32_t> serviceProcessId(const std::string& name) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("serviceProcessId " + name);
    if (Error e = failure(FakeOp::serviceProcessId)) return e;
    auto it = servicePids.find(name);
    if (it == servicePids.end()) return Error::System(1060, systemErrorText(1060));
    return it->second;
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
  std::map<FakeOp, std::deque<Plan>> plans_;
};

}  // namespace qel::test
