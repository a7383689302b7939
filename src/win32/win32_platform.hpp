// The platform's interfaces implemented with Win32: one object per interface, declared and defined
// with its class in the file named after it (win32_host.cpp, win32_files.cpp, win32_registry.cpp,
// win32_processes.cpp, win32_connection_table.cpp, win32_service_manager.cpp,
// win32_event_log.cpp). A call is added to its interface's file alone.
//
// Each object holds no state, is constant-initialised and destroyed trivially, so it may be used
// from any thread from before the entry runs until the process ends. Every handle obtained inside
// is owned by an RAII owner from the statement that obtained it, and the thread's last error is
// read immediately after the failing call. Errors carry the Win32 (or socket) code and the
// system's own text for it (win32/system_error.hpp). Handles handed out are OwnedHandles whose
// closers are static objects too (win32/handle_closers.hpp).
#pragma once

#include "platform/platform.hpp"

namespace qel::win32 {

Host& host();
Files& files();
Registry& registry();
Processes& processes();
ConnectionTable& connectionTable();
ServiceManager& serviceManager();
EventLog& eventLog();

}  // namespace qel::win32
