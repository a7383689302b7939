#include "main.hpp"

#include <memory>
#include <thread>

#include "channel.hpp"
#include "log.hpp"
#include "server.hpp"
#include "service_windows.hpp"
#include "shared.hpp"

namespace qel {

// Descriptions start in column 43; the parentheses and commas are full-width.
const char usageText[] =
    "qel-assistant-service 用法:\n"
    "  qel-assistant-service.exe               运行服务（SCM 拉起时为服务模式，否则为 standalone 模式）\n"
    "  qel-assistant-service.exe --install     注册 Windows 服务（需管理员，幂等，重复执行为更新配置）\n"
    "  qel-assistant-service.exe --start       启动服务\n"
    "  qel-assistant-service.exe --stop        停止服务（幂等）\n"
    "  qel-assistant-service.exe --uninstall   停止并删除服务（需管理员，幂等）\n"
    "  qel-assistant-service.exe --status      查询服务状态\n"
    "  qel-assistant-service.exe --help        显示本帮助\n";

int runStandalone(Platform& platform) {
  auto server = newServer(platform);
  auto listenResult = std::make_shared<Channel<Error>>(1);
  // The serving thread lives as long as the process; nothing ever stops it in this mode.
  std::thread(serveAsync, server, listenResult).detach();
  std::optional<Error> bindOutcome = listenResult->receive();
  if (bindOutcome && *bindOutcome) {
    logf(platform, "standalone listen %s failed: %v (maybe another instance is running)",
         listenAddress, *bindOutcome);
    return 1;
  }
  platform.waitForever();
  return 0;
}

int runMain(Platform& platform, const std::vector<std::string>& args) {
  initFileLog(platform);
  if (!args.empty()) {
    const std::string& word = args.front();  // later arguments are ignored
    auto [recognised, err] = handleServiceCommand(platform, word);
    if (!recognised) {
      platform.writeStderr(usageText);
      return 2;
    }
    if (err) {
      logf(platform, "command %q failed: %v", word, err);
      return 1;
    }
    return 0;
  }
  if (std::optional<int> serviceExit = runServiceModeIfStarted(platform)) return *serviceExit;
  logf(platform, "standalone mode (spawned by app or user)");
  return runStandalone(platform);
}

}  // namespace qel
