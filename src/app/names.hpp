// The product's names: where it listens, what the service and the main application are called.
#pragma once

namespace qel {

inline constexpr char listenAddress[] = "127.0.0.1:38247";
inline constexpr char listenHost[] = "127.0.0.1";
inline constexpr unsigned short listenPort = 38247;
inline constexpr char serviceName[] = "QELAssistantService";
inline constexpr char mainAppImageName[] = "qel-assistant.exe";
inline constexpr char appScheme[] = "qel-assistant";

}  // namespace qel
