// The firewall stand-in: the globally open ports of the firewall's current profile, kept as
// values of one key of the registry store and never touching the machine's real firewall.
//
// The collection is the values of HKLM
// "SYSTEM\CurrentControlSet\Services\SharedAccess\Parameters\FirewallPolicy\StandardProfile\GloballyOpenPorts\List",
// one value per entry, named "<port>:<TCP|UDP>" with the text "<port>:<TCP|UDP>:*:Enabled:<name>".
// Adding an entry with the port and protocol of an existing one replaces it. Every operation
// returns 0 or an errno value and otherwise reports success.
//
// Reaching the collection takes the steps the firewall's own interfaces take (manager,
// policy, profile, list); a process-wide test seam, FirewallSetFailure, makes any step or
// operation fail with a chosen error. A value owns nothing but its store's root folder; one
// instance belongs to one thread, the store serializes writers across threads and processes.
#pragma once

#include <string>
#include <vector>

#include "QBPlatformRegistryStore.h"

namespace qbplatform {

constexpr int FIREWALL_PROTOCOL_TCP = 6;
constexpr int FIREWALL_PROTOCOL_UDP = 17;

// The steps and operations the test seam can make fail.
enum class FirewallStep { Manager, Policy, Profile, List, Enumerate, Add, Remove, Count };

struct FirewallPort {
    std::string name;
    int protocol = FIREWALL_PROTOCOL_TCP;
    int port = 0;
};

class FirewallOpenPorts {
public:
    static const char* const LIST_KEY;

    explicit FirewallOpenPorts(RegistryStore store);

    // The entries in no particular order; values that are not entries are left out.
    int enumerate(std::vector<FirewallPort>& ports) const;
    // Protocol TCP or UDP (else EINVAL), port 1-65535 (else EINVAL).
    int add(const FirewallPort& entry) const;
    // ENOENT when no entry has that port and protocol.
    int remove(int port, int protocol) const;

    // 0, or the error the test seam set for the step (and the protocol, for add and remove).
    static int stepResult(FirewallStep step, int protocol = 0);

private:
    RegistryStore m_store;
};

// Test seam: the step fails with the error from now on (0 makes it succeed again); with a
// protocol, only additions and removals of that protocol fail.
void FirewallSetFailure(FirewallStep step, int error, int protocol = 0);
void FirewallClearFailures();

}  // namespace qbplatform
