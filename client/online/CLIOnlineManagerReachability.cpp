// The online manager's reachability check: a port mapping at the gateway on the first online
// pass of every CN connection and every 3 h after, then a request to a NAT-discovery server
// to connect back to the QBP port; the probe that arrives there sets qbpOpen. The check
// concludes after 10 s or once the probe arrived. Online-manager thread, under its lock.
#include <string>
#include <vector>

#include "CLIControlPlaneConnection.h"
#include "CLIGlobalData.h"
#include "CLIOnlineManager.h"
#include "CLIProxyManager.h"
#include "CLISharedData.h"
#include "CLIUPnPRequest.h"
#include "QBData.h"
#include "QBDelete.h"
#include "QBLog.h"
#include "QBNetAddress.h"
#include "QBNetTcpSocket.h"
#include "QBString.h"

namespace {

// Works as a state machine that _handleUPnP advances a step per call without waiting. The state
// lies in _upnpRequest, set while a mapping runs, and in m_firewallCheckTimer, whose nonzero
// duration means that a check awaits its probe. The end of a mapping, or the lack of a gateway,
// leads to _requestFirewallCheck; the probe or the timeout leads to _concludeFirewallCheck, which
// resets the timer. A mapping in progress holds back the conclusion.
constexpr int64_t FIREWALL_CHECK_USEC = 10000000;

}  // namespace

void CLIOnlineManager::_handleUPnP() {
    const int64_t port = m_globalData.calc64(CLIGlobalData::QBP_PORT);
    const std::string address = m_cnSocket->getConnectionAddress();
    bool mappingEnded = false;
    // No second request starts while one is running, and without a port or a connection address
    // there is nothing to map. The timer is not restarted in those cases, so the mapping starts as
    // soon as they are resolved.
    if (_upnpRequest == nullptr && m_portMappingTimer.isExpired() && port != 0 && !address.empty()) {
        std::string host;
        int hostPort = 0;
        // An address that does not split into host and port is used whole as the host.
        if (!QBSplitHost(address, host, hostPort) || host.empty()) {
            host = address;
        }
        std::string gateway;
        const bool haveGateway =
            CLIUPnPRequest::gatewayFromEnvironment(gateway) || QBNetGetGatewayIp(host, gateway);
        // Clears the results of the previous mapping, also when no gateway is found and no request
        // follows.
        m_globalData.setBool(CLIGlobalData::UPNP_AVAILABLE, false);
        m_globalData.setBool(CLIGlobalData::UPNP_SUCCEEDED, false);
        // Restarted before the gateway result is used, so a machine without a gateway also waits a
        // full period before the next attempt.
        m_portMappingTimer.restart();
        if (haveGateway && !gateway.empty()) {
            QBLOG(CLI_ONLINE_MANAGER, INFO, "Updating port mapping for gateway '", gateway, "', share port #",
                  port);
            const std::string local = QBNetTcpSocketGetLocalIpAddress(m_cnSocket->getSocket());
            _upnpRequest = new CLIUPnPRequest(&m_globalData, local, gateway, static_cast<int>(port),
                                              CLIUPnPRequest::ssdpTargetFromEnvironment(),
                                              CLIUPnPRequest::ssdpPortFromEnvironment());
        } else {
            // Without a gateway (a CN on this machine, for one) there is nobody to ask, and a
            // search would only go out to the network: go straight on to the check.
            QBLOG(CLI_ONLINE_MANAGER, INFO, "Not updating port mapping for share port #", port,
                  ": no gateway for '", host, "'.");
            mappingEnded = true;
        }
    }
    // A true result means the request has ended, whether the mapping worked or not. The check
    // follows in both cases, as the port may be reachable without a mapping.
    if (_upnpRequest != nullptr && _upnpRequest->update()) {
        QBDeleteOrDie(_upnpRequest);
        mappingEnded = true;
    }
    if (mappingEnded) {
        // Read again here, because the port may have been closed while the mapping was running.
        if (m_globalData.calc64(CLIGlobalData::QBP_PORT) != 0) {
            QBLOG(CLI_ONLINE_MANAGER, INFO, "Sending STUN server a CLI_STUN_FIREWALLCHECK message.");
            _requestFirewallCheck();
            m_firewallCheckTimer.duration = FIREWALL_CHECK_USEC;
            m_firewallCheckTimer.restart();
        } else {
            QBLOG(
                CLI_ONLINE_MANAGER, INFO,
                "Not sending STUN server a CLI_STUN_FIREWALLCHECK message because the port has been closed.");
        }
        // Has to come before the test below: a value left from an earlier check would otherwise
        // conclude the new one at once, without a probe.
        m_globalData.setBool(CLIGlobalData::QBP_OPEN, false);
    }
    if (m_firewallCheckTimer.duration != 0 && _upnpRequest == nullptr &&
        (m_firewallCheckTimer.isExpired() || m_globalData.test(CLIGlobalData::QBP_OPEN))) {
        _concludeFirewallCheck();
    }
}

// Runs once per check, since it sets the timer's duration to 0 and _handleUPnP tests for that.
void CLIOnlineManager::_concludeFirewallCheck() {
    // Read once, so that the log line and the stored flag rest on the same value.
    const bool open = m_globalData.test(CLIGlobalData::QBP_OPEN);
    if (m_globalData.test(CLIGlobalData::QBP_WAS_OPEN) && !open) {
        QBLOG(CLI_ONLINE_MANAGER, INFO, "Connectivity changed from accessable to non-accessable!");
    }
    if (!open) {
        m_globalData.setBool(CLIGlobalData::QBP_WAS_OPEN, false);
    }
    const std::string proxy = m_proxyManager != nullptr ? m_proxyManager->getProxyServer() : std::string();
    if (m_cnSocket->isProxied()) {
        QBLOG(CLI_ONLINE_MANAGER, INFO, "Successfully connected to CN through proxy '", proxy, "'.");
    } else if (!proxy.empty()) {
        QBLOG(CLI_ONLINE_MANAGER, INFO, "Successfully connected to CN, NOT through proxy '", proxy, "'.");
    }
    m_firewallCheckTimer.duration = 0;
    m_globalData.setBool(CLIGlobalData::UPNP_FINISHED, true);
    // The files are added again when both checks have finished. UPNP_FINISHED was set just above,
    // so the other flag is the one left to test.
    if (m_globalData.test(CLIGlobalData::MEGA_FINISHED)) {
        QBData command("ADDALLFILES");
        command.setValue("AddReason", "QBP_GATEWAY");
        m_sharedData.enqueue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, command.serialize());
    }
}

// Each way out without a request is harmless for the sequence: the caller starts the timer
// regardless, and the check then concludes after the timeout.
void CLIOnlineManager::_requestFirewallCheck() {
    const CLIIterativeHostResolver::HostSet& servers = m_hostResolver.getResolvedSet();
    if (servers.empty()) {
        QBLOG(CLI_ONLINE_MANAGER, WARN, "STUN host list is empty.");
        return;
    }
    auto entry = servers.begin();
    // Picks a random server to spread the load. With 3 servers a draw of 7 gives index 1; the
    // unsigned cast keeps a negative draw from producing a negative index.
    std::advance(entry, static_cast<size_t>(static_cast<unsigned>(m_random())) % servers.size());
    const std::string host = *entry;
    if (host.empty()) {
        QBLOG(CLI_ONLINE_MANAGER, WARN, "Host is empty.  Full STUN host list: [",
              QBComposeList(servers, ", "), "].");
        return;
    }
    QBLOG(CLI_ONLINE_MANAGER, INFO, "Connecting to STUN server at '", host, "'");
    m_globalData.erase(CLIGlobalData::QBP_WAS_OPEN);
    // Drops the connection of the previous check, so one is held at a time.
    QBDelete(m_stunSocket);
    // Kept in a member because sending may take further passes after this method returns.
    m_stunSocket = new CLIControlPlaneConnection(host, nullptr, nullptr);
    m_stunSocket->setDiscardReceived(true);  // the answer is the probe on the QBP port
    if (m_stunSocket->getSocket() != nullptr) {
        QBNetTcpSocketDisableNagle(m_stunSocket->getSocket());
    }
    m_stunSocket->send(
        "QBP/1.0 CLI_STUN_FIREWALLCHECK\r\nGUID:" + m_globalData.getString(CLIGlobalData::GUID) +
        "\r\nPort4:" + QBToString(m_globalData.calc64(CLIGlobalData::QBP_PORT)) + "\r\n\r\n");
    // A false result means the connection is of no more use, so it is dropped at once.
    if (!m_stunSocket->update()) {
        QBDelete(m_stunSocket);
    }
}
