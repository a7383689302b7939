// The detection server on Linux, for the benchmark and the abuse tests: the product's handler
// chain and connection handling, on the host tests' fake platform, on which the main application
// is not installed and only this process runs; a launch of an address on the host "hang.example"
// never returns. Every IPv4 connection on the machine counts as this process's own, in session 1,
// so a caller is identified as the server's own user and its launches reach the shell call.
// Usage: host_server [port] [--policy-origins N]   (default 38247; no policy)
// With --policy-origins, the policy key holds AllowedOrigins with N origins,
// https://site1.example.com to https://siteN.example.com, handed out afresh for every read as a
// registry read would (the fake copies the value it holds).
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/endpoints/endpoints.hpp"
#include "app/policy/policy.hpp"
#include "http/server.hpp"
#include "support/fake_platform.hpp"

namespace {

// The host tests' fake with its default data: the main application is not installed and nobody
// else is signed in; only this process runs, in session 1, from before any connection, and the
// system lists a session's processes. What differs is what a real process needs: the clock,
// sleeps and console are this process's own, the TCP table is the kernel's, log lines go nowhere,
// and no records are kept, so that memory does not grow with the requests served. Every other
// call is the fake's, so a platform call added to the seam needs nothing here.
class HostServerPlatform : public qel::test::FakePlatform {
 public:
  HostServerPlatform() {
    keepRecords = false;
    pid = static_cast<uint32_t>(getpid());
    addProcessInSession(pid, "host_server", kOwnSession);
    sessionListOffered = true;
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
  void waitForever() override {
    for (;;) pause();
  }
  std::string systemErrorText(uint32_t code) override {
    return std::strerror(static_cast<int>(code));
  }
  void line(std::string_view) override {}
  // An address on the host "hang.example" stands for a shell call that never returns (a dialog
  // nobody answers); any other fails as "file not found".
  qel::ShellResult shellExecuteOpen(const std::u16string& url) override {
    if (url.find(u"hang.example") != std::u16string::npos) {
      for (;;) pause();
    }
    return {2, systemError(2)};
  }
  // The kernel's IPv4 connections (/proc/net/tcp), each owned by this process.
  qel::Result<std::vector<qel::TcpRowOwnerPid>> tcpConnectionTable() override {
    std::unique_ptr<FILE, int (*)(FILE*)> table(std::fopen("/proc/net/tcp", "r"), std::fclose);
    if (!table) return qel::Error::New("no TCP table");
    std::vector<qel::TcpRowOwnerPid> rows;
    char line[512];
    std::fgets(line, sizeof line, table.get());  // the column names
    while (std::fgets(line, sizeof line, table.get())) {
      unsigned slot = 0, state = 0;
      uint32_t local = 0, remote = 0;
      unsigned localPort = 0, remotePort = 0;
      if (std::sscanf(line, " %u: %" SCNx32 ":%x %" SCNx32 ":%x %x", &slot, &local, &localPort,
                      &remote, &remotePort, &state) != 6) {
        continue;
      }
      rows.push_back({state, endpointOf(local, localPort), endpointOf(remote, remotePort), pid});
    }
    return rows;
  }

 private:
  static constexpr uint32_t kOwnSession = 1;
  // /proc/net/tcp prints an address as the hexadecimal number its bytes make in memory order.
  static qel::Ipv4Endpoint endpointOf(uint32_t address, unsigned port) {
    return {{static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
             static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 24)},
            static_cast<uint16_t>(port)};
  }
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
  // Used by the detached serving thread until the process ends, so it is never destroyed.
  HostServerPlatform& platform = *new HostServerPlatform;
  if (argc > 3 && std::strcmp(argv[2], "--policy-origins") == 0) {
    platform.setRegistryValue(qel::RegRoot::LocalMachine, qel::policyKey, qel::allowedOriginsValue,
                              originList(std::atoi(argv[3])));
  }
  const qel::AppPlatform app = platform;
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
