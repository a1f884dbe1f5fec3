// Opens the client's two listening ports in the firewall so that other clients can reach it:
// TCP for the QBP peer protocol and UDP 5000. The client's entries are recognised by their
// name, the product's display name, compared exactly (case-sensitive).
//
// Static functions only; the one piece of state is the process-wide ports-added flag, true
// after both entries were added. Called from the download-manager thread only, no lock.
#pragma once

#include <memory>
#include <string>

#include "QBPlatformFirewall.h"

class CLIFirewallManager {
public:
    static constexpr int UDP_PORT = 5000;

    // Removes the client's old entries, then adds TCP qbpPort and UDP 5000 (the second is
    // tried even when the first failed); the flag becomes true only when both were added.
    static void setPorts(int qbpPort);
    // Removes the client's entries.
    static void clearPorts();

    // The globally open ports of the current profile, or null (logged).
    static std::unique_ptr<qbplatform::FirewallOpenPorts> getFwOpenPorts();
    // Removes every entry named as the client's and clears the flag.
    static void clearOldPorts(const qbplatform::FirewallOpenPorts& openPorts);
    static bool addPort(const std::string& name, const qbplatform::FirewallOpenPorts& openPorts, int protocol,
                        int port);

    static bool portsAdded();
    static std::string entryName();

private:
    static bool s_portsAdded;
};
