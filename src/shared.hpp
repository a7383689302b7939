// Names and process-wide state shared by every unit.
#pragma once

#include <atomic>

namespace qel {

inline constexpr char listenAddress[] = "127.0.0.1:38247";
inline constexpr char listenHost[] = "127.0.0.1";
inline constexpr unsigned short listenPort = 38247;
inline constexpr char serviceName[] = "QELAssistantService";
inline constexpr char mainAppImageName[] = "qel-assistant.exe";
inline constexpr char appScheme[] = "qel-assistant";

// False until the process enters service mode; set once, before any reader exists. The launcher
// reads it to choose between the shell and a start in the interactive user's session.
extern std::atomic<bool> runningAsService;

}  // namespace qel
