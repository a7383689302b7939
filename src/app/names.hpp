// The product's names: where it listens, what the service and the main application are called.
#pragma once

#include <string>
#include <vector>

namespace qel {

inline constexpr char listenAddress[] = "127.0.0.1:38247";
inline constexpr char listenHost[] = "127.0.0.1";
inline constexpr unsigned short listenPort = 38247;
inline constexpr char serviceName[] = "QELAssistantService";
inline constexpr char mainAppImageName[] = "qel-assistant.exe";
inline constexpr char appScheme[] = "qel-assistant";

// The names a request may give this server by (in its Host field, whatever the port): the
// loopback address it listens on, the name every system resolves to it without asking DNS, and
// the IPv6 loopback literal, which no page can point elsewhere either. A name that some DNS
// resolves here (a page's own, or one rebound) is no way to reach it.
inline std::vector<std::string> servedHostNames() { return {"127.0.0.1", "localhost", "[::1]"}; }

}  // namespace qel
