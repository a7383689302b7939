// The Windows Event Log: the service's event source and the events it writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace qel {

enum class EventKind { kInformation, kWarning, kError };

class EventLog {
 public:
  // A source is registered under the Application log with `messageFile` as the file whose message
  // table holds its texts; removing a source that is not registered succeeds.
  virtual Error registerEventSource(const std::string& source, const std::string& messageFile) = 0;
  virtual Error removeEventSource(const std::string& source) = 0;
  // Writes one event of message `eventId` with its inserts (%1, %2, ...). Nothing is reported
  // back: an event that cannot be written is lost, and the diagnostic log still has the line.
  virtual void reportEvent(const std::string& source, EventKind kind, uint32_t eventId,
                           const std::vector<std::string>& inserts) = 0;

 protected:
  ~EventLog() = default;
};

}  // namespace qel
