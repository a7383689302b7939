// The diagnostic log: one shared append-only file under ProgramData that every process of this
// executable writes to, a line per event. Logging never fails visibly and never writes to the
// console.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/format.hpp"
#include "platform.hpp"

namespace qel {

// %ProgramData%\qel-assistant\qel-assistant-service.log, read from the environment at every call;
// relative to the current directory when the variable is unset or empty.
std::string logFilePath(Platform& platform);

// Empties a log file larger than 1 MiB. Called once, first thing in every process.
void initFileLog(Platform& platform);

// "[YYYY-MM-DD hh:mm:ss.mmm] " + message + "\n", local time, appended in one write.
std::string formatLogLine(const LocalTime& time, std::string_view message);
void logLine(Platform& platform, std::string_view message);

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
void logf(Platform& platform, std::string_view format, const Args&... args) {
  logLine(platform, strformat(format, args...));
}

}  // namespace qel
