#include "log.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/winpath.hpp"

namespace qel {
namespace {

constexpr char kLogDirName[] = "qel-assistant";
constexpr char kLogFileName[] = "qel-assistant-service.log";

// Appends to a fixed buffer, dropping what does not fit; never allocates.
class FixedWriter {
 public:
  FixedWriter(char* out, size_t capacity) : out_(out), capacity_(capacity) {}

  void text(std::string_view s) {
    for (char c : s) put(c);
  }
  // `value` in decimal, zero-padded to `width` digits.
  void decimal(uint64_t value, int width) {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 && n < 20);
    for (int i = n; i < width; ++i) put('0');
    while (n > 0) put(digits[--n]);
  }
  // `value` in upper-case hexadecimal, zero-padded to `width` digits.
  void hex(uint64_t value, int width) {
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789ABCDEF"[value & 0xF];
      value >>= 4;
    } while (value != 0 && n < 16);
    for (int i = n; i < width; ++i) put('0');
    while (n > 0) put(digits[--n]);
  }
  size_t size() const { return size_; }

 private:
  void put(char c) {
    if (size_ < capacity_) out_[size_++] = c;
  }

  char* out_;
  size_t capacity_;
  size_t size_ = 0;
};

// "YYYY-MM-DD hh:mm:ss.mmm": 23 characters for any time a clock gives.
void writeStamp(FixedWriter& out, const LocalTime& t) {
  out.decimal(static_cast<uint64_t>(t.year), 4);
  out.text("-");
  out.decimal(static_cast<uint64_t>(t.month), 2);
  out.text("-");
  out.decimal(static_cast<uint64_t>(t.day), 2);
  out.text(" ");
  out.decimal(static_cast<uint64_t>(t.hour), 2);
  out.text(":");
  out.decimal(static_cast<uint64_t>(t.minute), 2);
  out.text(":");
  out.decimal(static_cast<uint64_t>(t.second), 2);
  out.text(".");
  out.decimal(static_cast<uint64_t>(t.millisecond), 3);
}

}  // namespace

std::string logFilePath(Host& host) {
  return joinPath(host.getEnv("ProgramData"), kLogDirName, kLogFileName);
}

void initFileLog(Host& host, Files& files) {
  const std::string path = logFilePath(host);
  const Result<std::optional<FileAttributes>> attributes = files.fileAttributes(path);
  if (!attributes.ok() || !attributes.value) return;
  // Strictly greater: a file of exactly the limit is kept. The platform checks the size again
  // through the handle it truncates, so a file swapped in between is judged by what is opened.
  (void)files.truncateFileIfLarger(path, kLogSizeLimit);
}

std::string formatLogLine(const LocalTime& t, std::string_view message) {
  char stamp[32];
  FixedWriter out(stamp, sizeof stamp);
  writeStamp(out, t);
  std::string line;
  line.reserve(message.size() + 32);
  line += '[';
  line.append(stamp, out.size());
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

CrashLogLine formatCrashLogLine(const LocalTime& time, uint32_t code, uint64_t address) {
  CrashLogLine line;
  FixedWriter out(line.text, sizeof line.text);
  out.text("[");
  writeStamp(out, time);
  out.text("] crash: unhandled exception 0x");
  out.hex(code, 8);
  out.text(" at address 0x");
  out.hex(address, 1);
  out.text("\n");
  line.size = out.size();
  return line;
}

namespace {

void appendLine(Host& host, Files& files, const std::string& line) {
  const std::string path = logFilePath(host);
  // Logging never fails visibly: a line that cannot be written is lost.
  (void)files.createDirectories(dirName(path));
  (void)files.appendToFile(path, line);
}

// The queue and its one writer thread. The thread holds its own reference, so a writer left
// inside a blocked file call after stopLogWriter still has everything it uses.
class LogWriter : public std::enable_shared_from_this<LogWriter> {
 public:
  LogWriter(Host& host, Files& files) : host_(host), files_(files) {}

  Files& files() const { return files_; }

  void start() {
    std::thread([self = shared_from_this()] { self->run(); }).detach();
  }

  void post(std::string line) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (queue_.size() >= kLogQueueLines) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(line));
    ++posted_;
    changed_.notify_all();
  }

  bool flush(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    const uint64_t target = posted_;
    return changed_.wait_for(lock, wait, [&] { return written_ >= target; });
  }

  // True when the thread has ended within `wait`.
  bool stop(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
    return changed_.wait_for(lock, wait, [&] { return ended_; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) break;  // stopping, and everything is written
      std::deque<std::string> batch;
      batch.swap(queue_);
      const uint64_t dropped = std::exchange(dropped_, 0);
      lock.unlock();
      // The same bound as at start, applied while the process runs.
      (void)files_.truncateFileIfLarger(logFilePath(host_), kLogSizeLimit);
      if (dropped > 0) {
        appendLine(host_, files_,
                   formatLogLine(host_.localNow(),
                                 strformat("log: %d lines dropped, the writer fell behind", dropped)));
      }
      for (const std::string& line : batch) appendLine(host_, files_, line);
      lock.lock();
      written_ += batch.size();
      changed_.notify_all();
    }
    ended_ = true;
    changed_.notify_all();
  }

  Host& host_;
  Files& files_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  uint64_t posted_ = 0;
  uint64_t written_ = 0;
  uint64_t dropped_ = 0;
  bool stopping_ = false;
  bool ended_ = false;
};

std::mutex writerMutex;
std::shared_ptr<LogWriter> activeWriter;

std::shared_ptr<LogWriter> writerFor(Files& files) {
  std::lock_guard lock(writerMutex);
  if (activeWriter && &activeWriter->files() == &files) return activeWriter;
  return nullptr;
}

}  // namespace

void logLine(Host& host, Files& files, std::string_view message) {
  std::string line = formatLogLine(host.localNow(), message);
  if (std::shared_ptr<LogWriter> writer = writerFor(files)) return writer->post(std::move(line));
  appendLine(host, files, line);
}

void startLogWriter(Host& host, Files& files) {
  std::lock_guard lock(writerMutex);
  if (activeWriter) return;
  activeWriter = std::make_shared<LogWriter>(host, files);
  activeWriter->start();
}

bool flushLog(std::chrono::milliseconds wait) {
  std::shared_ptr<LogWriter> writer;
  {
    std::lock_guard lock(writerMutex);
    writer = activeWriter;
  }
  return !writer || writer->flush(wait);
}

void stopLogWriter(std::chrono::milliseconds wait) {
  std::shared_ptr<LogWriter> writer;
  {
    std::lock_guard lock(writerMutex);
    writer = std::exchange(activeWriter, nullptr);
  }
  if (!writer) return;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  (void)writer->flush(wait);
  (void)writer->stop(std::max(std::chrono::milliseconds(0),
                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())));
}

}  // namespace qel
