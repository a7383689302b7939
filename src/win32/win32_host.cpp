// Host: this process, its environment, the clock and the console.
#include <windows.h>

#include <algorithm>
#include <string>
#include <type_traits>

#include "base/format.hpp"
#include "win32/system_error.hpp"
#include "win32/wide.hpp"
#include "win32/win32_platform.hpp"

namespace qel::win32 {

namespace {

class Win32Host final : public Host {
 public:
  Result<std::string> executablePath() override;
  uint32_t currentProcessId() override;
  std::string getEnv(const std::string& name) override;
  LocalTime localNow() override;
  void sleepMs(uint32_t ms) override;
  void writeStdout(const std::string& bytes) override;
  void writeStderr(const std::string& bytes) override;
  std::string systemErrorText(uint32_t code) override;
  [[noreturn]] void waitForever() override;
};

// Holds no state and is destroyed trivially: usable from any thread until the process ends.
constinit Win32Host instance;
static_assert(std::is_trivially_destructible_v<Win32Host>);

// The standard handles belong to the process, so they are used but never closed here.
void writeToStandardHandle(DWORD which, const std::string& bytes) {
  HANDLE stream = GetStdHandle(which);
  if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return;
  const char* next = bytes.data();
  size_t remaining = bytes.size();
  while (remaining > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(remaining, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(stream, next, chunk, &written, nullptr) || written == 0) return;
    next += written;
    remaining -= written;
  }
}

}  // namespace

Host& host() { return instance; }

Result<std::string> Win32Host::executablePath() {
  // Long paths can exceed MAX_PATH; a result that fills the buffer may have been cut.
  constexpr size_t kLongestPath = 32768;
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    const DWORD lastError = GetLastError();
    if (length == 0) return errorf("GetModuleFileNameW: %w", systemError(lastError));
    if (length < buffer.size()) {
      buffer.resize(length);
      return utf8FromWide(buffer);
    }
    if (buffer.size() > kLongestPath) return Error::New("GetModuleFileNameW: path too long");
    buffer.resize(buffer.size() * 2);
  }
}

uint32_t Win32Host::currentProcessId() { return GetCurrentProcessId(); }

std::string Win32Host::getEnv(const std::string& name) {
  Result<std::wstring> wideName = wideFromUtf8(name);
  if (!wideName.ok()) return "";
  std::wstring value(256, L'\0');
  for (;;) {
    // Answers the length without the NUL when the value fits, the size needed with the NUL when
    // it does not, and 0 when the variable is unset or empty.
    const DWORD length = GetEnvironmentVariableW(wideName.value.c_str(), value.data(),
                                                 static_cast<DWORD>(value.size()));
    if (length == 0) return "";
    if (length < value.size()) {
      value.resize(length);
      return utf8FromWide(value);
    }
    value.resize(length);
  }
}

LocalTime Win32Host::localNow() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return LocalTime{now.wYear,   now.wMonth,  now.wDay,         now.wHour,
                   now.wMinute, now.wSecond, now.wMilliseconds};
}

void Win32Host::sleepMs(uint32_t ms) { Sleep(ms); }

void Win32Host::writeStdout(const std::string& bytes) {
  writeToStandardHandle(STD_OUTPUT_HANDLE, bytes);
}

void Win32Host::writeStderr(const std::string& bytes) {
  writeToStandardHandle(STD_ERROR_HANDLE, bytes);
}

std::string Win32Host::systemErrorText(uint32_t code) { return systemMessage(code); }

void Win32Host::waitForever() {
  for (;;) Sleep(INFINITE);
}

}  // namespace qel::win32
