#include "CLISignal.h"

#include <algorithm>
#include <utility>

#include "CLIGlobalData.h"
#include "QBCheck.h"
#include "QBGuards.h"
#include "QBLog.h"
#include "QBNetEventSet.h"
#include "QBNetUdpPort.h"

namespace {

constexpr const char* SIGNAL_BIND_HOST = "127.0.0.1:0";
constexpr const char* LOCAL_PREFIX = "127.0.0.1:";

QBNetUdpPort* openLocalPort(const std::string& host) {
    return QBNetUdpPortOpen(host, false);
}

}  // namespace

CLISignal::CLISignal(CLIGlobalData& globalData, const QBGlobalData::StringKey& hostKey)
    : m_globalData(globalData), m_hostKey(hostKey), m_openPort(openLocalPort) {
    m_globalData.erase(m_hostKey);
}

CLISignal::~CLISignal() {
    QBEXPECT(CLI_SIGNAL, !m_udpPort);
    QBEXPECT(CLI_SIGNAL, !m_eventSetEntry);
}

void CLISignal::checkPort(bool force) {
    QBSynchronizedLock lock(m_lock);
    if (m_udpPort == nullptr) {
        const bool due = m_retryTimer.checkAndRestart();
        if (due || force) {
            m_udpPort = m_openPort(SIGNAL_BIND_HOST);
            if (m_udpPort != nullptr) {
                const std::string address = QBNetUdpPortGetLocalHost(m_udpPort);
                QBLOG(CLI_SIGNAL, INFO, "Created UDP port for signaling ", address);
                m_retryTimer.start = 0;
                m_globalData.setString(m_hostKey, address);
                return;
            }
            m_retryTimer.duration = std::clamp(m_retryTimer.duration * 2, MIN_RETRY_USEC, MAX_RETRY_USEC);
            QBLOG(CLI_SIGNAL, WARN, "Couldn't open signaling UDP port after. Will retry in ",
                  m_retryTimer.duration / 1000000, "s");
            m_retryTimer.restart();
            m_globalData.erase(m_hostKey);
            return;
        }
    } else if (QBNetUdpPortIsAlive(m_udpPort)) {
        return;
    } else {
        QBLOG(CLI_SIGNAL, WARN, "UDP signaling port died. Will reopen later.");
        m_globalData.erase(m_hostKey);
        _closeUdpPort();
    }
    if (m_retryTimer.start == 0) {
        m_retryTimer.duration = MIN_RETRY_USEC;
        m_retryTimer.restart();
    }
}

bool CLISignal::signal(const std::string& host) {
    QBSynchronizedLock lock(m_lock);
    if (host.compare(0, std::char_traits<char>::length(LOCAL_PREFIX), LOCAL_PREFIX) != 0) {
        QBLOG(CLI_SIGNAL, WARN, "Invalid host to send signal to ", host);
        return false;
    }
    if (m_udpPort == nullptr) {
        QBLOG(CLI_SIGNAL, WARN, "WARN no port for ", m_hostKey.toString());
        return false;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER, TRACE, "Sending one byte signal to ", host);
    QBNetUdpPortSend(host, m_udpPort, "x", 1);
    return true;
}

void CLISignal::drain() {
    QBSynchronizedLock lock(m_lock);
    if (m_udpPort == nullptr) {
        return;
    }
    std::string datagram;
    std::string sender;
    while (QBNetUdpPortRecv(datagram, m_udpPort, sender)) {
    }
}

void CLISignal::closePort() {
    QBSynchronizedLock lock(m_lock);
    m_globalData.erase(m_hostKey);
    _closeUdpPort();
}

void CLISignal::_closeUdpPort() {
    if (m_udpPort == nullptr) {
        return;
    }
    // The entry goes before its handle, so that the owner's next wait never sees a closed port.
    if (m_eventSetEntry != nullptr && m_eventSet != nullptr) {
        QBNetEventSetRemoveEntry(m_eventSetEntry, m_eventSet);
        m_eventSetEntry = nullptr;
        m_eventSet = nullptr;
    }
    QBNetUdpPortClose(m_udpPort);
    m_udpPort = nullptr;
}

void CLISignal::updateEventSet(QBNetEventSet* eventSet) {
    QBSynchronizedLock lock(m_lock);
    if (eventSet == nullptr) {
        QBLOG(CLI_SIGNAL, WARN, "NULL event set");
        return;
    }
    if (m_udpPort != nullptr && m_eventSetEntry == nullptr) {
        QBASSERT(CLI_SIGNAL, m_eventSetEntry = QBNetEventSetAddUDPPortEntry(eventSet, m_udpPort));
        m_eventSet = eventSet;
    } else if (m_udpPort == nullptr && m_eventSetEntry != nullptr) {
        QBNetEventSetRemoveEntry(m_eventSetEntry, eventSet);
        m_eventSetEntry = nullptr;
        m_eventSet = nullptr;
    }
}

QBNetUdpPort* CLISignal::getUdpPort() {
    QBSynchronizedLock lock(m_lock);
    return m_udpPort;
}

QBNetEventSetEntry* CLISignal::getEventSetEntry() {
    QBSynchronizedLock lock(m_lock);
    return m_eventSetEntry;
}

QBTimer CLISignal::getRetryTimer() {
    QBSynchronizedLock lock(m_lock);
    return m_retryTimer;
}

void CLISignal::setPortOpener(PortOpener opener) {
    QBSynchronizedLock lock(m_lock);
    m_openPort = std::move(opener);
}
