// The detection server on Linux, for the benchmark and the abuse tests: the product's handler
// chain and connection handling, with a platform on which the main application is not installed
// and no process runs; a launch of an address on the host "hang.example" never returns.
// Usage: host_server [port] [--policy-origins N]   (default 38247; no policy)
// With --policy-origins, the policy key holds AllowedOrigins with N origins,
// https://site1.example.com to https://siteN.example.com, handed out afresh for every read as a
// registry read would.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/endpoints/endpoints.hpp"
#include "app/policy/policy.hpp"
#include "http/server.hpp"

namespace {

// What the endpoints reach of the platform, with nothing installed and nothing to launch; log
// lines go nowhere.
class NotInstalledPlatform : public qel::Host,
                             public qel::Files,
                             public qel::Registry,
                             public qel::Processes,
                             public qel::ConnectionTable,
                             public qel::LogSink,
                             public qel::EventLog {
 public:
  // AllowedOrigins as read from the registry; none: no policy key.
  std::optional<qel::RegValue> allowedOrigins;

  qel::Result<std::string> executablePath() override {
    return std::string("/nonexistent/host_server");
  }
  uint32_t currentProcessId() override { return static_cast<uint32_t>(getpid()); }
  std::string getEnv(const std::string& name) override {
    const char* v = std::getenv(name.c_str());
    return v ? v : "";
  }
  qel::LocalTime localNow() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    localtime_r(&ts.tv_sec, &t);
    return {t.tm_year + 1900,
            t.tm_mon + 1,
            t.tm_mday,
            t.tm_hour,
            t.tm_min,
            t.tm_sec,
            static_cast<int>(ts.tv_nsec / 1000000)};
  }
  void sleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  void writeStdout(const std::string& b) override { fwrite(b.data(), 1, b.size(), stdout); }
  void writeStderr(const std::string& b) override { fwrite(b.data(), 1, b.size(), stderr); }
  std::string systemErrorText(uint32_t code) override {
    return std::strerror(static_cast<int>(code));
  }
  void waitForever() override {
    for (;;) pause();
  }
  qel::Result<std::optional<qel::FileAttributes>> fileAttributes(const std::string&) override {
    return std::optional<qel::FileAttributes>();
  }
  qel::Result<std::string> absolutePath(const std::string& p) override { return p; }
  qel::Result<std::string> longPathName(const std::string& p) override { return p; }
  qel::Error createDirectories(const std::string&) override { return nothingHere(); }
  qel::Error appendToFile(const std::string&, const std::string&) override { return nothingHere(); }
  qel::Result<bool> truncateFileIfLarger(const std::string&, uint64_t) override { return false; }
  qel::Result<std::optional<qel::FixedFileInfo>> readFixedFileInfo(const std::string&) override {
    return std::optional<qel::FixedFileInfo>();
  }
  qel::Result<std::optional<std::u16string>> regQueryDefaultRaw(qel::RegRoot,
                                                                const std::u16string&) override {
    return std::optional<std::u16string>();
  }
  qel::Result<std::optional<qel::RegValues>> regReadValues(
      qel::RegRoot, const std::u16string&, const std::vector<std::u16string>&) override {
    if (!allowedOrigins) return std::optional<qel::RegValues>();
    return std::optional<qel::RegValues>(
        qel::RegValues{{qel::allowedOriginsValue, *allowedOrigins}});
  }
  qel::Result<qel::FileSecurity> fileSecurity(const std::string&) override {
    return qel::Error::New("not supported");
  }
  // The server never writes the registry.
  qel::Error regWriteValue(qel::RegRoot, const std::u16string&, const std::u16string&,
                           const qel::RegValue&) override {
    return qel::Error::New("not supported");
  }
  qel::Error regDeleteValue(qel::RegRoot, const std::u16string&, const std::u16string&) override {
    return {};
  }
  qel::Result<std::vector<qel::ProcessEntry>> processSnapshot() override {
    return std::vector<qel::ProcessEntry>{};
  }
  qel::Result<std::vector<qel::ProcessEntry>> sessionProcesses(uint32_t) override {
    return std::vector<qel::ProcessEntry>{};
  }
  qel::Result<std::optional<qel::ProcessIdentity>> runningProcess(uint32_t) override {
    return std::optional<qel::ProcessIdentity>();
  }
  qel::Error terminateProcess(uint32_t, uint32_t) override { return nothingHere(); }
  qel::Result<uint32_t> processSessionId(uint32_t) override { return nothingHere(); }
  // An address on the host "hang.example" stands for a shell call that never returns (a dialog
  // nobody answers); any other fails as "file not found".
  qel::ShellResult shellExecuteOpen(const std::u16string& url) override {
    if (url.find(u"hang.example") != std::u16string::npos) {
      for (;;) pause();
    }
    return {2, qel::Error::System(2, systemErrorText(2))};
  }
  // Nobody else is signed in to this machine.
  qel::Result<std::vector<qel::SessionInfo>> enumerateSessions() override {
    return std::vector<qel::SessionInfo>{};
  }
  qel::Result<qel::UserToken> queryUserToken(uint32_t) override { return nothingHere(); }
  qel::Result<std::string> tokenUserSid(const qel::UserToken&) override { return nothingHere(); }
  qel::Result<qel::EnvironmentBlock> createEnvironmentBlock(const qel::UserToken&) override {
    return nothingHere();
  }
  qel::Result<qel::StartedProcess> createProcessAsUser(const qel::UserToken&, const std::u16string&,
                                                       const qel::EnvironmentBlock&,
                                                       const std::u16string&) override {
    return nothingHere();
  }
  qel::Result<std::vector<qel::TcpRowOwnerPid>> tcpConnectionTable() override {
    return qel::Error::New("no TCP table");
  }
  qel::Result<int64_t> processCreationTime(uint32_t) override { return nothingHere(); }
  qel::Error runImpersonating(const qel::UserToken&, const std::function<void()>&) override {
    return nothingHere();
  }
  void line(std::string_view) override {}
  qel::Error registerEventSource(const std::string&, const std::string&) override {
    return nothingHere();
  }
  qel::Error removeEventSource(const std::string&) override { return nothingHere(); }
  void reportEvent(const std::string&, qel::EventKind, uint32_t,
                   const std::vector<std::string>&) override {}

 private:
  static qel::Error nothingHere() { return qel::Error::New("not on this host"); }
};

// A REG_MULTI_SZ of `count` origins, as the registry hands it out (UTF-16LE, double NUL).
qel::RegValue originList(int count) {
  std::string data;
  const auto append = [&data](const std::string& text) {
    for (char c : text) data += {c, '\0'};
    data += {'\0', '\0'};
  };
  for (int i = 1; i <= count; ++i) append("https://site" + std::to_string(i) + ".example.com");
  data += {'\0', '\0'};
  return qel::RegValue{qel::kRegMultiSz, data};
}

}  // namespace

int main(int argc, char** argv) {
  // One allocation arena for all threads: the network threads allocate little and briefly, and
  // an arena per thread would keep its own partly used heap resident.
  mallopt(M_ARENA_MAX, 1);
  const uint16_t port = argc > 1 ? static_cast<uint16_t>(std::atoi(argv[1])) : 38247;
  static NotInstalledPlatform platform;  // used by the serving thread until the process ends
  if (argc > 3 && std::strcmp(argv[2], "--policy-origins") == 0) {
    platform.allowedOrigins = originList(std::atoi(argv[3]));
  }
  const qel::AppPlatform app{.host = platform,
                             .files = platform,
                             .registry = platform,
                             .processes = platform,
                             .table = platform,
                             .log = platform,
                             .events = platform};
  qel::ServingTask task = qel::startServing(
      qel::newServer(std::make_shared<qel::LoggedDiagnostics>(platform, platform),
                     qel::ServerOptions{"127.0.0.1", port,
                                        qel::productRoutes(app, qel::ServingRole::kStandalone)}));
  // Serves until the process is killed; nothing ever stops the server.
  task.thread.detach();
  auto outcome = task.listenResult->receive();
  if (outcome && *outcome) {
    std::fprintf(stderr, "listen failed: %s\n", outcome->message().c_str());
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u\n", qel::boundPort(*task.server));
  std::fflush(stdout);
  platform.waitForever();
}
