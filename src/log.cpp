#include "log.hpp"

#include "base/winpath.hpp"

namespace qel {
namespace {

constexpr char kLogDirName[] = "qel-assistant";
constexpr char kLogFileName[] = "qel-assistant-service.log";
// Tested only at process start: a long-running process may grow the file past it.
constexpr uint64_t kLogSizeLimit = 1024 * 1024;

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

void logLine(Host& host, Files& files, std::string_view message) {
  const std::string line = formatLogLine(host.localNow(), message);
  const std::string path = logFilePath(host);
  // Logging never fails visibly: a line that cannot be written is lost.
  (void)files.createDirectories(dirName(path));
  (void)files.appendToFile(path, line);
}

}  // namespace qel
