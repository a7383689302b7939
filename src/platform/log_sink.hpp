// Where the layers above the platform write their diagnostic lines.
#pragma once

#include <string_view>

namespace qel {

class LogSink {
 public:
  // One event, without time stamp or line break. Never fails visibly.
  virtual void line(std::string_view message) = 0;

 protected:
  ~LogSink() = default;
};

}  // namespace qel
