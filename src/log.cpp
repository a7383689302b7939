#include "log.hpp"

#include <cstdio>

#include "winpath.hpp"

namespace qel {
namespace {

constexpr char kLogDirName[] = "qel-assistant";
constexpr char kLogFileName[] = "qel-assistant-service.log";
// Tested only at process start: a long-running process may grow the file past it.
constexpr uint64_t kLogSizeLimit = 1024 * 1024;

}  // namespace

std::string logFilePath(Platform& platform) {
  return joinPath(platform.getEnv("ProgramData"), kLogDirName, kLogFileName);
}

void initFileLog(Platform& platform) {
  const std::string path = logFilePath(platform);
  if (!platform.fileAttributes(path)) return;
  // Strictly greater: a file of exactly the limit is kept. The platform checks the size again
  // through the handle it truncates, so a file swapped in between is judged by what is opened.
  (void)platform.truncateFileIfLarger(path, kLogSizeLimit);
}

std::string formatLogLine(const LocalTime& t, std::string_view message) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.millisecond);
  std::string line;
  line.reserve(message.size() + 32);
  line += '[';
  line += stamp;
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

void logLine(Platform& platform, std::string_view message) {
  const std::string line = formatLogLine(platform.localNow(), message);
  const std::string path = logFilePath(platform);
  (void)platform.createDirectories(dirName(path));
  (void)platform.appendToFile(path, line);
}

}  // namespace qel
