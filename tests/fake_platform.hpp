// An in-memory Platform for host tests: maps of files, registry values, processes, sessions and
// services, plus a call log so tests can assert what was done and in which order. Any call can be
// made to fail by listing its name in `failures` with a Win32 code. Tests that need behaviour
// beyond data (a call that blocks, say) subclass it and override that one method.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "format.hpp"
#include "platform.hpp"
#include "text.hpp"

namespace qel::test {

// Stands in for the operating system by answering each call from plain maps, vectors and scalars
// that a test fills beforehand and inspects afterwards. Where a service call consults failure, it
// has already logged itself through record and has not yet changed anything, so a forced failure
// shows up in the log but leaves the data alone. Service handles lead through openHandles to a
// name and from there to the stored service, so opening or creating must come before configuring,
// starting or deleting. One recursive mutex guards the log and much of the data.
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
  // Tells a policy that was set to an empty list apart from one that was never set.
  bool failureActionsSet = false;
  uint32_t state = kServiceStopped;
  // Deletion only raises this flag, so tests can still inspect the record, while scmOpenService
  // treats the name as not installed.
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
  // Kept apart from files and consulted first by fileAttributes. createDirectories adds just the
  // exact path it is given, not its parents.
  std::set<std::string> directories;
  std::map<std::pair<RegRoot, std::u16string>, std::u16string> registry;  // raw buffer data
  struct Proc {
    uint32_t pid;
    std::u16string exe;
  };
  std::vector<Proc> processes;
  std::vector<uint32_t> terminated;
  // terminateProcess returns false for these ids and leaves the process listed.
  std::set<uint32_t> unterminable;
  std::string stdoutText, stderrText;
  uint64_t sleptMs = 0;
  int sleeps = 0;
  // Launch.
  ShellResult shellResult{42, 0};
  std::vector<std::u16string> shellTargets;
  // The default is a successful query that finds no sessions; nullopt makes the query itself fail.
  std::optional<std::vector<SessionInfo>> sessions = std::vector<SessionInfo>{};
  std::map<uint32_t, uint32_t> tokenFailures;   // session -> Win32 code
  // The key is the token, not the session: to fail the launch for session 3, use 103, because
  // queryUserToken hands out 100 + 3.
  std::map<Handle, uint32_t> createProcessFailures;  // token -> Win32 code
  bool envBlockFails = false;
  struct Started {
    Handle token;
    std::u16string commandLine;
    Handle environment;
    std::u16string desktop;
  };
  std::vector<Started> started;
  // SCM.
  bool scmAvailable = true;
  std::map<std::string, FakeService> services;
  // Holds a whole Result, so a test can make the query fail as well as answer true or false.
  std::optional<Result<bool>> startedBySCM;  // unset: answers false
  // Every call worth asserting, in order, e.g. "closeHandle 101", "scmClose service".
  std::vector<std::string> calls;
  // Name of a method -> Win32 code it fails with.
  std::map<std::string, uint32_t> failures;

  // Recursive because methods that already hold it call record, which locks again; mutable so that
  // the const called can lock it. A test that reads the fields directly while another thread uses
  // the fake has to take it too.
  mutable std::recursive_mutex mu;

  // ---- Helpers ----
  void addFile(const std::string& path, FakeFile f = {}) {
    std::lock_guard<std::recursive_mutex> l(mu);
    files[path] = std::move(f);
  }
  // There is one value per root and subkey, so a second call with the same pair replaces the
  // first.
  void setRegistry(RegRoot root, const std::string& subkey, const std::string& value) {
    std::lock_guard<std::recursive_mutex> l(mu);
    registry[{root, utf8ToUtf16(subkey).value}] = utf8ToUtf16(value).value;
  }
  void addProcess(uint32_t id, const std::string& exe) {
    std::lock_guard<std::recursive_mutex> l(mu);
    processes.push_back({id, utf8ToUtf16(exe).value});
  }
  // An unlisted name gives an empty Error, which callers test as false. An entry is not used up:
  // with scmConnect mapped to 5, each connect fails with code 5 and the text "fake error 5" until
  // the test removes it.
  Error failure(const std::string& name) {
    auto it = failures.find(name);
    if (it == failures.end()) return {};
    return Error::System(it->second, "fake error " + std::to_string(it->second));
  }
  void record(std::string call) {
    std::lock_guard<std::recursive_mutex> l(mu);
    calls.push_back(std::move(call));
  }
  // Compares whole entries, arguments included: "closeHandle 101" matches, "closeHandle" alone
  // does not.
  bool called(const std::string& call) const {
    std::lock_guard<std::recursive_mutex> l(mu);
    for (auto& c : calls)
      if (c == call) return true;
    return false;
  }

  // ---- Process and environment ----
  std::optional<std::string> executablePath() override { return exePath; }
  uint32_t currentProcessId() override { return pid; }
  // An unset variable and one set to nothing both come back as an empty string.
  std::string getEnv(const std::string& name) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    auto it = env.find(name);
    return it == env.end() ? "" : it->second;
  }
  LocalTime localNow() override { return now; }
  // Adds up the requested time without waiting, so retry loops finish at once and a test can check
  // both the total and the number of sleeps.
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
  // Returns straight after logging, so the code under test carries on past its wait.
  void waitForever() override { record("waitForever"); }

  // ---- Files ----
  std::optional<FileAttributes> fileAttributes(const std::string& path) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    if (failure("fileAttributes")) return std::nullopt;
    if (directories.count(path)) return FileAttributes{true, 0, 1};
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return FileAttributes{it->second.isDirectory, it->second.contents.size(),
                          it->second.modifiedTime};
  }
  std::optional<std::string> absolutePath(const std::string& path) override {
    if (failure("absolutePath")) return std::nullopt;
    // Drive paths and paths with a leading slash come back unchanged; anything else is joined to
    // cwd without normalising, so "logs" becomes "C:\work\logs".
    if (path.size() >= 2 && path[1] == ':') return path;
    if (!path.empty() && (path[0] == '\\' || path[0] == '/')) return path;
    return cwd + "\\" + path;
  }
  bool createDirectories(const std::string& path) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    if (failure("createDirectories")) return false;
    directories.insert(path);
    return true;
  }
  bool appendToFile(const std::string& path, const std::string& bytes) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    if (failure("appendToFile")) return false;
    // Indexing creates a missing file as empty and writable, so the first append also creates it;
    // no parent directory is needed.
    auto& f = files[path];
    if (f.readOnly || f.isDirectory) return false;
    f.contents += bytes;
    return true;
  }
  // True means the file was really emptied. With a limit of 10, a file of 10 bytes is kept and
  // answers false, while one of 11 bytes is cleared to nothing.
  bool truncateFileIfLarger(const std::string& path, uint64_t limit) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    if (failure("truncateFileIfLarger")) return false;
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
    record(std::string("regQuery ") + (root == RegRoot::CurrentUser ? "HKCU" : "HKLM"));
    auto it = registry.find({root, subkey});
    if (it == registry.end()) return std::nullopt;
    // The size counts UTF-16 units, not bytes: 1024 units are still returned, 1025 are not.
    if (it->second.size() > 1024) return std::nullopt;  // longer than the read buffer
    return it->second;
  }
  // A missing file and a file without a version resource give the same empty answer.
  std::optional<FixedFileInfo> readFixedFileInfo(const std::string& path) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("readFixedFileInfo " + path);
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second.version;
  }
  std::optional<std::vector<ProcessEntry>> processSnapshot() override {
    std::lock_guard<std::recursive_mutex> l(mu);
    if (failure("processSnapshot")) return std::nullopt;
    std::vector<ProcessEntry> out;
    for (auto& p : processes) out.push_back({p.pid, p.exe});
    return out;
  }
  bool terminateProcess(uint32_t id, uint32_t exitCode) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    // Logged before the outcome is known, so attempts that fail appear in calls; terminated lists
    // the successful ones.
    record("terminateProcess " + std::to_string(id) + " " + std::to_string(exitCode));
    if (unterminable.count(id)) return false;
    for (auto it = processes.begin(); it != processes.end(); ++it) {
      if (it->pid == id) {
        // Erasing invalidates the iterator, so the loop must return here and not advance. Just the
        // first entry with this id goes.
        processes.erase(it);
        terminated.push_back(id);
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
    record("enumerateSessions");
    return sessions;
  }
  Result<Handle> queryUserToken(uint32_t sessionId) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("queryUserToken " + std::to_string(sessionId));
    auto it = tokenFailures.find(sessionId);
    if (it != tokenFailures.end()) return Error::System(it->second, systemErrorText(it->second));
    return Handle(100 + sessionId);  // token handles are 100 + session id
  }
  Handle createEnvironmentBlock(Handle token) override {
    record("createEnvironmentBlock " + std::to_string(token));
    // Zero stands for failure. Otherwise the block's number follows from the token, so token 103
    // gets block 603 and its release is logged as "destroyEnvironmentBlock 603".
    if (envBlockFails) return 0;
    return 500 + token;
  }
  void destroyEnvironmentBlock(Handle block) override {
    record("destroyEnvironmentBlock " + std::to_string(block));
  }
  Result<ProcessInformation> createProcessAsUser(Handle token, const std::u16string& commandLine,
                                                 Handle environment,
                                                 const std::u16string& desktop) override {
    std::lock_guard<std::recursive_mutex> l(mu);
    record("createProcessAsUser " + std::to_string(token));
    auto it = createProcessFailures.find(token);
    if (it != createProcessFailures.end())
      return Error::System(it->second, systemErrorText(it->second));
    // Reached when no failure is set for the token, so started lists successful launches only.
    // Session 3 can be followed by number: token 103, block 603, then 1103 and 2103 as the first
    // two values returned.
    started.push_back({token, commandLine, environment, desktop});
    return ProcessInformation{1000 + token, 2000 + token, 7000, 8000};
  }
  void closeHandle(Handle handle) override { record("closeHandle " + std::to_string(handle)); }

  // ---- SCM ----
  // Handles: 1 is the manager; services get 10, 11, ... and are remembered by name.
  std::map<ScHandle, std::string> openHandles;
  // Only counts up, so opening one service twice gives two handles, and closing one leaves the
  // other usable.
  ScHandle nextHandle = 10;

  Result<ScHandle> scmConnect() override {
    record("scmConnect");
    // Two ways to fail: an entry in failures picks the code, while clearing scmAvailable gives
    // access denied, code 5.
    if (auto e = failure("scmConnect")) return e;
    if (!scmAvailable) return Error::System(5, "Access is denied.");
    openHandles[1] = "";
    return ScHandle(1);
  }
  Result<ScHandle> scmOpenService(ScHandle, const std::string& name) override {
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
    if (auto e = failure("scmCreateService")) return e;
    FakeService s;
    s.config = config;
    // Replaces whatever was stored under the name, so a service created again after deletion
    // starts with deleted cleared and default state.
    services[name] = s;
    ScHandle h = nextHandle++;
    openHandles[h] = name;
    return h;
  }
  // The handle must come from open or create and still be open, because both lookups insert a
  // default entry for an unknown key.
  FakeService& svc(ScHandle h) { return services[openHandles[h]]; }
  Error scmChangeConfig(ScHandle h, const ServiceConfig& c) override {
    record("scmChangeConfig " + c.binaryPathName);
    if (auto e = failure("scmChangeConfig")) return e;
    auto& s = svc(h).config;
    // The three numeric settings are always overwritten, so a caller has to pass the values it
    // wants kept. Empty strings and lists below mean "leave as it is": a config with just a new
    // path keeps the old display name.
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
    record("scmSetDescription");
    if (auto e = failure("scmSetDescription")) return e;
    svc(h).description = d;
    return {};
  }
  Error scmSetDelayedAutoStart(ScHandle h, bool delayed) override {
    record("scmSetDelayedAutoStart");
    if (auto e = failure("scmSetDelayedAutoStart")) return e;
    svc(h).delayedAutoStart = delayed;
    return {};
  }
  Error scmSetSidType(ScHandle h, uint32_t t) override {
    record("scmSetSidType");
    if (auto e = failure("scmSetSidType")) return e;
    svc(h).sidType = t;
    return {};
  }
  Error scmSetFailureActions(ScHandle h, const std::vector<FailureAction>& a,
                             uint32_t reset) override {
    record("scmSetFailureActions");
    if (auto e = failure("scmSetFailureActions")) return e;
    auto& s = svc(h);
    s.failureActions = a;
    s.failureResetSeconds = reset;
    s.failureActionsSet = true;
    return {};
  }
  Error scmStartService(ScHandle h) override {
    record("scmStartService");
    if (auto e = failure("scmStartService")) return e;
    auto& s = svc(h);
    // Only the running state is refused; a start from any other state goes ahead.
    if (s.state == kServiceRunning)
      return Error::System(1056, "An instance of the service is already running.");
    s.state = stateAfterStart;
    return {};
  }
  // Set this or stateAfterStop to another state to imitate a service that does not get where it
  // was asked to go, for instance to exercise polling and timeouts.
  uint32_t stateAfterStart = kServiceRunning;
  uint32_t stateAfterStop = kServiceStopped;
  Error scmControlService(ScHandle h, uint32_t control) override {
    record("scmControlService " + std::to_string(control));
    if (auto e = failure("scmControlService")) return e;
    // Other controls are logged and succeed without changing the state.
    if (control == kControlStop) svc(h).state = stateAfterStop;
    return {};
  }
  Result<ServiceStatus> scmQueryStatus(ScHandle h) override {
    record("scmQueryStatus");
    if (auto e = failure("scmQueryStatus")) return e;
    ServiceStatus st;
    // Only the state is filled in; the other fields keep their defaults.
    st.currentState = svc(h).state;
    return st;
  }
  Error scmDeleteService(ScHandle h) override {
    record("scmDeleteService");
    if (auto e = failure("scmDeleteService")) return e;
    // The record stays in the map, so handles still open on the service keep resolving to it.
    svc(h).deleted = true;
    return {};
  }
  void scmCloseHandle(ScHandle h) override {
    // The manager's handle is always 1, which is how the log tells the two kinds of close apart.
    record(h == 1 ? "scmClose manager" : "scmClose service");
    openHandles.erase(h);
  }

  Result<bool> startedByServiceManager() override {
    if (startedBySCM) return *startedBySCM;
    return false;
  }
  // The service main is never called: the name is logged and the result comes back at once, so a
  // test wanting the service body run has to override this.
  Error runServiceDispatcher(const std::string& name, ServiceMain) override {
    record("runServiceDispatcher " + name);
    return failure("runServiceDispatcher");
  }
};

}  // namespace qel::test
