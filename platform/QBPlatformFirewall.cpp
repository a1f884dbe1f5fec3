/*
 * Keeps the list of open ports as string values under one registry key. add and remove build the
 * value name from port and protocol in the same way, so they address the same value, and enumerate
 * parses the texts back into FirewallPort entries. Each of the three first asks stepResult, which
 * returns an error planted by FirewallSetFailure, before it touches the store. Planted errors are
 * shared by the whole process and last until they are replaced or cleared.
 */
#include "QBPlatformFirewall.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace qbplatform {

namespace {

// Indexed by step. Static storage starts at zero, which means no planted error here and no limit
// to one protocol in the array below.
std::atomic<int> g_failures[static_cast<size_t>(FirewallStep::Count)];
std::atomic<int> g_failureProtocols[static_cast<size_t>(FirewallStep::Count)];

const char* protocolText(int protocol) {
    if (protocol == FIREWALL_PROTOCOL_TCP) {
        return "TCP";
    }
    if (protocol == FIREWALL_PROTOCOL_UDP) {
        return "UDP";
    }
    return nullptr;
}

std::string valueName(int port, const char* protocol) {
    return std::to_string(port) + ":" + protocol;
}

bool parsePort(const std::string& text, int& port) {
    // At most five digits keep value at 99999 or below, so the int cannot overflow before the
    // range test.
    if (text.empty() || text.size() > 5) {
        return false;
    }
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) {
        return false;
    }
    port = value;
    return true;
}

// "<port>:<TCP|UDP>:*:Enabled:<name>"; the name may itself hold colons.
bool parseEntry(const std::string& text, FirewallPort& entry) {
    size_t fields[4];
    size_t from = 0;
    // In "8080:TCP:*:Enabled:My: app" the colons found are at 4, 8, 10 and 18, so the protocol is
    // the 3 characters from 5 and the name is the rest from 19, its own colon included.
    for (size_t& field : fields) {
        field = text.find(':', from);
        if (field == std::string::npos) {
            return false;
        }
        from = field + 1;
    }
    const std::string protocol = text.substr(fields[0] + 1, fields[1] - fields[0] - 1);
    if (protocol == "TCP") {
        entry.protocol = FIREWALL_PROTOCOL_TCP;
    } else if (protocol == "UDP") {
        entry.protocol = FIREWALL_PROTOCOL_UDP;
    } else {
        return false;
    }
    entry.name = text.substr(fields[3] + 1);
    return parsePort(text.substr(0, fields[0]), entry.port);
}

}  // namespace

const char* const FirewallOpenPorts::LIST_KEY =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\StandardProfile\\"
    "GloballyOpenPorts\\List";

FirewallOpenPorts::FirewallOpenPorts(RegistryStore store) : m_store(std::move(store)) {}

int FirewallOpenPorts::stepResult(FirewallStep step, int protocol) {
    const size_t index = static_cast<size_t>(step);
    const int onlyFor = g_failureProtocols[index].load();
    return onlyFor == 0 || onlyFor == protocol ? g_failures[index].load() : 0;
}

int FirewallOpenPorts::enumerate(std::vector<FirewallPort>& ports) const {
    ports.clear();
    if (int error = stepResult(FirewallStep::Enumerate)) {
        return error;
    }
    std::vector<RegistryEntry> values;
    const int error = m_store.listValues(RegistryHive::LocalMachine, LIST_KEY, values);
    if (error == ENOENT) {
        return 0;  // nothing was ever opened
    }
    if (error != 0) {
        return error;
    }
    for (const RegistryEntry& value : values) {
        FirewallPort entry;
        // Values of another type or shape are skipped without an error; entry is new in each
        // round, so fields set by a failed parse do not carry over.
        if (value.value.type == RegistryValue::Type::String && parseEntry(value.value.text, entry)) {
            ports.push_back(std::move(entry));
        }
    }
    return 0;
}

int FirewallOpenPorts::add(const FirewallPort& entry) const {
    if (int error = stepResult(FirewallStep::Add, entry.protocol)) {
        return error;
    }
    const char* protocol = protocolText(entry.protocol);
    if (protocol == nullptr || entry.port < 1 || entry.port > 65535) {
        return EINVAL;
    }
    const std::string name = valueName(entry.port, protocol);
    // Port 8080 over TCP gives the name "8080:TCP" and a text that begins with the same two
    // fields, as parseEntry expects.
    return m_store.setValue(RegistryHive::LocalMachine, LIST_KEY, name,
                            RegistryValue::string(name + ":*:Enabled:" + entry.name));
}

int FirewallOpenPorts::remove(int port, int protocol) const {
    if (int error = stepResult(FirewallStep::Remove, protocol)) {
        return error;
    }
    const char* text = protocolText(protocol);
    if (text == nullptr) {
        return EINVAL;
    }
    return m_store.deleteValue(RegistryHive::LocalMachine, LIST_KEY, valueName(port, text));
}

void FirewallSetFailure(FirewallStep step, int error, int protocol) {
    g_failureProtocols[static_cast<size_t>(step)].store(protocol);
    g_failures[static_cast<size_t>(step)].store(error);
}

void FirewallClearFailures() {
    for (size_t i = 0; i < static_cast<size_t>(FirewallStep::Count); ++i) {
        // The error goes first: were the protocol cleared first, an error planted for one protocol
        // would briefly apply to all.
        g_failures[i].store(0);
        g_failureProtocols[i].store(0);
    }
}

}  // namespace qbplatform
