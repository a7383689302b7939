/*
 * Maps the first command-line argument to a service command and runs it. The argument is
 * normalized first, then compared with the words of one fixed table, whose rows pair a word with a
 * function of a common signature. The first match runs, and its error goes back to the caller
 * untouched.
 */
#include "service/command_words.hpp"

#include <array>

#include "base/text.hpp"
#include "service/commands.hpp"

namespace qel {

// Descriptions start in column 43; the parentheses and commas are full-width.
const char usageText[] =
    "qel-assistant-service 用法:\n"
    "  qel-assistant-service.exe               运行服务（SCM 拉起时为服务模式，否则为 standalone "
    "模式）\n"
    "  qel-assistant-service.exe --install     注册 Windows "
    "服务（需管理员，幂等，重复执行为更新配置）\n"
    "  qel-assistant-service.exe --start       启动服务\n"
    "  qel-assistant-service.exe --stop        停止服务（幂等）\n"
    "  qel-assistant-service.exe --uninstall   停止并删除服务（需管理员，幂等）\n"
    "  qel-assistant-service.exe --status      查询服务状态\n"
    "  qel-assistant-service.exe --help        显示本帮助\n";

namespace {

using CommandAction = Error (*)(CommandPlatform);

Error writeUsage(CommandPlatform platform) {
  platform.host.writeStderr(usageText);
  return {};
}

// A function pointer carries no default arguments, so serviceStop, with its second parameter, does
// not fit CommandAction; this wrapper supplies the default wait.
Error stopWithDefaultWait(CommandPlatform platform) { return serviceStop(platform); }

struct CommandWord {
  std::string_view word;
  CommandAction action;
};

// Keep the size equal to the number of rows: a spare row would hold an empty word and a null
// action, which an argument like "--" would match and call.
constexpr std::array<CommandWord, 9> kCommandWords = {{
    {"?", writeUsage},
    {"h", writeUsage},
    {"help", writeUsage},
    {"install", serviceInstall},
    {"start", serviceStart},
    {"stop", stopWithDefaultWait},
    {"uninstall", serviceUninstall},
    {"remove", serviceUninstall},
    {"status", serviceStatus},
}};

}  // namespace

std::string normalizeCommandWord(std::string_view arg) {
  // "--/Stop" gives start 3 and the result "stop"; "--" or an empty argument finds nothing and
  // gives an empty word.
  const size_t start = arg.find_first_not_of("-/");
  if (start == std::string_view::npos) return {};
  return toLowerSimple(arg.substr(start));
}

std::pair<bool, Error> handleServiceCommand(CommandPlatform platform, const std::string& arg) {
  const std::string word = normalizeCommandWord(arg);
  for (const CommandWord& command : kCommandWords) {
    if (command.word == word) return {true, command.action(platform)};
  }
  return {false, Error()};
}

}  // namespace qel
