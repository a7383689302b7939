// This process and its surroundings: its executable, environment, clock and console.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace qel {

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};

class Host {
 public:
  // Full path of the running executable, in UTF-8.
  virtual Result<std::string> executablePath() = 0;
  virtual uint32_t currentProcessId() = 0;
  // The variable's value; empty when it is unset or empty.
  virtual std::string getEnv(const std::string& name) = 0;
  virtual LocalTime localNow() = 0;
  virtual void sleepMs(uint32_t ms) = 0;
  // Raw bytes; nothing is translated (no CR is added).
  virtual void writeStdout(const std::string& bytes) = 0;
  virtual void writeStderr(const std::string& bytes) = 0;
  // The system's message text for a Win32 or socket error code, without a trailing line break.
  virtual std::string systemErrorText(uint32_t code) = 0;
  // Blocks the calling thread for the rest of the process's life (standalone mode). Only a fake
  // returns.
  virtual void waitForever() = 0;

 protected:
  ~Host() = default;
};

}  // namespace qel
