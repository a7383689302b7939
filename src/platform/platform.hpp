// The seam between the system's logic and the operating system, as a few narrow interfaces.
//
//   Host             this process: executable path, environment, clock, console, error texts
//   Files            files, directories, the log file's careful open, version resources
//   Registry         registry reads
//   Processes        the process list, termination, sessions, user tokens, starting programs
//   ConnectionTable  the TCP table that tells who is at the other end of a loopback request
//   ServiceManager   the SCM: service handles, settings, controls, status, the dispatcher
//   EventLog         the Windows Event Log: the service's event source and its events
//   LogSink          (platform/log_sink.hpp) where the layers write their diagnostic lines
//
// Each layer and function takes only the interfaces it uses, as a bundle of references built by
// name (the bundles in app/ and service/); only the entry holds the whole set (`Platform` below).
// A call is added in three places: declared in the interface of its concern (a new concern gets an
// interface of its own here), defined in the src/win32 file named after that interface
// (win32_processes.cpp for Processes) beside the rest of its Win32 implementation, and faked in
// tests/support/fake_platform.hpp, whose `call` helper takes the lock, records the call and
// answers a failure a test planned under the call's name. Nothing else fakes the seam: the
// benchmark server (tools/host_server.cpp) serves on that fake.
//
// Every call may be made from any thread. Failures are Error or Result values that carry the
// system code; "not found" is a normal answer (an empty optional), not an error. Handles come
// back as owning values that close themselves (platform/handle.hpp). Texts cross as UTF-8 unless
// a Win32 call's exact UTF-16 buffer is the point (registry data, process image names, the shell
// target and command lines), in which case the caller converts and handles conversion failures.
#pragma once

#include "platform/connection_table.hpp"
#include "platform/event_log.hpp"
#include "platform/files.hpp"
#include "platform/handle.hpp"
#include "platform/host.hpp"
#include "platform/log_sink.hpp"
#include "platform/processes.hpp"
#include "platform/registry.hpp"
#include "platform/service_manager.hpp"

namespace qel {

// The whole set, each part by its name. The entry builds it from the Win32 parts; a bundle is made
// from it with its `of`, which takes the parts the bundle names and nothing else.
struct Platform {
  Host& host;
  Files& files;
  Registry& registry;
  Processes& processes;
  ConnectionTable& table;
  ServiceManager& scm;
  EventLog& events;
  LogSink& log;
};

}  // namespace qel
