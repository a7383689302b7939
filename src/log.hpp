// The diagnostic log: one shared append-only file under ProgramData that every process of this
// executable writes to, a line per event. Logging never fails visibly and never writes to the
// console.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/format.hpp"
#include "platform/files.hpp"
#include "platform/handle.hpp"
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
// Appends the line on the calling thread, or, while a log writer runs for `files`, hands it to the
// writer without ever waiting for the file.
void logLine(Host& host, Files& files, std::string_view message);

// The log as a sink: every line goes to the file, through the log writer while one runs.
class FileLog final : public LogSink {
 public:
  FileLog(Host& host, Files& files) : host_(host), files_(files) {}
  void line(std::string_view message) override { logLine(host_, files_, message); }

 private:
  Host& host_;
  Files& files_;
};

// A long-running process writes its lines from one thread of their own, so that a log file held
// open (or a slow disk) never holds a request or a service control: logLine only queues the line
// (an in-memory push under a lock held for nothing else). At most kLogQueueLines wait; a line
// that finds the queue full is dropped and counted, and the writer logs the count
// ("log: %d lines dropped, the writer fell behind") before its next line. The writer also applies
// the size bound while the process runs: after writing, it empties a file past kLogSizeLimit as
// initFileLog does at start. Lines keep their time stamps from when they were logged.
inline constexpr size_t kLogQueueLines = 1024;
inline constexpr uint64_t kLogSizeLimit = 1024 * 1024;

// Starts the writer for `files` (once; later calls do nothing while it runs).
void startLogWriter(Host& host, Files& files);
template <Implements<Host, Files> All>
void startLogWriter(All& all) {
  startLogWriter(all, all);
}
// Waits at most `wait` for the lines queued so far to be written; true when they were.
bool flushLog(std::chrono::milliseconds wait);
// Flushes within `wait` and ends the writer; lines are then written on the calling thread again.
// A writer still inside a file call after `wait` is left to finish on its own (it holds what it
// needs) and never writes again.
void stopLogWriter(std::chrono::milliseconds wait);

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

// Writes a line unless it is the one this filter wrote last: a page that polls every second gets
// one line for a lasting condition, not one per request, and a line again once it changes.
class RepeatedLineFilter {
 public:
  template <class... Args>
  void logf(LogSink& log, std::string_view format, const Args&... args) {
    std::string line = strformat(format, args...);
    {
      std::lock_guard lock(mutex_);
      if (line == last_) return;
      last_ = line;
    }
    log.line(line);
  }

 private:
  std::mutex mutex_;
  std::string last_;
};

}  // namespace qel
