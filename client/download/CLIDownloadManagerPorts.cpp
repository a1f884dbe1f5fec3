// The engine's listening ports: the QBP port (TCP, for peers' QBP connections) and the Mega port
// (UDP, for Fennic connections and the NAT detection). Each is open while the client is logged in
// to the control plane, and stays open while offline only as long as a download is open; the
// firewall entries and the client-wide values follow the QBP port, and the Mega port's public
// address goes to the control plane as soon as the NAT detection knows it.
#include <algorithm>
#include <memory>
#include <string>

#include "CLIAddReason.h"
#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManagerFile.h"
#include "CLIFirewallManager.h"
#include "CLIGlobalData.h"
#include "CLIMegaPort.h"
#include "CLIMegaSocket.h"
#include "CLIPconnPeer.h"
#include "CLIPersistentConnectionPool.h"
#include "CLISharedData.h"
#include "CLISource.h"
#include "CLIStun.h"
#include "QBCheck.h"
#include "QBData.h"
#include "QBLog.h"
#include "QBNetAddress.h"
#include "QBNetEventSet.h"
#include "QBNetTcpPort.h"

namespace {

constexpr int64_t MAX_QBP_PORT_RETRY_USEC = 3600000000LL;
constexpr const char* FIREWALL_CLOSED = "QBP/1.0 CLI_CN_FIREWALLSTATUS\r\nPort4:0\r\nFW4:true\r\n\r\n";

// No address, or the placeholder of a client that has none yet.
bool hasIpAddress(const std::string& ipAddress) {
    return !ipAddress.empty() && ipAddress != "0.0.0.0";
}

}  // namespace

void CLIDownloadManager::handleQbpPort() {
    const bool disabled = CLIConfig::disableqbpport.test(_config);
    bool wanted = !disabled;
    if (wanted && !_globalData.test(CLIGlobalData::CONNECTED_TO_CN)) {
        if (_qbpPort == nullptr) {
            // Never opened while offline.
            _globalData.setBool(CLIGlobalData::UPNP_FINISHED, true);
            return;
        }
        // An open port stays open while downloads are open.
        wanted = !_cidURLFileMap.empty();
    }
    if (wanted) {
        if (_qbpPort == nullptr) {
            if (_qbpPortRetryTimer.checkAndRestart()) {
                openQbpPort();
            }
        } else if (!CLIFirewallManager::portsAdded()) {
            CLIFirewallManager::setPorts(static_cast<int>(_globalData.calc64(CLIGlobalData::QBP_PORT)));
        }
        return;
    }
    if (_qbpPort != nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO,
              disabled ? "Closing QBP port due to configuration" : "Closing QBP port due to being offline");
        closeQbpPort();
    }
    _globalData.setBool(CLIGlobalData::UPNP_FINISHED, true);
}

void CLIDownloadManager::openQbpPort() {
    if (_qbpPort != nullptr) {
        return;
    }
    if (!hasIpAddress(_globalData.getString(CLIGlobalData::IP_ADDRESS))) {
        return;
    }
    const std::string everyInterface = QBMakeHostPort("0.0.0.0", 0);
    _qbpPort = _openQbpPort ? _openQbpPort(everyInterface) : QBNetTcpPortOpen(everyInterface);
    if (_qbpPort == nullptr) {
        _qbpPortRetryTimer.duration = std::min(_qbpPortRetryTimer.duration * 2, MAX_QBP_PORT_RETRY_USEC);
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Unable to open QBP port, will try again in ",
              _qbpPortRetryTimer.getRemainingUsec() / 1000000, "s.");
        return;
    }
    const std::string localHost = QBNetTcpPortGetLocalHost(_qbpPort);
    QBASSERT(CLI_DOWNLOAD_MANAGER, (_qbpPortEntry = QBNetEventSetAddTCPPortEntry(_eventSet, _qbpPort)));
    const int port = QBGetPortFromHostPort(localHost);
    _globalData.setInt64(CLIGlobalData::QBP_PORT, port);
    CLIFirewallManager::setPorts(port);
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Opened QBP port '", localHost, "'");
}

void CLIDownloadManager::closeQbpPort() {
    if (_qbpPort == nullptr) {
        return;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Closing QBP port...");
    CLIFirewallManager::clearPorts();
    _releaseQbpPort();
    _globalData.erase(CLIGlobalData::QBP_PORT);
    if (_globalData.test(CLIGlobalData::CONNECTED_TO_CN)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Notifying the CN that we've closed our QBP port.");
        _sharedData.enqueue(CLISharedData::ONLINE_MANAGER_QUEUE, FIREWALL_CLOSED);
    } else {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Offline, so not notifying CN about closing QBP port");
    }
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Closed QBP port");
}

void CLIDownloadManager::_releaseQbpPort() {
    if (_qbpPortEntry != nullptr) {
        // Also keeps a later event of this pass from reaching the closed port.
        removeTCPSocketEntry(_qbpPortEntry);
        _qbpPortEntry = nullptr;
    }
    QBNetTcpPortClose(_qbpPort);
    _qbpPort = nullptr;
}

void CLIDownloadManager::handleMegaPort() {
    const bool enabled = CLIConfig::enablemega.test(_config);
    bool wanted = enabled;
    if (wanted && !_globalData.test(CLIGlobalData::CONNECTED_TO_CN)) {
        if (m_megaPort == nullptr) {
            _globalData.setBool(CLIGlobalData::MEGA_FINISHED, true);
            return;
        }
        wanted = !_cidURLFileMap.empty();
    }
    if (wanted) {
        if (m_megaPort == nullptr) {
            // No back-off here: the port object retries its own socket, and the next update
            // tries again when the address was missing.
            openMegaPort();
        }
        return;
    }
    if (m_megaPort != nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO,
              enabled ? "Closing Mega port due to being offline" : "Closing Mega port due to configuration");
        closeMegaPort();
    }
    _globalData.setBool(CLIGlobalData::MEGA_FINISHED, true);
}

void CLIDownloadManager::openMegaPort() {
    QBASSERT(CLI_DOWNLOAD_MANAGER, m_megaPort == NULL);
    const std::string ipAddress = _globalData.getString(CLIGlobalData::IP_ADDRESS);
    if (!hasIpAddress(ipAddress)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Global IP address not set, so not opening Mega port");
        return;
    }
    m_megaPort = new CLIMegaPort(_config);
    _stun->start(m_megaPort);
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Enabled Mega on '", ipAddress, "'");
}

void CLIDownloadManager::closeMegaPort() {
    if (m_megaPort == nullptr) {
        return;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Closing Mega port...");
    _endMegaConnections();
    m_megaPort->updateEventSet(_eventSet, true);
    delete m_megaPort;
    m_megaPort = nullptr;
    _stun->stop();
    _globalData.erase(CLIGlobalData::MEGA_ADDRESS);
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Closed Mega port");
}

void CLIDownloadManager::_endMegaConnections() {
    // A source that ends may save its connection into the pool, and a pooled connection in the
    // middle of a switch may go on as a File's source: look again until no socket has an owner.
    for (int round = 0; round < 4; ++round) {
        bool owned = false;
        for (const CLIMegaPort::SocketInfo& info : m_megaPort->getSockets()) {
            // Read afresh: ending one connection may end or hand on another.
            Peer* owner = info.socket->getOwner();
            if (owner == nullptr) {
                continue;
            }
            owned = true;
            Source* source = dynamic_cast<Source*>(owner);
            File* file = source != nullptr ? dynamic_cast<File*>(source->getFile()) : nullptr;
            if (file != nullptr) {
                QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Closing source '", source->getDescription(), "' of '",
                      file->getUrl(), "' with the Mega port.");
                file->closeSource(false, source);
            } else if (auto* pooled = dynamic_cast<CLIPersistentConnectionPool::PconnPeer*>(owner);
                       pooled != nullptr && _pool != nullptr) {
                _pool->onClose(pooled);
            } else {
                // Nothing this engine knows of: the connection loses its socket.
                info.socket->setOwner(nullptr);
            }
        }
        if (!owned) {
            return;
        }
    }
    QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Mega connections still running as the Mega port closes.");
}

void CLIDownloadManager::sendMegaAddressToCn() {
    if (!_globalData.test(CLIGlobalData::CONNECTED_TO_CN)) {
        _globalData.setBool(CLIGlobalData::MEGA_FINISHED, true);
        return;
    }
    const std::string& address = _stun->getMegaAddress();
    if (address.empty()) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Mega address not set");
        _globalData.setBool(CLIGlobalData::MEGA_FINISHED, true);
        return;
    }
    QBData message("QBP/1.0 CLI_CN_SETADDRESS");
    message.setValue("Address", address);
    _sharedData.enqueue(CLISharedData::ONLINE_MANAGER_QUEUE, message.serialize());
    _globalData.setBool(CLIGlobalData::MEGA_FINISHED, true);
    if (_globalData.test(CLIGlobalData::UPNP_FINISHED)) {
        _addFiles(AddReason::SET_ADDRESS, std::string(), 0, -1);
    }
}

void CLIDownloadManager::closeMegaSocket(ICLIMegaSocket* s) {
    QBASSERT(CLI_DOWNLOAD_MANAGER, s);
    if (m_megaPort == nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "No megaport, can't close mega socket");
        return;
    }
    m_megaPort->closeSocket(static_cast<CLIMegaSocket*>(s));
}
