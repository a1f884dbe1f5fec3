// The online manager's one connection to a CN: opening it at a random CNHostList entry when
// the reconnect timer allows, the back-off after a loss, and logging off.
#include <algorithm>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIControlPlaneConnection.h"
#include "CLIGlobalData.h"
#include "CLIJitter.h"
#include "CLIOnlineManager.h"
#include "CLIProxyManager.h"
#include "CLIUPnPRequest.h"
#include "QBData.h"
#include "QBDelete.h"
#include "QBHttpBroker.h"
#include "QBLog.h"
#include "QBNetTcpSocket.h"
#include "QBTimeClock.h"

namespace {

constexpr const char* LOOPBACK_ADDRESS = "127.0.0.1";

}  // namespace

void CLIOnlineManager::_createCNSocket() {
    ++m_connectCalls;
    std::vector<std::string> hosts;
    CLIConfig::stringVectorFromJsonArray(m_configuration, CLIConfig::CNHostList, hosts);
    if (hosts.empty()) {
        if (m_noticeTimer.checkAndRestart()) {
            QBLOG(CLI_ONLINE_MANAGER, WARN, "Not connecting to the CN because CNHostList is empty.");
        }
        return;
    }
    _checkLocalAddresses();
    // A machine without a network address does not try, unless the CN is on this machine.
    const bool reachable =
        hosts.front().find(LOOPBACK_ADDRESS) != std::string::npos || !m_localAddresses.empty();
    if (!reachable || !m_reconnectTimer.isExpired()) {
        return;
    }
    if (m_connectCalls % 4 == 0) {
        _refreshProxy();
    }
    const size_t skip = static_cast<size_t>(static_cast<unsigned>(m_random())) % hosts.size();
    if (hosts[skip].empty()) {
        // Nothing to connect to this time; another draw may pick a usable entry.
        if (m_noticeTimer.checkAndRestart()) {
            QBLOG(CLI_ONLINE_MANAGER, WARN, "Not connecting to the CN because CNHostList entry ", skip,
                  " is empty.");
        }
        return;
    }

    m_globalData.erase(CLIGlobalData::QBP_WAS_OPEN);
    m_cnSocket = new CLIControlPlaneConnection(hosts[skip], m_sslContext, m_proxyManager);
    if (m_cnSocket->getSocket() != nullptr) {
        QBNetTcpSocketDisableNagle(m_cnSocket->getSocket());
    }
    m_loginSent = false;
    m_globalData.setBool(CLIGlobalData::MEGA_FINISHED, false);
    m_globalData.setBool(CLIGlobalData::UPNP_FINISHED, false);
    m_portMappingTimer.start = 0;
}

void CLIOnlineManager::_checkLocalAddresses() {
    if (!m_addressTimer.checkAndRestart()) {
        return;
    }
    std::vector<std::string> listed;
    m_listAddresses(listed);
    std::set<std::string> addresses(listed.begin(), listed.end());
    addresses.erase(LOOPBACK_ADDRESS);
    if (addresses != m_localAddresses) {
        if (m_proxyManager != nullptr && m_proxyManager->refreshProxyServer()) {
            m_connectCalls = 0;
        }
        QBLOG(CLI_ONLINE_MANAGER, INFO,
              "A local IP address changed, resetting CN reconnection stopwatch to attempt reconnect to the "
              "CN.");
        m_reconnectTimer.start = 0;
        m_reconnectTimer.duration = RECONNECT_SOON_USEC;
    }
    m_localAddresses = std::move(addresses);
}

void CLIOnlineManager::_refreshProxy() {
    if (m_proxyManager != nullptr) {
        m_proxyManager->refreshProxyServer();
    }
}

int64_t CLIOnlineManager::nextBackoffUsec(int64_t previousUsec, int draw, int64_t maxCnReconSec) {
    // A cap of 0 would make a duration that never expires: after one loss the client would
    // never try again. The longest cap keeps the arithmetic inside 64 bits.
    const int64_t cap =
        std::max(RECONNECT_SOON_USEC, std::min(maxCnReconSec, CLI_REFRESH_PERIOD_BOUND_SEC) * 1000000);
    const int64_t previous = std::clamp<int64_t>(previousUsec, 0, cap);
    const int64_t grown = previous * 3 / 2 + static_cast<int64_t>(static_cast<unsigned>(draw) % 1000) * 1000;
    return std::min(cap, grown);
}

void CLIOnlineManager::_handleCNSocketClosed() {
    m_reconnectTimer.duration = nextBackoffUsec(m_reconnectTimer.duration, m_random(),
                                                CLIConfig::MaxCnReconSec.calc64(m_configuration));
    m_reconnectTimer.restart();
    if (m_globalData.test(CLIGlobalData::CONNECTED_TO_CN)) {
        QBLOG(CLI_ONLINE_MANAGER, INFO, "Was online and connected to ", m_cnSocket->getDestination(),
              ", but lost connection.");
    }
    _closeCNSocket();
}

void CLIOnlineManager::_closeCNSocket() {
    m_globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, false);
    QBDelete(m_cnSocket);
}

void CLIOnlineManager::_clean() {
    QBDelete(m_confDownload);
    if (m_cnSocket != nullptr) {
        QBLOG(CLI_ONLINE_MANAGER, INFO, "Logging off CN");
        m_cnSocket->send(QBData(LOGOFF_MESSAGE).serialize());
        // Takes in what the CN already sent: a socket closed with unread data is reset, and
        // the reset can cost the CN the log-off message.
        m_cnSocket->update();
    }
    _closeCNSocket();
    if (m_stunSocket != nullptr) {
        QBLOG(CLI_ONLINE_MANAGER, INFO, "Disconnecting from STUN server");
        QBDelete(m_stunSocket);
    }
    QBDelete(_upnpRequest);
}

bool CLIOnlineManager::_isCnReady() {
    return m_cnSocket != nullptr && m_cnSocket->update() && m_globalData.test(CLIGlobalData::CONNECTED_TO_CN);
}
