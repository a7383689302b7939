// An in-memory platform for host tests, every interface of the seam in one object (and the log
// sink, writing the log file through its own Files): maps of files, registry values, processes,
// sessions and services, plus a call log so tests can assert what was done and in which order.
// A call that can fail is named by its own method name (`__func__` where it is faked), and
// fail("runningProcess", 5) makes the next calls of it fail with a Win32 code (the error's text is
// systemErrorText's); a new platform call needs nothing here but its faked method. Every call and
// helper takes the one lock, `mu`, through `locked`; a faked call that can fail goes through
// `call`, which also records it and answers its planned failure. A fake that serves for long (the
// benchmark server) sets `keepRecords` off, so that its logs do not grow. The fake is passed
// wherever a function takes a bundle of the seam's parts, as the whole set.
// Tests that need behaviour beyond data (a call that blocks, say) subclass it and override that
// one method.
//
// Handles have readable names: "token 1" is the token of session 1, and the environment block,
// process and thread made with it are "environment 1", "process 1" and "thread 1"; closing one is
// recorded as "close <name>". SCM handles close as "scmClose manager" and "scmClose service".
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/format.hpp"
#include "base/text.hpp"
#include "log.hpp"
#include "platform/log_sink.hpp"
#include "platform/platform.hpp"

namespace qel::test {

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
  // A failure planned under a name no call answered to (a misspelt name, or a call the code
  // under test no longer makes) would leave its test passing without testing anything: the
  // process stops with the name.
  virtual ~FakePlatform() {
    for (const auto& [name, plan] : plans_) {
      if (!plan.asked) {
        std::fprintf(stderr, "FakePlatform: a failure was planned for \"%s\", which no call made\n",
                     name.c_str());
        std::abort();
      }
    }
  }

 protected:
  // The helpers of every faked call below, defined first so that their answer types are known.

  // Runs `body` under the lock and answers what it answers; the one place that takes the lock.
  template <class Body>
  decltype(auto) locked(Body&& body) const {
    std::lock_guard<std::recursive_mutex> l(mu);
    return body();
  }
  // One faked call that a test can make fail by `name`, its method's name: under the lock,
  // records `entry` in `calls` (nothing when it is empty), then answers the failure planned for
  // `name` if there is one, and otherwise what `body` answers. A body that answers nothing makes
  // the call answer no error; one that answers a value of its own (not an Error or a Result)
  // makes it answer that value's Result.
  template <class Body>
  auto call(std::string_view name, std::string entry, Body&& body) {
    using Answer = std::invoke_result_t<Body&>;
    using CallAnswer = std::conditional_t<
        std::is_void_v<Answer>, Error,
        std::conditional_t<std::is_convertible_v<Error, Answer>, Answer, Result<Answer>>>;
    return locked([&]() -> CallAnswer {
      if (!entry.empty()) record(std::move(entry));
      if (Error e = failure(name)) return CallAnswer(std::move(e));
      if constexpr (std::is_void_v<Answer>) {
        body();
        return CallAnswer();
      } else {
        return CallAnswer(body());
      }
    });
  }
  // A failure with a Win32 code and systemErrorText's text for it.
  Error systemError(uint32_t code) { return Error::System(code, systemErrorText(code)); }

 public:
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
  // Off: nothing is added to `calls` and `fileReads` (a fake that serves for long).
  bool keepRecords = true;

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
  // The next `count` calls named `name` (every later call for kEveryCall) fail with `code`, after
  // the failures and passes already planned for it. Unplanned calls succeed.
  void fail(std::string_view name, uint32_t code, int count = kEveryCall) {
    locked([&] { plans_[std::string(name)].steps.push_back({code, count}); });
  }
  // The next `count` calls named `name` succeed before the failures planned after this.
  void pass(std::string_view name, int count) {
    locked([&] { plans_[std::string(name)].steps.push_back({0, count}); });
  }
  // Drops every planned failure.
  void clearFailures() {
    locked([&] { plans_.clear(); });
  }

  // ---- Helpers ----
  void addFile(const std::string& path, FakeFile f = {}) {
    locked([&] { files[path] = std::move(f); });
  }
  void setRegistry(RegRoot root, const std::string& subkey, const std::string& value) {
    locked([&] { registry[{root, utf8ToUtf16(subkey).value}] = utf8ToUtf16(value).value; });
  }
  void setRegistryValue(RegRoot root, const std::u16string& subkey, const std::u16string& name,
                        RegValue value) {
    locked([&] { registryKeys[{root, subkey}][name] = std::move(value); });
  }
  void addProcess(uint32_t id, const std::string& exe) {
    locked([&] { processes.push_back({id, utf8ToUtf16(exe).value}); });
  }
  // A process that runs in `session`, started at tick `started`.
  void addProcessInSession(uint32_t id, const std::string& exe, uint32_t session,
                           int64_t started = 1) {
    locked([&] {
      processes.push_back({id, utf8ToUtf16(exe).value});
      processSessions[id] = session;
      processStarts[id] = started;
    });
  }
  // What this call named `name` answers: none, or the planned failure.
  Error failure(std::string_view name) {
    return locked([&]() -> Error {
      auto it = plans_.find(name);
      if (it == plans_.end()) return {};
      it->second.asked = true;
      std::deque<Plan>& steps = it->second.steps;
      if (steps.empty()) return {};
      Plan& next = steps.front();
      const uint32_t code = next.code;
      if (next.remaining != kEveryCall && --next.remaining <= 0) steps.pop_front();
      if (code == 0) return {};
      return systemError(code);
    });
  }
  void record(std::string call) {
    locked([&] {
      if (keepRecords) calls.push_back(std::move(call));
    });
  }
  bool called(const std::string& call) const {
    return locked([&] { return std::find(calls.begin(), calls.end(), call) != calls.end(); });
  }
  bool calledWithPrefix(const std::string& prefix) const {
    return !callsWithPrefix(prefix).empty();
  }
  // The calls that start with `prefix`, in order.
  std::vector<std::string> callsWithPrefix(const std::string& prefix) const {
    return locked([&] {
      std::vector<std::string> out;
      for (const std::string& call : calls) {
        if (call.rfind(prefix, 0) == 0) out.push_back(call);
      }
      return out;
    });
  }
  // Index of the first occurrence of `call`, or calls.size() when absent.
  size_t callIndex(const std::string& call) const {
    return locked(
        [&] { return size_t(std::find(calls.begin(), calls.end(), call) - calls.begin()); });
  }
  // The log file's text ("" when there is none).
  std::string logText() const {
    return locked([&] {
      auto it = files.find(kLogPath);
      return it == files.end() ? std::string() : it->second.contents;
    });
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

  // ---- LogSink: the log file, written through this fake's own files ----
  void line(std::string_view message) override {
    locked([&] { logLine(*this, *this, message); });
  }

  // ---- Handles ----
  // The name a handle was given; "none" for an empty one.
  template <class Kind>
  std::string nameOf(const OwnedHandle<Kind>& handle) const {
    return locked([&]() -> std::string {
      if (!handle) return "none";
      auto it = handleNames_.find(handle.raw());
      return it == handleNames_.end() ? "unknown" : it->second.name;
    });
  }
  // Handles handed out and not closed yet.
  size_t openHandleCount() const {
    return locked([&] { return handleNames_.size(); });
  }

  // ---- Host ----
  Result<std::string> executablePath() override {
    return locked([&]() -> Result<std::string> {
      if (!exePath) return systemError(5);
      return *exePath;
    });
  }
  uint32_t currentProcessId() override {
    return locked([&] { return pid; });
  }
  std::string getEnv(const std::string& name) override {
    return locked([&] {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    });
  }
  LocalTime localNow() override {
    return locked([&] { return now; });
  }
  void sleepMs(uint32_t ms) override {
    locked([&] {
      sleptMs += ms;
      ++sleeps;
    });
  }
  void writeStdout(const std::string& bytes) override {
    locked([&] { stdoutText += bytes; });
  }
  void writeStderr(const std::string& bytes) override {
    locked([&] { stderrText += bytes; });
  }
  std::string systemErrorText(uint32_t code) override {
    return "system error text " + std::to_string(code);  // reads no state
  }
  void waitForever() override { record("waitForever"); }

  // ---- Files ----
  Result<std::optional<FileAttributes>> fileAttributes(const std::string& path) override {
    noteFileRead(path);
    return call(__func__, "", [&] {
      if (directories.count(path)) return std::optional(FileAttributes{true, 0, 1});
      auto it = files.find(path);
      if (it == files.end()) return std::optional<FileAttributes>();
      return std::optional(FileAttributes{it->second.isDirectory, it->second.contents.size(),
                                          it->second.modifiedTime});
    });
  }
  Result<std::string> absolutePath(const std::string& path) override {
    return call(__func__, "", [&] {
      if (path.size() >= 2 && path[1] == ':') return path;
      if (!path.empty() && (path[0] == '\\' || path[0] == '/')) return path;
      return cwd + "\\" + path;
    });
  }
  Error createDirectories(const std::string& path) override {
    return call(__func__, "", [&] { directories.insert(path); });
  }
  Error appendToFile(const std::string& path, const std::string& bytes) override {
    return call(__func__, "", [&] {
      auto& f = files[path];
      if (f.readOnly || f.isDirectory) return systemError(5);
      f.contents += bytes;
      return Error();
    });
  }
  Result<std::string> longPathName(const std::string& path) override {
    return call(__func__, "", [&] {
      auto it = longNames.find(path);
      return it == longNames.end() ? path : it->second;
    });
  }
  Result<bool> truncateFileIfLarger(const std::string& path, uint64_t limit) override {
    return call(__func__, "", [&]() -> Result<bool> {
      auto it = files.find(path);
      if (it == files.end()) return systemError(2);
      if (it->second.readOnly) return systemError(5);
      if (it->second.contents.size() <= limit) return false;
      it->second.contents.clear();
      return true;
    });
  }
  // A path not in fileSecurities is owned by SYSTEM, as under Program Files.
  Result<FileSecurity> fileSecurity(const std::string& path) override {
    return call(__func__, "fileSecurity " + path, [&] {
      auto it = fileSecurities.find(path);
      if (it != fileSecurities.end()) return it->second;
      return FileSecurity{
          "S-1-5-18",
          false,
          {{"S-1-5-18", 0x1F01FF}, {"S-1-5-32-544", 0x1F01FF}, {"S-1-5-32-545", 0x1200A9}}};
    });
  }
  Result<std::optional<FixedFileInfo>> readFixedFileInfo(const std::string& path) override {
    return call(__func__, "readFixedFileInfo " + path,
                [&]() -> Result<std::optional<FixedFileInfo>> {
                  noteFileRead(path);
                  auto it = files.find(path);
                  if (it == files.end()) return systemError(2);
                  return it->second.version;
                });
  }

  // ---- Registry ----
  // Recorded as "regQuery HKCU", "regQuery HKLM", or "regQuery HKU <sid>" (the subkey's first
  // part names the hive).
  Result<std::optional<std::u16string>> regQueryDefaultRaw(RegRoot root,
                                                           const std::u16string& subkey) override {
    std::string hive = root == RegRoot::CurrentUser ? "HKCU" : "HKLM";
    if (root == RegRoot::Users) hive = "HKU " + utf16ToUtf8(subkey.substr(0, subkey.find(u'\\')));
    return call(__func__, "regQuery " + hive, [&]() -> Result<std::optional<std::u16string>> {
      auto it = registry.find({root, subkey});
      if (it == registry.end()) return std::optional<std::u16string>();
      // Longer than the read buffer: ERROR_MORE_DATA.
      if (it->second.size() > 1024) return systemError(234);
      return std::optional<std::u16string>(it->second);
    });
  }
  Result<std::optional<RegValues>> regReadValues(
      RegRoot root, const std::u16string& subkey,
      const std::vector<std::u16string>& names) override {
    return call(__func__, "", [&] {
      ++registryKeyReads;
      auto key = registryKeys.find({root, subkey});
      if (key == registryKeys.end()) return std::optional<RegValues>();
      RegValues values;
      for (const std::u16string& name : names) {
        if (auto it = key->second.find(name); it != key->second.end()) values.insert(*it);
      }
      return std::optional<RegValues>(std::move(values));
    });
  }
  // The key is made on the first write: the only key written, the service's own, exists on
  // Windows as long as the service does.
  Error regWriteValue(RegRoot root, const std::u16string& subkey, const std::u16string& name,
                      const RegValue& value) override {
    return call(__func__, "regWriteValue " + utf16ToUtf8(name), [&] {
      registryKeys[{root, subkey}][name] = value;
    });
  }
  Error regDeleteValue(RegRoot root, const std::u16string& subkey,
                       const std::u16string& name) override {
    return call(__func__, "regDeleteValue " + utf16ToUtf8(name), [&] {
      auto key = registryKeys.find({root, subkey});
      if (key != registryKeys.end()) key->second.erase(name);
    });
  }

  // ---- Event Log ----
  Error registerEventSource(const std::string& source, const std::string& messageFile) override {
    return call(__func__, "", [&] { eventSources[source] = messageFile; });
  }
  Error removeEventSource(const std::string& source) override {
    return call(__func__, "", [&] { eventSources.erase(source); });
  }
  void reportEvent(const std::string& source, EventKind kind, uint32_t eventId,
                   const std::vector<std::string>& inserts) override {
    locked([&] { events.push_back({source, kind, eventId, inserts}); });
  }

  // ---- Processes ----
  Result<std::vector<ProcessEntry>> processSnapshot() override {
    locked([&] { ++snapshotsTaken; });
    return call(__func__, "", [&] {
      std::vector<ProcessEntry> out;
      for (auto& p : processes) out.push_back({p.pid, p.exe});
      return out;
    });
  }
  // A process without a session in processSessions belongs to no session.
  Result<std::vector<ProcessEntry>> sessionProcesses(uint32_t sessionId) override {
    const bool offered = locked([&] {
      ++sessionListsRead;
      return sessionListOffered;
    });
    if (!offered) return systemError(120);
    return call(__func__, "", [&] {
      std::vector<ProcessEntry> out;
      for (auto& p : processes) {
        auto session = processSessions.find(p.pid);
        if (session != processSessions.end() && session->second == sessionId) {
          out.push_back({p.pid, p.exe});
        }
      }
      return out;
    });
  }
  // A listed process runs; it started at its processStarts tick (1 when not listed there) and a
  // process without a session cannot be read (87).
  Result<std::optional<ProcessIdentity>> runningProcess(uint32_t id) override {
    locked([&] { ++processesRead; });
    return call(__func__, "", [&]() -> Result<std::optional<ProcessIdentity>> {
      auto process = std::find_if(processes.begin(), processes.end(),
                                  [&](const Proc& p) { return p.pid == id; });
      if (process == processes.end()) return std::optional<ProcessIdentity>();
      auto session = processSessions.find(id);
      if (session == processSessions.end()) return systemError(87);
      auto start = processStarts.find(id);
      return std::optional(ProcessIdentity{id, start == processStarts.end() ? 1 : start->second,
                                           session->second,
                                           std::u16string(untilNul(process->exe))});
    });
  }
  Error terminateProcess(uint32_t id, uint32_t exitCode) override {
    return call(__func__, "terminateProcess " + std::to_string(id) + " " + std::to_string(exitCode),
                [&] {
                  auto it = std::find_if(processes.begin(), processes.end(),
                                         [&](const Proc& p) { return p.pid == id; });
                  if (it == processes.end()) return systemError(87);
                  processes.erase(it);
                  terminated.push_back(id);
                  // The SCM sees a service's process end: the service is stopped.
                  for (const auto& [name, servicePid] : servicePids) {
                    if (servicePid == id && services.count(name)) {
                      services[name].state = kServiceStopped;
                    }
                  }
                  return Error();
                });
  }
  Result<uint32_t> processSessionId(uint32_t id) override {
    return call(__func__, "processSessionId " + std::to_string(id), [&]() -> Result<uint32_t> {
      auto it = processSessions.find(id);
      if (it == processSessions.end()) return systemError(87);
      return it->second;
    });
  }
  // `work` runs with `impersonating` set to the token's name, outside the lock; every file read
  // records whose it was.
  Error runImpersonating(const UserToken& token, const std::function<void()>& work) override {
    const std::string name = nameOf(token);
    if (Error e = call(__func__, "impersonate " + name, [&] { impersonating = name; })) {
      return e;
    }
    work();
    return locked([&] {
      record("revert " + name);
      impersonating.clear();
      return Error();
    });
  }

  // ---- Launching ----
  ShellResult shellExecuteOpen(const std::u16string& target) override {
    return locked([&] {
      shellTargets.push_back(target);
      return ShellResult{shellResult.code, systemError(shellResult.lastError)};
    });
  }
  Result<std::vector<SessionInfo>> enumerateSessions() override {
    return call(__func__, "enumerateSessions", [&]() -> Result<std::vector<SessionInfo>> {
      if (!sessions) return systemError(1722);
      return *sessions;
    });
  }
  Result<UserToken> queryUserToken(uint32_t sessionId) override {
    return call(__func__, "queryUserToken " + std::to_string(sessionId),
                [&] { return issue<UserToken>("token", sessionId); });
  }
  Result<std::string> tokenUserSid(const UserToken& token) override {
    return call(__func__, "tokenUserSid " + nameOf(token), [&]() -> Result<std::string> {
      auto it = sessionUserSids.find(sessionOf(token));
      if (it == sessionUserSids.end()) return systemError(1332);
      return it->second;
    });
  }
  Result<EnvironmentBlock> createEnvironmentBlock(const UserToken& token) override {
    return call(__func__, "createEnvironmentBlock " + nameOf(token),
                [&] { return issue<EnvironmentBlock>("environment", sessionOf(token)); });
  }
  Result<StartedProcess> createProcessAsUser(const UserToken& token,
                                             const std::u16string& commandLine,
                                             const EnvironmentBlock& environment,
                                             const std::u16string& desktop) override {
    return call(__func__, "createProcessAsUser " + nameOf(token), [&] {
      started.push_back({nameOf(token), commandLine, environment ? nameOf(environment) : "",
                         desktop, impersonating.empty() ? "service" : impersonating});
      const uint32_t session = sessionOf(token);
      return StartedProcess{issue<ProcessHandle>("process", session),
                            issue<ThreadHandle>("thread", session), 7000, 8000};
    });
  }

  // ---- ConnectionTable ----
  Result<std::vector<TcpRowOwnerPid>> tcpConnectionTable() override {
    return call(__func__, "tcpConnectionTable", [&] { return tcpRows; });
  }

  // ---- ServiceManager ----
  Result<ScmManagerHandle> scmConnect() override {
    return call(__func__, "scmConnect", [&] { return issueScm<ScmManagerHandle>("manager", ""); });
  }
  Result<ServiceHandle> scmOpenService(const ScmManagerHandle&, const std::string& name) override {
    return call(__func__, "scmOpenService " + name, [&]() -> Result<ServiceHandle> {
      auto it = services.find(name);
      if (it == services.end() || it->second.deleted) {
        return Error::System(1060, "The specified service does not exist as an installed service.");
      }
      return issueScm<ServiceHandle>("service", name);
    });
  }
  Result<ServiceHandle> scmCreateService(const ScmManagerHandle&, const std::string& name,
                                         const ServiceConfig& config) override {
    return call(__func__, "scmCreateService " + name + " " + config.binaryPathName, [&] {
      services[name] = FakeService{.config = config};
      return issueScm<ServiceHandle>("service", name);
    });
  }
  // The service a handle was opened for.
  FakeService& svc(const ServiceHandle& h) {
    return locked([&]() -> FakeService& { return services[handleNames_.at(h.raw()).service]; });
  }
  // Empty texts and an empty dependency list keep the service's own, as the SCM does.
  Error scmChangeConfig(const ServiceHandle& h, const ServiceConfig& c) override {
    return call(__func__, "scmChangeConfig " + c.binaryPathName, [&] {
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
    });
  }
  Error scmSetDescription(const ServiceHandle& h, const std::string& d) override {
    return call(__func__, "scmSetDescription", [&] { svc(h).description = d; });
  }
  Error scmSetDelayedAutoStart(const ServiceHandle& h, bool delayed) override {
    return call(__func__, "scmSetDelayedAutoStart", [&] { svc(h).delayedAutoStart = delayed; });
  }
  Error scmSetSidType(const ServiceHandle& h, uint32_t t) override {
    return call(__func__, "scmSetSidType", [&] { svc(h).sidType = t; });
  }
  Error scmSetFailureActions(const ServiceHandle& h, const std::vector<FailureAction>& a,
                             uint32_t reset) override {
    return call(__func__, "scmSetFailureActions", [&] {
      auto& s = svc(h);
      s.failureActions = a;
      s.failureResetSeconds = reset;
      s.failureActionsSet = true;
    });
  }
  Result<FailureActionSettings> scmQueryFailureActions(const ServiceHandle& h) override {
    return call(__func__, "scmQueryFailureActions", [&] {
      const auto& s = svc(h);
      return FailureActionSettings{s.failureActions, s.failureResetSeconds};
    });
  }
  Error scmStartService(const ServiceHandle& h) override {
    return call(__func__, "scmStartService", [&] {
      auto& s = svc(h);
      if (s.state == kServiceRunning) {
        return Error::System(1056, "An instance of the service is already running.");
      }
      s.state = stateAfterStart;
      return Error();
    });
  }
  uint32_t stateAfterStart = kServiceRunning;
  uint32_t stateAfterStop = kServiceStopped;
  Error scmControlService(const ServiceHandle& h, uint32_t control) override {
    return call(__func__, "scmControlService " + std::to_string(control), [&] {
      if (control == kControlStop) svc(h).state = stateAfterStop;
    });
  }
  Result<ServiceStatus> scmQueryStatus(const ServiceHandle& h) override {
    return call(__func__, "scmQueryStatus",
                [&] { return ServiceStatus{.currentState = svc(h).state}; });
  }
  Error scmDeleteService(const ServiceHandle& h) override {
    return call(__func__, "scmDeleteService", [&] { svc(h).deleted = true; });
  }

  Result<bool> parentIsServiceManager() override {
    return call(__func__, "parentIsServiceManager", [&] { return parentIsSCM; });
  }
  Result<std::optional<uint32_t>> serviceProcessId(const std::string& name) override {
    return call(__func__, "serviceProcessId " + name, [&] {
      auto it = servicePids.find(name);
      if (it == servicePids.end() || it->second == 0) return std::optional<uint32_t>();
      return std::optional<uint32_t>(it->second);
    });
  }
  // `main` is not run here (tests that need it subclass); a planned registerServiceCtrlHandler
  // failure reaches `setupFailed`, as the real dispatcher's would.
  Error runServiceDispatcher(const std::string& name, ServiceMain,
                             ServiceSetupFailed setupFailed) override {
    return locked([&] {
      record("runServiceDispatcher " + name);
      if (Error e = failure("registerServiceCtrlHandler")) setupFailed(e);
      return failure("runServiceDispatcher");
    });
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
    return locked([&] {
      const std::uintptr_t raw = nextRaw_++;
      handleNames_[raw] = std::move(handle);
      return H(closer_, raw);
    });
  }
  void noteFileRead(const std::string& path) {
    locked([&] {
      if (!keepRecords) return;
      fileReads.push_back(path + " as " + (impersonating.empty() ? "service" : impersonating));
    });
  }
  template <class Kind>
  uint32_t sessionOf(const OwnedHandle<Kind>& handle) const {
    return locked([&] {
      auto it = handleNames_.find(handle.raw());
      return it == handleNames_.end() ? 0 : it->second.session;
    });
  }

 protected:
  // Every close of a handle this fake handed out.
  virtual void closeHandle(std::uintptr_t raw) {
    locked([&] {
      auto it = handleNames_.find(raw);
      record(it == handleNames_.end() ? "close unknown handle" : it->second.closeCall);
      if (it != handleNames_.end()) handleNames_.erase(it);
    });
  }

 private:
  // What a call's name has planned, and whether a call of that name has come.
  struct Plans {
    std::deque<Plan> steps;
    bool asked = false;
  };
  std::map<std::string, Plans, std::less<>> plans_;   // by call name
  std::map<std::uintptr_t, FakeHandle> handleNames_;  // the open ones
  std::uintptr_t nextRaw_ = 1;
  Closer closer_{*this};
};

}  // namespace qel::test
