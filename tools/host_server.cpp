// The detection server on Linux, for the benchmark and the abuse tests: the product's handler
// chain and connection handling, with a platform on which the main application is not installed
// and no process runs; a launch of an address on the host "hang.example" never returns.
// Usage: host_server [port]   (default 38247)
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "app/endpoints.hpp"
#include "http/server.hpp"
#include "platform.hpp"

namespace {

class NotInstalledPlatform : public qel::Platform {
 public:
  std::optional<std::string> executablePath() override { return "/nonexistent/host_server"; }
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
  std::optional<qel::FileAttributes> fileAttributes(const std::string&) override { return {}; }
  std::optional<std::string> absolutePath(const std::string& p) override { return p; }
  bool createDirectories(const std::string&) override { return false; }
  bool appendToFile(const std::string&, const std::string&) override { return false; }
  bool truncateFileIfLarger(const std::string&, uint64_t) override { return false; }
  std::optional<std::string> longPathName(const std::string& p) override { return p; }
  std::optional<std::u16string> regQueryDefaultRaw(qel::RegRoot, const std::u16string&) override {
    return {};
  }
  std::optional<qel::FixedFileInfo> readFixedFileInfo(const std::string&) override { return {}; }
  std::optional<std::vector<qel::ProcessEntry>> processSnapshot() override {
    return std::vector<qel::ProcessEntry>{};
  }
  bool terminateProcess(uint32_t, uint32_t) override { return false; }
  // An address on the host "hang.example" stands for a shell call that never returns (a dialog
  // nobody answers); any other fails as "file not found".
  qel::ShellResult shellExecuteOpen(const std::u16string& url) override {
    if (url.find(u"hang.example") != std::u16string::npos) {
      for (;;) pause();
    }
    return {2, 2};
  }
  // Nobody else is signed in to this machine.
  std::optional<std::vector<qel::SessionInfo>> enumerateSessions() override {
    return std::vector<qel::SessionInfo>{};
  }
  qel::Result<qel::Handle> queryUserToken(uint32_t) override { return qel::Error::New("none"); }
  qel::Result<qel::Handle> createEnvironmentBlock(qel::Handle) override {
    return qel::Error::New("none");
  }
  void destroyEnvironmentBlock(qel::Handle) override {}
  qel::Result<qel::ProcessInformation> createProcessAsUser(qel::Handle, const std::u16string&,
                                                           qel::Handle,
                                                           const std::u16string&) override {
    return qel::Error::New("none");
  }
  void closeHandle(qel::Handle) override {}
  qel::Result<std::vector<qel::TcpRowOwnerPid>> tcpConnectionTable() override {
    return qel::Error::New("no TCP table");
  }
  qel::Result<uint32_t> processSessionId(uint32_t) override {
    return qel::Error::New("no sessions");
  }
  qel::Result<int64_t> processCreationTime(uint32_t) override {
    return qel::Error::New("no processes");
  }
  qel::Error runImpersonating(qel::Handle, const std::function<void()>&) override {
    return qel::Error::New("no tokens");
  }
  qel::Result<std::string> tokenUserSid(qel::Handle) override {
    return qel::Error::New("no tokens");
  }
  qel::Result<qel::ScHandle> scmConnect() override { return qel::Error::New("no SCM"); }
  qel::Result<qel::ScHandle> scmOpenService(qel::ScHandle, const std::string&) override {
    return qel::Error::New("no SCM");
  }
  qel::Result<qel::ScHandle> scmCreateService(qel::ScHandle, const std::string&,
                                              const qel::ServiceConfig&) override {
    return qel::Error::New("no SCM");
  }
  qel::Error scmChangeConfig(qel::ScHandle, const qel::ServiceConfig&) override { return noScm(); }
  qel::Error scmSetDescription(qel::ScHandle, const std::string&) override { return noScm(); }
  qel::Error scmSetDelayedAutoStart(qel::ScHandle, bool) override { return noScm(); }
  qel::Error scmSetSidType(qel::ScHandle, uint32_t) override { return noScm(); }
  qel::Error scmSetFailureActions(qel::ScHandle, const std::vector<qel::FailureAction>&,
                                  uint32_t) override {
    return noScm();
  }
  qel::Error scmStartService(qel::ScHandle) override { return noScm(); }
  qel::Error scmControlService(qel::ScHandle, uint32_t) override { return noScm(); }
  qel::Result<qel::ServiceStatus> scmQueryStatus(qel::ScHandle) override { return noScm(); }
  qel::Error scmDeleteService(qel::ScHandle) override { return noScm(); }
  void scmCloseHandle(qel::ScHandle) override {}
  qel::Result<bool> parentIsServiceManager() override { return false; }
  qel::Result<uint32_t> serviceProcessId(const std::string&) override { return noScm(); }
  qel::Error runServiceDispatcher(const std::string&, qel::ServiceMain,
                                  qel::ServiceSetupFailed) override {
    return noScm();
  }

 private:
  static qel::Error noScm() { return qel::Error::New("no SCM"); }
};

}  // namespace

int main(int argc, char** argv) {
  // One allocation arena for all threads: the network threads allocate little and briefly, and
  // an arena per thread would keep its own partly used heap resident.
  mallopt(M_ARENA_MAX, 1);
  const uint16_t port = argc > 1 ? static_cast<uint16_t>(std::atoi(argv[1])) : 38247;
  NotInstalledPlatform platform;
  qel::ServingTask task = qel::startServing(qel::newServer(
      platform, qel::ServerOptions{"127.0.0.1", port,
                                   qel::productRoutes(platform, qel::LaunchMode::kShell)}));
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
