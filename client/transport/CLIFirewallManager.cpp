/*
 * Replaces the client's entries in the firewall's list of open ports. setPorts and clearPorts both
 * get the list from getFwOpenPorts and take the client's entries out with clearOldPorts; setPorts
 * then adds the two current ones through addPort. The entry name links these steps, being both
 * written and searched for, and portsAdded tells a caller whether to try again.
 */
#include "CLIFirewallManager.h"

#include <cerrno>
#include <map>
#include <vector>

#include "CLIGlobalData.h"
#include "QBLog.h"
#include "QBString.h"

using qbplatform::FirewallOpenPorts;
using qbplatform::FirewallPort;
using qbplatform::FirewallStep;

bool CLIFirewallManager::s_portsAdded = false;

bool CLIFirewallManager::portsAdded() {
    return s_portsAdded;
}

// setPorts writes this name and clearOldPorts looks for it, so entries added under a different
// display name are not matched and stay.
std::string CLIFirewallManager::entryName() {
    return CLIGlobalData::DISPLAY_NAME;
}

// Asks for the results of four steps in order and stops at the first that is not 0, so the log
// tells which one failed. The caller owns the list, which is built only when all four gave 0.
std::unique_ptr<FirewallOpenPorts> CLIFirewallManager::getFwOpenPorts() {
    if (FirewallOpenPorts::stepResult(FirewallStep::Manager) != 0) {
        QBLOG(CLI_FIREWALL_MANAGER, INFO, "Windows Firewall not available; cannot update.");
        return nullptr;
    }
    if (FirewallOpenPorts::stepResult(FirewallStep::Policy) != 0) {
        QBLOG(CLI_FIREWALL_MANAGER, WARN, "Unable to get local policy, aborting.");
        return nullptr;
    }
    if (FirewallOpenPorts::stepResult(FirewallStep::Profile) != 0) {
        QBLOG(CLI_FIREWALL_MANAGER, INFO, "Unable to get policy, aborting.");
        return nullptr;
    }
    if (FirewallOpenPorts::stepResult(FirewallStep::List) != 0) {
        QBLOG(CLI_FIREWALL_MANAGER, WARN, "Unable to get the list of open ports, aborting.");
        return nullptr;
    }
    QBLOG(CLI_FIREWALL_MANAGER, INFO, "Successfully got open ports list.");
    return std::make_unique<FirewallOpenPorts>(
        qbplatform::RegistryStore(qbplatform::RegistryStore::defaultRoot()));
}

void CLIFirewallManager::clearOldPorts(const FirewallOpenPorts& openPorts) {
    std::vector<FirewallPort> entries;
    // On failure nothing is removed and the flag keeps its value; setPorts, which gets no result
    // from here, still goes on to add its ports.
    const int error = openPorts.enumerate(entries);
    if (error != 0) {
        QBLOG(CLI_FIREWALL_MANAGER, WARN, "Failure enumerating ports: ", error);
        if (error == EACCES || error == EPERM) {
            QBLOG(CLI_FIREWALL_MANAGER, INFO, "No permissions to enumerate open port list.");
        } else if (error == ENOMEM) {
            QBLOG(CLI_FIREWALL_MANAGER, WARN, "Not enough memory to enumerate ports.");
        } else if (error == EFAULT) {
            QBLOG(CLI_FIREWALL_MANAGER, WARN, "Couldn't get port list cause we passed in a bad pointer.");
        } else {
            QBLOG(CLI_FIREWALL_MANAGER, INFO,
                  "Getting list of ports failed for some exceptional reason: ", error);
        }
        return;
    }
    const std::string name = entryName();
    // Keyed by port: a later entry with the same port replaces the protocol noted before,
    // so of two entries that share a port only one goes in one pass.
    std::map<int, int> closing;
    for (const FirewallPort& entry : entries) {
        QBLOG(CLI_FIREWALL_MANAGER, INFO, "Next port to close via enumerator.");
        QBLOG(CLI_FIREWALL_MANAGER, TRACE, "Firewall search lengths:", entry.name.size(), ", ", name.size());
        QBLOG(CLI_FIREWALL_MANAGER, TRACE, "Firewall search - found '", QBUtf8Cut(entry.name, 255), "'");
        if (entry.name == name) {
            closing[entry.port] = entry.protocol;
            QBLOG(CLI_FIREWALL_MANAGER, INFO, "Adding port ", entry.port, " to closing list.");
        } else {
            QBLOG(CLI_FIREWALL_MANAGER, INFO, "Skipping port with non-matching name.");
        }
    }
    for (const auto& [port, protocol] : closing) {
        if (openPorts.remove(port, protocol) == 0) {
            QBLOG(CLI_FIREWALL_MANAGER, INFO, "Removed port #", port, " from firewall rules.");
        } else {
            QBLOG(CLI_FIREWALL_MANAGER, INFO, "Unable to remove port #", port, " from firewall rules.");
        }
    }
    // Cleared even when a removal above failed; only setPorts makes it true again, after its
    // additions.
    s_portsAdded = false;
}

bool CLIFirewallManager::addPort(const std::string& name, const FirewallOpenPorts& openPorts, int protocol,
                                 int port) {
    if (openPorts.add(FirewallPort{name, protocol, port}) != 0) {
        QBLOG(CLI_FIREWALL_MANAGER, INFO, "Unable to add port #", port, " to firewall, aborting.");
        return false;
    }
    QBLOG(CLI_FIREWALL_MANAGER, INFO, "Added port #", port, " to firewall");
    return true;
}

void CLIFirewallManager::setPorts(int qbpPort) {
    const std::unique_ptr<FirewallOpenPorts> openPorts = getFwOpenPorts();
    if (!openPorts) {
        QBLOG(CLI_FIREWALL_MANAGER, INFO, "Couldn't get firewall port list, not settings ports.");
        // The ports asked for now were not added, whatever an earlier call did: the caller
        // retries while the flag is false.
        s_portsAdded = false;
        return;
    }
    // Has to come before the additions, because it matches by name and would take the new entries
    // out again. It also drops the port of an earlier call: after a change from 3000 to 3001, the
    // entry for 3000 goes.
    clearOldPorts(*openPorts);
    const std::string name = entryName();
    // Both results are stored before they are combined, because && on the calls themselves would
    // skip UDP after a failed TCP. If only one succeeds the flag becomes false, and the next
    // setPorts removes that entry before adding both again.
    const bool tcp = addPort(name, *openPorts, qbplatform::FIREWALL_PROTOCOL_TCP, qbpPort);
    const bool udp = addPort(name, *openPorts, qbplatform::FIREWALL_PROTOCOL_UDP, UDP_PORT);
    s_portsAdded = tcp && udp;
}

// Without the list the flag keeps its value, unlike in setPorts, since no entry was touched.
void CLIFirewallManager::clearPorts() {
    const std::unique_ptr<FirewallOpenPorts> openPorts = getFwOpenPorts();
    if (!openPorts) {
        QBLOG(CLI_FIREWALL_MANAGER, INFO, "Couldn't get firewall port list, not clearing ports.");
        return;
    }
    clearOldPorts(*openPorts);
}
