#include "CLIOwnApiPorts.h"

#include "CLIGlobalData.h"

QBNetRefusedPorts CLIOwnApiPorts::refused(const CLIGlobalData& globalData) {
    const int64_t port = globalData.calc64(CLIGlobalData::PROXY_PORT);
    if (port <= 0 || port > 65535) {
        return QBNetRefusedPorts();
    }
    return QBNetRefusedPorts(static_cast<int>(port), COUNT);
}
