// The ports of the service's own local API: the configured API port (the global data's
// "proxyPort", from QZE_OVERRIDE_PROXY_PORT or 9421 when the record holds none) and the two above
// it, which the local server listens on as well. The engine fetches URLs that callers name and
// follows the redirects their origins send, with the service's own rights: none of those
// connections may reach the API, where it would count as a call of the service's account. Every
// HTTP fetch the engine makes for a download (its HTTP sources, the size request, the integrity
// file, the known-good copy) refuses these ports on this machine (QBNetRefusedPorts).
//
// Stateless; any thread (the global data has its own lock).
#pragma once

#include "QBNetRefusedPorts.h"

class CLIGlobalData;

class CLIOwnApiPorts {
public:
    // The API port and the ports above it that the local server listens on.
    static constexpr int COUNT = 3;

    // The ports to refuse, read from the global data at each call (none while it holds no port).
    static QBNetRefusedPorts refused(const CLIGlobalData& globalData);
};
