// The diagnostic log: one shared append-only file under ProgramData that every process of this
// executable writes to, a line per event. Logging never fails visibly and never writes to the
// console.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/format.hpp"
#include "platform/files.hpp"
#include "platform/host.hpp"
#include "platform/log_sink.hpp"

namespace qel {

// %ProgramData%\qel-assistant\qel-assistant-service.log, read from the environment at every call;
// relative to the current directory when the variable is unset or empty.
std::string logFilePath(Host& host);

// Empties a log file larger than 1 MiB. Called once, first thing in every process.
void initFileLog(Host& host, Files& files);

// "[YYYY-MM-DD hh:mm:ss.mmm] " + message + "\n", local time, appended in one write.
std::string formatLogLine(const LocalTime& time, std::string_view message);
void logLine(Host& host, Files& files, std::string_view message);

// The log as a sink: every line goes to the file at once.
class FileLog final : public LogSink {
 public:
  FileLog(Host& host, Files& files) : host_(host), files_(files) {}
  void line(std::string_view message) override { logLine(host_, files_, message); }

 private:
  Host& host_;
  Files& files_;
};

// A log line built in a fixed buffer, for the one caller that must not allocate: the
// unhandled-exception filter, which runs inside a failing process.
struct CrashLogLine {
  char text[128];
  size_t size = 0;
  std::string_view view() const { return {text, size}; }
};

// The line "[stamp] crash: unhandled exception 0x%08X at address 0x%X\n" (upper-case hexadecimal
// digits, the address without leading zeros), built without allocating.
CrashLogLine formatCrashLogLine(const LocalTime& time, uint32_t code, uint64_t address);

template <class... Args>
void logf(LogSink& log, std::string_view format, const Args&... args) {
  log.line(strformat(format, args...));
}

}  // namespace qel
