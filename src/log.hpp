// The diagnostic log: one shared append-only file under ProgramData that every process of this
// executable writes to, a line per event. Logging never fails visibly and never writes to the
// console.
#pragma once

#include <string>
#include <string_view>

#include "format.hpp"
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

template <class... Args>
void logf(Platform& platform, std::string_view format, const Args&... args) {
  logLine(platform, strformat(format, args...));
}

}  // namespace qel
