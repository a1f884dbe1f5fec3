// The online manager's command queue: entries posted by other threads, and the messages it
// hands to the CN on their behalf.
#include <string>

#include "CLIControlPlaneConnection.h"
#include "CLIGlobalData.h"
#include "CLIOnlineManager.h"
#include "CLISharedData.h"
#include "QBData.h"
#include "QBLog.h"
#include "QBString.h"

namespace {

constexpr const char* QBP_PREFIX = "QBP/1.0 ";
constexpr const char* CLI_CN_INSTALL = "CLI_CN_INSTALL";
constexpr const char* CLI_CN_UNINSTALL = "CLI_CN_UNINSTALL";
constexpr const char* DISCONNECT = "DISCONNECT";
constexpr const char* REMOVEFILE = "REMOVEFILE";
constexpr const char* DOWNLOADCLIENTINI = "DOWNLOADCLIENTINI";
constexpr const char* DLSTAT = "DLSTAT";
constexpr const char* EULASTATUS = "EULASTATUS";

}  // namespace

bool CLIOnlineManager::sendMessageToCn(const QBData& message, const std::string& text) {
    if (!_isCnReady()) {
        QBLOG(CLI_ONLINE_MANAGER, INFO, "Unable to send '", message.getMethod(),
              "' to CN because not connected, ignoring.");
        return false;
    }
    QBLOG(CLI_ONLINE_MANAGER, INFO, "Sending '", message.getMethod(), "' to CN");
    m_cnSocket->send(text);
    return true;
}

void CLIOnlineManager::_handlePendingCommands() {
    if (_isCnReady()) {
        _moveOnlineOnlyCommands();
        _sendScheduledCommands();
    }
    std::string text;
    while (m_sharedData.dequeue(CLISharedData::ONLINE_MANAGER_QUEUE, text)) {
        _handleCommand(text);
    }
    _returnUndeliveredOnlineOnlyCommands();
}

void CLIOnlineManager::_moveOnlineOnlyCommands() {
    const size_t count = m_globalData.onlineOnlyCommandListSize();
    if (count == 0) {
        return;
    }
    QBLOG(CLI_ONLINE_MANAGER, INFO, "Sending ", count, " online-only messages to CN");
    for (std::string text = m_globalData.onlineOnlyCommandListPopFront(); !text.empty();
         text = m_globalData.onlineOnlyCommandListPopFront()) {
        m_movedOnlineOnly.push_back(text);
        m_sharedData.enqueue(CLISharedData::ONLINE_MANAGER_QUEUE, text);
    }
}

void CLIOnlineManager::_returnUndeliveredOnlineOnlyCommands() {
    // Newest first, so that the list ends up in its old order.
    for (auto text = m_undeliveredOnlineOnly.rbegin(); text != m_undeliveredOnlineOnly.rend(); ++text) {
        m_globalData.onlineOnlyCommandListPushFront(*text);
    }
    m_undeliveredOnlineOnly.clear();
    m_movedOnlineOnly.clear();
}

void CLIOnlineManager::_handleCommand(const std::string& text) {
    // The moved texts follow whatever was queued before them, in their order.
    const bool fromOnlineOnlyList = !m_movedOnlineOnly.empty() && m_movedOnlineOnly.front() == text;
    if (fromOnlineOnlyList) {
        m_movedOnlineOnly.pop_front();
    }
    QBData message;
    if (message.deserialize(text, false) == 0) {
        QBLOG(CLI_ONLINE_MANAGER, WARN, "Couldn't deserialize command '", text, "', ignoring.");
        return;
    }
    const std::string& firstLine = message.getMethod();
    QBLOG(CLI_ONLINE_MANAGER, INFO, "Message received by Online Manager: ", firstLine);

    // One install notice per life of the service reaches the CN; later ones are dropped.
    const bool isInstall = QBContainsI(firstLine, CLI_CN_INSTALL);
    if (isInstall && m_installMessageSent) {
        return;
    }
    if (QBContainsI(firstLine, QBP_PREFIX)) {
        // The flags record only what the CN was actually given: a dropped uninstall notice
        // must not let the uninstaller believe the control plane was told.
        const bool handedOver = sendMessageToCn(message, text);
        if (!handedOver && fromOnlineOnlyList) {
            // The connection died within this pass: the text stays for the next connection.
            m_undeliveredOnlineOnly.push_back(text);
        }
        if (handedOver && isInstall) {
            m_installMessageSent = true;
        }
        if (handedOver && firstLine.find(CLI_CN_UNINSTALL) != std::string::npos) {
            m_globalData.setBool(CLIGlobalData::UNINSTALL_MESSAGE_SENT, true);
        }
        return;
    }

    if (QBEqualsI(firstLine, DLSTAT)) {
        if (!sendDlstatToCn(message) && fromOnlineOnlyList) {
            m_undeliveredOnlineOnly.push_back(text);  // kept for the next connection
        }
    } else if (QBEqualsI(firstLine, DISCONNECT)) {
        _handleDisconnect();
    } else if (QBEqualsI(firstLine, RECONNECT_COMMAND)) {
        _handleReconnect();
    } else if (firstLine == REMOVEFILE) {
        _handleRemoveFile(firstLine, text);
    } else if (QBEqualsI(firstLine, EULASTATUS)) {
        _sendEulaStatus();
    } else if (QBEqualsI(firstLine, DOWNLOADCLIENTINI)) {
        m_refreshTimer.start = 0;  // due on the next pass, subject to the safety gate
    } else {
        QBLOG(CLI_ONLINE_MANAGER, WARN, "Received invalid command '", firstLine, "', ignoring.");
    }
}

void CLIOnlineManager::_handleDisconnect() {
    m_reconnectTimer.duration = DISCONNECT_WAIT_USEC;
    m_reconnectTimer.restart();
    m_connectCalls = 0;
    if (m_cnSocket != nullptr) {
        QBLOG(CLI_ONLINE_MANAGER, INFO, "Received DISCONNECT message, going offline.");
    } else {
        QBLOG(CLI_ONLINE_MANAGER, INFO, "Received DISCONNECT message but already offline, ignoring.");
    }
    _closeCNSocket();
}

void CLIOnlineManager::_handleReconnect() {
    m_reconnectTimer.duration = RECONNECT_SOON_USEC;
    m_reconnectTimer.start = 0;
    m_connectCalls = 0;
    if (m_cnSocket != nullptr) {
        QBLOG(CLI_ONLINE_MANAGER, INFO,
              "Received RECONNECT message, disconnecting from and reconnecting to CN.");
    } else {
        QBLOG(CLI_ONLINE_MANAGER, INFO,
              "Received RECONNECT message but not connected, triggering immediate connection.");
    }
    _closeCNSocket();
}

void CLIOnlineManager::_handleRemoveFile(const std::string& firstLine, const std::string& text) {
    if (m_globalData.test(CLIGlobalData::CONNECTED_TO_CN)) {
        m_sharedData.enqueue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, text);
    } else {
        QBLOG(CLI_ONLINE_MANAGER, INFO, "Received ", firstLine, " command when offline, ignoring.");
    }
}
