/*
 * Runs many Mega sockets over one UDP port and keeps that port open, reopening it with growing
 * pauses when it fails. Incoming datagrams go from processPackets through dispatch to the socket
 * whose slot they name, while SYNs are matched by token and NAT-discovery messages wait for
 * popQbpPacket. Each update refreshes the send budget, lets the sockets send and deletes those
 * that have finished closing. The slot table, the closing list and the set of owned sockets refer
 * to the same objects, so a socket must leave all three when it is deleted.
 */
#include "CLIMegaPort.h"

#include <sys/socket.h>

#include <algorithm>

#include "CLIConfig.h"
#include "CLIMegaSocket.h"
#include "QBCheck.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBMegaUtils.h"
#include "QBNetAddress.h"
#include "QBNetEventSet.h"
#include "QBNetUdpPort.h"
#include "QBString.h"
#include "QBTimeClock.h"

namespace {

// The 6-byte packet sent towards a new peer to open this client's NAT mapping: a keep-alive
// DATA for a slot nobody has, which the peer drops.
const char POKE[] = {5, 3, '\xFF', '\xFF', 0, 0};

}  // namespace

// The timer's start of 0 makes the first update try to open the port immediately. m_lastUpdateUsec
// begins at the current time so that the first pass is not reported as a slow loop.
CLIMegaPort::CLIMegaPort(QBJsonLockingData& config) : m_config(config), m_lastUpdateUsec(QBGetTimeUsec()) {
    m_reopenTimer.start = 0;
    m_reopenTimer.duration = REOPEN_INTERVAL_USEC;
}

CLIMegaPort::~CLIMegaPort() {
    QBLOG(QB_MEGA_PORT, INFO, "Shutting down megaport");
    QBEXPECT(QB_MEGA_PORT, !m_eventSetEntry);
    // The entry refers to the port, so it has to leave the event set before the port is closed.
    _removeEventSetEntry();
    if (m_udpPort) {
        QBNetUdpPortClose(m_udpPort);
        m_udpPort = nullptr;
    }
    // Whatever sockets are left belong to owners that are gone by now.
    for (CLIMegaSocket* s : m_ownedSockets) {
        delete s;
    }
}

// ---- Opening and the pass ----

bool CLIMegaPort::_openPort() {
    QBEXPECT(QB_MEGA_PORT, !m_udpPort);
    QBNetUdpPort* port = QBNetUdpPortOpen("0.0.0.0:0", false);
    if (!port) {
        QBLOG(QB_MEGA_PORT, WARN, "Unable to open UDP port, retrying later.");
        return false;
    }
    m_udpPort = port;
    // A full congestion window of every socket arrives in one burst: the system's default
    // receive buffer (about 200 KiB on Linux) holds less than one window of 1 KiB datagrams, and
    // whatever overflows while the pass is busy is lost and asked for again only a REQUEST later.
    const int receiveBuffer = RECEIVE_BUFFER_BYTES;
    // A refusal is only logged: the port works with the smaller buffer, at the price of more loss
    // in bursts.
    if (::setsockopt(port->sock, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0) {
        QBLOG(QB_MEGA_PORT, INFO, "Could not enlarge the receive buffer of the UDP MegaPort.");
    }
    m_localAddress = QBNetUdpPortGetLocalHost(m_udpPort);
    QBLOG(QB_MEGA_PORT, INFO, "Opened UDP MegaPort '", m_localAddress, "'");
    return true;
}

// Returns how many microseconds the caller may wait before the next pass. Without a port it
// returns early, so sockets are neither stepped nor deleted until one is open again.
int64_t CLIMegaPort::update() {
    _updateLoopTimer();
    if (!m_udpPort) {
        if (m_reopenTimer.checkAndRestart() && !_openPort()) {
            // Each failed attempt doubles the pause up to the maximum: an interval of n becomes
            // 2n, then 4n. A success leaves the longer interval in place; _checkAlive sets it back
            // when the port dies.
            m_reopenTimer.duration = std::min(m_reopenTimer.duration * 2, MAX_REOPEN_INTERVAL_USEC);
        }
        if (!m_udpPort) {
            return std::min(CLOSED_WAIT_USEC, m_reopenTimer.getRemainingUsec());
        }
    }
    _checkAlive();
    if (!m_udpPort) {
        return std::min(CLOSED_WAIT_USEC, m_reopenTimer.getRemainingUsec());
    }
    return std::min(_updateSockets(), OPEN_WAIT_USEC);
}

void CLIMegaPort::_updateLoopTimer() {
    const int64_t now = QBGetTimeUsec();
    const int64_t elapsed = now - m_lastUpdateUsec;
    if (elapsed > SLOW_LOOP_USEC) {
        QBLOG(QB_MEGA_PORT, WARN, "Loop took ", static_cast<int64_t>(elapsed / 1000000), "s.");
    }
    m_lastUpdateUsec = now;
}

// Closes a dead port but does not open a new one, which is left to update. Callers must look at
// m_udpPort or the result again afterwards, since the port may be gone.
bool CLIMegaPort::_checkAlive() {
    if (!m_udpPort) {
        return false;
    }
    if (QBNetUdpPortIsAlive(m_udpPort)) {
        return true;
    }
    QBLOG(QB_MEGA_PORT, WARN, "Mega port died for '", m_localAddress, "', reopening.");
    _removeEventSetEntry();
    QBNetUdpPortClose(m_udpPort);
    m_udpPort = nullptr;
    // The next update opens a new port at once.
    m_reopenTimer.start = 0;
    m_reopenTimer.duration = REOPEN_INTERVAL_USEC;
    return false;
}

// Can be called repeatedly: the port is added once, and later calls keep that entry. With remove
// set, or while no port is open, the entry is taken out. A null event set changes nothing, even
// when remove is set.
void CLIMegaPort::updateEventSet(QBNetEventSet* eventSet, bool remove) {
    if (!eventSet) {
        QBLOG(QB_MEGA_PORT, WARN, "NULL event set");
        return;
    }
    if (m_udpPort && !remove) {
        if (!m_eventSetEntry) {
            QBASSERT(QB_MEGA_PORT, m_eventSetEntry = QBNetEventSetAddUDPPortEntry(eventSet, m_udpPort));
            m_eventSet = eventSet;
        }
        return;
    }
    _removeEventSetEntry();
}

void CLIMegaPort::_removeEventSetEntry() {
    if (m_eventSetEntry) {
        // Removal uses the event set remembered when the entry was added, so callers such as
        // _checkAlive need not know it.
        QBNetEventSetRemoveEntry(m_eventSetEntry, m_eventSet);
    }
    m_eventSetEntry = nullptr;
    m_eventSet = nullptr;
}

// While m_batching is set, datagrams are copied into m_outgoing and leave later, so the caller may
// reuse its bytes at once. Otherwise they are sent directly. Without a port the datagram is
// dropped with a warning, and the caller gets no result either way.
void CLIMegaPort::send(const std::string& host, const char* bytes, size_t length) {
    if (!m_udpPort) {
        QBLOG(QB_MEGA_PORT, WARN, "Cannot send on megaport to '", host, "' because port not open.");
        return;
    }
    // An empty datagram is not collected: it goes out directly, ahead of any that are waiting in
    // the batch.
    if (!m_batching || length == 0) {
        QBNetUdpPortSend(host, m_udpPort, bytes, static_cast<int32_t>(length));
        return;
    }
    // m_outgoing only grows; m_outgoingCount says how many entries at its front are in use.
    // Entries of earlier batches are overwritten, which lets their strings reuse their memory.
    if (m_outgoing.size() <= m_outgoingCount) {
        m_outgoing.resize(m_outgoingCount + 1);
    }
    QBNetUdpDatagram& d = m_outgoing[m_outgoingCount++];
    d.bytes.assign(bytes, length);
    d.peer = host;
    if (m_outgoingCount >= BATCH_DATAGRAMS) {
        _flushOutgoing();
    }
}

void CLIMegaPort::_flushOutgoing() {
    if (m_outgoingCount > 0 && m_udpPort) {
        QBNetUdpPortSendMany(m_udpPort, m_outgoing, m_outgoingCount);
    }
    // The count is reset even when the port is gone, so those datagrams are discarded rather than
    // sent later through a new port.
    m_outgoingCount = 0;
}

// Hands out messages in order of arrival. When none waits, both output strings keep their old
// contents.
bool CLIMegaPort::popQbpPacket(std::string& from, std::string& datagram) {
    if (m_qbpQueue.empty()) {
        return false;
    }
    from = std::move(m_qbpQueue.front().first);
    datagram = std::move(m_qbpQueue.front().second);
    m_qbpQueue.pop_front();
    return true;
}

// Goes by the slot table, so a socket that is closing is still listed until it is deleted, and one
// that found no free slot is not.
std::vector<CLIMegaPort::SocketInfo> CLIMegaPort::getSockets() const {
    std::vector<SocketInfo> sockets;
    for (CLIMegaSocket* s : m_slots) {
        if (s) {
            sockets.push_back({s, s->getOwner()});
        }
    }
    return sockets;
}

bool CLIMegaPort::isPrivateAddress(const std::string& hostPort) {
    uint32_t address = 0;
    uint16_t port = 0;
    const std::string text = hostPort.find(':') == std::string::npos ? hostPort + ":0" : hostPort;
    return CLIMegaPacket::parseHostPort(text, address, port) && CLIMegaPacket::isPrivateAddress(address);
}

// ---- Sockets ----

CLIMegaSocket* CLIMegaPort::openSocket(const std::string& descriptor, int token) {
    // The descriptor comes from the control plane: a bad one is refused here rather than
    // ending the process in the socket's constructor.
    if (!QBMegaUtilsIsValidConnectivity(descriptor) || !QBInRange(0, token, 65535)) {
        QBLOG(QB_MEGA_PORT, WARN, "Cannot open megasocket to invalid address '", descriptor, "' (token #", token,
              "), ignoring.");
        return nullptr;
    }
    std::string prefix, lanClass, lanAddress, natClass, publicAddress;
    QBMegaUtilsParseConnectivity(descriptor, prefix, lanClass, lanAddress, natClass, publicAddress);
    std::string publicHost, externalHost;
    int unusedPort = 0;
    if (!publicAddress.empty()) {
        QBSplitHost(publicAddress, publicHost, unusedPort);
    }
    if (!m_externalAddress.empty()) {
        QBSplitHost(m_externalAddress, externalHost, unusedPort);
    }
    // A LAN address on no particular interface names no machine: sent to, it reaches this one.
    std::string lanHost;
    QBSplitHost(lanAddress, lanHost, unusedPort);
    const bool tryLocal = !publicHost.empty() && publicHost == externalHost && lanHost != "0.0.0.0";
    QBLOG(QB_MEGA_PORT, TRACE, "Opening megasocket to '", descriptor, "' (token #", token, ")",
          tryLocal ? ", trying local connection" : "");

    // The configured minimums are in milliseconds and the socket takes microseconds, hence the
    // factor 1000.
    CLIMegaSocket* s = new CLIMegaSocket(this, descriptor, token, tryLocal,
                                         CLIConfig::MinRtoMsec.calc64(m_config) * 1000,
                                         CLIConfig::MinStoMsec.calc64(m_config) * 1000);
    m_ownedSockets.insert(s);

    if (m_udpPort && !publicAddress.empty() && publicAddress != "0.0.0.0:0") {
        send(publicAddress, POKE, sizeof POKE);
    }
    _assignSlot(s, descriptor);

    // The peer's SYN may have arrived before this socket existed, in which case _onSYN queued it.
    // It is replayed only after _assignSlot, so the socket already knows its slot when onSYN runs.
    for (auto it = m_unmatchedSyns.begin(); it != m_unmatchedSyns.end(); ++it) {
        if (it->syn.token == s->getToken()) {
            QBLOG(QB_MEGA_PORT, INFO, "Found unmatched SYN queued for socket '", descriptor, "' with token #",
                  token, ", accepting.");
            // The copy is needed because erase destroys the queued entry, and it is used
            // afterwards. The loop ends right after, as the iterator is no longer valid.
            const UnmatchedSyn entry = *it;
            m_unmatchedSyns.erase(it);
            s->onSYN(entry.sender, entry.syn, true);
            break;
        }
    }
    return s;
}

// Takes the lowest free slot before growing the table: with slots [A, empty, B] the new socket
// gets 1. Incoming packets name their socket by this index, so a socket keeps its slot until it is
// deleted. When the table is full the socket's slot stays -1.
void CLIMegaPort::_assignSlot(CLIMegaSocket* s, const std::string& descriptor) {
    QBEXPECT(QB_MEGA_PORT, s->getOurSlot() == -1);
    for (size_t slot = 0; slot < m_slots.size(); ++slot) {
        if (!m_slots[slot]) {
            QBLOG(QB_MEGA_PORT, INFO, "Assigning newly opened socket '", descriptor, "' to slot #", slot);
            m_slots[slot] = s;
            s->setOurSlot(static_cast<int>(slot));
            return;
        }
    }
    if (m_slots.size() < MAX_SLOTS) {
        m_slots.push_back(s);
        s->setOurSlot(static_cast<int>(m_slots.size() - 1));
        QBLOG(QB_MEGA_PORT, INFO, "Expanding slot table to size ", m_slots.size());
        return;
    }
    QBLOG(QB_MEGA_PORT, WARN, "Cannot add socket to slot table as slot table is full, ignoring.");
}

// Only starts the closing. The socket keeps its slot, so it still receives packets and updates
// until _deleteFinishedSockets frees it; the pointer must not be used after that.
void CLIMegaPort::closeSocket(CLIMegaSocket* s) {
    QBASSERT(QB_MEGA_PORT, s);
    // Closing twice would put the socket in the list twice and delete it twice.
    if (std::find(m_closingSockets.begin(), m_closingSockets.end(), s) != m_closingSockets.end()) {
        QBLOG(QB_MEGA_PORT, WARN, "Megasocket to '", s->getAddress(), "' is already closing, ignoring.");
        return;
    }
    QBLOG(QB_MEGA_PORT, INFO, "Closing megasocket to '", s->getAddress(), "'");
    s->onClose();
    m_closingSockets.push_back(s);
}

// The budget must be computed before the sockets are stepped, because they spend it. Slots emptied
// by the deletion at the end are trimmed from the table in the next pass.
int64_t CLIMegaPort::_updateSockets() {
    _expireUnmatchedSyns();
    _shrinkSlotTable();
    _computeBudget();
    const int64_t deadline = _stepSockets();
    _deleteFinishedSockets();
    // A deadline of zero or less is replaced by the default, so it does not make the caller return
    // without waiting.
    return deadline > 0 ? deadline : SOCKET_DEADLINE_USEC;
}

void CLIMegaPort::_expireUnmatchedSyns() {
    const int64_t now = QBGetTimeUsec();
    // Stops at the first entry that is still within its time; an entry exactly UNMATCHED_SYN_USEC
    // old stays.
    while (!m_unmatchedSyns.empty() && now - m_unmatchedSyns.front().receivedUsec > UNMATCHED_SYN_USEC) {
        QBLOG(QB_MEGA_PORT, INFO, "Gave up on unmatched SYN token #", m_unmatchedSyns.front().syn.token, " from '",
              m_unmatchedSyns.front().sender, "'");
        m_unmatchedSyns.pop_front();
    }
}

// Only empty slots at the end may go, since removing one in the middle would shift the indexes
// that peers use. [A, empty, B, empty] becomes [A, empty, B].
void CLIMegaPort::_shrinkSlotTable() {
    while (!m_slots.empty() && !m_slots.back()) {
        m_slots.pop_back();
    }
}

// Turns the limit per second into an allowance for the time since the last pass: a limit of 100000
// and 50 ms give 100000 * 50000 / 1000000 = 5000. A limit of 0 means unlimited. The budget is set
// anew each time, so what a pass leaves unspent is not carried over.
void CLIMegaPort::_computeBudget() {
    const int64_t now = QBGetTimeUsec();
    if (m_sendRateLimit == 0) {
        m_sendBudget = 4294967295u;
    } else {
        // If the clock went backwards the elapsed time counts as 0; cast to unsigned, a negative
        // value would become a huge budget.
        const int64_t elapsed = std::max<int64_t>(0, now - m_budgetUsec);
        m_sendBudget = m_sendRateLimit * static_cast<uint64_t>(elapsed) / 1000000;
    }
    m_budgetUsec = now;
}

int64_t CLIMegaPort::_stepSockets() {
    int64_t deadline = SOCKET_DEADLINE_USEC;
    // An empty table has no slot to start from (and a modulo by its size would divide by 0).
    if (m_slots.empty()) {
        return deadline;
    }
    const size_t count = m_slots.size();
    // A random start shares a tight budget fairly: with four slots and start 3 the order is 3, 0,
    // 1, 2. With a fixed start, the last slots could go without an update whenever the budget ran
    // out early.
    const size_t start = static_cast<size_t>(QBRandom()) % count;
    // What the sockets send in this step leaves in batches, in the order they sent it.
    m_batching = true;
    for (size_t i = 0; i < count && m_sendBudget > 0; ++i) {
        const size_t slot = (start + i) % count;
        if (CLIMegaSocket* s = m_slots[slot]) {
            s->onUpdate(deadline, static_cast<int>(slot), m_sendBudget);
        }
    }
    // Must come before the flag is cleared: a partly filled batch would otherwise stay behind
    // until a later flush.
    _flushOutgoing();
    m_batching = false;
    return deadline;
}

// Looks only at sockets passed to closeSocket. One is deleted when it has reached CLEANUP, or when
// nothing has come from its peer for longer than SILENT_SOCKET_USEC, so a vanished peer cannot
// keep it alive forever.
void CLIMegaPort::_deleteFinishedSockets() {
    const int64_t now = QBGetTimeUsec();
    for (auto it = m_closingSockets.begin(); it != m_closingSockets.end();) {
        CLIMegaSocket* s = *it;
        int64_t created = 0, established = 0, lastRecv = 0;
        s->getTimestamps(created, established, lastRecv);
        if (s->getState() != CLIMegaSocket::CLEANUP && now - lastRecv <= SILENT_SOCKET_USEC) {
            ++it;
            continue;
        }
        const std::string address = s->getAddress();
        QBLOG(QB_MEGA_PORT, INFO, "Deleting socket to '", address, "'");
        // The slot is emptied, not erased, so the other sockets keep their indexes. This has to
        // happen before the delete, as dispatch and _onSYN use every non-null pointer in the
        // table.
        auto slot = std::find(m_slots.begin(), m_slots.end(), s);
        if (slot != m_slots.end()) {
            QBLOG(QB_MEGA_PORT, INFO, "Clearing '", address, "' from slot table entry #",
                  static_cast<int64_t>(slot - m_slots.begin()));
            *slot = nullptr;
        } else {
            QBLOG(QB_MEGA_PORT, WARN, "Unable to find '", address, "' in slot table, closing anyway.");
        }
        // Left in this set, the socket would be deleted a second time by the destructor.
        m_ownedSockets.erase(s);
        delete s;
        it = m_closingSockets.erase(it);
    }
}

// ---- Receiving ----

void CLIMegaPort::processPackets(std::set<CLIMegaSocket*>& sockets) {
    sockets.clear();
    if (!_checkAlive()) {
        return;
    }
    // Read in batches until the system hands over fewer than asked (nothing more waits); the
    // answers the packets call for (ACKs) leave in batches too, in order.
    m_incoming.resize(BATCH_DATAGRAMS);
    m_batching = true;
    size_t handed = BATCH_DATAGRAMS;
    while (handed == BATCH_DATAGRAMS && m_udpPort) {
        // handed becomes the number the system delivered, kept the number to dispatch. The loop
        // tests handed, so a full batch of which fewer were kept does not end the reading early.
        const size_t kept = QBNetUdpPortRecvMany(m_udpPort, m_incoming, handed);
        for (size_t i = 0; i < kept; ++i) {
            dispatch(m_incoming[i].bytes, m_incoming[i].peer, sockets);
        }
    }
    _flushOutgoing();
    m_batching = false;
}

void CLIMegaPort::_queueQbp(const std::string& datagram, const std::string& sender) {
    // A full queue drops the newest message and keeps those already waiting.
    if (m_qbpQueue.size() < MAX_QBP_QUEUE) {
        QBLOG(QB_MEGA_PORT, TRACE, "Received QBP packet of ", datagram.size(), " bytes from '", sender, "'");
        m_qbpQueue.emplace_back(sender, datagram);
        return;
    }
    QBLOG(QB_MEGA_PORT, WARN, "Dropping incoming QBP packet of ", datagram.size(), " bytes from '", sender,
          "' because recv queue is of size ", m_qbpQueue.size(), ", ignoring.");
}

void CLIMegaPort::dispatch(const std::string& datagram, const std::string& sender,
                            std::set<CLIMegaSocket*>& sockets) {
    // Tested before parse, which would reject such a message for its version: its first byte is a
    // letter, not 5.
    if (CLIMegaPacket::isQbpMessage(datagram)) {
        _queueQbp(datagram, sender);
        return;
    }
    CLIMegaPacket packet;
    switch (CLIMegaPacket::parse(datagram, packet)) {
        case CLIMegaPacket::MALFORMED:
            QBLOG(QB_MEGA_PORT, WARN, "Received malformed packet from '", sender, "' with size ", datagram.size(),
                  " bytes, ignoring.");
            return;
        case CLIMegaPacket::WRONG_VERSION:
            QBLOG(QB_MEGA_PORT, WARN, "Received packet from '", sender, "' with wrong version #", packet.version,
                  " (expected ", CLIMegaPacket::VERSION, "), ignoring.");
            return;
        case CLIMegaPacket::INVALID_TYPE:
            QBLOG(QB_MEGA_PORT, WARN, "Received packet from '", sender, "' with invalid type #", packet.type,
                  ", ignoring.");
            return;
        case CLIMegaPacket::TOO_SHORT:
            QBLOG(QB_MEGA_PORT, WARN, "Received '", CLIMegaPacket::typeName(packet.type), "' from '", sender,
                  "' but only ", datagram.size(), " bytes, ignoring.");
            return;
        case CLIMegaPacket::NONE:
            break;
    }
    // A SYN is handled before the slot lookup because it is matched by its token instead.
    if (packet.type == CLIMPT_SYN) {
        _onSYN(packet, sender, sockets);
        return;
    }
    // The slot number comes from the network, so it is checked against the table size before it is
    // used as an index.
    CLIMegaSocket* s = packet.slot < m_slots.size() ? m_slots[packet.slot] : nullptr;
    if (!s) {
        // These types are expected for an empty slot: they can trail in after a socket was
        // deleted, and a six-byte DATA may be another client's POKE, whose slot is 65535. They are
        // logged as INFO, the others as warnings.
        const bool quiet = packet.type == CLIMPT_FIN || packet.type == CLIMPT_FINACK || packet.type == CLIMPT_ACK ||
                           (packet.type == CLIMPT_DATA && datagram.size() == CLIMegaPacket::DATA_HEADER_SIZE);
        if (quiet) {
            QBLOG(QB_MEGA_PORT, INFO, "Received '", CLIMegaPacket::typeName(packet.type), "' from '", sender,
                  "' for invalid slot #", packet.slot, ", ignoring.");
        } else {
            QBLOG(QB_MEGA_PORT, WARN, "Received '", CLIMegaPacket::typeName(packet.type), "' from '", sender,
                  "' for invalid slot #", packet.slot, ", ignoring.");
        }
        return;
    }
    if (!s->isFromPeer(sender)) {
        // Only a SYN (matched by its token) may come from a new address; everything else that
        // names the slot must come from the connection's peer.
        QBLOG(QB_MEGA_PORT, INFO, "Received '", CLIMegaPacket::typeName(packet.type), "' from '", sender,
              "' for slot #", packet.slot, " whose peer is '", s->getAddress(), "', ignoring.");
        return;
    }
    // Inserted before the handler runs, so the socket is reported to the caller even if the
    // handler ignores the packet.
    sockets.insert(s);
    switch (packet.type) {
        case CLIMPT_SYNACK:
            // Only a SYNACK that the socket accepts may change our external address.
            if (s->onSYNACK(packet, sender)) {
                _onSYNACKAddress(packet);
            }
            break;
        case CLIMPT_SYNACKACK:
            s->onSYNACKACK(sender);
            break;
        case CLIMPT_DATA:
            s->onDATA(datagram, sender, packet);
            break;
        case CLIMPT_ACK:
            s->onACK(packet);
            break;
        case CLIMPT_FIN:
            s->onFIN(sender);
            break;
        case CLIMPT_FINACK:
            s->onFINACK();
            break;
        default:  // CLIMPT_DATAACK: never sent, ignored
            break;
    }
}

// Tries the open sockets first, then the queue, which holds one entry per token. A repeated SYN
// only renews the waiting time; the sender and fields of the first one are kept for openSocket.
void CLIMegaPort::_onSYN(const CLIMegaPacket& packet, const std::string& sender, std::set<CLIMegaSocket*>& sockets) {
    for (CLIMegaSocket* s : m_slots) {
        if (s && s->getToken() == packet.token) {
            s->onSYN(sender, packet, false);
            sockets.insert(s);
            return;
        }
    }
    for (UnmatchedSyn& entry : m_unmatchedSyns) {
        if (entry.syn.token == packet.token) {
            entry.receivedUsec = QBGetTimeUsec();
            return;
        }
    }
    if (m_unmatchedSyns.size() < MAX_UNMATCHED_SYNS) {
        QBLOG(QB_MEGA_PORT, INFO, "Received SYN from '", sender, "' with ummatched token #", packet.token,
              ", queuing.");
        m_unmatchedSyns.push_back({QBGetTimeUsec(), sender, packet});
        return;
    }
    QBLOG(QB_MEGA_PORT, WARN, "Received SYN from '", sender, "' with ummatched token #", packet.token,
          ", but ignoring because ", MAX_UNMATCHED_SYNS, " already queued.");
}

void CLIMegaPort::_onSYNACKAddress(const CLIMegaPacket& packet) {
    const std::string address = CLIMegaPacket::hostPort(packet.address, packet.port);
    if (address == m_externalAddress) {
        return;
    }
    if (CLIMegaPacket::isPrivateAddress(packet.address)) {
        QBLOG(QB_MEGA_PORT, INFO, "Not updating external NAT mapping because SYNACK was via local route '", address,
              "'.");
        return;
    }
    QBLOG(QB_MEGA_PORT, INFO, "External NAT mapping changed from '", m_externalAddress, "' to '", address,
          "' on SYNACK.");
    m_externalAddress = address;
}
