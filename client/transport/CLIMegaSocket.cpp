/*
 * Runs one peer connection over the shared UDP port: a handshake that tries two routes, sequenced
 * and acknowledged data, and a FIN close. The owner queues payloads and collects what arrived
 * along with the delivery results, while onUpdate sends whatever the current state calls for and
 * the packet handlers change that state and answer at once. The state only moves forward from
 * CONNECTING to CLEANUP, and comparisons such as m_state >= CLOSING depend on that order of the
 * values. A queued packet does not store its sequence number: it follows from its place in
 * m_sendQueue and from m_nextSeqNum, so the two must change in step.
 */
#include "CLIMegaSocket.h"

#include <algorithm>

#include "CLIMegaPort.h"
#include "QBCheck.h"
#include "QBLog.h"
#include "QBMegaUtils.h"
#include "QBNetMonitor.h"
#include "QBString.h"
#include "QBTimeClock.h"

namespace {

// One hour, so that a route without a host does not shorten the wait its callers take the minimum
// of.
constexpr int64_t NO_ROUTE_WAIT_USEC = 3600000000;
constexpr int64_t KEEPALIVE_USEC = 1000000;
// Bounds the burst that one late pass may send along a route.
constexpr int64_t MAX_COPIES = 10;

int64_t msSince(int64_t usec) {
    return (QBGetTimeUsec() - usec) / 1000;
}

}  // namespace

// ---- Routes ----

int64_t CLIMegaSocket::MegaHost::send(CLIMegaPort* port, int64_t rate, const std::string& packet,
                                      int64_t& bytesSent) {
    // Callers pass the same packet on every pass; this method alone decides whether a copy is due
    // and returns the wait until the next one.
    if (!exists()) {
        return NO_ROUTE_WAIT_USEC;
    }
    const int64_t now = QBGetTimeUsec();
    // The rate is in packets per second and must not be 0: rate 2 gives an interval of 500000 µs.
    const int64_t interval = 1000000 / rate;
    const int64_t elapsed = now - m_lastSendUsec;
    // A last send time of 0 means nothing was sent yet, so the first copy leaves at once. Past
    // this check a later send has elapsed > interval, so the division below yields at least 1.
    if (m_lastSendUsec != 0 && elapsed <= interval) {
        return interval - elapsed;
    }
    // A late pass catches up with several copies at once.
    const int64_t copies = m_lastSendUsec == 0 ? 1 : std::min(elapsed / interval, MAX_COPIES);
    QBLOG(QB_MEGA_SOCKET, TRACE, "Sending ", packet.size(), "x", copies, " bytes to '", m_host, "'");
    QBASSERT(QB_MEGA_SOCKET, QBMegaUtilsIsValidIpPort(m_host));
    QBASSERT(QB_MEGA_SOCKET, port);
    // At rate 2, a pass 1.7 s after the last send makes 1700000 / 500000 = 3 copies; after 20 s it
    // would be 40, cut to 10.
    for (int64_t i = 0; i < copies; ++i) {
        port->send(m_host, packet.data(), packet.size());
        bytesSent += static_cast<int64_t>(packet.size());
    }
    // Set to the time of this pass, so the remainder (0.2 s in the case of 1.7 s) is dropped, not
    // carried over.
    m_lastSendUsec = now;
    return interval;
}

// ---- Construction ----

CLIMegaSocket::CLIMegaSocket(CLIMegaPort* port, const std::string& address, int token, bool tryLocal,
                             int64_t minRtoUsec, int64_t minStoUsec)
    : m_port(port),
      m_address(address),
      m_token(static_cast<uint16_t>(token)),
      m_createdUsec(QBGetTimeUsec()),
      m_tryLocal(tryLocal),
      m_lastRecvUsec(m_createdUsec),
      m_sender(address, minRtoUsec, minStoUsec) {
    QBASSERT(QB_MEGA_SOCKET, QBMegaUtilsIsValidConnectivity(m_address));
    QBASSERT(QB_MEGA_SOCKET, QBInRange(0, token, 65535));
    QBASSERT(QB_MEGA_SOCKET, m_port);
    QBStringAppendAll(m_logPrefix, "(token #", token, ") ");
    // Numbering starts at the sender's pipe end, so that the numbers given out by queuedSend agree
    // with those the sender is asked about in canSend.
    m_nextSeqNum = m_sender.getPipeEndSeqNum();
    // Only the two hosts of the descriptor are kept. m_route, which carries the data, is chosen
    // later by onSYNACK or onSYNACKACK.
    std::string prefix, lanClass, natClass;
    QBMegaUtilsParseConnectivity(m_address, prefix, lanClass, m_localRoute.m_host, natClass, m_remoteRoute.m_host);
    m_keepAliveTimer.start = m_createdUsec;
    m_keepAliveTimer.duration = KEEPALIVE_USEC;
}

CLIMegaSocket::~CLIMegaSocket() = default;

const char* CLIMegaSocket::stateName(int state) {
    // Indexed by the state's value, so the order here must match the enum.
    static const char* const names[] = {"CONNECTING", "SYN_SENT", "SYN_RCVD", "SYN_MATCHED",
                                        "ESTAB",      "CLOSING",  "CLOSED",   "CLEANUP"};
    return state >= CONNECTING && state <= CLEANUP ? names[state] : "UNKNOWN";
}

// ---- The owner's side ----

int CLIMegaSocket::queuedSend(size_t length, const char* bytes) {
    // A refused payload uses up no sequence number; the caller still holds the data and may try
    // again after a pass has drained the queue.
    if (m_sendQueue.size() >= m_sendQueueLimit) {
        QBLOG(QB_MEGA_SOCKET, INFO, "send queue full (size is: ", m_sendQueueLimit, "), not enqueuing new data.");
        return -1;
    }
    // The header is filled in only when the packet leaves, because the peer's slot may still be
    // unknown here.
    m_sendQueue.push_back(CLIMegaPacket::buildDATA(bytes, length));
    m_payloadBytesQueued += static_cast<int64_t>(length);
    // The returned number is the one the packet will carry and the one its delivery event will
    // name.
    return m_nextSeqNum++;
}

// Payloads come out in order of arrival, not sorted by number and with repeated packets included;
// seqNum lets the owner tell.
bool CLIMegaSocket::recv(std::string& payload, uint16_t& seqNum) {
    if (m_recvQueue.empty()) {
        return false;
    }
    // The queue holds whole datagrams, so the header is cut off here.
    payload = m_recvQueue.front().first.substr(CLIMegaPacket::DATA_HEADER_SIZE);
    seqNum = m_recvQueue.front().second;
    m_recvQueue.pop_front();
    QBNetMonitor::getInstance().addBytesReceived(static_cast<int64_t>(payload.size()));
    return true;
}

bool CLIMegaSocket::recv(std::string& payload) {
    uint16_t seqNum = 0;
    return recv(payload, seqNum);
}

// Appends to what out already holds and hands each event over once.
bool CLIMegaSocket::takeEvents(std::vector<CLITcpDeliveryEvent>& out) {
    if (m_events.empty()) {
        return false;
    }
    out.insert(out.end(), m_events.begin(), m_events.end());
    m_events.clear();
    return true;
}

void CLIMegaSocket::takeEvents() {
    m_events.clear();
}

// Drops the packets that were not sent yet and takes their numbers back. With m_nextSeqNum 105 and
// 3 packets queued, 102, 103 and 104 are reported as cleared and the next payload gets 102 again.
// That leaves no gap after the last number sent; the cleared event for 102 always precedes the
// result of its second use.
void CLIMegaSocket::flushSendQueue() {
    const uint16_t count = static_cast<uint16_t>(m_sendQueue.size());
    const uint16_t first = static_cast<uint16_t>(m_nextSeqNum - count);
    for (uint16_t i = 0; i < count; ++i) {
        m_events.push_back({static_cast<uint16_t>(first + i), QBTCPR_CLEARED});
    }
    m_nextSeqNum = first;
    m_sendQueue.clear();
}

void CLIMegaSocket::getTimestamps(int64_t& createdUsec, int64_t& establishedUsec, int64_t& lastRecvUsec) const {
    createdUsec = m_createdUsec;
    establishedUsec = m_establishedUsec;
    lastRecvUsec = m_lastRecvUsec;
}

CLIMegaSocket::Statistics CLIMegaSocket::getStatistics() const {
    Statistics s;
    s.packetsSent = m_sender.getNumSent();
    s.packetsAcknowledged = m_sender.getNumACKs();
    s.dataPacketsReceived = m_dataPacketsReceived;
    s.outOfOrderPackets = m_outOfOrderPackets;
    s.rttUsec = m_sender.getRtt();
    // Payload counts from the moment it is queued, headers when they are sent.
    s.bytesSent = m_payloadBytesQueued + m_headerBytesSent;
    s.bytesReceived = m_headerBytesReceived + m_payloadBytesReceived;
    return s;
}

// ---- Sending ----

void CLIMegaSocket::_sendRaw(const std::string& host, const std::string& packet, size_t payloadLength) {
    // The payload was already counted by queuedSend, so only the rest of the packet is added here.
    m_headerBytesSent += static_cast<int64_t>(packet.size() - payloadLength);
    m_port->send(host, packet.data(), packet.size());
}

// Runs for ignored packets too, so m_lastRecvUsec tells when the peer was last heard, whatever the
// state. Takes header bytes only; onDATA adds the payload itself.
void CLIMegaSocket::_received(size_t bytes) {
    m_lastRecvUsec = QBGetTimeUsec();
    m_headerBytesReceived += static_cast<int64_t>(bytes);
}

// The text ends right after the state name with the quote still open; the caller's text begins
// with the closing quote.
std::string CLIMegaSocket::_head(const char* packetName, const std::string& sender) const {
    std::string head = m_logPrefix;
    QBStringAppendAll(head, "Socket '", m_address, "' received ", packetName, " from '", sender, "' while in state '",
                      getStateName());
    return head;
}

// Reached only from SYN_RCVD or SYN_MATCHED, so the time of establishment is set once.
void CLIMegaSocket::_enterEstab() {
    m_state = ESTAB;
    m_establishedUsec = QBGetTimeUsec();
}

// ---- The pass ----

void CLIMegaSocket::onUpdate(int64_t& deadlineUsec, int slot, uint64_t& budget) {
    QBLOG(QB_MEGA_SOCKET, TRACE, "Updating '", m_address, "' in '", getStateName(),
          "': lastRecv=", msSince(m_lastRecvUsec), "ms, sent=", m_sender.getNumSent(),
          ", ackd=", m_sender.getNumACKs());
    switch (m_state) {
        // Falls through so that the first SYN leaves in the same pass.
        case CONNECTING:
            m_state = SYN_SENT;
            [[fallthrough]];
        case SYN_SENT:
        case SYN_RCVD:
        case SYN_MATCHED:
            _updateConnecting(deadlineUsec, slot);
            break;
        case ESTAB:
            _updateEstab(deadlineUsec, budget);
            break;
        case CLOSING:
            _updateClosing(deadlineUsec);
            break;
        // Nothing is left to send, and the deadline stays as it is.
        case CLOSED:
        case CLEANUP:
            break;
        default:
            QBLOG_ALWAYS(QB_MEGA_SOCKET, ERROR, "Unknown state #", m_state);
            QBSimulateAbortSignal();
    }
}

// Repeats the SYN until the handshake completes, also after the peer's SYN came in, since ours may
// have been lost. The SYN carries the socket's age, which the peer echoes in its SYNACK; onSYNACK
// can then work out the round trip without a table of send times. The age is capped at 65535 ms to
// fit its 16 bits without wrapping.
void CLIMegaSocket::_updateConnecting(int64_t& deadlineUsec, int slot) {
    const uint16_t msec = static_cast<uint16_t>(std::min<int64_t>(msSince(m_createdUsec), 65535));
    const std::string syn = CLIMegaPacket::buildSYN(_slotOrNone(slot), m_token, msec);
    if (m_tryLocal) {
        deadlineUsec = std::min(deadlineUsec, m_localRoute.send(m_port, 1, syn, m_headerBytesSent));
    }
    // The remote route gets two SYNs per second, the local one above only one. Each route keeps
    // its own send time, so the two are paced independently.
    deadlineUsec = std::min(deadlineUsec, m_remoteRoute.send(m_port, 2, syn, m_headerBytesSent));
}

void CLIMegaSocket::_updateEstab(int64_t& deadlineUsec, uint64_t& budget) {
    int64_t localDeadlineUsec = KEEPALIVE_USEC;
    _collectSenderEvents();
    QBLOG(QB_MEGA_SOCKET, TRACE, "Updating '", m_address, "' in ESTAB, sending ", m_sendQueue.size(),
          " packets, budget=", budget, ", throttle=", m_throttle ? "yes" : "no");
    // Must be read before _sendQueued drains the queue; _growQueueLimit needs the state before and
    // after.
    const bool wasFull = m_sendQueue.size() == m_sendQueueLimit;
    _sendQueued(localDeadlineUsec, budget);
    _growQueueLimit(wasFull);
    _sendKeepAlive(localDeadlineUsec);
    deadlineUsec = std::min(deadlineUsec, localDeadlineUsec);
}

void CLIMegaSocket::_collectSenderEvents() {
    const size_t firstNew = m_events.size();
    // takeEvents has to stand first: it moves the sender's results into m_events and must run even
    // when no keep-alive is outstanding.
    if (!m_sender.takeEvents(m_events) || m_keepAliveSeqNums.empty()) {
        return;
    }
    // The owner never sees the results of keep-alives.
    for (size_t i = m_events.size(); i-- > firstNew;) {
        auto it = m_keepAliveSeqNums.find(m_events[i].seqNum);
        if (it != m_keepAliveSeqNums.end()) {
            // Forgotten at its result, so that after the 16-bit wrap a data packet with the same
            // number is not mistaken for a keep-alive.
            m_keepAliveSeqNums.erase(it);
            // Walking from the back keeps the indexes still to be visited valid after an erase.
            m_events.erase(m_events.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

// Sends from the front and stops at the first packet that may not go yet, so nothing overtakes it.
void CLIMegaSocket::_sendQueued(int64_t& localDeadlineUsec, uint64_t& budget) {
    bool sent = false;
    while (!m_sendQueue.empty()) {
        std::string& packet = m_sendQueue.front();
        // A throttled packet needs budget for its full size, header included. With 1000 bytes left
        // and packets of 600, the first goes and the second waits with 400 remaining. An
        // unthrottled socket neither checks nor uses the budget.
        if (m_throttle && budget < packet.size()) {
            break;
        }
        // The front is as many numbers behind m_nextSeqNum as the queue is long: next 105 with 5
        // queued gives 100. The cast handles the wrap: next 2 with 5 queued gives 65533.
        const uint16_t seq = static_cast<uint16_t>(m_nextSeqNum - m_sendQueue.size());
        if (!m_sender.canSend(seq, localDeadlineUsec)) {
            break;
        }
        QBASSERT(QB_MEGA_SOCKET, packet.size() >= CLIMegaPacket::DATA_HEADER_SIZE);
        CLIMegaPacket::setDataHeader(packet, _slotOrNone(m_theirSlot), seq);
        _sendRaw(m_route.m_host, packet, packet.size() - CLIMegaPacket::DATA_HEADER_SIZE);
        QBNetMonitor::getInstance().addBytesSent(static_cast<int64_t>(packet.size()));
        QBLOG(QB_MEGA_SOCKET, TRACE, "Megasocket '", m_address, "' sent ", packet.size(), " byte DATA seqNum #", seq,
              " (", m_sendQueue.size(), " remain to send)");
        if (m_throttle) {
            budget -= packet.size();
        }
        // Shortening the queue by one is what gives the next front the following number;
        // m_nextSeqNum must not change here.
        m_sendQueue.pop_front();
        sent = true;
    }
    if (sent) {
        // Data shows the peer that the connection lives, so the next keep-alive is put off.
        m_keepAliveTimer.restart();
    }
}

// Grows only when a full queue was emptied within one pass: then the limit, not the sender or the
// budget, held the owner back.
void CLIMegaSocket::_growQueueLimit(bool wasFull) {
    if (!wasFull || !m_sendQueue.empty()) {
        return;
    }
    if (m_sendQueueLimit < MAX_SEND_QUEUE) {
        QBLOG(QB_MEGA_SOCKET, TRACE, "Sending faster than queue allows, extending queue length from ", m_sendQueueLimit,
              " to ", 2 * m_sendQueueLimit);
        m_sendQueueLimit *= 2;
    } else {
        QBLOG(QB_MEGA_SOCKET, WARN, "Trying to send longer than ", MAX_SEND_QUEUE, " queue, ignoring.");
    }
}

void CLIMegaSocket::_sendKeepAlive(int64_t& localDeadlineUsec) {
    // The queue is checked first, so the timer is not restarted while data still waits.
    if (!m_sendQueue.empty() || !m_keepAliveTimer.checkAndRestart()) {
        return;
    }
    QBEXPECT(QB_MEGA_SOCKET, m_theirSlot != -1);
    // The timer has already restarted, so a refusal here puts the keep-alive off by a full period.
    if (!m_sender.canSend(m_nextSeqNum, localDeadlineUsec)) {
        return;
    }
    // Takes the next number of the data sequence. This is allowed only because the queue is empty:
    // with packets waiting, the increment would shift the numbers derived for them.
    const uint16_t seq = m_nextSeqNum++;
    std::string packet = CLIMegaPacket::buildDATA(nullptr, 0);
    CLIMegaPacket::setDataHeader(packet, _slotOrNone(m_theirSlot), seq);
    _sendRaw(m_route.m_host, packet, 0);
    // Lets _collectSenderEvents withhold the result from the owner, who never got this number from
    // queuedSend.
    m_keepAliveSeqNums.insert(seq);
    QBLOG(QB_MEGA_SOCKET, TRACE, "Megasocket '", m_address, "' sent KEEPALIVE seqNum #", seq);
}

// Repeats the FIN once per second until a FINACK or the peer's own FIN changes the state. The FIN
// from onClose bypasses this pacing, because _sendRaw does not touch the route's send time.
void CLIMegaSocket::_updateClosing(int64_t& deadlineUsec) {
    QBEXPECT(QB_MEGA_SOCKET, m_theirSlot != -1);
    const std::string fin = CLIMegaPacket::buildHeaderOnly(CLIMPT_FIN, _slotOrNone(m_theirSlot));
    deadlineUsec = std::min(deadlineUsec, m_route.send(m_port, 1, fin, m_headerBytesSent));
}

// ---- Packets from the port ----

void CLIMegaSocket::onSYN(const std::string& sender, const CLIMegaPacket& syn, bool matched) {
    _received(CLIMegaPacket::SYN_SIZE);
    const int before = m_state;
    if (m_state >= CLOSING) {
        QBLOG(QB_MEGA_SOCKET, TRACE, _head("SYN", sender), "', ignoring.");
        return;
    }
    if (m_state == CONNECTING || m_state == SYN_SENT) {
        QBLOG(QB_MEGA_SOCKET, TRACE, _head("SYN", sender), "', going to SYN_RCVD and responding SYN/SYNACK.");
        // Both states are handled alike in the methods here; the difference only records the
        // matched flag.
        m_state = matched ? SYN_MATCHED : SYN_RCVD;
    } else if (m_state == SYN_RCVD || m_state == SYN_MATCHED) {
        QBLOG(QB_MEGA_SOCKET, TRACE, _head("SYN", sender), "', responding SYN/SYNACK.");
    }
    // Before ESTAB, a SYN is also answered with our own SYN, straight to the address it came from.
    // The peer ignores our SYNACK until it has seen that SYN, so it goes out ahead of the SYNACK
    // below.
    if (m_state <= SYN_MATCHED) {
        QBEXPECT(QB_MEGA_SOCKET, m_ourSlot != -1);
        const uint16_t msec = static_cast<uint16_t>(std::min<int64_t>(msSince(m_createdUsec), 65535));
        _sendRaw(sender, CLIMegaPacket::buildSYN(_slotOrNone(m_ourSlot), m_token, msec), 0);
    }
    if (before == ESTAB) {
        QBLOG(QB_MEGA_SOCKET, TRACE, _head("SYN", sender), "', responding SYNACK.");
    }
    // The peer's slot is learned only from its SYN; the packets sent later carry it so that the
    // peer can find its socket.
    m_theirSlot = syn.slot;
    uint32_t address = 0;
    uint16_t port = 0;
    CLIMegaPacket::parseHostPort(sender, address, port);
    // Echoes the SYN's token and age and adds the address the SYN came from. It is sent in ESTAB
    // too, because a repeated SYN can mean that the earlier answer was lost.
    _sendRaw(sender, CLIMegaPacket::buildSYNACK(_slotOrNone(m_theirSlot), syn.token, syn.msec, address, port), 0);
    if (QBToLower(sender) != QBToLower(m_remoteRoute.m_host)) {
        QBLOG(QB_MEGA_SOCKET, INFO, m_logPrefix, "Received peer '", m_address,
              "' response along unexpected route, dropping route '", m_remoteRoute.m_host, "' and adopting '", sender,
              "'");
        // Further SYNs go to this address. The route for data, m_route, is left alone.
        m_remoteRoute.m_host = sender;
    }
}

// Returns false only for a token that is not this socket's; a SYNACK ignored because of the state
// still returns true.
bool CLIMegaSocket::onSYNACK(const CLIMegaPacket& packet, const std::string& sender) {
    _received(CLIMegaPacket::SYNACK_SIZE);
    if (packet.token != m_token) {
        QBLOG(QB_MEGA_SOCKET, WARN, "Socket '", m_address, "' received SYNACK with mismatched token from '", sender,
              "', ignoring.");
        return false;
    }
    if (m_state == CONNECTING || m_state == SYN_SENT) {
        // A SYNACK is only believed after the peer's own SYN.
        QBLOG(QB_MEGA_SOCKET, TRACE, _head("SYNACK", sender), "'; ignoring while we wait for SYN.");
        return true;
    }
    if (m_state >= CLOSING) {
        QBLOG(QB_MEGA_SOCKET, TRACE, _head("SYNACK", sender), "', ignoring.");
        return true;
    }
    // In ESTAB a further SYNACK skips this but still reaches the route comparison, so data can
    // move to a faster route later.
    if (m_state == SYN_RCVD || m_state == SYN_MATCHED) {
        QBLOG(QB_MEGA_SOCKET, TRACE, _head("SYNACK", sender), "', going to ESTAB and responding ACK.");
        _enterEstab();
    }
    // The time since the answered SYN left: a SYNACK along a faster route takes the data.
    const int64_t rtt = (QBGetTimeUsec() - m_createdUsec) - int64_t{packet.msec} * 1000;
    QBEXPECT(QB_MEGA_SOCKET, rtt >= 0);
    // A socket 900 ms old that gets back an age of 820 has a round trip of 80 ms. A later answer
    // of 30 ms takes over the route; one of 80 ms or more does not.
    if (m_bestRttUsec != 0 && rtt >= m_bestRttUsec) {
        QBLOG(QB_MEGA_SOCKET, TRACE, m_logPrefix, "Socket '", m_address, "' received SYNACK along slower route '",
              sender, "' (", rtt / 1000, "ms vs ", m_bestRttUsec / 1000, "ms) while in state '", getStateName(),
              "', ignoring route and sending SYNACKACK.");
    } else {
        if (sender != m_route.m_host) {
            if (m_bestRttUsec == 0) {
                QBLOG(QB_MEGA_SOCKET, TRACE, m_logPrefix, "Socket '", m_address, "' received SYNACK along first route '",
                      sender, "' (", rtt / 1000, "ms), adopting route and sending SYNACKACK.");
            } else {
                QBLOG(QB_MEGA_SOCKET, TRACE, m_logPrefix, "Socket '", m_address, "' received SYNACK along faster route '",
                      sender, "' (", rtt / 1000, "ms vs ", m_bestRttUsec / 1000,
                      "ms), adopting route and sending SYNACKACK.");
            }
            m_route.m_host = sender;
        }
        // 0 means "no route chosen": a round trip below the clock's resolution still counts.
        m_bestRttUsec = std::max<int64_t>(rtt, 1);
    }
    QBEXPECT(QB_MEGA_SOCKET, m_theirSlot != -1);
    // Goes along the chosen route, even when this SYNACK came by a slower one.
    _sendRaw(m_route.m_host, CLIMegaPacket::buildHeaderOnly(CLIMPT_SYNACKACK, _slotOrNone(m_theirSlot)), 0);
    return true;
}

void CLIMegaSocket::onSYNACKACK(const std::string& sender) {
    _received(CLIMegaPacket::HEADER_SIZE);
    if (m_state == CONNECTING || m_state == SYN_SENT) {
        QBLOG(QB_MEGA_SOCKET, WARN, "Received SYNACKACK in '", getStateName(), "', ignoring.");
        return;
    }
    // A SYNACKACK proves that the peer got our SYNACK, which is enough for ESTAB even if the
    // peer's SYNACK has not arrived.
    if (m_state == SYN_RCVD || m_state == SYN_MATCHED) {
        QBLOG(QB_MEGA_SOCKET, TRACE, m_logPrefix, "Socket '", m_address, "' received SYNACKACK from '", sender,
              "' in '", getStateName(), "', going ESTAB.");
        _enterEstab();
        // m_bestRttUsec stays 0, so this route is provisional: the next accepted SYNACK replaces
        // it whatever its round trip.
        if (m_bestRttUsec == 0) {
            m_route.m_host = sender;
            QBLOG(QB_MEGA_SOCKET, WARN, "No route selected in SYN_RCVD and received SYNACKACK from '", sender,
                  "' for '", m_address, "', choosing route.");
        }
        return;
    }
    QBLOG(QB_MEGA_SOCKET, TRACE, m_logPrefix, "Received SYNACKACK from '", m_address, "' in '", getStateName(),
          "', ignoring.");
}

void CLIMegaSocket::onACK(const CLIMegaPacket& packet) {
    _received(CLIMegaPacket::ACK_SIZE);
    // The outcome reaches the owner through the next ESTAB pass, which collects the sender's
    // events.
    m_sender.onACK(packet.seqNum);
    QBLOG(QB_MEGA_SOCKET, TRACE, "Megasocket '", m_address, "' received ACK for seqNum #", packet.seqNum);
}

void CLIMegaSocket::onDATA(const std::string& datagram, const std::string& sender, const CLIMegaPacket& packet) {
    _received(CLIMegaPacket::DATA_HEADER_SIZE);
    // The datagram must hold at least a full header, since the subtraction is unsigned.
    m_payloadBytesReceived += static_cast<int64_t>(datagram.size() - CLIMegaPacket::DATA_HEADER_SIZE);
    ++m_dataPacketsReceived;
    // A bare header is what _sendKeepAlive sends; it is acknowledged and numbered like data but
    // not queued.
    const bool isKeepAlive = datagram.size() == CLIMegaPacket::DATA_HEADER_SIZE;
    QBLOG(QB_MEGA_SOCKET, TRACE, m_logPrefix, "Socket '", m_address, "' received ",
          isKeepAlive ? "KEEPALIVE" : "DATA", " seqNum '", packet.seqNum, "' from '", sender, "' while in state '",
          getStateName(), "'.");
    QBEXPECT(QB_MEGA_SOCKET, m_theirSlot != -1 || isKeepAlive);
    // Must come before the ACK, so the peer is not told that a dropped packet was delivered.
    // Keep-alives take no room in the queue and pass.
    if (!isKeepAlive && m_recvQueue.size() >= MAX_RECV_QUEUE) {
        QBLOG(QB_MEGA_SOCKET, INFO, m_logPrefix, "Socket '", m_address, "' holds ", m_recvQueue.size(),
              " received packets not taken yet, dropping DATA seqNum #", packet.seqNum, " unacknowledged.");
        return;
    }
    // Answers the address the packet came from, which may differ from m_route. A repeated packet
    // is acknowledged again, in case the first ACK was lost.
    _sendRaw(sender, CLIMegaPacket::buildACK(_slotOrNone(m_theirSlot), packet.seqNum), 0);

    // A negative value means that no packet has arrived yet.
    if (m_highestSeqNum < 0) {
        m_highestSeqNum = packet.seqNum;
    } else {
        // 16-bit serial order: more than half the range ahead means the smaller number wrapped.
        const uint16_t ahead = static_cast<uint16_t>(packet.seqNum - static_cast<uint16_t>(m_highestSeqNum));
        // With 65530 highest, packet 3 is 9 ahead and becomes the highest. With 100 highest,
        // packet 98 is 65534 ahead and counts as out of order. A repeat of the highest is 0 ahead
        // and changes nothing.
        if (ahead > 32768) {
            ++m_outOfOrderPackets;
        } else if (ahead != 0) {
            m_highestSeqNum = packet.seqNum;
        }
    }
    if (!isKeepAlive) {
        m_recvQueue.emplace_back(datagram, packet.seqNum);
    }
}

// Matches the chosen route and both candidates, ignoring case, because the peer may send from an
// address other than the one we send to.
bool CLIMegaSocket::isFromPeer(const std::string& sender) const {
    const std::string from = QBToLower(sender);
    for (const MegaHost* route : {&m_route, &m_remoteRoute, &m_localRoute}) {
        if (route->exists() && QBToLower(route->m_host) == from) {
            return true;
        }
    }
    return false;
}

void CLIMegaSocket::onFIN(const std::string& sender) {
    _received(CLIMegaPacket::HEADER_SIZE);
    QBEXPECT(QB_MEGA_SOCKET, m_theirSlot != -1);
    // Answered in each state, even after closing, because the peer repeats its FIN until a FINACK
    // arrives.
    _sendRaw(sender, CLIMegaPacket::buildHeaderOnly(CLIMPT_FINACK, _slotOrNone(m_theirSlot)), 0);
    // CLEANUP is final: the port is about to delete the socket.
    if (m_state != CLOSED && m_state != CLEANUP) {
        QBLOG(QB_MEGA_SOCKET, TRACE, m_logPrefix, "Received FIN from '", m_address, "' in ", getStateName(),
              ", closing.");
        // The owner may still hold the socket here; its close then moves CLOSED on to CLEANUP.
        m_state = CLOSED;
    }
}

void CLIMegaSocket::onFINACK() {
    _received(CLIMegaPacket::HEADER_SIZE);
    if (m_state != CLEANUP) {
        QBLOG(QB_MEGA_SOCKET, TRACE, "Received FINACK from '", m_address, "' in ", getStateName(), ", cleaning up.");
        m_state = CLEANUP;
    }
}

// Only an ESTAB connection says goodbye with a FIN and waits in CLOSING. From any other state,
// including CLOSED after the peer's FIN, the socket goes straight to CLEANUP.
void CLIMegaSocket::onClose() {
    if (m_state == ESTAB) {
        QBLOG(QB_MEGA_SOCKET, TRACE, "Socket to '", m_address, "' is ESTAB on close; closing.");
        QBEXPECT(QB_MEGA_SOCKET, m_theirSlot != -1);
        _sendRaw(m_route.m_host, CLIMegaPacket::buildHeaderOnly(CLIMPT_FIN, _slotOrNone(m_theirSlot)), 0);
        m_state = CLOSING;
    } else {
        QBLOG(QB_MEGA_SOCKET, TRACE, "Socket to '", m_address, "' is ", getStateName(), " on close; cleaning up directly.");
        m_state = CLEANUP;
    }
    // The socket outlives this call until the port deletes it, so it must not keep pointing to an
    // owner that has let go.
    m_owner = nullptr;
}
