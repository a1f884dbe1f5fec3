/*
 * Probes STUN servers from a UDP port of its own to find how long a keepalive interval can be.
 * Each update aligns the server list, reads waiting answers and sends a request when the timer is
 * due, always to the front server. A valid answer doubles the interval and a missing one halves
 * it, within limits. _sendRequest raises m_failures with each request and _onValidAnswer sets it
 * to 0, so a count above 0 means that an answer is still awaited.
 */
#include "CLIKeepalivePort.h"

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "QBAssocDifference.h"
#include "QBLog.h"
#include "QBNetUdpPort.h"
#include "QBStunMappingMessage.h"
#include "QBStunMappingResponse.h"
#include "QBStunMessage.h"
#include "QBString.h"
#include "QBTimeClock.h"

namespace {

uint64_t wholeSeconds(uint64_t usec) {
    return usec / 1000000;
}

}  // namespace

CLIKeepalivePort::CLIKeepalivePort(uint64_t firstKeepAliveUsec)
    : m_keepAliveUsec(std::min(firstKeepAliveUsec, MAX_KEEP_ALIVE_USEC)) {
    // A start of 0 makes the first request due at once instead of after a whole interval.
    m_requestTimer.start = 0;
    m_requestTimer.duration = static_cast<int64_t>(m_keepAliveUsec);
    m_udpPort = QBNetUdpPortOpen("0.0.0.0:0", false);
    // Without a port the object can still be used: update keeps the server list aligned but sends
    // nothing.
    if (m_udpPort == nullptr) {
        QBLOG(QB_KEEP_ALIVE_PORT, WARN, "Unable to open keepalive port.");
        return;
    }
    m_localAddress = QBNetUdpPortGetLocalHost(m_udpPort);
    QBLOG(QB_KEEP_ALIVE_PORT, TRACE, "Opened keepalive port on '", m_localAddress,
          "', starting with keepalive timeout ", wholeSeconds(m_keepAliveUsec), " s");
}

CLIKeepalivePort::~CLIKeepalivePort() {
    if (m_udpPort != nullptr) {
        QBNetUdpPortClose(m_udpPort);
        m_udpPort = nullptr;
    }
}

// After an answer, unless a limit applies, half the interval is the one just answered: an answer
// at 60 s raises it to 120 s, and 60 s is suggested. The latest request counts among the failures
// until it is answered.
uint64_t CLIKeepalivePort::getSuggestedKeepAliveUsec() const {
    if (m_failures >= GIVE_UP_FAILURES) {
        return GIVE_UP_SUGGESTION_USEC;
    }
    return std::max(m_keepAliveUsec / 2, MIN_KEEP_ALIVE_USEC);
}

void CLIKeepalivePort::update(const std::vector<std::string>& hostList) {
    // Taken before the list changes, so the warning comes only in the pass that empties it.
    const bool hadServers = !m_servers.empty();
    if (_alignServers(hostList)) {
        QBLOG(QB_KEEP_ALIVE_PORT, TRACE, "The STUN host list has changed to: [", QBJoin(m_servers), "].");
    }
    if (m_servers.empty()) {
        if (hadServers) {
            QBLOG(QB_KEEP_ALIVE_PORT, WARN, "The STUN host list is now empty.");
        } else {
            QBLOG(QB_KEEP_ALIVE_PORT, TRACE, "The STUN host list is empty.");
        }
        return;
    }
    if (!_checkPort()) {
        return;
    }
    // Answers are read before the timer is checked. Otherwise one already waiting would count as
    // missing and, with the token renewed by the next request, would no longer match.
    _readAnswers();
    if (m_requestTimer.checkAndRestart()) {
        _sendRequest();
    }
}

// Servers that left the list go, the others keep their order; new ones join at the end in
// random order. True when anything changed.
bool CLIKeepalivePort::_alignServers(const std::vector<std::string>& hostList) {
    const std::unordered_set<std::string> current(m_servers.begin(), m_servers.end());
    std::vector<std::string> additions;
    std::vector<std::string> removals;
    QBComputeAssocContainerDifference(current, hostList, &additions, &removals);
    if (additions.empty() && removals.empty()) {
        return false;
    }
    const std::unordered_set<std::string> removed(removals.begin(), removals.end());
    std::erase_if(m_servers, [&removed](const std::string& server) { return removed.count(server) != 0; });
    QBRandomShuffle(additions);
    m_servers.insert(m_servers.end(), additions.begin(), additions.end());
    return true;
}

// False without a usable port; a port that died is closed here for good.
bool CLIKeepalivePort::_checkPort() {
    if (m_udpPort == nullptr) {
        return false;
    }
    if (QBNetUdpPortIsAlive(m_udpPort)) {
        return true;
    }
    QBLOG(QB_KEEP_ALIVE_PORT, WARN, "Lost keepalive port on '", m_localAddress, "', closing.");
    QBNetUdpPortClose(m_udpPort);
    m_udpPort = nullptr;
    return false;
}

void CLIKeepalivePort::_readAnswers() {
    std::string datagram;
    std::string sender;
    while (m_udpPort != nullptr && QBNetUdpPortRecv(datagram, m_udpPort, sender)) {
        handleDatagram(sender, datagram);
    }
}

// Only a response from the front server with the token of the latest request changes the interval.
// An answer from a server that has since left the front is ignored.
void CLIKeepalivePort::handleDatagram(const std::string& sender, const std::string& datagram) {
    const std::string current = m_servers.empty() ? std::string() : m_servers.front();
    if (sender != current) {
        QBLOG(QB_KEEP_ALIVE_PORT, TRACE, "Received STUN response from wrong server, was '", sender,
              "' but expected '", current, "', ignoring.");
        return;
    }
    const std::unique_ptr<QBStun::Message> message = QBStun::Message::createFromBuffer(sender, datagram);
    if (message == nullptr) {
        return;
    }
    // Types are compared by address, so this relies on one shared object per message type.
    if (&message->getType() != &QBStun::MessageType::STUN_RESPONSE) {
        QBLOG(QB_KEEP_ALIVE_PORT, WARN, "Received unexpected response  from '", sender, "', ignoring.");
        return;
    }
    if (QBStun::MappingResponse::castMessage(message.get(), m_token, sender) == nullptr) {
        return;  // an answer to an earlier request, for example
    }
    if (m_failures == 0) {
        // The request was answered already: a repeated answer proves no longer idle time.
        QBLOG(QB_KEEP_ALIVE_PORT, TRACE, "Received repeated STUN response from '", sender, "', ignoring.");
        return;
    }
    _onValidAnswer(sender);
}

void CLIKeepalivePort::_onValidAnswer(const std::string& sender) {
    // Has to be computed before start is set to 0 below.
    const int64_t elapsedMs = (QBGetTimeUsec() - m_requestTimer.start) / 1000;
    m_keepAliveUsec = std::min(m_keepAliveUsec * 2, MAX_KEEP_ALIVE_USEC);
    QBLOG(QB_KEEP_ALIVE_PORT, TRACE, "Received STUN response from '", sender, "' after ", elapsedMs,
          "ms, doubling keepalive to ", wholeSeconds(m_keepAliveUsec), "s");
    m_failures = 0;
    m_requestTimer.start = 0;  // the next request leaves in this same pass
}

// Needs an open port and a non-empty list, which update checks first. A count above 0 means that
// the last request went unanswered: 120 s becomes 60 s at the same server, and after a second miss
// 30 s at the next one, while the old server moves to the end. With a single server the move
// changes nothing.
void CLIKeepalivePort::_sendRequest() {
    if (m_failures > 0) {
        m_keepAliveUsec = std::max(m_keepAliveUsec / 2, MIN_KEEP_ALIVE_USEC);
        if (m_failures >= 2) {
            m_servers.push_back(m_servers.front());
            m_servers.pop_front();
            QBLOG(QB_KEEP_ALIVE_PORT, TRACE, "Last ", m_failures,
                  " STUN requests to this server failed, choosing new STUN server '", m_servers.front(),
                  "' and reducing keepalive to ", wholeSeconds(m_keepAliveUsec),
                  "s; STUN host list has changed to: [", QBJoin(m_servers), "].");
        } else {
            QBLOG(QB_KEEP_ALIVE_PORT, TRACE, "Last STUN request failed, reducing keepalive to ",
                  wholeSeconds(m_keepAliveUsec), "s");
        }
    }
    // A new token for each request lets handleDatagram turn away late answers to earlier ones.
    m_token = QBRandom();
    const std::string request =
        QBStun::MappingMessage(m_token, static_cast<int64_t>(m_keepAliveUsec / 1000)).serialize();
    QBNetUdpPortSend(m_servers.front(), m_udpPort, request.data(), static_cast<int32_t>(request.size()));

    // Computed before the count goes up: one step of grace after an answer, two after one miss, up
    // to the cap. The grace leaves time for an answer that arrives only after the whole interval.
    const uint64_t grace = std::min(uint64_t{m_failures + 1} * GRACE_STEP_USEC, MAX_GRACE_USEC);
    m_requestTimer.duration = static_cast<int64_t>(m_keepAliveUsec + grace);
    ++m_failures;
    m_requestTimer.start = QBGetTimeUsec();
}
