// The events the service writes to the Windows Event Log: only the few an administrator acts on.
// The diagnostic log keeps every line; an event is written beside its log line. The
// ids are those of the message table compiled into the executable (src/win32/messages.mc), whose
// texts take the inserts as %1, %2.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/names.hpp"
#include "platform/event_log.hpp"

namespace qel {

// %1 the address, %2 "service" or "standalone".
inline constexpr uint32_t kEventServingStarted = 1;
// %1 the address.
inline constexpr uint32_t kEventPortTaken = 2;
// %1 what could not be read, and how it is read instead.
inline constexpr uint32_t kEventPolicyUnreadable = 3;
// %1 the exception and its address (written by the crash filter itself, src/win32/crash_log.cpp).
inline constexpr uint32_t kEventCrashed = 4;
// %1 the executable, its folder or a folder above, %2 the accounts other than the system's that
// can change it (for a folder, or swap it for another through its parent).
inline constexpr uint32_t kEventImageUnprotected = 5;

inline void reportEvent(EventLog& events, EventKind kind, uint32_t eventId,
                        const std::vector<std::string>& inserts) {
  events.reportEvent(serviceName, kind, eventId, inserts);
}

}  // namespace qel
